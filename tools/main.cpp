// quarvel: compress a file, or standard input, into a stream of frames of
// 262144-byte blocks; with -d, turn such a stream back into the bytes.
//
//   quarvel [-o ORDER] [-a] [-d] [-T THREADS] [-M BYTES] [INPUT [OUTPUT]]
//
// -o 0 (the default) codes at order 0, any other number at order 1; -a codes
// each block at the order that makes it smaller; -d decompresses, each frame
// naming its own order. -T codes that many blocks at once (0: one per
// processor), the output the same whatever the number. -M raises the
// largest block -d accepts (262144 bytes, what every writer writes). The
// time of the block loop and its throughput go to standard error.
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "block_loop.h"
#include "io.h"
#include "quarvel.h"

using namespace quarvel_tool;

namespace {

// The largest block -M accepts: the largest length the decoders take.
constexpr unsigned long MAX_BLOCK_LIMIT = 0x7FFFFFFF;

// A count of decimal digits only, from low to high.
bool parse_count(const char* text, unsigned long low, unsigned long high, unsigned long* count) {
    if (*text == '\0' || std::strspn(text, "0123456789") != std::strlen(text)) return false;
    unsigned long n = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        n = n * 10 + static_cast<unsigned long>(*p - '0');
        if (n > high) return false;
    }
    if (n < low) return false;
    *count = n;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    bool decompress = false;
    bool best_order = false;
    long order_value = 0;
    unsigned long threads = 1;
    unsigned long max_block = QUARVEL_DEFAULT_MAX_BLOCK;
    int opt;
    while ((opt = getopt(argc, argv, "o:dT:aM:")) != -1) {
        // Read as atoi reads, but a number out of range saturates instead of
        // wrapping (atoi turns 4294967296 into 0), so every non-zero number
        // selects order 1.
        if (opt == 'o') order_value = std::strtol(optarg, nullptr, 10);
        if (opt == 'd') decompress = true;
        if (opt == 'a') best_order = true;
        // A count is refused rather than guessed at: before anything is
        // opened, so no output is created.
        if (opt == 'T' && !parse_count(optarg, 0, QUARVEL_MAX_THREADS, &threads)) {
            std::fprintf(stderr, "quarvel: -T takes a number of threads from 0 to %u, not '%s'\n",
                         QUARVEL_MAX_THREADS, optarg);
            return 1;
        }
        if (opt == 'M' && !parse_count(optarg, 1, MAX_BLOCK_LIMIT, &max_block)) {
            std::fprintf(stderr, "quarvel: -M takes a number of bytes from 1 to %lu, not '%s'\n",
                         MAX_BLOCK_LIMIT, optarg);
            return 1;
        }
        // Anything else: getopt has printed its diagnostic; go on.
    }
    const quarvel_mode mode = best_order         ? QUARVEL_MODE_BEST
                              : order_value != 0 ? QUARVEL_MODE_ORDER1
                                                 : QUARVEL_MODE_ORDER0;
    const char* in_path = optind < argc ? argv[optind] : nullptr;
    const char* out_path = optind + 1 < argc ? argv[optind + 1] : nullptr;

    Stream in, out;
    if (!open_streams(in_path, out_path, in, out)) return 1;

    uint64_t bytes = 0;
    struct timeval start, end;
    gettimeofday(&start, nullptr);
    const bool ok = decompress
                        ? decompress_stream(in, out, static_cast<unsigned>(threads), max_block, &bytes)
                        : compress_stream(in, out, mode, static_cast<unsigned>(threads), &bytes);
    if (!ok) return 1;
    if (!close_output(out)) return 1;
    gettimeofday(&end, nullptr);

    const int64_t micros = (int64_t{end.tv_sec} - start.tv_sec) * 1000000 +
                           (int64_t{end.tv_usec} - start.tv_usec);
    const double rate = static_cast<double>(bytes) / static_cast<double>(micros);
    std::fprintf(stderr, "Took %ld microseconds, %5.1f MB/s\n", static_cast<long>(micros), rate);
    return 0;
}
