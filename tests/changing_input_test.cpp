// The encoders read their input twice, once to count it and once to code
// it, and a caller's other thread may change a buffer it lent in between
// (a Python bytearray rewritten while the module has released the lock).
// Here the input is rewritten between the passes, through the encoders'
// seam for it, with bytes that the table of the first pass lacks or holds.
// Whatever the coding pass reads, nothing outside the output buffer may be
// written and the block must keep within the bound; it decodes to the bytes
// coded when the table holds every byte (order 0) or pair (order 1) among
// them, and is refused otherwise.
#include <sys/mman.h>
#include <unistd.h>

#include "test_util.h"

namespace {

using quarvel::BetweenPasses;
using quarvel::O0Second;
using quarvel::O1Layout;
using quarvel::Status;

// cap writable bytes between two unreadable pages, cap a whole number of
// pages: the encoders code downward from the end of their buffer and then
// move the result up, so a write past either end crashes at once.
class GuardedOutput {
public:
    explicit GuardedOutput(size_t at_least) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        cap_ = (at_least + page - 1) / page * page;
        map_size_ = cap_ + 2 * page;
        void* m = mmap(nullptr, map_size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) return;
        map_ = static_cast<uint8_t*>(m);
        if (mprotect(map_ + page, cap_, PROT_READ | PROT_WRITE) != 0) return;
        data_ = map_ + page;
    }
    GuardedOutput(const GuardedOutput&) = delete;
    GuardedOutput& operator=(const GuardedOutput&) = delete;
    ~GuardedOutput() {
        if (map_ != nullptr) munmap(map_, map_size_);
    }
    uint8_t* data() const { return data_; }
    size_t cap() const { return cap_; }

private:
    uint8_t* map_ = nullptr;
    size_t map_size_ = 0;
    uint8_t* data_ = nullptr;
    size_t cap_ = 0;
};

// What a block coded from the rewritten input does when decoded.
enum class Decodes { to_coded, refused };

struct Case {
    const char* name;
    Bytes counted;  // the input while it is counted
    Bytes coded;    // the same buffer, rewritten, while it is coded
    Decodes order0;
    Decodes order1;
};

constexpr size_t N = size_t{1} << 20;

// Every pair of byte values, both ways round: a b for every a, then b.
Bytes every_pair(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; i += 2) {
        b[i] = static_cast<uint8_t>(i >> 9);
        b[i + 1] = static_cast<uint8_t>(i >> 1);
    }
    return b;
}

// A sentence repeated, its quarters (N / 4, a multiple of its length)
// starting with its first letter.
const std::string SENTENCE = "the quick brown fox jumps over the lazy dog ";  // 44
constexpr size_t TEXT_N = 44 * 4 * 5000;
Bytes sentences(size_t from) {
    Bytes b(TEXT_N);
    for (size_t i = 0; i < TEXT_N; ++i) b[i] = static_cast<uint8_t>(SENTENCE[(from + i) % 44]);
    return b;
}

Bytes values_below(size_t n, unsigned limit, uint32_t seed) {
    Bytes b = random_bytes(n, seed);
    for (auto& v : b) v = static_cast<uint8_t>(v % limit);
    return b;
}

const std::vector<Case>& cases() {
    static const std::vector<Case> all = [] {
        Bytes ramp(N);
        for (size_t i = 0; i < N; ++i) ramp[i] = static_cast<uint8_t>(i);
        return std::vector<Case>{
            // One symbol (one pair) in the table, and every value coded:
            // the largest share of symbols the table lacks.
            {"one value counted, every value coded", Bytes(N, 'a'), ramp, Decodes::refused,
             Decodes::refused},
            // Few pairs (the order-1 entries of the pairs counted only).
            {"text counted, random bytes coded", sentences(0), random_bytes(TEXT_N, 7),
             Decodes::refused, Decodes::refused},
            // Many pairs (every order-1 entry built), value 255 missing.
            {"255 values counted, 256 coded", values_below(N, 255, 3), random_bytes(N, 4),
             Decodes::refused, Decodes::refused},
            // Every byte and pair coded was counted: a valid block of
            // what was coded, with another input's table.
            {"every pair counted, random bytes coded", every_pair(N), random_bytes(N, 5),
             Decodes::to_coded, Decodes::to_coded},
            // The same pairs, few of them; the quarters start with the
            // same letter ("t"), which context 0 holds.
            {"text counted, the text rotated coded", sentences(0), sentences(31), Decodes::to_coded,
             Decodes::to_coded},
        };
    }();
    return all;
}

// The ways a child's run can fail, as its exit status.
enum Outcome : int {
    PASSED = 0,
    NOT_OK = 1,
    ABOVE_BOUND = 2,
    NOT_DECODED = 3,
    NOT_REFUSED = 4,
    NO_BUFFER = 5,
};

const char* outcome_text(int status) {
    switch (status) {
        case PASSED: return "passed";
        case NOT_OK: return "the encoder did not return ok";
        case ABOVE_BOUND: return "the block is longer than the bound";
        case NOT_DECODED: return "the block does not decode to the bytes coded";
        case NOT_REFUSED: return "the block decodes although it codes bytes its table lacks";
        case NO_BUFFER: return "no guarded output buffer";
        case -1: return "the child crashed (a write outside the output buffer?)";
        default: return "unexpected exit status";
    }
}

