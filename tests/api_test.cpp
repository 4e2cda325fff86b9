// The caller-buffer API and the C++ layer: every status reached, the bounds
// held, the same bytes as the allocating functions, and the frame stream
// written as the tool writes it and read back, damaged streams refused.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <numeric>
#include <sstream>

#include "quarvel.h"
#include "quarvel.hpp"
#include "c_caller.h"
#include "test_util.h"

namespace {

constexpr size_t UNTOUCHED = 0xDEADBEEF;
constexpr uint8_t FILL = 0xA5;
constexpr int ORDERS[] = {0, 1, 2, -1};  // 0 is order 0, everything else order 1

CodecFn compressor(int order) { return order == 0 ? rans_compress_O0 : rans_compress_O1; }

struct Input {
    const char* name;
    Bytes bytes;
};

// Shapes that stress the tables and the coded part: no byte, every value,
// one value, incompressible data, a rare-value tail, every pair of values.
const std::vector<Input>& inputs() {
    static const std::vector<Input> cases = [] {
        Bytes every_value(256);
        std::iota(every_value.begin(), every_value.end(), 0);
        Bytes rare_tail;
        for (int v = 0; v <= 128; ++v) rare_tail.insert(rare_tail.end(), 41, static_cast<uint8_t>(v));
        for (int v = 129; v <= 255; ++v) rare_tail.push_back(static_cast<uint8_t>(v));
        Bytes every_pair;
        for (int a = 0; a < 256; ++a)
            for (int b = 0; b < 256; ++b) {
                every_pair.push_back(static_cast<uint8_t>(a));
                every_pair.push_back(static_cast<uint8_t>(b));
            }
        return std::vector<Input>{
            {"empty", {}},
            {"one byte", hex("61")},
            {"abracadabra", text("abracadabra")},
            {"every value once", every_value},
            {"one value", Bytes(5000, 0x78)},
            {"random block", random_bytes(262144, 11)},
            {"random, odd length", random_bytes(100003, 12)},
            {"rare tail", rare_tail},
            {"every pair", every_pair},
        };
    }();
    return cases;
}

Bytes compressed(const Bytes& in, int order) { return run(compressor(order), in).bytes; }

TEST(CallerBuffer, MatchesTheAllocatingFunctionsWithinTheBound) {
    for (const Input& c : inputs()) {
        const Bytes in = c.bytes;  // exactly sized, like every buffer below
        const size_t n = in.size();
        for (int order : ORDERS) {
            SCOPED_TRACE(std::string(c.name) + ", order " + std::to_string(order));
            const size_t bound = quarvel_compress_bound(n, order);
            EXPECT_LE(bound, QUARVEL_COMPRESS_BOUND(n));
            Bytes block(bound);
            size_t len = UNTOUCHED;
            ASSERT_EQ(quarvel_compress(in.data(), n, block.data(), bound, &len, order), QUARVEL_OK);
            ASSERT_LE(len, bound);
            block.resize(len);
            block.shrink_to_fit();
            EXPECT_EQ(block, compressed(in, order));

            size_t raw = UNTOUCHED;
            ASSERT_EQ(quarvel_block_raw_length(block.data(), len, &raw), QUARVEL_OK);
            EXPECT_EQ(raw, n);

            // Room to spare after the raw length must stay as it was.
            Bytes plain(n + 8, FILL);
            size_t got = UNTOUCHED;
            ASSERT_EQ(quarvel_decompress(block.data(), len, plain.data(), plain.size(), &got, order),
                      QUARVEL_OK);
            ASSERT_EQ(got, n);
            EXPECT_EQ(Bytes(plain.begin(), plain.begin() + n), in);
            EXPECT_EQ(Bytes(plain.begin() + n, plain.end()), Bytes(8, FILL));
        }
    }
}

TEST(CallerBuffer, BoundMacroCoversBothOrdersAndRefusesWhatNoneTakes) {
    static_assert(QUARVEL_COMPRESS_BOUND(262144) > 262144, "usable as a constant");
    for (size_t n : {size_t{0}, size_t{1}, size_t{4097}, size_t{262144}, size_t{1} << 30,
                     size_t{QUARVEL_MAX_INPUT}}) {
        EXPECT_GE(QUARVEL_COMPRESS_BOUND(n), quarvel_compress_bound(n, 0)) << n;
        EXPECT_GE(QUARVEL_COMPRESS_BOUND(n), quarvel_compress_bound(n, 1)) << n;
        EXPECT_GT(quarvel_compress_bound(n, 0), n) << n;
    }
    std::vector<size_t> too_large = {size_t{QUARVEL_MAX_INPUT} + 1, SIZE_MAX};
#if SIZE_MAX > UINT32_MAX
    too_large.push_back(size_t{1} << 32);  // not a length of 0 bytes
#endif
    for (size_t n : too_large) {
        EXPECT_EQ(quarvel_compress_bound(n, 0), 0u) << n;
        EXPECT_EQ(quarvel_compress_bound(n, 1), 0u) << n;
        EXPECT_EQ(QUARVEL_COMPRESS_BOUND(n), 0u) << n;
    }
}

// One call and the status it must give. On every failure *out_size stays
// as it was; when the output is too small, so does the whole output.
struct StatusCase {
    const char* name;
    quarvel_status want;
    size_t out_bytes;  // the output buffer handed to call, filled with FILL
    std::function<quarvel_status(Bytes& out, size_t* out_size)> call;
};

TEST(CallerBuffer, EachCaseGivesItsStatus) {
    const Bytes in = text("abracadabra, abracadabra, abracadabra");
    const Bytes b0 = compressed(in, 0), b1 = compressed(in, 1);
    const size_t n = in.size();
    auto cut = [](const Bytes& b, size_t drop) { return Bytes(b.begin(), b.end() - drop); };
    auto flip_last = [](Bytes b) {
        b.back() ^= 0x01;
        return b;
    };
    const Bytes cut0 = cut(b0, 1), cut1 = cut(b1, 1), three = hex("25 00 00");
    const Bytes damaged0 = flip_last(b0), damaged1 = flip_last(b1);

    auto compress_into = [&](int order, size_t in_size) {
        return [&in, order, in_size](Bytes& out, size_t* sz) {
            return quarvel_compress(in.data(), in_size, out.data(), out.size(), sz, order);
        };
    };
    auto decompress = [](const Bytes& block, int order) {
        return [&block, order](Bytes& out, size_t* sz) {
            return quarvel_decompress(block.data(), block.size(), out.data(), out.size(), sz, order);
        };
    };
    const size_t bound0 = quarvel_compress_bound(n, 0), bound1 = quarvel_compress_bound(n, 1);
    const StatusCase cases[] = {
        {"compress into the bound less one, order 0", QUARVEL_OUTPUT_TOO_SMALL, bound0 - 1,
         compress_into(0, n)},
        {"compress into the bound less one, order 1", QUARVEL_OUTPUT_TOO_SMALL, bound1 - 1,
         compress_into(1, n)},
        // Neither length is read from in: the limit is checked first.
        {"compress one byte above the limit", QUARVEL_INPUT_TOO_LARGE, 16,
         [&in](Bytes& out, size_t* sz) {
             return quarvel_compress(in.data(), size_t{QUARVEL_MAX_INPUT} + 1, out.data(),
                                     SIZE_MAX, sz, 1);
         }},
        // The limit itself is taken: the capacity, checked next, fails.
        {"compress exactly the limit into 16 bytes, order 0", QUARVEL_OUTPUT_TOO_SMALL, 16,
         compress_into(0, QUARVEL_MAX_INPUT)},
        {"compress exactly the limit into 16 bytes, order 1", QUARVEL_OUTPUT_TOO_SMALL, 16,
         compress_into(1, QUARVEL_MAX_INPUT)},
#if SIZE_MAX > UINT32_MAX  // lengths of 2^32 and more exist only with a wider size_t
        {"compress 2^32 + 5 bytes, not 5", QUARVEL_INPUT_TOO_LARGE, 16,
         [&in](Bytes& out, size_t* sz) {
             return quarvel_compress(in.data(), (size_t{1} << 32) + 5, out.data(), SIZE_MAX, sz, 0);
         }},
#endif
        {"decompress into the raw length less one, order 0", QUARVEL_OUTPUT_TOO_SMALL, n - 1,
         decompress(b0, 0)},
        {"decompress into the raw length less one, order 1", QUARVEL_OUTPUT_TOO_SMALL, n - 1,
         decompress(b1, 1)},
        {"decompress a block cut by one byte, order 0", QUARVEL_CORRUPT, n, decompress(cut0, 0)},
        {"decompress a block cut by one byte, order 1", QUARVEL_CORRUPT, n, decompress(cut1, 1)},
        {"decompress a damaged block, order 0", QUARVEL_CORRUPT, n, decompress(damaged0, 0)},
        {"decompress a damaged block, order 1", QUARVEL_CORRUPT, n, decompress(damaged1, 1)},
        {"decompress three bytes", QUARVEL_CORRUPT, n, decompress(three, 1)},
        {"raw length of three bytes", QUARVEL_CORRUPT, 0,
         [&three](Bytes&, size_t* sz) { return quarvel_block_raw_length(three.data(), 3, sz); }},
#if SIZE_MAX > UINT32_MAX
        // A capacity above 32 bits is not cut to its low bits: 2^32 + 10
        // is not 10 bytes. (Only the n bytes of out are ever written.)
        {"decompress with a capacity above 2^32", QUARVEL_OK, n,
         [&b1](Bytes& out, size_t* sz) {
             return quarvel_decompress(b1.data(), b1.size(), out.data(), (size_t{1} << 32) + 10, sz, 1);
         }},
#endif
    };
    for (const StatusCase& c : cases) {
        Bytes out(c.out_bytes, FILL);
        size_t out_size = UNTOUCHED;
        EXPECT_EQ(c.call(out, &out_size), c.want) << c.name;
        if (c.want == QUARVEL_OK) {
            EXPECT_EQ(out_size, n) << c.name;
            EXPECT_EQ(out, in) << c.name;
            continue;
        }
        EXPECT_EQ(out_size, UNTOUCHED) << c.name;
        if (c.want == QUARVEL_OUTPUT_TOO_SMALL) {
            EXPECT_EQ(out, Bytes(c.out_bytes, FILL)) << c.name;
        }
    }
}

// Runs call in a child process whose address space cannot grow and whose
// heap has been used up, and returns the status it gave (-1 if it died).
int status_without_memory(const std::function<quarvel_status()>& call) {
    return exit_status_in_child(0, [&call] {
        // Kept in a volatile, or the compiler may drop allocations whose
        // results go unused.
        void* volatile kept = nullptr;
        for (size_t size = size_t{1} << 20; size >= 16; size /= 2)
            while ((kept = std::malloc(size)) != nullptr) {
            }
        return static_cast<int>(call());
    });
}

TEST(CallerBuffer, WorkingTablesThatCannotBeAllocatedGiveOutOfMemory) {
#ifdef QUARVEL_TEST_OWN_ALLOCATOR
    GTEST_SKIP() << "the sanitizer's allocator does not fail under a memory limit";
#endif
#ifdef QUARVEL_TEST_UNDER_EMULATOR
    // A user-mode emulator runs in the test's process: an address-space
    // limit set there binds the emulator (or is ignored by it), not the code.
    GTEST_SKIP() << "an address-space limit under an emulator limits the emulator";
#endif
    const Bytes in = random_bytes(1000, 3);
    const Bytes block = compressed(in, 1);
    Bytes out(quarvel_compress_bound(in.size(), 1));
    size_t n = 0;
    EXPECT_EQ(status_without_memory([&] {
                  return quarvel_compress(in.data(), in.size(), out.data(), out.size(), &n, 1);
              }),
              QUARVEL_OUT_OF_MEMORY);
    EXPECT_EQ(status_without_memory([&] {
                  return quarvel_decompress(block.data(), block.size(), out.data(), out.size(), &n, 1);
              }),
              QUARVEL_OUT_OF_MEMORY);
}

TEST(CallerBuffer, StatusesAndVersionAreWhatTheHeaderSays) {
    const struct {
        quarvel_status status;
        int value;
        const char* name;
    } statuses[] = {
        {QUARVEL_OK, 0, "ok"},
        {QUARVEL_OUTPUT_TOO_SMALL, 1, "output buffer too small"},
        {QUARVEL_CORRUPT, 2, "corrupt or truncated block"},
        {QUARVEL_INPUT_TOO_LARGE, 3, "input too large"},
        {QUARVEL_OUT_OF_MEMORY, 4, "out of memory"},
        {QUARVEL_BLOCK_TOO_LARGE, 5, "block above the reader's limit"},
        {QUARVEL_READ_ERROR, 6, "read error"},
        {QUARVEL_WRITE_ERROR, 7, "write error"},
        {QUARVEL_THREAD_ERROR, 8, "cannot start threads"},
        {QUARVEL_INVALID_ARGUMENT, 9, "invalid argument"},
        {QUARVEL_CANCELLED, 10, "cancelled"},
        // Values a later version may add (within the enum's range in C++).
        {static_cast<quarvel_status>(11), 11, "unknown status"},
        {static_cast<quarvel_status>(15), 15, "unknown status"},
    };
    for (const auto& s : statuses) {
        EXPECT_EQ(static_cast<int>(s.status), s.value);
        EXPECT_STREQ(quarvel_status_name(s.status), s.name) << s.value;
    }
    EXPECT_EQ(quarvel_version(), unsigned{QUARVEL_VERSION_NUMBER});
    EXPECT_STREQ(quarvel_version_string(), QUARVEL_VERSION_STRING);
    EXPECT_EQ(std::string(QUARVEL_VERSION_STRING),
              std::to_string(QUARVEL_VERSION_MAJOR) + "." + std::to_string(QUARVEL_VERSION_MINOR) +
                  "." + std::to_string(QUARVEL_VERSION_PATCH));
}

// Every binding names a fault kind by these strings (JavaScript's
// QuarvelError.kind, Python's Error.kind_name): they are a contract.
TEST(CallerBuffer, FaultKindNamesAreTheStableStringsAndUnknownKindsHaveOne) {
    const struct {
        quarvel_fault_kind kind;
        int value;
        const char* name;
    } kinds[] = {
        {QUARVEL_FAULT_NONE, 0, "none"},
        {QUARVEL_FAULT_TRUNCATED_HEADER, 1, "truncated-header"},
        {QUARVEL_FAULT_PAYLOAD_TOO_LONG, 2, "payload-too-long"},
        {QUARVEL_FAULT_TRUNCATED_PAYLOAD, 3, "truncated-payload"},
        {QUARVEL_FAULT_BLOCK_TOO_LARGE, 4, "block-too-large"},
        {QUARVEL_FAULT_DAMAGED, 5, "damaged"},
        {QUARVEL_FAULT_READ_ERROR, 6, "read-error"},
        {QUARVEL_FAULT_WRITE_ERROR, 7, "write-error"},
        {QUARVEL_FAULT_OUT_OF_MEMORY, 8, "out-of-memory"},
        {QUARVEL_FAULT_FRAME_TOO_LONG, 9, "frame-too-long"},
        {QUARVEL_FAULT_CANCELLED, 10, "cancelled"},
        {QUARVEL_FAULT_OUTPUT_TOO_SMALL, 11, "output-too-small"},
    };
    for (const auto& k : kinds) {
        EXPECT_EQ(static_cast<int>(k.kind), k.value);
        EXPECT_STREQ(quarvel_fault_kind_name(k.kind), k.name) << k.value;
        EXPECT_STREQ(c_kind_name(k.value), k.name) << k.value;
    }
    // Values no kind has (a later version's, or any int a C caller passes):
    // one fixed string, never null.
    for (int value : {12, 15, 99, -1, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()}) EXPECT_STREQ(c_kind_name(value), "unknown") << value;
}

// ---------------------------------------------------------------------------
// The C++ layer

TEST(CppLayer, CompressAndDecompressGiveTheBytesOfTheCFunctions) {
    for (const Input& c : inputs()) {
        for (int order : ORDERS) {
            SCOPED_TRACE(std::string(c.name) + ", order " + std::to_string(order));
            const Bytes block = quarvel::compress(c.bytes, order);
            EXPECT_EQ(block, compressed(c.bytes, order));
            EXPECT_EQ(quarvel::compress(c.bytes.data(), c.bytes.size(), order), block);
            EXPECT_EQ(quarvel::raw_length(block), c.bytes.size());
            EXPECT_EQ(quarvel::decompress(block, order, c.bytes.size()), c.bytes);
            EXPECT_EQ(quarvel::decompress(block.data(), block.size(), order, SIZE_MAX), c.bytes);
        }
    }
    // Any contiguous container of bytes will do.
    const std::string s = "abracadabra";
    EXPECT_EQ(quarvel::compress(s, 1), compressed(text(s), 1));
    EXPECT_EQ(quarvel::compress(std::string_view(s).substr(4), 0), compressed(text("cadabra"), 0));
}

// The status and message of the Error f throws; QUARVEL_OK when it throws
// none.
struct Thrown {
    quarvel_status status = QUARVEL_OK;
    std::string what;
};

Thrown thrown(const std::function<void()>& f) {
    try {
        f();
    } catch (const quarvel::Error& e) {
        return {e.status(), e.what()};
    }
    return {};
}

TEST(CppLayer, ErrorsCarryTheirStatus) {
    const Bytes block = compressed(text("abracadabra"), 1);
    const Bytes cut(block.begin(), block.end() - 1);
    const struct {
        const char* name;
        quarvel_status want;
        std::function<void()> call;
    } cases[] = {
        {"decompress three bytes", QUARVEL_CORRUPT, [] { quarvel::decompress(hex("01 00 00"), 0, 100); }},
        {"decompress a cut block", QUARVEL_CORRUPT, [&] { quarvel::decompress(cut, 1, 100); }},
        // Refused before anything is allocated: a 24-byte block may claim
        // 4 GiB.
        {"decompress above the limit", QUARVEL_BLOCK_TOO_LARGE,
         [&] { quarvel::decompress(block, 1, 10); }},
        {"decompress a block claiming 4 GiB", QUARVEL_BLOCK_TOO_LARGE,
         [] { quarvel::decompress(hex("FF FF FF FF | 00 61 00 00 | 61 61 00 00 | 00 | 00 00 80 00 00 00 80 00 00 00 80 00 00 00 80 00"), 1, size_t{1} << 30); }},
        {"raw length of two bytes", QUARVEL_CORRUPT, [] { quarvel::raw_length(hex("01 00")); }},
        {"compress above the limit", QUARVEL_INPUT_TOO_LARGE,
         [&] { quarvel::compress(block.data(), size_t{QUARVEL_MAX_INPUT} + 1, 0); }},
    };
    for (const auto& c : cases) EXPECT_EQ(thrown(c.call).status, c.want) << c.name;
}

// The defaults every binding shares: order 0, and a block limit of
// DEFAULT_MAX_BLOCK; a block above the limit names its figures.
TEST(CppLayer, DefaultsAreOrderZeroAndTheDefaultBlockLimit) {
    const Bytes data = text(std::string(1000, 'q') + "uarvel");
    const Bytes block = quarvel::compress(data);
    EXPECT_EQ(block, compressed(data, 0));
    EXPECT_EQ(quarvel::compress(data.data(), data.size()), block);
    EXPECT_EQ(quarvel::decompress(block), data);
    EXPECT_EQ(quarvel::decompress(block.data(), block.size()), data);

    // A block recording one byte more than the default limit (only its
    // length is read before it is refused).
    Bytes big = block;
    const uint32_t over = quarvel::DEFAULT_MAX_BLOCK + 1;
    for (int i = 0; i < 4; ++i) big[i] = static_cast<uint8_t>(over >> (8 * i));  // little-endian
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { quarvel::decompress(big); }, [&] { quarvel::decompress(big, 0, 262144); }}) {
        try {
            call();
            ADD_FAILURE() << "no throw";
        } catch (const quarvel::Error& e) {
            EXPECT_EQ(e.status(), QUARVEL_BLOCK_TOO_LARGE);
            EXPECT_STREQ(e.status_name(), "block above the reader's limit");
            EXPECT_STREQ(e.kind_name(), "none");
            EXPECT_EQ(e.fault().status, QUARVEL_BLOCK_TOO_LARGE);
            EXPECT_EQ(e.fault().size, over);
            EXPECT_EQ(e.fault().expected, quarvel::DEFAULT_MAX_BLOCK);
            EXPECT_EQ(e.fault().frame, 0u);
            EXPECT_STREQ(e.what(), "quarvel: block records 262145 bytes, above the limit of 262144");
        }
    }
}

