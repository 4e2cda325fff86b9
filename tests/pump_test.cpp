// The pumps: a whole source compressed or decompressed into a sink in one
// call, with progress reports, cancellation and every failure as a fault.
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "stream_util.h"

namespace {

// Records every report; asks to stop at report number stop_at (from 1).
struct Progress {
    std::vector<std::pair<uint64_t, uint64_t>> seen;
    size_t stop_at = 0;
    static int report(void* ctx, uint64_t in, uint64_t out) {
        auto* p = static_cast<Progress*>(ctx);
        p->seen.emplace_back(in, out);
        return p->seen.size() == p->stop_at ? 1 : 0;
    }
    quarvel_progress hook() { return quarvel_progress{report, this}; }
};

// How a pump is given its input: a plain source (quarvel_compress_stream,
// quarvel_decompress_stream), or a random source holding a few other bytes
// before it, read from there on (quarvel_compress_random, _decompress_random).
enum class Via { plain, random };
constexpr Via VIAS[] = {Via::plain, Via::random};
const char* name_of(Via v) { return v == Via::plain ? "plain source" : "random source"; }
// A plain source is the pump's to release, once; a random one is borrowed.
int releases(Via v) { return v == Via::plain ? 1 : 0; }

// The bytes the random source holds before the input starts.
constexpr size_t SKIPPED = 5;
// A Feeder step that makes feeder_read_at fail every read whose range
// holds fail_at, rather than give the bytes before it.
constexpr size_t STRICT = SIZE_MAX - 1;

// A random source over junk followed by a Feeder's bytes, reading them as
// the Feeder does: at most `step` bytes a call, failing from `fail_at` on
// (counted from the input's start). Called from several threads at once.
int feeder_read_at(void* ctx, uint64_t offset, void* buf, size_t cap, size_t* got) {
    auto* f = static_cast<Feeder*>(ctx);
    *got = 0;
    if (offset < SKIPPED) return 77;  // the pump must not read before its start
    const size_t at = static_cast<size_t>(std::min<uint64_t>(offset - SKIPPED, f->bytes.size()));
    // A source that fails any read reaching the bad byte, as a device may.
    if (f->step == STRICT && at < f->fail_at && f->fail_at - at < cap) return f->error;
    if (at >= f->fail_at) {
        if (f->error != 0) return f->error;
        *got = cap + 1;
        return 0;
    }
    const size_t k = std::min({cap, f->step, f->bytes.size() - at, f->fail_at - at});
    if (k > 0) std::memcpy(buf, f->bytes.data() + at, k);
    *got = k;
    return 0;
}

quarvel_random_source random_source(Feeder& f) { return quarvel_random_source{feeder_read_at, Feeder::release, &f}; }

struct PumpResult {
    quarvel_status status;
    quarvel_fault fault;
    Bytes out;
    int released;
};

PumpResult compress_pump(Via via, Feeder& f, quarvel_mode mode, unsigned threads, Progress* p,
                         int sink_calls = -1) {
    Collector c;
    c.calls_left = sink_calls;
    PumpResult r{};
    r.fault.kind = static_cast<quarvel_fault_kind>(99);  // must be overwritten
    const quarvel_sink sink{Collector::write, &c};
    const quarvel_progress progress = p != nullptr ? p->hook() : quarvel_progress{nullptr, nullptr};
    r.status = via == Via::plain
                   ? quarvel_compress_stream(quarvel_source{Feeder::read, Feeder::release, &f}, sink,
                                             mode, threads, progress, &r.fault)
                   : quarvel_compress_random(random_source(f), SKIPPED, sink, mode, threads, progress,
                                             &r.fault);
    r.out = c.bytes;
    r.released = via == Via::plain ? f.releases_when_done() : f.released.load();
    return r;
}

PumpResult decompress_pump(Via via, Feeder& f, unsigned threads, Progress* p, int sink_calls = -1) {
    Collector c;
    c.calls_left = sink_calls;
    PumpResult r{};
    r.fault.kind = static_cast<quarvel_fault_kind>(99);
    const quarvel_sink sink{Collector::write, &c};
    const quarvel_progress progress = p != nullptr ? p->hook() : quarvel_progress{nullptr, nullptr};
    r.status = via == Via::plain
                   ? quarvel_decompress_stream(quarvel_source{Feeder::read, Feeder::release, &f}, sink,
                                               threads, 0, progress, &r.fault)
                   : quarvel_decompress_random(random_source(f), SKIPPED, sink, threads, 0, progress,
                                               &r.fault);
    r.out = c.bytes;
    r.released = via == Via::plain ? f.releases_when_done() : f.released.load();
    return r;
}

// Frame k (from 0) of a stream ends where this says.
size_t frames_end(const Bytes& stream, size_t frames) {
    size_t at = 0;
    for (size_t k = 0; k < frames; ++k) {
        int order;
        size_t len;
        EXPECT_EQ(quarvel_frame_header(stream.data() + at, stream.size() - at, &order, &len), QUARVEL_OK);
        at += QUARVEL_FRAME_HEADER_SIZE + len;
    }
    return at;
}

Bytes prefix(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); }

