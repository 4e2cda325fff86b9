// Whole streams in memory: quarvel_stream_raw_size against the index,
// quarvel_stream_decompress against the reader (bytes and faults, field
// for field), the caller's limit, and byte planes: the transposes against
// a byte-at-a-time reference, and quarvel_stream_compress's streams
// against the frames of each plane coded on its own.
#include <algorithm>
#include <sstream>
#include <random>
#include <string>

#include "planes.h"
#include "quarvel.hpp"
#include "stream_util.h"

namespace {

// ---- References ----------------------------------------------------------

// The planes of in for elements of n bytes, one byte at a time: plane k
// is byte k of every element, the bytes of a partial last element after.
Bytes shuffled(const Bytes& in, unsigned n) {
    const size_t elems = in.size() / n;
    Bytes out;
    for (unsigned k = 0; k < n; ++k)
        for (size_t i = 0; i < elems; ++i) out.push_back(in[i * n + k]);
    out.insert(out.end(), in.begin() + static_cast<ptrdiff_t>(elems * n), in.end());
    return out;
}

// Plane k's bytes, as the stream holds them (the trailing bytes with the last).
Bytes plane_of(const Bytes& in, unsigned n, unsigned k) {
    const size_t elems = in.size() / n;
    const Bytes all = shuffled(in, n);
    const size_t len = elems + (k + 1 == n ? in.size() % n : 0);
    return Bytes(all.begin() + static_cast<ptrdiff_t>(k * elems),
                 all.begin() + static_cast<ptrdiff_t>(k * elems + len));
}

// What a reader of the default limit, over the bytes in memory, delivers
// and the fault it ends with.
struct ReaderOutcome {
    Bytes bytes;
    quarvel_status status = QUARVEL_OK;
    quarvel_fault fault{};
};

ReaderOutcome read_all(const Bytes& stream, unsigned threads) {
    ReaderOutcome r;
    quarvel_source src{};
    EXPECT_EQ(quarvel_source_memory(stream.data(), stream.size(), nullptr, nullptr, &src), QUARVEL_OK);
    quarvel_reader* reader = nullptr;
    EXPECT_EQ(quarvel_reader_create(&reader, src, threads, 0), QUARVEL_OK);
    Bytes buf(BLOCK);
    for (;;) {
        size_t got = 0;
        r.status = quarvel_reader_read(reader, buf.data(), buf.size(), &got);
        if (r.status != QUARVEL_OK || got == 0) break;
        r.bytes.insert(r.bytes.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(got));
    }
    quarvel_reader_fault(reader, &r.fault);
    quarvel_reader_free(reader);
    return r;
}

void expect_same_fault(const quarvel_fault& got, const quarvel_fault& want) {
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.kind, want.kind);
    EXPECT_EQ(got.frame, want.frame);
    EXPECT_EQ(got.offset, want.offset);
    EXPECT_EQ(got.size, want.size);
    EXPECT_EQ(got.expected, want.expected);
    EXPECT_EQ(got.order, want.order);
    EXPECT_EQ(got.error, want.error);
}

Bytes compress_planes(const Bytes& in, quarvel_mode mode, unsigned planes, unsigned threads,
                      quarvel_status* status = nullptr) {
    Collector c;
    quarvel_fault f{};
    const quarvel_status s = quarvel_stream_compress(in.data(), in.size(), quarvel_sink{Collector::write, &c}, mode,
                                                     planes, threads, &f);
    if (status != nullptr)
        *status = s;
    else
        EXPECT_EQ(s, QUARVEL_OK);
    EXPECT_EQ(f.status, s);
    return c.bytes;
}

// Decodes the whole stream with the caller's buffer of exactly its size.
Bytes decompress_planes(const Bytes& stream, size_t raw, unsigned planes, unsigned threads) {
    Bytes out(raw);
    size_t got = SIZE_MAX;
    quarvel_fault f{};
    EXPECT_EQ(quarvel_stream_decompress(stream.data(), stream.size(), out.data(), out.size(), &got, planes, threads,
                                        &f),
              QUARVEL_OK);
    EXPECT_EQ(f.kind, QUARVEL_FAULT_NONE);
    EXPECT_EQ(got, raw);
    return out;
}

