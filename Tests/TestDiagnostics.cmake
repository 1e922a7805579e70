# The message filter (real peers with RPC4 on 127.0.0.1, a TCP interface
# with the library's TCP client) and the packet loggers.
kelvor_add_test(TestMessageFilter Diagnostics/MessageFilterTest.cpp Rpc/RpcTestSupport.cpp Tcp/TcpTestSupport.cpp
  POLLING LABELS threads)
target_include_directories(TestMessageFilter PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/Rpc ${CMAKE_CURRENT_SOURCE_DIR}/Tcp)
kelvor_add_test(TestPacketLogger Diagnostics/PacketLoggerTest.cpp POLLING LABELS threads)
# kelvor serve --allow-ids/--packet-log and kelvor connect --id/--packet-log,
# the built tool in separate processes; Python's csv module reads the logs.
if(TARGET kelvor_cli AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  kelvor_add_test(TestDiagnosticsTool Diagnostics/DiagnosticsToolTest.cpp)
  target_compile_definitions(TestDiagnosticsTool PRIVATE KELVOR_CLI_PATH="$<TARGET_FILE:kelvor_cli>"
    KELVOR_TEST_HELPERS_DIR="${CMAKE_CURRENT_SOURCE_DIR}/Helpers")
  add_dependencies(TestDiagnosticsTool kelvor_cli)
endif()
