// The batch decoder's kernels at the edges of what they may read, each
// variant forced in turn, against the one-block decoder:
//
// - the last unchecked step of a lane, with every remainder of its block's
//   stream (0 to 15 bytes) left behind it. Blocks of valid data take in far
//   less than the 8 bytes a step may, so their lanes hand back with a
//   hundred bytes or more to spare and never meet the bound; these blocks
//   are built to take in exactly 8 bytes at every step, so that the
//   kernel's count of unchecked steps is spent to the byte, and one step
//   too many reads past the block into an unreadable page.
// - idle lanes held idle for a million steps while the others run. An idle
//   lane must take in nothing; one that decodes anyway walks its cursor off
//   its 8-byte window, a constant of the library, which AddressSanitizer
//   reports at once. A plain build crashes only where the walk leaves the
//   program's mapped data, which it need not: there the check is the
//   sanitizer build's.
//
// Each case runs in a child process under a time and memory limit, so that
// a crash or a hang fails that case alone, by name.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "batch_util.h"

namespace {

using quarvel::O0Decoder;

// ---------------------------------------------------------------------------
// Blocks that take in 8 bytes at every step

// The table of the blocks below: 'a' to 'p' with frequency 1 each, in slots
// 0 to 15; slots 16 to 4095 belong to no symbol (frequency 0, bias 0).
const uint8_t kSixteenOfOne[] = {
    0x61, 0x01,        // 'a', frequency 1: slot 0
    0x62, 0x0E, 0x01,  // 'b', the first of a run of 14 more members ('c' to 'p'), frequency 1: slot 1
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,  // 'c' to 'i', frequency 1 each: slots 2 to 8
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,  // 'j' to 'p': slots 9 to 15
    0x00,                                      // end of the table
};

// An order-0 block recording n symbols, with the table above and a stream
// of stream_bytes bytes after its states, built so that every state takes
// in two bytes at every symbol until the stream runs out:
//
// - a state at a slot of no symbol decodes to 0 and takes in two bytes,
//   becoming the pair P = b0 << 8 | b1 it took;
// - a state P at a slot of one of the sixteen (b0 & 0x0F == 0, b1 < 16)
//   decodes to P >> 12, below 16, and takes in two bytes too, becoming
//   below 2^20 with the slot of the pair it took.
//
// So the pairs each state takes alternate: one of the sixteen's slots at
// even steps (and from the states as stored, slot 16 or above), no
// symbol's slot at odd ones. The stream's pairs lie in the order the states
// read them, state 0 first, 8 bytes a step. No such block is valid: its
// states never come back to 2^23, and the one-block decoder ends it as
// corrupt, at the step where its stream runs out or at the final check;
// every byte it writes on the way must come out of a batch the same.
Bytes tight_block(uint32_t n, size_t stream_bytes, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(4);
    quarvel::store_u32le(b.data(), n);  // raw_length
    b.insert(b.end(), std::begin(kSixteenOfOne), std::end(kSixteenOfOne));
    for (int j = 0; j < 4; ++j) {  // the states: below 2^16, at a slot of no symbol
        const uint32_t x = (rng() & 0xFF00u) | 0x10u | (rng() & 0xEFu);
        b.insert(b.end(), {static_cast<uint8_t>(x), static_cast<uint8_t>(x >> 8), 0, 0});
    }
    for (size_t k = 0; k < stream_bytes; ++k) {
        const size_t step = k / quarvel::MAX_BYTES_PER_STEP;
        const bool second = k % 2 == 1;
        uint8_t v = static_cast<uint8_t>(rng());
        if (step % 2 == 0) v = second ? v & 0x0F : v & 0xF0;  // one of the sixteen's slots
        else if (second) v |= 0x10;                             // no symbol's slot
        b.push_back(v);
    }
    return b;
}

constexpr size_t kTightHead = 4 + sizeof kSixteenOfOne + quarvel::STATES_SIZE;

BatchCase tight_case(uint32_t n, size_t stream_bytes, uint32_t seed) {
    return {tight_block(n, stream_bytes, seed), 0, n};
}

// ---------------------------------------------------------------------------
// Each case in a child process

#if defined(QUARVEL_TEST_UNDER_EMULATOR) || defined(QUARVEL_TEST_UNDER_TSAN)
constexpr bool kLimitAddressSpace = false;  // the limit would bind the emulator or the runtime
#else
constexpr bool kLimitAddressSpace = true;
#endif

// What became of a case run in a child: its exit status, or the signal
// that ended it (SIGSEGV for a read into a guard page, SIGALRM for a hang).
struct ChildEnd {
    int status = -1;
    int signal = 0;
};

std::ostream& operator<<(std::ostream& os, const ChildEnd& e) {
    if (e.signal != 0) return os << "killed by signal " << e.signal << " (" << strsignal(e.signal) << ")";
    return os << "exit status " << e.status;
}

// The child's exit status when a block ended otherwise than alone; a
// sanitizer's report ends it with another (1).
constexpr int kMismatch = 3;

// Runs f in a child that may take at most `seconds` and grow its address
// space by at most `room` bytes; f returns the count of blocks that ended
// otherwise than alone.
ChildEnd in_child(unsigned seconds, size_t room, const std::function<size_t()>& f) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(seconds);
        if (kLimitAddressSpace && !limit_address_space(room)) _exit(100);
        const size_t bad = f();
        _exit(bad == 0 ? 0 : kMismatch);
    }
    ChildEnd e;
    int wstatus = 0;
    if (pid < 0 || waitpid(pid, &wstatus, 0) != pid) return e;
    if (WIFEXITED(wstatus)) e.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) e.signal = WTERMSIG(wstatus);
    return e;
}

