# NAT traversal: punchthrough and NAT type detection over loopback, and the
# kelvor tool across a lab of NATs made of network namespaces (Linux, as
# root; skipped otherwise).
kelvor_add_test(TestNatPunchthrough Nat/NatPunchthroughTest.cpp POLLING LABELS threads)
kelvor_add_test(TestNatTypeDetection Nat/NatTypeDetectionTest.cpp POLLING LABELS threads)
if(TARGET kelvor_cli AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  kelvor_add_test(TestNatLab Nat/NatLabTest.cpp LABELS netns)
  target_compile_definitions(TestNatLab PRIVATE KELVOR_CLI_PATH="$<TARGET_FILE:kelvor_cli>")
  add_dependencies(TestNatLab kelvor_cli)
endif()
