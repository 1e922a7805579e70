# The label "peer" marks the peer suites that CI runs once more with every
# CPU busy (Scripts/test).
kelvor_add_test(TestPeerConnections PeerConnectionTest.cpp POLLING LABELS threads peer)
kelvor_add_test(TestPlugins PluginTest.cpp StatisticsTest.cpp POLLING LABELS threads peer)
kelvor_add_test(TestHandshake HandshakeTest.cpp POLLING LABELS threads peer)
kelvor_add_test(TestPeerThreads PeerThreadsTest.cpp LABELS threads peer)
