// The stream pipeline at its seams: frames grouped for the workers (tiny
// frames, groups cut by stream bytes and by decoded bytes, a fault inside
// a group), a source that trickles or stalls, and where a writer's fault in
// finish is recorded.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "batch_util.h"
#include "stream_util.h"

// clang says whether a sanitizer is on through __has_feature.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define QUARVEL_TEST_CLANG_SANITIZER 1
#endif
#endif
#ifndef QUARVEL_TEST_CLANG_SANITIZER
#define QUARVEL_TEST_CLANG_SANITIZER 0
#endif

namespace {

// n copies of the frame of `block`.
Bytes repeated(const Bytes& frame, size_t n) {
    Bytes s;
    s.reserve(frame.size() * n);
    for (size_t i = 0; i < n; ++i) s.insert(s.end(), frame.begin(), frame.end());
    return s;
}

Bytes repeated_bytes(const Bytes& b, size_t n) { return repeated(b, n); }

struct Read {
    quarvel_status status;
    quarvel_fault fault;
    Bytes bytes;
    int released;
};

// How the decoded bytes are taken: quarvel_reader_next_block, or
// quarvel_reader_read_full into buffers of one size (frames decoded into
// them where no worker has begun them yet: a small buffer holds less than
// a group, a large one many groups).
constexpr size_t NEXT_BLOCK = 0;
constexpr size_t TAKES[] = {NEXT_BLOCK, 4099, size_t{4} << 20};
std::string take_name(size_t take) {
    return take == NEXT_BLOCK ? "blocks" : "reads of " + std::to_string(take) + " bytes";
}

// Reads a whole stream through a callback source handing out `step` bytes
// a read, or, for step 0, through the library's memory source (whose frames
// the reader decodes where they lie).
Read read_all(const Bytes& stream, unsigned threads, size_t step, size_t max_block = 0,
              size_t take = NEXT_BLOCK) {
    Feeder f;
    f.bytes = stream;
    f.step = step;
    quarvel_source source{Feeder::read, Feeder::release, &f};
    if (step == 0) {
        EXPECT_EQ(quarvel_source_memory(stream.data(), stream.size(), Feeder::release, &f, &source), QUARVEL_OK);
    }
    quarvel_reader* r = nullptr;
    Read res{};
    EXPECT_EQ(quarvel_reader_create(&r, source, threads, max_block), QUARVEL_OK);
    Bytes buffer(take);
    for (;;) {
        const void* block = buffer.data();
        size_t size = 0;
        if (take == NEXT_BLOCK) {
            res.status = quarvel_reader_next_block(r, &block, &size);
            if (res.status != QUARVEL_OK || block == nullptr) break;
        } else {
            res.status = quarvel_reader_read_full(r, buffer.data(), take, &size);
            if (res.status != QUARVEL_OK || size == 0) break;
            // Full, unless the stream ends or fails right after.
            if (size < take) {
                size_t more = 1;
                uint8_t byte;
                const quarvel_status next = quarvel_reader_read_full(r, &byte, 1, &more);
                EXPECT_EQ(more, 0u) << "a short read_full before more bytes";
                res.bytes.insert(res.bytes.end(), buffer.data(), buffer.data() + size);
                res.status = next;
                break;
            }
        }
        const auto* p = static_cast<const uint8_t*>(block);
        res.bytes.insert(res.bytes.end(), p, p + size);
    }
    quarvel_reader_fault(r, &res.fault);
    EXPECT_EQ(quarvel_reader_tell(r), res.bytes.size());
    quarvel_reader_free(r);
    res.released = f.releases_when_done();
    return res;
}

TEST(Pipeline, GroupsOfFramesDeliverEveryFrameInOrderAtEveryThreadCount) {
    const Bytes empty = frame_of(0, block_of({}, 0));
    const Bytes abc = frame_of(1, block_of(text("abc"), 1));
    // Blocks of 1000 bytes that compress to little: a group of them is cut
    // by its decoded bytes (the limit), not by its stream bytes.
    Bytes kilo(1000);
    for (size_t i = 0; i < kilo.size(); ++i) kilo[i] = static_cast<uint8_t>(i % 7);
    const Bytes kilo_frame = frame_of(0, block_of(kilo, 0));
    const Bytes big = random_bytes(BLOCK, 41);
    const Bytes big_frame = frame_of(0, block_of(big, 0));
    const struct {
        const char* name;
        Bytes stream;
        Bytes want;
    } cases[] = {
        {"30000 empty blocks", repeated(empty, 30000), {}},
        {"3000 tiny blocks", repeated(abc, 3000), repeated_bytes(text("abc"), 3000)},
        {"600 blocks of 1000 bytes", repeated(kilo_frame, 600), repeated_bytes(kilo, 600)},
        {"tiny, large, tiny", cat({repeated(abc, 700), big_frame, repeated(abc, 700), big_frame, abc}),
         cat({repeated_bytes(text("abc"), 700), big, repeated_bytes(text("abc"), 700), big, text("abc")})},
    };
    for (const auto& c : cases) {
        for (unsigned threads : THREADS) {
            for (size_t step : {SIZE_MAX, size_t{7}, size_t{0}}) {
              for (size_t take : TAKES) {
                SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads, reads of " +
                             std::to_string(step) + ", " + take_name(take));
                const Read r = read_all(c.stream, threads, step, 0, take);
                EXPECT_EQ(r.status, QUARVEL_OK);
                EXPECT_EQ(r.fault.kind, QUARVEL_FAULT_NONE);
                EXPECT_TRUE(r.bytes == c.want);
                EXPECT_EQ(r.released, 1);
              }
            }
        }
    }
}

