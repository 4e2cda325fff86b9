// Random sources asked for bytes at the largest offsets: a file can hold
// no byte at or past 2^63 - 1 (the largest off_t), so a read there, or one
// that would run past it, is an empty read like one past the end of the
// bytes, never an error; the memory source and the file source agree.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "stream_util.h"

TEST(Sources, ReadsAtTheLargestOffsetsAreEmptyAndNotErrors) {
    const Bytes data = random_bytes(100, 71);
    char path[] = "/tmp/quarvel-offsets-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    quarvel_random_source sources[2] = {};
    ASSERT_EQ(quarvel_random_source_memory(data.data(), data.size(), nullptr, nullptr, &sources[0]), QUARVEL_OK);
    ASSERT_EQ(quarvel_random_source_fd(fd, QUARVEL_FD_CLOSE, &sources[1]), QUARVEL_OK);
    const uint64_t top = uint64_t{1} << 63;
    std::vector<uint64_t> starts;
    for (uint64_t below = 10; below >= 1; --below) starts.push_back(top - below);
    for (const uint64_t past : {top, top + 1, UINT64_MAX - 9, UINT64_MAX}) starts.push_back(past);
    const char* names[] = {"memory", "fd"};
    for (int k = 0; k < 2; ++k) {
        const quarvel_random_source& s = sources[k];
        for (const uint64_t start : starts) {
            for (const size_t capacity : {size_t{1}, size_t{9}, size_t{1} << 20}) {
                SCOPED_TRACE(std::string(names[k]) + " source, start 2^63 " +
                             (start >= top ? "+ " + std::to_string(start - top) : "- " + std::to_string(top - start)) +
                             ", capacity " + std::to_string(capacity));
                Bytes buf(capacity, 0xEE);
                size_t got = 99;
                EXPECT_EQ(s.read_at(s.context, start, buf.data(), capacity, &got), 0);
                EXPECT_EQ(got, 0u);
                EXPECT_EQ(buf[0], 0xEE);
            }
        }
    }
    for (const quarvel_random_source& s : sources) s.release(s.context);
}
