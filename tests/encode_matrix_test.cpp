// Every way of compressing a stream writes the frames that coding each block
// on its own gives: one table of entry points (the writer at each way of
// cutting the input into writes, the pump over a source, the pump over a
// random source, the tool), run at each thread count, in each mode, with
// each order-0 encoder forced in turn, against a reference made block by
// block through the one-block function.
//
// The inputs are the ones where groups of blocks meet their edges: a few
// blocks and a piece (fewer than one group), a run that fills several
// groups and ends inside one, with text and random blocks taking turns so
// that the best order picks each order, and a large one at real scale.
// Each case runs under a time limit of its own, so that a hang fails in
// seconds with the case's name.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "order0_encode.h"
#include "stream_util.h"

namespace {

using quarvel::O0Encoder;

// A sanitizer's build runs several times slower: there, fewer thread
// counts (one, an odd one, the most) and a large input of 16 MiB.
#ifdef QUARVEL_TEST_OWN_ALLOCATOR
constexpr unsigned THREAD_COUNTS[] = {1, 3, 15};
constexpr size_t LARGE_BLOCKS = 64;
#else
constexpr unsigned THREAD_COUNTS[] = {1, 2, 3, 4, 8, 15};
constexpr size_t LARGE_BLOCKS = 256;
#endif
#ifdef QUARVEL_TEST_UNDER_EMULATOR
constexpr bool WITH_LARGE = false;
#else
constexpr bool WITH_LARGE = true;
#endif

// Text-like bytes, so that both orders code them well; seeded.
Bytes texty(size_t n, uint32_t seed) {
    Bytes b = random_bytes(n, seed);
    for (auto& c : b) c = static_cast<uint8_t>("etaoin shrdlu cmfwyp\n"[c % 21]);
    return b;
}

// `blocks` whole blocks and `tail` bytes, in runs of text and of random
// bytes 1 to 5 blocks long, no two blocks alike.
Bytes runs(size_t blocks, size_t tail, uint32_t seed) {
    std::mt19937 rng(seed);
    const Bytes text = texty(BLOCK, seed), noise = random_bytes(BLOCK, seed + 1);
    Bytes in;
    in.reserve(blocks * BLOCK + tail);
    bool noisy = false;
    for (size_t i = 0; i < blocks;) {
        for (size_t run = 1 + rng() % 5; run > 0 && i < blocks; --run, ++i) {
            const size_t at = in.size();
            in.insert(in.end(), noisy ? noise.begin() : text.begin(), noisy ? noise.end() : text.end());
            in[at] = static_cast<uint8_t>(i);
            in[at + 1] = static_cast<uint8_t>(i >> 8);
        }
        noisy = !noisy;
    }
    const Bytes t = texty(tail, seed + 2);
    in.insert(in.end(), t.begin(), t.end());
    return in;
}

struct Input {
    std::string name;
    Bytes bytes;
    bool large;
};

// One input in memory at a time, and its reference stream per mode made
// once.
void for_each_input(const std::function<void(const Input&)>& visit) {
    visit(Input{"3_blocks_and_a_piece", runs(3, 1001, 1), false});
    visit(Input{"21_blocks_and_a_piece", runs(21, 777, 2), false});
    visit(Input{"17_whole_blocks", runs(17, 0, 3), false});
    if (WITH_LARGE) visit(Input{std::to_string(LARGE_BLOCKS / 4) + "MiB", runs(LARGE_BLOCKS, 12345, 4), true});
}
struct Outcome {
    quarvel_status status = QUARVEL_OK;
    Bytes stream;
};

// The writer, given the input in writes of `chunk` bytes (0: one write).
Outcome through_writer(const Bytes& in, quarvel_mode mode, unsigned threads, size_t chunk) {
    Outcome o;
    Collector sink;
    quarvel_writer* w = nullptr;
    o.status = quarvel_writer_create(&w, quarvel_sink{Collector::write, &sink}, mode, threads);
    if (o.status != QUARVEL_OK) return o;
    const size_t step = chunk == 0 ? in.size() : chunk;
    for (size_t at = 0; at < in.size() && o.status == QUARVEL_OK; at += step)
        o.status = quarvel_writer_write(w, in.data() + at, std::min(step, in.size() - at));
    if (o.status == QUARVEL_OK) o.status = quarvel_writer_finish(w);
    quarvel_writer_free(w);
    o.stream = std::move(sink.bytes);
    return o;
}

// The pump over a source whose reads give `step` bytes at most, so that a
// group's blocks come in pieces.
Outcome through_stream_pump(const Bytes& in, quarvel_mode mode, unsigned threads, size_t step) {
    Outcome o;
    Feeder f;
    f.bytes = in;
    f.step = step == 0 ? SIZE_MAX : step;
    Collector sink;
    o.status = quarvel_compress_stream(quarvel_source{Feeder::read, Feeder::release, &f},
                                       quarvel_sink{Collector::write, &sink}, mode, threads, {nullptr, nullptr},
                                       nullptr);
    o.stream = std::move(sink.bytes);
    return o;
}

// The pump over a random source in memory, from its start.
Outcome through_random_pump(const Bytes& in, quarvel_mode mode, unsigned threads, size_t) {
    Outcome o;
    quarvel_random_source src{};
    o.status = quarvel_random_source_memory(in.data(), in.size(), nullptr, nullptr, &src);
    if (o.status != QUARVEL_OK) return o;
    Collector sink;
    o.status = quarvel_compress_random(src, 0, quarvel_sink{Collector::write, &sink}, mode, threads,
                                       {nullptr, nullptr}, nullptr);
    if (src.release != nullptr) src.release(src.context);
    o.stream = std::move(sink.bytes);
    return o;
}

#ifdef QUARVEL_TOOL
// The tool on a file (it compresses through the random pump) and on a
// pipe (through the stream pump), with the encoder named in its
// environment.
Outcome through_tool(const Bytes& in, quarvel_mode mode, unsigned threads, size_t piped, O0Encoder e) {
    Outcome o;
    char dir[] = "/tmp/quarvel-encode-matrix.XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        o.status = QUARVEL_WRITE_ERROR;
        return o;
    }
    const std::string raw = std::string(dir) + "/in", packed = std::string(dir) + "/out";
    if (std::FILE* f = std::fopen(raw.c_str(), "wb")) {
        std::fwrite(in.data(), 1, in.size(), f);
        std::fclose(f);
    }
    const std::string flags = mode == QUARVEL_MODE_BEST ? "-a" : mode == QUARVEL_MODE_ORDER1 ? "-o 1" : "-o 0";
    const std::string cmd = std::string("QUARVEL_ENCODER=") + quarvel::o0_encoder_name(e) + " " + QUARVEL_TOOL +
                            " -q -f " + flags + " -T " + std::to_string(threads) + " " +
                            (piped ? "< " + raw + " > " + packed : raw + " " + packed);
    const int rc = std::system(cmd.c_str());
    o.status = rc == 0 ? QUARVEL_OK : QUARVEL_WRITE_ERROR;
    if (std::FILE* f = std::fopen(packed.c_str(), "rb")) {
        uint8_t buf[1 << 16];
        for (size_t k; (k = std::fread(buf, 1, sizeof buf, f)) > 0;) o.stream.insert(o.stream.end(), buf, buf + k);
        std::fclose(f);
    }
    std::remove(raw.c_str());
    std::remove(packed.c_str());
    rmdir(dir);
    return o;
}
#endif