// A fault deep inside what would be one group: every frame before it is
// delivered, the fault is the same on every thread count, and nothing is
// allocated at what the damage claims (the cases run under a memory limit).
TEST(Pipeline, AFaultAmongSmallFramesIsTheSameOnEveryThreadCount) {
    const Bytes abc = frame_of(1, block_of(text("abc"), 1));
    Bytes damaged = abc;
    damaged.back() ^= 0x40;
    Bytes claims = block_of(text("abc"), 0);
    claims[0] = 0xFF, claims[1] = 0xFF, claims[2] = 0xFF, claims[3] = 0x7F;
    const size_t before = 777;
    const uint64_t at = before * abc.size();
    const struct {
        const char* name;
        Bytes bad;
        quarvel_status status;
        quarvel_fault_kind kind;
    } cases[] = {
        {"damaged block", damaged, QUARVEL_CORRUPT, QUARVEL_FAULT_DAMAGED},
        {"block claiming 2 GiB", frame_of(0, claims), QUARVEL_BLOCK_TOO_LARGE, QUARVEL_FAULT_BLOCK_TOO_LARGE},
        {"payload above the largest", hex("00 39 39 07 00"), QUARVEL_CORRUPT, QUARVEL_FAULT_PAYLOAD_TOO_LONG},
        {"header cut short", hex("00 0B"), QUARVEL_CORRUPT, QUARVEL_FAULT_TRUNCATED_HEADER},
        {"payload cut short", Bytes(abc.begin(), abc.end() - 2), QUARVEL_CORRUPT, QUARVEL_FAULT_TRUNCATED_PAYLOAD},
    };
    for (const auto& c : cases) {
        const bool last = c.kind == QUARVEL_FAULT_TRUNCATED_HEADER || c.kind == QUARVEL_FAULT_TRUNCATED_PAYLOAD;
        const Bytes stream = cat({repeated(abc, before), c.bad, last ? Bytes{} : repeated(abc, 500)});
        for (unsigned threads : THREADS) {
          for (size_t step : {SIZE_MAX, size_t{0}}) {
           for (size_t take : TAKES) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads, " +
                         (step == 0 ? "in memory" : "read") + ", " + take_name(take));
            const int status = exit_status_in_child(size_t{512} << 20, [&] {
                const Read r = read_all(stream, threads, step, 0, take);
                const bool ok = r.status == c.status && r.fault.kind == c.kind && r.fault.frame == before + 1 &&
                                r.fault.offset == at && r.bytes == repeated_bytes(text("abc"), before) &&
                                r.released == 1;
                return ok ? 0 : 1;
            });
#ifndef QUARVEL_TEST_UNDER_EMULATOR
            EXPECT_EQ(status, 0);
#else
            (void)status;
#endif
           }
          }
        }
    }
}