TEST(CppLayer, AStreamsErrorNamesItsKindAsEveryBindingDoes) {
    std::ostringstream os;
    {
        quarvel::FrameWriter w(os);  // order 0, one thread
        w.write(text("abracadabra, abracadabra"));
        w.finish();
    }
    std::string stream = os.str();
    ASSERT_EQ(stream[0], 0) << "the default mode is order 0";
    stream.pop_back();  // the payload cut short by one byte
    std::istringstream is(stream);
    quarvel::FrameReader r(is);
    std::vector<uint8_t> b;
    try {
        r.read(b);
        ADD_FAILURE() << "no throw";
    } catch (const quarvel::Error& e) {
        EXPECT_STREQ(e.kind_name(), "truncated-payload");
        EXPECT_STREQ(e.status_name(), "corrupt or truncated block");
        EXPECT_EQ(e.fault().frame, 1u);
    }
}

// ---------------------------------------------------------------------------
// The frame stream

// How a writer picks each block's order.
struct Mode {
    const char* name;
    quarvel::Mode mode;
};
const Mode MODES[] = {
    {"order 0", quarvel::Mode::order0}, {"order 1", quarvel::Mode::order1}, {"best order", quarvel::Mode::best}};

// Thread counts a writer or reader is tried with: one (no threads at all),
// an odd count, and one per core.
constexpr unsigned THREADS[] = {1, 3, 0};

