# The command-line tool run as a process: its output bytes, messages and exit
# status, and round trips of the sample corpus beside the repository.
# Without the corpus directory its round trips are skipped. Not built with
# QUARVEL_BUILD_TOOL=OFF. In a cross build the tool runs through the
# emulator: each word of CMAKE_CROSSCOMPILING_EMULATOR goes to the test as
# one --run-with.
if(TARGET quarvel-cli)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(quarvel_tool_runner "")
  set(quarvel_tool_timeout 120)
  foreach(word IN LISTS CMAKE_CROSSCOMPILING_EMULATOR)
    list(APPEND quarvel_tool_runner --run-with ${word})
    set(quarvel_tool_timeout 900)
  endforeach()
  add_test(NAME tool
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tool_test.py ${quarvel_tool_runner}
            $<TARGET_FILE:quarvel-cli> ${PROJECT_SOURCE_DIR}/../shared/corpus)
  set_tests_properties(tool PROPERTIES TIMEOUT ${quarvel_tool_timeout})
endif()
