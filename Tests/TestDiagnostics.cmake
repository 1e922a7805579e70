# The message filter (real peers with RPC4 on 127.0.0.1, a TCP interface
# with the library's TCP client) and the packet loggers.
kelvor_add_test(TestMessageFilter Diagnostics/MessageFilterTest.cpp Rpc/RpcTestSupport.cpp Tcp/TcpTestSupport.cpp
  POLLING LABELS threads)
target_include_directories(TestMessageFilter PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/Rpc ${CMAKE_CURRENT_SOURCE_DIR}/Tcp)
kelvor_add_test(TestPacketLogger Diagnostics/PacketLoggerTest.cpp POLLING LABELS threads)
