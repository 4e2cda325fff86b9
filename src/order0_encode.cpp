// The order-0 batch encoder: encoder choice, and the loop that gives each
// job to its encoder.
#include "order0_encode.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace quarvel {
namespace {

#if defined(__x86_64__) && defined(__GNUC__)
#define QUARVEL_HAVE_X86_KERNELS 1
#endif

O0Encoder detect_best() {
#if defined(QUARVEL_HAVE_X86_KERNELS)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vl"))
        return O0Encoder::avx512;
    if (__builtin_cpu_supports("avx2")) return O0Encoder::avx2;
#endif
    return O0Encoder::scalar;
}

// The named encoder, or the best below it this CPU has.
O0Encoder at_most(O0Encoder wanted) {
    const O0Encoder best = best_o0_encoder();
    return static_cast<int>(wanted) < static_cast<int>(best) ? wanted : best;
}

O0Encoder from_environment() {
    const char* const name = std::getenv("QUARVEL_ENCODER");
    if (name != nullptr) {
        for (const O0Encoder e : {O0Encoder::scalar, O0Encoder::avx2, O0Encoder::avx512})
            if (std::strcmp(name, o0_encoder_name(e)) == 0) return at_most(e);
    }
    return best_o0_encoder();
}

std::atomic<int>& chosen() {
    static std::atomic<int> e{static_cast<int>(from_environment())};
    return e;
}

Status encode_scalar(O0EncodeJob* jobs, size_t count) {
    Status first = Status::ok;
    for (size_t k = 0; k < count; ++k) {
        O0EncodeJob& j = jobs[k];
        j.lane_symbols = 0;
        j.status = compress_O0(j.in, j.in_size, j.out, j.out_cap, &j.out_len);
        if (first == Status::ok) first = j.status;
    }
    return first;
}

}  // namespace

O0Encoder best_o0_encoder() {
    static const O0Encoder best = detect_best();
    return best;
}

O0Encoder current_o0_encoder() { return static_cast<O0Encoder>(chosen().load(std::memory_order_relaxed)); }

O0Encoder set_o0_encoder(O0Encoder e) {
    const O0Encoder now = at_most(e);
    chosen().store(static_cast<int>(now), std::memory_order_relaxed);
    return now;
}

const char* o0_encoder_name(O0Encoder e) {
    switch (e) {
        case O0Encoder::scalar: return "scalar";
        case O0Encoder::avx2: return "avx2";
        case O0Encoder::avx512: return "avx512";
    }
    return "scalar";
}

Status encode_O0_blocks_with(O0Encoder e, O0EncodeJob* jobs, size_t count) {
    switch (at_most(e)) {
        default: return encode_scalar(jobs, count);
    }
}

Status encode_O0_blocks(O0EncodeJob* jobs, size_t count) {
    return encode_O0_blocks_with(current_o0_encoder(), jobs, count);
}

}  // namespace quarvel