// The count of the cases' blocks that a batch with decoder d ends
// otherwise than the one-block decoder: status, lengths or any byte of the
// output buffer. Every input and output ends at an unreadable page.
size_t batch_mismatches(O0Decoder d, const std::vector<BatchCase>& cases) {
    const std::vector<Outcome> got = batch_outcomes(d, cases);
    size_t bad = 0;
    for (size_t k = 0; k < cases.size(); ++k) bad += !(got[k] == scalar_outcome(cases[k]));
    return bad;
}

void expect_in_child(O0Decoder d, const std::string& what, const std::vector<BatchCase>& cases,
                     unsigned seconds, size_t room) {
    const ChildEnd e = in_child(seconds, room, [&] { return batch_mismatches(d, cases); });
    EXPECT_TRUE(e.signal == 0 && e.status == 0)
        << quarvel::o0_decoder_name(d) << ", " << what << ": " << e
        << (e.status == kMismatch ? " (a block ended otherwise than alone)" : "");
}

class BatchBounds : public testing::TestWithParam<O0Decoder> {};

// ---------------------------------------------------------------------------
// The last step of a lane, every remainder of its stream behind it

// Which bound ends the lanes' last run: the stream's bytes (the block
// records far more symbols than its stream holds), or its symbols as well
// (the block records just the whole steps its stream holds, and a few more
// for the states of its tail).
enum class Bound { bytes, symbols };

struct TailCase {
    size_t remainder;  // bytes of the stream left behind the last unchecked step, 0 to 15
    uint32_t tail;     // symbols of the last, partial step: n % 4
    Bound bound;
    size_t steps;      // whole steps the lanes take in the kernel
};

std::string tail_name(const TailCase& c) {
    return std::to_string(c.remainder) + " bytes left, " + std::to_string(c.tail) + " tail symbols, bound by " +
           (c.bound == Bound::bytes ? "bytes" : "symbols") + ", " + std::to_string(c.steps) + " steps";
}

