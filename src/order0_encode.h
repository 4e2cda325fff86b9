// Many independent order-0 blocks encoded in one call. Each block is coded
// exactly as compress_O0 codes it, byte for byte, into its own buffer; the
// vector encoders advance the per-symbol step (divide by reciprocal,
// renormalise, put) of several blocks side by side, with the table of each
// block built by the scalar code.
#ifndef QUARVEL_ORDER0_ENCODE_H
#define QUARVEL_ORDER0_ENCODE_H

#include <cstddef>
#include <cstdint>

#include "codec.h"

namespace quarvel {

// One block of a batch: its input, the buffer it is coded into, and the
// results as compress_O0 gives them (out_len set on ok only).
//
// REQUIRES: in and out do not overlap, nor out and another job's out.
struct O0EncodeJob {
    const uint8_t* in;
    uint32_t in_size;
    uint8_t* out;
    size_t out_cap;  // compress_bound_O0(in_size) or more, else output_too_small
    Status status;
    uint32_t out_len;
    // How many of the block's symbols a vector kernel coded, 0 when it went
    // through the scalar loop alone; for tests and benchmarks.
    uint32_t lane_symbols;
};

// Which encoder a batch goes through. Every one gives the same bytes and
// statuses.
enum class O0Encoder { scalar = 0, avx2 = 1, avx512 = 2 };

// The best encoder this CPU can run (scalar off x86-64).
O0Encoder best_o0_encoder();
// The encoder batches use: the best, or the one the environment variable
// QUARVEL_ENCODER names (scalar, avx2 or avx512; one the CPU lacks falls
// back to the best below it, an unknown name to the best), or the one
// set_o0_encoder chose last.
O0Encoder current_o0_encoder();
// Forces the encoder (or, with one the CPU lacks, the best below it);
// returns the one now in use. For tests, fuzzers and benchmarks.
O0Encoder set_o0_encoder(O0Encoder e);
const char* o0_encoder_name(O0Encoder e);

// Encodes jobs[0, count) with the current encoder (or e), each exactly as
// compress_O0(in, in_size, out, out_cap, &out_len) would, setting each
// job's status. Returns ok when every job is ok, else the status of the
// first job that failed; the other jobs are coded all the same.
Status encode_O0_blocks(O0EncodeJob* jobs, size_t count);
Status encode_O0_blocks_with(O0Encoder e, O0EncodeJob* jobs, size_t count);

}  // namespace quarvel

#endif  // QUARVEL_ORDER0_ENCODE_H
