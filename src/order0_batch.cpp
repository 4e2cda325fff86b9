// Many independent blocks decoded in one call. Order-0 blocks go through
// the vector kernels where the CPU has them: each lane of a kernel holds
// one block, started and finished by the scalar decoder's own checked code
// (o0_start, o0_finish), the kernel advancing every lane in between for a
// count of steps that needs no check. When a block leaves its lane the
// next block of the batch takes it, so blocks of mixed lengths keep the
// lanes busy. Order-1 blocks, and batches too small to fill the lanes,
// decode as decompress_O0 / decompress_O1 decode them one at a time.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>

#include "order0_multi.h"

namespace quarvel {
namespace {

#if defined(__x86_64__) && defined(__GNUC__)
#define QUARVEL_HAVE_X86_KERNELS 1
#endif

O0Decoder detect_best() {
#if defined(QUARVEL_HAVE_X86_KERNELS)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vl"))
        return O0Decoder::avx512;
    if (__builtin_cpu_supports("avx2")) return O0Decoder::avx2;
#endif
    return O0Decoder::scalar;
}

// The named decoder, or the best below it this CPU has.
O0Decoder at_most(O0Decoder wanted) {
    const O0Decoder best = best_o0_decoder();
    return static_cast<int>(wanted) < static_cast<int>(best) ? wanted : best;
}

O0Decoder from_environment() {
    const char* const name = std::getenv("QUARVEL_DECODER");
    if (name != nullptr) {
        for (const O0Decoder d : {O0Decoder::scalar, O0Decoder::avx2, O0Decoder::avx512})
            if (std::strcmp(name, o0_decoder_name(d)) == 0) return at_most(d);
    }
    return best_o0_decoder();
}

std::atomic<int>& chosen() {
    static std::atomic<int> d{static_cast<int>(from_environment())};
    return d;
}

// A block's result as decompress_O0 / decompress_O1 give it.
void finish_scalar(BatchBlock& b) {
    b.lane_symbols = 0;
    b.status = b.order == 0 ? decompress_O0(b.in, b.in_size, b.out, b.out_cap, &b.out_len, &b.block_len)
                            : decompress_O1(b.in, b.in_size, b.out, b.out_cap, &b.out_len, &b.block_len);
}

void decode_scalar(BatchBlock* blocks, size_t count) {
    for (size_t k = 0; k < count; ++k) finish_scalar(blocks[k]);
}

#if defined(QUARVEL_HAVE_X86_KERNELS)

// A lane whose block leaves it as soon as fewer unchecked steps than this
// remain; its last steps go through the scalar loops.
constexpr uint32_t MIN_RUN = 16;
// The longest run of one kernel call: what an idle lane may write into
// its sink.
constexpr uint32_t MAX_RUN = 1024;

// An idle lane: state 2^23 at slot 0 of an entry of frequency 4095 and
// bias 2048 comes back as 4095 * 2048 + 2048 = 2^23 and takes in no byte.
constexpr PackedSlot IDLE_SLOT = (TABLE_TOTAL << PACKED_FREQ_SHIFT) | (2048u << PACKED_BIAS_SHIFT);
static_assert(TABLE_TOTAL * (STATE_LOW >> PROB_BITS) + 2048 == STATE_LOW, "an idle lane stays put");
alignas(8) const uint8_t IDLE_WINDOW[KERNEL_WINDOW] = {};

template <unsigned Blocks>
struct LaneWork {
    KernelLanes<Blocks> lanes;
    PackedTable table[Blocks];
    O0Progress progress[Blocks];
    BatchBlock* block[Blocks];  // null for an idle lane
    uint8_t sink[4 * MAX_RUN];
};

// The lanes' working memory (about 0.1 MiB), kept by each thread that
// decodes batches for as long as it runs: taken fresh for every batch, its
// tables were page faults every batch, a tenth of the faults of a process
// that decodes a stream once. Null when the memory cannot be had.
template <unsigned Blocks>
LaneWork<Blocks>* lane_work() {
    thread_local std::unique_ptr<LaneWork<Blocks>> work;
    if (!work) work.reset(new (std::nothrow) LaneWork<Blocks>);
    return work.get();
}

// Decodes with a kernel of Blocks lanes while at least min_active of them
// hold a block.
template <unsigned Blocks, void (*Kernel)(KernelLanes<Blocks>&, uint32_t)>
void decode_lanes(BatchBlock* blocks, size_t count, unsigned min_active) {
    if (count < min_active) return decode_scalar(blocks, count);
    LaneWork<Blocks>* const work = lane_work<Blocks>();
    if (work == nullptr) return decode_scalar(blocks, count);
    LaneWork<Blocks>& w = *work;
    w.lanes.tables = w.table[0].slot;
    size_t next = 0;
    unsigned active = 0;

    auto finish = [&](unsigned s) {
        BatchBlock& b = *w.block[s];
        b.lane_symbols = w.progress[s].i;
        b.status = o0_finish(w.table[s], w.progress[s], &b.out_len, &b.block_len);
    };
    // Gives lane s the next block worth a lane, settling on the way those
    // that are not (order 1, refused at the start, too short); idle when
    // the batch has no more.
    auto fill = [&](unsigned s) {
        while (next < count) {
            BatchBlock& b = blocks[next++];
            if (b.order != 0) {
                finish_scalar(b);
                continue;
            }
            b.lane_symbols = 0;
            O0Progress& pr = w.progress[s];
            b.status = o0_start(b.in, b.in_size, b.out, b.out_cap, &w.table[s], &pr);
            if (b.status != Status::ok) continue;
            w.block[s] = &b;
            if (o0_unchecked_steps(pr) < MIN_RUN) {
                finish(s);
                continue;
            }
            std::memcpy(w.lanes.x + 4 * s, pr.x, sizeof pr.x);
            w.lanes.cur[s] = pr.p;
            w.lanes.out[s] = pr.out;
            ++active;
            return;
        }
        w.block[s] = nullptr;
        for (unsigned k = 0; k < 4; ++k) w.lanes.x[4 * s + k] = STATE_LOW;
        w.table[s].slot[0] = IDLE_SLOT;
        w.lanes.cur[s] = IDLE_WINDOW;
        w.lanes.out[s] = w.sink;
    };
    // Takes lane s's block back from the kernel's registers.
    auto take_back = [&](unsigned s) {
        O0Progress& pr = w.progress[s];
        std::memcpy(pr.x, w.lanes.x + 4 * s, sizeof pr.x);
        pr.p = w.lanes.cur[s];
    };

    for (unsigned s = 0; s < Blocks; ++s) fill(s);
    while (active >= min_active) {
        uint32_t run = MAX_RUN;
        for (unsigned s = 0; s < Blocks; ++s) {
            if (w.block[s] == nullptr) continue;
            const uint32_t steps = o0_unchecked_steps(w.progress[s]);
            if (steps < run) run = steps;
        }
        Kernel(w.lanes, run);
        for (unsigned s = 0; s < Blocks; ++s) {
            if (w.block[s] == nullptr) {
                w.lanes.out[s] = w.sink;
                continue;
            }
            take_back(s);
            w.progress[s].i += 4 * run;
            if (o0_unchecked_steps(w.progress[s]) >= MIN_RUN) continue;
            finish(s);
            --active;
            fill(s);
        }
    }
    for (unsigned s = 0; s < Blocks; ++s) {
        if (w.block[s] == nullptr) continue;
        take_back(s);
        finish(s);
    }
}

#endif

}  // namespace

O0Decoder best_o0_decoder() {
    static const O0Decoder best = detect_best();
    return best;
}

O0Decoder current_o0_decoder() { return static_cast<O0Decoder>(chosen().load(std::memory_order_relaxed)); }

O0Decoder set_o0_decoder(O0Decoder d) {
    const O0Decoder now = at_most(d);
    chosen().store(static_cast<int>(now), std::memory_order_relaxed);
    return now;
}

const char* o0_decoder_name(O0Decoder d) {
    switch (d) {
        case O0Decoder::scalar: return "scalar";
        case O0Decoder::avx2: return "avx2";
        case O0Decoder::avx512: return "avx512";
    }
    return "scalar";
}

void decode_batch_with(O0Decoder d, BatchBlock* blocks, size_t count) {
    switch (at_most(d)) {
#if defined(QUARVEL_HAVE_X86_KERNELS)
        case O0Decoder::avx512:
            return decode_lanes<AVX512_BLOCKS, o0_kernel_avx512>(blocks, count, AVX512_MIN_ACTIVE);
        case O0Decoder::avx2: return decode_lanes<AVX2_BLOCKS, o0_kernel_avx2>(blocks, count, AVX2_MIN_ACTIVE);
#endif
        default: return decode_scalar(blocks, count);
    }
}

unsigned min_active_blocks(O0Decoder d) {
    switch (d) {
        case O0Decoder::avx512: return AVX512_MIN_ACTIVE;
        case O0Decoder::avx2: return AVX2_MIN_ACTIVE;
        case O0Decoder::scalar: break;
    }
    return 0;
}

unsigned lane_blocks(O0Decoder d) {
    switch (d) {
        case O0Decoder::avx512: return AVX512_BLOCKS;
        case O0Decoder::avx2: return AVX2_BLOCKS;
        case O0Decoder::scalar: break;
    }
    return 1;
}

void decode_batch(BatchBlock* blocks, size_t count) { decode_batch_with(current_o0_decoder(), blocks, count); }

}  // namespace quarvel
