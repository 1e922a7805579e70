# Forwarding: the UDP forwarder and proxy, the router and the relay plugin.
kelvor_add_test(TestUDPForwarder Forwarding/UDPForwarderTest.cpp POLLING LABELS threads)
kelvor_add_test(TestUDPProxy Forwarding/UDPProxyTest.cpp POLLING LABELS threads)
kelvor_add_test(TestRouter2 Forwarding/Router2Test.cpp POLLING LABELS threads)
kelvor_add_test(TestRelayPlugin Forwarding/RelayPluginTest.cpp POLLING LABELS threads)
