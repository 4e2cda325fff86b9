// quarvel_bench_planes: byte planes against plain coding for typed array
// data, the way an array store codes it: chunk by chunk, each chunk a
// stream of its own, in the best mode (each frame at the smaller order).
//
//   quarvel_bench_planes [--size BYTES] [--reps N] [--quick]
//
// Two generated inputs, fixed seeds: int16 readings of a slowly drifting
// sensor with noise, and float32 samples of a smooth signal with noise.
// Cut into chunks of 64 KiB, 256 KiB and 1 MiB, each is coded three ways:
//
//   raw       the elements' bytes as they are, planes = 1
//   shuffled  byte-shuffled first (plane k = byte k of every element, as an
//             HDF5 or Blosc shuffle filter does), then coded plainly: the
//             planes share blocks and their tables
//   planar    planes = the element size: the same shuffle, each plane
//             starting a frame of its own (quarvel_stream_compress)
//
// Each row gives the ratio (raw bytes / stream bytes) and the speed of
// compressing and of decompressing (quarvel_stream_decompress into one
// buffer, planes put back) on one thread, in MB/s of raw bytes, the best
// of N repetitions. Every chunk's round trip is checked; a difference
// stops the run with status 1. Pin it to a core (taskset -c N) for
// timings worth comparing.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "quarvel.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "quarvel_bench_planes: %s\n", what);
    std::exit(1);
}

// int16 readings: a random walk that drifts, plus a little noise.
Bytes sensor_int16(size_t size) {
    std::mt19937 rng(1601);
    std::normal_distribution<double> step(0.0, 3.0), noise(0.0, 2.0);
    Bytes b(size / 2 * 2);
    double level = 1200.0;
    for (size_t i = 0; i + 2 <= b.size(); i += 2) {
        level = std::min(30000.0, std::max(-30000.0, level + step(rng)));
        const auto v = static_cast<int16_t>(std::lround(level + noise(rng)));
        std::memcpy(&b[i], &v, 2);
    }
    return b;
}

// float32 samples: two slow sines and noise, as a measured signal.
Bytes signal_float32(size_t size) {
    std::mt19937 rng(3207);
    std::normal_distribution<double> noise(0.0, 0.02);
    Bytes b(size / 4 * 4);
    for (size_t i = 0; i + 4 <= b.size(); i += 4) {
        const double t = static_cast<double>(i / 4);
        const auto v = static_cast<float>(20.0 + 5.0 * std::sin(t * 0.0007) + 0.8 * std::sin(t * 0.013) + noise(rng));
        std::memcpy(&b[i], &v, 4);
    }
    return b;
}

// The planes of in for elements of n bytes, one byte at a time (the
// reference shuffle: the trailing bytes of a partial element last).
Bytes shuffle(const uint8_t* in, size_t size, unsigned n) {
    const size_t elems = size / n;
    Bytes out(size);
    for (unsigned k = 0; k < n; ++k)
        for (size_t i = 0; i < elems; ++i) out[k * elems + i] = in[i * n + k];
    std::copy(in + elems * n, in + size, out.begin() + static_cast<ptrdiff_t>(elems * n));
    return out;
}

int append(void* context, const void* data, size_t size) {
    auto* out = static_cast<Bytes*>(context);
    const auto* p = static_cast<const uint8_t*>(data);
    out->insert(out->end(), p, p + size);
    return 0;
}

struct Row {
    double ratio = 0, compress_mbs = 0, decompress_mbs = 0;
};

