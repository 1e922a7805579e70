kelvor_add_test(TestReliabilityLayer ReliabilityLayerSendTest.cpp ReliabilityLayerReceiveTest.cpp ReliabilityLinkTest.cpp
                LABELS threads)
