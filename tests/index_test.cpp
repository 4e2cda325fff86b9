// The frame index (from memory, a random source and a plain source) and
// random access: the index's faults are the reader's, it reads the frames'
// starts and nothing else, and a range decodes from its own frames alone.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>

#include "quarvel.h"
#include "stream_util.h"

namespace {

// A random source over bytes that is not the library's memory source (so
// that nothing is taken in place), counting what is read and where, and
// failing with `error` for any read that reaches fail_at.
struct Counting {
    const Bytes* bytes = nullptr;
    uint64_t fail_at = UINT64_MAX;
    int error = EIO;
    std::mutex m;
    uint64_t bytes_read = 0;
    std::vector<std::pair<uint64_t, size_t>> reads;  // (offset, bytes given)

    static int read_at(void* ctx, uint64_t offset, void* buf, size_t cap, size_t* got) {
        auto* c = static_cast<Counting*>(ctx);
        const Bytes& b = *c->bytes;
        if (offset + cap > c->fail_at) return c->error;
        const size_t k = offset >= b.size() ? 0 : static_cast<size_t>(std::min<uint64_t>(cap, b.size() - offset));
        if (k > 0) std::memcpy(buf, b.data() + offset, k);
        *got = k;
        std::lock_guard<std::mutex> lock(c->m);
        c->bytes_read += k;
        c->reads.emplace_back(offset, k);
        return 0;
    }
    quarvel_random_source source() { return quarvel_random_source{read_at, nullptr, this}; }
};

// What a reader on one thread makes of a whole stream: the status it ends
// with and its fault.
struct ReadResult {
    quarvel_status status;
    quarvel_fault fault;
};

ReadResult read_stream(const Bytes& stream, size_t max_block, Feeder* feed = nullptr) {
    Feeder own;
    own.bytes = stream;
    if (feed == nullptr) feed = &own;
    quarvel_reader* r = nullptr;
    EXPECT_EQ(quarvel_reader_create(&r, quarvel_source{Feeder::read, nullptr, feed}, 1, max_block), QUARVEL_OK);
    ReadResult res{};
    const void* block;
    size_t size;
    while ((res.status = quarvel_reader_next_block(r, &block, &size)) == QUARVEL_OK && size > 0) {
    }
    quarvel_reader_fault(r, &res.fault);
    quarvel_reader_free(r);
    return res;
}

struct Index {
    quarvel_index* p = nullptr;
    ~Index() { quarvel_index_free(p); }
};

std::vector<quarvel_frame_info> frames_of(const quarvel_index* index) {
    std::vector<quarvel_frame_info> all(quarvel_index_frames(index));
    for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(quarvel_index_frame(index, i, &all[i]), QUARVEL_OK);
    return all;
}

bool same(const quarvel_frame_info& a, const quarvel_frame_info& b) {
    return a.offset == b.offset && a.raw_offset == b.raw_offset && a.payload_length == b.payload_length &&
           a.raw_length == b.raw_length && a.order == b.order;
}

// The stream of these blocks, one frame each at the order given (order
// byte 2 stands for order 1 as a reader takes it), and its index as the
// blocks say it must be.
struct Built {
    Bytes stream;
    Bytes raw;
    std::vector<quarvel_frame_info> frames;
};

Built build(const std::vector<std::pair<Bytes, uint8_t>>& blocks) {
    Built b;
    for (const auto& [in, order_byte] : blocks) {
        const Bytes frame = frame_of(order_byte, block_of(in, order_byte != 0));
        quarvel_frame_info f{};
        f.offset = b.stream.size();
        f.raw_offset = b.raw.size();
        f.payload_length = static_cast<uint32_t>(frame.size() - QUARVEL_FRAME_HEADER_SIZE);
        f.raw_length = static_cast<uint32_t>(in.size());
        f.order = order_byte != 0;
        b.frames.push_back(f);
        b.stream.insert(b.stream.end(), frame.begin(), frame.end());
        b.raw.insert(b.raw.end(), in.begin(), in.end());
    }
    return b;
}

Built sample() {
    return build({{random_bytes(1000, 41), 0},
                  {{}, 1},  // an empty block
                  {text("abracadabra"), 2},
                  {Bytes(BLOCK, 'x'), 0},
                  {{}, 0},
                  {random_bytes(70000, 42), 1},
                  {text("the last one"), 0}});
}

// Every way to build an index of one stream: from memory, from the
// library's memory random source, from a random source that is not one,
// from a plain source in one read and a byte at a time.
struct Outcome {
    quarvel_status status;
    quarvel_fault fault;
    std::vector<quarvel_frame_info> frames;
    uint64_t raw_size, stream_size;
};

std::vector<std::pair<std::string, Outcome>> every_build(const Bytes& stream, size_t max_block,
                                                         uint64_t fail_at = UINT64_MAX) {
    std::vector<std::pair<std::string, Outcome>> all;
    // Called once the build has returned (a statement of its own: the
    // order in which a call's arguments are evaluated is unspecified).
    auto take = [&](const std::string& name, quarvel_status s, quarvel_index* index, const quarvel_fault& f) {
        Outcome o{s, f, frames_of(index), quarvel_index_raw_size(index), quarvel_index_stream_size(index)};
        if (s != QUARVEL_OK) {
            EXPECT_EQ(index, nullptr) << name << ": the index is left untouched on failure";
        }
        quarvel_index_free(index);
        all.emplace_back(name, o);
    };
    quarvel_fault f{};
    quarvel_index* index = nullptr;
    if (fail_at == UINT64_MAX) {
        quarvel_status s = quarvel_index_build(&index, stream.data(), stream.size(), max_block, &f);
        take("memory", s, index, f);
        index = nullptr;
        quarvel_random_source mem{};
        EXPECT_EQ(quarvel_random_source_memory(stream.data(), stream.size(), nullptr, nullptr, &mem), QUARVEL_OK);
        s = quarvel_index_build_random(&index, mem, max_block, &f);
        take("memory random source", s, index, f);
        mem.release(mem.context);
        index = nullptr;
    }
    Counting c;
    c.bytes = &stream;
    c.fail_at = fail_at;
    const quarvel_status s = quarvel_index_build_random(&index, c.source(), max_block, &f);
    take("random source", s, index, f);
    for (size_t step : {SIZE_MAX, size_t{1}}) {
        index = nullptr;
        Feeder feed;
        feed.bytes = stream;
        feed.step = step;
        feed.fail_at = fail_at;
        const quarvel_status t =
            quarvel_index_build_source(&index, quarvel_source{Feeder::read, Feeder::release, &feed}, max_block, &f);
        take("plain source, steps of " + std::to_string(step), t, index, f);
        EXPECT_EQ(feed.released, 0) << "a plain source is borrowed";
    }
    return all;
}

TEST(Index, EveryBuildFindsEachFramesPlaceAndLengths) {
    const Built b = sample();
    for (const auto& [name, o] : every_build(b.stream, 0)) {
        SCOPED_TRACE(name);
        ASSERT_EQ(o.status, QUARVEL_OK);
        EXPECT_EQ(o.fault.kind, QUARVEL_FAULT_NONE);
        ASSERT_EQ(o.frames.size(), b.frames.size());
        for (size_t i = 0; i < b.frames.size(); ++i) EXPECT_TRUE(same(o.frames[i], b.frames[i])) << "frame " << i;
        EXPECT_EQ(o.raw_size, b.raw.size());
        EXPECT_EQ(o.stream_size, b.stream.size());
    }
    for (const auto& [name, o] : every_build({}, 0)) {
        EXPECT_EQ(o.status, QUARVEL_OK) << name;
        EXPECT_TRUE(o.frames.empty()) << name;
        EXPECT_EQ(o.raw_size + o.stream_size, 0u) << name;
    }
}

// From a random source the index reads each frame's header and the 4
// bytes its block starts with, and after the last frame the one byte that
// shows its payload is all there: nothing else.
TEST(Index, ARandomSourceIsReadNineBytesAFrame) {
    const Built b = sample();
    Counting c;
    c.bytes = &b.stream;
    Index index;
    ASSERT_EQ(quarvel_index_build_random(&index.p, c.source(), 0, nullptr), QUARVEL_OK);
    EXPECT_EQ(c.bytes_read, 9 * b.frames.size() + 1);
    for (const auto& read : c.reads) {
        // Not a structured binding: a lambda may not capture one in C++17.
        const uint64_t offset = read.first;
        const size_t n = read.second;
        if (n == 0) continue;
        const bool frame_start = std::any_of(b.frames.begin(), b.frames.end(), [&](const quarvel_frame_info& f) {
            return offset == f.offset && n <= QUARVEL_FRAME_HEADER_SIZE + 4;
        });
        const bool last_byte = offset == b.stream.size() - 1 && n == 1;
        EXPECT_TRUE(frame_start || last_byte) << n << " bytes read at " << offset;
    }
}

// The reader's fault for each damaged stream, which every build of the
// index must give as well when the damage lies in a frame's start; damage
// inside a block only decoding finds, so the index is built.
TEST(Index, ItsFaultsAreTheReadersForTheSameStream) {
    const Bytes eleven = text("abracadabra");
    const Bytes good = frame_of(2, block_of(eleven, 1));
    Bytes claims = block_of(eleven, 0);
    claims[0] = 0xFF, claims[1] = 0xFF, claims[2] = 0xFF, claims[3] = 0x7F;  // 2^31 - 1 bytes
    Bytes inside = good;
    inside[inside.size() - 3] ^= 0x40;  // a state byte of the block
    const struct {
        const char* name;
        Bytes stream;
        size_t max_block;
        bool index_sees;  // the damage lies in a frame's start
    } cases[] = {
        {"one byte after a frame", cat({good, hex("01")}), 0, true},
        {"header cut short", cat({good, hex("00 0B 00 00")}), 0, true},
        {"payload above the largest", cat({good, hex("01 39 39 07 00"), good}), 0, true},
        {"a header and nothing after", cat({good, hex("03 20 00 00 00")}), 0, true},
        {"payload cut in its length", cat({good, hex("00 20 00 00 00 | 0B 00")}), 0, true},
        {"payload cut short", Bytes(good.begin(), good.end() - 1), 0, true},
        {"last frame cut by its last byte", cat({good, good, Bytes(good.begin(), good.end() - 1)}), 0, true},
        {"payload of 3 bytes", cat({good, hex("00 03 00 00 00 | 0B 00 00"), good}), 0, true},
        {"payload of none", cat({hex("01 00 00 00 00"), good}), 0, true},
        {"block claiming 2 GiB", cat({good, frame_of(0, claims), good}), 0, true},
        {"block one above a limit of 10", good, 10, true},
        {"block at a limit of 11", cat({good, good}), 11, false},
        {"damage inside a block", cat({good, inside, good}), 0, false},
        {"a frame swallowing the next", frame_of(1, cat({block_of(eleven, 1), good})), 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ReadResult r = read_stream(c.stream, c.max_block);
        if (c.index_sees) {
            ASSERT_NE(r.status, QUARVEL_OK) << "the reader finds no fault";
        }
        for (const auto& [name, o] : every_build(c.stream, c.max_block)) {
            SCOPED_TRACE(name);
            if (!c.index_sees) {
                EXPECT_EQ(o.status, QUARVEL_OK);
                continue;
            }
            EXPECT_EQ(o.status, r.status);
            EXPECT_EQ(o.fault.status, r.fault.status);
            EXPECT_EQ(o.fault.kind, r.fault.kind);
            EXPECT_EQ(o.fault.frame, r.fault.frame);
            EXPECT_EQ(o.fault.offset, r.fault.offset);
            EXPECT_EQ(o.fault.size, r.fault.size);
            EXPECT_EQ(o.fault.expected, r.fault.expected);
            EXPECT_EQ(o.fault.order, r.fault.order);
        }
    }
}

// A source that fails: the plain source's fault is the reader's (same
// frame, offset, order, error), wherever in a frame the failure falls;
// the random source's names the frame whose start it could not read.
TEST(Index, AFailingSourceGivesTheReadersReadError) {
    const Built b = sample();
    const uint64_t second = b.frames[1].offset, third = b.frames[2].offset;
    for (uint64_t fail_at : {uint64_t{0}, uint64_t{3}, second, second + 7, third + 6, uint64_t{b.stream.size() - 1}}) {
        SCOPED_TRACE(fail_at);
        Feeder feed;
        feed.bytes = b.stream;
        feed.fail_at = fail_at;
        const ReadResult r = read_stream(b.stream, 0, &feed);
        const quarvel_fault& rf = r.fault;
        ASSERT_EQ(r.status, QUARVEL_READ_ERROR);
        for (const auto& [name, o] : every_build(b.stream, 0, fail_at)) {
            SCOPED_TRACE(name);
            EXPECT_EQ(o.status, QUARVEL_READ_ERROR);
            EXPECT_EQ(o.fault.kind, QUARVEL_FAULT_READ_ERROR);
            EXPECT_EQ(o.fault.error, EIO);
            if (name.rfind("plain", 0) == 0) {
                EXPECT_EQ(o.fault.frame, rf.frame);
                EXPECT_EQ(o.fault.offset, rf.offset);
                EXPECT_EQ(o.fault.order, rf.order);
            } else {
                EXPECT_LE(o.fault.offset, fail_at);
                EXPECT_EQ(o.fault.offset, b.frames[o.fault.frame - 1].offset);
            }
        }
    }
    // A plain source that claims more than it was asked for is broken.
    Feeder feed;
    feed.bytes = b.stream;
    feed.fail_at = 2;
    feed.error = 0;
    Index index;
    quarvel_fault f{};
    EXPECT_EQ(quarvel_index_build_source(&index.p, quarvel_source{Feeder::read, nullptr, &feed}, 0, &f),
              QUARVEL_READ_ERROR);
    EXPECT_EQ(f.kind, QUARVEL_FAULT_READ_ERROR);
}

TEST(Index, FindNamesTheFrameHoldingAByteAndNeverAnEmptyOne) {
    const Built b = build({{{}, 0}, {Bytes(10, 'a'), 0}, {{}, 1}, {{}, 0}, {Bytes(5, 'b'), 1}, {{}, 0}});
    Index index;
    ASSERT_EQ(quarvel_index_build(&index.p, b.stream.data(), b.stream.size(), 0, nullptr), QUARVEL_OK);
    ASSERT_EQ(quarvel_index_frames(index.p), 6u);
    const struct {
        uint64_t at;
        size_t want;
    } cases[] = {{0, 1}, {9, 1}, {10, 4}, {14, 4}, {15, 6}, {16, 6}, {UINT64_MAX, 6}};
    for (const auto& c : cases) EXPECT_EQ(quarvel_index_find(index.p, c.at), c.want) << c.at;

    quarvel_frame_info info{};
    EXPECT_EQ(quarvel_index_frame(index.p, 6, &info), QUARVEL_INVALID_ARGUMENT);
    EXPECT_EQ(quarvel_index_frame(index.p, 0, nullptr), QUARVEL_INVALID_ARGUMENT);
    EXPECT_EQ(quarvel_index_frame(nullptr, 0, &info), QUARVEL_INVALID_ARGUMENT);
    EXPECT_EQ(quarvel_index_frames(nullptr), 0u);
    EXPECT_EQ(quarvel_index_find(nullptr, 0), 0u);
    quarvel_index_free(nullptr);
    quarvel_index* untouched = nullptr;
    EXPECT_EQ(quarvel_index_build(nullptr, b.stream.data(), b.stream.size(), 0, nullptr), QUARVEL_INVALID_ARGUMENT);
    EXPECT_EQ(quarvel_index_build(&untouched, nullptr, 1, 0, nullptr), QUARVEL_INVALID_ARGUMENT);
    EXPECT_EQ(quarvel_index_build_random(&untouched, quarvel_random_source{}, 0, nullptr), QUARVEL_INVALID_ARGUMENT);
    EXPECT_EQ(quarvel_index_build_source(&untouched, quarvel_source{}, 0, nullptr), QUARVEL_INVALID_ARGUMENT);
    EXPECT_EQ(untouched, nullptr);
}

// A hostile stream of the smallest frames the index takes (9 bytes: a
// header and a payload of only a recorded length of 0, which decoding
// would refuse) costs it 32 bytes a frame: under a memory limit too small
// for that the build ends in an out-of-memory fault at the frame it could
// not add, and with room enough it holds them all.
TEST(Index, TinyFramesBeyondTheMemoryLimitEndInAFault) {
#ifdef QUARVEL_TEST_OWN_ALLOCATOR
    GTEST_SKIP() << "the sanitizer's allocator does not fail under a memory limit";
#endif
#ifdef QUARVEL_TEST_UNDER_EMULATOR
    GTEST_SKIP() << "an address-space limit under an emulator limits the emulator";
#endif
    const Bytes empty = hex("00 04 00 00 00 | 00 00 00 00");
    constexpr size_t FRAMES = 2 << 20;  // 18 MiB of stream, 64 MiB of index
    Bytes stream;
    stream.reserve(FRAMES * empty.size());
    for (size_t i = 0; i < FRAMES; ++i) stream.insert(stream.end(), empty.begin(), empty.end());
    for (const size_t room : {size_t{24} << 20, size_t{256} << 20}) {
        SCOPED_TRACE(room);
        const int status = exit_status_in_child(room, [&stream, room] {
            quarvel_index* index = nullptr;
            quarvel_fault f{};
            const quarvel_status s = quarvel_index_build(&index, stream.data(), stream.size(), 0, &f);
            if (room > (size_t{128} << 20))
                return s == QUARVEL_OK && quarvel_index_frames(index) == FRAMES ? 0 : 1;
            if (s != QUARVEL_OUT_OF_MEMORY || f.kind != QUARVEL_FAULT_OUT_OF_MEMORY || index != nullptr) return 2;
            return f.offset == (f.frame - 1) * 9 ? 0 : 3;
        });
        EXPECT_EQ(status, 0);
    }
}

// ---------------------------------------------------------------------------
// Random access

TEST(DecodeRange, AnyRangeIsTheFullDecodesBytesFromItsFramesAlone) {
    const Built b = sample();
    Index index;
    ASSERT_EQ(quarvel_index_build(&index.p, b.stream.data(), b.stream.size(), 0, nullptr), QUARVEL_OK);
    const uint64_t n = b.raw.size();
    const uint64_t third = b.frames[3].raw_offset;  // the block of x's
    const struct {
        const char* name;
        uint64_t start;
        size_t length;
    } cases[] = {
        {"everything", 0, static_cast<size_t>(n)},
        {"one byte", 1000, 1},
        {"a whole frame", third, BLOCK},
        {"inside one frame", third + 5, 100},
        {"across frames and empty blocks", 500, BLOCK + 1000},
        {"past the end", n - 10, 100},
        {"the last byte", n - 1, 1},
        {"nothing", 17, 0},
        {"at the end", n, 5},
        {"far past it", UINT64_MAX - 3, 3},
    };
    for (const auto& c : cases) {
        for (unsigned threads : {1u, 3u, 8u}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
            const uint64_t end = c.start >= n ? c.start : std::min<uint64_t>(n, c.start + c.length);
            const Bytes want = c.start >= n ? Bytes{} : Bytes(b.raw.begin() + c.start, b.raw.begin() + end);
            // From the library's memory source (decoded in place) and from
            // one that counts what it is asked for.
            quarvel_random_source mem{};
            ASSERT_EQ(quarvel_random_source_memory(b.stream.data(), b.stream.size(), nullptr, nullptr, &mem),
                      QUARVEL_OK);
            Counting counting;
            counting.bytes = &b.stream;
            for (const quarvel_random_source& s : {mem, counting.source()}) {
                Bytes out(c.length + 1, 0xEE);
                size_t got = 12345;
                quarvel_fault f{};
                f.kind = QUARVEL_FAULT_DAMAGED;
                ASSERT_EQ(quarvel_decode_range(index.p, s, c.start, c.length, out.data(), &got, threads, &f),
                          QUARVEL_OK);
                EXPECT_EQ(f.kind, QUARVEL_FAULT_NONE);
                ASSERT_EQ(got, want.size());
                EXPECT_TRUE(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(got)) == want);
                EXPECT_EQ(out[got], 0xEE) << "written past the range";
            }
            mem.release(mem.context);
            // Only frames that hold bytes of the range were read.
            for (const auto& read : counting.reads) {
                const uint64_t offset = read.first;
                const auto frame = std::find_if(b.frames.begin(), b.frames.end(),
                                                [&](const quarvel_frame_info& f) { return f.offset == offset; });
                ASSERT_NE(frame, b.frames.end()) << "a read at " << offset;
                EXPECT_GT(frame->raw_length, 0u) << "an empty block read";
                EXPECT_LT(frame->raw_offset, end);
                EXPECT_GT(frame->raw_offset + frame->raw_length, c.start);
            }
        }
    }
}

// Damage in two frames of a range: the fault is the earlier's, as the
// reader gives it, whatever the thread count.
TEST(DecodeRange, TheEarliestFailingFrameIsTheFaultAtAnyThreadCount) {
    const Bytes eleven = text("abracadabra");
    const Bytes good = frame_of(0, block_of(eleven, 0));
    Bytes bad = good;
    bad[bad.size() - 3] ^= 0x40;
    Bytes other = frame_of(1, block_of(random_bytes(11, 43), 1));
    const Bytes stream = cat({good, good, bad, good, bad, good});
    Index index;
    ASSERT_EQ(quarvel_index_build(&index.p, stream.data(), stream.size(), 0, nullptr), QUARVEL_OK);
    const ReadResult r = read_stream(stream, 0);
    ASSERT_EQ(r.status, QUARVEL_CORRUPT);
    quarvel_random_source mem{};
    ASSERT_EQ(quarvel_random_source_memory(stream.data(), stream.size(), nullptr, nullptr, &mem), QUARVEL_OK);
    for (unsigned threads : {1u, 2u, 6u}) {
        SCOPED_TRACE(threads);
        Bytes out(66);
        size_t got = 12345;
        quarvel_fault f{};
        EXPECT_EQ(quarvel_decode_range(index.p, mem, 5, 60, out.data(), &got, threads, &f), QUARVEL_CORRUPT);
        EXPECT_EQ(got, 12345u);
        EXPECT_EQ(f.kind, r.fault.kind);
        EXPECT_EQ(f.frame, r.fault.frame);
        EXPECT_EQ(f.offset, r.fault.offset);
        EXPECT_EQ(f.size, r.fault.size);
        EXPECT_EQ(f.expected, r.fault.expected);
        EXPECT_EQ(f.order, r.fault.order);
        // The range before the damage decodes.
        EXPECT_EQ(quarvel_decode_range(index.p, mem, 0, 22, out.data(), &got, threads, nullptr), QUARVEL_OK);
        EXPECT_EQ(got, 22u);
    }
    mem.release(mem.context);

    // A stream that is no longer the one indexed: a frame of the same
    // length whose block records another, another order, a stream cut
    // short, a source that fails.
    const Bytes changed[] = {cat({good, good, other}), cat({good, good, frame_of(1, block_of(eleven, 0))}),
                             cat({good, good, Bytes(good.begin(), good.end() - 1)})};
    const quarvel_fault_kind kinds[] = {QUARVEL_FAULT_DAMAGED, QUARVEL_FAULT_DAMAGED, QUARVEL_FAULT_TRUNCATED_PAYLOAD};
    for (size_t k = 0; k < 3; ++k) {
        Counting c;
        c.bytes = &changed[k];
        Bytes out(33);
        size_t got = 0;
        quarvel_fault f{};
        EXPECT_EQ(quarvel_decode_range(index.p, c.source(), 0, 33, out.data(), &got, 1, &f), QUARVEL_CORRUPT) << k;
        EXPECT_EQ(f.kind, kinds[k]) << k;
        EXPECT_EQ(f.frame, 3u) << k;
        EXPECT_EQ(f.offset, 2 * good.size()) << k;
    }
    Counting failing;
    failing.bytes = &stream;
    failing.fail_at = good.size() + 3;
    Bytes out(33);
    size_t got = 0;
    quarvel_fault f{};
    EXPECT_EQ(quarvel_decode_range(index.p, failing.source(), 0, 33, out.data(), &got, 4, &f), QUARVEL_READ_ERROR);
    EXPECT_EQ(f.kind, QUARVEL_FAULT_READ_ERROR);
    EXPECT_EQ(f.frame, 2u);
    EXPECT_EQ(f.error, EIO);
    EXPECT_EQ(quarvel_decode_range(nullptr, failing.source(), 0, 1, out.data(), &got, 1, &f),
              QUARVEL_INVALID_ARGUMENT);
    EXPECT_EQ(quarvel_decode_range(index.p, quarvel_random_source{}, 0, 1, out.data(), &got, 1, &f),
              QUARVEL_INVALID_ARGUMENT);
    EXPECT_EQ(quarvel_decode_range(index.p, failing.source(), 0, 1, nullptr, &got, 1, &f), QUARVEL_INVALID_ARGUMENT);
    EXPECT_EQ(quarvel_decode_range(index.p, failing.source(), 0, 1, out.data(), nullptr, 1, &f),
              QUARVEL_INVALID_ARGUMENT);
}

// A hostile stream whose frames each claim 2^31 - 1 bytes, indexed with a
// limit that lets them through: a range inside one fails cleanly (no
// memory for the block, or a block that does not decode), within a memory
// limit, in a child process.
TEST(DecodeRange, AHostileClaimEndsInAFaultUnderAMemoryLimit) {
#ifdef QUARVEL_TEST_OWN_ALLOCATOR
    GTEST_SKIP() << "the sanitizer's allocator does not fail under a memory limit";
#endif
#ifdef QUARVEL_TEST_UNDER_EMULATOR
    GTEST_SKIP() << "an address-space limit under an emulator limits the emulator";
#endif
    Bytes claims = block_of(text("abracadabra"), 0);
    claims[0] = 0xFF, claims[1] = 0xFF, claims[2] = 0xFF, claims[3] = 0x7F;
    const Bytes stream = cat({frame_of(0, claims), frame_of(0, claims)});
    const int status = exit_status_in_child(size_t{256} << 20, [&stream] {
        quarvel_index* index = nullptr;
        if (quarvel_index_build(&index, stream.data(), stream.size(), 0x7FFFFFFF, nullptr) != QUARVEL_OK) return 1;
        if (quarvel_index_raw_size(index) != 2 * uint64_t{0x7FFFFFFF}) return 2;
        quarvel_random_source mem{};
        quarvel_random_source_memory(stream.data(), stream.size(), nullptr, nullptr, &mem);
        uint8_t out[100];
        size_t got = 0;
        quarvel_fault f{};
        const quarvel_status s = quarvel_decode_range(index, mem, 0x7FFFFFF0, 100, out, &got, 2, &f);
        quarvel_index_free(index);
        mem.release(mem.context);
        if (s == QUARVEL_OUT_OF_MEMORY && f.kind == QUARVEL_FAULT_OUT_OF_MEMORY) return 0;
        if (s == QUARVEL_CORRUPT && f.kind == QUARVEL_FAULT_DAMAGED) return 0;
        return 3;
    });
    EXPECT_EQ(status, 0);
}

// Bytes [3 GiB + 100, + 1 MiB) of a 4 GiB stream: the range through the
// index decodes 5 of its 16384 frames, and matches a full decode. (Under a
// sanitizer or an emulator, which run the full decode far slower, a stream
// of 64 MiB and the same range in its fourth quarter.)
TEST(DecodeRange, AMegabyteFromTheFourthGigabyteOfAFourGigabyteStream) {
#if defined(QUARVEL_TEST_OWN_ALLOCATOR) || defined(QUARVEL_TEST_UNDER_EMULATOR)
    constexpr size_t FRAMES = 256;
#else
    constexpr size_t FRAMES = 16384;
#endif
    constexpr uint64_t RAW = uint64_t{FRAMES} * BLOCK;
    // 16 distinct blocks, frame k holding block k % 16, each compressed once:
    // one byte value but for a marker every 4096 bytes, so that each
    // compresses to a few hundred bytes and bytes out of place show.
    constexpr size_t KINDS = 16;
    std::vector<Bytes> frames;
    for (size_t k = 0; k < KINDS; ++k) {
        Bytes in(BLOCK, static_cast<uint8_t>('a' + k));
        for (size_t i = 0; i < BLOCK; i += 4096) in[i] = static_cast<uint8_t>(i / 4096 + 7 * k);
        frames.push_back(frame_of(0, block_of(in, 0)));
    }
    Bytes stream;
    for (size_t f = 0; f < FRAMES; ++f) stream.insert(stream.end(), frames[f % KINDS].begin(), frames[f % KINDS].end());
    Index index;
    ASSERT_EQ(quarvel_index_build(&index.p, stream.data(), stream.size(), 0, nullptr), QUARVEL_OK);
    ASSERT_EQ(quarvel_index_raw_size(index.p), RAW);

    const uint64_t start = RAW / 4 * 3 + 100;
    const size_t length = size_t{1} << 20;
    Counting c;
    c.bytes = &stream;
    Bytes out(length);
    size_t got = 0;
    ASSERT_EQ(quarvel_decode_range(index.p, c.source(), start, length, out.data(), &got, 4, nullptr), QUARVEL_OK);
    ASSERT_EQ(got, length);
    EXPECT_EQ(c.reads.size(), 5u) << "frames read";

    // The full decode, through a reader, kept only where the range lies.
    quarvel_source all{};
    ASSERT_EQ(quarvel_source_memory(stream.data(), stream.size(), nullptr, nullptr, &all), QUARVEL_OK);
    quarvel_reader* r = nullptr;
    ASSERT_EQ(quarvel_reader_create(&r, all, 8, 0), QUARVEL_OK);
    Bytes full_part;
    uint64_t at = 0;
    const void* block;
    size_t size;
    while (quarvel_reader_next_block(r, &block, &size) == QUARVEL_OK && size > 0) {
        const auto* p = static_cast<const uint8_t*>(block);
        const uint64_t lo = std::max(at, start), hi = std::min(at + size, start + length);
        if (lo < hi) full_part.insert(full_part.end(), p + (lo - at), p + (hi - at));
        at += size;
    }
    quarvel_reader_free(r);
    EXPECT_EQ(at, RAW);
    EXPECT_TRUE(full_part == out);
}

}  // namespace
