// quarvel_bench_threads: how the frame stream scales with threads, and what
// the best order per block (the tool's -a) buys against one order.
//
//   quarvel_bench_threads [--corpus DIR] [--size MIB] [--reps N] [--quick]
//
// 1. Threads: the corpus files back to back, repeated to --size MiB (64 by
//    default), written through quarvel::FrameWriter and read back through a
//    reader over the library's memory source (quarvel_source_memory) with
//    quarvel_reader_read_full into one buffer, on 1, 2 and 4 threads and one per
//    core (or the counts of --threads), at each
//    order (and compressed with the best order per block). Every pass is a
//    whole stream: writer or reader made, every block coded, finished,
//    destroyed, as a program using them would. The streams live in memory,
//    so what is measured is the coding and the pipeline, not a disk. Lines
//    starting "plot:" carry the medians for bench/plot_threads.sh. The
//    order-0 coder alone, with no stream around it (threads taking blocks
//    from a counter), is timed beside them: the stream's share of it is
//    what the pipeline costs at each count. Beside
//    them, in the same repetitions, a loop that touches no memory runs on as
//    many threads at once: its speed-up is what the machine itself gives
//    (on a virtual machine whose cores share their physical ones with other
//    guests it is well below the thread count), and every speed-up is also
//    shown as a share of it.
// 2. Best order: each corpus file at order 0, order 1 and the best order per
//    block, on one thread: the ratio, and the speed both ways.
//
// Every pass is checked: a compressed stream against the first one made at
// one thread, a decompressed one against the input. Any difference stops
// the run with status 1.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "build_info.h"
#include "coders.h"  // fail(), AlignedBytes
#include "inputs.h"
#include "order0_encode.h"
#include "quarvel.hpp"

using namespace quarvel_bench;

namespace quarvel {
// The stream's order-0 group of blocks (the library's pipeline, whose
// header would bring in the frame constants a second time beside
// quarvel.hpp's).
size_t encode_group(quarvel_mode mode, unsigned threads);
}  // namespace quarvel

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t MIB = size_t{1} << 20;
constexpr double MIN_SECONDS = 0.1;    // least time one timing of a corpus file spans
constexpr unsigned MAX_PASSES = 1000;  // per timing, whatever the file

struct Options {
    std::string corpus_dir = QUARVEL_BENCH_DEFAULT_CORPUS;
    size_t size = 64 * MIB;
    unsigned reps = 5;
    std::vector<unsigned> threads;  // empty: 1, 2, 4 and one per core
};

[[noreturn]] void usage(int status) {
    std::fprintf(status == 0 ? stdout : stderr,
                 "usage: quarvel_bench_threads [--corpus DIR] [--size MIB] [--reps N] [--threads N,...] [--quick]\n"
                 "  --corpus DIR  the corpus directory (default %s)\n"
                 "  --size MIB    the large input's size in MiB (default 64)\n"
                 "  --reps N      timed passes per figure, the median reported (default 5)\n"
                 "  --threads N,... the thread counts (default 1, 2, 4 and one per core; 0: one per core)\n"
                 "  --quick       a smoke run: an 8 MiB input, 2 passes\n",
                 QUARVEL_BENCH_DEFAULT_CORPUS);
    std::exit(status);
}

long number(const std::string& flag, const std::string& v, long lo, long hi) {
    char* end = nullptr;
    const long n = std::strtol(v.c_str(), &end, 10);
    if (v.empty() || *end != '\0' || n < lo || n > hi) {
        std::fprintf(stderr, "quarvel_bench_threads: %s takes a number from %ld to %ld\n",
                     flag.c_str(), lo, hi);
        usage(2);
    }
    return n;
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(2);
            return argv[++i];
        };
        if (arg == "--corpus") {
            o.corpus_dir = value();
        } else if (arg == "--size") {
            o.size = static_cast<size_t>(number(arg, value(), 1, 4096)) * MIB;
        } else if (arg == "--reps") {
            o.reps = static_cast<unsigned>(number(arg, value(), 1, 1000));
        } else if (arg == "--threads") {
            const std::string list = value();
            for (size_t at = 0; at <= list.size();) {
                const size_t comma = std::min(list.find(',', at), list.size());
                o.threads.push_back(static_cast<unsigned>(number(arg, list.substr(at, comma - at), 0, 256)));
                at = comma + 1;
            }
        } else if (arg == "--quick") {
            o.size = 8 * MIB;
            o.reps = 2;
        } else if (arg == "--help" || arg == "-h") {
            usage(0);
        } else {
            std::fprintf(stderr, "quarvel_bench_threads: unknown argument %s\n", arg.c_str());
            usage(2);
        }
    }
    return o;
}

