// The index's memory, measured: 32 bytes a frame, as quarvel.h says, for
// the hostile stream of the smallest frames (9 bytes each, so about 3.6
// times the stream), whichever way the index is built. The count is just
// past a power of two, where a table grown by doubling holds both its old
// and its new copy, three times what it needs, at the moment it grows.
#include <string>

#include "stream_util.h"

namespace {

// A random source that is not the library's memory source, so that the
// build reads each frame's start through it.
struct Plain {
    const Bytes* bytes = nullptr;
    size_t at = 0;
    static int read_at(void* ctx, uint64_t offset, void* buf, size_t cap, size_t* got) {
        const Bytes& b = *static_cast<const Plain*>(ctx)->bytes;
        const size_t k = offset >= b.size() ? 0 : static_cast<size_t>(std::min<uint64_t>(cap, b.size() - offset));
        if (k > 0) std::memcpy(buf, b.data() + offset, k);
        *got = k;
        return 0;
    }
    static int read(void* ctx, void* buf, size_t cap, size_t* got) {
        auto* p = static_cast<Plain*>(ctx);
        read_at(ctx, p->at, buf, cap, got);
        p->at += *got;
        return 0;
    }
};

}  // namespace

TEST(Index, ItsMemoryIsThirtyTwoBytesAFrameForTinyFrames) {
#ifdef QUARVEL_TEST_OWN_ALLOCATOR
    GTEST_SKIP() << "the sanitizer's allocator does not fail under a memory limit";
#endif
#ifdef QUARVEL_TEST_UNDER_EMULATOR
    GTEST_SKIP() << "an address-space limit under an emulator limits the emulator";
#endif
    const Bytes empty = hex("00 04 00 00 00 | 00 00 00 00");  // a header and a recorded length of 0
    constexpr size_t FRAMES = (size_t{1} << 22) + 1;      // 37.7 MB of stream
    Bytes stream;
    stream.reserve(FRAMES * empty.size());
    for (size_t i = 0; i < FRAMES; ++i) stream.insert(stream.end(), empty.begin(), empty.end());
    // The header's figure, and 1 MiB for the allocator's own.
    const size_t room = 32 * FRAMES + (size_t{1} << 20);
    EXPECT_LE(static_cast<double>(room), 3.6 * static_cast<double>(stream.size()));
    const char* builds[] = {"memory", "random source", "plain source"};
    for (int build = 0; build < 3; ++build) {
        SCOPED_TRACE(builds[build]);
        const int status = exit_status_in_child(room, [&stream, build] {
            quarvel_index* index = nullptr;
            Plain plain;
            plain.bytes = &stream;
            quarvel_status s = QUARVEL_OK;
            if (build == 0)
                s = quarvel_index_build(&index, stream.data(), stream.size(), 0, nullptr);
            else if (build == 1)
                s = quarvel_index_build_random(&index, quarvel_random_source{Plain::read_at, nullptr, &plain}, 0,
                                               nullptr);
            else
                s = quarvel_index_build_source(&index, quarvel_source{Plain::read, nullptr, &plain}, 0, nullptr);
            if (s == QUARVEL_OUT_OF_MEMORY) return 1;
            if (s != QUARVEL_OK) return 2;
            if (quarvel_index_frames(index) != FRAMES) return 3;
            quarvel_frame_info last{};
            if (quarvel_index_frame(index, FRAMES - 1, &last) != QUARVEL_OK || last.offset != 9 * (FRAMES - 1))
                return 4;
            if (quarvel_index_find(index, 0) != FRAMES) return 5;  // no byte at all
            quarvel_index_free(index);
            return 0;
        });
        EXPECT_EQ(status, 0) << "1: out of memory within 32 bytes a frame";
    }
}
