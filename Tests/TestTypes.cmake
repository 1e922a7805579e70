kelvor_add_test(TestTypes TypesTest.cpp SuperFastHashTest.cpp)
