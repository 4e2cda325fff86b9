# The README's C and C++ examples compile as shown, warnings as errors,
# against the static library of this build; the whole programs among them
# run to status 0. A sanitizer build's library needs the sanitizers linked.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(QUARVEL_README_FLAGS "")
if(QUARVEL_SANITIZE)
  set(QUARVEL_README_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all)
endif()
add_test(NAME readme_examples
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/scripts/readme_examples.py
          ${PROJECT_SOURCE_DIR}/README.md ${CMAKE_CURRENT_BINARY_DIR}/readme_examples build
          ${CMAKE_C_COMPILER} ${CMAKE_CXX_COMPILER} ${PROJECT_SOURCE_DIR}/include
          $<TARGET_FILE:quarvel> ${QUARVEL_README_FLAGS})
set_tests_properties(readme_examples PROPERTIES TIMEOUT 120)