// A stream buffer over a fixed array, for a FrameWriter to write into: no
// allocation and no copy beyond the frame's own, and a write past the end
// fails (the array is sized for the worst case, so none does).
class ArrayOut : public std::streambuf {
public:
    ArrayOut(uint8_t* p, size_t n) : base_(reinterpret_cast<char*>(p)), cap_(n) { rewind(); }
    void rewind() { setp(base_, base_ + cap_); }
    size_t size() const { return static_cast<size_t>(pptr() - pbase()); }

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        if (n > epptr() - pptr()) return 0;
        std::memcpy(pptr(), s, static_cast<size_t>(n));
        // pbump takes an int: frames are far below 2^31 bytes.
        pbump(static_cast<int>(n));
        return n;
    }
    int_type overflow(int_type) override { return traits_type::eof(); }

private:
    char* base_;
    size_t cap_;
};

// How a writer picks each block's order.
enum class Coding { order0, order1, best };
const char* const CODING_NAMES[] = {"order 0", "order 1", "best order"};

std::unique_ptr<quarvel::FrameWriter> make_writer(std::ostream& os, Coding c, unsigned threads) {
    const quarvel::Mode m = c == Coding::best     ? quarvel::Mode::best
                            : c == Coding::order0 ? quarvel::Mode::order0
                                                  : quarvel::Mode::order1;
    return std::make_unique<quarvel::FrameWriter>(os, m, threads);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The machine's own scaling: every thread steps four independent
// multiply-add chains (like the coder's four states, but in registers
// only) for MACHINE_STEPS steps, all threads released at once. Returns the
// seconds from the release to the last thread's end.
constexpr uint64_t MACHINE_STEPS = 20'000'000;

uint64_t machine_work() {
    uint64_t a = 1, b = 2, c = 3, d = 4;
    for (uint64_t i = 0; i < MACHINE_STEPS; ++i) {
        a = a * 6364136223846793005u + 1;
        b = b * 6364136223846793005u + 3;
        c = c * 6364136223846793005u + 5;
        d = d * 6364136223846793005u + 7;
        // Keeps the compiler from folding the chains into a closed form.
        // One chain a statement: on 32-bit targets each takes two registers.
        __asm__ volatile("" : "+r"(a));
        __asm__ volatile("" : "+r"(b));
        __asm__ volatile("" : "+r"(c));
        __asm__ volatile("" : "+r"(d));
    }
    return a ^ b ^ c ^ d;
}

double time_machine(unsigned threads) {
    std::atomic<bool> go{false};
    std::atomic<uint64_t> sink{0};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            sink.fetch_xor(machine_work(), std::memory_order_relaxed);
        });
    const Clock::time_point start = Clock::now();
    go.store(true, std::memory_order_release);
    for (std::thread& t : pool) t.join();
    return seconds(Clock::now() - start);
}

// One input's streams and buffers, reused by every pass over it.
class Bench {
public:
    explicit Bench(const std::vector<uint8_t>& input)
        : in_(input),
          // Frames hold at most 1.5 times their block plus the tables: the
          // bound of one block, per block, is room for any stream.
          cap_((in_.size() / quarvel::FRAME_BLOCK_SIZE + 1) *
               (quarvel::FRAME_HEADER_SIZE + QUARVEL_COMPRESS_BOUND(quarvel::FRAME_BLOCK_SIZE))),
          packed_(cap_),
          unpacked_(in_.size()) {
        for (int c = 0; c < 3; ++c) {
            ref_[c] = compress(static_cast<Coding>(c), 1);
            ref_size_[c] = out_size_;
        }
    }