std::unique_ptr<quarvel::FrameWriter> writer(std::ostream& os, const Mode& m, unsigned threads) {
    return std::make_unique<quarvel::FrameWriter>(os, m.mode, threads);
}

// The stream the tool writes for in: one frame per 262144-byte block, its
// order the mode's, or the order whose block is smaller (0 on a tie).
Bytes tool_frames(const Bytes& in, const Mode& m) {
    Bytes out;
    for (size_t at = 0; at < in.size(); at += quarvel::FRAME_BLOCK_SIZE) {
        const size_t n = std::min(quarvel::FRAME_BLOCK_SIZE, in.size() - at);
        const Bytes raw(in.begin() + at, in.begin() + at + n);
        const bool best = m.mode == quarvel::Mode::best;
        int order = m.mode == quarvel::Mode::order1 ? 1 : 0;
        Bytes block = compressed(raw, order);
        if (best) {
            Bytes one = compressed(raw, 1);
            if (one.size() < block.size()) {
                block = std::move(one);
                order = 1;
            }
        }
        const auto len = static_cast<uint32_t>(block.size());
        out.push_back(static_cast<uint8_t>(order));
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(len >> (8 * i)));
        out.insert(out.end(), block.begin(), block.end());
    }
    return out;
}

Bytes tool_frames(const Bytes& in, int order) {
    return tool_frames(in, Mode{"", order == 0 ? quarvel::Mode::order0 : quarvel::Mode::order1});
}