// Typed-looking data: small steps between elements of n bytes, so that
// the high bytes repeat and the low ones vary.
Bytes typed_data(size_t size, unsigned n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(size);
    uint64_t v = 1000;
    for (size_t i = 0; i < size; ++i) {
        if (i % n == 0) v += rng() % 64;
        b[i] = static_cast<uint8_t>(v >> (8 * (i % n % 8)));
    }
    return b;
}

// Text-like bytes, which order 1 codes well.
Bytes texty_bytes(size_t n, uint32_t seed) {
    Bytes b = random_bytes(n, seed);
    for (auto& c : b) c = static_cast<uint8_t>("etaoin shrdlu cmfwyp\n"[c % 21]);
    return b;
}

// ---- The transposes ------------------------------------------------------

TEST(BytePlanes, SplitJoinAndGatherMatchOneByteAtATime) {
    // Every element size the code has a path of its own for, and others;
    // lengths around the 8-element groups and the tiles.
    for (unsigned n = 1; n <= 17; ++n) {
        for (const size_t elems : {0, 1, 7, 8, 9, 63, 255, 256, 257, 1000}) {
            SCOPED_TRACE("n " + std::to_string(n) + ", elements " + std::to_string(elems));
            const Bytes in = random_bytes(elems * n, static_cast<uint32_t>(n * 1000 + elems));
            const Bytes want = shuffled(in, n);
            // A stride above the plane length shows a write past a plane.
            const size_t stride = elems + 3;
            Bytes planes(n * stride + 1, 0xEE);
            quarvel::split_planes(in.data(), elems, n, planes.data(), stride);
            for (unsigned k = 0; k < n; ++k) {
                EXPECT_TRUE(std::equal(want.begin() + static_cast<ptrdiff_t>(k * elems),
                                       want.begin() + static_cast<ptrdiff_t>((k + 1) * elems),
                                       planes.begin() + static_cast<ptrdiff_t>(k * stride)))
                    << "plane " << k;
                for (size_t pad = elems; pad < stride; ++pad) EXPECT_EQ(planes[k * stride + pad], 0xEE);
                Bytes one(elems + 1, 0xEE);
                quarvel::gather_plane(in.data(), elems, n, k, one.data());
                EXPECT_TRUE(std::equal(one.begin(), one.end() - 1, planes.begin() + static_cast<ptrdiff_t>(k * stride)));
                EXPECT_EQ(one.back(), 0xEE);
            }
            Bytes back(in.size() + 1, 0xEE);
            quarvel::join_planes(planes.data(), stride, elems, n, back.data());
            EXPECT_TRUE(std::equal(in.begin(), in.end(), back.begin()));
            EXPECT_EQ(back.back(), 0xEE);
        }
    }
}

// ---- The decoded size ----------------------------------------------------

// Streams of the shapes where frames meet: none, empty blocks, short and
// full blocks, both orders, the best mode's choice.
std::vector<std::pair<std::string, Bytes>> shapes() {
    std::vector<std::pair<std::string, Bytes>> s;
    const Bytes empty_frame = frame_of(0, block_of({}, 0));
    s.push_back({"empty", {}});
    s.push_back({"one_empty_block", empty_frame});
    s.push_back({"one_byte", expected_stream({42}, QUARVEL_MODE_ORDER1)});
    s.push_back({"block_minus_one", expected_stream(random_bytes(BLOCK - 1, 1), QUARVEL_MODE_ORDER0)});
    s.push_back({"block", expected_stream(random_bytes(BLOCK, 2), QUARVEL_MODE_ORDER0)});
    s.push_back({"block_plus_one", expected_stream(random_bytes(BLOCK + 1, 3), QUARVEL_MODE_ORDER1)});
    s.push_back({"mixed_best", expected_stream(mixed_input(), QUARVEL_MODE_BEST)});
    Bytes many;
    for (unsigned i = 0; i < 12; ++i) {
        const Bytes f = expected_stream(typed_data(i % 3 == 0 ? BLOCK : 1000 + i, 2, i), i % 2 ? QUARVEL_MODE_ORDER1
                                                                                              : QUARVEL_MODE_ORDER0);
        many.insert(many.end(), f.begin(), f.end());
        if (i % 4 == 1) many.insert(many.end(), empty_frame.begin(), empty_frame.end());
    }
    s.push_back({"twelve_frames_and_empty_ones", many});
    return s;
}

