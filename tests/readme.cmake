# The README's C and C++ examples compile as shown, warnings as errors,
# against the static library of this build; the whole programs among them
# run to status 0.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME readme_examples
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/scripts/readme_examples.py
          ${PROJECT_SOURCE_DIR}/README.md ${CMAKE_CURRENT_BINARY_DIR}/readme_examples build
          ${CMAKE_C_COMPILER} ${CMAKE_CXX_COMPILER} ${PROJECT_SOURCE_DIR}/include
          $<TARGET_FILE:quarvel>)
set_tests_properties(readme_examples PROPERTIES TIMEOUT 120)
