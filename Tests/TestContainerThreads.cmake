kelvor_add_test(TestContainerThreads
  Containers/ThreadHandOverTest.cpp
  LABELS threads)
