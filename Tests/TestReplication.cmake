# Replication: network identifiers, the replica manager between real peers,
# and variable deltas.
kelvor_add_test(TestNetworkIDManager Replication/NetworkIDManagerTest.cpp)
kelvor_add_test(TestReplicaManager3 Replication/ReplicaManager3Test.cpp Replication/ReplicationFixtures.cpp
  POLLING LABELS threads)
kelvor_add_test(TestVariableDeltaSerializer Replication/VariableDeltaSerializerTest.cpp Replication/ReplicationFixtures.cpp
  POLLING LABELS threads)
# Variable deltas across a fifth of the datagrams lost, in a network
# namespace the test makes (Linux, as root; skipped otherwise).
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  kelvor_add_test(TestReplicationLoss Replication/ReplicationLossTest.cpp Replication/ReplicationFixtures.cpp
    LABELS netns)
  target_compile_definitions(TestReplicationLoss PRIVATE KELVOR_SELF_PATH="$<TARGET_FILE:TestReplicationLoss>")
endif()
# kelvor watch following kelvor serve --objects, as two processes.
if(TARGET kelvor_cli AND NOT CMAKE_CROSSCOMPILING)
  add_test(NAME Replication.WatchFollowsServe
    COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/Replication/WatchServeTest.sh $<TARGET_FILE:kelvor_cli>)
  set_tests_properties(Replication.WatchFollowsServe PROPERTIES TIMEOUT 120)
endif()