    size_t stream_size(Coding c) const { return ref_[static_cast<int>(c)].size(); }
    const std::vector<uint8_t>& reference(Coding c) const { return ref_[static_cast<int>(c)]; }

    // Seconds for one whole compression; the stream must be the reference.
    double time_compress(Coding c, unsigned threads) {
        const Clock::time_point start = Clock::now();
        run_compress(c, threads);
        const double t = seconds(Clock::now() - start);
        const std::vector<uint8_t>& want = ref_[static_cast<int>(c)];
        if (out_size_ != want.size() || std::memcmp(packed_.get(), want.data(), want.size()) != 0)
            fail("%s on %u threads wrote another stream than on one", CODING_NAMES[static_cast<int>(c)],
                 threads);
        return t;
    }

    // Seconds for one whole decompression of the reference; the bytes must
    // be the input.
    double time_decompress(Coding c, unsigned threads) {
        const std::vector<uint8_t>& stream = ref_[static_cast<int>(c)];
        std::fill_n(unpacked_.get(), in_.size(), uint8_t{0});
        const Clock::time_point start = Clock::now();
        {
            // The library's memory source: the reader decodes the frames
            // where they lie, and read_full has them decoded straight into
            // the output (a frame a worker began before the call reached it
            // is copied there).
            quarvel_source source{};
            quarvel_reader* r = nullptr;
            if (quarvel_source_memory(stream.data(), stream.size(), nullptr, nullptr, &source) != QUARVEL_OK ||
                quarvel_reader_create(&r, source, threads, 0) != QUARVEL_OK)
                fail("cannot make a reader");
            size_t at = 0, got = 0;
            quarvel_status st;
            while ((st = quarvel_reader_read_full(r, unpacked_.get() + at, in_.size() - at, &got)) == QUARVEL_OK &&
                   got > 0)
                at += got;
            if (st != QUARVEL_OK) fail("the stream does not decode: %s", quarvel_status_name(st));
            uint8_t extra = 0;  // the stream must end here
            if (at != in_.size() || quarvel_reader_read(r, &extra, 1, &got) != QUARVEL_OK || got != 0)
                fail("the stream decodes to %s bytes than the input", at < in_.size() ? "fewer" : "more");
            quarvel_reader_free(r);
        }
        const double t = seconds(Clock::now() - start);
        if (std::memcmp(unpacked_.get(), in_.data(), in_.size()) != 0)
            fail("%s on %u threads decoded other bytes than the input",
                 CODING_NAMES[static_cast<int>(c)], threads);
        return t;
    }

    // The coder alone, with no stream around it: threads take order-0
    // blocks from a counter, compressing them as many at a time as the
    // order-0 encoder in use codes at once (as the stream does) into buffers
    // of their own, or decoding the reference stream's frames a batch at a
    // time (as many as the widest vector decoder takes) straight into the
    // output. What the pipeline cannot beat at that thread count on this
    // machine.
    double time_alone_compress(unsigned threads) {
        const size_t blocks = (in_.size() + quarvel::FRAME_BLOCK_SIZE - 1) / quarvel::FRAME_BLOCK_SIZE;
        const size_t group = quarvel::encode_group(QUARVEL_MODE_ORDER0, threads);  // the stream's groups
        std::atomic<size_t> next{0}, bytes{0};
        const Clock::time_point start = Clock::now();
        on_threads(threads, [&] {
            const size_t cap = QUARVEL_COMPRESS_BOUND(quarvel::FRAME_BLOCK_SIZE);
            AlignedBytes out(group * cap);
            std::vector<quarvel::O0EncodeJob> jobs(group);
            size_t mine = 0;
            for (size_t k; (k = next.fetch_add(group)) < blocks;) {
                const size_t n = std::min(group, blocks - k);
                for (size_t j = 0; j < n; ++j) {
                    const size_t at = (k + j) * quarvel::FRAME_BLOCK_SIZE;
                    jobs[j] = quarvel::O0EncodeJob{
                        in_.data() + at,
                        static_cast<uint32_t>(std::min(quarvel::FRAME_BLOCK_SIZE, in_.size() - at)),
                        out.get() + j * cap, cap, quarvel::Status::ok, 0, 0};
                }
                if (quarvel::encode_O0_blocks(jobs.data(), n) != quarvel::Status::ok) fail("a block does not compress alone");
                for (size_t j = 0; j < n; ++j) mine += quarvel::FRAME_HEADER_SIZE + jobs[j].out_len;
            }
            bytes += mine;
        });
        const double t = seconds(Clock::now() - start);
        if (bytes != stream_size(Coding::order0)) fail("the blocks alone make another stream");
        return t;
    }