// The Mode of an order as the block functions take it.
quarvel::Mode mode_of(int order) { return order == 0 ? quarvel::Mode::order0 : quarvel::Mode::order1; }

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Bytes where each one tells much about the next (every letter is followed
// by one of three): order 1 codes them far smaller than order 0.
Bytes chained_letters(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    uint8_t prev = 'a';
    for (auto& v : b) v = prev = static_cast<uint8_t>('a' + (prev * 5 + rng() % 3) % 26);
    return b;
}

// A block order 1 codes smaller, one order 0 codes smaller, and 63 bytes
// both code to 41 bytes.
Bytes three_kinds_of_block() {
    std::string abc;
    for (int i = 0; i < 21; ++i) abc += "abc";
    const Bytes tie = text(abc);
    return chained_letters(quarvel::FRAME_BLOCK_SIZE, 9) +
           random_bytes(quarvel::FRAME_BLOCK_SIZE, 10) + tie;
}

// The order bytes of a stream's frames.
std::vector<int> order_bytes(const Bytes& stream) {
    std::vector<int> orders;
    for (size_t at = 0; at + quarvel::FRAME_HEADER_SIZE <= stream.size();) {
        orders.push_back(stream[at]);
        uint32_t len = 0;
        for (int i = 0; i < 4; ++i) len |= uint32_t{stream[at + 1 + i]} << (8 * i);
        at += quarvel::FRAME_HEADER_SIZE + len;
    }
    return orders;
}

TEST(Frames, WriterWritesTheToolsStreamWhateverTheWriteSizesAndThreads) {
    const Bytes inputs[] = {{}, text("hello"), random_bytes(262144, 4), random_bytes(600000, 5),
                            three_kinds_of_block()};
    for (const Bytes& in : inputs) {
        for (const Mode& m : MODES) {
            const Bytes want = tool_frames(in, m);
            for (unsigned threads : THREADS) {
                for (size_t chunk : {in.size() + 1, size_t{1000}, quarvel::FRAME_BLOCK_SIZE + 1}) {
                    std::ostringstream os;
                    const auto w = writer(os, m, threads);
                    for (size_t at = 0; at < in.size(); at += chunk)
                        w->write(in.data() + at, std::min(chunk, in.size() - at));
                    w->finish();
                    EXPECT_EQ(bytes_of(os.str()), want) << in.size() << " bytes, " << m.name
                                                        << ", " << threads << " threads, chunks of "
                                                        << chunk;
                }
            }
        }
    }
    // Ties go to order 0.
    EXPECT_EQ(order_bytes(tool_frames(three_kinds_of_block(), MODES[2])),
              (std::vector<int>{1, 0, 0}));
}

TEST(Frames, WriterKeepsFullBlocksWhenDestroyedAndGoesOnAfterFinish) {
    const Bytes a = random_bytes(quarvel::FRAME_BLOCK_SIZE * 3 / 2, 13);
    const Bytes b = chained_letters(quarvel::FRAME_BLOCK_SIZE * 5 / 2, 14);
    const Bytes b_full(b.begin(), b.begin() + 2 * quarvel::FRAME_BLOCK_SIZE);
    for (unsigned threads : THREADS) {
        std::ostringstream two_runs, unfinished;
        {
            quarvel::FrameWriter w(two_runs, quarvel::Mode::order1, threads);
            w.write(a);
            w.finish();
            w.write(b);
            w.finish();
        }
        {
            quarvel::FrameWriter w(unfinished, quarvel::Mode::order1, threads);
            w.write(b);
        }
        EXPECT_EQ(bytes_of(two_runs.str()), tool_frames(a, 1) + tool_frames(b, 1)) << threads;
        EXPECT_EQ(bytes_of(unfinished.str()), tool_frames(b_full, 1)) << threads;
    }
}

TEST(Frames, ThreadCountIsOnePerCoreForZeroAndHasALimit) {
    EXPECT_GE(quarvel::thread_count(0), 1u);
    EXPECT_LE(quarvel::thread_count(0), quarvel::MAX_THREADS);
    EXPECT_EQ(quarvel::thread_count(3), 3u);
    EXPECT_EQ(quarvel::thread_count(quarvel::MAX_THREADS + 1), quarvel::MAX_THREADS);
}

// Reads every frame of r and returns the blocks' sizes and their bytes.
std::pair<std::vector<size_t>, Bytes> read_all(quarvel::FrameReader& r) {
    std::vector<size_t> sizes;
    Bytes all;
    Bytes block = hex("01 02 03");  // replaced by each read
    while (r.read(block)) {
        sizes.push_back(block.size());
        all.insert(all.end(), block.begin(), block.end());
    }
    return {sizes, all};
}

TEST(Frames, ReaderReadsTheStreamOverStreamsAndFiles) {
    const Bytes in = random_bytes(600000, 6);
    const std::vector<size_t> sizes = {262144, 262144, 75712};
    for (unsigned threads : THREADS) {
        for (int order : {0, 1}) {
            const Bytes stream = tool_frames(in, order);
            std::istringstream is(std::string(stream.begin(), stream.end()));
            quarvel::FrameReader from_stream(is, threads);
            EXPECT_EQ(read_all(from_stream), std::make_pair(sizes, in)) << order << ", " << threads;
            // read_full: every byte in one call, nothing after.
            quarvel::FrameReader whole(quarvel::ByteView(stream.data(), stream.size()), threads);
            Bytes all(in.size() + 1);
            EXPECT_EQ(whole.read_full(all.data(), all.size()), in.size()) << order << ", " << threads;
            all.pop_back();
            EXPECT_EQ(all, in) << order << ", " << threads;
            EXPECT_EQ(whole.read_full(all.data(), all.size()), 0u);

            std::FILE* f = std::tmpfile();
            ASSERT_NE(f, nullptr);
            quarvel::FrameWriter w(f, mode_of(order));
            w.write(in);
            w.finish();
            std::rewind(f);
            {
                quarvel::FrameReader from_file(f, threads);
                EXPECT_EQ(read_all(from_file), std::make_pair(sizes, in)) << order << ", " << threads;
            }
            std::fclose(f);
        }
        // An order byte other than 0 or 1 is read as order 1.
        Bytes seven = tool_frames(text("abracadabra"), 1);
        seven[0] = 7;
        std::istringstream is(std::string(seven.begin(), seven.end()));
        quarvel::FrameReader r(is, threads);
        EXPECT_EQ(read_all(r).second, text("abracadabra")) << threads;
        // An empty stream has no frames.
        std::istringstream empty;
        quarvel::FrameReader e(empty, threads);
        EXPECT_EQ(read_all(e).first, std::vector<size_t>{}) << threads;
    }
}

Bytes frame_header(uint8_t order, uint32_t len) {
    Bytes h = {order};
    for (int i = 0; i < 4; ++i) h.push_back(static_cast<uint8_t>(len >> (8 * i)));
    return h;
}

TEST(Frames, ReaderRefusesDamagedStreamsAfterTheGoodFrames) {
    const Bytes eleven = text("abracadabra");
    const Bytes good = tool_frames(eleven, 1);
    const Bytes cut_payload(good.begin(), good.end() - 1);
    Bytes damaged = good;
    damaged.back() ^= 0x01;
    const Bytes five_good = good + good + good + good + good;
    const struct {
        const char* name;
        Bytes stream;
        size_t max_block;
        size_t good_frames;  // decoded before the failure
        quarvel_status want;
        std::string says;  // part of the message
    } cases[] = {
        {"header cut after the order byte", good + hex("01"), quarvel::DEFAULT_MAX_BLOCK, 1,
         QUARVEL_CORRUPT, "frame 2 at byte " + std::to_string(good.size()) + ": truncated frame header"},
        {"header cut inside the length", good + hex("00 0B 00"), quarvel::DEFAULT_MAX_BLOCK, 1,
         QUARVEL_CORRUPT, "truncated frame header"},
        // Four bytes of five, all 0: a length completed by a byte not read
        // would be an empty payload or a long one, never a truncation.
        {"header cut before the length's last byte", good + hex("00 00 00 00"),
         quarvel::DEFAULT_MAX_BLOCK, 1, QUARVEL_CORRUPT,
         "frame 2 at byte " + std::to_string(good.size()) + ": truncated frame header"},
        {"payload cut short", good + cut_payload, quarvel::DEFAULT_MAX_BLOCK, 1, QUARVEL_CORRUPT,
         "truncated payload"},
        // Refused from the header alone: no payload follows.
        {"payload longer than any block's", frame_header(0, quarvel::FRAME_MAX_PAYLOAD + 1),
         quarvel::DEFAULT_MAX_BLOCK, 0, QUARVEL_CORRUPT, "payload of 473401 bytes is longer"},
        {"empty payload", frame_header(1, 0), quarvel::DEFAULT_MAX_BLOCK, 0, QUARVEL_CORRUPT,
         "corrupt"},
        {"damaged block", good + damaged, quarvel::DEFAULT_MAX_BLOCK, 1, QUARVEL_CORRUPT, "corrupt"},
        // Good frames after the damaged one are read ahead, never delivered.
        {"damaged block between good ones", five_good + damaged + five_good,
         quarvel::DEFAULT_MAX_BLOCK, 5, QUARVEL_CORRUPT,
         "frame 6 at byte " + std::to_string(five_good.size()) + ": corrupt"},
        {"block above the reader's limit", good, eleven.size() - 1, 0, QUARVEL_BLOCK_TOO_LARGE,
         "block of 11 bytes is above the reader's limit of 10"},
    };
    for (unsigned threads : THREADS) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
            std::istringstream is(std::string(c.stream.begin(), c.stream.end()));
            quarvel::FrameReader r(is, threads, c.max_block);
            Bytes block;
            size_t frames = 0;
            const Thrown got = thrown([&] {
                while (r.read(block)) {
                    EXPECT_EQ(block, eleven);
                    ++frames;
                }
            });
            EXPECT_EQ(got.status, c.want);
            EXPECT_NE(got.what.find(c.says), std::string::npos) << got.what;
            EXPECT_EQ(frames, c.good_frames);
            // read_full in pieces of 7 bytes: the good frames' bytes, then
            // the same fault.
            std::istringstream again(std::string(c.stream.begin(), c.stream.end()));
            quarvel::FrameReader full(again, threads, c.max_block);
            Bytes bytes;
            const Thrown then = thrown([&] {
                uint8_t piece[7];
                for (size_t n; (n = full.read_full(piece, sizeof piece)) > 0;) bytes.insert(bytes.end(), piece, piece + n);
            });
            EXPECT_EQ(then.what, got.what);
            EXPECT_EQ(bytes.size(), c.good_frames * eleven.size());
            // On threads, the reader stays at the failure.
            if (threads != 1) {
                EXPECT_EQ(thrown([&] { r.read(block); }).what, got.what);
            }
        }
    }
}

