# The shared library exports the functions quarvel.h declares, and nothing
# else (checked with nm).
if(TARGET quarvel_shared)
  add_test(NAME exported_symbols
    COMMAND ${CMAKE_COMMAND}
      -DLIBRARY=$<TARGET_FILE:quarvel_shared>
      -DHEADER=${PROJECT_SOURCE_DIR}/include/quarvel.h
      -DNM=${CMAKE_NM}
      -P ${CMAKE_CURRENT_LIST_DIR}/scripts/check_exports.cmake)
endif()