    double time_alone_decompress(unsigned threads) {
        const std::vector<quarvel_frame_info>& frames = order0_frames();
        const std::vector<uint8_t>& stream = reference(Coding::order0);
        constexpr size_t BATCH = 12;
        std::fill_n(unpacked_.get(), in_.size(), uint8_t{0});
        std::atomic<size_t> next{0};
        const Clock::time_point start = Clock::now();
        on_threads(threads, [&] {
            quarvel_block batch[BATCH];
            for (size_t k; (k = next.fetch_add(BATCH)) < frames.size();) {
                const size_t n = std::min(BATCH, frames.size() - k);
                for (size_t j = 0; j < n; ++j) {
                    const quarvel_frame_info& f = frames[k + j];
                    batch[j] = quarvel_block{stream.data() + f.offset + quarvel::FRAME_HEADER_SIZE,
                                             f.payload_length, unpacked_.get() + f.raw_offset, f.raw_length,
                                             f.order, 0, QUARVEL_OK};
                }
                if (quarvel_decompress_blocks(batch, n) != QUARVEL_OK) fail("a block does not decode alone");
            }
        });
        const double t = seconds(Clock::now() - start);
        if (std::memcmp(unpacked_.get(), in_.data(), in_.size()) != 0)
            fail("the blocks alone decoded other bytes than the input");
        return t;
    }

private:
    template <class Fn>
    static void on_threads(unsigned threads, const Fn& fn) {
        std::vector<std::thread> pool;
        for (unsigned t = 1; t < threads; ++t) pool.emplace_back(fn);
        fn();
        for (std::thread& t : pool) t.join();
    }

    // The order-0 reference stream's frames, from its index.
    const std::vector<quarvel_frame_info>& order0_frames() {
        if (frames_.empty()) {
            const std::vector<uint8_t>& stream = reference(Coding::order0);
            quarvel_index* index = nullptr;
            if (quarvel_index_build(&index, stream.data(), stream.size(), 0, nullptr) != QUARVEL_OK)
                fail("cannot index the order-0 stream");
            frames_.resize(quarvel_index_frames(index));
            for (size_t i = 0; i < frames_.size(); ++i) quarvel_index_frame(index, i, &frames_[i]);
            quarvel_index_free(index);
        }
        return frames_;
    }

    void run_compress(Coding c, unsigned threads) {
        ArrayOut buf(packed_.get(), cap_);
        std::ostream os(&buf);
        {
            const auto w = make_writer(os, c, threads);
            w->write(in_.data(), in_.size());
            w->finish();
        }
        out_size_ = buf.size();
    }

    std::vector<uint8_t> compress(Coding c, unsigned threads) {
        run_compress(c, threads);
        return std::vector<uint8_t>(packed_.get(), packed_.get() + out_size_);
    }

    const std::vector<uint8_t>& in_;
    size_t cap_;
    AlignedBytes packed_, unpacked_;
    size_t out_size_ = 0;
    std::vector<uint8_t> ref_[3];
    size_t ref_size_[3] = {0, 0, 0};
    std::vector<quarvel_frame_info> frames_;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t k = v.size();
    return k % 2 ? v[k / 2] : (v[k / 2 - 1] + v[k / 2]) / 2;
}

