#include "block_loop.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ios>
#include <new>
#include <system_error>

#include "quarvel.h"
#include "progress.h"
#include "quarvel.hpp"

namespace quarvel_tool {
namespace {

using quarvel::detail::Block;
using quarvel::detail::Fault;

static_assert(INPUT_BLOCK_SIZE == quarvel::FRAME_BLOCK_SIZE &&
                  BLOCK_BUFFER_SIZE == quarvel::MAX_FRAME_PAYLOAD &&
                  FRAME_HEADER_SIZE == quarvel::FRAME_HEADER_SIZE,
              "the tool's frames are the library's");

// The messages of the failures both loops meet, worded once.

bool report_out_of_memory(uint64_t index) {
    std::fprintf(stderr, "quarvel: block %llu: compression failed: out of memory\n",
                 static_cast<unsigned long long>(index));
    return false;
}

bool report_frame_too_long(uint64_t index, uint64_t len) {
    std::fprintf(stderr,
                 "quarvel: block %llu: compressed block of %lu bytes is longer than a "
                 "frame may be (%lu bytes)\n",
                 static_cast<unsigned long long>(index), static_cast<unsigned long>(len),
                 static_cast<unsigned long>(BLOCK_BUFFER_SIZE));
    return false;
}

bool report_truncated() {
    std::fputs("Truncated input\n", stderr);
    return false;
}

bool report_payload_too_long(uint64_t index, uint64_t offset, uint64_t len) {
    std::fprintf(stderr,
                 "quarvel: frame %llu at byte %llu: payload of %lu bytes is longer than "
                 "the largest block (%lu bytes); the stream is damaged\n",
                 static_cast<unsigned long long>(index), static_cast<unsigned long long>(offset),
                 static_cast<unsigned long>(len), static_cast<unsigned long>(BLOCK_BUFFER_SIZE));
    return false;
}

bool report_undecodable(uint64_t index, uint64_t offset, int order) {
    std::fprintf(stderr,
                 "quarvel: frame %llu at byte %llu: cannot decompress the order-%d block: "
                 "damaged data or out of memory\n",
                 static_cast<unsigned long long>(index), static_cast<unsigned long long>(offset),
                 order == 0 ? 0 : 1);
    return false;
}

// The failure a pipeline stopped at, worded as the one-thread loops word
// it. A write failure has been reported by write_all already.
bool report_compress_fault(const Fault& f) {
    if (f.kind == Fault::codec_failed) return report_out_of_memory(f.index);
    if (f.kind == Fault::frame_too_long) return report_frame_too_long(f.index, f.size);
    return false;
}

bool report_decompress_fault(const Stream& in, const Fault& f) {
    switch (f.kind) {
        case Fault::read_failed:
            try {
                std::rethrow_exception(f.error);
            } catch (const std::ios_base::failure& e) {
                errno = e.code().value();
                return report_read_error(in);
            } catch (const std::bad_alloc&) {
                std::fputs("quarvel: out of memory\n", stderr);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "quarvel: cannot read %s: %s\n", in.name, e.what());
            }
            return false;
        case Fault::truncated_header:
        case Fault::truncated_payload:
            return report_truncated();
        case Fault::payload_too_long:
            return report_payload_too_long(f.index, f.offset, f.size);
        case Fault::block_too_large:  // 2^31 bytes or more, which the codec refuses too
        case Fault::codec_failed:
            return report_undecodable(f.index, f.offset, f.order);
        default:
            return false;
    }
}

quarvel::detail::Coding coding_of(Order order) {
    switch (order) {
        case Order::zero: return quarvel::detail::Coding::order0;
        case Order::one: return quarvel::detail::Coding::order1;
        case Order::best: break;
    }
    return quarvel::detail::Coding::best_order;
}

// What the pipelines throw before any frame: threads that cannot start, a
// ring block that cannot be allocated.
bool report_exception() {
    try {
        throw;
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "quarvel: cannot start the coding threads: %s\n", e.what());
    } catch (const std::bad_alloc&) {
        std::fputs("quarvel: out of memory\n", stderr);
    } catch (...) {
        std::fputs("quarvel: the coding threads failed\n", stderr);
    }
    return false;
}

}  // namespace

