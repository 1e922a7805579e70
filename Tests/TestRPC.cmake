kelvor_add_test(TestRPC Rpc/RPC4Test.cpp Rpc/RpcTestSupport.cpp POLLING LABELS threads)
