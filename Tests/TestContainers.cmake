kelvor_add_test(TestContainers
  Containers/ListQueueTest.cpp
  Containers/OrderedListMapTest.cpp
  Containers/HashHeapTest.cpp
  Containers/PoolsAndByteQueueTest.cpp
  Containers/BPlusTreeTest.cpp
  Containers/LinkedAndRangeListTest.cpp)
