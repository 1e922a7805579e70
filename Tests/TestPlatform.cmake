kelvor_add_test(TestPlatform PlatformTest.cpp LABELS threads)
