// quarvel_decode_range against a stream that is not what its index says,
// and against damage in more than one frame: the fault is found, and it is
// the earliest frame's, whatever the thread count and whichever frame's
// fault shows first.
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "stream_util.h"

namespace {

// A random source over bytes (not the library's memory source, so that
// every frame is read through it) that waits before giving the bytes at
// some offsets: the frames read there fail late.
struct Slow {
    const Bytes* bytes = nullptr;
    std::map<uint64_t, std::chrono::milliseconds> delays;  // by read offset

    static int read_at(void* ctx, uint64_t offset, void* buf, size_t cap, size_t* got) {
        const auto* s = static_cast<const Slow*>(ctx);
        const auto d = s->delays.find(offset);
        if (d != s->delays.end()) std::this_thread::sleep_for(d->second);
        const Bytes& b = *s->bytes;
        const size_t k = offset >= b.size() ? 0 : static_cast<size_t>(std::min<uint64_t>(cap, b.size() - offset));
        if (k > 0) std::memcpy(buf, b.data() + offset, k);
        *got = k;
        return 0;
    }
    quarvel_random_source source() { return quarvel_random_source{read_at, nullptr, this}; }
};

struct Index {
    quarvel_index* p = nullptr;
    ~Index() { quarvel_index_free(p); }
};

// Two order-0 blocks of `shorter` and `shorter` + 1 bytes whose payloads
// are the same length: a frame of one put where the other was indexed has
// the header the index expects, and only the length its block records
// differs.
struct SameSizeBlocks {
    Bytes shorter, longer;  // the blocks' bytes
};

SameSizeBlocks same_size_blocks() {
    for (size_t n = 8; n < 4096; ++n) {
        const Bytes a(n, 'a');
        Bytes b(n + 1, 'a');
        const Bytes ba = block_of(a, 0), bb = block_of(b, 0);
        if (ba.size() == bb.size()) return {a, b};
    }
    return {};
}

}  // namespace

// The stream indexed holds a block of n + 1 bytes in its second frame;
// the stream read holds there a frame of the same order and payload length
// whose block records n. A range over it fails with the frame's damage,
// instead of leaving its last byte unwritten.
TEST(DecodeRange, AFrameWhoseBlockRecordsAnotherLengthThanIndexedIsAFault) {
    const SameSizeBlocks blocks = same_size_blocks();
    ASSERT_FALSE(blocks.longer.empty()) << "no two blocks of one payload length";
    const Bytes first = frame_of(0, block_of(text("abracadabra"), 0));
    const Bytes indexed = cat({first, frame_of(0, block_of(blocks.longer, 0)), first});
    const Bytes changed = cat({first, frame_of(0, block_of(blocks.shorter, 0)), first});
    ASSERT_EQ(indexed.size(), changed.size());
    Index index;
    ASSERT_EQ(quarvel_index_build(&index.p, indexed.data(), indexed.size(), 0, nullptr), QUARVEL_OK);
    const uint64_t raw = quarvel_index_raw_size(index.p);
    quarvel_random_source mem{};
    ASSERT_EQ(quarvel_random_source_memory(changed.data(), changed.size(), nullptr, nullptr, &mem), QUARVEL_OK);
    Slow plain;
    plain.bytes = &changed;
    const struct {
        const char* name;
        uint64_t start, length;
    } ranges[] = {
        {"the whole stream", 0, raw},
        {"the changed frame alone", 11, blocks.longer.size()},
        {"its last byte", 11 + blocks.longer.size() - 1, 1},
    };
    for (const auto& r : ranges) {
        for (const unsigned threads : {1u, 2u, 4u}) {
            for (const quarvel_random_source& s : {mem, plain.source()}) {
                SCOPED_TRACE(std::string(r.name) + ", " + std::to_string(threads) + " threads, " +
                             (s.read_at == mem.read_at ? "memory source" : "plain source"));
                Bytes out(static_cast<size_t>(r.length), 0xEE);
                size_t got = 12345;
                quarvel_fault f{};
                EXPECT_EQ(quarvel_decode_range(index.p, s, r.start, out.size(), out.data(), &got, threads, &f),
                          QUARVEL_CORRUPT);
                EXPECT_EQ(got, 12345u);
                EXPECT_EQ(f.kind, QUARVEL_FAULT_DAMAGED);
                EXPECT_EQ(f.frame, 2u);
                EXPECT_EQ(f.offset, first.size());
            }
        }
    }
    mem.release(mem.context);
}

// Damage in frames 2 and 4 of five, the reads of frame 4 held back longer
// than those of frame 2: with threads to spare both are taken at once, and
// frame 4's fault comes after frame 2's. The fault reported is frame 2's,
// the reader's for the same stream, at every thread count.
TEST(DecodeRange, TheEarliestFramesFaultWinsWhenALaterOneFailsAfterIt) {
    const Bytes good = frame_of(0, block_of(text("abracadabra"), 0));
    Bytes bad = good;
    bad[bad.size() - 3] ^= 0x40;
    const Bytes stream = cat({good, bad, good, bad, good});
    Index index;
    ASSERT_EQ(quarvel_index_build(&index.p, stream.data(), stream.size(), 0, nullptr), QUARVEL_OK);
    Slow slow;
    slow.bytes = &stream;
    slow.delays[1 * good.size()] = std::chrono::milliseconds(100);
    slow.delays[3 * good.size()] = std::chrono::milliseconds(400);
    for (const unsigned threads : {1u, 2u, 5u, 8u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        // From frame 2 on: with two threads, frames 2 and 3 are taken
        // first, and frame 4 while frame 2 is still being read.
        for (const uint64_t start : {uint64_t{0}, uint64_t{11}}) {
            Bytes out(55);
            size_t got = 0;
            quarvel_fault f{};
            EXPECT_EQ(quarvel_decode_range(index.p, slow.source(), start, 55 - start, out.data(), &got, threads, &f),
                      QUARVEL_CORRUPT);
            EXPECT_EQ(f.frame, 2u) << "from " << start;
            EXPECT_EQ(f.offset, good.size()) << "from " << start;
        }
    }
}
