# Teams and two-way authentication: the team manager and its host's
# decisions, the team balancer and password challenges, on one system and
# between real peers on loopback with the mesh; run once more with polling
# peers.
kelvor_add_test(TestTeams
  Teams/TeamManagerRulesTest.cpp Teams/TeamManagerTest.cpp Teams/TeamBalancerTest.cpp Teams/TwoWayAuthenticationTest.cpp
  Teams/TeamsTestSupport.cpp
  Sessions/SessionTestSupport.cpp
  POLLING LABELS threads)
target_include_directories(TestTeams PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/Teams ${CMAKE_CURRENT_SOURCE_DIR}/Sessions)
# kelvor connect --challenge against kelvor serve --auth-file, the built tool
# in two processes (Linux: the helpers that run them are POSIX).
if(TARGET kelvor_cli AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  kelvor_add_test(TestAuthTool Teams/AuthToolTest.cpp)
  target_compile_definitions(TestAuthTool PRIVATE KELVOR_CLI_PATH="$<TARGET_FILE:kelvor_cli>")
  add_dependencies(TestAuthTool kelvor_cli)
endif()
