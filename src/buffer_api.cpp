// The caller-buffer entry points of the public header (quarvel_*): each
// checks what the public types allow beyond the models' own (lengths wider
// than 32 bits), hands the work to its model and turns the model's status
// into the public one.
#include <cstdint>
#include <cstring>

#include "batch.h"
#include "codec.h"
#include "order0_multi.h"
#include "quarvel.h"

namespace quarvel {
namespace {

// A block and its raw length both fit 32 bits: the longest block a
// compressor writes is below 2^32 bytes. More readable bytes than that, or
// room for more than 2^32 - 1 decoded bytes, make no difference, so a wider
// length becomes the widest the models take, never its low 32 bits.
uint32_t clamp_u32(size_t n) { return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n); }

static_assert(QUARVEL_MAX_INPUT == MAX_INPUT, "the public input limit is the models'");

}  // namespace
}  // namespace quarvel

using namespace quarvel;

extern "C" {

unsigned quarvel_version(void) { return QUARVEL_VERSION_NUMBER; }

const char* quarvel_version_string(void) { return QUARVEL_VERSION_STRING; }

const char* quarvel_status_name(quarvel_status status) {
    switch (status) {
        case QUARVEL_OK: return "ok";
        case QUARVEL_OUTPUT_TOO_SMALL: return "output buffer too small";
        case QUARVEL_CORRUPT: return "corrupt or truncated block";
        case QUARVEL_INPUT_TOO_LARGE: return "input too large";
        case QUARVEL_OUT_OF_MEMORY: return "out of memory";
        case QUARVEL_BLOCK_TOO_LARGE: return "block above the reader's limit";
        case QUARVEL_READ_ERROR: return "read error";
        case QUARVEL_WRITE_ERROR: return "write error";
        case QUARVEL_THREAD_ERROR: return "cannot start threads";
        case QUARVEL_INVALID_ARGUMENT: return "invalid argument";
        case QUARVEL_CANCELLED: return "cancelled";
    }
    return "unknown status";
}

const char* quarvel_fault_kind_name(quarvel_fault_kind kind) {
    // Read as the int a C caller may have passed: an enum object holding a
    // value outside its enumeration is not to be switched on as one.
    int value;
    static_assert(sizeof value == sizeof kind, "a kind is an int");
    std::memcpy(&value, &kind, sizeof value);
    switch (value) {
        case QUARVEL_FAULT_NONE: return "none";
        case QUARVEL_FAULT_TRUNCATED_HEADER: return "truncated-header";
        case QUARVEL_FAULT_PAYLOAD_TOO_LONG: return "payload-too-long";
        case QUARVEL_FAULT_TRUNCATED_PAYLOAD: return "truncated-payload";
        case QUARVEL_FAULT_BLOCK_TOO_LARGE: return "block-too-large";
        case QUARVEL_FAULT_DAMAGED: return "damaged";
        case QUARVEL_FAULT_READ_ERROR: return "read-error";
        case QUARVEL_FAULT_WRITE_ERROR: return "write-error";
        case QUARVEL_FAULT_OUT_OF_MEMORY: return "out-of-memory";
        case QUARVEL_FAULT_FRAME_TOO_LONG: return "frame-too-long";
        case QUARVEL_FAULT_CANCELLED: return "cancelled";
        case QUARVEL_FAULT_OUTPUT_TOO_SMALL: return "output-too-small";
        default: return "unknown";
    }
}

size_t quarvel_compress_bound(size_t in_size, int order) {
    if (in_size > MAX_INPUT) return 0;
    return order == 0 ? compress_bound_O0(in_size) : compress_bound_O1(in_size);
}

quarvel_status quarvel_compress(const void* in, size_t in_size, void* out, size_t out_capacity,
                                size_t* out_size, int order) {
    if (in_size > MAX_INPUT) return QUARVEL_INPUT_TOO_LARGE;
    const auto compress = order == 0 ? compress_O0 : compress_O1;
    uint32_t len;
    const Status s = compress(static_cast<const uint8_t*>(in), static_cast<uint32_t>(in_size),
                              static_cast<uint8_t*>(out), out_capacity, &len);
    if (s == Status::ok) *out_size = len;
    return to_public(s);
}

quarvel_status quarvel_block_raw_length(const void* in, size_t in_size, size_t* raw_length) {
    uint32_t raw;
    const Status s = block_raw_length(static_cast<const uint8_t*>(in), clamp_u32(in_size), &raw);
    if (s == Status::ok) *raw_length = raw;
    return to_public(s);
}

quarvel_status quarvel_decompress(const void* in, size_t in_size, void* out, size_t out_capacity,
                                  size_t* out_size, int order) {
    const auto decompress = order == 0 ? decompress_O0 : decompress_O1;
    uint32_t len;
    const Status s = decompress(static_cast<const uint8_t*>(in), clamp_u32(in_size),
                                static_cast<uint8_t*>(out), clamp_u32(out_capacity), &len, nullptr);
    if (s == Status::ok) *out_size = len;
    return to_public(s);
}

quarvel_status quarvel_decompress_blocks(quarvel_block* blocks, size_t count) {
    if (blocks == nullptr && count > 0) return QUARVEL_INVALID_ARGUMENT;
    // A chunk at a time, so that no memory is needed per block; a chunk
    // fills the widest kernel's lanes four times over.
    constexpr size_t CHUNK = 48;
    BatchBlock batch[CHUNK];
    quarvel_status first = QUARVEL_OK;
    for (size_t at = 0; at < count; at += CHUNK) {
        const size_t n = count - at < CHUNK ? count - at : CHUNK;
        for (size_t k = 0; k < n; ++k) {
            const quarvel_block& b = blocks[at + k];
            batch[k] = BatchBlock{static_cast<const uint8_t*>(b.in), clamp_u32(b.in_size), b.order,
                                  static_cast<uint8_t*>(b.out), clamp_u32(b.out_capacity), Status::ok, 0, 0, 0};
        }
        decode_blocks(batch, n);
        for (size_t k = 0; k < n; ++k) {
            quarvel_block& b = blocks[at + k];
            b.status = to_public(batch[k].status);
            if (b.status == QUARVEL_OK) b.out_size = batch[k].out_len;
            if (first == QUARVEL_OK) first = b.status;
        }
    }
    return first;
}

}  // extern "C"