bool compress_stream(const Stream& in, const Stream& out, Order order, unsigned char* block,
                     uint64_t* bytes) {
    for (uint64_t index = 1;; ++index) {
        const size_t n = std::fread(block, 1, INPUT_BLOCK_SIZE, in.file);
        if (n < INPUT_BLOCK_SIZE && std::ferror(in.file)) return report_read_error(in);
        if (n == 0) return true;

        uint32_t len = 0;
        const auto size = static_cast<uint32_t>(n);
        int frame_order = order == Order::one ? 1 : 0;
        unsigned char* coded = frame_order == 1 ? rans_compress_O1(block, size, &len)
                                                : rans_compress_O0(block, size, &len);
        if (coded != nullptr && order == Order::best) {
            // Order 1 as well. The smaller block wins, order 0 on a tie; when
            // order 1 fails there is no block.
            uint32_t len1 = 0;
            unsigned char* coded1 = rans_compress_O1(block, size, &len1);
            if (coded1 == nullptr || len1 < len) {
                std::free(coded);
                coded = coded1;
                len = len1;
                frame_order = 1;
            } else {
                std::free(coded1);
            }
        }
        if (coded == nullptr) return report_out_of_memory(index);
        // Never write a frame that decompressing would refuse. The models
        // keep every block of 262144 bytes well below this, so this only
        // guards against a fault of their own.
        if (len > BLOCK_BUFFER_SIZE) {
            std::free(coded);
            return report_frame_too_long(index, len);
        }
        const unsigned char header[FRAME_HEADER_SIZE] = {
            static_cast<unsigned char>(frame_order),  static_cast<unsigned char>(len),
            static_cast<unsigned char>(len >> 8),     static_cast<unsigned char>(len >> 16),
            static_cast<unsigned char>(len >> 24)};
        const bool written = write_all(out, header, sizeof header) && write_all(out, coded, len);
        std::free(coded);
        if (!written) return false;
        *bytes += n;
        progress_advance(n);
        if (n < INPUT_BLOCK_SIZE) return true;  // the end: no second read after it (a terminal's)
    }
}

bool decompress_stream(const Stream& in, const Stream& out, unsigned char* block,
                       uint64_t* bytes) {
    uint64_t offset = 0;  // of the current frame in the stream
    for (uint64_t index = 1;; ++index) {
        const int order = std::getc(in.file);
        if (order == EOF) {
            if (std::ferror(in.file)) return report_read_error(in);
            return true;
        }
        unsigned char field[4];
        const size_t got = std::fread(field, 1, sizeof field, in.file);
        if (got < sizeof field) {
            if (std::ferror(in.file)) return report_read_error(in);
            // The tool never writes a partial frame header.
            return report_truncated();
        }
        const uint32_t len = uint32_t{field[0]} | uint32_t{field[1]} << 8 |
                             uint32_t{field[2]} << 16 | uint32_t{field[3]} << 24;
        if (len > BLOCK_BUFFER_SIZE) return report_payload_too_long(index, offset, len);
        if (std::fread(block, 1, len, in.file) < len) {
            if (std::ferror(in.file)) return report_read_error(in);
            return report_truncated();
        }

        uint32_t n = 0;
        unsigned char* plain = order == 0 ? rans_uncompress_O0(block, len, &n)
                                          : rans_uncompress_O1(block, len, &n);
        if (plain == nullptr) return report_undecodable(index, offset, order);
        const bool written = write_all(out, plain, n);
        std::free(plain);
        if (!written) return false;
        *bytes += n;
        offset += FRAME_HEADER_SIZE + uint64_t{len};
        progress_advance(FRAME_HEADER_SIZE + uint64_t{len});
    }
}

bool compress_stream_parallel(const Stream& in, const Stream& out, Order order,
                              unsigned workers, uint64_t* bytes) try {
    auto sink = [&out](const uint8_t* frame, size_t size) { return write_all(out, frame, size); };
    quarvel::detail::FrameWriterPipeline<decltype(sink)> frames(sink, coding_of(order), workers);
    for (;;) {
        // Null once a frame could not be coded or written: flush() says so.
        Block* b = frames.block();
        if (b == nullptr) break;
        // One read per block, as in the one-thread loop, so that the blocks
        // are cut where it cuts them.
        const size_t n = std::fread(b->in.data(), 1, INPUT_BLOCK_SIZE, in.file);
        if (n < INPUT_BLOCK_SIZE && std::ferror(in.file)) {
            // The frames before this block are written first, unless one of
            // them fails: then that is the failure to report.
            const int read_errno = errno;
            if (!frames.flush()) return report_compress_fault(*frames.failure());
            errno = read_errno;
            return report_read_error(in);
        }
        if (n == 0) break;
        b->in_size = n;
        frames.submit();
        progress_advance(n);
        if (n < INPUT_BLOCK_SIZE) break;  // the end: no second read after it (a terminal's)
    }
    if (!frames.flush()) return report_compress_fault(*frames.failure());
    *bytes += frames.bytes();
    return true;
} catch (...) {
    return report_exception();
}

bool decompress_stream_parallel(const Stream& in, const Stream& out, unsigned workers,
                                uint64_t* bytes) try {
    // Larger blocks, 2^31 bytes or more, the one-thread loop's decoders
    // refuse as well.
    quarvel::detail::FrameReaderPipeline<quarvel::detail::StreamEnd> frames(
        quarvel::detail::StreamEnd(in.file), workers, quarvel::MAX_FRAME_BLOCK);
    uint64_t decoded = 0;
    while (const Block* b = frames.next()) {
        // Returning stops the reader and the workers.
        if (!write_all(out, b->data, b->size)) return false;
        decoded += b->size;
        progress_advance(FRAME_HEADER_SIZE + b->in_size);
    }
    if (const Fault* f = frames.failure()) return report_decompress_fault(in, *f);
    *bytes += decoded;
    return true;
} catch (...) {
    return report_exception();
}

}  // namespace quarvel_tool
