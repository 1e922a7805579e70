# File lists, file list transfer and directory synchronisation over real
# peers on 127.0.0.1 (their reader threads run under ThreadSanitizer).
set(KELVOR_FILE_TEST_SUPPORT Files/FileTestSupport.cpp)
kelvor_add_test(TestFileList Files/FileListTest.cpp ${KELVOR_FILE_TEST_SUPPORT})
target_include_directories(TestFileList PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/Files)
