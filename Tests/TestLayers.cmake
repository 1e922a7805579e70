# The layers' include check: it passes on the library, and it refuses a
# small tree whose lower layer includes a header of the upper one.
add_test(NAME Layers.IncludesPointDown
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}/Source -DRULES=${CMAKE_BINARY_DIR}/KelvorLayers.txt
          -P ${PROJECT_SOURCE_DIR}/cmake/CheckLayers.cmake)
add_test(NAME Layers.AnUpwardIncludeFails
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}/LayerCheck/Source
          -DRULES=${CMAKE_CURRENT_SOURCE_DIR}/LayerCheck/rules.txt -P ${PROJECT_SOURCE_DIR}/cmake/CheckLayers.cmake)
set_tests_properties(Layers.AnUpwardIncludeFails PROPERTIES
  PASS_REGULAR_EXPRESSION "Core/Lower.h: includes Upper.h of Peer, which Core does not build on")