// Eight blocks, one a lane, that the kernel runs in one call of c.steps
// steps to their last unchecked one: the blocks in `lanes` leave c.remainder
// bytes behind it. A remainder below 8 is each block's own bound, all eight
// spent at once; one of 8 to 15 is one step more than the run, which the
// other blocks (their streams whole steps long) end first.
std::vector<BatchCase> tail_batch(const TailCase& c, const std::vector<unsigned>& lanes) {
    std::vector<BatchCase> batch;
    for (unsigned lane = 0; lane < 8; ++lane) {
        const bool tested = std::find(lanes.begin(), lanes.end(), lane) != lanes.end();
        const size_t whole = c.remainder < 8 || !tested ? c.steps : c.steps + 1;
        const size_t left = tested ? c.remainder % 8 : 0;
        const size_t stream = quarvel::MAX_BYTES_PER_STEP * whole + left;
        const uint32_t symbols = static_cast<uint32_t>(4 * c.steps + c.tail);
        const uint32_t n = c.bound == Bound::bytes ? symbols + 4096 : symbols;
        batch.push_back(tight_case(n, stream, 100 * lane + static_cast<uint32_t>(c.remainder)));
    }
    return batch;
}

std::vector<TailCase> tail_cases() {
    std::vector<TailCase> cases;
    for (size_t remainder = 0; remainder < 16; ++remainder)
        for (uint32_t tail = 0; tail < 4; ++tail)
            for (const Bound bound : {Bound::bytes, Bound::symbols})
                // 40 to 43 steps: past the lanes' minimum run of 16, and
                // every count of steps after the last whole four.
                cases.push_back({remainder, tail, bound, 40 + (remainder + tail) % 4});
    return cases;
}

TEST_P(BatchBounds, EveryRemainderOfAStreamAfterTheLastUncheckedStep) {
    // The blocks themselves: their streams are what the names say, and the
    // kernel's lanes hold every one from its first step to its last
    // unchecked one. (In a child too: a fault at this bound crashes here.)
    const O0Decoder d = GetParam();
    const std::vector<BatchCase> probe = tail_batch({0, 0, Bound::bytes, 40}, {0, 1, 2, 3, 4, 5, 6, 7});
    ASSERT_EQ(probe[0].block.size(), kTightHead + 8 * 40);
    // Alone, each decodes its 40 steps' 160 symbols and the first of the
    // next, whose bytes are not there: 8 bytes a step, to the last.
    for (const BatchCase& c : probe) {
        const Outcome alone = scalar_outcome(c);
        EXPECT_EQ(alone.status, quarvel::Status::corrupt);
        EXPECT_EQ(std::count_if(alone.out.begin(), alone.out.end(), [](uint8_t v) { return v != kUnwritten; }),
                  161);
    }
    const ChildEnd e = in_child(30, size_t{256} << 20, [&] {
        const std::vector<Outcome> got = batch_outcomes(d, probe);
        size_t bad = 0;
        for (const Outcome& o : got)
            bad += o.status != quarvel::Status::corrupt || o.lane_symbols != (d == O0Decoder::scalar ? 0u : 4u * 40);
        return bad;
    });
    EXPECT_TRUE(e.signal == 0 && e.status == 0) << "the kernel does not take each tight block to its bound: " << e;

    for (const TailCase& c : tail_cases()) {
        if (c.remainder < 8) {
            expect_in_child(d, tail_name(c) + ", every lane", tail_batch(c, {0, 1, 2, 3, 4, 5, 6, 7}), 30,
                            size_t{256} << 20);
        } else {
            expect_in_child(d, tail_name(c) + ", even lanes", tail_batch(c, {0, 2, 4, 6}), 30, size_t{256} << 20);
            expect_in_child(d, tail_name(c) + ", odd lanes", tail_batch(c, {1, 3, 5, 7}), 30, size_t{256} << 20);
        }
    }
}