// Large order-0 frames read with read_full, each decoder variant forced in
// turn (each fills its lanes with its own number of frames a slot): the
// frames decoded straight into the caller's buffer give the bytes, and a
// damaged frame among them the fault, that blocks taken one by one give.
TEST(Pipeline, ReadFullGivesWhatBlocksGiveWithEveryDecoder) {
    Bytes in = cat({random_bytes(6 * BLOCK, 51), mixed_input(), random_bytes(15 * BLOCK + 999, 52)});
    for (size_t i = 3 * BLOCK; i < 20 * BLOCK; ++i) in[i] = static_cast<uint8_t>("etaoin shrdlu"[in[i] % 13]);
    const Bytes whole = expected_stream(in, QUARVEL_MODE_ORDER0);
    Bytes damaged = whole;
    const size_t frame13 = [&] {
        size_t at = 0;
        for (int k = 0; k < 12; ++k) at += QUARVEL_FRAME_HEADER_SIZE + (damaged[at + 1] | damaged[at + 2] << 8 |
                                                                         damaged[at + 3] << 16 | damaged[at + 4] << 24);
        return at;
    }();
    damaged[frame13 + 5 + 2000] ^= 0x21;
    const quarvel::O0Decoder before = quarvel::current_o0_decoder();
    for (const Bytes* stream : {&whole, static_cast<const Bytes*>(&damaged)}) {
        quarvel::set_o0_decoder(quarvel::O0Decoder::scalar);
        const Read want = read_all(*stream, 1, SIZE_MAX);
        if (stream == &whole) {
            ASSERT_EQ(want.status, QUARVEL_OK);
            ASSERT_TRUE(want.bytes == in);
        } else {
            ASSERT_EQ(want.status, QUARVEL_CORRUPT);
            ASSERT_EQ(want.fault.frame, 13u);
            ASSERT_EQ(want.fault.offset, frame13);
        }
        for (const quarvel::O0Decoder d : machine_decoders()) {
            quarvel::set_o0_decoder(d);
            for (unsigned threads : THREADS) {
                for (size_t step : {SIZE_MAX, size_t{0}}) {
                    for (size_t take : {size_t{4099}, in.size() + 1}) {
                        SCOPED_TRACE(std::string(stream == &whole ? "whole" : "damaged") + ", " +
                                     quarvel::o0_decoder_name(d) + ", " + std::to_string(threads) +
                                     " threads, " + (step == 0 ? "in memory" : "read") + ", " + take_name(take));
                        const Read r = read_all(*stream, threads, step, 0, take);
                        EXPECT_EQ(r.status, want.status);
                        EXPECT_EQ(r.fault.kind, want.fault.kind);
                        EXPECT_EQ(r.fault.frame, want.fault.frame);
                        EXPECT_EQ(r.fault.offset, want.fault.offset);
                        EXPECT_TRUE(r.bytes == want.bytes);
                    }
                }
            }
        }
    }
    quarvel::set_o0_decoder(before);

    // After a seek, and after a read that leaves a block partly delivered.
    for (unsigned threads : THREADS) {
        quarvel_random_source src{};
        ASSERT_EQ(quarvel_random_source_memory(whole.data(), whole.size(), nullptr, nullptr, &src), QUARVEL_OK);
        quarvel_reader* r = nullptr;
        ASSERT_EQ(quarvel_reader_create_random(&r, src, nullptr, threads, 0), QUARVEL_OK);
        for (size_t at : {size_t{0}, size_t{1}, BLOCK - 3, 5 * BLOCK + 77, in.size() - 10}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, from " + std::to_string(at));
            ASSERT_EQ(quarvel_reader_seek(r, at), QUARVEL_OK);
            Bytes got(3 * BLOCK + 5);
            size_t first = 0, rest = 0;
            ASSERT_EQ(quarvel_reader_read(r, got.data(), 10, &first), QUARVEL_OK);
            ASSERT_EQ(quarvel_reader_read_full(r, got.data() + first, got.size() - first, &rest), QUARVEL_OK);
            const size_t n = std::min(got.size(), in.size() - at);
            EXPECT_EQ(first + rest, n);
            got.resize(first + rest);
            EXPECT_TRUE(got == Bytes(in.begin() + static_cast<std::ptrdiff_t>(at),
                                     in.begin() + static_cast<std::ptrdiff_t>(at + n)));
        }
        quarvel_reader_free(r);
    }
}

