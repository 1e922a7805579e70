# Replication: network identifiers, the replica manager between real peers,
# and variable deltas.
kelvor_add_test(TestNetworkIDManager Replication/NetworkIDManagerTest.cpp)
kelvor_add_test(TestReplicaManager3 Replication/ReplicaManager3Test.cpp Replication/ReplicationFixtures.cpp
  POLLING LABELS threads)
kelvor_add_test(TestVariableDeltaSerializer Replication/VariableDeltaSerializerTest.cpp Replication/ReplicationFixtures.cpp
  POLLING LABELS threads)