// Tight blocks among blocks of valid data, in lanes taken mid-batch: a
// tight block's bound is the shortest, so that the run ends at its
// stream's last whole step with its remainder (each of 0 to 7 over these
// lengths) behind it, while the valid blocks beside it run on and, at the
// batch's end, beside idle lanes.
TEST_P(BatchBounds, TightBlocksAmongValidOnesEndAsAlone) {
    const O0Decoder d = GetParam();
    for (size_t stream = 128; stream < 128 + 32; ++stream) {
        std::vector<BatchCase> batch;
        for (unsigned k = 0; k < 12; ++k) {
            if (k % 3 == 1) {
                batch.push_back(tight_case(1u << 12, stream + 8 * k, static_cast<uint32_t>(stream + k)));
            } else {
                const Bytes plain = random_bytes(3000 + 211 * k, k);
                batch.push_back({compress_at(0, plain), 0, static_cast<uint32_t>(plain.size())});
            }
        }
        expect_in_child(d, std::to_string(stream) + " bytes of tight stream", batch, 30, size_t{256} << 20);
    }
}

// ---------------------------------------------------------------------------
// Idle lanes held idle across many steps

// A block of valid data that the kernel runs for about a step every four
// of its n symbols: three letters take some 1.6 bits a symbol, so that its
// stream holds far more than its steps' bound long before it runs out.
BatchCase long_case(uint32_t n, uint32_t seed) {
    Bytes plain = random_bytes(n, seed);
    for (auto& v : plain) v = static_cast<uint8_t>('a' + v % 3);
    return {compress_at(0, plain), 0, n};
}

struct IdleCase {
    const char* name;
    std::function<std::vector<BatchCase>()> batch;
};

constexpr uint32_t kLong = 1u << 22;  // a million steps

const IdleCase kIdle[] = {
    // Lane 0's block of random bytes leaves after a few thousand steps; its
    // lane stays idle for the million the seven others take.
    {"one short block, seven long ones",
     [] {
         const Bytes plain = random_bytes(20000, 1);
         std::vector<BatchCase> b{{compress_at(0, plain), 0, static_cast<uint32_t>(plain.size())}};
         for (uint32_t k = 1; k < 8; ++k) b.push_back(long_case(kLong, k));
         return b;
     }},
    // Two lanes idle, the least the kernel runs with, one after a tight
    // block and one after a valid one, in different groups of lanes.
    {"two short blocks, six long ones",
     [] {
         std::vector<BatchCase> b;
         for (uint32_t k = 0; k < 8; ++k) {
             if (k == 2) b.push_back(tight_case(4096, 8 * 24, 2));
             else if (k == 5) b.push_back({compress_at(0, random_bytes(20000, 5)), 0, 20000});
             else b.push_back(long_case(kLong, k));
         }
         return b;
     }},
    // One block much longer than the rest of a batch of sixteen: the lanes
    // go idle one by one as the others end, the kernel stopping when fewer
    // than it runs with are left.
    {"one block much longer than fifteen others",
     [] {
         std::vector<BatchCase> b{long_case(1u << 21, 9)};
         for (uint32_t k = 1; k < 16; ++k)
             b.push_back(k % 4 == 0 ? tight_case(4096, 8 * (16 + 3 * k) + k % 8, k) : long_case(60000 + 9000 * k, k));
         return b;
     }},
    // Forty blocks of lengths that all differ, tight and valid, ending at
    // different steps: lanes refilled many times, then emptied in turn.
    {"forty blocks of many lengths",
     [] {
         std::vector<BatchCase> b;
         for (uint32_t k = 0; k < 40; ++k)
             b.push_back(k % 5 == 2 ? tight_case(1u << 14, 8 * (16 + 37 * k % 200) + k % 16, k)
                                    : long_case(5000 + 104729 * k % 400000, k));
         return b;
     }},
};

TEST_P(BatchBounds, IdleLanesHeldIdleAcrossManyStepsReadNothing) {
    const O0Decoder d = GetParam();
    for (const IdleCase& c : kIdle) expect_in_child(d, c.name, c.batch(), 120, size_t{512} << 20);
}

std::string variant_name(const testing::TestParamInfo<O0Decoder>& info) {
    return quarvel::o0_decoder_name(info.param);
}

INSTANTIATE_TEST_SUITE_P(Variants, BatchBounds, testing::ValuesIn(machine_decoders()), variant_name);

}  // namespace
