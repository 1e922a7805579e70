# The internet clients (mail, dynamic DNS, the cloud-server REST client) and
# TCPInterface::StartTLS, against real servers started by the tests on
# 127.0.0.1: aiosmtpd, and Python helpers of Tests/Helpers that give exact
# bytes, split or garbled replies and play the services' endpoints over TLS.
# Where no helper program runs (Windows), in-process servers show the plain
# paths and the clean failures of everything that needs TLS.
foreach(name EmailSender DynDNS Rackspace StartTLS)
  kelvor_add_test(Test${name} InternetClients/${name}Test.cpp InternetClients/InternetTestSupport.cpp
    Tcp/TcpTestSupport.cpp LABELS threads)
  target_include_directories(Test${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/InternetClients
    ${CMAKE_CURRENT_SOURCE_DIR}/Tcp)
endforeach()
# kelvor mail end to end, with the built tool.
if(TARGET kelvor_cli)
  kelvor_add_test(TestKelvorMail InternetClients/MailCommandTest.cpp InternetClients/InternetTestSupport.cpp
    Tcp/TcpTestSupport.cpp)
  target_include_directories(TestKelvorMail PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/InternetClients
    ${CMAKE_CURRENT_SOURCE_DIR}/Tcp)
  target_compile_definitions(TestKelvorMail PRIVATE KELVOR_CLI_PATH="$<TARGET_FILE:kelvor_cli>")
  add_dependencies(TestKelvorMail kelvor_cli)
endif()
