// The models behind the public functions: each compresses into and
// decompresses into a buffer the caller provides, and says why it failed.
// The allocating entry points of the public header are thin wrappers.
#ifndef QUARVEL_CODEC_H
#define QUARVEL_CODEC_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "quarvel.h"
#include "rans_core.h"
#include "tables.h"

namespace quarvel {

enum class Status : int {
    ok = 0,
    output_too_small = 1,
    corrupt = 2,         // truncated or damaged block
    input_too_large = 3,
    out_of_memory = 4,
};

// The public values are fixed; the models' own enum may grow or move.
inline quarvel_status to_public(Status s) {
    switch (s) {
        case Status::ok: return QUARVEL_OK;
        case Status::output_too_small: return QUARVEL_OUTPUT_TOO_SMALL;
        case Status::corrupt: return QUARVEL_CORRUPT;
        case Status::input_too_large: return QUARVEL_INPUT_TOO_LARGE;
        case Status::out_of_memory: return QUARVEL_OUT_OF_MEMORY;
    }
    return QUARVEL_CORRUPT;  // not reached: every value is listed above
}

// Largest raw length the allocating decoders (rans_uncompress_*) allocate
// for (see quarvel.h).
constexpr uint32_t MAX_ALLOC_RAW_LENGTH = QUARVEL_MAX_RAW_LENGTH;

// A compressor's last steps: the coded part [p, out + cap), states and
// stream, moves down behind the table, which ends at table_end (the two
// overlap for poorly compressible blocks), and raw_length n goes in front.
// *out_len receives the block's length.
inline Status finish_block(uint8_t* out, size_t cap, uint8_t* table_end, const uint8_t* p,
                           uint32_t n, uint32_t* out_len) {
    const size_t coded = static_cast<size_t>(out + cap - p);
    std::memmove(table_end, p, coded);
    store_u32le(out, n);
    *out_len = static_cast<uint32_t>(static_cast<size_t>(table_end - out) + coded);
    return Status::ok;
}

// A decompressor's last step: stop is where the stream of the block at
// begin ended, or null when it did not decode. On ok, *out_len is its n
// bytes and *block_len (when not null) the block's own length.
inline Status decoded(const uint8_t* begin, const uint8_t* stop, uint32_t n, uint32_t* out_len,
                      uint32_t* block_len) {
    if (stop == nullptr) return Status::corrupt;
    *out_len = n;
    if (block_len != nullptr) *block_len = static_cast<uint32_t>(stop - begin);
    return Status::ok;
}

// Capacity a compressor needs for n input bytes: header, the largest table
// and the worst case of the coded part.
inline size_t compress_bound_O0(uint64_t n) { return HEADER_SIZE + MAX_O0_TABLE + coded_bound(n); }
inline size_t compress_bound_O1(uint64_t n) { return HEADER_SIZE + MAX_O1_TABLE + coded_bound(n); }

// Compress n bytes into out[0, cap). On ok, *out_len is the block's length.
// REQUIRES: cap >= compress_bound(n), else output_too_small; n <= MAX_INPUT,
// else input_too_large. in and out do not overlap.
Status compress_O0(const uint8_t* in, uint32_t n, uint8_t* out, size_t cap, uint32_t* out_len);
Status compress_O1(const uint8_t* in, uint32_t n, uint8_t* out, size_t cap, uint32_t* out_len);
// Should in change during the call (another thread writing it), either
// compressor still writes nothing outside out[0, cap) and returns ok with a
// block within the bound, which decodes to some bytes or is refused as
// corrupt.

// The uncompressed length a block records, or corrupt when in_size < 4.
Status block_raw_length(const uint8_t* in, uint32_t in_size, uint32_t* raw_length);

// Decompress one block from in[0, in_size) into out[0, out_cap). On ok,
// *out_len is raw_length and *block_len (when not null) the length of the
// block itself: where its byte stream ended, at most in_size. Nothing at or
// beyond in + in_size is read; output_too_small when raw_length > out_cap;
// corrupt when the block is truncated, its table is malformed or its states
// do not end where every encoder leaves them.
Status decompress_O0(const uint8_t* in, uint32_t in_size, uint8_t* out, uint32_t out_cap,
                     uint32_t* out_len, uint32_t* block_len = nullptr);
// Which way the order-0 coding loops take a renormalisation's second byte
// (see SecondByte): chosen from the block's table, or forced, for tests
// and benchmarks. Every choice codes and decodes the same bytes.
enum class O0Second { automatic, branch, select };

// Called by an encoder once, between its pass that counts the input and
// its pass that codes it: a seam for tests, which change the input there
// as a caller's other thread might. Null everywhere else.
struct BetweenPasses {
    void (*call)(void* context);
    void* context;
};

Status compress_O0_with(const uint8_t* in, uint32_t n, uint8_t* out, size_t cap, uint32_t* out_len,
                        O0Second second, const BetweenPasses* between = nullptr);
Status compress_O1_with(const uint8_t* in, uint32_t n, uint8_t* out, size_t cap, uint32_t* out_len,
                        const BetweenPasses* between);
Status decompress_O0_with(const uint8_t* in, uint32_t in_size, uint8_t* out, uint32_t out_cap,
                          uint32_t* out_len, O0Second second, uint32_t* block_len = nullptr);

// How the order-1 decoder lays out its tables (see order1.cpp): chosen by
// the block, or forced, for tests. Both decode every well-formed block
// alike.
enum class O1Layout { automatic, slots, buckets };

Status decompress_O1(const uint8_t* in, uint32_t in_size, uint8_t* out, uint32_t out_cap,
                     uint32_t* out_len, uint32_t* block_len = nullptr);
// decompress_O1 with the layout given; *used (when not null) says which
// one decoded.
Status decompress_O1_with(const uint8_t* in, uint32_t in_size, uint8_t* out, uint32_t out_cap,
                          uint32_t* out_len, O1Layout layout, O1Layout* used,
                          uint32_t* block_len = nullptr);

// Scales one order-1 context's counts (summing to total >= 1) in place to
// frequencies that total 4095, every present symbol keeping at least 1.
void normalise_context(int32_t row[256], int32_t total);

// The normalisation's double arithmetic in integers, for targets whose
// doubles are evaluated in a wider format: double_factor(total) is
// 4096.0 / total as mantissa * 2^-shift, and scaled_count(count, factor)
// the truncation of count * (4096.0 / total), both exactly as in double
// precision. REQUIRES: 1 <= total < 2^31; 0 <= count <= total.
struct DoubleFactor {
    uint64_t mantissa;  // 2^52 to 2^53
    uint32_t shift;
};
DoubleFactor double_factor(int32_t total);
int32_t scaled_count(int32_t count, DoubleFactor factor);

}  // namespace quarvel

#endif  // QUARVEL_CODEC_H
