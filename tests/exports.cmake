# The shared library exports the functions quarvel.h declares, and nothing
# else (checked with nm). Under the sanitizers, clang's function sanitizer
# (part of -fsanitize=undefined) gives every function type whose calls it
# checks a type_info and its name, _ZTIF... and _ZTSF..., exported so that
# they compare equal across libraries: the instrumentation's, not ours, and
# left out of the check.
if(TARGET quarvel_shared)
  set(QUARVEL_EXPORTS_IGNORED "")
  if(QUARVEL_SANITIZE)
    set(QUARVEL_EXPORTS_IGNORED "^_ZT[IS]F")
  endif()
  add_test(NAME exported_symbols
    COMMAND ${CMAKE_COMMAND}
      -DLIBRARY=$<TARGET_FILE:quarvel_shared>
      -DHEADER=${PROJECT_SOURCE_DIR}/include/quarvel.h
      -DNM=${CMAKE_NM}
      -DIGNORE_REGEX=${QUARVEL_EXPORTS_IGNORED}
      -P ${CMAKE_CURRENT_LIST_DIR}/scripts/check_exports.cmake)
endif()
