kelvor_add_test(TestMemory MemoryHooksTest.cpp)