TEST(Frames, StreamsThatFailThrowIosFailure) {
    const Bytes block_of_input = random_bytes(quarvel::FRAME_BLOCK_SIZE, 8);
    std::vector<uint8_t> block;
    const struct {
        const char* name;
        std::function<void(unsigned threads)> call;
    } cases[] = {
        {"reading a file open only for writing",
         [&](unsigned threads) {
             std::FILE* f = std::fopen("/dev/null", "w");
             try {
                 quarvel::FrameReader r(f, threads);
                 r.read(block);
             } catch (...) {
                 std::fclose(f);
                 throw;
             }
             std::fclose(f);
         }},
        {"reading a stream without a buffer",
         [&](unsigned threads) {
             std::istream is(nullptr);
             quarvel::FrameReader(is, threads).read(block);
         }},
        // The frame sits in the file's buffer until finish() flushes it.
        {"finishing onto a full device",
         [&](unsigned threads) {
             std::FILE* f = std::fopen("/dev/full", "w");
             try {
                 quarvel::FrameWriter w(f, quarvel::Mode::order0, threads);
                 w.write(text("hello"));
                 w.finish();
             } catch (...) {
                 std::fclose(f);
                 throw;
             }
             std::fclose(f);
         }},
        // On one thread write() throws; on more, finish().
        {"writing a full block to a stream without a buffer",
         [&](unsigned threads) {
             std::ostream os(nullptr);
             quarvel::FrameWriter w(os, quarvel::Mode::order1, threads);
             w.write(block_of_input);
             w.finish();
         }},
    };
    for (unsigned threads : THREADS)
        for (const auto& c : cases)
            EXPECT_THROW(c.call(threads), std::ios_base::failure) << c.name << ", " << threads;

    // On threads, a writer whose destination failed throws again on every
    // call, its first block already written or not.
    std::ostream broken(nullptr);
    quarvel::FrameWriter w(broken, quarvel::Mode::order1, 4);
    EXPECT_THROW(
        {
            w.write(block_of_input);
            w.finish();
        },
        std::ios_base::failure);
    EXPECT_THROW(w.write(text("x")), std::ios_base::failure);
    EXPECT_THROW(w.finish(), std::ios_base::failure);
}