// MB/s over reps timings of fn, each of `passes` passes over n bytes.
struct Rate {
    double median, min, max;
};
Rate rate(size_t n, unsigned reps, unsigned passes, const std::function<double()>& fn) {
    std::vector<double> mbps;
    for (unsigned r = 0; r < reps; ++r) {
        double t = 0;
        for (unsigned p = 0; p < passes; ++p) t += fn();
        mbps.push_back(static_cast<double>(n) * passes / t / 1e6);
    }
    return {median(mbps), *std::min_element(mbps.begin(), mbps.end()),
            *std::max_element(mbps.begin(), mbps.end())};
}

// Passes for one timing to span MIN_SECONDS, judged by one untimed pass.
unsigned passes_for(const std::function<double()>& fn) {
    const double one = fn();
    if (one <= 0) return MAX_PASSES;
    return static_cast<unsigned>(std::clamp(std::ceil(MIN_SECONDS / one), 1.0, double{MAX_PASSES}));
}

std::string names_of(const std::vector<Input>& corpus) {
    std::string s;
    for (const Input& f : corpus) s += (s.empty() ? "" : " ") + f.name;
    return s;
}

void thread_table(const std::vector<Input>& corpus, const Options& o) {
    std::vector<uint8_t> once;
    for (const Input& f : corpus) once.insert(once.end(), f.bytes.begin(), f.bytes.end());
    if (once.empty()) fail("the corpus is empty");
    std::vector<uint8_t> big;
    big.reserve(o.size);
    while (big.size() < o.size)
        big.insert(big.end(), once.begin(),
                   once.begin() + static_cast<std::ptrdiff_t>(std::min(once.size(), o.size - big.size())));

    const unsigned all = quarvel::thread_count(0);
    std::vector<unsigned> counts = {1, 2, 4, all};
    if (!o.threads.empty()) {
        counts = o.threads;
        for (unsigned& n : counts) n = quarvel::thread_count(n);
        counts.push_back(1);  // every speed-up is over one thread
    }
    std::sort(counts.begin(), counts.end());
    counts.erase(std::unique(counts.begin(), counts.end()), counts.end());

    std::printf("== threads: %zu MiB of the corpus files back to back, repeated (%s)\n",
                o.size / MIB, names_of(corpus).c_str());
    std::printf("whole streams in memory, written through FrameWriter, read through a reader over the "
                "library's memory source; MB/s = 10^6 input "
                "bytes per second, median (min-max) of %u passes; %u cores available\n",
                o.reps, all);
    Bench bench(big);

    // The columns: each order both ways, the best order compressed, then
    // the order-0 coder alone both ways (no stream, no pipeline: what the
    // coder itself gives on this many threads of this machine).
    struct Column {
        const char* name;
        const char* key;  // for the plot; none for the machine's column
        Coding coding;
        bool compress;
        bool alone;
    };
    const Column columns[] = {
        {"order-0 compress", "order-0_compress", Coding::order0, true, false},
        {"order-0 decompress", "order-0_decompress", Coding::order0, false, false},
        {"order-1 compress", "order-1_compress", Coding::order1, true, false},
        {"order-1 decompress", "order-1_decompress", Coding::order1, false, false},
        {"best compress", "best-order_compress", Coding::best, true, false},
        {"o0 alone compress", "order-0_alone_compress", Coding::order0, true, true},
        {"o0 alone decompress", "order-0_alone_decompress", Coding::order0, false, true},
        {"machine (Msteps/s)", nullptr, Coding::order0, false, false},
    };
    const size_t machine = std::size(columns) - 1;
    const size_t alone_compress = machine - 2, alone_decompress = machine - 1;
    // A cell's figure: MB/s of the input, or for the machine's column
    // millions of loop steps per second over all threads.
    auto figure = [&](size_t k, unsigned threads) {
        const Column& c = columns[k];
        if (k == machine) return static_cast<double>(MACHINE_STEPS) * threads / time_machine(threads) / 1e6;
        const double t = c.alone ? (c.compress ? bench.time_alone_compress(threads)
                                               : bench.time_alone_decompress(threads))
                                 : c.compress ? bench.time_compress(c.coding, threads)
                                              : bench.time_decompress(c.coding, threads);
        return static_cast<double>(big.size()) / t / 1e6;
    };
    // Untimed passes first, so that the processor coming up to speed is not
    // charged to the first figures.
    for (size_t k = 0; k < std::size(columns); ++k) figure(k, all);

    // Each repetition times every cell once, so that a slow spell of the
    // machine falls on all of them rather than on one row.
    std::vector<std::vector<std::vector<double>>> mbps(
        counts.size(), std::vector<std::vector<double>>(std::size(columns)));
    for (unsigned rep = 0; rep < o.reps; ++rep)
        for (size_t i = 0; i < counts.size(); ++i)
            for (size_t k = 0; k < std::size(columns); ++k)
                mbps[i][k].push_back(figure(k, counts[i]));

    std::printf("%-10s", "threads");
    for (const Column& c : columns) std::printf("  %-22s", c.name);
    std::printf("\n");
    std::vector<std::vector<double>> medians, bests;
    for (size_t i = 0; i < counts.size(); ++i) {
        char label[32];
        std::snprintf(label, sizeof label, counts[i] == all ? "%u (all)" : "%u", counts[i]);
        std::printf("%-10s", label);
        medians.emplace_back();
        bests.emplace_back();
        for (const std::vector<double>& v : mbps[i]) {
            char cell[64];
            const double best = *std::max_element(v.begin(), v.end());
            std::snprintf(cell, sizeof cell, "%7.1f (%.0f-%.0f)", median(v),
                          *std::min_element(v.begin(), v.end()), best);
            std::printf("  %-22s", cell);
            medians.back().push_back(median(v));
            bests.back().push_back(best);
        }
        std::printf("\n");
    }
    // Speed-ups from the medians, and from the best passes: a host that
    // lends this machine's cores to others only ever slows a pass down, so
    // the best passes come closest to what the cores can do, while a slow
    // spell can move either median.
    auto speedups = [&](const char* label, const std::vector<std::vector<double>>& f) {
        std::printf("%-10s", label);
        for (size_t k = 0; k < std::size(columns); ++k) {
            char cell[64];
            std::string s;
            for (size_t i = 1; i < counts.size(); ++i) {
                std::snprintf(cell, sizeof cell, "%s%.1fx", s.empty() ? "" : " ", f[i][k] / f[0][k]);
                s += cell;
            }
            std::printf("  %-22s", s.c_str());
        }
        std::printf("\n%-10s", "of machine");
        for (size_t k = 0; k < machine; ++k) {
            char cell[64];
            std::string s;
            for (size_t i = 1; i < counts.size(); ++i) {
                const double ours = f[i][k] / f[0][k];
                const double its = f[i][machine] / f[0][machine];
                std::snprintf(cell, sizeof cell, "%s%.0f%%", s.empty() ? "" : " ", 100 * ours / its);
                s += cell;
            }
            std::printf("  %-22s", s.c_str());
        }
        std::printf("\n");
    };
    speedups("speed-up", medians);
    speedups("best", bests);
    // The stream's order-0 speed as a share of the coder's alone, at every
    // count: what the pipeline itself costs.
    std::printf("%-10s", "of alone");
    for (size_t k = 0; k < 2; ++k) {
        const size_t alone = k == 0 ? alone_compress : alone_decompress;
        std::string s;
        for (size_t i = 0; i < counts.size(); ++i) {
            char cell[64];
            std::snprintf(cell, sizeof cell, "%s%.0f%%", s.empty() ? "" : " ", 100 * medians[i][k] / medians[i][alone]);
            s += cell;
        }
        std::printf("  %-22s", s.c_str());
    }
    std::printf("\n");
    const std::string at = [&] {
        std::string s;
        for (size_t i = 1; i < counts.size(); ++i) s += (i > 1 ? ", " : "") + std::to_string(counts[i]);
        return s;
    }();
    std::printf("  (speed-up over 1 thread at %s threads, of the medians and of the best passes;\n"
                "  each as a share of the machine's own at the same thread count; \"of alone\": the\n"
                "  stream's order-0 medians as a share of the coder's alone, at every count)\n",
                at.c_str());

    std::printf("plot: threads");
    for (size_t k = 0; k < machine; ++k) std::printf(" %s", columns[k].key);
    std::printf("\n");
    for (size_t i = 0; i < counts.size(); ++i) {
        std::printf("plot: %u", counts[i]);
        for (size_t k = 0; k < machine; ++k) std::printf(" %.1f", medians[i][k]);
        std::printf("\n");
    }
    std::fflush(stdout);
}

