kelvor_add_test(TestPeerConnections PeerConnectionTest.cpp LABELS threads)
kelvor_add_test(TestPlugins PluginTest.cpp StatisticsTest.cpp LABELS threads)
kelvor_add_test(TestHandshake HandshakeTest.cpp LABELS threads)
