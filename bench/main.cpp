// quarvel_bench: how fast our two orders code, and how small, next to
// zlib's Huffman-only coder and memcpy, on the shared corpus and on large
// generated inputs, all cut into the tool's 262144-byte blocks.
//
//   quarvel_bench [--corpus DIR] [--reps N] [--quick] [--filter NAME] [--variants]
//
// For each input every coder first makes a reference coding (its frames
// give the ratio), which must decode back to the input. Then each
// repetition runs the coders in turn, each timing whole passes over the
// input one way and then the other. Inside a timed pass every block is
// coded and compared with its counterpart (a compressed block with the
// reference payload, a decompressed one with the input), then released:
// the same work for every row, so the memcpy row is the floor of what the
// harness adds. Any difference stops the run with status 1.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "build_info.h"
#include "coders.h"
#include "decoders.h"
#include "encoders.h"
#include "entropy.h"
#include "inputs.h"
#include "report.h"

using namespace quarvel_bench;

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned QUICK_REPS = 3;
constexpr size_t QUICK_GENERATED_SIZE = 1u << 20;
constexpr double QUICK_MIN_SECONDS = 0.002;
constexpr double QUICK_WARM_UP_SECONDS = 0.2;
constexpr unsigned MAX_PASSES = 1000;  // per timing, whatever the input

[[noreturn]] void usage(int status) {
    std::fprintf(status == 0 ? stdout : stderr,
                 "usage: quarvel_bench [--corpus DIR] [--reps N] [--quick] [--filter NAME] [--variants]\n"
                 "  --corpus DIR   the corpus directory (default %s)\n"
                 "  --reps N       repetitions (default 5; %u with --quick)\n"
                 "  --quick        a smoke run: fewer repetitions, shorter timings and\n"
                 "                 %zu-byte generated inputs\n"
                 "  --filter NAME  run only the input called NAME: a corpus file name, or one\n"
                 "                 of the generated inputs (text-repeated code random quality one-byte)\n"
                 "  --variants     only the tables of the order-0 decoder and encoder variants\n",
                 QUARVEL_BENCH_DEFAULT_CORPUS, QUICK_REPS, QUICK_GENERATED_SIZE);
    std::exit(status);
}

Settings parse(int argc, char** argv) {
    Settings s;
    s.corpus_dir = QUARVEL_BENCH_DEFAULT_CORPUS;
    bool reps_given = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "quarvel_bench: %s needs a value\n", arg.c_str());
                usage(2);
            }
            return argv[++i];
        };
        if (arg == "--corpus") {
            s.corpus_dir = value();
        } else if (arg == "--reps") {
            const std::string v = value();
            char* end = nullptr;
            const long n = std::strtol(v.c_str(), &end, 10);
            if (v.empty() || *end != '\0' || n < 1 || n > 1000) {
                std::fprintf(stderr, "quarvel_bench: --reps takes a number from 1 to 1000\n");
                usage(2);
            }
            s.reps = static_cast<unsigned>(n);
            reps_given = true;
        } else if (arg == "--quick") {
            s.quick = true;
        } else if (arg == "--filter") {
            s.filter = value();
        } else if (arg == "--variants") {
            s.variants_only = true;
        } else if (arg == "--help" || arg == "-h") {
            usage(0);
        } else {
            std::fprintf(stderr, "quarvel_bench: unknown argument %s\n", arg.c_str());
            usage(2);
        }
    }
    if (s.quick) {
        if (!reps_given) s.reps = QUICK_REPS;
        s.generated_size = QUICK_GENERATED_SIZE;
        s.min_seconds = QUICK_MIN_SECONDS;
        s.warm_up_seconds = QUICK_WARM_UP_SECONDS;
    }
    return s;
}

// A coder's frames for one input, and where each block's payload lies.
struct Frames {
    std::vector<uint8_t> bytes;
    std::vector<Span> payloads;
};

size_t block_count(size_t n) { return (n + BLOCK_SIZE - 1) / BLOCK_SIZE; }
size_t block_length(size_t n, size_t k) { return std::min(BLOCK_SIZE, n - k * BLOCK_SIZE); }

size_t first_difference(const uint8_t* a, const uint8_t* b, size_t n) {
    size_t i = 0;
    while (i < n && a[i] == b[i]) ++i;
    return i;
}

[[noreturn]] void decoded_differs(size_t k, const uint8_t* got, const uint8_t* want, size_t m) {
    const size_t i = first_difference(got, want, m);
    fail("block %zu decodes wrongly: byte %zu of the input is %u, decoded %u", k,
         k * BLOCK_SIZE + i, want[i], got[i]);
}

