// Helpers shared by the fuzz targets.
#ifndef QUARVEL_FUZZ_FUZZ_UTIL_H
#define QUARVEL_FUZZ_FUZZ_UTIL_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "codec.h"

namespace quarvel_fuzz {

// A heap copy of exactly n bytes, so that AddressSanitizer reports a read
// of even one byte past the end. (The fuzzer's own buffer is exactly sized
// too, but a copy keeps that true whatever the caller hands in.)
struct ExactCopy {
    std::unique_ptr<uint8_t[]> bytes;
    ExactCopy(const uint8_t* data, size_t n) : bytes(new uint8_t[n]) {
        if (n > 0) std::memcpy(bytes.get(), data, n);
    }
    const uint8_t* get() const { return bytes.get(); }
};

// A valid block may claim far more output than its own size: an order-1
// context whose one symbol owns all 4096 slots costs no bits, so a block of
// some 30 bytes can decode to 2 GiB (and an order-0 symbol with 4095 slots
// costs 0.00035 bits a byte). The decoders allocate raw_length bytes up
// front, which such blocks would drive into the fuzzer's malloc and RSS
// limits, and decoding them would take most of the fuzzer's time; the
// targets skip blocks that claim more than this. A raw_length above
// quarvel::MAX_ALLOC_RAW_LENGTH is refused before any allocation and is
// kept.
constexpr uint32_t MAX_FUZZ_RAW_LENGTH = 1u << 20;

inline uint32_t load_u32le(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// True when a block of n bytes at p records a raw_length that would make
// the decoder allocate more than MAX_FUZZ_RAW_LENGTH bytes.
inline bool claims_too_much(const uint8_t* p, size_t n) {
    if (n < 4) return false;
    const uint32_t raw = load_u32le(p);
    return raw > MAX_FUZZ_RAW_LENGTH && raw <= quarvel::MAX_ALLOC_RAW_LENGTH;
}

// Bytes in memory as a reader's source that hands out at most `step`
// bytes a call, so that the reader's own loop over short reads is
// exercised too.
struct SteppedMemory {
    const uint8_t* p;
    size_t n;
    size_t step;

    static int read(void* context, void* buffer, size_t capacity, size_t* got) {
        auto* m = static_cast<SteppedMemory*>(context);
        size_t k = capacity < m->n ? capacity : m->n;
        if (k > m->step) k = m->step;
        if (k > 0) std::memcpy(buffer, m->p, k);
        m->p += k;
        m->n -= k;
        *got = k;
        return 0;
    }
};

// Always-on check: a broken property aborts, which libFuzzer records as a
// crash with the input that caused it.
[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
}

// One of the public allocating decoders on in: null with out_size
// untouched, or a buffer of exactly the raw_length the input records.
using PublicDecoder = unsigned char* (*)(const unsigned char*, uint32_t, uint32_t*);

inline void check_public_decoder(PublicDecoder decode, const ExactCopy& in, uint32_t in_size) {
    uint32_t out_size = 0xDEADBEEF;
    unsigned char* out = decode(in.get(), in_size, &out_size);
    if (out == nullptr) {
        if (out_size != 0xDEADBEEF) fail("out_size written on failure");
        return;
    }
    if (out_size != load_u32le(in.get())) fail("out_size differs from the recorded raw_length");
    std::free(out);
}

// The round trip of a table pair. The reader took `read` bytes of in and
// the writer wrote that table again as out[0, written): no longer, and
// where just as long, the same bytes, for every form the writer does not
// use takes more bytes than the one it does. Then the reader, handed
// exactly the writer's bytes, must take all of them and see the same
// table, which reread() checks and reports as true.
template <class Reread>
inline void check_table_round_trip(const uint8_t* in, size_t read, const uint8_t* out,
                                   size_t written, Reread&& reread) {
    if (written > read) fail("the writer takes more bytes than the table it read");
    if (written == read && std::memcmp(in, out, read) != 0)
        fail("the writer writes other bytes of the same length");
    const ExactCopy again(out, written);
    if (!reread(again.get(), again.get() + written)) fail("the writer's table does not read back the same");
}

}  // namespace quarvel_fuzz

#endif  // QUARVEL_FUZZ_FUZZ_UTIL_H
