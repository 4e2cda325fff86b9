// Every valid stream decodes to its bytes through every way in: one table
// of stream shapes, run through each entry point at each thread count with
// each order-0 decoder variant forced in turn, against a reference that
// decodes frame by frame through the one-frame functions.
//
// The shapes are the ones where groups and orders meet: runs of order-0
// frames that do and do not fill the vector decoder's lanes, before and
// after order-1 frames; tiny frames; a short last frame; a stream of
// 64 MiB. Each case runs under a time limit of its own, so that a hang
// fails in seconds with the case's name.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "order0_multi.h"
#include "stream_util.h"

extern char** environ;

namespace {

using quarvel::O0Decoder;

// ---- The shapes ----------------------------------------------------------

struct Shape {
    std::string name;
    Bytes raw;     // what the stream decodes to
    Bytes stream;  // its frames
    bool large = false;
    size_t frames = 0;
};

// Text-like bytes, so that both orders code them well; seeded.
Bytes texty(size_t n, uint32_t seed) {
    Bytes b = random_bytes(n, seed);
    for (auto& c : b) c = static_cast<uint8_t>("etaoin shrdlu cmfwyp\n"[c % 21]);
    return b;
}

// Bytes of two letters: a block whose payload is small at either order.
Bytes two_letters(size_t n, uint32_t seed) {
    Bytes b = random_bytes(n, seed);
    for (auto& c : b) c = static_cast<uint8_t>(c & 1 ? 'a' : 'b');
    return b;
}

// Adds one frame of `raw` at `order` (0, 1, or 2 for the smaller).
void add(Shape& s, const Bytes& raw, int order) {
    Bytes frame(QUARVEL_FRAME_BOUND(raw.size()));
    size_t len = 0;
    EXPECT_EQ(quarvel_frame_compress(raw.data(), raw.size(), frame.data(), frame.size(), &len,
                                     static_cast<quarvel_mode>(order)),
              QUARVEL_OK);
    s.stream.insert(s.stream.end(), frame.begin(), frame.begin() + static_cast<ptrdiff_t>(len));
    s.raw.insert(s.raw.end(), raw.begin(), raw.end());
    ++s.frames;
}

#ifdef QUARVEL_TEST_UNDER_EMULATOR
constexpr bool WITH_LARGE = false;
#else
constexpr bool WITH_LARGE = true;
#endif
// A sanitizer's build runs several times slower: there, fewer thread
// counts (one, the odd one, the most) and a large stream of 16 MiB.
#ifdef QUARVEL_TEST_OWN_ALLOCATOR
constexpr unsigned THREAD_COUNTS[] = {1, 3, 8};
constexpr unsigned LARGE_BLOCKS = 64;
#else
constexpr unsigned THREAD_COUNTS[] = {1, 2, 3, 4, 8};
constexpr unsigned LARGE_BLOCKS = 256;
#endif

// Makes each shape in turn and hands it to visit, then lets it go: one
// shape in memory at a time (a sanitizer's build multiplies the memory of
// every test that runs beside it).
void for_each_shape(bool with_large, const std::function<void(const Shape&)>& visit) {
    Shape current;
    bool holding = false;
    auto shape = [&](std::string name) -> Shape& {
        if (holding) visit(current);
        current = Shape{};
        current.name = std::move(name);
        holding = true;
        return current;
    };
    shape("empty");
    for (const size_t n : {0, 1, 5})
        for (int order = 0; order < 2; ++order) add(shape("one_frame_of_" + std::to_string(n) + "_o" +
                                                         std::to_string(order)),
                                                   texty(n, 3), order);
    // k order-0 blocks, then one small order-1 frame, and the other way
    // round: every k up to two lane groups and a bit.
    for (unsigned k = 0; k <= 2 * quarvel::AVX512_BLOCKS + 1; ++k) {
        Shape& a = shape("o0x" + std::to_string(k) + "_then_o1");
        for (unsigned i = 0; i < k; ++i) add(a, random_bytes(BLOCK, 100 + i), 0);
        add(a, texty(1000, 7), 1);
        Shape& b = shape("o1_then_o0x" + std::to_string(k));
        add(b, texty(1000, 7), 1);
        for (unsigned i = 0; i < k; ++i) add(b, texty(BLOCK, 200 + i), 0);
    }
    // Small order-0 frames, then a block that does not fit the decoded
    // bytes left in their group, though its payload fits their bytes: an
    // order-1 block, and an order-0 one once the frames before it have
    // nearly filled the lanes' budget.
    {
        Shape& s = shape("tiny_o0_then_full_o1");
        for (unsigned i = 0; i < 5; ++i) add(s, texty(1000 + i, 300 + i), 0);
        add(s, two_letters(BLOCK, 9), 1);
        add(s, texty(2000, 10), 0);
        Shape& t = shape("small_o0_up_to_the_budget_then_full_o0");
        for (unsigned i = 0; i < 500; ++i) add(t, two_letters(4000, 310 + i), 0);
        add(t, two_letters(BLOCK, 11), 0);
        add(t, texty(2000, 12), 1);
    }
    // Random order sequences of random lengths, full blocks among them.
    for (uint32_t seed = 1; seed <= 6; ++seed) {
        Shape& s = shape("random_orders_" + std::to_string(seed));
        std::mt19937 rng(seed);
        const unsigned n = 10 + rng() % 30;
        for (unsigned i = 0; i < n; ++i) {
            const size_t len = rng() % 3 == 0 ? BLOCK : rng() % 4 == 0 ? rng() % 64 : rng() % BLOCK;
            add(s, rng() % 2 ? texty(len, seed * 1000 + i) : random_bytes(len, seed * 1000 + i),
                static_cast<int>(rng() % 2));
        }
    }
    // What the best mode (the tool's -a) writes for mixed data.
    {
        Shape& s = shape("best_of_mixed");
        for (unsigned i = 0; i < 12; ++i) add(s, i % 3 == 1 ? random_bytes(BLOCK, 400 + i) : texty(BLOCK, 400 + i), 2);
    }
    {
        Shape& s = shape("short_last_frame");
        for (unsigned i = 0; i < 3; ++i) add(s, texty(BLOCK, 500 + i), 0);
        add(s, texty(100, 504), 0);
    }
    {
        Shape& s = shape("many_tiny_frames");
        std::mt19937 rng(77);
        for (unsigned i = 0; i < 3000; ++i) add(s, texty(rng() % 41, 600 + i), static_cast<int>(rng() % 2));
    }
    if (with_large) {
        // 64 MiB in runs of one order, 1 to 12 blocks long.
        Shape& s = shape("mixed_" + std::to_string(LARGE_BLOCKS / 4) + "MiB");
        s.large = true;
        std::mt19937 rng(88);
        const Bytes text = texty(BLOCK, 700), noise = random_bytes(BLOCK, 701);
        int order = 0;
        for (unsigned i = 0; i < LARGE_BLOCKS;) {
            const unsigned run = 1 + rng() % 12;
            for (unsigned j = 0; j < run && i < LARGE_BLOCKS; ++j, ++i) {
                Bytes b = order == 0 ? noise : text;
                b[0] = static_cast<uint8_t>(i);  // no two blocks alike
                add(s, b, order);
            }
            order ^= 1;
        }
    }
    if (holding) visit(current);
}

// The reference: each frame decoded on its own by the one-frame function.
Bytes reference(const Shape& s) {
    Bytes out;
    Bytes block(BLOCK);
    size_t at = 0;
    while (at < s.stream.size()) {
        size_t got = 0, frame = 0;
        EXPECT_EQ(quarvel_frame_decompress(s.stream.data() + at, s.stream.size() - at, block.data(), block.size(),
                                           &got, &frame),
                  QUARVEL_OK);
        if (frame == 0) break;
        out.insert(out.end(), block.begin(), block.begin() + static_cast<ptrdiff_t>(got));
        at += frame;
    }
    return out;
}

// A file holding the shape's stream, written at its first use and removed
// when the next shape's is written (or the process ends).
std::string stream_file(const Shape& s) {
    struct File {
        std::string name, path;
        ~File() {
            if (!path.empty()) unlink(path.c_str());
        }
    };
    static File file;
    if (file.name == s.name && !file.path.empty()) return file.path;
    if (!file.path.empty()) unlink(file.path.c_str());
    char path[] = "/tmp/quarvel-matrix-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, s.stream.data(), s.stream.size()), static_cast<ssize_t>(s.stream.size()));
    close(fd);
    file.name = s.name;
    file.path = path;
    return file.path;
}

// ---- The time limit of a case --------------------------------------------

std::chrono::seconds limit_for(const Shape& s) { return std::chrono::seconds(s.large ? 120 : 20); }

// ---- The entry points ----------------------------------------------------

struct Outcome {
    quarvel_status status = QUARVEL_OK;
    Bytes bytes;
    std::string note;  // what else went wrong
};

enum class Source { memory, fd, stepping, random_memory, random_fd };
enum class Method { read, read_full, next_block };

quarvel_source plain_source(const Shape& s, Source kind, Feeder& feeder) {
    quarvel_source src{};
    if (kind == Source::memory) {
        EXPECT_EQ(quarvel_source_memory(s.stream.data(), s.stream.size(), nullptr, nullptr, &src), QUARVEL_OK);
    } else if (kind == Source::fd) {
        const int fd = open(stream_file(s).c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(quarvel_source_fd(fd, QUARVEL_FD_CLOSE, nullptr, nullptr, &src), QUARVEL_OK);
    } else {
        // Short reads of an odd size, every frame boundary somewhere else.
        feeder.bytes = s.stream;
        feeder.step = s.stream.size() < (size_t{1} << 20) ? 7 : 65521;
        src = quarvel_source{Feeder::read, nullptr, &feeder};
    }
    return src;
}

quarvel_random_source random_source(const Shape& s, bool fd) {
    quarvel_random_source src{};
    if (!fd) {
        EXPECT_EQ(quarvel_random_source_memory(s.stream.data(), s.stream.size(), nullptr, nullptr, &src),
                  QUARVEL_OK);
    } else {
        const int f = open(stream_file(s).c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(f, 0);
        EXPECT_EQ(quarvel_random_source_fd(f, QUARVEL_FD_CLOSE, &src), QUARVEL_OK);
    }
    return src;
}

// Reads the whole stream from the reader by one method; capacities vary
// from call to call so that reads end inside and across blocks.
void drain(quarvel_reader* r, Method method, Outcome& o) {
    static const size_t CAPACITIES[] = {1, 4097, BLOCK + 3, size_t{1} << 20, 100};
    Bytes buf(size_t{1} << 20);
    for (size_t call = 0;; ++call) {
        size_t got = 0;
        if (method == Method::next_block) {
            const void* p = nullptr;
            o.status = quarvel_reader_next_block(r, &p, &got);
            if (o.status != QUARVEL_OK || got == 0) return;
            o.bytes.insert(o.bytes.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + got);
            continue;
        }
        const size_t cap = CAPACITIES[call % 5];
        o.status = method == Method::read ? quarvel_reader_read(r, buf.data(), cap, &got)
                                          : quarvel_reader_read_full(r, buf.data(), cap, &got);
        if (o.status != QUARVEL_OK || got == 0) return;
        o.bytes.insert(o.bytes.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(got));
    }
}

Outcome through_reader(const Shape& s, unsigned threads, Source kind, Method method) {
    Outcome o;
    Feeder feeder;
    quarvel_reader* r = nullptr;
    if (kind == Source::random_memory || kind == Source::random_fd) {
        o.status = quarvel_reader_create_random(&r, random_source(s, kind == Source::random_fd), nullptr, threads, 0);
    } else {
        o.status = quarvel_reader_create(&r, plain_source(s, kind, feeder), threads, 0);
    }
    if (o.status != QUARVEL_OK) return o;
    drain(r, method, o);
    if (quarvel_reader_tell(r) != o.bytes.size()) o.note = "tell() is not the bytes delivered";
    quarvel_reader_free(r);
    return o;
}

// Seeks to offsets spread over the stream (and past its end), reading a
// stretch after each: what comes must be the raw bytes from there. The
// outcome holds those stretches one after another, as does the expected.
Outcome through_seeks(const Shape& s, unsigned threads, bool fd, Bytes* expected) {
    Outcome o;
    quarvel_reader* r = nullptr;
    o.status = quarvel_reader_create_random(&r, random_source(s, fd), nullptr, threads, 0);
    if (o.status != QUARVEL_OK) return o;
    std::mt19937_64 rng(s.raw.size() + threads);
    Bytes buf(300000);
    for (int i = 0; i < 8 && o.status == QUARVEL_OK; ++i) {
        const uint64_t to = i == 7 ? s.raw.size() + 5 : s.raw.empty() ? 0 : rng() % (s.raw.size() + 1);
        o.status = quarvel_reader_seek(r, to);
        if (o.status != QUARVEL_OK) break;
        size_t got = 0;
        o.status = quarvel_reader_read_full(r, buf.data(), i % 2 ? buf.size() : 1000, &got);
        o.bytes.insert(o.bytes.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(got));
        const size_t from = static_cast<size_t>(std::min<uint64_t>(to, s.raw.size()));
        const size_t want = std::min(s.raw.size() - from, i % 2 ? buf.size() : size_t{1000});
        expected->insert(expected->end(), s.raw.begin() + static_cast<ptrdiff_t>(from),
                         s.raw.begin() + static_cast<ptrdiff_t>(from + want));
    }
    quarvel_reader_free(r);
    return o;
}

// Ranges decoded through the index: the whole, then pieces.
Outcome through_ranges(const Shape& s, unsigned threads, Bytes* expected) {
    Outcome o;
    quarvel_index* index = nullptr;
    o.status = quarvel_index_build(&index, s.stream.data(), s.stream.size(), 0, nullptr);
    if (o.status != QUARVEL_OK) return o;
    if (quarvel_index_frames(index) != s.frames) o.note = "the index's frame count";
    quarvel_random_source src = random_source(s, false);
    std::mt19937_64 rng(s.raw.size() * 3 + threads);
    for (int i = 0; i < 6 && o.status == QUARVEL_OK; ++i) {
        const uint64_t start = i == 0 || s.raw.empty() ? 0 : rng() % s.raw.size();
        const size_t length = i == 0 ? s.raw.size() + 10 : static_cast<size_t>(rng() % 600000);
        Bytes out(length);
        size_t got = 0;
        o.status = quarvel_decode_range(index, src, start, length, out.data(), &got, threads, nullptr);
        o.bytes.insert(o.bytes.end(), out.begin(), out.begin() + static_cast<ptrdiff_t>(got));
        const size_t want = static_cast<size_t>(std::min<uint64_t>(length, s.raw.size() - start));
        expected->insert(expected->end(), s.raw.begin() + static_cast<ptrdiff_t>(start),
                         s.raw.begin() + static_cast<ptrdiff_t>(start + want));
    }
    src.release(src.context);
    quarvel_index_free(index);
    return o;
}

Outcome through_pump(const Shape& s, unsigned threads, Source kind) {
    Outcome o;
    quarvel_buffer out{};
    Feeder feeder;
    if (kind == Source::random_memory || kind == Source::random_fd) {
        quarvel_random_source src = random_source(s, kind == Source::random_fd);
        o.status = quarvel_decompress_random(src, 0, quarvel_sink_buffer(&out), threads, 0, {nullptr, nullptr},
                                             nullptr);
        src.release(src.context);
    } else {
        o.status = quarvel_decompress_stream(plain_source(s, kind, feeder), quarvel_sink_buffer(&out), threads, 0,
                                             {nullptr, nullptr}, nullptr);
    }
    o.bytes.assign(out.data, out.data + out.size);
    std::free(out.data);
    return o;
}

// The whole stream in memory: its decoded size, then its bytes into a
// buffer of exactly that size.
Outcome through_whole(const Shape& s, unsigned threads) {
    Outcome o;
    uint64_t raw = 0;
    o.status = quarvel_stream_raw_size(s.stream.data(), s.stream.size(), &raw, nullptr);
    if (o.status != QUARVEL_OK) return o;
    if (raw != s.raw.size()) o.note = "the raw size is not the shape's";
    o.bytes.resize(static_cast<size_t>(raw));
    size_t got = 0;
    o.status = quarvel_stream_decompress(s.stream.data(), s.stream.size(), o.bytes.data(), o.bytes.size(), &got, 1,
                                         threads, nullptr);
    if (o.status == QUARVEL_OK && got != raw) o.note = "out_size is not the raw size";
    return o;
}

// The unpacker, handed the stream in chunks of `chunk` bytes.
Outcome through_unpacker(const Shape& s, size_t chunk) {
    Outcome o;
    quarvel_unpacker* u = nullptr;
    o.status = quarvel_unpacker_create(&u, 0);
    if (o.status != QUARVEL_OK) return o;
    for (size_t at = 0; at < s.stream.size() && o.status == QUARVEL_OK;) {
        const size_t n = std::min(chunk, s.stream.size() - at);
        const uint8_t* p = s.stream.data() + at;
        size_t left = n;
        for (;;) {
            size_t taken = 0, size = 0;
            const void* block = nullptr;
            o.status = quarvel_unpacker_next(u, p, left, &taken, &block, &size);
            if (o.status != QUARVEL_OK) break;
            p += taken;
            left -= taken;
            if (block == nullptr) {
                if (left != 0) o.note = "no block, yet bytes left untaken";
                break;
            }
            o.bytes.insert(o.bytes.end(), static_cast<const uint8_t*>(block), static_cast<const uint8_t*>(block) + size);
        }
        at += n;
    }
    if (o.status == QUARVEL_OK) o.status = quarvel_unpacker_finish(u);
    quarvel_unpacker_free(u);
    return o;
}

// ---- The tool, as a process ----------------------------------------------

#ifdef QUARVEL_TOOL
enum class Input { path, stdin_file, pipe };

// Runs the tool on the shape's stream; its output into the outcome. A
// run that outlives the limit is killed and noted.
Outcome through_tool(const Shape& s, unsigned threads, const char* decoder, const char* what, Input input) {
    Outcome o;
    char out_path[] = "/tmp/quarvel-matrix-out-XXXXXX";
    const int out_fd = mkstemp(out_path);
    const std::string in = stream_file(s), t = std::to_string(threads);
    std::vector<std::string> args = {QUARVEL_TOOL, "-q", what, "-T", t};
    if (input == Input::path) args.push_back(in);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "QUARVEL_DECODER=", 16) != 0) env_s.emplace_back(*e);
    env_s.push_back(std::string("QUARVEL_DECODER=") + decoder);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    int pipe_fd[2] = {-1, -1};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (input == Input::stdin_file) posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    if (input == Input::pipe) {
        EXPECT_EQ(pipe2(pipe_fd, O_CLOEXEC), 0);
        posix_spawn_file_actions_adddup2(&fa, pipe_fd[0], 0);
    }
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    std::thread feed;
    if (input == Input::pipe) {
        close(pipe_fd[0]);
        feed = std::thread([&] {
            size_t at = 0;
            while (at < s.stream.size()) {
                const ssize_t k = write(pipe_fd[1], s.stream.data() + at, std::min<size_t>(65536, s.stream.size() - at));
                if (k <= 0) break;
                at += static_cast<size_t>(k);
            }
            close(pipe_fd[1]);
        });
    }
    const auto until = std::chrono::steady_clock::now() + limit_for(s);
    int status = 0;
    for (;;) {
        const pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid) break;
        if (std::chrono::steady_clock::now() > until) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            o.note = "the tool hung, killed";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (feed.joinable()) feed.join();
    if (o.note.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
        o.note = "the tool's status " + std::to_string(status);
    std::ifstream f(out_path, std::ios::binary);
    o.bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    close(out_fd);
    unlink(out_path);
    return o;
}
#endif

// ---- The matrix ----------------------------------------------------------

struct Entry {
    std::string name;
    // Decodes the shape; *expected is the reference unless the entry
    // point set it (a part of the stream, a listing).
    std::function<Outcome(const Shape&, unsigned threads, const char* decoder, Bytes* expected)> run;
};

std::vector<Entry> entries() {
    std::vector<Entry> e;
    const std::pair<const char*, Source> sources[] = {{"memory", Source::memory},
                                                      {"fd", Source::fd},
                                                      {"stepping", Source::stepping},
                                                      {"random_memory", Source::random_memory},
                                                      {"random_fd", Source::random_fd}};
    const std::pair<const char*, Method> methods[] = {
        {"read", Method::read}, {"read_full", Method::read_full}, {"next_block", Method::next_block}};
    for (const auto& src : sources)
        for (const auto& m : methods) {
            const Source k = src.second;
            const Method how = m.second;
            e.push_back({std::string(m.first) + "_from_" + src.first,
                         [k, how](const Shape& s, unsigned t, const char*, Bytes*) { return through_reader(s, t, k, how); }});
        }
    e.push_back({"seek_memory", [](const Shape& s, unsigned t, const char*, Bytes* x) {
                     x->clear();
                     return through_seeks(s, t, false, x);
                 }});
    e.push_back({"seek_fd", [](const Shape& s, unsigned t, const char*, Bytes* x) {
                     x->clear();
                     return through_seeks(s, t, true, x);
                 }});
    e.push_back({"decode_range", [](const Shape& s, unsigned t, const char*, Bytes* x) {
                     x->clear();
                     return through_ranges(s, t, x);
                 }});
    e.push_back({"pump_stream_memory", [](const Shape& s, unsigned t, const char*, Bytes*) {
                     return through_pump(s, t, Source::memory);
                 }});
    e.push_back({"pump_stream_stepping", [](const Shape& s, unsigned t, const char*, Bytes*) {
                     return through_pump(s, t, Source::stepping);
                 }});
    e.push_back({"pump_random_fd", [](const Shape& s, unsigned t, const char*, Bytes*) {
                     return through_pump(s, t, Source::random_fd);
                 }});
    e.push_back({"stream_decompress", [](const Shape& s, unsigned t, const char*, Bytes*) {
                     return through_whole(s, t);
                 }});
    // The unpacker has no threads: it runs once, at one, per variant.
    const std::pair<const char*, size_t> chunks[] = {
        {"unpacker_by_1", 1}, {"unpacker_by_7", 7}, {"unpacker_by_64KiB", 65536}, {"unpacker_whole", SIZE_MAX}};
    for (const auto& c : chunks) {
        const size_t n = c.second;
        e.push_back({c.first, [n](const Shape& s, unsigned, const char*, Bytes*) { return through_unpacker(s, n); }});
    }
#ifdef QUARVEL_TOOL
    e.push_back({"tool_d_path", [](const Shape& s, unsigned t, const char* d, Bytes*) {
                     return through_tool(s, t, d, "-d", Input::path);
                 }});
    e.push_back({"tool_d_stdin", [](const Shape& s, unsigned t, const char* d, Bytes*) {
                     return through_tool(s, t, d, "-d", Input::stdin_file);
                 }});
    e.push_back({"tool_d_pipe", [](const Shape& s, unsigned t, const char* d, Bytes*) {
                     return through_tool(s, t, d, "-d", Input::pipe);
                 }});
    e.push_back({"tool_t_path", [](const Shape& s, unsigned t, const char* d, Bytes* x) {
                     x->clear();
                     return through_tool(s, t, d, "-t", Input::path);
                 }});
    e.push_back({"tool_t_pipe", [](const Shape& s, unsigned t, const char* d, Bytes* x) {
                     x->clear();
                     return through_tool(s, t, d, "-t", Input::pipe);
                 }});
    // -l lists from the headers: its first figure is the frame count.
    auto list = [](const Shape& s, unsigned t, const char* d, Bytes* x, Input in) {
        Outcome o = through_tool(s, t, d, "-l", in);
        const std::string text(o.bytes.begin(), o.bytes.end());
        const size_t line = text.find('\n');
        std::istringstream second(line == std::string::npos ? "" : text.substr(line + 1));
        size_t frames = SIZE_MAX;
        second >> frames;
        const std::string want = std::to_string(s.frames), said = std::to_string(frames);
        x->assign(want.begin(), want.end());
        o.bytes.assign(said.begin(), said.end());
        return o;
    };
    e.push_back({"tool_l_path", [list](const Shape& s, unsigned t, const char* d, Bytes* x) {
                     return list(s, t, d, x, Input::path);
                 }});
    e.push_back({"tool_l_stdin", [list](const Shape& s, unsigned t, const char* d, Bytes* x) {
                     return list(s, t, d, x, Input::stdin_file);
                 }});
#endif
    return e;
}

const std::vector<Entry>& all_entries() {
    static const std::vector<Entry> e = entries();
    return e;
}

std::vector<O0Decoder> variants() {
    std::vector<O0Decoder> v;
    for (const O0Decoder d : {O0Decoder::scalar, O0Decoder::avx2, O0Decoder::avx512})
        if (static_cast<int>(d) <= static_cast<int>(quarvel::best_o0_decoder())) v.push_back(d);
    return v;
}

class StreamMatrix : public ::testing::TestWithParam<size_t> {};

TEST_P(StreamMatrix, EveryShapeDecodesAtEveryThreadCountWithEveryDecoder) {
    const Entry& entry = all_entries()[GetParam()];
    const bool tool = entry.name.rfind("tool_", 0) == 0;
    const bool unthreaded = entry.name.rfind("unpacker_", 0) == 0;
    const O0Decoder before = quarvel::current_o0_decoder();
    size_t cases = 0, shapes = 0;
    bool differed = false;
    for_each_shape(WITH_LARGE, [&](const Shape& s) {
        ++shapes;
        if (differed) return;  // one such failure says enough
        const Bytes ref = reference(s);
        if (ref != s.raw) {
            ADD_FAILURE() << s.name << ": the one-frame functions do not give the shape's bytes";
            differed = true;
            return;
        }
        for (const O0Decoder d : variants()) {
            quarvel::set_o0_decoder(d);
            for (const unsigned threads : THREAD_COUNTS) {
                // The large stream: through the tool at one thread and
                // eight, elsewhere at every count; the unpacker has no
                // threads.
                if (s.large && tool && threads != 1 && threads != 8) continue;
                if (unthreaded && threads != 1) continue;
                const std::string name = entry.name + " / " + quarvel::o0_decoder_name(d) + " / " +
                                         std::to_string(threads) + " threads / " + s.name;
                Bytes expected = ref;
                Outcome o;
                {
                    Deadline deadline(name, limit_for(s));
                    o = entry.run(s, threads, quarvel::o0_decoder_name(d), &expected);
                }
                ++cases;
                EXPECT_EQ(o.status, QUARVEL_OK) << name;
                EXPECT_EQ(o.note, "") << name;
                EXPECT_EQ(o.bytes.size(), expected.size()) << name;
                if (o.bytes != expected) {
                    ADD_FAILURE() << name << ": bytes differ from the reference";
                    differed = true;
                    return;
                }
            }
        }
    });
    quarvel::set_o0_decoder(before);
    EXPECT_GE(cases, shapes);  // every shape ran at least once
}

INSTANTIATE_TEST_SUITE_P(EntryPoints, StreamMatrix, ::testing::Range(size_t{0}, all_entries().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return all_entries()[info.param].name;
                         });

}  // namespace