TEST(WholeStream, RawSizeIsTheIndexsAndDecodingGivesTheReadersBytes) {
    for (const auto& shape : shapes()) {
        SCOPED_TRACE(shape.first);
        const Bytes& stream = shape.second;
        quarvel_index* index = nullptr;
        ASSERT_EQ(quarvel_index_build(&index, stream.data(), stream.size(), 0, nullptr), QUARVEL_OK);
        const uint64_t want = quarvel_index_raw_size(index);
        quarvel_index_free(index);
        uint64_t raw = UINT64_MAX;
        quarvel_fault f{};
        f.kind = QUARVEL_FAULT_DAMAGED;  // must be overwritten
        ASSERT_EQ(quarvel_stream_raw_size(stream.data(), stream.size(), &raw, &f), QUARVEL_OK);
        EXPECT_EQ(raw, want);
        EXPECT_EQ(f.kind, QUARVEL_FAULT_NONE);
        EXPECT_EQ(quarvel_stream_raw_size(stream.data(), stream.size(), &raw, nullptr), QUARVEL_OK);
        const ReaderOutcome r = read_all(stream, 1);
        ASSERT_EQ(r.status, QUARVEL_OK);
        ASSERT_EQ(r.bytes.size(), want);
        for (const unsigned threads : {1u, 4u}) EXPECT_EQ(decompress_planes(stream, raw, 1, threads), r.bytes);
    }
}

// ---- Faults --------------------------------------------------------------

struct Damage {
    const char* name;
    Bytes stream;
    bool walks;  // the frames' starts are sound: only decoding finds it
};

// Twelve order-0 frames, the payloads of frames 2 and 12 damaged.
Bytes two_damaged() {
    Bytes s;
    std::vector<size_t> starts;
    for (uint32_t i = 0; i < 12; ++i) {
        starts.push_back(s.size());
        const Bytes f = expected_stream(typed_data(BLOCK, 2, 50 + i), QUARVEL_MODE_ORDER0);
        s.insert(s.end(), f.begin(), f.end());
    }
    s[starts[1] + 700] ^= 0x5A;
    s[starts[11] + 700] ^= 0x5A;
    return s;
}

std::vector<Damage> damages() {
    const Bytes a = expected_stream(typed_data(BLOCK, 4, 7), QUARVEL_MODE_ORDER0);
    const Bytes b = expected_stream(texty_bytes(BLOCK, 8), QUARVEL_MODE_ORDER1);
    const Bytes c = expected_stream(typed_data(5000, 2, 9), QUARVEL_MODE_ORDER0);
    const Bytes whole = cat({a, b, c});
    auto cut = [&](size_t n) { return Bytes(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(n)); };
    auto flipped = [&](size_t at) {
        Bytes s = whole;
        s[at] ^= 0x5A;
        return s;
    };
    // A header's payload length one longer: the frame takes the next
    // frame's first byte, and its block ends before its payload does.
    Bytes swallow = whole;
    swallow[a.size() + 1] = static_cast<uint8_t>(swallow[a.size() + 1] + 1);
    // A block recording one byte more than the largest a reader takes.
    const Bytes big = frame_of(0, block_of(random_bytes(BLOCK + 1, 10), 0));
    // A payload too short to record a length; one above the largest.
    const Bytes stub = hex("00 02 00 00 00 | 01 02");
    const Bytes too_long = hex("01 39 39 07 00 | 00 00 00 00");  // 473401 bytes
    return {
        {"cut_inside_the_first_header", cut(3), false},
        {"cut_inside_a_later_header", cut(a.size() + 4), false},
        {"cut_inside_the_first_payload", cut(100), false},
        {"cut_inside_the_last_payload", cut(whole.size() - 1), false},
        {"bytes_after_the_last_frame", cat({whole, hex("00 01")}), false},
        {"a_frame_after_the_last_without_its_payload", cat({whole, hex("00 10 00 00 00 | 01")}), false},
        {"payload_above_the_largest", cat({a, too_long, c}), false},
        {"payload_too_short_to_record_a_length", cat({a, b, stub}), false},
        {"block_above_the_default_limit", cat({a, big}), false},
        {"damage_inside_the_order1_payload", flipped(a.size() + 5 + 600), true},
        {"damage_inside_the_last_payload", flipped(whole.size() - 2), true},
        {"a_length_that_swallows_the_next_frames_byte", swallow, false},
        // Of two damaged frames, the reader meets the earlier first: the
        // fault whatever the thread that decodes the later one.
        {"damage_in_frames_2_and_12_of_12", two_damaged(), true},
        // The reader meets the damage first, the walk the cut after it.
        {"damage_then_a_cut", cut(whole.size() - 1), false},
    };
}

