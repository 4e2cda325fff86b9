// Property: the batch encoder, with each variant this CPU has forced in
// turn, codes every block exactly as the one-block encoder does: the same
// status, the same length and the same bytes in the whole output buffer,
// reading nothing outside each block's input nor writing outside its
// buffer. The input is one block B; the batch is B, twelve pieces of B
// (start and length taken from B's own last bytes) and twelve copies of B
// with one byte changed, so that a B of a few kilobytes fills the lanes
// with blocks of ragged lengths, and the pieces reach every tiny length.
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_util.h"
#include "order0_encode.h"

using namespace quarvel_fuzz;

namespace {

// The blocks' inputs, each in a heap copy of exactly its size.
struct Piece {
    std::unique_ptr<uint8_t[]> in;
    uint32_t size;
};

Piece make_piece(const uint8_t* data, size_t n) {
    Piece p{std::unique_ptr<uint8_t[]>(new uint8_t[n ? n : 1]), static_cast<uint32_t>(n)};
    if (n > 0) std::memcpy(p.in.get(), data, n);
    return p;
}

// Encodes every piece in one batch with encoder e into buffers of the
// bound, first filled with 0xA5; returns each buffer and its job.
std::vector<std::vector<uint8_t>> encode(quarvel::O0Encoder e, const std::vector<Piece>& pieces,
                                         std::vector<quarvel::O0EncodeJob>& jobs) {
    std::vector<std::unique_ptr<uint8_t[]>> outs;
    jobs.clear();
    for (const Piece& p : pieces) {
        const size_t cap = quarvel::compress_bound_O0(p.size);
        outs.emplace_back(new uint8_t[cap]);
        std::memset(outs.back().get(), 0xA5, cap);
        jobs.push_back({p.in.get(), p.size, outs.back().get(), cap, quarvel::Status::out_of_memory, 0, 0});
    }
    const quarvel::Status s = quarvel::encode_O0_blocks_with(e, jobs.data(), jobs.size());
    if (s != quarvel::Status::ok) fail("a batch of valid jobs fails");
    std::vector<std::vector<uint8_t>> got;
    for (size_t k = 0; k < pieces.size(); ++k) got.emplace_back(outs[k].get(), outs[k].get() + jobs[k].out_cap);
    return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 262144) return 0;
    std::vector<Piece> pieces;
    pieces.push_back(make_piece(data, size));
    uint32_t h = 2166136261u;
    for (size_t k = 0; k < size && k < 16; ++k) h = (h ^ data[size - 1 - k]) * 16777619u;
    for (uint32_t k = 0; k < 12 && size > 0; ++k) {
        h = h * 1103515245u + 12345u;
        const size_t from = h % size;
        h = h * 1103515245u + 12345u;
        // Every other piece tiny (0 to 20 bytes), the others of any length.
        const size_t left = size - from;
        const size_t len = k % 2 ? (h >> 8) % (left < 21 ? left + 1 : 21) : (h >> 8) % (left + 1);
        pieces.push_back(make_piece(data + from, len));
        std::vector<uint8_t> changed(data, data + size);
        changed[(h >> 4) % size] ^= static_cast<uint8_t>(1 + (h >> 24) % 255);
        pieces.push_back(make_piece(changed.data(), changed.size()));
    }

    std::vector<quarvel::O0EncodeJob> want_jobs, got_jobs;
    const auto want = encode(quarvel::O0Encoder::scalar, pieces, want_jobs);
    for (int e = 1; e <= static_cast<int>(quarvel::best_o0_encoder()); ++e) {
        const auto got = encode(static_cast<quarvel::O0Encoder>(e), pieces, got_jobs);
        for (size_t k = 0; k < pieces.size(); ++k) {
            if (got_jobs[k].status != quarvel::Status::ok || got_jobs[k].out_len != want_jobs[k].out_len)
                fail("a variant gives a block another status or length");
            if (want[k] != got[k]) fail("a variant writes other bytes");
        }
    }
    // The scalar batch itself is the one-block encoder.
    for (size_t k = 0; k < pieces.size(); ++k) {
        std::vector<uint8_t> out(want_jobs[k].out_cap, 0xA5);
        uint32_t len = 0;
        const quarvel::Status s =
            quarvel::compress_O0(pieces[k].in.get(), pieces[k].size, out.data(), out.size(), &len);
        if (s != quarvel::Status::ok || len != want_jobs[k].out_len || out != want[k])
            fail("the batch codes a block otherwise than alone");
    }
    return 0;
}
