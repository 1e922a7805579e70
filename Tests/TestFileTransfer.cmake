# File lists, file list transfer and directory synchronisation over real
# peers on 127.0.0.1 (their reader threads run under ThreadSanitizer).
set(KELVOR_FILE_TEST_SUPPORT Files/FileTestSupport.cpp)
kelvor_add_test(TestFileList Files/FileListTest.cpp ${KELVOR_FILE_TEST_SUPPORT})
kelvor_add_test(TestFileListTransfer Files/FileListTransferTest.cpp ${KELVOR_FILE_TEST_SUPPORT} POLLING LABELS threads)
foreach(program TestFileList TestFileListTransfer)
  target_include_directories(${program} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/Files)
endforeach()