TEST(WholeStream, EveryDamageGivesTheReadersFaultFieldForField) {
    std::vector<Damage> cases = damages();
    // The last case: frame 1 damaged as well as the stream cut.
    cases.back().stream[300] ^= 0x5A;
    for (const Damage& d : cases) {
        SCOPED_TRACE(d.name);
        // The walk: the index's fault, itself the reader's for a stream it
        // cannot walk.
        quarvel_index* index = nullptr;
        quarvel_fault want_walk{};
        const quarvel_status walk = quarvel_index_build(&index, d.stream.data(), d.stream.size(), 0, &want_walk);
        quarvel_index_free(index);
        EXPECT_EQ(walk == QUARVEL_OK, d.walks);
        uint64_t raw = 12345;
        quarvel_fault f{};
        EXPECT_EQ(quarvel_stream_raw_size(d.stream.data(), d.stream.size(), &raw, &f), walk);
        expect_same_fault(f, want_walk);
        if (walk != QUARVEL_OK) {
            EXPECT_EQ(raw, 12345u) << "untouched on failure";
        }
        for (const unsigned threads : {1u, 4u}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            const ReaderOutcome r = read_all(d.stream, threads);
            ASSERT_NE(r.status, QUARVEL_OK);
            for (const unsigned planes : {1u, 4u}) {
                Bytes out(16 * BLOCK);
                size_t got = 777;
                quarvel_fault g{};
                EXPECT_EQ(quarvel_stream_decompress(d.stream.data(), d.stream.size(), out.data(), out.size(), &got,
                                                    planes, threads, &g),
                          r.status);
                expect_same_fault(g, r.fault);
                EXPECT_EQ(got, 777u) << "untouched on failure";
            }
        }
    }
}

TEST(WholeStream, GuardedStreamsAreNeverReadPastTheirEnd) {
    // Every damage, and a whole stream, ending at an unreadable page.
    std::vector<Damage> cases = damages();
    cases.push_back({"whole", expected_stream(mixed_input(), QUARVEL_MODE_BEST), true});
    for (const Damage& d : cases) {
        SCOPED_TRACE(d.name);
        GuardedBytes g(d.stream);
        ASSERT_TRUE(g.ok());
        uint64_t raw = 0;
        quarvel_stream_raw_size(g.data(), g.size(), &raw, nullptr);
        Bytes out(4 * BLOCK);
        size_t got = 0;
        quarvel_stream_decompress(g.data(), g.size(), out.data(), out.size(), &got, 1, 2, nullptr);
    }
}

