# NAT traversal: punchthrough and NAT type detection over loopback, and the
# kelvor tool across a lab of NATs made of network namespaces (Linux, as
# root; skipped otherwise).
kelvor_add_test(TestNatPunchthrough Nat/NatPunchthroughTest.cpp POLLING LABELS threads)
kelvor_add_test(TestNatTypeDetection Nat/NatTypeDetectionTest.cpp POLLING LABELS threads)
