#include "coders.h"

#define ZLIB_CONST  // next_in points to const bytes
#include <zlib.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "quarvel.h"

namespace quarvel_bench {

namespace {
const char* fail_context = nullptr;
}

void set_fail_context(const char* context) { fail_context = context; }

void fail(const char* fmt, ...) {
    std::fflush(stdout);
    std::fputs("quarvel_bench: ", stderr);
    if (fail_context != nullptr) std::fprintf(stderr, "%s: ", fail_context);
    va_list args;
    va_start(args, fmt);
    std::vfprintf(stderr, fmt, args);
    va_end(args);
    std::fputc('\n', stderr);
    std::exit(1);
}

namespace {
constexpr size_t PAGE = 4096;
}

AlignedBytes::AlignedBytes(size_t n) {
    // aligned_alloc wants a multiple of the alignment; keep one page even for n = 0.
    const size_t rounded = (n / PAGE + 1) * PAGE;
    p_.reset(static_cast<uint8_t*>(std::aligned_alloc(PAGE, rounded)));
    if (!p_) fail("out of memory (%zu bytes)", n);
}

void AlignedBytes::Free::operator()(uint8_t* p) const { std::free(p); }

namespace {

// Frame tags: the tool's order bytes for our two orders, and two of the
// harness's own for the peers (their frames never reach the tool).
constexpr uint8_t TAG_O0 = 0, TAG_O1 = 1, TAG_ZLIB = 'z', TAG_STORED = 's';

// Ours, through the public functions only, exactly as the tool calls them:
// each call returns a buffer it allocated, released once the block is used.
using ApiFn = unsigned char* (*)(const unsigned char*, uint32_t, uint32_t*);

template <ApiFn Compress, ApiFn Uncompress, int Order>
class QuarvelSession final : public Session {
public:
    ~QuarvelSession() override { done(); }

    Span compress_block(const uint8_t* in, size_t m) override {
        done();
        uint32_t len = 0;
        result_ = Compress(in, static_cast<uint32_t>(m), &len);
        if (result_ == nullptr) fail("order-%d compression of a %zu-byte block failed", Order, m);
        return {result_, len};
    }

    Span decompress_block(const uint8_t* payload, size_t len, size_t m) override {
        done();
        uint32_t got = 0;
        result_ = Uncompress(payload, static_cast<uint32_t>(len), &got);
        if (result_ == nullptr) fail("order-%d decompression failed", Order);
        if (got != m) fail("order-%d decompression gave %u bytes, expected %zu", Order, got, m);
        return {result_, got};
    }

    void done() override {
        std::free(result_);
        result_ = nullptr;
    }

private:
    unsigned char* result_ = nullptr;
};

// The peer: zlib's deflate restricted to Huffman coding (no string
// matching), raw deflate, one independent stream per block. Each stream
// object is made once per input and reset per block, the cheapest way zlib
// offers to code independent blocks; it writes into a buffer of its own.
class ZlibSession final : public Session {
public:
    ZlibSession() {
        if (deflateInit2(&deflater_, 1, Z_DEFLATED, -15, 9, Z_HUFFMAN_ONLY) != Z_OK)
            fail("deflateInit2 failed");
        if (inflateInit2(&inflater_, -15) != Z_OK) fail("inflateInit2 failed");
        bound_ = deflateBound(&deflater_, BLOCK_SIZE);
        coded_ = AlignedBytes(bound_);
        plain_ = AlignedBytes(BLOCK_SIZE);
    }
    ~ZlibSession() override {
        deflateEnd(&deflater_);
        inflateEnd(&inflater_);
    }

    Span compress_block(const uint8_t* in, size_t m) override {
        if (deflateReset(&deflater_) != Z_OK) fail("deflateReset failed");
        deflater_.next_in = in;
        deflater_.avail_in = static_cast<uInt>(m);
        deflater_.next_out = coded_.get();
        deflater_.avail_out = static_cast<uInt>(bound_);
        if (deflate(&deflater_, Z_FINISH) != Z_STREAM_END) fail("deflate did not finish a block");
        return {coded_.get(), bound_ - deflater_.avail_out};
    }

    Span decompress_block(const uint8_t* payload, size_t len, size_t m) override {
        if (inflateReset(&inflater_) != Z_OK) fail("inflateReset failed");
        inflater_.next_in = payload;
        inflater_.avail_in = static_cast<uInt>(len);
        inflater_.next_out = plain_.get();
        inflater_.avail_out = static_cast<uInt>(m);
        const int rc = inflate(&inflater_, Z_FINISH);
        if (rc != Z_STREAM_END || inflater_.avail_out != 0 || inflater_.avail_in != 0)
            fail("inflate returned %d with %u bytes unwritten and %u unread", rc,
                 inflater_.avail_out, inflater_.avail_in);
        return {plain_.get(), m};
    }

private:
    z_stream deflater_{};
    z_stream inflater_{};
    uLong bound_ = 0;
    AlignedBytes coded_, plain_;
};

// The ceiling: each block stored as it is, one memcpy each way.
class StoredSession final : public Session {
public:
    StoredSession() : copy_(BLOCK_SIZE) {}

    Span compress_block(const uint8_t* in, size_t m) override {
        std::memcpy(copy_.get(), in, m);
        return {copy_.get(), m};
    }

    Span decompress_block(const uint8_t* payload, size_t len, size_t m) override {
        if (len != m) fail("a stored block of %zu bytes, expected %zu", len, m);
        std::memcpy(copy_.get(), payload, m);
        return {copy_.get(), m};
    }

private:
    AlignedBytes copy_;
};

template <class S>
std::unique_ptr<Session> open_session() {
    return std::make_unique<S>();
}

}  // namespace

const Coder CODERS[CODER_COUNT] = {
    {"order 0", TAG_O0, open_session<QuarvelSession<rans_compress_O0, rans_uncompress_O0, 0>>},
    {"order 1", TAG_O1, open_session<QuarvelSession<rans_compress_O1, rans_uncompress_O1, 1>>},
    {"zlib Huffman-only", TAG_ZLIB, open_session<ZlibSession>},
    {"memcpy", TAG_STORED, open_session<StoredSession>},
};

}  // namespace quarvel_bench
