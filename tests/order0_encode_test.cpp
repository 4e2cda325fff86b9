// The batch encoder over every variant this CPU has, each forced in turn:
// every block's bytes, length and status as compress_O0 gives them alone,
// for a table of block shapes, every batch size, ragged and equal lengths,
// with each input fenced by unreadable pages on both sides and each output
// ending at one.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "guard_page.h"
#include "order0_encode.h"
#include "order0_encode_lanes.h"
#include "test_util.h"

namespace {

using quarvel::O0EncodeJob;
using quarvel::O0Encoder;
using quarvel::Status;

// Every encoder variant the CPU has, scalar first.
std::vector<O0Encoder> machine_encoders() {
    std::vector<O0Encoder> all;
    for (int e = 0; e <= static_cast<int>(quarvel::best_o0_encoder()); ++e) all.push_back(static_cast<O0Encoder>(e));
    return all;
}

// Bytes placed right after an unreadable page, or right before one: a
// read even one byte before the first or past the last crashes.
class Fenced {
public:
    Fenced(const Bytes& bytes, bool at_end) : size_(bytes.size()) {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t pages = size_ / page_ + 1;
        map_size_ = (pages + 2) * page_;
        void* m = mmap(nullptr, map_size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) return;
        map_ = static_cast<uint8_t*>(m);
        if (mprotect(map_ + page_, pages * page_, PROT_READ | PROT_WRITE) != 0) return;
        data_ = at_end ? map_ + (pages + 1) * page_ - size_ : map_ + page_;
        if (size_ > 0) std::memcpy(data_, bytes.data(), size_);
    }
    Fenced(const Fenced&) = delete;
    Fenced& operator=(const Fenced&) = delete;
    ~Fenced() {
        if (map_ != nullptr) munmap(map_, map_size_);
    }
    const uint8_t* data() const { return data_; }

private:
    uint8_t* map_ = nullptr;
    uint8_t* data_ = nullptr;
    size_t size_ = 0, page_ = 0, map_size_ = 0;
};

Bytes letters(size_t n, uint32_t seed, unsigned alphabet) {
    Bytes b = random_bytes(n, seed);
    for (auto& v : b) v = static_cast<uint8_t>('a' + v % alphabet);
    return b;
}

Bytes prose(size_t n) {
    const std::string w = "a lamplighter walks the quay at six and counts the lamps he has not lit yet. ";
    Bytes b;
    while (b.size() < n) b.insert(b.end(), w.begin(), w.end());
    b.resize(n);
    return b;
}

// Mostly one value with a sprinkling of rare ones: the rare symbols'
// frequency of 1 to 3 makes their states shed two bytes at once.
Bytes skewed(size_t n, uint32_t seed) {
    Bytes b = random_bytes(n, seed);
    for (auto& v : b) v = v < 4 ? v : 'z';
    return b;
}

// The shapes of input a block may have, by kind.
struct Kind {
    const char* name;
    Bytes (*make)(size_t n, uint32_t seed);
};
const Kind kKinds[] = {
    {"prose", [](size_t n, uint32_t) { return prose(n); }},
    {"random", random_bytes},
    {"code", code_like_bytes},
    {"three letters", [](size_t n, uint32_t s) { return letters(n, s, 3); }},
    {"one symbol", [](size_t n, uint32_t) { return Bytes(n, 'q'); }},
    {"forty letters", [](size_t n, uint32_t s) { return letters(n, s, 40); }},
    {"skewed", skewed},
    {"all values", [](size_t n, uint32_t) {
         Bytes b(n);
         for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7);
         return b;
     }},
};
constexpr unsigned kKindCount = sizeof kKinds / sizeof kKinds[0];

// Lengths around every boundary the lanes meet: none, a tail only, the
// tiny blocks, the shortest run a lane takes, odd and whole blocks up to
// the frame's block size.
const size_t kLengths[] = {0,  1,  2,   3,   4,   5,    7,    8,     9,     15,     16,     17,
                           63, 64, 65,  67,  68,  127,  255,  1000,  4095,  4099,   20001,  65536,
                           65539, 262143, 262144};

struct Job {
    Bytes in;
    size_t cap;
    std::string what;
};

Job make_job(unsigned kind, size_t n, uint32_t seed) {
    const Kind& k = kKinds[kind % kKindCount];
    return {k.make(n, seed), quarvel::compress_bound_O0(n), std::string(k.name) + " of " + std::to_string(n)};
}

// What encoding one block gives: the status, on ok the length, and the
// whole output buffer (first filled with 0xA5).
struct Outcome {
    Status status;
    uint32_t out_len;
    Bytes out;
    uint32_t lane_symbols;
    bool operator==(const Outcome& o) const {
        return status == o.status && out == o.out && (status != Status::ok || out_len == o.out_len);
    }
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << "status " << static_cast<int>(o.status) << ", out_len " << o.out_len;
}

