// Many independent order-0 blocks encoded in one call. The vector encoders
// hold one block in each lane of a kernel: the scalar encoder's own code
// starts the block (table, entries, tail) and finishes it (its last groups,
// the states, moving the coded part behind the table), the kernel coding
// every lane's groups of four in between. When a block leaves its lane the
// next job takes it, so blocks of mixed lengths keep the lanes busy.
#include "order0_encode.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>

#include "order0_encode_lanes.h"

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

#if defined(QUARVEL_HAVE_X86_KERNELS)

// A lane whose block leaves it as soon as fewer groups than this remain;
// its last groups go through the scalar loop.
constexpr uint32_t MIN_RUN = 16;
// The longest run of one kernel call: what an idle lane may read from its
// source and shed into its sink.
constexpr uint32_t MAX_RUN = 1024;
// A kernel runs while at least this many of its lanes hold a block: fewer
// lose to the scalar loop, the kernel's step costing the same with idle
// lanes. (Batches of k blocks of 256 KiB, the kernels against the scalar
// encoder: 0.71-0.77x at 3, 0.90-0.97x at 4, 1.08-1.14x at 5, 1.6x at 8;
// bench/NOTES.md.)
constexpr unsigned MIN_ACTIVE = 5;

// An idle lane codes zeros with a table of one symbol of frequency 4095:
// a valid coding step, so that its states stay in range for as long as it
// runs.
const EncodeEntry IDLE_ENTRY = enc_entry_init(0, TABLE_TOTAL);

template <unsigned Blocks>
struct LaneWork {
    EncodeLanes<Blocks> lanes;
    LaneTable table[Blocks];
    O0EncodeProgress progress[Blocks];
    O0EncodeJob* job[Blocks];  // null for an idle lane
    uint8_t idle_in[4 * MAX_RUN];
    uint8_t idle_out[2 * 4 * MAX_RUN + 8];
};

// The lanes' working memory (about 0.1 MiB), kept by each thread that
// encodes batches for as long as it runs, as the batch decoder keeps its
// own. Null when the memory cannot be had.
template <unsigned Blocks>
LaneWork<Blocks>* lane_work() {
    thread_local std::unique_ptr<LaneWork<Blocks>> work;
    if (!work) {
        work.reset(new (std::nothrow) LaneWork<Blocks>);
        if (work) std::memset(work->idle_in, 0, sizeof work->idle_in);
    }
    return work.get();
}

