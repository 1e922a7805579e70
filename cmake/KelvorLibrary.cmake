# The library targets, made of every layer's objects, and their installation.
#   kelvor           the library users link (Kelvor::kelvor): shared by
#                    default, exporting only what carries KELVOR_API;
#   kelvor_internal  a static library of the same objects, for the tests,
#                    benchmarks and fuzzers that reach internal classes.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

get_property(KELVOR_LAYER_TARGETS GLOBAL PROPERTY KELVOR_LAYERS)
get_property(KELVOR_INSTALLED_HEADERS GLOBAL PROPERTY KELVOR_PUBLIC_HEADERS)
set(kelvor_objects)
set(kelvor_build_includes)
foreach(layer ${KELVOR_LAYER_TARGETS})
  list(APPEND kelvor_objects $<TARGET_OBJECTS:${layer}>)
  get_target_property(folder ${layer} KELVOR_LAYER_FOLDER)
  list(APPEND kelvor_build_includes $<BUILD_INTERFACE:${folder}>)
endforeach()
list(APPEND kelvor_build_includes $<BUILD_INTERFACE:${KELVOR_GENERATED_INCLUDE_DIR}>)

if(KELVOR_SHARED)
  add_library(kelvor SHARED ${kelvor_objects})
  set(kelvor_system_link PRIVATE)
else()
  add_library(kelvor STATIC ${kelvor_objects})
  target_compile_definitions(kelvor INTERFACE KELVOR_STATIC)
  set(kelvor_system_link PUBLIC)
endif()
add_library(Kelvor::kelvor ALIAS kelvor)
target_include_directories(kelvor INTERFACE ${kelvor_build_includes}
                           $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/kelvor>)
target_compile_features(kelvor INTERFACE cxx_std_17)
set_target_properties(kelvor PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
if(WIN32)
  target_link_libraries(kelvor ${kelvor_system_link} ws2_32 iphlpapi bcrypt)
else()
  target_link_libraries(kelvor ${kelvor_system_link} Threads::Threads)
endif()

# TLS: the services layer builds its OpenSSL session and the library links
# OpenSSL privately (a static library passes it on to its users).
if(KELVOR_TLS AND TARGET kelvor_services)
  target_compile_definitions(kelvor_services PRIVATE KELVOR_TLS_OPENSSL)
  target_link_libraries(kelvor_services PRIVATE OpenSSL::SSL)
  target_link_libraries(kelvor ${kelvor_system_link} OpenSSL::SSL)
endif()

add_library(kelvor_internal STATIC)
target_link_libraries(kelvor_internal PUBLIC ${KELVOR_LAYER_TARGETS})
target_compile_definitions(kelvor_internal INTERFACE KELVOR_STATIC)

# The include check's rules: which folders each layer may include from.
kelvor_write_layer_rules(${CMAKE_BINARY_DIR}/KelvorLayers.txt)

# ---- installation: headers in include/kelvor, the library, CMake package
# files and a pkg-config file. Every installed path is relative to the
# prefix, so an installed tree can be moved.
install(TARGETS kelvor EXPORT KelvorTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${KELVOR_INSTALLED_HEADERS} ${KELVOR_GENERATED_INCLUDE_DIR}/KelvorVersion.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kelvor)

set(KELVOR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Kelvor)
install(EXPORT KelvorTargets NAMESPACE Kelvor:: DESTINATION ${KELVOR_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/KelvorConfig.cmake.in
  ${CMAKE_BINARY_DIR}/KelvorConfig.cmake INSTALL_DESTINATION ${KELVOR_CMAKE_DIR})
# Before 1.0 a new minor version may change the interface.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/KelvorConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/KelvorConfig.cmake ${CMAKE_BINARY_DIR}/KelvorConfigVersion.cmake
  DESTINATION ${KELVOR_CMAKE_DIR})

if(KELVOR_SHARED)
  set(KELVOR_PC_CFLAGS "")
  set(KELVOR_PC_LIBS_PRIVATE "")
elseif(WIN32)
  set(KELVOR_PC_CFLAGS " -DKELVOR_STATIC")
  set(KELVOR_PC_LIBS_PRIVATE "Libs.private: -lws2_32 -liphlpapi -lbcrypt")
else()
  set(KELVOR_PC_CFLAGS " -DKELVOR_STATIC")
  set(KELVOR_PC_LIBS_PRIVATE "Libs.private: -pthread")
  if(KELVOR_TLS)
    string(APPEND KELVOR_PC_LIBS_PRIVATE " -lssl -lcrypto")
  endif()
endif()
# The prefix is found from the file's own place, so --prefix at install time holds.
file(RELATIVE_PATH KELVOR_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${PROJECT_SOURCE_DIR}/cmake/kelvor.pc.in ${CMAKE_BINARY_DIR}/kelvor.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/kelvor.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