constexpr uint8_t kUnwritten = 0xA5;

Outcome alone(const Job& j) {
    Outcome o{Status::ok, 0, Bytes(j.cap, kUnwritten), 0};
    o.status = quarvel::compress_O0(j.in.data(), static_cast<uint32_t>(j.in.size()), o.out.data(), j.cap, &o.out_len);
    return o;
}

// The jobs encoded as one batch with encoder e, each input fenced and
// each output ending at an unreadable page; *first the call's result.
std::vector<Outcome> batch(O0Encoder e, const std::vector<Job>& jobs, bool input_at_end, Status* first = nullptr) {
    std::vector<std::unique_ptr<Fenced>> ins;
    std::vector<std::unique_ptr<GuardedBytes>> outs;
    std::vector<O0EncodeJob> batch;
    for (const Job& j : jobs) {
        ins.push_back(std::make_unique<Fenced>(j.in, input_at_end));
        outs.push_back(std::make_unique<GuardedBytes>(j.cap));
        if (ins.back()->data() == nullptr || !outs.back()->ok()) ADD_FAILURE() << "no fenced memory";
        if (j.cap > 0) std::memset(outs.back()->data(), kUnwritten, j.cap);
        batch.push_back(O0EncodeJob{ins.back()->data(), static_cast<uint32_t>(j.in.size()), outs.back()->data(), j.cap,
                                    Status::out_of_memory, 0xDEADBEEF, 0xDEADBEEF});
    }
    const Status s = quarvel::encode_O0_blocks_with(e, batch.data(), batch.size());
    if (first != nullptr) *first = s;
    std::vector<Outcome> got;
    for (size_t k = 0; k < jobs.size(); ++k) {
        const uint8_t* const out = outs[k]->data();
        got.push_back(Outcome{batch[k].status, batch[k].out_len, Bytes(out, out + jobs[k].cap), batch[k].lane_symbols});
    }
    return got;
}

class EncodeBatch : public testing::TestWithParam<O0Encoder> {};

size_t expect_as_alone(O0Encoder e, const std::vector<Job>& jobs, const std::string& how, bool input_at_end) {
    const std::vector<Outcome> got = batch(e, jobs, input_at_end);
    size_t in_lanes = 0;
    for (size_t k = 0; k < jobs.size(); ++k) {
        EXPECT_EQ(got[k], alone(jobs[k])) << how << ": " << jobs[k].what << ", job " << k << " of " << jobs.size();
        if (e == O0Encoder::scalar) {
            EXPECT_EQ(got[k].lane_symbols, 0u) << how << ": " << jobs[k].what;
        }
        EXPECT_LE(got[k].lane_symbols, jobs[k].in.size()) << how << ": " << jobs[k].what;
        in_lanes += got[k].lane_symbols;
    }
    return in_lanes;
}

TEST_P(EncodeBatch, EveryShapeCodesAsAlone) {
    std::vector<Job> all;
    for (size_t n : kLengths)
        for (unsigned kind = 0; kind < kKindCount; ++kind)
            all.push_back(make_job(kind, n, static_cast<uint32_t>(n * 31 + kind)));
    std::mt19937 rng(5);
    const size_t in_lanes = expect_as_alone(GetParam(), all, "in order", true);
    if (GetParam() != O0Encoder::scalar) {
        EXPECT_GT(in_lanes, all.size() * 1000) << "the kernel coded too little";
    }
    std::shuffle(all.begin(), all.end(), rng);
    expect_as_alone(GetParam(), all, "shuffled, inputs after a guard page", false);
    std::stable_sort(all.begin(), all.end(), [](const Job& a, const Job& b) { return a.in.size() > b.in.size(); });
    expect_as_alone(GetParam(), all, "longest first", true);
}

// Every batch size from one block to more than three lanes' worth, of
// equal and of ragged lengths; eight or sixteen equal blocks fill the
// lanes in one or two waves and go through the kernel for all but their
// last groups.
TEST_P(EncodeBatch, EveryBatchSize) {
    for (size_t count = 1; count <= 27; ++count) {
        std::vector<Job> equal, ragged;
        for (size_t k = 0; k < count; ++k) {
            equal.push_back(make_job(static_cast<unsigned>(k), 30000, static_cast<uint32_t>(k)));
            ragged.push_back(make_job(static_cast<unsigned>(k), 3 + 7919 * k % 50000, static_cast<uint32_t>(k)));
        }
        const std::vector<Outcome> got = batch(GetParam(), equal, true);
        for (size_t k = 0; k < count; ++k) {
            EXPECT_EQ(got[k], alone(equal[k])) << count << " blocks: " << k;
            if (GetParam() != O0Encoder::scalar && (count == 8 || count == 16)) {
                EXPECT_GE(got[k].lane_symbols, 29000u) << count << " blocks: " << k;
            }
        }
        expect_as_alone(GetParam(), ragged, std::to_string(count) + " ragged blocks", true);
    }
}

