file(REMOVE_RECURSE
  "CMakeFiles/quarvel-cli.dir/tools/block_loop.cpp.o"
  "CMakeFiles/quarvel-cli.dir/tools/block_loop.cpp.o.d"
  "CMakeFiles/quarvel-cli.dir/tools/io.cpp.o"
  "CMakeFiles/quarvel-cli.dir/tools/io.cpp.o.d"
  "CMakeFiles/quarvel-cli.dir/tools/main.cpp.o"
  "CMakeFiles/quarvel-cli.dir/tools/main.cpp.o.d"
  "quarvel"
  "quarvel.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/quarvel-cli.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
