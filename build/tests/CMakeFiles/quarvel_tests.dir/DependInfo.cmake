
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/work/main/tests/core_test.cpp" "tests/CMakeFiles/quarvel_tests.dir/core_test.cpp.o" "gcc" "tests/CMakeFiles/quarvel_tests.dir/core_test.cpp.o.d"
  "/work/main/tests/order0_test.cpp" "tests/CMakeFiles/quarvel_tests.dir/order0_test.cpp.o" "gcc" "tests/CMakeFiles/quarvel_tests.dir/order0_test.cpp.o.d"
  "/work/main/tests/order1_test.cpp" "tests/CMakeFiles/quarvel_tests.dir/order1_test.cpp.o" "gcc" "tests/CMakeFiles/quarvel_tests.dir/order1_test.cpp.o.d"
  )

# Targets to which this target links.
set(CMAKE_TARGET_LINKED_INFO_FILES
  "/work/main/build/CMakeFiles/quarvel.dir/DependInfo.cmake"
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")
