kelvor_add_test(TestPeerFrame PeerFrameTest.cpp UnconnectedPingTest.cpp POLLING LABELS threads peer)