// Jobs the encoder refuses, among ones it codes: each ends as alone, the
// others unharmed, and the call returns the first refusal.
TEST_P(EncodeBatch, RefusedJobsEndAsAloneAndTheFirstIsReturned) {
    std::vector<Job> jobs;
    for (unsigned k = 0; k < 20; ++k) {
        Job j = make_job(k, 20000 + 1000 * k, k);
        if (k == 7 || k == 13) j.cap -= 1;  // output_too_small, nothing written
        jobs.push_back(j);
    }
    Status first = Status::ok;
    const std::vector<Outcome> got = batch(GetParam(), jobs, true, &first);
    for (size_t k = 0; k < jobs.size(); ++k) {
        EXPECT_EQ(got[k], alone(jobs[k])) << "job " << k;
        EXPECT_EQ(got[k].status, k == 7 || k == 13 ? Status::output_too_small : Status::ok) << "job " << k;
    }
    EXPECT_EQ(first, Status::output_too_small);

    // Too large: refused before a byte of it is read.
    uint8_t byte = 0;
    uint8_t out[16];
    O0EncodeJob big{&byte, quarvel::MAX_INPUT + 1, out, sizeof out, Status::ok, 0, 0};
    EXPECT_EQ(quarvel::encode_O0_blocks_with(GetParam(), &big, 1), Status::input_too_large);
    EXPECT_EQ(big.status, Status::input_too_large);
    EXPECT_EQ(quarvel::encode_O0_blocks_with(GetParam(), nullptr, 0), Status::ok);
}

// Threads coding batches at once (as the writer's workers do), each with
// the lanes' working memory of its own: every block as alone. The threads
// start together and code long batches, so that they overlap.
TEST_P(EncodeBatch, BatchesOnSeveralThreadsAtOnceCodeAsAlone) {
    constexpr unsigned kThreads = 4;
    std::vector<std::vector<Job>> jobs(kThreads);
    std::vector<std::vector<Bytes>> outs(kThreads);
    std::vector<std::vector<O0EncodeJob>> batches(kThreads);
    for (unsigned t = 0; t < kThreads; ++t) {
        for (unsigned k = 0; k < 24; ++k) jobs[t].push_back(make_job(t + k, 100000 + 3000 * k, 100 * t + k));
        for (const Job& j : jobs[t]) outs[t].emplace_back(j.cap, kUnwritten);
        for (size_t k = 0; k < jobs[t].size(); ++k)
            batches[t].push_back(O0EncodeJob{jobs[t][k].in.data(), static_cast<uint32_t>(jobs[t][k].in.size()),
                                             outs[t][k].data(), jobs[t][k].cap, Status::out_of_memory, 0, 0});
    }
    std::atomic<unsigned> ready{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            quarvel::encode_O0_blocks_with(GetParam(), batches[t].data(), batches[t].size());
        });
    for (std::thread& th : threads) th.join();
    for (unsigned t = 0; t < kThreads; ++t)
        for (size_t k = 0; k < jobs[t].size(); ++k) {
            const Outcome want = alone(jobs[t][k]);
            EXPECT_EQ(batches[t][k].status, want.status) << "thread " << t << ": " << jobs[t][k].what;
            EXPECT_EQ(batches[t][k].out_len, want.out_len) << "thread " << t << ": " << jobs[t][k].what;
            EXPECT_TRUE(outs[t][k] == want.out) << "thread " << t << ": " << jobs[t][k].what;
        }
}

std::string variant_name(const testing::TestParamInfo<O0Encoder>& info) {
    return quarvel::o0_encoder_name(info.param);
}

INSTANTIATE_TEST_SUITE_P(Variants, EncodeBatch, testing::ValuesIn(machine_encoders()), variant_name);

TEST(BatchEncoder, ForcingAVariantTheCpuLacksGivesTheBestBelowIt) {
    const O0Encoder before = quarvel::current_o0_encoder();
    for (const O0Encoder e : {O0Encoder::scalar, O0Encoder::avx2, O0Encoder::avx512}) {
        const O0Encoder now = quarvel::set_o0_encoder(e);
        EXPECT_EQ(static_cast<int>(now), std::min(static_cast<int>(e), static_cast<int>(quarvel::best_o0_encoder())));
        EXPECT_EQ(quarvel::current_o0_encoder(), now);
    }
    quarvel::set_o0_encoder(before);
}

