// The allocating entry points of the public header: each sizes a buffer,
// hands the work to its model and returns the buffer or null.
#include <algorithm>
#include <cstdlib>

#include "codec.h"
#include "quarvel.h"

namespace quarvel {
namespace {

using CompressFn = Status (*)(const uint8_t*, uint32_t, uint8_t*, size_t, uint32_t*);
using BoundFn = size_t (*)(uint64_t);
using DecompressFn = Status (*)(const uint8_t*, uint32_t, uint8_t*, uint32_t, uint32_t*, uint32_t*);

// The buffer holds output_capacity(n) bytes, or the model's worst case
// where that is larger, so the stream can never reach the table.
unsigned char* compress_alloc(CompressFn compress, BoundFn bound, const unsigned char* in,
                              uint32_t in_size, uint32_t* out_size) {
    if (in_size > MAX_INPUT) return nullptr;
    const size_t cap = std::max(output_capacity(in_size), bound(in_size));
    auto* out = static_cast<uint8_t*>(std::malloc(cap));
    if (out == nullptr) return nullptr;
    uint32_t len;
    if (compress(in, in_size, out, cap, &len) != Status::ok) {
        std::free(out);
        return nullptr;
    }
    *out_size = len;
    return out;
}

unsigned char* decompress_alloc(DecompressFn decompress, const unsigned char* in,
                                uint32_t in_size, uint32_t* out_size) {
    uint32_t raw;
    if (block_raw_length(in, in_size, &raw) != Status::ok) return nullptr;
    if (raw > MAX_ALLOC_RAW_LENGTH) return nullptr;
    // An empty block still gets a buffer of its own, so that null always
    // means failure.
    auto* out = static_cast<uint8_t*>(std::malloc(raw > 0 ? raw : 1));
    if (out == nullptr) return nullptr;
    uint32_t len;
    if (decompress(in, in_size, out, raw, &len, nullptr) != Status::ok) {
        std::free(out);
        return nullptr;
    }
    *out_size = len;
    return out;
}

}  // namespace
}  // namespace quarvel

using namespace quarvel;

extern "C" {

unsigned char* rans_compress_O0(const unsigned char* in, uint32_t in_size, uint32_t* out_size) {
    return compress_alloc(compress_O0, compress_bound_O0, in, in_size, out_size);
}

unsigned char* rans_compress_O1(const unsigned char* in, uint32_t in_size, uint32_t* out_size) {
    return compress_alloc(compress_O1, compress_bound_O1, in, in_size, out_size);
}

unsigned char* rans_uncompress_O0(const unsigned char* in, uint32_t in_size, uint32_t* out_size) {
    return decompress_alloc(decompress_O0, in, in_size, out_size);
}

unsigned char* rans_uncompress_O1(const unsigned char* in, uint32_t in_size, uint32_t* out_size) {
    return decompress_alloc(decompress_O1, in, in_size, out_size);
}

unsigned char* rans_compress_by_order(const unsigned char* in, uint32_t in_size,
                                      uint32_t* out_size, int32_t order) {
    return order == 0 ? rans_compress_O0(in, in_size, out_size)
                      : rans_compress_O1(in, in_size, out_size);
}

unsigned char* rans_uncompress_by_order(const unsigned char* in, uint32_t in_size,
                                        uint32_t* out_size, int32_t order) {
    return order == 0 ? rans_uncompress_O0(in, in_size, out_size)
                      : rans_uncompress_O1(in, in_size, out_size);
}

}  // extern "C"
