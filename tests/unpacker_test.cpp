// The push decoder against the reader: for every stream, cut anywhere,
// damaged anywhere, or refused by its limits, the same bytes and the same
// fault, field for field, whatever the chunks it is handed.
#include <string>

#include "quarvel.hpp"
#include "stream_util.h"

namespace {

// Decodes each test stream twice, once by pulling blocks from a reader and once by pushing chunks
// into an unpacker, and compares the two results. Both runs fill a Decoded with the bytes given
// out before the end or the fault, the final status and the fault record. The reader's result is
// the reference, so the stream tests write down no expected fault and supply only a stream, a
// block limit and a label. Two further tests cover argument checks and the C++ wrapper.
struct Decoded {
    Bytes bytes;
    quarvel_status status = QUARVEL_OK;
    quarvel_fault fault{};
};

// Blocks delivered before a fault stay in the result, so partial output is compared too. A size of
// zero with an OK status is the clean end of the stream.
Decoded by_reader(const Bytes& stream, size_t max_block) {
    Decoded d;
    quarvel_source src{};
    EXPECT_EQ(quarvel_source_memory(stream.data(), stream.size(), nullptr, nullptr, &src), QUARVEL_OK);
    quarvel_reader* r = nullptr;
    EXPECT_EQ(quarvel_reader_create(&r, src, 1, max_block), QUARVEL_OK);
    for (;;) {
        const void* p = nullptr;
        size_t n = 0;
        d.status = quarvel_reader_next_block(r, &p, &n);
        if (d.status != QUARVEL_OK || n == 0) break;
        d.bytes.insert(d.bytes.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
    }
    quarvel_reader_fault(r, &d.fault);
    quarvel_reader_free(r);
    return d;
}

// The outer loop hands over one chunk at a time, and the inner one drains it, since a chunk may
// hold several frames. chunk must not be zero, or the outer loop would never advance. An empty
// stream skips both loops and goes straight to finish.
Decoded by_unpacker(const Bytes& stream, size_t max_block, size_t chunk) {
    Decoded d;
    quarvel_unpacker* u = nullptr;
    EXPECT_EQ(quarvel_unpacker_create(&u, max_block), QUARVEL_OK);
    for (size_t at = 0; at < stream.size() && d.status == QUARVEL_OK; at += chunk) {
        const uint8_t* p = stream.data() + at;
        size_t left = std::min(chunk, stream.size() - at);
        while (d.status == QUARVEL_OK) {
            size_t taken = 0, n = 0;
            const void* block = nullptr;
            d.status = quarvel_unpacker_next(u, p, left, &taken, &block, &n);
            if (d.status != QUARVEL_OK) {
                EXPECT_EQ(taken, 0u);
                EXPECT_EQ(block, nullptr);
                break;
            }
            EXPECT_LE(taken, left);
            p += taken;
            left -= taken;
            // A null block asks for more input, so it is allowed only once the whole chunk has
            // been taken.
            if (block == nullptr) {
                EXPECT_EQ(left, 0u) << "no block, yet bytes left";
                break;
            }
            // Empty blocks, such as the third frame of small_stream, must be passed over inside
            // the unpacker.
            EXPECT_GT(n, 0u) << "an empty block given out";
            d.bytes.insert(d.bytes.end(), static_cast<const uint8_t*>(block), static_cast<const uint8_t*>(block) + n);
        }
    }
    // Only finish can tell that no more bytes will come, so a stream ending inside a frame faults
    // here. An earlier fault is kept as it is.
    if (d.status == QUARVEL_OK) d.status = quarvel_unpacker_finish(u);
    EXPECT_EQ(quarvel_unpacker_fault(u, &d.fault), d.status);
    // Once faulted or finished: the same again, nothing taken.
    size_t taken = 9, n = 9;
    // Starts non-null, as taken starts at 9, so the checks below prove that the call overwrites
    // both.
    const void* block = &n;
    EXPECT_EQ(quarvel_unpacker_next(u, stream.data(), stream.size(), &taken, &block, &n), d.status);
    EXPECT_EQ(taken, 0u);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(quarvel_unpacker_finish(u), d.status);
    quarvel_unpacker_free(u);
    return d;
}

// Puts the fields into one string so that a mismatch prints readably. The error field is not among
// them, so expect_as_reader compares it separately.
std::string describe(const quarvel_fault& f) {
    char text[200];
    quarvel_fault_describe(&f, text, sizeof text);
    return std::string(text) + " [status " + std::to_string(f.status) + ", order " + std::to_string(f.order) +
           ", size " + std::to_string(f.size) + ", expected " + std::to_string(f.expected) + "]";
}

// Every chunking gives the reader's bytes and fault.
void expect_as_reader(const Bytes& stream, size_t max_block, const std::string& what) {
    const Decoded want = by_reader(stream, max_block);
    // Chunks of 1 split every header and payload, and 7 falls out of step with the 5-byte headers.
    // The last size hands over everything at once, and its + 1 keeps the step above zero for an
    // empty stream.
    for (const size_t chunk : {size_t{1}, size_t{7}, size_t{65536}, stream.size() + 1}) {
        const Decoded got = by_unpacker(stream, max_block, chunk);
        ASSERT_EQ(got.status, want.status) << what << ", chunks of " << chunk;
        ASSERT_EQ(describe(got.fault), describe(want.fault)) << what << ", chunks of " << chunk;
        ASSERT_EQ(got.fault.error, want.fault.error) << what;
        ASSERT_EQ(got.bytes, want.bytes) << what << ", chunks of " << chunk;
    }
}

// Three small frames, at both orders and an empty block among them.
Bytes small_stream() {
    return cat({frame_of(0, block_of(text("the first block, at order zero"), 0)),
                frame_of(1, block_of(text("a second one at order one, a little longer"), 1)),
                frame_of(0, block_of(Bytes{}, 0)), frame_of(7, block_of(text("order byte 7 reads as one"), 1))});
}

TEST(Unpacker, AStreamCutAnywhereFaultsAsTheReaderSays) {
    const Bytes s = small_stream();
    // Runs from the empty stream to the whole one. A cut between two frames leaves a shorter valid
    // stream, so OK is among the outcomes compared.
    for (size_t cut = 0; cut <= s.size(); ++cut)
        expect_as_reader(Bytes(s.begin(), s.begin() + static_cast<ptrdiff_t>(cut)), 0, "cut at " + std::to_string(cut));
}

TEST(Unpacker, AStreamDamagedAnywhereFaultsAsTheReaderSays) {
    const Bytes s = small_stream();
    for (size_t at = 0; at < s.size(); ++at)
        for (const uint8_t x : {0x01, 0x80, 0xFF}) {
            // A fresh copy keeps each case to one damaged byte. The masks flip the lowest bit, the
            // highest bit or all eight.
            Bytes d = s;
            d[at] ^= x;
            expect_as_reader(d, 0, "byte " + std::to_string(at) + " ^ " + std::to_string(x));
        }
}

TEST(Unpacker, TheLimitsFaultAsTheReaderSays) {
    const Bytes big = frame_of(0, block_of(random_bytes(BLOCK, 5), 0));
    const Bytes one = frame_of(1, block_of(text("abracadabra"), 1));
    Bytes longer = block_of(text("abracadabra"), 0);
    longer.push_back(0);  // a block that ends before its payload does
    // A max_block of 0 selects the default limit. Lengths are stored low byte first, so 39 39 07
    // 00 is 0x073939, or 473401, and no payload follows that header. The 3-byte payload cannot
    // hold the 4-byte block length. Putting a good frame first checks that its 11 bytes still come
    // out before the fault.
    const struct {
        const char* what;
        Bytes stream;
        size_t max_block;
    } cases[] = {
        {"a block above the limit", cat({one, big}), BLOCK - 1},
        {"a block at the limit", cat({one, big}), BLOCK},
        {"a payload above the largest", cat({one, hex("00 39 39 07 00")}), 0},
        {"a payload too short to record a length", cat({one, hex("01 03 00 00 00 | 01 02 03")}), 0},
        {"a block that ends before its payload", cat({one, frame_of(0, longer), one}), 0},
        {"an empty stream", Bytes{}, 0},
        {"one whole large block", big, 0},
    };
    for (const auto& c : cases) expect_as_reader(c.stream, c.max_block, c.what);
}

TEST(Unpacker, ArgumentsAreChecked) {
    quarvel_unpacker* u = nullptr;
    EXPECT_EQ(quarvel_unpacker_create(nullptr, 0), QUARVEL_INVALID_ARGUMENT);
    ASSERT_EQ(quarvel_unpacker_create(&u, 0), QUARVEL_OK);
    size_t taken = 0, n = 0;
    const void* block = nullptr;
    EXPECT_EQ(quarvel_unpacker_next(u, nullptr, 1, &taken, &block, &n), QUARVEL_INVALID_ARGUMENT);
    EXPECT_EQ(quarvel_unpacker_next(u, nullptr, 0, nullptr, &block, &n), QUARVEL_INVALID_ARGUMENT);
    // Null input is accepted when its size is 0. Success here also shows that the two refusals
    // above left no lasting fault.
    EXPECT_EQ(quarvel_unpacker_next(u, nullptr, 0, &taken, &block, &n), QUARVEL_OK);
    EXPECT_EQ(quarvel_unpacker_fault(nullptr, nullptr), QUARVEL_INVALID_ARGUMENT);
    EXPECT_EQ(quarvel_unpacker_finish(nullptr), QUARVEL_INVALID_ARGUMENT);
    quarvel_unpacker_free(u);
    quarvel_unpacker_free(nullptr);
}

TEST(Unpacker, TheCppLayerGivesTheBlocksAndThrowsTheReadersFault) {
    const Bytes s = small_stream();
    const Decoded want = by_reader(s, 0);
    for (const size_t chunk : {size_t{1}, size_t{5}, s.size()}) {
        quarvel::Unpacker u;
        Bytes got;
        for (size_t at = 0; at < s.size(); at += chunk) {
            // next takes the view by reference and moves it past the bytes it used, so the loop
            // below can pass the same view until no block comes back.
            quarvel::ByteView rest(s.data() + at, std::min(chunk, s.size() - at));
            while (auto block = u.next(rest)) got.insert(got.end(), block.data(), block.data() + block.size());
            EXPECT_EQ(rest.size(), 0u);
        }
        u.finish();
        EXPECT_EQ(got, want.bytes);
    }
    // Cut inside the last frame: the fault comes with finish().
    const Bytes cut(s.begin(), s.end() - 3);
    const Decoded fault = by_reader(cut, 0);
    quarvel::Unpacker u;
    quarvel::ByteView rest(cut);
    // Drains the complete frames. The unfinished last one raises nothing yet, because more bytes
    // could still follow.
    while (u.next(rest)) {
    }
    try {
        u.finish();
        ADD_FAILURE() << "no fault";
    } catch (const quarvel::Error& e) {
        EXPECT_EQ(describe(e.fault()), describe(fault.fault));
    }
    // The fault stays with the unpacker, so a later next throws as well, even with no new bytes to
    // offer.
    EXPECT_THROW(u.next(rest), quarvel::Error);
}

}  // namespace
