kelvor_add_test(TestBanList BanListTest.cpp)