TEST(Pumps, RoundTripWritesTheWritersFramesAndReportsEachBlock) {
    const Bytes big = cat({mixed_input(), random_bytes(2 * BLOCK, 31)});  // four blocks, the last short
    const struct {
        const char* name;
        Bytes in;
    } inputs[] = {
        {"empty", {}},
        {"one byte", text("a")},
        {"one whole block", Bytes(big.begin(), big.begin() + BLOCK)},
        {"blocks and a part", big},
    };
    for (const auto& input : inputs) {
        for (quarvel_mode mode : MODES) {
            const Bytes want = expected_stream(input.in, mode);
            for (unsigned threads : THREADS) {
                for (size_t step : {SIZE_MAX, size_t{4093}}) {
                  for (Via via : VIAS) {
                    SCOPED_TRACE(std::string(input.name) + ", mode " + std::to_string(mode) + ", " +
                                 std::to_string(threads) + " threads, reads of " + std::to_string(step) +
                                 ", " + name_of(via));
                    Feeder f;
                    f.bytes = input.in;
                    f.step = step;
                    Progress p;
                    const PumpResult c = compress_pump(via, f, mode, threads, &p);
                    ASSERT_EQ(c.status, QUARVEL_OK);
                    EXPECT_EQ(c.fault.kind, QUARVEL_FAULT_NONE);
                    EXPECT_EQ(c.fault.status, QUARVEL_OK);
                    EXPECT_TRUE(c.out == want);
                    EXPECT_EQ(c.released, releases(via));
                    // One report a block: the input up to its end, and never
                    // more output than was written.
                    const size_t blocks = (input.in.size() + BLOCK - 1) / BLOCK;
                    ASSERT_EQ(p.seen.size(), blocks);
                    for (size_t k = 0; k < blocks; ++k) {
                        EXPECT_EQ(p.seen[k].first, std::min((k + 1) * BLOCK, input.in.size()));
                        EXPECT_LE(p.seen[k].second, want.size());
                        if (k > 0) {
                            EXPECT_GE(p.seen[k].second, p.seen[k - 1].second);
                        }
                        // One thread writes each frame before the next block is read.
                        if (threads == 1) {
                            EXPECT_EQ(p.seen[k].second, frames_end(want, k + 1));
                        }
                    }

                    Feeder g;
                    g.bytes = want;
                    g.step = step;
                    Progress q;
                    const PumpResult d = decompress_pump(via, g, threads, &q);
                    ASSERT_EQ(d.status, QUARVEL_OK);
                    EXPECT_EQ(d.fault.kind, QUARVEL_FAULT_NONE);
                    EXPECT_TRUE(d.out == input.in);
                    EXPECT_EQ(d.released, releases(via));
                    ASSERT_EQ(q.seen.size(), blocks);
                    for (size_t k = 0; k < blocks; ++k) {
                        EXPECT_EQ(q.seen[k].first, frames_end(want, k + 1));
                        EXPECT_EQ(q.seen[k].second, std::min((k + 1) * BLOCK, input.in.size()));
                    }
                  }
                }
            }
        }
    }
}