template <unsigned Blocks, void (*Kernel)(EncodeLanes<Blocks>&, uint32_t)>
Status encode_lanes(O0EncodeJob* jobs, size_t count) {
    if (count < MIN_ACTIVE) return encode_scalar(jobs, count);
    LaneWork<Blocks>* const work = lane_work<Blocks>();
    if (work == nullptr) return encode_scalar(jobs, count);
    LaneWork<Blocks>& w = *work;
    w.lanes.tables = w.table;
    Status first = Status::ok;
    size_t next = 0;
    unsigned active = 0;

    auto settle = [&](O0EncodeJob& j) {
        if (first == Status::ok) first = j.status;
    };
    auto finish = [&](unsigned s) {
        O0EncodeJob& j = *w.job[s];
        O0EncodeProgress& pr = w.progress[s];
        j.lane_symbols = pr.n - (pr.n & 3) - pr.body_left;
        j.status = o0_encode_finish(pr, j.out, j.out_cap, &j.out_len);
        settle(j);
    };
    auto make_idle = [&](unsigned s) {
        w.lanes.src[s] = w.idle_in + sizeof w.idle_in;
        w.lanes.p[s] = w.idle_out + sizeof w.idle_out;
    };
    // Gives lane s the next job worth a lane, settling on the way those
    // that are not (refused at the start, too short); idle when the batch
    // has no more.
    auto fill = [&](unsigned s) {
        while (next < count) {
            O0EncodeJob& j = jobs[next++];
            j.lane_symbols = 0;
            O0EncodeProgress& pr = w.progress[s];
            j.status = o0_encode_start(j.in, j.in_size, j.out, j.out_cap, &pr);
            if (j.status != Status::ok) {
                settle(j);
                continue;
            }
            w.job[s] = &j;
            if (pr.body_left / 4 < MIN_RUN) {
                finish(s);
                continue;
            }
            for (unsigned v = 0; v < 256; ++v) w.table[s].e[v] = lane_entry(pr.enc[v]);
            for (unsigned k = 0; k < 4; ++k) w.lanes.x[4 * s + k] = pr.x[k];
            w.lanes.src[s] = pr.in + pr.body_left;
            w.lanes.p[s] = pr.p;
            ++active;
            return;
        }
        w.job[s] = nullptr;
        for (unsigned k = 0; k < 4; ++k) w.lanes.x[4 * s + k] = STATE_LOW;
        for (LaneEntry& e : w.table[s].e) e = lane_entry(IDLE_ENTRY);
        make_idle(s);
    };

    for (unsigned s = 0; s < Blocks; ++s) fill(s);
    while (active >= MIN_ACTIVE) {
        uint32_t run = MAX_RUN;
        for (unsigned s = 0; s < Blocks; ++s) {
            if (w.job[s] == nullptr) continue;
            const uint32_t steps = w.progress[s].body_left / 4;
            if (steps < run) run = steps;
        }
        Kernel(w.lanes, run);
        for (unsigned s = 0; s < Blocks; ++s) {
            if (w.job[s] == nullptr) {
                make_idle(s);
                continue;
            }
            O0EncodeProgress& pr = w.progress[s];
            for (unsigned k = 0; k < 4; ++k) pr.x[k] = static_cast<CoderState>(w.lanes.x[4 * s + k]);
            pr.p = w.lanes.p[s];
            pr.body_left -= 4 * run;
            if (pr.body_left / 4 >= MIN_RUN) continue;
            finish(s);
            --active;
            fill(s);
        }
    }
    for (unsigned s = 0; s < Blocks; ++s) {
        if (w.job[s] == nullptr) continue;
        O0EncodeProgress& pr = w.progress[s];
        for (unsigned k = 0; k < 4; ++k) pr.x[k] = static_cast<CoderState>(w.lanes.x[4 * s + k]);
        pr.p = w.lanes.p[s];
        finish(s);
    }
    return first;
}

#endif

// The shuffles of SHED_SHUFFLE, built at compile time: state 0's bytes
// come first in memory (its second byte below its first), state 3's last,
// and the whole ends at byte 7. A pick of 0x80 (0x88 in the high half)
// gives a zero byte, which lands below the step's output and is
// overwritten by the bytes after.
constexpr ShedShuffle make_shed_shuffle() {
    ShedShuffle t{};
    for (unsigned idx = 0; idx < 256; ++idx) {
        uint8_t seq[8] = {};
        unsigned len = 0;
        for (unsigned k = 0; k < 4; ++k) {
            const bool one = (idx >> k) & 1, two = (idx >> (k + 4)) & 1;
            if (one && two) seq[len++] = static_cast<uint8_t>(2 * k + 1);
            if (one) seq[len++] = static_cast<uint8_t>(2 * k);
        }
        for (unsigned d = 0; d < 8; ++d) {
            t.pick[0][idx][d] = d + len < 8 ? 0x80 : seq[d + len - 8];
            t.pick[1][idx][d] = static_cast<uint8_t>(t.pick[0][idx][d] + 8);
        }
        t.count[idx] = static_cast<uint8_t>(len);
    }
    return t;
}

}  // namespace

alignas(64) constexpr ShedShuffle SHED_SHUFFLE = make_shed_shuffle();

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
#if defined(QUARVEL_HAVE_X86_KERNELS)
        case O0Encoder::avx512:
            return encode_lanes<ENC_AVX512_BLOCKS, o0_encode_kernel_avx512>(jobs, count);
        case O0Encoder::avx2: return encode_lanes<ENC_AVX2_BLOCKS, o0_encode_kernel_avx2>(jobs, count);
#endif
        default: return encode_scalar(jobs, count);
    }
}

Status encode_O0_blocks(O0EncodeJob* jobs, size_t count) {
    return encode_O0_blocks_with(current_o0_encoder(), jobs, count);
}

}  // namespace quarvel
