file(REMOVE_RECURSE
  "CMakeFiles/quarvel_tests.dir/core_test.cpp.o"
  "CMakeFiles/quarvel_tests.dir/core_test.cpp.o.d"
  "CMakeFiles/quarvel_tests.dir/order0_test.cpp.o"
  "CMakeFiles/quarvel_tests.dir/order0_test.cpp.o.d"
  "CMakeFiles/quarvel_tests.dir/order1_test.cpp.o"
  "CMakeFiles/quarvel_tests.dir/order1_test.cpp.o.d"
  "quarvel_tests"
  "quarvel_tests.pdb"
  "quarvel_tests[1]_tests.cmake"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/quarvel_tests.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
