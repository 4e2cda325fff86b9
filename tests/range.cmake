# A C program reads a megabyte from the fourth gigabyte of a 4 GiB frame
# stream through the index and compares it with a full decode; under an
# emulator or the sanitizers, a 64 MiB stream (the full decode is slow there).
add_executable(range_file range_file.c)
set_target_properties(range_file PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_compile_options(range_file PRIVATE -Wall -Wextra -Wpedantic)
target_link_libraries(range_file PRIVATE quarvel)
if(CMAKE_CROSSCOMPILING_EMULATOR OR QUARVEL_SANITIZE)
  set(quarvel_range_frames 256)
else()
  set(quarvel_range_frames 16384)
endif()
add_test(NAME range_file COMMAND range_file ${CMAKE_CURRENT_BINARY_DIR} ${quarvel_range_frames})