// A source that fails inside block 3: the two frames before it are written,
// and the fault names block 3 and where it starts.
TEST(Pumps, CompressReadErrorsAreFaultsAfterTheFramesBeforeThem) {
    const Bytes in = random_bytes(4 * BLOCK, 32);
    const Bytes want = expected_stream(in, QUARVEL_MODE_ORDER0);
    const struct {
        const char* name;
        size_t fail_at;
        int error;
        uint64_t frame;
    } cases[] = {
        {"error inside block 3", 2 * BLOCK + 1000, 5, 3},
        {"error where block 3 starts", 2 * BLOCK, 5, 3},
        {"error at the first byte", 0, 5, 1},
        {"more bytes than asked, inside block 2", BLOCK + 7, 0, 2},
    };
    for (const auto& c : cases) {
        for (Via via : VIAS)
    for (unsigned threads : THREADS) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads, " + name_of(via));
            Feeder f;
            f.bytes = in;
            f.step = 100000;
            f.fail_at = c.fail_at;
            f.error = c.error;
            const PumpResult r = compress_pump(via, f, QUARVEL_MODE_ORDER0, threads, nullptr);
            EXPECT_EQ(r.status, QUARVEL_READ_ERROR);
            EXPECT_EQ(r.fault.status, QUARVEL_READ_ERROR);
            EXPECT_EQ(r.fault.kind, QUARVEL_FAULT_READ_ERROR);
            EXPECT_EQ(r.fault.frame, c.frame);
            EXPECT_EQ(r.fault.offset, (c.frame - 1) * BLOCK);
            EXPECT_NE(r.fault.error, 0);
            if (c.error != 0) {
                EXPECT_EQ(r.fault.error, c.error);
            }
            EXPECT_TRUE(r.out == prefix(want, frames_end(want, c.frame - 1)));
            EXPECT_EQ(r.released, releases(via));
        }
    }
    // A write error before the failing block is the one reported.
    for (Via via : VIAS)
    for (unsigned threads : THREADS) {
        Feeder f;
        f.bytes = in;
        f.fail_at = 2 * BLOCK + 1000;
        const PumpResult r = compress_pump(via, f, QUARVEL_MODE_ORDER0, threads, nullptr, 1);
        SCOPED_TRACE(name_of(via));
        EXPECT_EQ(r.status, QUARVEL_WRITE_ERROR) << threads;
        EXPECT_EQ(r.fault.frame, 2u) << threads;
        EXPECT_EQ(r.fault.offset, BLOCK) << threads;
    }
}