// One way of coding an input chunk by chunk: its streams, then timings.
// pre_shuffle: the chunk is shuffled before it is coded (and its decoded
// bytes compared with that); planes: what quarvel_stream_compress gets.
Row measure(const Bytes& input, size_t chunk, unsigned element, bool pre_shuffle, unsigned planes, unsigned reps,
            double min_seconds) {
    std::vector<Bytes> sources, streams;
    for (size_t at = 0; at < input.size(); at += chunk) {
        const size_t n = std::min(chunk, input.size() - at);
        sources.push_back(pre_shuffle ? shuffle(input.data() + at, n, element)
                                      : Bytes(input.begin() + static_cast<ptrdiff_t>(at),
                                              input.begin() + static_cast<ptrdiff_t>(at + n)));
    }
    size_t coded = 0;
    for (const Bytes& s : sources) {
        Bytes out;
        if (quarvel_stream_compress(s.data(), s.size(), quarvel_sink{append, &out}, QUARVEL_MODE_BEST, planes, 1,
                                    nullptr) != QUARVEL_OK)
            fail("a chunk does not compress");
        coded += out.size();
        streams.push_back(std::move(out));
    }
    Bytes back(chunk);
    for (size_t i = 0; i < sources.size(); ++i) {
        size_t got = 0;
        if (quarvel_stream_decompress(streams[i].data(), streams[i].size(), back.data(), back.size(), &got, planes, 1,
                                      nullptr) != QUARVEL_OK ||
            got != sources[i].size() || !std::equal(sources[i].begin(), sources[i].end(), back.begin()))
            fail("a chunk does not decode to its bytes");
    }
    // Whole passes over every chunk, as many as fill min_seconds; the
    // best pass of each repetition's timing.
    auto best_rate = [&](auto&& pass) {
        double best = 0;
        for (unsigned r = 0; r < reps; ++r) {
            unsigned passes = 0;
            const auto start = Clock::now();
            double seconds = 0;
            do {
                pass();
                ++passes;
                seconds = std::chrono::duration<double>(Clock::now() - start).count();
            } while (seconds < min_seconds);
            best = std::max(best, static_cast<double>(input.size()) * passes / seconds / 1e6);
        }
        return best;
    };
    Bytes scratch;
    scratch.reserve(QUARVEL_FRAME_BOUND(QUARVEL_FRAME_BLOCK_SIZE) * (chunk / QUARVEL_FRAME_BLOCK_SIZE + 2));
    Row row;
    row.ratio = static_cast<double>(input.size()) / static_cast<double>(coded);
    row.compress_mbs = best_rate([&] {
        for (const Bytes& s : sources) {
            scratch.clear();
            quarvel_stream_compress(s.data(), s.size(), quarvel_sink{append, &scratch}, QUARVEL_MODE_BEST, planes, 1,
                                    nullptr);
        }
    });
    row.decompress_mbs = best_rate([&] {
        for (const Bytes& s : streams) {
            size_t got = 0;
            quarvel_stream_decompress(s.data(), s.size(), back.data(), back.size(), &got, planes, 1, nullptr);
        }
    });
    return row;
}

[[noreturn]] void usage(int status) {
    std::fprintf(status == 0 ? stdout : stderr,
                 "usage: quarvel_bench_planes [--size BYTES] [--reps N] [--quick]\n"
                 "  --size BYTES  bytes of each generated input (default 16 MiB)\n"
                 "  --reps N      repetitions of each timing, the best kept (default 3)\n"
                 "  --quick       a smoke run: 2 MiB inputs, one short repetition\n");
    std::exit(status);
}

}  // namespace

int main(int argc, char** argv) {
    size_t size = size_t{16} << 20;
    unsigned reps = 3;
    double min_seconds = 0.3;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto number = [&](unsigned long long lo, unsigned long long hi) {
            if (i + 1 >= argc) usage(2);
            char* end = nullptr;
            const unsigned long long v = std::strtoull(argv[++i], &end, 10);
            if (*end != '\0' || v < lo || v > hi) usage(2);
            return v;
        };
        if (arg == "--size") {
            size = static_cast<size_t>(number(1 << 20, 1ull << 32));
        } else if (arg == "--reps") {
            reps = static_cast<unsigned>(number(1, 100));
        } else if (arg == "--quick") {
            size = size_t{2} << 20;
            reps = 1;
            min_seconds = 0.01;
        } else if (arg == "--help" || arg == "-h") {
            usage(0);
        } else {
            usage(2);
        }
    }
    struct Data {
        const char* name;
        unsigned element;
        Bytes bytes;
    };
    const Data inputs[] = {{"int16 sensor", 2, sensor_int16(size)}, {"float32 signal", 4, signal_float32(size)}};
    std::printf("quarvel %s, byte planes against plain coding, best mode, one thread, %zu-byte inputs\n\n",
                quarvel_version_string(), size);
    std::printf("%-15s %-9s %-9s %7s %12s %14s\n", "data", "chunk", "coding", "ratio", "compress", "decompress");
    for (const Data& d : inputs) {
        for (const size_t chunk : {size_t{64} << 10, size_t{256} << 10, size_t{1} << 20}) {
            const char* chunk_name = chunk == (size_t{64} << 10) ? "64 KiB" : chunk == (size_t{256} << 10) ? "256 KiB" : "1 MiB";
            const struct {
                const char* name;
                bool pre_shuffle;
                unsigned planes;
            } ways[] = {{"raw", false, 1}, {"shuffled", true, 1}, {"planar", false, d.element}};
            double shuffled_ratio = 0;
            for (const auto& w : ways) {
                const Row r = measure(d.bytes, chunk, d.element, w.pre_shuffle, w.planes, reps, min_seconds);
                if (w.pre_shuffle) shuffled_ratio = r.ratio;
                std::printf("%-15s %-9s %-9s %7.3f %7.0f MB/s %9.0f MB/s", d.name, chunk_name, w.name, r.ratio,
                            r.compress_mbs, r.decompress_mbs);
                if (w.planes > 1) std::printf("   %+.1f %% on shuffled", 100.0 * (r.ratio / shuffled_ratio - 1.0));
                std::printf("\n");
            }
        }
    }
    return 0;
}