void best_order_table(const std::vector<Input>& corpus, const Options& o) {
    std::printf("\n== best order per block (-a) against one order, each corpus file, one thread\n");
    std::printf("ratio = stream bytes / input bytes; MB/s = median of %u timings, each at least "
                "%.0f ms; frames at 1 = blocks the best order coded at order 1\n",
                o.reps, MIN_SECONDS * 1000);
    std::printf("%-16s %10s | %-26s | %-26s | %-26s | %s\n", "", "", "order 0 (-o 0)",
                "order 1 (-o 1)", "best order (-a)", "");
    std::printf("%-16s %10s |", "file", "bytes");
    for (int c = 0; c < 3; ++c) std::printf(" %7s %8s %8s |", "ratio", "comp", "dec");
    std::printf(" %s\n", "frames at 1");
    size_t total_in = 0, total_out[3] = {0, 0, 0};
    for (const Input& f : corpus) {
        if (f.bytes.empty()) continue;
        Bench bench(f.bytes);
        std::printf("%-16s %10zu |", f.name.c_str(), f.bytes.size());
        total_in += f.bytes.size();
        for (int k = 0; k < 3; ++k) {
            const Coding c = static_cast<Coding>(k);
            const auto comp = [&] { return bench.time_compress(c, 1); };
            const auto dec = [&] { return bench.time_decompress(c, 1); };
            const Rate rc = rate(f.bytes.size(), o.reps, passes_for(comp), comp);
            const Rate rd = rate(f.bytes.size(), o.reps, passes_for(dec), dec);
            const double ratio = static_cast<double>(bench.stream_size(c)) / static_cast<double>(f.bytes.size());
            total_out[k] += bench.stream_size(c);
            std::printf(" %7.4f %8.1f %8.1f |", ratio, rc.median, rd.median);
            std::fflush(stdout);
        }
        // The order byte of every frame of the best stream.
        const std::vector<uint8_t>& s = bench.reference(Coding::best);
        size_t frames = 0, at_one = 0;
        for (size_t at = 0; at + quarvel::FRAME_HEADER_SIZE <= s.size(); ++frames) {
            at_one += s[at] != 0;
            uint32_t len = 0;
            for (int i = 0; i < 4; ++i) len |= uint32_t{s[at + 1 + i]} << (8 * i);
            at += quarvel::FRAME_HEADER_SIZE + len;
        }
        std::printf(" %zu of %zu\n", at_one, frames);
    }
    std::printf("%-16s %10zu |", "all files", total_in);
    for (size_t out : total_out)
        std::printf(" %7.4f %8s %8s |", static_cast<double>(out) / static_cast<double>(total_in), "", "");
    std::printf("\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    const std::vector<Input> corpus = load_corpus(o.corpus_dir);
    if (corpus.empty()) fail("no files in the corpus directory %s", o.corpus_dir.c_str());
    thread_table(corpus, o);
    best_order_table(corpus, o);
    std::printf("\ncompiler: %s (%s), build type %s\n", QUARVEL_BENCH_COMPILER, __VERSION__,
                QUARVEL_BENCH_BUILD_TYPE[0] ? QUARVEL_BENCH_BUILD_TYPE : "(none)");
    return 0;
}