TEST(WholeStream, ABufferOneByteShortIsRefusedBeforeAnythingIsDecoded) {
    const Bytes in = typed_data(3 * BLOCK + 77, 4, 11);
    for (const unsigned planes : {1u, 4u}) {
        const Bytes stream = compress_planes(in, QUARVEL_MODE_BEST, planes, 1);
        for (const unsigned threads : {1u, 4u}) {
            SCOPED_TRACE(std::to_string(planes) + " planes, " + std::to_string(threads) + " threads");
            // One byte short: nothing written at all.
            Bytes out(in.size(), 0xA5);
            size_t got = 777;
            quarvel_fault f{};
            EXPECT_EQ(quarvel_stream_decompress(stream.data(), stream.size(), out.data(), in.size() - 1, &got, planes,
                                                threads, &f),
                      QUARVEL_OUTPUT_TOO_SMALL);
            EXPECT_EQ(got, 777u);
            EXPECT_EQ(std::count(out.begin(), out.end(), 0xA5), static_cast<ptrdiff_t>(out.size()));
            EXPECT_EQ(f.status, QUARVEL_OUTPUT_TOO_SMALL);
            EXPECT_EQ(f.kind, QUARVEL_FAULT_OUTPUT_TOO_SMALL);
            EXPECT_EQ(f.size, in.size());
            EXPECT_EQ(f.expected, in.size() - 1);
            EXPECT_EQ(f.frame, 0u);
            char text[200];
            quarvel_fault_describe(&f, text, sizeof text);
            EXPECT_EQ(std::string(text), "the stream decodes to " + std::to_string(in.size()) +
                                             " bytes, more than the buffer's " + std::to_string(in.size() - 1));
            // Room to spare: the bytes, and nothing written past them.
            Bytes roomy(in.size() + 16, 0xA5);
            ASSERT_EQ(quarvel_stream_decompress(stream.data(), stream.size(), roomy.data(), roomy.size(), &got, planes,
                                                threads, &f),
                      QUARVEL_OK);
            EXPECT_EQ(got, in.size());
            EXPECT_TRUE(std::equal(in.begin(), in.end(), roomy.begin()));
            EXPECT_EQ(std::count(roomy.begin() + static_cast<ptrdiff_t>(in.size()), roomy.end(), 0xA5), 16);
        }
    }
    // An empty stream fits no buffer at all.
    size_t got = 1;
    EXPECT_EQ(quarvel_stream_decompress(nullptr, 0, nullptr, 0, &got, 1, 1, nullptr), QUARVEL_OK);
    EXPECT_EQ(got, 0u);
}

TEST(WholeStream, HostileClaimsAllocateNothing) {
#ifdef QUARVEL_TEST_OWN_ALLOCATOR
    GTEST_SKIP() << "the sanitizer's allocator does not fail under a memory limit";
#endif
#ifdef QUARVEL_TEST_UNDER_EMULATOR
    GTEST_SKIP() << "an address-space limit under an emulator limits the emulator";
#endif
#ifdef QUARVEL_TEST_UNDER_TSAN
    GTEST_SKIP() << "an address-space limit binds the thread sanitizer's runtime";
#endif
    // 9-byte frames each claiming a block of the largest size: 116508
    // frames claim 28.4 GiB, of which none is there.
    const Bytes claim = hex("00 04 00 00 00 | 00 00 04 00");
    Bytes stream;
    for (size_t i = 0; i < 116508; ++i) stream.insert(stream.end(), claim.begin(), claim.end());
    const int status = exit_status_in_child(size_t{8} << 20, [&stream] {
        uint64_t raw = 0;
        if (quarvel_stream_raw_size(stream.data(), stream.size(), &raw, nullptr) != QUARVEL_OK) return 1;
        if (raw != 116508ull * BLOCK) return 2;
        // The caller's limit says no; then a buffer that holds one claim,
        // with planes, which decoding refuses at the first frame.
        Bytes out(BLOCK);
        size_t got = 0;
        quarvel_fault f{};
        if (quarvel_stream_decompress(stream.data(), stream.size(), out.data(), out.size(), &got, 4, 4, &f) !=
            QUARVEL_OUTPUT_TOO_SMALL)
            return 3;
        if (quarvel_stream_decompress(stream.data(), 9, out.data(), out.size(), &got, 4, 4, &f) != QUARVEL_CORRUPT)
            return 4;
        return f.frame == 1 && f.kind == QUARVEL_FAULT_DAMAGED ? 0 : 5;
    });
    EXPECT_EQ(status, 0);
}