TEST(Pumps, DecompressFaultsAreTheReadersAndSinkFailuresNameTheirFrame) {
    const Bytes in = random_bytes(3 * BLOCK, 33);
    const Bytes stream = expected_stream(in, QUARVEL_MODE_ORDER1);
    const size_t second = frames_end(stream, 1);
    for (Via via : VIAS)
    for (unsigned threads : THREADS) {
        SCOPED_TRACE(std::to_string(threads) + " threads, " + name_of(via));
        {  // the stream cut inside frame 2's payload
            Feeder f;
            f.bytes = prefix(stream, second + 100);
            const PumpResult r = decompress_pump(via, f, threads, nullptr);
            EXPECT_EQ(r.status, QUARVEL_CORRUPT);
            EXPECT_EQ(r.fault.kind, QUARVEL_FAULT_TRUNCATED_PAYLOAD);
            EXPECT_EQ(r.fault.frame, 2u);
            EXPECT_EQ(r.fault.offset, second);
            EXPECT_TRUE(r.out == prefix(in, BLOCK));
            EXPECT_EQ(r.released, releases(via));
        }
        {  // the sink refuses frame 2's block
            Feeder f;
            f.bytes = stream;
            const PumpResult r = decompress_pump(via, f, threads, nullptr, 1);
            EXPECT_EQ(r.status, QUARVEL_WRITE_ERROR);
            EXPECT_EQ(r.fault.kind, QUARVEL_FAULT_WRITE_ERROR);
            EXPECT_EQ(r.fault.frame, 2u);
            EXPECT_EQ(r.fault.offset, second);
            EXPECT_EQ(r.fault.order, 1);
            EXPECT_EQ(r.fault.error, 28);
            EXPECT_TRUE(r.out == prefix(in, BLOCK));
            EXPECT_EQ(r.released, releases(via));
        }
        if (via == Via::random) {
            // A read that reaches a bad byte fails whole: small frames, read
            // ahead many at a time, are all delivered up to the one that
            // holds it.
            Bytes small, want;
            for (int k = 0; k < 50; ++k) {
                const Bytes b = random_bytes(1000, 40 + k);
                small = cat({small, frame_of(0, block_of(b, 0))});
                if (k < 20) want = cat({want, b});
            }
            const size_t frame21 = frames_end(small, 20);
            Feeder f;
            f.bytes = small;
            f.step = STRICT;
            f.fail_at = frame21 + 100;
            const PumpResult r = decompress_pump(via, f, threads, nullptr);
            EXPECT_EQ(r.status, QUARVEL_READ_ERROR);
            EXPECT_EQ(r.fault.frame, 21u);
            EXPECT_EQ(r.fault.offset, frame21);
            EXPECT_TRUE(r.out == want);
        }
        {  // a source that claims more than it was asked for
            Feeder f;
            f.bytes = stream;
            f.fail_at = second + 3;
            f.error = 0;
            const PumpResult r = decompress_pump(via, f, threads, nullptr);
            EXPECT_EQ(r.status, QUARVEL_READ_ERROR);
            EXPECT_EQ(r.fault.kind, QUARVEL_FAULT_READ_ERROR);
            EXPECT_EQ(r.fault.frame, 2u);
            EXPECT_TRUE(r.out == prefix(in, BLOCK));
        }
    }
}

// A report that asks to stop ends the pump: whole frames (or blocks) of the
// input read so far, at most, and the fault says where it stopped.
TEST(Pumps, AReportThatAsksToStopCancels) {
    const Bytes in = random_bytes(6 * BLOCK, 34);
    const Bytes stream = expected_stream(in, QUARVEL_MODE_ORDER0);
    for (Via via : VIAS)
    for (unsigned threads : THREADS) {
        SCOPED_TRACE(std::to_string(threads) + " threads, " + name_of(via));
        Feeder f;
        f.bytes = in;
        Progress p;
        p.stop_at = 2;
        const PumpResult c = compress_pump(via, f, QUARVEL_MODE_ORDER0, threads, &p);
        EXPECT_EQ(c.status, QUARVEL_CANCELLED);
        EXPECT_EQ(c.fault.status, QUARVEL_CANCELLED);
        EXPECT_EQ(c.fault.kind, QUARVEL_FAULT_CANCELLED);
        EXPECT_EQ(c.fault.frame, 3u);
        EXPECT_EQ(c.fault.offset, 2 * BLOCK);
        EXPECT_EQ(p.seen.size(), 2u) << "no report after the stop";
        EXPECT_LE(c.out.size(), frames_end(stream, 2));
        EXPECT_TRUE(c.out == prefix(stream, c.out.size()));
        EXPECT_EQ(c.released, releases(via));

        Feeder g;
        g.bytes = stream;
        Progress q;
        q.stop_at = 2;
        const PumpResult d = decompress_pump(via, g, threads, &q);
        EXPECT_EQ(d.status, QUARVEL_CANCELLED);
        EXPECT_EQ(d.fault.kind, QUARVEL_FAULT_CANCELLED);
        EXPECT_EQ(d.fault.frame, 3u);
        EXPECT_EQ(d.fault.offset, frames_end(stream, 2));
        EXPECT_EQ(q.seen.size(), 2u);
        EXPECT_TRUE(d.out == prefix(in, 2 * BLOCK));
        EXPECT_EQ(d.released, releases(via));
    }
}

