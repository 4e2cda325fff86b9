// Property: the batch decoder, with each variant this CPU has forced in
// turn, ends every block exactly as the one-block decoder does: the same
// status, the same lengths, the same output bytes (also those written
// before a block fails), and reads nothing outside each block's input nor
// writes outside its buffer. The input is one block B; the batch is B,
// B cut at twelve lengths and B with twelve bytes changed (positions and
// values taken from B's own last bytes), so that a valid B of a few
// kilobytes fills the lanes and its damaged copies run in them.
//
// Blocks that record a raw_length above MAX_FUZZ_RAW_LENGTH get a buffer
// of that size instead and end as output_too_small, as they would alone.
//
// Blocks of valid data take in far less than the 8 bytes a kernel step
// may, so their lanes never come near the bound on unchecked steps; the
// seeds tight_stream_7 and tight_stream_15 (made by hand, as
// tests/order0_batch_bounds_test.cpp makes its tight blocks) take in 8
// bytes at every step, their streams 8k + 7 and 8k + 15 bytes long, so
// that from the first run the lanes spend that bound to the byte, and
// their cuts leave every remainder behind the last unchecked step. Their
// copies also leave lanes idle while the kernel runs on.
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_util.h"
#include "order0_multi.h"

using namespace quarvel_fuzz;

namespace {

struct Copy {
    std::unique_ptr<uint8_t[]> in;
    uint32_t in_size;
    uint32_t cap;
};

Copy make_copy(const std::vector<uint8_t>& b) {
    Copy c{std::unique_ptr<uint8_t[]>(new uint8_t[b.empty() ? 1 : b.size()]), static_cast<uint32_t>(b.size()), 0};
    if (!b.empty()) std::memcpy(c.in.get(), b.data(), b.size());
    const uint32_t raw = b.size() >= 4 ? load_u32le(b.data()) : 0;
    c.cap = raw <= MAX_FUZZ_RAW_LENGTH ? raw : MAX_FUZZ_RAW_LENGTH;
    return c;
}

// Decodes every copy in one batch with decoder d into exactly sized
// buffers, first filled with 0xA5; returns each buffer and its block.
std::vector<std::vector<uint8_t>> decode(quarvel::O0Decoder d, const std::vector<Copy>& copies,
                                         std::vector<quarvel::BatchBlock>& blocks) {
    std::vector<std::unique_ptr<uint8_t[]>> outs;
    blocks.clear();
    for (const Copy& c : copies) {
        outs.emplace_back(new uint8_t[c.cap ? c.cap : 1]);
        std::memset(outs.back().get(), 0xA5, c.cap);
        blocks.push_back({c.in.get(), c.in_size, 0, outs.back().get(), c.cap, quarvel::Status::out_of_memory, 0, 0, 0});
    }
    quarvel::decode_batch_with(d, blocks.data(), blocks.size());
    std::vector<std::vector<uint8_t>> got;
    for (size_t k = 0; k < copies.size(); ++k) got.emplace_back(outs[k].get(), outs[k].get() + copies[k].cap);
    return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    const std::vector<uint8_t> block(data, data + size);
    std::vector<std::vector<uint8_t>> batch{block};
    uint32_t h = 2166136261u;
    for (size_t k = 0; k < size && k < 16; ++k) h = (h ^ data[size - 1 - k]) * 16777619u;
    for (uint32_t k = 0; k < 12 && size > 0; ++k) {
        h = h * 1103515245u + 12345u;
        batch.emplace_back(block.begin(), block.begin() + static_cast<long>(h % size));
        std::vector<uint8_t> changed = block;
        changed[(h >> 8) % size] ^= static_cast<uint8_t>(1 + (h >> 24) % 255);
        batch.push_back(changed);
    }
    std::vector<Copy> copies;
    for (const auto& b : batch) copies.push_back(make_copy(b));

    std::vector<quarvel::BatchBlock> want_blocks, got_blocks;
    const auto want = decode(quarvel::O0Decoder::scalar, copies, want_blocks);
    for (int d = 1; d <= static_cast<int>(quarvel::best_o0_decoder()); ++d) {
        const auto got = decode(static_cast<quarvel::O0Decoder>(d), copies, got_blocks);
        for (size_t k = 0; k < copies.size(); ++k) {
            const quarvel::BatchBlock &w = want_blocks[k], &g = got_blocks[k];
            if (w.status != g.status) fail("a variant ends a block with another status");
            if (w.status == quarvel::Status::ok && (w.out_len != g.out_len || w.block_len != g.block_len))
                fail("a variant gives a block another length");
            if (want[k] != got[k]) fail("a variant writes other bytes");
        }
    }
    // The scalar batch itself is the one-block decoder.
    for (size_t k = 0; k < copies.size(); ++k) {
        std::vector<uint8_t> out(copies[k].cap ? copies[k].cap : 1, 0xA5);
        uint32_t len = 0, block_len = 0;
        const quarvel::Status s =
            quarvel::decompress_O0(copies[k].in.get(), copies[k].in_size, out.data(), copies[k].cap, &len, &block_len);
        out.resize(copies[k].cap);
        if (s != want_blocks[k].status || out != want[k]) fail("the batch decodes a block otherwise than alone");
    }
    return 0;
}
