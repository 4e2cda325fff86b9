file(REMOVE_RECURSE
  "CMakeFiles/quarvel.dir/src/api.cpp.o"
  "CMakeFiles/quarvel.dir/src/api.cpp.o.d"
  "CMakeFiles/quarvel.dir/src/order0.cpp.o"
  "CMakeFiles/quarvel.dir/src/order0.cpp.o.d"
  "CMakeFiles/quarvel.dir/src/order1.cpp.o"
  "CMakeFiles/quarvel.dir/src/order1.cpp.o.d"
  "libquarvel.a"
  "libquarvel.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/quarvel.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