// The C++ layer takes its arguments in the C functions' order: a reader's
// thread count before its limit, a writer's Mode as quarvel_mode means it.
TEST(Frames, ArgumentsMeanWhatTheyMeanInC) {
    const Bytes eleven = text("abracadabra");
    const Bytes stream = tool_frames(eleven, 1);
    std::istringstream four(std::string(stream.begin(), stream.end()));
    quarvel::FrameReader on_four(four, 4);  // four threads, the default limit
    EXPECT_EQ(read_all(on_four).second, eleven);
    std::istringstream limited(std::string(stream.begin(), stream.end()));
    quarvel::FrameReader at_ten(limited, 1, 10);
    Bytes block;
    EXPECT_EQ(thrown([&] { at_ten.read(block); }).status, QUARVEL_BLOCK_TOO_LARGE);

    EXPECT_EQ(static_cast<int>(quarvel::Mode::best), QUARVEL_MODE_BEST);
    const Bytes chained = chained_letters(100000, 15);
    std::ostringstream best;
    quarvel::FrameWriter w(best, quarvel::Mode::best);
    w.write(chained);
    w.finish();
    EXPECT_EQ(order_bytes(bytes_of(best.str())), std::vector<int>{1}) << "order 1 codes these smaller";
    for (int m : {-1, 3, 1000}) {
        std::ostringstream os;
        EXPECT_EQ(thrown([&] { quarvel::FrameWriter bad(os, static_cast<quarvel::Mode>(m)); }).status,
                  QUARVEL_INVALID_ARGUMENT)
            << m;
    }
    static_assert(quarvel::FRAME_MAX_PAYLOAD == QUARVEL_FRAME_MAX_PAYLOAD, "the C header's constant");
}

