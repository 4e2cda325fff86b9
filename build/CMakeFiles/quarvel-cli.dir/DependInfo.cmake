
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/work/main/tools/block_loop.cpp" "CMakeFiles/quarvel-cli.dir/tools/block_loop.cpp.o" "gcc" "CMakeFiles/quarvel-cli.dir/tools/block_loop.cpp.o.d"
  "/work/main/tools/io.cpp" "CMakeFiles/quarvel-cli.dir/tools/io.cpp.o" "gcc" "CMakeFiles/quarvel-cli.dir/tools/io.cpp.o.d"
  "/work/main/tools/main.cpp" "CMakeFiles/quarvel-cli.dir/tools/main.cpp.o" "gcc" "CMakeFiles/quarvel-cli.dir/tools/main.cpp.o.d"
  )

# Targets to which this target links.
set(CMAKE_TARGET_LINKED_INFO_FILES
  "/work/main/build/CMakeFiles/quarvel.dir/DependInfo.cmake"
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")
