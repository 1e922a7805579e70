# Shared data: tables and the statistics history need no peer; the cloud
# store and the history plugin run real peers over loopback.
kelvor_add_test(TestTable SharedData/TableTest.cpp)
kelvor_add_test(TestStatisticsHistory SharedData/StatisticsHistoryTest.cpp)
kelvor_add_test(TestCloud SharedData/CloudTest.cpp SharedData/StatisticsHistoryPluginTest.cpp POLLING LABELS threads)
# The kelvor tool's cloud commands as separate processes (Linux: the test
# drives them through the shell).
if(TARGET kelvor_cli AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  kelvor_add_test(TestCloudTool SharedData/CloudToolTest.cpp)
  target_compile_definitions(TestCloudTool PRIVATE KELVOR_CLI_PATH="$<TARGET_FILE:kelvor_cli>")
  add_dependencies(TestCloudTool kelvor_cli)
endif()
