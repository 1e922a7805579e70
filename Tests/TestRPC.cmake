kelvor_add_test(TestRPC Rpc/RPC4Test.cpp Rpc/RpcTestSupport.cpp POLLING LABELS threads)
# The blocking wait across a lossy link, in a network namespace the test
# makes (Linux, as root; skipped otherwise).
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  kelvor_add_test(TestRPCLossyLink Rpc/RPC4LossyLinkTest.cpp Rpc/RpcTestSupport.cpp POLLING LABELS netns)
endif()