// A source that hands out its bytes at once, then blocks until let go (or
// until released).
struct Trickle {
    Bytes bytes;
    size_t at = 0;
    std::mutex m;
    std::condition_variable cv;
    bool let_go = false;
    bool in_stall = false;
    int released = 0;
    bool released_inside_read = false;
    static int read(void* ctx, void* buf, size_t cap, size_t* got) {
        auto* t = static_cast<Trickle*>(ctx);
        if (t->at == t->bytes.size()) {
            std::unique_lock<std::mutex> lock(t->m);
            t->in_stall = true;
            t->cv.wait(lock, [t] { return t->let_go; });
            t->in_stall = false;
            *got = 0;
            return 0;
        }
        const size_t k = std::min(cap, t->bytes.size() - t->at);
        std::memcpy(buf, t->bytes.data() + t->at, k);
        t->at += k;
        *got = k;
        return 0;
    }
    static void release(void* ctx) {
        auto* t = static_cast<Trickle*>(ctx);
        std::lock_guard<std::mutex> lock(t->m);
        if (t->in_stall) t->released_inside_read = true;
        ++t->released;
        t->cv.notify_all();
    }
    void open_up() {
        std::lock_guard<std::mutex> lock(m);
        let_go = true;
        cv.notify_all();
    }
};

// Small frames that are all there is for now, the source then waiting:
// they are delivered without waiting for more (a group open on them is
// sealed by the reader's caller), and the reader freed while its thread
// waits in the read releases the source once, after that read returns.
TEST(Pipeline, FramesBeforeAStallAreDeliveredAndTheStalledSourceReleasedOnceAfterItsRead) {
    const Bytes abc = frame_of(1, block_of(text("abc"), 1));
    for (unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        Trickle t;
        t.bytes = repeated(abc, 40);
        quarvel_reader* r = nullptr;
        ASSERT_EQ(quarvel_reader_create(&r, quarvel_source{Trickle::read, Trickle::release, &t}, threads, 0),
                  QUARVEL_OK);
        Bytes got;
        while (got.size() < 120) {
            const void* block = nullptr;
            size_t size = 0;
            ASSERT_EQ(quarvel_reader_next_block(r, &block, &size), QUARVEL_OK);
            ASSERT_NE(block, nullptr);
            const auto* p = static_cast<const uint8_t*>(block);
            got.insert(got.end(), p, p + size);
        }
        EXPECT_TRUE(got == repeated_bytes(text("abc"), 40));
        if (threads == 1) {  // the caller's own read would wait: nothing left to test
            t.open_up();
            quarvel_reader_free(r);
            EXPECT_EQ(t.released, 1);
            continue;
        }
        {
            std::unique_lock<std::mutex> lock(t.m);
            ASSERT_TRUE(t.cv.wait_for(lock, std::chrono::seconds(30), [&] { return t.in_stall; }));
        }
        quarvel_reader_free(r);  // must not wait for the read
        {
            std::lock_guard<std::mutex> lock(t.m);
            EXPECT_EQ(t.released, 0) << "released while the reading thread was inside read";
        }
        t.open_up();
        std::unique_lock<std::mutex> lock(t.m);
        ASSERT_TRUE(t.cv.wait_for(lock, std::chrono::seconds(30), [&] { return t.released > 0; }));
        lock.unlock();
        // Time for a second release, were there one.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        lock.lock();
        EXPECT_EQ(t.released, 1);
        EXPECT_FALSE(t.released_inside_read);
    }
}

