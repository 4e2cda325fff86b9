// A writer codes whole blocks of a long write from the caller's bytes where
// they lie. Once quarvel_writer_write returns, those bytes are the
// caller's again, also when the sink failed in the middle of the write: no
// worker may still be reading them. The caller's buffer here is made
// unreadable (and, under AddressSanitizer, poisoned) the moment the call
// returns, after being overwritten, so that a worker still reading it
// crashes the test or codes junk into the stream.
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "stream_util.h"

#if defined(__has_include)
#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#endif
#endif
#ifndef ASAN_POISON_MEMORY_REGION
#define ASAN_POISON_MEMORY_REGION(p, n) ((void)(p), (void)(n))
#define ASAN_UNPOISON_MEMORY_REGION(p, n) ((void)(p), (void)(n))
#endif

namespace {

// Bytes in pages of their own, which can be taken away from every thread
// at once.
class Revocable {
public:
    explicit Revocable(const Bytes& in) : size_(in.size()) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        mapped_ = (size_ + page - 1) / page * page;
        void* p = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return;
        p_ = static_cast<uint8_t*>(p);
        std::memcpy(p_, in.data(), size_);
    }
    ~Revocable() {
        if (p_ == nullptr) return;
        ASAN_UNPOISON_MEMORY_REGION(p_, mapped_);
        munmap(p_, mapped_);
    }
    Revocable(const Revocable&) = delete;
    Revocable& operator=(const Revocable&) = delete;

    bool ok() const { return p_ != nullptr; }
    const uint8_t* data() const { return p_; }
    size_t size() const { return size_; }

    // What a caller may do with its buffer once the write has returned:
    // reuse it (overwritten), then free it (no thread can read it).
    bool revoke() {
        std::memset(p_, 0xA5, mapped_);
        ASAN_POISON_MEMORY_REGION(p_, mapped_);
        return mprotect(p_, mapped_, PROT_NONE) == 0;
    }

private:
    uint8_t* p_ = nullptr;
    size_t size_ = 0;
    size_t mapped_ = 0;
};

// The frames of the first `frames` blocks of the reference stream.
Bytes first_frames(const Bytes& stream, size_t frames) {
    size_t at = 0;
    for (size_t i = 0; i < frames && at < stream.size(); ++i) {
        uint32_t payload = 0;
        for (int b = 0; b < 4; ++b) payload |= uint32_t{stream[at + 1 + b]} << (8 * b);
        at += QUARVEL_FRAME_HEADER_SIZE + payload;
    }
    return Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(at));
}

// One write of in from a buffer revoked (made unreadable) as soon as the
// write returns, into a sink that takes every frame (fail_at < 0) or fails
// at frame fail_at + 1: a worker still reading the caller's bytes faults.
// The stream, or the fault and the frames before it, as expected.
void borrowed_write(const Bytes& in, quarvel_mode mode, unsigned threads, int fail_at, const Bytes& want) {
    Revocable buffer(in);
    ASSERT_TRUE(buffer.ok());
    Collector sink;
    sink.calls_left = fail_at;
    quarvel_writer* w = nullptr;
    ASSERT_EQ(quarvel_writer_create(&w, quarvel_sink{Collector::write, &sink}, mode, threads), QUARVEL_OK);
    const quarvel_status s = quarvel_writer_write(w, buffer.data(), buffer.size());
    ASSERT_TRUE(buffer.revoke());
    if (fail_at < 0) {
        EXPECT_EQ(s, QUARVEL_OK);
        EXPECT_EQ(quarvel_writer_finish(w), QUARVEL_OK);
        EXPECT_TRUE(sink.bytes == want) << "the stream differs from the blocks' frames";
    } else {
        EXPECT_EQ(s, QUARVEL_WRITE_ERROR);
        quarvel_fault f{};
        EXPECT_EQ(quarvel_writer_fault(w, &f), QUARVEL_WRITE_ERROR);
        EXPECT_EQ(f.frame, static_cast<uint64_t>(fail_at) + 1);
        EXPECT_EQ(f.offset, static_cast<uint64_t>(fail_at) * BLOCK);
        EXPECT_TRUE(sink.bytes == first_frames(want, static_cast<size_t>(fail_at)))
            << "not the frames before the failing one";
        EXPECT_EQ(quarvel_writer_finish(w), QUARVEL_WRITE_ERROR);
    }
    quarvel_writer_free(w);
}

}  // namespace

// One write of 20 blocks and a piece (enough to be coded in place at every
// thread count: the ring of 8 threads is 16 blocks), at order 1 and best
// (two coding tasks a block, the slowest), into a sink that takes every
// frame and into one that fails at the third.
TEST(Writer, NoWorkerReadsTheCallersBytesAfterTheWriteReturns) {
    const Bytes in = code_like_bytes(20 * BLOCK + 1000, 61);
    for (const quarvel_mode mode : {QUARVEL_MODE_ORDER1, QUARVEL_MODE_BEST}) {
        const Bytes want = expected_stream(in, mode);
        for (const unsigned threads : {1u, 2u, 4u, 8u}) {
            for (const int fail_at : {-1, 2}) {
                SCOPED_TRACE("mode " + std::to_string(mode) + ", " + std::to_string(threads) + " threads, " +
                             (fail_at < 0 ? "a sink that takes every frame" : "a sink that fails at frame 3"));
                borrowed_write(in, mode, threads, fail_at, want);
            }
        }
    }
}

// The same of a write whose whole blocks the workers claim in groups (order
// 0 coded several blocks at once, the best order with a task per block at
// order 1 beside): long enough to be coded in place at 15 threads (a ring
// of 30 slots), into a sink that fails at a frame of the first group and
// at one of a later group, while the workers are coding the groups after
// it.
TEST(Writer, NoWorkerReadsTheCallersBytesAfterAClaimedWriteReturns) {
    const Bytes in = code_like_bytes(33 * BLOCK + 1000, 62);
    for (const quarvel_mode mode : {QUARVEL_MODE_ORDER0, QUARVEL_MODE_BEST}) {
        const Bytes want = expected_stream(in, mode);
        for (const unsigned threads : {1u, 2u, 4u, 15u}) {
            for (const int fail_at : {-1, 2, 17}) {
                SCOPED_TRACE("mode " + std::to_string(mode) + ", " + std::to_string(threads) + " threads, " +
                             (fail_at < 0 ? "a sink that takes every frame"
                                          : "a sink that fails at frame " + std::to_string(fail_at + 1)));
                borrowed_write(in, mode, threads, fail_at, want);
            }
        }
    }
}