TEST(Pumps, InvalidArgumentsAreRefusedAndTheSourceStillReleased) {
    Collector c;
    const quarvel_sink good_sink{Collector::write, &c};
    const quarvel_progress none{nullptr, nullptr};
    const struct {
        const char* name;
        bool null_read, null_write;
        int mode;
    } cases[] = {
        {"null read", true, false, 0},
        {"null write", false, true, 0},
        {"negative mode", false, false, -1},
        {"mode past the last", false, false, 3},
        {"largest int mode", false, false, 0x7FFFFFFF},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Feeder f;
        const quarvel_source src{k.null_read ? nullptr : Feeder::read, Feeder::release, &f};
        const quarvel_sink snk = k.null_write ? quarvel_sink{nullptr, nullptr} : good_sink;
        quarvel_fault fault{};
        EXPECT_EQ(quarvel_compress_stream(src, snk, static_cast<quarvel_mode>(k.mode), 1, none, &fault),
                  QUARVEL_INVALID_ARGUMENT);
        EXPECT_EQ(fault.status, QUARVEL_INVALID_ARGUMENT);
        if (k.mode == 0) {
            EXPECT_EQ(quarvel_decompress_stream(src, snk, 1, 0, none, nullptr), QUARVEL_INVALID_ARGUMENT);
            EXPECT_EQ(f.released, 2);
        } else {
            EXPECT_EQ(f.released, 1);
        }
    }
    // The random pumps borrow their source: refused, it is not released.
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.name) + ", random source");
        Feeder f;
        const quarvel_random_source src{k.null_read ? nullptr : feeder_read_at, Feeder::release, &f};
        const quarvel_sink snk = k.null_write ? quarvel_sink{nullptr, nullptr} : good_sink;
        quarvel_fault fault{};
        EXPECT_EQ(quarvel_compress_random(src, 0, snk, static_cast<quarvel_mode>(k.mode), 1, none, &fault),
                  QUARVEL_INVALID_ARGUMENT);
        EXPECT_EQ(fault.status, QUARVEL_INVALID_ARGUMENT);
        if (k.mode == 0) {
            EXPECT_EQ(quarvel_decompress_random(src, 0, snk, 1, 0, none, nullptr), QUARVEL_INVALID_ARGUMENT);
        }
        EXPECT_EQ(f.released, 0);
    }
    EXPECT_TRUE(c.bytes.empty());
}

// A random source that records what each read asks for.
struct Recorder {
    Bytes bytes;
    std::mutex lock;
    std::vector<std::pair<uint64_t, size_t>> asked;  // offset, capacity
    static int read_at(void* ctx, uint64_t offset, void* buf, size_t cap, size_t* got) {
        auto* r = static_cast<Recorder*>(ctx);
        {
            std::lock_guard<std::mutex> hold(r->lock);
            r->asked.emplace_back(offset, cap);
        }
        const size_t at = static_cast<size_t>(std::min<uint64_t>(offset, r->bytes.size()));
        *got = std::min(cap, r->bytes.size() - at);
        std::memcpy(buf, r->bytes.data() + at, *got);
        return 0;
    }
};

TEST(Pumps, ARandomSourceIsAskedForEachLargePayloadWholeWhereItStarts) {
    // Large frames, then tiny ones: a large payload goes straight into
    // place, not in part through the bytes read ahead for small reads.
    Recorder r;
    r.bytes = expected_stream(random_bytes(3 * BLOCK, 5), QUARVEL_MODE_ORDER0);
    const size_t large_end = r.bytes.size();
    for (int k = 0; k < 50; ++k) {
        const Bytes tiny = expected_frame(text("a tiny frame"), QUARVEL_MODE_ORDER0);
        r.bytes.insert(r.bytes.end(), tiny.begin(), tiny.end());
    }
    for (unsigned threads : {1u, 4u}) {
        r.asked.clear();
        Collector c;
        quarvel_fault fault{};
        ASSERT_EQ(quarvel_decompress_random(quarvel_random_source{Recorder::read_at, nullptr, &r}, 0,
                                            quarvel_sink{Collector::write, &c}, threads, 0,
                                            quarvel_progress{nullptr, nullptr}, &fault),
                  QUARVEL_OK)
            << threads;
        EXPECT_EQ(c.bytes.size(), 3 * BLOCK + 50 * text("a tiny frame").size()) << threads;
        size_t tiny_reads = 0;
        for (size_t at = 0; at < r.bytes.size();) {
            int order;
            size_t len;
            ASSERT_EQ(quarvel_frame_header(r.bytes.data() + at, r.bytes.size() - at, &order, &len), QUARVEL_OK);
            const uint64_t payload = at + QUARVEL_FRAME_HEADER_SIZE;
            if (at < large_end) {
                EXPECT_NE(std::find(r.asked.begin(), r.asked.end(), std::make_pair(payload, len)), r.asked.end())
                    << threads << " threads, frame at " << at;
            } else {
                tiny_reads += static_cast<size_t>(std::count_if(
                    r.asked.begin(), r.asked.end(), [&](const auto& a) { return a.first == payload; }));
            }
            at = payload + len;
        }
        // The tiny frames still come from reads ahead, not a read each.
        EXPECT_LT(tiny_reads, 5u) << threads;
    }
}

