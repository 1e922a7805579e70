# The library is built in layers, each an object library of one folder of
# Source/. A layer's include directories are its own folder and those of the
# layers it names in USES (and theirs), so an include of a header from a layer
# above does not resolve. The library targets are made of every layer's
# objects (kelvor_add_library_targets).

set(KELVOR_SOURCE_ROOT ${PROJECT_SOURCE_DIR}/Source)

# kelvor_add_layer(<name> [USES <layers>...] [SOURCES <files>...]
#                  [PUBLIC_HEADERS <files>... | PRIVATE_HEADERS <files>...])
# Without SOURCES, every .cpp of the calling folder is compiled. The headers
# installed for users are the PUBLIC_HEADERS when given, else every .h of the
# folder but the PRIVATE_HEADERS.
function(kelvor_add_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 LAYER "" "" "USES;SOURCES;PUBLIC_HEADERS;PRIVATE_HEADERS")
  if(LAYER_SOURCES)
    set(sources ${LAYER_SOURCES})
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  add_library(${name} OBJECT ${sources} ${headers})
  target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}>)
  target_link_libraries(${name} PUBLIC ${LAYER_USES})
  target_compile_definitions(${name} PRIVATE KELVOR_BUILDING)
  set_target_properties(${name} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    KELVOR_LAYER_FOLDER ${CMAKE_CURRENT_SOURCE_DIR}
    KELVOR_LAYER_USES "${LAYER_USES}")
  kelvor_set_warnings(${name})

  if(LAYER_PUBLIC_HEADERS)
    list(TRANSFORM LAYER_PUBLIC_HEADERS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE public)
  else()
    set(public ${headers})
  endif()
  foreach(private ${LAYER_PRIVATE_HEADERS})
    list(REMOVE_ITEM public ${CMAKE_CURRENT_SOURCE_DIR}/${private})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY KELVOR_LAYERS ${name})
  set_property(GLOBAL APPEND PROPERTY KELVOR_PUBLIC_HEADERS ${public})
endfunction()

# The folders a layer may include from: its own and, recursively, those of
# the layers it uses.
function(kelvor_layer_reach layer out)
  get_target_property(folder ${layer} KELVOR_LAYER_FOLDER)
  get_target_property(uses ${layer} KELVOR_LAYER_USES)
  set(reach ${folder})
  foreach(used ${uses})
    if(TARGET ${used})
      kelvor_layer_reach(${used} below)
      list(APPEND reach ${below})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES reach)
  set(${out} ${reach} PARENT_SCOPE)
endfunction()

# Writes <file>: one line per layer, "folder=reachable folder;...", relative
# to Source/, for the include check (cmake/CheckLayers.cmake).
function(kelvor_write_layer_rules file)
  get_property(layers GLOBAL PROPERTY KELVOR_LAYERS)
  set(text "")
  foreach(layer ${layers})
    kelvor_layer_reach(${layer} reach)
    get_target_property(folder ${layer} KELVOR_LAYER_FOLDER)
    set(relative)
    foreach(f ${folder} ${reach})
      file(RELATIVE_PATH r ${KELVOR_SOURCE_ROOT} ${f})
      list(APPEND relative ${r})
    endforeach()
    list(REMOVE_DUPLICATES relative)
    list(POP_FRONT relative own)
    string(APPEND text "${own}=${relative}\n")
  endforeach()
  file(WRITE ${file} "${text}")
endfunction()
