kelvor_add_test(TestStrings
  Strings/KelStringTest.cpp
  Strings/KelWStringTest.cpp
  Strings/StringCompressionTest.cpp)
kelvor_add_test(TestStringThreads Strings/StringThreadsTest.cpp LABELS threads)
