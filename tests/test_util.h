// Helpers shared by the unit tests.
#ifndef QUARVEL_TESTS_TEST_UTIL_H
#define QUARVEL_TESTS_TEST_UTIL_H

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec.h"
#include "guard_page.h"
#include "quarvel.h"

// Defined in a build whose allocator is a sanitizer's: it does not fail
// under a memory limit, so tests that need it to are skipped.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUARVEL_TEST_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define QUARVEL_TEST_OWN_ALLOCATOR 1
#endif
#endif

using Bytes = std::vector<uint8_t>;

// "01 00 | 61 8F" -> bytes; blanks and bars only separate.
inline Bytes hex(const std::string& s) {
    Bytes out;
    for (size_t i = 0; i < s.size();) {
        if (s[i] == ' ' || s[i] == '|' || s[i] == ',') {
            ++i;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<unsigned char, FreeDeleter>;

// Calls one of the codec functions; nullopt-like empty result on null.
using CodecFn = unsigned char* (*)(const unsigned char*, uint32_t, uint32_t*);

struct Result {
    bool ok = false;
    Bytes bytes;
};

// Calls fn on in[0, size); on null, out_size must stay as it was.
inline Result call(CodecFn fn, const uint8_t* in, size_t size) {
    uint32_t n = 0xDEADBEEF;
    Buffer out(fn(in, static_cast<uint32_t>(size), &n));
    Result r;
    if (!out) {
        EXPECT_EQ(n, 0xDEADBEEFu) << "out_size written on failure";
        return r;
    }
    r.ok = true;
    r.bytes.assign(out.get(), out.get() + n);
    return r;
}

inline Result run(CodecFn fn, const Bytes& in) {
    // An exactly sized heap copy, so that a sanitizer sees any over-read.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[in.size() ? in.size() : 1]);
    std::copy(in.begin(), in.end(), copy.get());
    return call(fn, copy.get(), in.size());
}

// run() on a copy of in that ends right where an unreadable page begins:
// a read even one byte past the input crashes the test in any build, not
// only under a sanitizer. One mapping serves every call that fits it.
inline Result run_guarded(CodecFn fn, const Bytes& in) {
    static GuardedBytes area(size_t{1} << 20);
    if (!area.ok() || in.size() > area.size()) {
        GuardedBytes own(in);
        EXPECT_TRUE(own.ok()) << "no guarded copy of " << in.size() << " bytes";
        return own.ok() ? call(fn, own.data(), own.size()) : Result{};
    }
    uint8_t* const at = area.data() + area.size() - in.size();
    if (!in.empty()) std::memcpy(at, in.data(), in.size());
    return call(fn, at, in.size());
}

// Under ThreadSanitizer, whose runtime maps shadow memory as the program
// goes: an address-space limit set for a test binds the runtime rather
// than the code, and tests that set one (exit_status_in_child) skip, as
// under an emulator.
#if defined(__SANITIZE_THREAD__)
#define QUARVEL_TEST_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUARVEL_TEST_UNDER_TSAN 1
#endif
#endif

// Runs f in a child process whose address space may grow by at most room
// bytes beyond what it holds at the start, and returns the status the child
// exits with (-1 when it does not exit). For calls that a fault would let
// take far more memory than a test should, and for calls that must meet a
// failing allocation: either way the damage stays in the child.
// Limits this process's address space to room bytes beyond what it holds
// now; false when that cannot be done.
inline bool limit_address_space(size_t room) {
    long pages = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
        std::fclose(statm);
    }
    const rlim_t now = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
    const struct rlimit limit = {now + room, now + room};
    return pages != 0 && setrlimit(RLIMIT_AS, &limit) == 0;
}

inline int exit_status_in_child(size_t room, const std::function<int()>& f) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (!limit_address_space(room)) _exit(100);
        _exit(f());
    }
    int wstatus = 0;
    if (pid < 0 || waitpid(pid, &wstatus, 0) != pid || !WIFEXITED(wstatus)) return -1;
    return WEXITSTATUS(wstatus);
}

// The order-1 decoder with its table layout forced, allocating as
// rans_uncompress_O1 does.
template <quarvel::O1Layout Layout>
unsigned char* uncompress_O1_as(const unsigned char* in, uint32_t in_size, uint32_t* out_size) {
    if (in_size < 4) return nullptr;
    const uint32_t n = quarvel::load_u32le(in);
    Buffer out(static_cast<unsigned char*>(std::malloc(n ? n : 1)));
    if (!out) return nullptr;
    uint32_t len = 0;
    if (quarvel::decompress_O1_with(in, in_size, out.get(), n, &len, Layout, nullptr) != quarvel::Status::ok)
        return nullptr;
    *out_size = len;
    return out.release();
}

// The order-0 coder with its second-byte variant forced, allocating as
// rans_compress_O0 and rans_uncompress_O0 do.
template <quarvel::O0Second Second>
unsigned char* compress_O0_as(const unsigned char* in, uint32_t in_size, uint32_t* out_size) {
    const size_t cap = quarvel::compress_bound_O0(in_size);
    Buffer out(static_cast<unsigned char*>(std::malloc(cap)));
    if (!out) return nullptr;
    uint32_t len = 0;
    if (quarvel::compress_O0_with(in, in_size, out.get(), cap, &len, Second) != quarvel::Status::ok)
        return nullptr;
    *out_size = len;
    return out.release();
}

template <quarvel::O0Second Second>
unsigned char* uncompress_O0_as(const unsigned char* in, uint32_t in_size, uint32_t* out_size) {
    if (in_size < 4) return nullptr;
    const uint32_t n = quarvel::load_u32le(in);
    Buffer out(static_cast<unsigned char*>(std::malloc(n ? n : 1)));
    if (!out) return nullptr;
    uint32_t len = 0;
    if (quarvel::decompress_O0_with(in, in_size, out.get(), n, &len, Second) != quarvel::Status::ok)
        return nullptr;
    *out_size = len;
    return out.release();
}

// Bytes like machine code as an order-0 coder sees it: a few common values
// and a long tail of rare ones, so that the table holds dozens of
// frequencies from 1 to 15 and about one symbol in twenty needs two bytes.
inline Bytes code_like_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::geometric_distribution<int> common(0.08);
    Bytes b(n);
    for (auto& v : b) v = static_cast<uint8_t>(rng() % 4 == 0 ? rng() : std::min(common(rng), 255));
    return b;
}

// Every order-1 decoder: the public one, which picks a layout per block,
// and each layout forced.
struct O1Decoder {
    const char* name;
    CodecFn fn;
};
inline const O1Decoder kO1Decoders[] = {
    {"rans_uncompress_O1", rans_uncompress_O1},
    {"slot tables", uncompress_O1_as<quarvel::O1Layout::slots>},
    {"buckets", uncompress_O1_as<quarvel::O1Layout::buckets>},
};

inline Bytes random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& v : b) v = static_cast<uint8_t>(rng());
    return b;
}

#endif  // QUARVEL_TESTS_TEST_UTIL_H
