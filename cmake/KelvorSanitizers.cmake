# KELVOR_SANITIZE="address;undefined" or "thread" instruments every target of the build.
if(KELVOR_SANITIZE)
  list(JOIN KELVOR_SANITIZE "," _kelvor_sanitizers)
  add_compile_options(-fsanitize=${_kelvor_sanitizers} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_kelvor_sanitizers})
endif()