// A sink that fails on the last frame, written by finish: the fault is
// that frame's, at its block's place in the input.
TEST(Pipeline, AWriteThatFailsInFinishIsRecordedAtItsFrame) {
    const Bytes in = random_bytes(2 * BLOCK + 5000, 42);
    for (unsigned threads : THREADS) {
        for (bool whole_blocks_first : {false, true}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            Collector c;
            c.calls_left = 2;
            quarvel_writer* w = nullptr;
            ASSERT_EQ(quarvel_writer_create(&w, quarvel_sink{Collector::write, &c}, QUARVEL_MODE_ORDER0, threads),
                      QUARVEL_OK);
            // Either all in one write, or the two whole blocks and then the
            // rest, so that with one thread only the last frame is left to
            // finish.
            if (whole_blocks_first) {
                ASSERT_EQ(quarvel_writer_write(w, in.data(), 2 * BLOCK), QUARVEL_OK);
                ASSERT_EQ(quarvel_writer_write(w, in.data() + 2 * BLOCK, in.size() - 2 * BLOCK), QUARVEL_OK);
            } else {
                ASSERT_EQ(quarvel_writer_write(w, in.data(), in.size()), QUARVEL_OK);
            }
            EXPECT_EQ(quarvel_writer_finish(w), QUARVEL_WRITE_ERROR);
            quarvel_fault f{};
            EXPECT_EQ(quarvel_writer_fault(w, &f), QUARVEL_WRITE_ERROR);
            EXPECT_EQ(f.kind, QUARVEL_FAULT_WRITE_ERROR);
            EXPECT_EQ(f.frame, 3u);
            EXPECT_EQ(f.offset, 2 * BLOCK);
            EXPECT_EQ(f.order, -1);
            quarvel_writer_free(w);
        }
    }
    // Over a FILE*, frames too small to reach the file before the flush:
    // the flush in finish fails, at the last frame.
    std::FILE* full = std::fopen("/dev/full", "wb");
    if (full == nullptr) GTEST_SKIP() << "no /dev/full";
    const Bytes zeros(2 * BLOCK, 0);
    quarvel_writer* w = nullptr;
    ASSERT_EQ(quarvel_writer_create_file(&w, full, QUARVEL_MODE_ORDER0, 1), QUARVEL_OK);
    ASSERT_EQ(quarvel_writer_write(w, zeros.data(), zeros.size()), QUARVEL_OK);
    EXPECT_EQ(quarvel_writer_finish(w), QUARVEL_WRITE_ERROR);
    quarvel_fault f{};
    quarvel_writer_fault(w, &f);
    EXPECT_EQ(f.frame, 2u);
    EXPECT_EQ(f.offset, BLOCK);
    EXPECT_EQ(f.error, ENOSPC);
    quarvel_writer_free(w);
    std::fclose(full);
}

}  // namespace

namespace {

// A random source over bytes in memory that records where it was read.
struct Recorded {
    const Bytes* bytes = nullptr;
    std::mutex m;
    uint64_t lowest = UINT64_MAX, highest = 0;  // the bytes read: [lowest, highest)
    int released = 0;
    static int read_at(void* ctx, uint64_t offset, void* buf, size_t cap, size_t* got) {
        auto* r = static_cast<Recorded*>(ctx);
        const size_t size = r->bytes->size();
        const size_t k = offset >= size ? 0 : std::min<size_t>(cap, size - static_cast<size_t>(offset));
        if (k > 0) std::memcpy(buf, r->bytes->data() + offset, k);
        *got = k;
        std::lock_guard<std::mutex> lock(r->m);
        if (k > 0) {
            r->lowest = std::min(r->lowest, offset);
            r->highest = std::max<uint64_t>(r->highest, offset + k);
        }
        return 0;
    }
    static void release(void* ctx) { ++static_cast<Recorded*>(ctx)->released; }
};

Bytes read_exactly(quarvel_reader* r, size_t n) {
    Bytes out(n);
    size_t at = 0, got = 0;
    while (at < n && quarvel_reader_read(r, out.data() + at, n - at, &got) == QUARVEL_OK && got > 0) at += got;
    out.resize(at);
    return out;
}

}  // namespace

