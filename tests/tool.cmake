# The command-line tool run as a process: its output bytes, messages and exit
# status, and round trips of the sample corpus beside the repository.
# Without the corpus directory its round trips are skipped. Not built with
# QUARVEL_BUILD_TOOL=OFF.
if(TARGET quarvel-cli)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME tool
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tool_test.py
            $<TARGET_FILE:quarvel-cli> ${PROJECT_SOURCE_DIR}/../shared/corpus)
  set_tests_properties(tool PROPERTIES TIMEOUT 120)
endif()
