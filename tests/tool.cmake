# The command-line tool run as a process: its output bytes, messages and exit
# status (tool), and round trips of the sample corpus beside the repository
# (tool_corpus), which CTest reports as skipped, not passed, without the
# corpus directory. Not built with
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
            $<TARGET_FILE:quarvel-cli>)
  add_test(NAME tool_corpus
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tool_test.py ${quarvel_tool_runner}
            $<TARGET_FILE:quarvel-cli> ${PROJECT_SOURCE_DIR}/../shared/corpus)
  # 77: tool_test.py found no corpus directory.
  set_tests_properties(tool tool_corpus PROPERTIES TIMEOUT ${quarvel_tool_timeout})
  set_tests_properties(tool_corpus PROPERTIES SKIP_RETURN_CODE 77)
endif()