using Encoder = Status (*)(const uint8_t*, uint32_t, uint8_t*, size_t, uint32_t*,
                           const BetweenPasses*);
using Decoder = Status (*)(const uint8_t*, uint32_t, uint8_t*, uint32_t, uint32_t*);

template <O0Second Second>
Status encode_O0(const uint8_t* in, uint32_t n, uint8_t* out, size_t cap, uint32_t* len,
                 const BetweenPasses* between) {
    return quarvel::compress_O0_with(in, n, out, cap, len, Second, between);
}
template <O0Second Second>
Status decode_O0(const uint8_t* in, uint32_t in_size, uint8_t* out, uint32_t cap, uint32_t* len) {
    return quarvel::decompress_O0_with(in, in_size, out, cap, len, Second);
}
template <O1Layout Layout>
Status decode_O1(const uint8_t* in, uint32_t in_size, uint8_t* out, uint32_t cap, uint32_t* len) {
    return quarvel::decompress_O1_with(in, in_size, out, cap, len, Layout, nullptr);
}

struct Coder {
    const char* name;
    int order;
    Encoder encode;
    size_t (*bound)(uint64_t);
    std::vector<Decoder> decoders;
};

const Coder kCoders[] = {
    {"order 0, second byte by branch", 0, encode_O0<O0Second::branch>, quarvel::compress_bound_O0,
     {decode_O0<O0Second::branch>}},
    {"order 0, second byte by select", 0, encode_O0<O0Second::select>, quarvel::compress_bound_O0,
     {decode_O0<O0Second::select>}},
    {"order 1", 1, quarvel::compress_O1_with, quarvel::compress_bound_O1,
     {decode_O1<O1Layout::slots>, decode_O1<O1Layout::buckets>}},
};

struct Rewrite {
    uint8_t* buffer;
    const Bytes* with;
};

void rewrite(void* context) {
    const Rewrite& r = *static_cast<const Rewrite*>(context);
    std::memcpy(r.buffer, r.with->data(), r.with->size());
}

// Codes c.counted rewritten to c.coded between the passes into a buffer of
// exactly the bound (rounded up to pages) between guard pages, and checks
// the block; in a child under a memory limit, so that a crash fails this
// case alone.
int run_case(const Coder& coder, const Case& c) {
    return exit_status_in_child(size_t{256} << 20, [&] {
        const uint32_t n = static_cast<uint32_t>(c.counted.size());
        GuardedOutput out(coder.bound(n));
        if (out.data() == nullptr) return static_cast<int>(NO_BUFFER);
        std::unique_ptr<uint8_t[]> input(new uint8_t[n]);
        std::memcpy(input.get(), c.counted.data(), n);
        Rewrite r{input.get(), &c.coded};
        const BetweenPasses between{rewrite, &r};
        uint32_t len = 0;
        if (coder.encode(input.get(), n, out.data(), out.cap(), &len, &between) != Status::ok)
            return static_cast<int>(NOT_OK);
        if (len > coder.bound(n)) return static_cast<int>(ABOVE_BOUND);
        const Decodes expect = coder.order == 0 ? c.order0 : c.order1;
        Bytes back(n);
        for (Decoder decode : coder.decoders) {
            uint32_t got = 0;
            const Status s = decode(out.data(), len, back.data(), n, &got);
            if (expect == Decodes::to_coded && (s != Status::ok || got != n || back != c.coded))
                return static_cast<int>(NOT_DECODED);
            if (expect == Decodes::refused && s != Status::corrupt)
                return static_cast<int>(NOT_REFUSED);
        }
        return static_cast<int>(PASSED);
    });
}

TEST(ChangingInput, EncodersWriteOnlyTheirBufferAndKeepTheBound) {
#if defined(QUARVEL_TEST_UNDER_EMULATOR) || defined(QUARVEL_TEST_UNDER_TSAN)
    GTEST_SKIP() << "an address-space limit here would bind the emulator or the sanitizer's runtime";
#endif
    for (const Case& c : cases()) {
        ASSERT_EQ(c.counted.size(), c.coded.size()) << c.name;
        for (const Coder& coder : kCoders) {
            const int status = run_case(coder, c);
            EXPECT_EQ(status, PASSED) << coder.name << ", " << c.name << ": " << outcome_text(status);
        }
    }
}

// The seam itself changes nothing: rewritten with the bytes it holds, an
// input codes to the block the public function gives.
TEST(ChangingInput, AnUnchangedInputCodesAsWithoutTheSeam) {
    const Bytes in = sentences(0);
    for (const Coder& coder : kCoders) {
        const Result expected = run(coder.order == 0 ? rans_compress_O0 : rans_compress_O1, in);
        ASSERT_TRUE(expected.ok);
        Bytes input = in;
        Rewrite r{input.data(), &in};
        const BetweenPasses between{rewrite, &r};
        Bytes out(coder.bound(in.size()));
        uint32_t len = 0;
        ASSERT_EQ(coder.encode(input.data(), static_cast<uint32_t>(in.size()), out.data(), out.size(),
                               &len, &between),
                  Status::ok)
            << coder.name;
        out.resize(len);
        EXPECT_EQ(out, expected.bytes) << coder.name;
    }
}

}  // namespace
