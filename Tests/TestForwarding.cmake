# Forwarding: the UDP forwarder and proxy, the router and the relay plugin.
kelvor_add_test(TestUDPForwarder Forwarding/UDPForwarderTest.cpp POLLING LABELS threads)
kelvor_add_test(TestUDPProxy Forwarding/UDPProxyTest.cpp POLLING LABELS threads)
kelvor_add_test(TestRouter2 Forwarding/Router2Test.cpp POLLING LABELS threads)
kelvor_add_test(TestRelayPlugin Forwarding/RelayPluginTest.cpp POLLING LABELS threads)
if(TARGET kelvor_cli AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  # Speaks the router's protocol in the lab's client namespaces.
  add_executable(RouterLabClient Forwarding/RouterLabClient.cpp)
  target_link_libraries(RouterLabClient PRIVATE kelvor_internal)
  kelvor_set_warnings(RouterLabClient)
  kelvor_add_test(TestForwardingLab Forwarding/ForwardingLabTest.cpp LABELS netns)
  target_compile_definitions(TestForwardingLab PRIVATE KELVOR_CLI_PATH="$<TARGET_FILE:kelvor_cli>"
                                                       KELVOR_ROUTER_LAB_CLIENT_PATH="$<TARGET_FILE:RouterLabClient>")
  add_dependencies(TestForwardingLab kelvor_cli RouterLabClient)
endif()
