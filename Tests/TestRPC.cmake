kelvor_add_test(TestRPC Rpc/RPC4Test.cpp Rpc/RpcTestSupport.cpp POLLING LABELS threads)
# The blocking wait across a lossy link, in a network namespace the test
# makes (Linux, as root; skipped otherwise).
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  kelvor_add_test(TestRPCLossyLink Rpc/RPC4LossyLinkTest.cpp Rpc/RpcTestSupport.cpp POLLING LABELS netns)
endif()
# kelvor call against kelvor serve --rpc, the built tool in two processes.
if(TARGET kelvor_cli AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  kelvor_add_test(TestRPCTool Rpc/RpcToolTest.cpp)
  target_compile_definitions(TestRPCTool PRIVATE KELVOR_CLI_PATH="$<TARGET_FILE:kelvor_cli>")
  add_dependencies(TestRPCTool kelvor_cli)
endif()