TEST(Frames, AReaderOverBytesInMemoryAndAnIndexOverThem) {
    const Bytes in = random_bytes(600000, 16) + chained_letters(1000, 17);
    const Bytes stream = tool_frames(in, Mode{"", quarvel::Mode::best});
    for (unsigned threads : THREADS) {
        quarvel::FrameReader r(stream, threads);
        EXPECT_EQ(r.tell(), 0u);
        Bytes first;
        ASSERT_TRUE(r.read(first));
        EXPECT_EQ(r.tell(), quarvel::FRAME_BLOCK_SIZE);
        const Bytes rest = read_all(r).second;
        EXPECT_TRUE(first + rest == in) << threads;
        EXPECT_EQ(r.tell(), in.size());
    }
    quarvel::Index index(stream);
    ASSERT_EQ(index.frames(), 3u);
    EXPECT_EQ(index.raw_size(), in.size());
    EXPECT_EQ(index.stream_size(), stream.size());
    EXPECT_EQ(index.frame(2).raw_offset, 2 * quarvel::FRAME_BLOCK_SIZE);
    EXPECT_EQ(index.find(quarvel::FRAME_BLOCK_SIZE), 1u);
    EXPECT_THROW(index.frame(3), std::out_of_range);
    const struct {
        uint64_t start;
        size_t length;
    } ranges[] = {{0, in.size()}, {262000, 1000}, {in.size() - 5, 100}, {in.size(), 1}};
    for (const auto& c : ranges) {
        const size_t end = static_cast<size_t>(std::min<uint64_t>(in.size(), c.start + c.length));
        const Bytes want(in.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(c.start, in.size())),
                         in.begin() + static_cast<std::ptrdiff_t>(end));
        EXPECT_TRUE(quarvel::decode_range(index, stream, c.start, c.length, 3) == want) << c.start;
    }
    // Over a random source: the same index, the same ranges.
    quarvel_random_source random{};
    ASSERT_EQ(quarvel_random_source_memory(stream.data(), stream.size(), nullptr, nullptr, &random), QUARVEL_OK);
    const quarvel::Index again(random);
    EXPECT_EQ(again.frames(), index.frames());
    EXPECT_EQ(again.frame(1).offset, index.frame(1).offset);
    EXPECT_TRUE(quarvel::decode_range(again, random, 262000, 1000, 2) ==
                Bytes(in.begin() + 262000, in.begin() + 263000));
    random.release(random.context);

    // The reader's fault, as an Error.
    const Bytes cut(stream.begin(), stream.end() - 1);
    const Thrown t = thrown([&] { quarvel::Index bad(cut); });
    EXPECT_EQ(t.status, QUARVEL_CORRUPT);
    EXPECT_NE(t.what.find("frame 3 at byte"), std::string::npos) << t.what;
    EXPECT_NE(t.what.find("truncated payload"), std::string::npos) << t.what;
    quarvel::Index moved(std::move(index));
    EXPECT_EQ(moved.frames(), 3u);
    EXPECT_EQ(index.frames(), 0u) << "moved from";
}

