# The TCP interface, packetized TCP and the HTTP clients, over real sockets
# on 127.0.0.1. Real servers (Python helpers of Tests/Helpers, nginx,
# openssl s_server) are started by the tests and skipped where they cannot run.
target_compile_definitions(kelvor_test_support PRIVATE KELVOR_TEST_HELPERS_DIR="${CMAKE_CURRENT_SOURCE_DIR}/Helpers")
kelvor_add_test(TestTCPInterface Tcp/TCPInterfaceTest.cpp Tcp/TcpTestSupport.cpp LABELS threads)
target_include_directories(TestTCPInterface PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/Tcp)
kelvor_add_test(TestPacketizedTCP Tcp/PacketizedTCPTest.cpp Tcp/TcpTestSupport.cpp LABELS threads)
target_include_directories(TestPacketizedTCP PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/Tcp)
kelvor_add_test(TestHTTPConnection Tcp/HTTPConnectionTest.cpp Tcp/TcpTestSupport.cpp LABELS threads)
target_include_directories(TestHTTPConnection PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/Tcp)
# kelvor http end to end, with the built tool.
if(TARGET kelvor_cli)
  kelvor_add_test(TestKelvorHttp Tcp/HttpCommandTest.cpp Tcp/TcpTestSupport.cpp)
  target_include_directories(TestKelvorHttp PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/Tcp)
  target_compile_definitions(TestKelvorHttp PRIVATE KELVOR_CLI_PATH="$<TARGET_FILE:kelvor_cli>")
  add_dependencies(TestKelvorHttp kelvor_cli)
endif()
