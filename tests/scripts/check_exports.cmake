# Passes when the shared library defines exactly the functions quarvel.h
# declares with QUARVEL_API, all of them prefixed rans_ or quarvel_: nothing
# internal leaks, and nothing declared is missing.
#
#   cmake -DLIBRARY=libquarvel.so -DHEADER=quarvel.h -DNM=nm [-DIGNORE_REGEX=regex] -P check_exports.cmake
#
# IGNORE_REGEX, when set and not empty: exported symbols it matches are left out
# (what an instrumented build adds of its own).
cmake_policy(VERSION 3.21)
foreach(var LIBRARY HEADER NM)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_exports: ${var} is not set")
  endif()
endforeach()

execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE nm_out RESULT_VARIABLE nm_rc)
if(NOT nm_rc EQUAL 0)
  message(FATAL_ERROR "check_exports: ${NM} failed on ${LIBRARY}")
endif()
set(exported "")
string(REGEX MATCHALL "[^\n]+" nm_lines "${nm_out}")
foreach(line ${nm_lines})
  if(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] +([^ ]+)$")
    set(name ${CMAKE_MATCH_1})
    if(NOT IGNORE_REGEX OR NOT name MATCHES "${IGNORE_REGEX}")
      list(APPEND exported ${name})
    endif()
  endif()
endforeach()

# Declarations start a line with QUARVEL_API; the name is the first
# identifier followed by "(".
file(READ ${HEADER} header)
string(REGEX MATCHALL "\nQUARVEL_API[^;]*;" declarations "${header}")
set(declared "")
foreach(decl ${declarations})
  if(decl MATCHES "([A-Za-z_][A-Za-z0-9_]*) *\\(")
    list(APPEND declared ${CMAKE_MATCH_1})
  endif()
endforeach()

set(problems "")
foreach(name ${declared})
  if(NOT name MATCHES "^(rans|quarvel)_")
    string(APPEND problems "\n  declared without a public prefix: ${name}")
  endif()
  if(NOT name IN_LIST exported)
    string(APPEND problems "\n  declared but not exported: ${name}")
  endif()
endforeach()
foreach(name ${exported})
  if(NOT name IN_LIST declared)
    string(APPEND problems "\n  exported but not declared: ${name}")
  endif()
endforeach()
list(LENGTH declared count)
if(count EQUAL 0)
  string(APPEND problems "\n  no declarations found in ${HEADER}")
endif()
if(problems)
  message(FATAL_ERROR "check_exports: ${LIBRARY}:${problems}")
endif()
message(STATUS "check_exports: ${count} functions exported, nothing else")
