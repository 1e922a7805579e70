kelvor_add_test(TestPeerConnections PeerConnectionTest.cpp POLLING LABELS threads)
kelvor_add_test(TestPlugins PluginTest.cpp StatisticsTest.cpp POLLING LABELS threads)
kelvor_add_test(TestHandshake HandshakeTest.cpp POLLING LABELS threads)