// A 4 GiB stream of 16384 frames (seven blocks of 256 KiB that compress to
// little, in turn): bytes [3 GiB, 3 GiB + 1 MiB) read after a seek through
// the index are those a full decode gives there, and only the frames that
// hold them are read (with threads, as many more as the reader reads
// ahead), none before.
TEST(Pipeline, ASeekThroughTheIndexReadsOnlyTheFramesThatHoldTheRange) {
    constexpr size_t FRAMES = 16384, KINDS = 7;
    constexpr uint64_t START = uint64_t{3} << 30;
    constexpr size_t LENGTH = size_t{1} << 20;
    Bytes frames[KINDS];
    for (size_t k = 0; k < KINDS; ++k) {
        Bytes block(BLOCK);
        for (size_t i = 0; i < BLOCK; ++i) block[i] = static_cast<uint8_t>("seek"[(i / (k + 1)) % 4] + k);
        frames[k] = frame_of(0, block_of(block, 0));
    }
    Bytes stream;
    for (size_t i = 0; i < FRAMES; ++i) stream.insert(stream.end(), frames[i % KINDS].begin(), frames[i % KINDS].end());

    // The full decode, up to the range and through it (under an emulator
    // or a sanitizer, where 3 GiB take minutes to decode, the blocks' own
    // bytes instead).
    Bytes want;
#if defined(QUARVEL_TEST_UNDER_EMULATOR) || defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__) || \
    QUARVEL_TEST_CLANG_SANITIZER
    for (uint64_t at = START; want.size() < LENGTH; ++at)
        want.push_back(static_cast<uint8_t>("seek"[((at % BLOCK) / (at / BLOCK % KINDS + 1)) % 4] + at / BLOCK % KINDS));
#else
    {
        quarvel_source src{};
        ASSERT_EQ(quarvel_source_memory(stream.data(), stream.size(), nullptr, nullptr, &src), QUARVEL_OK);
        quarvel_reader* r = nullptr;
        ASSERT_EQ(quarvel_reader_create(&r, src, 8, 0), QUARVEL_OK);
        uint64_t at = 0;
        const void* block = nullptr;
        size_t size = 0;
        while (want.size() < LENGTH && quarvel_reader_next_block(r, &block, &size) == QUARVEL_OK && block != nullptr) {
            const auto* p = static_cast<const uint8_t*>(block);
            for (size_t i = 0; i < size; ++i, ++at)
                if (at >= START && want.size() < LENGTH) want.push_back(p[i]);
        }
        quarvel_reader_free(r);
        ASSERT_EQ(want.size(), LENGTH);
    }
#endif

    quarvel_index* index = nullptr;
    ASSERT_EQ(quarvel_index_build(&index, stream.data(), stream.size(), 0, nullptr), QUARVEL_OK);
    ASSERT_EQ(quarvel_index_raw_size(index), uint64_t{FRAMES} * BLOCK);
    const size_t first = quarvel_index_find(index, START);
    ASSERT_EQ(first, START / BLOCK);
    quarvel_frame_info from{}, to{};
    for (unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        // Frames the reader may read: those of the range, and with threads
        // the ring's worth ahead of them (2 * threads slots, each a group of
        // up to as many order-0 frames as the widest decoder takes at once,
        // and one more open).
        const size_t widest = 12;
        const size_t last = first + LENGTH / BLOCK - 1 + (threads > 1 ? (2 * threads + 1) * widest : 0);
        ASSERT_EQ(quarvel_index_frame(index, first, &from), QUARVEL_OK);
        ASSERT_EQ(quarvel_index_frame(index, last, &to), QUARVEL_OK);
        Recorded rec;
        rec.bytes = &stream;
        quarvel_reader* r = nullptr;
        ASSERT_EQ(quarvel_reader_create_random(&r, quarvel_random_source{Recorded::read_at, Recorded::release, &rec},
                                               index, threads, 0),
                  QUARVEL_OK);
        // The reader may begin at the stream's start before the seek.
        {
            std::lock_guard<std::mutex> lock(rec.m);
            rec.lowest = UINT64_MAX;
            rec.highest = 0;
        }
        ASSERT_EQ(quarvel_reader_seek(r, START), QUARVEL_OK);
        {
            std::lock_guard<std::mutex> lock(rec.m);
            rec.lowest = UINT64_MAX;
            rec.highest = 0;
        }
        EXPECT_EQ(quarvel_reader_tell(r), START);
        EXPECT_TRUE(read_exactly(r, LENGTH) == want);
        EXPECT_EQ(quarvel_reader_tell(r), START + LENGTH);
        {
            std::lock_guard<std::mutex> lock(rec.m);
            EXPECT_GE(rec.lowest, from.offset) << "a frame before the range was read";
            EXPECT_LE(rec.highest, to.offset + QUARVEL_FRAME_HEADER_SIZE + to.payload_length)
                << "frames past the range were read";
        }
        // Inside a block, across two, past the end, and back to the start.
        ASSERT_EQ(quarvel_reader_seek(r, START + 12345), QUARVEL_OK);
        EXPECT_TRUE(read_exactly(r, 300000) == Bytes(want.begin() + 12345, want.begin() + 12345 + 300000));
        ASSERT_EQ(quarvel_reader_seek(r, uint64_t{5} << 30), QUARVEL_OK);
        EXPECT_EQ(quarvel_reader_tell(r), uint64_t{FRAMES} * BLOCK);
        EXPECT_TRUE(read_exactly(r, 10).empty());
        ASSERT_EQ(quarvel_reader_seek(r, 3), QUARVEL_OK);
        EXPECT_EQ(quarvel_reader_tell(r), 3u);
        EXPECT_TRUE(read_exactly(r, 5) == text("kseek")) << "the first block's bytes 3 to 7";
        quarvel_reader_free(r);
        EXPECT_EQ(rec.released, 1);
    }
    quarvel_index_free(index);
}

