kelvor_add_test(TestServices
  RandTest.cpp
  HashTest.cpp
  TextServicesTest.cpp
  ThreadServicesTest.cpp
  LABELS threads)
