// The multi-block decoders under test: every variant this machine can
// run, and blocks decoded through a batch with inputs and outputs that end
// at unreadable pages, beside the same blocks decoded one at a time.
#ifndef QUARVEL_TESTS_BATCH_UTIL_H
#define QUARVEL_TESTS_BATCH_UTIL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codec.h"
#include "guard_page.h"
#include "order0_multi.h"
#include "test_util.h"

// Every decoder variant the CPU has, scalar first.
inline std::vector<quarvel::O0Decoder> machine_decoders() {
    std::vector<quarvel::O0Decoder> all;
    for (int d = 0; d <= static_cast<int>(quarvel::best_o0_decoder()); ++d)
        all.push_back(static_cast<quarvel::O0Decoder>(d));
    return all;
}

struct BatchCase {
    Bytes block;
    int order;
    uint32_t out_cap;
};

// What decoding one block gives: the status, on ok the lengths, and the
// whole output buffer (first filled with 0xA5), also where decoding failed.
struct Outcome {
    quarvel::Status status;
    uint32_t out_len;
    uint32_t block_len;
    Bytes out;
    uint32_t lane_symbols;  // of a batch: decoded in a kernel's lanes
    bool operator==(const Outcome& o) const {
        return status == o.status && out == o.out &&
               (status != quarvel::Status::ok || (out_len == o.out_len && block_len == o.block_len));
    }
};

inline std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << "status " << static_cast<int>(o.status) << ", out_len " << o.out_len << ", block_len "
              << o.block_len << ", " << o.out.size() << " output bytes";
}

constexpr uint8_t kUnwritten = 0xA5;

inline Outcome scalar_outcome(const BatchCase& c) {
    Outcome o{quarvel::Status::ok, 0, 0, Bytes(c.out_cap, kUnwritten), 0};
    const uint32_t in_size = static_cast<uint32_t>(c.block.size());
    o.status = c.order == 0
                   ? quarvel::decompress_O0(c.block.data(), in_size, o.out.data(), c.out_cap, &o.out_len, &o.block_len)
                   : quarvel::decompress_O1(c.block.data(), in_size, o.out.data(), c.out_cap, &o.out_len, &o.block_len);
    return o;
}

// The cases decoded as one batch with decoder d, each input and output in
// memory of its own that ends at an unreadable page.
inline std::vector<Outcome> batch_outcomes(quarvel::O0Decoder d, const std::vector<BatchCase>& cases) {
    std::vector<std::unique_ptr<GuardedBytes>> ins, outs;
    std::vector<quarvel::BatchBlock> blocks;
    for (const BatchCase& c : cases) {
        ins.push_back(std::make_unique<GuardedBytes>(c.block));
        outs.push_back(std::make_unique<GuardedBytes>(c.out_cap));
        if (!ins.back()->ok() || !outs.back()->ok()) ADD_FAILURE() << "no guarded memory";
        if (c.out_cap > 0) std::memset(outs.back()->data(), kUnwritten, c.out_cap);
        blocks.push_back(quarvel::BatchBlock{ins.back()->data(), static_cast<uint32_t>(c.block.size()), c.order,
                                             outs.back()->data(), c.out_cap, quarvel::Status::out_of_memory,
                                             0xDEADBEEF, 0xDEADBEEF, 0xDEADBEEF});
    }
    quarvel::decode_batch_with(d, blocks.data(), blocks.size());
    std::vector<Outcome> got;
    for (size_t k = 0; k < cases.size(); ++k) {
        const uint8_t* const out = outs[k]->data();
        got.push_back(Outcome{blocks[k].status, blocks[k].out_len, blocks[k].block_len,
                              Bytes(out, out + cases[k].out_cap), blocks[k].lane_symbols});
    }
    return got;
}

inline Bytes compress_at(int order, const Bytes& in) {
    const size_t cap = order == 0 ? quarvel::compress_bound_O0(in.size()) : quarvel::compress_bound_O1(in.size());
    Bytes out(cap);
    uint32_t len = 0;
    const auto compress = order == 0 ? quarvel::compress_O0 : quarvel::compress_O1;
    if (compress(in.data(), static_cast<uint32_t>(in.size()), out.data(), cap, &len) != quarvel::Status::ok)
        ADD_FAILURE() << "compression failed";
    out.resize(len);
    return out;
}

// Decodes one order-0 block as the first of a batch with decoder D, the
// rest of the batch eleven valid blocks long enough to keep the kernel's
// lanes filled while it runs; allocating as rans_uncompress_O0 does.
template <quarvel::O0Decoder D>
unsigned char* uncompress_O0_in_batch(const unsigned char* in, uint32_t in_size, uint32_t* out_size) {
    static const std::vector<Bytes> companions = [] {
        std::vector<Bytes> c;
        for (uint32_t k = 0; k < 11; ++k) {
            Bytes plain = k % 3 == 2 ? code_like_bytes(3000 + 500 * k, k) : random_bytes(2500 + 700 * k, k);
            if (k % 3 == 0)
                for (auto& v : plain) v = static_cast<uint8_t>('a' + v % 7);
            c.push_back(compress_at(0, plain));
        }
        return c;
    }();
    if (in_size < 4) return nullptr;
    const uint32_t n = quarvel::load_u32le(in);
    Buffer out(static_cast<unsigned char*>(std::malloc(n ? n : 1)));
    if (!out) return nullptr;
    std::vector<Bytes> outs;
    outs.reserve(companions.size());
    std::vector<quarvel::BatchBlock> blocks;
    blocks.push_back({in, in_size, 0, out.get(), n, quarvel::Status::out_of_memory, 0, 0, 0});
    for (const Bytes& c : companions) {
        outs.emplace_back(quarvel::load_u32le(c.data()));
        blocks.push_back({c.data(), static_cast<uint32_t>(c.size()), 0, outs.back().data(),
                          static_cast<uint32_t>(outs.back().size()), quarvel::Status::out_of_memory, 0, 0, 0});
    }
    quarvel::decode_batch_with(D, blocks.data(), blocks.size());
    for (size_t k = 1; k < blocks.size(); ++k)
        if (blocks[k].status != quarvel::Status::ok || blocks[k].block_len != companions[k - 1].size())
            ADD_FAILURE() << "companion block " << k << " did not decode";
    if (blocks[0].status != quarvel::Status::ok) return nullptr;
    *out_size = blocks[0].out_len;
    return out.release();
}

#endif  // QUARVEL_TESTS_BATCH_UTIL_H
