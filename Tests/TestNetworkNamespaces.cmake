# The kelvor tool across network namespaces (Linux, as root; skipped
# otherwise). The test runs the built kelvor binary.
if(TARGET kelvor_cli AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  kelvor_add_test(TestNetworkNamespaces NetworkNamespaceTest.cpp LABELS netns)
  target_compile_definitions(TestNetworkNamespaces PRIVATE KELVOR_CLI_PATH="$<TARGET_FILE:kelvor_cli>")
  add_dependencies(TestNetworkNamespaces kelvor_cli)
endif()
