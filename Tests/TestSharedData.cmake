# Shared data: tables and the statistics history need no peer; the cloud
# store and the history plugin run real peers over loopback.
kelvor_add_test(TestTable SharedData/TableTest.cpp)
kelvor_add_test(TestStatisticsHistory SharedData/StatisticsHistoryTest.cpp)
kelvor_add_test(TestCloud SharedData/CloudTest.cpp SharedData/StatisticsHistoryPluginTest.cpp POLLING LABELS threads)
