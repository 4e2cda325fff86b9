/*
 * Measures the order-0 block encoders against each other on batches of blocks and prints a row per
 * input and encoder. Each input is cut into jobs once, and the same batch is then coded by every
 * encoder in every repetition, overwriting the same output buffers. After each pass the blocks are
 * coded again one by one, and any difference ends the program, so printed speeds belong to
 * encoders whose output matched.
 */
#include "encoders.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "codec.h"
#include "coders.h"  // fail()
#include "order0_encode.h"

namespace quarvel_bench {

namespace {

using Clock = std::chrono::steady_clock;

const char* const ROW_INPUTS[] = {"text-repeated", "code", "quality", "random"};
constexpr size_t BLOCK = 262144;

// The input's blocks as jobs, each with an output buffer of its bound.
struct Batch {
    // Jobs hold raw pointers into the input and into outs, so both must outlive them, and a copied
    // Batch would still point at the buffers of the first.
    std::vector<quarvel::O0EncodeJob> jobs;
    std::vector<std::vector<uint8_t>> outs;
};

Batch make_batch(const Input& in) {
    Batch b;
    // The last block takes what is left: 600000 bytes give blocks of 262144, 262144 and 75712.
    for (size_t at = 0; at < in.bytes.size(); at += BLOCK) {
        const size_t n = std::min(BLOCK, in.bytes.size() - at);
        // Growing outs moves the inner vectors but not their heap storage, so pointers already
        // stored in earlier jobs stay valid.
        b.outs.emplace_back(quarvel::compress_bound_O0(n));
        b.jobs.push_back(quarvel::O0EncodeJob{in.bytes.data() + at, static_cast<uint32_t>(n), b.outs.back().data(),
                                              b.outs.back().size(), quarvel::Status::ok, 0, 0});
    }
    return b;
}

// Seconds to code the whole batch with encoder e; the blocks are checked
// against the one-block encoder's outside the timing.
double time_encode(quarvel::O0Encoder e, Batch& b, const Input& in) {
    const Clock::time_point start = Clock::now();
    if (quarvel::encode_O0_blocks_with(e, b.jobs.data(), b.jobs.size()) != quarvel::Status::ok)
        fail("%s: the %s encoder failed", in.name.c_str(), quarvel::o0_encoder_name(e));
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<uint8_t> alone;
    for (const quarvel::O0EncodeJob& j : b.jobs) {
        alone.resize(j.out_cap);
        uint32_t len = 0;
        // Lengths are compared before the bytes, so memcmp runs only when both encodings are len
        // bytes long.
        if (quarvel::compress_O0(j.in, j.in_size, alone.data(), alone.size(), &len) != quarvel::Status::ok ||
            len != j.out_len || std::memcmp(alone.data(), j.out, len) != 0)
            fail("%s: the %s encoder codes a block otherwise than alone", in.name.c_str(), quarvel::o0_encoder_name(e));
    }
    return secs;
}

}  // namespace

void run_encoder_rows(const Settings& s, const std::vector<Input>& corpus) {
    std::vector<quarvel::O0Encoder> encoders;
    // Needs enumerators without gaps from 0 to the best; the one at 0 is the baseline for the
    // ratios.
    for (int e = 0; e <= static_cast<int>(quarvel::best_o0_encoder()); ++e)
        encoders.push_back(static_cast<quarvel::O0Encoder>(e));
    std::printf("\n== order-0 block encoding by encoder: the input's 262144-byte blocks as one batch, each\n");
    std::printf("   variant this CPU has forced in turn, interleaved in every repetition; MB/s (best,\n");
    std::printf("   median), and the median of each repetition's ratio to the scalar encoder\n");
    std::printf("%-16s %-8s %9s %9s %9s\n", "input", "encoder", "best", "median", "vs scalar");
    for (const char* name : ROW_INPUTS) {
        if (!s.filter.empty() && s.filter != name) continue;
        const Input in = generate(name, s.generated_size, corpus);
        if (in.bytes.empty()) {
            std::printf("%-16s skipped (%s)\n", name, in.origin.c_str());
            continue;
        }
        Batch b = make_batch(in);
        std::vector<std::vector<double>> secs(encoders.size());
        for (size_t e = 0; e < encoders.size(); ++e) time_encode(encoders[e], b, in);  // one untimed pass each
        // The encoder is an argument here, so there is no setting to restore afterwards.
        for (unsigned rep = 0; rep < s.reps; ++rep)
            for (size_t e = 0; e < encoders.size(); ++e) secs[e].push_back(time_encode(encoders[e], b, in));
        const double mb = static_cast<double>(in.bytes.size()) / 1e6;
        for (size_t e = 0; e < encoders.size(); ++e) {
            std::vector<double> t = secs[e], ratio;
            // Divides times of the same repetition, which is why only the copy t is sorted: 0.040
            // s for the baseline against 0.016 s gives 2.50x.
            for (unsigned rep = 0; rep < s.reps; ++rep) ratio.push_back(secs[0][rep] / secs[e][rep]);
            std::sort(t.begin(), t.end());
            std::sort(ratio.begin(), ratio.end());
            std::printf("%-16s %-8s %9.0f %9.0f %8.2fx\n", e == 0 ? name : "", quarvel::o0_encoder_name(encoders[e]),
                        mb / t.front(), mb / t[t.size() / 2], ratio[ratio.size() / 2]);
        }
    }
}

}  // namespace quarvel_bench
