# A C program compresses a file and decompresses it again in one pump call
# each, with a progress callback.
add_executable(pump_file pump_file.c)
set_target_properties(pump_file PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_compile_options(pump_file PRIVATE -Wall -Wextra -Wpedantic)
target_link_libraries(pump_file PRIVATE quarvel)
add_test(NAME pump_file COMMAND pump_file ${CMAKE_CURRENT_BINARY_DIR})
