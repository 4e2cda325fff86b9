#include "block_loop.h"

#include <cstdio>
#include <cstdlib>

#include "quarvel.h"

namespace quarvel_tool {

bool compress_stream(const Stream& in, const Stream& out, int order, unsigned char* block,
                     uint64_t* bytes) {
    for (uint64_t index = 1;; ++index) {
        const size_t n = std::fread(block, 1, INPUT_BLOCK_SIZE, in.file);
        if (n < INPUT_BLOCK_SIZE && std::ferror(in.file)) return report_read_error(in);
        if (n == 0) return true;

        uint32_t len = 0;
        const auto size = static_cast<uint32_t>(n);
        unsigned char* coded = order == 1 ? rans_compress_O1(block, size, &len)
                                          : rans_compress_O0(block, size, &len);
        if (coded == nullptr) {
            std::fprintf(stderr, "quarvel: block %llu: compression failed: out of memory\n",
                         static_cast<unsigned long long>(index));
            return false;
        }
        // Never write a frame that decompressing would refuse. The models
        // keep every block of 262144 bytes well below this, so this only
        // guards against a fault of their own.
        if (len > BLOCK_BUFFER_SIZE) {
            std::free(coded);
            std::fprintf(stderr,
                         "quarvel: block %llu: compressed block of %lu bytes is longer than a "
                         "frame may be (%lu bytes)\n",
                         static_cast<unsigned long long>(index), static_cast<unsigned long>(len),
                         static_cast<unsigned long>(BLOCK_BUFFER_SIZE));
            return false;
        }
        const unsigned char header[FRAME_HEADER_SIZE] = {
            static_cast<unsigned char>(order),        static_cast<unsigned char>(len),
            static_cast<unsigned char>(len >> 8),     static_cast<unsigned char>(len >> 16),
            static_cast<unsigned char>(len >> 24)};
        const bool written = write_all(out, header, sizeof header) && write_all(out, coded, len);
        std::free(coded);
        if (!written) return false;
        *bytes += n;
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
            std::fputs("Truncated input\n", stderr);
            return false;
        }
        const uint32_t len = uint32_t{field[0]} | uint32_t{field[1]} << 8 |
                             uint32_t{field[2]} << 16 | uint32_t{field[3]} << 24;
        if (len > BLOCK_BUFFER_SIZE) {
            std::fprintf(stderr,
                         "quarvel: frame %llu at byte %llu: payload of %lu bytes is longer than "
                         "the largest block (%lu bytes); the stream is damaged\n",
                         static_cast<unsigned long long>(index),
                         static_cast<unsigned long long>(offset), static_cast<unsigned long>(len),
                         static_cast<unsigned long>(BLOCK_BUFFER_SIZE));
            return false;
        }
        if (std::fread(block, 1, len, in.file) < len) {
            if (std::ferror(in.file)) return report_read_error(in);
            std::fputs("Truncated input\n", stderr);
            return false;
        }

        uint32_t n = 0;
        unsigned char* plain = order == 0 ? rans_uncompress_O0(block, len, &n)
                                          : rans_uncompress_O1(block, len, &n);
        if (plain == nullptr) {
            std::fprintf(stderr,
                         "quarvel: frame %llu at byte %llu: cannot decompress the order-%d block: "
                         "damaged data or out of memory\n",
                         static_cast<unsigned long long>(index),
                         static_cast<unsigned long long>(offset), order == 0 ? 0 : 1);
            return false;
        }
        const bool written = write_all(out, plain, n);
        std::free(plain);
        if (!written) return false;
        *bytes += n;
        offset += FRAME_HEADER_SIZE + uint64_t{len};
    }
}

}  // namespace quarvel_tool