// Without an index the reader builds one at its first seek; a reader of a
// plain source cannot seek; a damaged stream's index fault is the reader's.
TEST(Pipeline, SeekBuildsItsIndexAndRefusesWhatCannotSeek) {
    const Bytes in = cat({mixed_input(), text("abracadabra")});
    const Bytes stream = expected_stream(in, QUARVEL_MODE_BEST);
    for (unsigned threads : {1u, 4u}) {
        Recorded rec;
        rec.bytes = &stream;
        quarvel_reader* r = nullptr;
        ASSERT_EQ(quarvel_reader_create_random(&r, quarvel_random_source{Recorded::read_at, Recorded::release, &rec},
                                               nullptr, threads, 0),
                  QUARVEL_OK);
        EXPECT_TRUE(read_exactly(r, 10) == Bytes(in.begin(), in.begin() + 10)) << "reads from the start";
        ASSERT_EQ(quarvel_reader_seek(r, BLOCK - 2), QUARVEL_OK);
        EXPECT_TRUE(read_exactly(r, in.size()) == Bytes(in.end() - static_cast<std::ptrdiff_t>(in.size() - BLOCK + 2), in.end()));
        quarvel_reader_free(r);
        EXPECT_EQ(rec.released, 1);
    }
    Feeder f;
    f.bytes = stream;
    quarvel_reader* plain = nullptr;
    ASSERT_EQ(quarvel_reader_create(&plain, quarvel_source{Feeder::read, nullptr, &f}, 1, 0), QUARVEL_OK);
    EXPECT_EQ(quarvel_reader_seek(plain, 5), QUARVEL_INVALID_ARGUMENT);
    EXPECT_EQ(quarvel_reader_seek(nullptr, 5), QUARVEL_INVALID_ARGUMENT);
    quarvel_reader_free(plain);

    const Bytes cut(stream.begin(), stream.end() - 3);
    Recorded rec;
    rec.bytes = &cut;
    quarvel_reader* r = nullptr;
    ASSERT_EQ(quarvel_reader_create_random(&r, quarvel_random_source{Recorded::read_at, Recorded::release, &rec},
                                           nullptr, 4, 0),
              QUARVEL_OK);
    EXPECT_EQ(quarvel_reader_seek(r, 100), QUARVEL_CORRUPT);
    quarvel_fault fault{};
    EXPECT_EQ(quarvel_reader_fault(r, &fault), QUARVEL_CORRUPT);
    EXPECT_EQ(fault.kind, QUARVEL_FAULT_TRUNCATED_PAYLOAD);
    EXPECT_EQ(fault.frame, 2u);
    size_t got = 1;
    uint8_t b[4];
    EXPECT_EQ(quarvel_reader_read(r, b, sizeof b, &got), QUARVEL_CORRUPT);
    EXPECT_EQ(quarvel_reader_seek(r, 0), QUARVEL_CORRUPT) << "a faulted reader stays faulted";
    quarvel_reader_free(r);
    EXPECT_EQ(rec.released, 1);
}