TEST(WholeStream, InvalidArgumentsAreRefusedWithTheirFault) {
    const Bytes in = typed_data(1000, 2, 1);
    const Bytes stream = compress_planes(in, QUARVEL_MODE_ORDER0, 1, 1);
    Bytes out(1000);
    size_t got = 0;
    uint64_t raw = 0;
    Collector c;
    const quarvel_sink sink{Collector::write, &c};
    struct Case {
        const char* name;
        std::function<quarvel_status(quarvel_fault*)> call;
    };
    const Case cases[] = {
        {"raw_size: null raw_size", [&](quarvel_fault* f) { return quarvel_stream_raw_size(stream.data(), stream.size(), nullptr, f); }},
        {"raw_size: null stream", [&](quarvel_fault* f) { return quarvel_stream_raw_size(nullptr, 5, &raw, f); }},
        {"decompress: null out_size",
         [&](quarvel_fault* f) { return quarvel_stream_decompress(stream.data(), stream.size(), out.data(), out.size(), nullptr, 1, 1, f); }},
        {"decompress: null stream",
         [&](quarvel_fault* f) { return quarvel_stream_decompress(nullptr, 5, out.data(), out.size(), &got, 1, 1, f); }},
        {"decompress: null out",
         [&](quarvel_fault* f) { return quarvel_stream_decompress(stream.data(), stream.size(), nullptr, 10, &got, 1, 1, f); }},
        {"decompress: no planes",
         [&](quarvel_fault* f) { return quarvel_stream_decompress(stream.data(), stream.size(), out.data(), out.size(), &got, 0, 1, f); }},
        {"decompress: too many planes",
         [&](quarvel_fault* f) { return quarvel_stream_decompress(stream.data(), stream.size(), out.data(), out.size(), &got, QUARVEL_MAX_PLANES + 1, 1, f); }},
        {"compress: null sink", [&](quarvel_fault* f) { return quarvel_stream_compress(in.data(), in.size(), quarvel_sink{nullptr, nullptr}, QUARVEL_MODE_BEST, 1, 1, f); }},
        {"compress: null input", [&](quarvel_fault* f) { return quarvel_stream_compress(nullptr, 3, sink, QUARVEL_MODE_BEST, 1, 1, f); }},
        {"compress: unknown mode", [&](quarvel_fault* f) { return quarvel_stream_compress(in.data(), in.size(), sink, static_cast<quarvel_mode>(3), 1, 1, f); }},
        {"compress: no planes", [&](quarvel_fault* f) { return quarvel_stream_compress(in.data(), in.size(), sink, QUARVEL_MODE_BEST, 0, 1, f); }},
        {"compress: too many planes", [&](quarvel_fault* f) { return quarvel_stream_compress(in.data(), in.size(), sink, QUARVEL_MODE_BEST, QUARVEL_MAX_PLANES + 1, 1, f); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        quarvel_fault f{};
        f.kind = QUARVEL_FAULT_DAMAGED;
        EXPECT_EQ(k.call(&f), QUARVEL_INVALID_ARGUMENT);
        EXPECT_EQ(f.status, QUARVEL_INVALID_ARGUMENT);
        EXPECT_EQ(f.kind, QUARVEL_FAULT_NONE);
        EXPECT_EQ(k.call(nullptr), QUARVEL_INVALID_ARGUMENT);
    }
    EXPECT_TRUE(c.bytes.empty());
    // The largest plane count is taken.
    EXPECT_EQ(compress_planes(in, QUARVEL_MODE_ORDER0, QUARVEL_MAX_PLANES, 1).empty(), false);
}

// ---- Byte planes ---------------------------------------------------------

// The frames' decoded starts, as the index finds them.
std::vector<uint64_t> frame_starts(const Bytes& stream) {
    quarvel_index* index = nullptr;
    EXPECT_EQ(quarvel_index_build(&index, stream.data(), stream.size(), 0, nullptr), QUARVEL_OK);
    std::vector<uint64_t> starts;
    for (size_t i = 0; i < quarvel_index_frames(index); ++i) {
        quarvel_frame_info info{};
        quarvel_index_frame(index, i, &info);
        starts.push_back(info.raw_offset);
    }
    quarvel_index_free(index);
    return starts;
}

// Where each frame should start: every plane at a frame, and a new frame
// every block within a plane. Empty planes have none.
std::vector<uint64_t> planned_starts(size_t size, unsigned n) {
    std::vector<uint64_t> starts;
    const size_t elems = size / n;
    for (unsigned k = 0; k < n; ++k) {
        const size_t len = elems + (k + 1 == n ? size % n : 0);
        for (size_t at = 0; at < len; at += BLOCK) starts.push_back(k * elems + at);
    }
    return starts;
}

TEST(BytePlanes, EveryPlaneStartsAFrameAndPlainDecodersReadThePlanes) {
    for (const unsigned n : {1u, 2u, 3u, 4u, 8u, 16u}) {
        const size_t sizes[] = {0, 1, n - 1, n, n + 1, BLOCK - 1, BLOCK + 1, n * (BLOCK - 1), n * BLOCK + n - 1,
                                n * (BLOCK + 1), n * (2 * BLOCK + 5) + n - 1};
        for (const size_t size : sizes) {
            SCOPED_TRACE(std::to_string(n) + " planes, " + std::to_string(size) + " bytes");
            const Bytes in = typed_data(size, n, static_cast<uint32_t>(size + n));
            // Each plane's frames as the block functions make them.
            Bytes want;
            for (unsigned k = 0; k < n; ++k) {
                const Bytes f = expected_stream(plane_of(in, n, k), QUARVEL_MODE_BEST);
                want.insert(want.end(), f.begin(), f.end());
            }
            for (const unsigned threads : {1u, 4u}) {
                SCOPED_TRACE(std::to_string(threads) + " threads");
                const Bytes stream = compress_planes(in, QUARVEL_MODE_BEST, n, threads);
                ASSERT_EQ(stream, want);
                EXPECT_EQ(frame_starts(stream), planned_starts(size, n));
                EXPECT_EQ(read_all(stream, threads).bytes, shuffled(in, n));
                EXPECT_EQ(decompress_planes(stream, size, 1, threads), shuffled(in, n));
                EXPECT_EQ(decompress_planes(stream, size, n, threads), in);
            }
        }
    }
}

TEST(BytePlanes, PlanesOfAnyStreamGoBackTogether) {
    // A stream of planes made elsewhere, in frames of its own cutting: a
    // writer's, over bytes shuffled beforehand.
    for (const unsigned n : {2u, 4u, 5u, 8u}) {
        const Bytes in = typed_data(3 * BLOCK + 11, n, n);
        const Bytes stream = expected_stream(shuffled(in, n), QUARVEL_MODE_ORDER0);
        for (const unsigned threads : {1u, 4u}) EXPECT_EQ(decompress_planes(stream, in.size(), n, threads), in) << n;
    }
}

TEST(BytePlanes, LargeInputsGatheredABlockAtATimeGiveTheSameStream) {
    // Above 32 MiB the planes are gathered a block at a time instead of
    // shuffled whole; the frames must not differ.
    const size_t size = (size_t{32} << 20) + 3;
    const Bytes in = typed_data(size, 4, 5);
    Bytes want;
    for (unsigned k = 0; k < 4; ++k) {
        const Bytes f = expected_stream(plane_of(in, 4, k), QUARVEL_MODE_ORDER0);
        want.insert(want.end(), f.begin(), f.end());
    }
    for (const unsigned threads : {1u, 4u}) {
        const Bytes stream = compress_planes(in, QUARVEL_MODE_ORDER0, 4, threads);
        EXPECT_TRUE(stream == want) << threads << " threads";
        EXPECT_TRUE(decompress_planes(stream, size, 4, threads) == in) << threads << " threads";
    }
}

TEST(BytePlanes, AWriteErrorSaysWhichFrameAndWhereItsPlaneBytesStart) {
    // Four planes of BLOCK + 10 bytes: two frames each. The sink fails at
    // its third write, the first frame of plane 1.
    const Bytes in = typed_data(4 * (BLOCK + 10), 4, 3);
    for (const unsigned threads : {1u, 4u}) {
        Collector c;
        c.calls_left = 2;
        quarvel_fault f{};
        EXPECT_EQ(quarvel_stream_compress(in.data(), in.size(), quarvel_sink{Collector::write, &c}, QUARVEL_MODE_ORDER0,
                                          4, threads, &f),
                  QUARVEL_WRITE_ERROR);
        EXPECT_EQ(f.kind, QUARVEL_FAULT_WRITE_ERROR);
        EXPECT_EQ(f.frame, 3u);
        EXPECT_EQ(f.offset, BLOCK + 10);
        EXPECT_EQ(f.order, -1);
        EXPECT_EQ(f.error, 28);
        // The frames before it are written.
        Bytes want;
        for (unsigned k = 0; k < 1; ++k) {
            const Bytes p = expected_stream(plane_of(in, 4, k), QUARVEL_MODE_ORDER0);
            want.insert(want.end(), p.begin(), p.end());
        }
        EXPECT_EQ(c.bytes, want);
    }
}

// ---- The C++ layer -------------------------------------------------------

TEST(WholeStreamCpp, RoundTripsAndThrowsTheLibrarysFaults) {
    const Bytes in = typed_data(2 * BLOCK + 9, 4, 21);
    const Bytes stream = quarvel::stream_compress(in, quarvel::Mode::best, 4, 2);
    EXPECT_EQ(stream, compress_planes(in, QUARVEL_MODE_BEST, 4, 1));
    std::ostringstream os;
    quarvel::stream_compress(in, os, quarvel::Mode::best, 4);
    EXPECT_EQ(os.str(), std::string(stream.begin(), stream.end()));
    EXPECT_EQ(quarvel::stream_raw_size(stream), in.size());
    EXPECT_EQ(quarvel::stream_decompress(stream, in.size(), 4, 3), in);
    Bytes out(in.size());
    EXPECT_EQ(quarvel::stream_decompress_into(stream, out.data(), out.size(), 4), in.size());
    EXPECT_EQ(out, in);

    // Too small a buffer, or too low a limit: the library's words.
    auto status_of = [](const std::function<void()>& f) {
        try {
            f();
        } catch (const quarvel::Error& e) {
            return std::make_pair(e.status(), std::string(e.what()));
        }
        return std::make_pair(QUARVEL_OK, std::string());
    };
    const std::string too_small = "quarvel: the stream decodes to " + std::to_string(in.size()) +
                                  " bytes, more than the buffer's " + std::to_string(in.size() - 1);
    auto e = status_of([&] { quarvel::stream_decompress_into(stream, out.data(), in.size() - 1, 4); });
    EXPECT_EQ(e.first, QUARVEL_OUTPUT_TOO_SMALL);
    EXPECT_EQ(e.second, too_small);
    e = status_of([&] { quarvel::stream_decompress(stream, in.size() - 1, 4); });
    EXPECT_EQ(e.first, QUARVEL_OUTPUT_TOO_SMALL);
    EXPECT_EQ(e.second, too_small);
    // Damage: the reader's fault, where it is.
    Bytes cut(stream.begin(), stream.end() - 1);
    quarvel_fault want{};
    quarvel_index* index = nullptr;
    ASSERT_NE(quarvel_index_build(&index, cut.data(), cut.size(), 0, &want), QUARVEL_OK);
    e = status_of([&] { quarvel::stream_raw_size(cut); });
    EXPECT_EQ(e.first, QUARVEL_CORRUPT);
    EXPECT_EQ(e.second, "quarvel: " + quarvel::Error::describe(want));
    e = status_of([&] { quarvel::stream_decompress(cut, SIZE_MAX, 4); });
    EXPECT_EQ(e.second, "quarvel: " + quarvel::Error::describe(want));
    // Arguments outside the range.
    EXPECT_EQ(status_of([&] { quarvel::stream_compress(in, quarvel::Mode::best, 0); }).first, QUARVEL_INVALID_ARGUMENT);
    EXPECT_EQ(status_of([&] { quarvel::stream_decompress(stream, SIZE_MAX, quarvel::MAX_PLANES + 1); }).first,
              QUARVEL_INVALID_ARGUMENT);
    // An ostream that throws: its exception, as it was thrown.
    struct Refusing : std::streambuf {
        std::streamsize xsputn(const char*, std::streamsize) override { throw std::runtime_error("refused"); }
    } buf;
    std::ostream refusing(&buf);
    refusing.exceptions(std::ios::badbit);
    try {
        quarvel::stream_compress(in, refusing, quarvel::Mode::order0, 4);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& x) {
        EXPECT_STREQ(x.what(), "refused");
    }
}

}  // namespace
