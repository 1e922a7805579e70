# The parts of kelvor serve that a remote system can reach, compiled into a
# test program of their own (the tool links the installed library).
if(TARGET kelvor_cli)
  kelvor_add_test(TestServeTool ServeToolTest.cpp ${PROJECT_SOURCE_DIR}/Tools/kelvor/HandshakeWatch.cpp)
  target_include_directories(TestServeTool PRIVATE ${PROJECT_SOURCE_DIR}/Tools/kelvor)
endif()