// A reader over a random source goes where it is sent, with the index
// given or one of its own, and reads on from there.
TEST(Frames, ASeekableReaderReadsOnFromWhereItIsSent) {
    const Bytes in = random_bytes(600000, 18) + chained_letters(1000, 19);
    const Bytes stream = tool_frames(in, Mode{"", quarvel::Mode::best});
    const quarvel::Index index(stream);
    const uint64_t targets[] = {0, 5, quarvel::FRAME_BLOCK_SIZE, 2 * quarvel::FRAME_BLOCK_SIZE - 1, in.size() - 1,
                                in.size(), in.size() + 10};
    for (const quarvel::Index* given : {&index, static_cast<const quarvel::Index*>(nullptr)}) {
        for (unsigned threads : {1u, 3u}) {
            quarvel_random_source source{};
            ASSERT_EQ(quarvel_random_source_memory(stream.data(), stream.size(), nullptr, nullptr, &source),
                      QUARVEL_OK);
            quarvel::FrameReader r(source, given, threads);
            // Out of order, and back again.
            for (uint64_t at : {targets[3], targets[1], targets[6], targets[0], targets[2], targets[5], targets[4]}) {
                SCOPED_TRACE(std::to_string(at) + (given ? ", index given" : ", own index") + ", " +
                             std::to_string(threads) + " threads");
                r.seek(at);
                EXPECT_EQ(r.tell(), std::min<uint64_t>(at, in.size()));
                const Bytes rest = read_all(r).second;
                EXPECT_TRUE(rest == Bytes(in.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(at, in.size())),
                                          in.end()));
            }
        }
    }
    // Only a reader over a random source seeks.
    quarvel::FrameReader plain(stream);
    EXPECT_EQ(thrown([&] { plain.seek(0); }).status, QUARVEL_INVALID_ARGUMENT);
    // A reader that must build its index and cannot: the index's fault.
    const Bytes cut(stream.begin(), stream.end() - 1);
    quarvel_random_source source{};
    ASSERT_EQ(quarvel_random_source_memory(cut.data(), cut.size(), nullptr, nullptr, &source), QUARVEL_OK);
    quarvel::FrameReader r(source, nullptr);
    const Thrown t = thrown([&] { r.seek(5); });
    EXPECT_EQ(t.status, QUARVEL_CORRUPT);
    EXPECT_NE(t.what.find("truncated payload"), std::string::npos) << t.what;
}

}  // namespace
