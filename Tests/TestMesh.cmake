# Sessions: the connection graph, the fully connected mesh with its host
# election and verified join, and ready events, between real peers on
# loopback; run once more with polling peers.
kelvor_add_test(TestMesh
  Sessions/ConnectionGraph2Test.cpp Sessions/FullyConnectedMesh2Test.cpp Sessions/ReadyEventTest.cpp
  Sessions/SessionTestSupport.cpp
  POLLING LABELS threads)
target_include_directories(TestMesh PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/Sessions)
# 1,000 announced 127.0.x.y addresses are counted at a UDP sink in Python,
# which needs Linux's IP_PKTINFO to see where each datagram was sent.
find_program(KELVOR_PYTHON3 python3)
if(KELVOR_PYTHON3 AND CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT CMAKE_CROSSCOMPILING)
  target_compile_definitions(TestMesh PRIVATE KELVOR_PYTHON3="${KELVOR_PYTHON3}"
    KELVOR_ANNOUNCEMENT_SINK="${CMAKE_CURRENT_SOURCE_DIR}/Sessions/announcement_sink.py")
endif()

# kelvor mesh as five processes (Linux: the test runs them through a shell).
if(TARGET kelvor_cli AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  kelvor_add_test(TestMeshCommand Sessions/MeshCommandTest.cpp)
  target_compile_definitions(TestMeshCommand PRIVATE KELVOR_CLI_PATH="$<TARGET_FILE:kelvor_cli>")
  add_dependencies(TestMeshCommand kelvor_cli)
endif()
