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
