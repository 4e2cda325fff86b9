// Property: the tool's frame loop decodes exactly the frames that are whole
// and valid. decompress_stream, reading any bytes as a frame stream, never
// crashes or trips a sanitizer; it succeeds if and only if the stream is a
// sequence of complete frames (order byte, u32 payload length of at most
// BLOCK_BUFFER_SIZE, payload) whose payloads all decode, and the byte
// count it reports is that of the frames it decoded before it stopped.
//
// The expected outcome comes from walking the frames here and decoding
// each payload from an exactly sized copy, which also lets the sanitizer
// see an over-read that the loop's large block buffer would hide. Streams
// with a frame that records a raw_length above MAX_FUZZ_RAW_LENGTH (but
// below 2^31) before the first failing frame are skipped: a valid block may
// legitimately claim gigabytes (a context whose one symbol owns all 4096
// slots costs no bits), which would hit the fuzzer's malloc limit.
//
// The loop reports every damaged stream on standard error; run with
// -close_fd_mask=2 to keep the fuzzer's output readable (sanitizer reports
// still get through).
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "block_loop.h"
#include "fuzz_util.h"
#include "io.h"
#include "quarvel.h"

using namespace quarvel_fuzz;
using quarvel_tool::BLOCK_BUFFER_SIZE;
using quarvel_tool::FRAME_HEADER_SIZE;

namespace {

struct Expected {
    bool skip = false;
    bool ok = false;
    uint64_t bytes = 0;  // of the frames that decode before the first that does not
};

Expected walk_frames(const uint8_t* p, size_t n) {
    Expected e;
    size_t pos = 0;
    while (pos < n) {
        if (n - pos < FRAME_HEADER_SIZE) return e;
        const uint8_t order = p[pos];
        const uint32_t len = load_u32le(p + pos + 1);
        pos += FRAME_HEADER_SIZE;
        if (len > BLOCK_BUFFER_SIZE || n - pos < len) return e;
        if (claims_too_much(p + pos, len)) {
            e.skip = true;
            return e;
        }
        const ExactCopy payload(p + pos, len);
        uint32_t m = 0;
        unsigned char* plain = order == 0 ? rans_uncompress_O0(payload.get(), len, &m)
                                          : rans_uncompress_O1(payload.get(), len, &m);
        if (plain == nullptr) return e;
        std::free(plain);
        e.bytes += m;
        pos += len;
    }
    e.ok = true;
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Expected want = walk_frames(data, size);
    if (want.skip) return 0;

    // One block buffer and one sink for the whole run, as in the tool.
    static const std::unique_ptr<unsigned char[]> block(new unsigned char[BLOCK_BUFFER_SIZE]);
    static std::FILE* const sink = std::fopen("/dev/null", "wb");
    if (sink == nullptr) fail("cannot open /dev/null");

    const ExactCopy copy(data, size);
    std::FILE* in_file = fmemopen(const_cast<uint8_t*>(copy.get()), size, "rb");
    if (in_file == nullptr) fail("fmemopen failed");
    const quarvel_tool::Stream in{in_file, "fuzz input"};
    const quarvel_tool::Stream out{sink, "/dev/null"};
    uint64_t bytes = 0;
    const bool ok = quarvel_tool::decompress_stream(in, out, block.get(), &bytes);
    std::fclose(in_file);

    if (ok != want.ok) fail(ok ? "a damaged stream passed as success" : "a valid stream was refused");
    if (bytes != want.bytes) fail("reported byte count differs from the frames decoded");
    return 0;
}