// A start near the largest offset reads nothing rather than wrapping
// around to the source's first bytes.
TEST(Pumps, ARandomSourcePastItsLargestOffsetIsEmpty) {
    Feeder f;
    f.bytes = text("bytes that must not be read");
    for (unsigned threads : THREADS) {
        Collector c;
        quarvel_fault fault{};
        const quarvel_random_source src{feeder_read_at, nullptr, &f};
        EXPECT_EQ(quarvel_compress_random(src, UINT64_MAX - 3, quarvel_sink{Collector::write, &c},
                                          QUARVEL_MODE_ORDER0, threads, quarvel_progress{nullptr, nullptr},
                                          &fault),
                  QUARVEL_OK)
            << threads;
        EXPECT_TRUE(c.bytes.empty()) << threads;
    }
}

}  // namespace

// Over a random source the workers claim the groups of blocks and read them
// themselves: once the pump returns, after a sink that failed or a report
// that stopped it, none of them reads the source any more (the caller may
// free what it reads).
TEST(Pumps, NoWorkerReadsARandomSourceAfterThePumpReturns) {
    struct Watched {
        Bytes bytes;
        std::atomic<bool> returned{false};
        std::atomic<int> late{0};
        static int read_at(void* ctx, uint64_t offset, void* buf, size_t cap, size_t* got) {
            auto* w = static_cast<Watched*>(ctx);
            if (w->returned.load()) ++w->late;
            // A slow source, so that reads are in flight when the pump stops.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            const size_t at = offset < w->bytes.size() ? static_cast<size_t>(offset) : w->bytes.size();
            *got = std::min(cap, w->bytes.size() - at);
            std::memcpy(buf, w->bytes.data() + at, *got);
            return 0;
        }
    };
    struct Stopper {
        static int report(void* ctx, uint64_t, uint64_t) { return --*static_cast<int*>(ctx) <= 0; }
    };
    Watched src;
    src.bytes = code_like_bytes(40 * BLOCK + 5, 63);
    for (const quarvel_mode mode : {QUARVEL_MODE_ORDER0, QUARVEL_MODE_BEST}) {
        for (const unsigned threads : {1u, 2u, 4u, 15u}) {
            for (const bool cancel : {false, true}) {
                SCOPED_TRACE("mode " + std::to_string(mode) + ", " + std::to_string(threads) + " threads, " +
                             (cancel ? "a report that stops at frame 3" : "a sink that fails at frame 3"));
                src.returned = false;
                src.late = 0;
                Collector sink;
                sink.calls_left = cancel ? -1 : 2;
                int reports_left = 3;
                quarvel_fault f{};
                const quarvel_status s = quarvel_compress_random(
                    quarvel_random_source{Watched::read_at, nullptr, &src}, 0, quarvel_sink{Collector::write, &sink},
                    mode, threads,
                    cancel ? quarvel_progress{Stopper::report, &reports_left} : quarvel_progress{nullptr, nullptr},
                    &f);
                src.returned = true;
                EXPECT_EQ(s, cancel ? QUARVEL_CANCELLED : QUARVEL_WRITE_ERROR);
                EXPECT_EQ(f.frame, cancel ? 4u : 3u);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                EXPECT_EQ(src.late.load(), 0) << "a worker read the source after the pump returned";
            }
        }
    }
}
