# The remote console: the console server and its parsers over a transport in
# memory and real peers, the telnet transport (its line editor, library
# clients, and on Linux a per-key Python client, nc and a real telnet under
# tmux), the peer transport over real peers, and the kelvor commands end to
# end (Linux: across network namespaces too, as root).
kelvor_add_test(TestConsoleServer Console/ConsoleServerTest.cpp POLLING LABELS threads)
target_include_directories(TestConsoleServer PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/Console)
kelvor_add_test(TestTelnetTransport Console/TelnetTransportTest.cpp Tcp/TcpTestSupport.cpp LABELS threads)
target_include_directories(TestTelnetTransport PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/Console ${CMAKE_CURRENT_SOURCE_DIR}/Tcp)
kelvor_add_test(TestKelvorTransport2 Console/KelvorTransport2Test.cpp POLLING LABELS threads)
target_include_directories(TestKelvorTransport2 PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/Console)
if(TARGET kelvor_cli AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  kelvor_add_test(TestConsoleTool Console/ConsoleToolTest.cpp)
  target_compile_definitions(TestConsoleTool PRIVATE KELVOR_CLI_PATH="$<TARGET_FILE:kelvor_cli>")
  add_dependencies(TestConsoleTool kelvor_cli)
endif()
