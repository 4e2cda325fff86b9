# The README's C and C++ examples compile as shown, warnings as errors,
# against the static library of this build; the whole programs among them
# run to status 0. A sanitizer build's library needs the sanitizers linked.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(QUARVEL_README_FLAGS "")
if(QUARVEL_SANITIZE)
  set(QUARVEL_README_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all)
endif()
# A cross build links them as its own programs and runs them through the
# emulator.
separate_arguments(quarvel_readme_link UNIX_COMMAND "${CMAKE_EXE_LINKER_FLAGS}")
list(APPEND QUARVEL_README_FLAGS ${quarvel_readme_link})
set(quarvel_readme_runner "")
foreach(word IN LISTS CMAKE_CROSSCOMPILING_EMULATOR)
  list(APPEND quarvel_readme_runner --run-with ${word})
endforeach()
add_test(NAME readme_examples
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/scripts/readme_examples.py
          ${quarvel_readme_runner}
          ${PROJECT_SOURCE_DIR}/README.md ${CMAKE_CURRENT_BINARY_DIR}/readme_examples build
          ${CMAKE_C_COMPILER} ${CMAKE_CXX_COMPILER} ${PROJECT_SOURCE_DIR}/include
          $<TARGET_FILE:quarvel> ${QUARVEL_README_FLAGS})
set_tests_properties(readme_examples PROPERTIES TIMEOUT 120)
