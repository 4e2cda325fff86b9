// Blocks whose raw length is near 2^32: every loop bound of the decoders
// must hold where a sum of a position and a step would wrap, and nothing
// may be written or read past the buffers. The compressors take at most
// 2045222521 bytes, so the blocks here are built by hand, for inputs of
// one repeated value (which code in a few hundred kilobytes or less), and
// decoded into a buffer that ends at an unreadable page.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "codec.h"
#include "guard_page.h"
#include "quarvel.h"
#include "rans_core.h"
#include "test_util.h"

namespace {

using namespace quarvel;

// Room for the coded part of a one-value block: a symbol of frequency 4095
// costs log2(4096 / 4095) bits, so 2^32 of them take about 189 KB.
constexpr size_t kOneValueRoom = size_t{1} << 20;

// The order-0 block of n copies of v, coded as compress_O0 codes it: the
// table holds v alone at 4095, the tail goes first (state tail - 1 down to
// 0), then the groups of four from the last to the first, state 3 first.
// Empty when the coded part would not fit kOneValueRoom.
Bytes one_value_block_O0(uint32_t n, uint8_t v) {
    const EncodeEntry e = enc_entry_init(0, TABLE_TOTAL);
    std::unique_ptr<uint8_t[]> room(new uint8_t[kOneValueRoom]);
    uint8_t* const floor = room.get() + 2 * STATES_SIZE;
    uint8_t* p = room.get() + kOneValueRoom;
    CoderState x0 = STATE_LOW, x1 = STATE_LOW, x2 = STATE_LOW, x3 = STATE_LOW;
    const uint32_t tail = n & 3;
    if (tail > 2) enc_put(x2, p, e);
    if (tail > 1) enc_put(x1, p, e);
    if (tail > 0) enc_put(x0, p, e);
    for (uint32_t groups = n >> 2; groups > 0; --groups) {
        if (p < floor) return {};  // a group sheds at most 8 bytes
        enc_put(x3, p, e);
        enc_put(x2, p, e);
        enc_put(x1, p, e);
        enc_put(x0, p, e);
    }
    enc_flush(x3, p);
    enc_flush(x2, p);
    enc_flush(x1, p);
    enc_flush(x0, p);
    Bytes block(HEADER_SIZE);
    store_u32le(block.data(), n);
    for (uint8_t b : {v, uint8_t{0x8F}, uint8_t{0xFF}, uint8_t{0x00}}) block.push_back(b);
    block.insert(block.end(), p, room.get() + kOneValueRoom);
    return block;
}

// The builder above is only as good as its agreement with the compressor.
TEST(HugeLength, OneValueBlocksAreTheCompressorsBytes) {
    for (uint32_t n : {1u, 2u, 3u, 4u, 7u, 4099u, 262144u, 1000003u}) {
        const Bytes in(n, 0x71);
        const Result r = run(rans_compress_O0, in);
        ASSERT_TRUE(r.ok) << n;
        EXPECT_EQ(one_value_block_O0(n, 0x71), r.bytes) << n;
    }
}

// The order-1 block of n copies of v in which every symbol costs nothing:
// contexts 0 and v each give v all 4096 slots (a stored frequency of 0),
// so every step leaves the states at STATE_LOW and the stream is empty.
// No encoder writes it (theirs total 4095), but it is a valid block, and
// it decodes at any length. REQUIRES: v > 1 (no run byte in the list).
Bytes one_value_block_O1(uint32_t n, uint8_t v) {
    Bytes block(HEADER_SIZE);
    store_u32le(block.data(), n);
    // context 0: v at 0 (4096); context v: v at 0; the outer list's end
    for (uint8_t b : {uint8_t{0x00}, v, uint8_t{0}, uint8_t{0}, v, v, uint8_t{0}, uint8_t{0},
                      uint8_t{0}})
        block.push_back(b);
    for (int k = 0; k < 4; ++k) {
        const size_t at = block.size();
        block.resize(at + 4);
        store_u32le(block.data() + at, STATE_LOW);
    }
    return block;
}

// Decodes the one-value block of the largest raw length the target can
// map a buffer for, 2^32 - 1 where it can, at order, into a buffer that
// ends at an unreadable page, with 64 spare readable bytes behind the
// block so that the fast loop runs to the very end (there a bound written
// as i + 8 <= n wraps to 0, passes, and writes past the output). Any write
// past the output, or read past the spare bytes, crashes the test.
void decode_at_the_largest_length(int order, Bytes (*one_value_block)(uint32_t, uint8_t)) {
    constexpr size_t kPeriod = size_t{1} << 20;  // the output's memory, repeated
    constexpr uint32_t kStep = uint32_t{1} << 28;
    uint32_t n = UINT32_MAX;
    std::unique_ptr<GuardedBytes> out;
    for (;;) {
        out.reset(new GuardedBytes(n, kPeriod));
        if (out->ok()) break;
        if (n < 4 * kStep) GTEST_SKIP() << "no buffer of 1 GiB or more can be mapped here";
        n -= kStep;
    }
    if (n != UINT32_MAX) std::printf("note: decoding %u bytes, the largest this target maps\n", n);

    Bytes block = one_value_block(n, 0x71);
    ASSERT_FALSE(block.empty());
    block.resize(block.size() + 64, 0xA5);
    const GuardedBytes in(block);
    ASSERT_TRUE(in.ok());

    // Every byte of the output is one of the period's; none holds 0x71 yet.
    std::memset(out->data(), 0, kPeriod);
    size_t got = 0;
    ASSERT_EQ(quarvel_decompress(in.data(), in.size(), out->data(), n, &got, order), QUARVEL_OK);
    EXPECT_EQ(got, n);
    const uint8_t* const last = out->data() + n - kPeriod;
    EXPECT_EQ(std::count(last, last + kPeriod, uint8_t{0x71}), static_cast<std::ptrdiff_t>(kPeriod));
}

TEST(HugeLength, Order0DecoderStaysInsideItsBufferAtTheLargestLength) {
    decode_at_the_largest_length(0, one_value_block_O0);
}

TEST(HugeLength, Order1DecoderStaysInsideItsBufferAtTheLargestLength) {
    // The block is right: at a length the tests can afford, every layout
    // decodes it to its bytes.
    for (const O1Decoder& d : kO1Decoders) {
        const Result r = run(d.fn, one_value_block_O1(100003, 0x71));
        ASSERT_TRUE(r.ok) << d.name;
        EXPECT_EQ(r.bytes, Bytes(100003, 0x71)) << d.name;
    }
    decode_at_the_largest_length(1, one_value_block_O1);
}

}  // namespace
