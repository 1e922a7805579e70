# File lists, file list transfer and directory synchronisation over real
# peers on 127.0.0.1 (their reader threads run under ThreadSanitizer). On
# Linux the directory tests also run the kelvor tool (serve --share and
# download), and a transfer crosses a lossy link between two network
# namespaces (label netns: needs root, skipped otherwise).
set(KELVOR_FILE_TEST_SUPPORT Files/FileTestSupport.cpp)
kelvor_add_test(TestFileList Files/FileListTest.cpp ${KELVOR_FILE_TEST_SUPPORT})
kelvor_add_test(TestFileListTransfer Files/FileListTransferTest.cpp ${KELVOR_FILE_TEST_SUPPORT} POLLING LABELS threads)
kelvor_add_test(TestDirectoryDeltaTransfer Files/DirectoryDeltaTransferTest.cpp ${KELVOR_FILE_TEST_SUPPORT}
  POLLING LABELS threads)
set(KELVOR_FILE_TEST_PROGRAMS TestFileList TestFileListTransfer TestDirectoryDeltaTransfer)
if(TARGET kelvor_cli AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  kelvor_add_test(TestFileTransferNetns Files/FileTransferNetnsTest.cpp ${KELVOR_FILE_TEST_SUPPORT} LABELS netns)
  foreach(program TestDirectoryDeltaTransfer TestFileTransferNetns)
    target_compile_definitions(${program} PRIVATE KELVOR_CLI_PATH="$<TARGET_FILE:kelvor_cli>")
    add_dependencies(${program} kelvor_cli)
  endforeach()
  list(APPEND KELVOR_FILE_TEST_PROGRAMS TestFileTransferNetns)
endif()
foreach(program ${KELVOR_FILE_TEST_PROGRAMS})
  target_include_directories(${program} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/Files)
endforeach()
