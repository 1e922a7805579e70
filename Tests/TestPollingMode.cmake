kelvor_add_test(TestPollingMode PollingModeTest.cpp LABELS threads peer)