// One way in: a name, and how it compresses an input (`how`: the writes'
// size or the reads' step, 0 for the whole at once).
struct Entry {
    std::string name;
    size_t how;
    std::function<Outcome(const Bytes&, quarvel_mode, unsigned, size_t, O0Encoder)> run;
    bool on_large;  // also run on the large input
    bool on_small_only;
};

std::vector<Entry> all_entries() {
    auto lib = [](Outcome (*f)(const Bytes&, quarvel_mode, unsigned, size_t)) {
        return [f](const Bytes& in, quarvel_mode m, unsigned t, size_t how, O0Encoder) { return f(in, m, t, how); };
    };
    std::vector<Entry> v = {
        // A byte a write: every block copied in, its group handed in whole.
        {"writer_1_byte_writes", 1, lib(through_writer), false, true},
        {"writer_7_byte_writes", 7, lib(through_writer), false, false},
        {"writer_odd_writes", 100003, lib(through_writer), true, false},
        {"writer_block_writes", BLOCK, lib(through_writer), false, false},
        {"writer_3_blocks_and_a_piece_writes", 3 * BLOCK + 5, lib(through_writer), false, false},
        // One write: every whole block claimed by the workers from it.
        {"writer_one_write", 0, lib(through_writer), true, false},
        {"stream_pump_odd_reads", 65537, lib(through_stream_pump), true, false},
        {"stream_pump_whole_reads", 0, lib(through_stream_pump), false, false},
        {"random_pump", 0, lib(through_random_pump), true, false},
    };
#ifdef QUARVEL_TOOL
    v.push_back({"tool_file", 0, [](const Bytes& in, quarvel_mode m, unsigned t, size_t, O0Encoder e) {
                     return through_tool(in, m, t, 0, e);
                 }, true, false});
    v.push_back({"tool_pipe", 0, [](const Bytes& in, quarvel_mode m, unsigned t, size_t, O0Encoder e) {
                     return through_tool(in, m, t, 1, e);
                 }, false, false});
#endif
    return v;
}

