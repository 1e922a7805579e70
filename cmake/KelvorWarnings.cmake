# Warnings are on everywhere and kept clean; KELVOR_WERROR turns them into errors (CI does).
option(KELVOR_WERROR "Treat compiler warnings as errors" OFF)

function(kelvor_set_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                           -Wcast-align -Woverloaded-virtual -Wformat=2)
  if(KELVOR_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