// The untimed reference coding: frames as the tool writes them, each
// payload a copy of the coder's result.
Frames make_reference(Session& s, uint8_t tag, const uint8_t* in, size_t n) {
    Frames f;
    std::vector<size_t> offsets;
    for (size_t k = 0; k < block_count(n); ++k) {
        const Span p = s.compress_block(in + k * BLOCK_SIZE, block_length(n, k));
        if (p.size > UINT32_MAX) fail("a payload of %zu bytes does not fit a frame", p.size);
        f.bytes.push_back(tag);
        for (int i = 0; i < 4; ++i) f.bytes.push_back(static_cast<uint8_t>(p.size >> (8 * i)));
        offsets.push_back(f.bytes.size());
        f.bytes.insert(f.bytes.end(), p.data, p.data + p.size);
        s.done();
    }
    // Only now, the vector done growing, are the payload addresses final.
    for (size_t k = 0; k < offsets.size(); ++k) {
        const size_t end = k + 1 < offsets.size() ? offsets[k + 1] - FRAME_HEADER_SIZE
                                                  : f.bytes.size();
        f.payloads.push_back({f.bytes.data() + offsets[k], end - offsets[k]});
    }
    return f;
}

// The reference decoded once, untimed, before any timing may use it.
void check_reference(Session& s, const Frames& f, const uint8_t* in, size_t n) {
    for (size_t k = 0; k < f.payloads.size(); ++k) {
        const size_t m = block_length(n, k);
        const Span d = s.decompress_block(f.payloads[k].data, f.payloads[k].size, m);
        if (std::memcmp(d.data, in + k * BLOCK_SIZE, m) != 0)
            decoded_differs(k, d.data, in + k * BLOCK_SIZE, m);
        s.done();
    }
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Seconds for `passes` compressions of in[0, n), every block checked
// against the reference payload.
double time_compress(Session& s, const Frames& ref, const uint8_t* in, size_t n,
                     unsigned passes) {
    const size_t blocks = block_count(n);
    const Clock::time_point start = Clock::now();
    for (unsigned p = 0; p < passes; ++p) {
        for (size_t k = 0; k < blocks; ++k) {
            const Span c = s.compress_block(in + k * BLOCK_SIZE, block_length(n, k));
            const Span& want = ref.payloads[k];
            if (c.size != want.size || std::memcmp(c.data, want.data, want.size) != 0)
                fail("block %zu compresses to other bytes than the first time (%zu bytes, "
                     "then %zu)",
                     k, want.size, c.size);
            s.done();
        }
    }
    return seconds(Clock::now() - start);
}

// Seconds for `passes` decompressions of the reference, every block checked
// against the input.
double time_decompress(Session& s, const Frames& ref, const uint8_t* in, size_t n,
                       unsigned passes) {
    const size_t blocks = block_count(n);
    const Clock::time_point start = Clock::now();
    for (unsigned p = 0; p < passes; ++p) {
        for (size_t k = 0; k < blocks; ++k) {
            const size_t m = block_length(n, k);
            const Span d = s.decompress_block(ref.payloads[k].data, ref.payloads[k].size, m);
            if (std::memcmp(d.data, in + k * BLOCK_SIZE, m) != 0)
                decoded_differs(k, d.data, in + k * BLOCK_SIZE, m);
            s.done();
        }
    }
    return seconds(Clock::now() - start);
}

// Enough passes for one timing to span min_seconds, judged by one pass.
unsigned passes_for(double one_pass, double min_seconds) {
    if (one_pass <= 0) return MAX_PASSES;
    const double want = std::ceil(min_seconds / one_pass);
    return static_cast<unsigned>(std::clamp(want, 1.0, double{MAX_PASSES}));
}

// Untimed coding with both orders for about `duration` seconds before the
// first timing, so that the processor coming up to speed (the first
// timings of a cold run measured slow here) is not charged to the first
// input alone.
void warm_up(const Input& input, double duration) {
    const uint8_t* in = input.bytes.data();
    const size_t n = input.bytes.size();
    std::unique_ptr<Session> order[2] = {CODERS[CODER_O0].open(), CODERS[CODER_O1].open()};
    const Clock::time_point start = Clock::now();
    while (seconds(Clock::now() - start) < duration) {
        for (auto& s : order) {
            for (size_t k = 0; k < block_count(n); ++k) {
                const size_t m = block_length(n, k);
                const Span c = s->compress_block(in + k * BLOCK_SIZE, m);
                const std::vector<uint8_t> payload(c.data, c.data + c.size);
                s->done();
                s->decompress_block(payload.data(), payload.size(), m);
                s->done();
            }
        }
    }
}

InputResult run_input(const Input& input, const Settings& s) {
    const size_t n = input.bytes.size();
    InputResult r;
    r.name = input.name;
    r.origin = input.origin;
    r.bytes = n;
    r.entropy_O0 = entropy_ratio_O0(input.bytes.data(), n);
    r.entropy_O1 = entropy_ratio_O1(input.bytes.data(), n);

    // The input on a page of its own, like the harness's other buffers.
    AlignedBytes aligned(n);
    std::memcpy(aligned.get(), input.bytes.data(), n);
    const uint8_t* in = aligned.get();

    std::string context[CODER_COUNT];
    std::unique_ptr<Session> sessions[CODER_COUNT];
    Frames refs[CODER_COUNT];
    unsigned compress_passes[CODER_COUNT], decompress_passes[CODER_COUNT];
    for (size_t c = 0; c < CODER_COUNT; ++c) {
        context[c] = input.name + ", " + CODERS[c].name;
        set_fail_context(context[c].c_str());
        sessions[c] = CODERS[c].open();
        refs[c] = make_reference(*sessions[c], CODERS[c].tag, in, n);
        r.coders[c].coded_bytes = refs[c].bytes.size();
        check_reference(*sessions[c], refs[c], in, n);
        // One pass each way to size the timings (and warm the buffers).
        compress_passes[c] =
            passes_for(time_compress(*sessions[c], refs[c], in, n, 1), s.min_seconds);
        decompress_passes[c] =
            passes_for(time_decompress(*sessions[c], refs[c], in, n, 1), s.min_seconds);
    }

    const double mb = static_cast<double>(n) / 1e6;
    for (unsigned rep = 0; rep < s.reps; ++rep) {
        for (size_t c = 0; c < CODER_COUNT; ++c) {
            set_fail_context(context[c].c_str());
            const double tc = time_compress(*sessions[c], refs[c], in, n, compress_passes[c]);
            r.coders[c].compress.mbps.push_back(mb * compress_passes[c] / tc);
            const double td = time_decompress(*sessions[c], refs[c], in, n, decompress_passes[c]);
            r.coders[c].decompress.mbps.push_back(mb * decompress_passes[c] / td);
        }
    }
    set_fail_context(nullptr);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const Settings s = parse(argc, argv);
    const std::vector<Input> corpus = load_corpus(s.corpus_dir);

    bool known = s.filter.empty();
    for (const Input& f : corpus) known |= f.name == s.filter;
    for (const std::string& g : generated_names()) known |= g == s.filter;
    if (!known) {
        std::fprintf(stderr, "quarvel_bench: no input called %s; the inputs are:", s.filter.c_str());
        for (const Input& f : corpus) std::fprintf(stderr, " %s", f.name.c_str());
        for (const std::string& g : generated_names()) std::fprintf(stderr, " %s", g.c_str());
        std::fprintf(stderr, "\n");
        return 2;
    }

    print_preamble(s);
    if (s.variants_only) {
        run_decoder_rows(s, corpus);
        run_encoder_rows(s, corpus);
        return 0;
    }
    bool warm = false;
    for (const Input& f : corpus) {
        if (f.bytes.empty() || (!s.filter.empty() && f.name != s.filter)) continue;
        set_fail_context("warm-up");
        warm_up(f, s.warm_up_seconds);
        warm = true;
        break;
    }
    std::vector<InputResult> results;
    for (const Input& f : corpus) {
        if (!s.filter.empty() && f.name != s.filter) continue;
        if (f.bytes.empty()) {
            std::printf("\n== %s: empty, skipped\n", f.name.c_str());
            continue;
        }
        results.push_back(run_input(f, s));
        print_table(results.back());
    }
    for (const std::string& g : generated_names()) {
        if (!s.filter.empty() && g != s.filter) continue;
        const Input input = generate(g, s.generated_size, corpus);
        if (input.bytes.empty()) {
            std::printf("\n== %s: skipped (%s)\n", g.c_str(), input.origin.c_str());
            continue;
        }
        if (!warm) {  // no corpus file came first
            set_fail_context("warm-up");
            warm_up(input, s.warm_up_seconds);
            warm = true;
        }
        results.push_back(run_input(input, s));
        results.back().generated = true;
        print_table(results.back());
    }
    if (!results.empty()) print_summary(results);
    run_decoder_rows(s, corpus);
    run_encoder_rows(s, corpus);
    return 0;
}
