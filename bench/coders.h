// The rows of every table: each coder as {name, frame tag, session
// factory}. A session codes one block at a time, as the tool cuts them, and
// lends out its result until the caller is done with it.
#ifndef QUARVEL_BENCH_CODERS_H
#define QUARVEL_BENCH_CODERS_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "quarvel.h"

namespace quarvel_bench {

constexpr size_t BLOCK_SIZE = QUARVEL_FRAME_BLOCK_SIZE;         // the tool's block
constexpr size_t FRAME_HEADER_SIZE = QUARVEL_FRAME_HEADER_SIZE;  // tag byte + payload length

// Page-aligned heap bytes. The harness's own buffers start on a page so
// that the relative placement of the buffers a block moves between (which
// some memcpy paths are very sensitive to) is the same from run to run.
class AlignedBytes {
public:
    AlignedBytes() = default;
    explicit AlignedBytes(size_t n);
    uint8_t* get() const { return p_.get(); }

private:
    struct Free {
        void operator()(uint8_t* p) const;
    };
    std::unique_ptr<uint8_t, Free> p_;
};

// A view of bytes owned by someone else.
struct Span {
    const uint8_t* data;
    size_t size;
};

// One coder's working state for one input, kept across passes. The spans
// the two calls return stay valid until done() or the next call.
class Session {
public:
    virtual ~Session() = default;
    // The payload of one frame for in[0, m), 1 <= m <= BLOCK_SIZE.
    virtual Span compress_block(const uint8_t* in, size_t m) = 0;
    // The m bytes the payload decodes to; stops the run (fail()) when the
    // payload does not decode to exactly m bytes.
    virtual Span decompress_block(const uint8_t* payload, size_t len, size_t m) = 0;
    // Releases the last result, as a program done with a block would.
    virtual void done() {}
};

struct Coder {
    const char* name;
    uint8_t tag;  // first byte of each frame
    std::unique_ptr<Session> (*open)();
};

// The coders in table order; the first two are ours, the third is the peer
// the summary compares us with, the last the ceiling.
constexpr size_t CODER_COUNT = 4;
constexpr size_t CODER_O0 = 0, CODER_O1 = 1, CODER_ZLIB = 2, CODER_MEMCPY = 3;
extern const Coder CODERS[CODER_COUNT];

// Prints "quarvel_bench: ", the context (what is being run, if set) and the
// message to standard error, then exits with status 1: a benchmark of
// wrong output measures nothing.
[[noreturn]] void fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void set_fail_context(const char* context);

}  // namespace quarvel_bench

#endif