// One kernel step from states at every edge of the renormalisation (a
// state just below, at and above freq << 19, the limit of one byte, and
// freq << 27, the limit of two), against enc_put on the same states: the
// same states after, the same bytes below each cursor. Such states are
// rare in coded data (freq << 27 exactly, about one in 2^27), so the
// shapes above would not see a compare that is off by one.
template <unsigned Blocks>
void expect_steps_as_enc_put(void (*kernel)(quarvel::EncodeLanes<Blocks>&, uint32_t), const char* name) {
    using quarvel::CoderState;
    std::vector<CoderState> edges;
    std::vector<uint32_t> freqs = {1, 2, 3, 7, 15, 16, 17, 100, 2047, 2048, 4095};
    for (uint32_t f : freqs)
        for (uint64_t at : {uint64_t{f} << 19, uint64_t{f} << 27})
            for (int d = -1; d <= 1; ++d) {
                const uint64_t x = at + static_cast<uint64_t>(static_cast<int64_t>(d));
                if (x >= quarvel::STATE_LOW && x < (uint64_t{1} << 31)) edges.push_back(static_cast<CoderState>(x));
            }
    edges.push_back(quarvel::STATE_LOW);
    edges.push_back(0x7FFFFFFFu);

    std::mt19937 rng(3);
    auto tables = std::make_unique<quarvel::LaneTable[]>(Blocks);
    size_t cases = 0;
    for (uint32_t f : freqs)
        for (size_t start = 0; start < edges.size(); start += 4 * Blocks) {
            // Every value of block k has frequency f at its own cum.
            alignas(64) quarvel::EncodeLanes<Blocks> lanes{};
            std::vector<quarvel::EncodeEntry> entry(Blocks);
            std::vector<Bytes> in(Blocks), out(Blocks, Bytes(16, kUnwritten)), want(Blocks, Bytes(16, kUnwritten));
            for (unsigned k = 0; k < Blocks; ++k) {
                const uint32_t cum = rng() % (quarvel::TABLE_TOTAL - f + 1);
                entry[k] = quarvel::enc_entry_init(cum, f);
                for (auto& e : tables[k].e) e = quarvel::lane_entry(entry[k]);
                in[k] = random_bytes(4, static_cast<uint32_t>(start + k));
                for (unsigned j = 0; j < 4; ++j) lanes.x[4 * k + j] = edges[(start + 4 * k + j) % edges.size()];
                lanes.src[k] = in[k].data() + 4;
                lanes.p[k] = out[k].data() + 16;
            }
            lanes.tables = tables.get();
            std::vector<std::vector<CoderState>> x(Blocks);
            for (unsigned k = 0; k < Blocks; ++k)
                for (unsigned j = 0; j < 4; ++j) x[k].push_back(static_cast<CoderState>(lanes.x[4 * k + j]));
            kernel(lanes, 1);
            for (unsigned k = 0; k < Blocks; ++k) {
                uint8_t* p = want[k].data() + 16;
                for (int j = 3; j >= 0; --j) quarvel::enc_put(x[k][j], p, entry[k]);
                const size_t shed = static_cast<size_t>(want[k].data() + 16 - p);
                ASSERT_EQ(out[k].data() + 16 - lanes.p[k], static_cast<ptrdiff_t>(shed)) << name << ": freq " << f;
                EXPECT_EQ(Bytes(out[k].end() - static_cast<ptrdiff_t>(shed), out[k].end()),
                          Bytes(want[k].end() - static_cast<ptrdiff_t>(shed), want[k].end()))
                    << name << ": freq " << f << ", block " << k;
                for (unsigned j = 0; j < 4; ++j)
                    EXPECT_EQ(lanes.x[4 * k + j], x[k][j]) << name << ": freq " << f << ", state " << j;
                EXPECT_EQ(lanes.src[k], in[k].data()) << name;
                ++cases;
            }
        }
    EXPECT_GT(cases, 0u);
}

TEST(EncodeKernels, StepsAtTheRenormalisationEdgesAsEncPut) {
#if defined(__x86_64__) && defined(__GNUC__)
    if (quarvel::best_o0_encoder() >= O0Encoder::avx2)
        expect_steps_as_enc_put<quarvel::ENC_AVX2_BLOCKS>(quarvel::o0_encode_kernel_avx2, "avx2");
    if (quarvel::best_o0_encoder() >= O0Encoder::avx512)
        expect_steps_as_enc_put<quarvel::ENC_AVX512_BLOCKS>(quarvel::o0_encode_kernel_avx512, "avx512");
#else
    GTEST_SKIP() << "no vector encoder on this target";
#endif
}

}  // namespace