std::vector<O0Encoder> encoders() {
    std::vector<O0Encoder> v;
    for (const O0Encoder e : {O0Encoder::scalar, O0Encoder::avx2, O0Encoder::avx512})
        if (static_cast<int>(e) <= static_cast<int>(quarvel::best_o0_encoder())) v.push_back(e);
    return v;
}

class EncodeStreamMatrix : public ::testing::TestWithParam<size_t> {};

TEST_P(EncodeStreamMatrix, EveryWayInWritesTheOneBlockFramesAtEveryThreadCountModeAndEncoder) {
    const Entry entry = all_entries()[GetParam()];
    const bool tool = entry.name.rfind("tool_", 0) == 0;
    const O0Encoder before = quarvel::current_o0_encoder();
    size_t cases = 0;
    bool differed = false;
    for_each_input([&](const Input& input) {
        if (differed) return;  // one such failure says enough
        if (input.large && !entry.on_large) return;
        if (entry.on_small_only && input.bytes.size() > 4 * BLOCK) return;
        for (const quarvel_mode mode : MODES) {
            const Bytes want = expected_stream(input.bytes, mode);
            for (const O0Encoder e : encoders()) {
                // The large input with every encoder at the tool's one
                // thread (the figure it is measured by) and one other
                // count, with the best encoder at every count.
                quarvel::set_o0_encoder(e);
                for (const unsigned threads : THREAD_COUNTS) {
                    if (input.large && e != quarvel::best_o0_encoder() && threads != 1 && threads != 4) continue;
                    if (tool && input.large && threads != 1 && threads != 8) continue;
                    const std::string name = entry.name + " / " + input.name + " / mode " + std::to_string(mode) +
                                             " / " + quarvel::o0_encoder_name(e) + " / " + std::to_string(threads) +
                                             " threads";
                    Outcome o;
                    {
                        Deadline deadline(name, std::chrono::seconds(input.large ? 180 : 30));
                        o = entry.run(input.bytes, mode, threads, entry.how, e);
                    }
                    ++cases;
                    EXPECT_EQ(o.status, QUARVEL_OK) << name;
                    if (o.stream != want) {
                        size_t at = 0;
                        while (at < o.stream.size() && at < want.size() && o.stream[at] == want[at]) ++at;
                        ADD_FAILURE() << name << ": the stream differs from the one-block frames at byte " << at
                                      << " (" << o.stream.size() << " bytes, " << want.size() << " expected)";
                        differed = true;
                        return;
                    }
                }
            }
        }
    });
    quarvel::set_o0_encoder(before);
    EXPECT_GT(cases, 0u);
}

INSTANTIATE_TEST_SUITE_P(EntryPoints, EncodeStreamMatrix, ::testing::Range(size_t{0}, all_entries().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return all_entries()[info.param].name;
                         });

}  // namespace

namespace {

// With one thread a block's frame is written by the write that completes
// it, whatever group the encoder would code it in: after each write the
// sink holds the frames of every whole block given so far, no more, and
// the stream is the blocks' frames.
TEST(Writer, OneThreadWritesTheFrameOfEveryBlockTheWriteCompletes) {
    const Bytes in = runs(11, 4321, 5);
    for (const quarvel_mode mode : MODES) {
        const Bytes want = expected_stream(in, mode);
        // Where each block's frame ends in the stream.
        std::vector<size_t> frame_end;
        for (size_t at = 0; at < want.size();) {
            uint32_t payload = 0;
            for (int b = 0; b < 4; ++b) payload |= uint32_t{want[at + 1 + b]} << (8 * b);
            at += QUARVEL_FRAME_HEADER_SIZE + payload;
            frame_end.push_back(at);
        }
        for (const size_t chunk : {size_t{65536}, size_t{100003}, BLOCK - 1, BLOCK, BLOCK + 1, 3 * BLOCK + 5}) {
            SCOPED_TRACE("mode " + std::to_string(mode) + ", writes of " + std::to_string(chunk) + " bytes");
            Collector sink;
            quarvel_writer* w = nullptr;
            ASSERT_EQ(quarvel_writer_create(&w, quarvel_sink{Collector::write, &sink}, mode, 1), QUARVEL_OK);
            for (size_t at = 0; at < in.size(); at += chunk) {
                const size_t n = std::min(chunk, in.size() - at);
                ASSERT_EQ(quarvel_writer_write(w, in.data() + at, n), QUARVEL_OK);
                const size_t whole = (at + n) / BLOCK;
                ASSERT_EQ(sink.bytes.size(), whole == 0 ? 0 : frame_end[whole - 1])
                    << "after " << at + n << " bytes: not the frames of the " << whole << " whole blocks";
            }
            ASSERT_EQ(quarvel_writer_finish(w), QUARVEL_OK);
            quarvel_writer_free(w);
            EXPECT_TRUE(sink.bytes == want) << "the stream differs from the blocks' frames";
        }
    }
}

}  // namespace
