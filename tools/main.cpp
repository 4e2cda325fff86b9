// quarvel: compress a file, or standard input, into a stream of frames of
// 262144-byte blocks; with -d, turn such a stream back into the bytes.
//
//   quarvel [-o ORDER] [-a] [-d] [-T THREADS] [INPUT [OUTPUT]]
//
// -o 0 (the default) codes at order 0, any other number at order 1; -a codes
// each block at the order that makes it smaller; -d decompresses, each frame
// naming its own order. -T codes that many blocks at once (0: one per
// processor), the output the same whatever the number. The time of the
// block loop and its throughput go to standard error.
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "block_loop.h"
#include "io.h"
#include "quarvel.hpp"

using namespace quarvel_tool;

namespace {

// -T's argument: decimal digits only, 0 to MAX_FRAME_THREADS.
bool parse_threads(const char* text, unsigned* threads) {
    if (*text == '\0' || std::strspn(text, "0123456789") != std::strlen(text)) return false;
    unsigned long n = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        n = n * 10 + static_cast<unsigned long>(*p - '0');
        if (n > quarvel::MAX_FRAME_THREADS) return false;
    }
    *threads = static_cast<unsigned>(n);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    bool decompress = false;
    bool best_order = false;
    long order_value = 0;
    unsigned threads = 1;
    int opt;
    while ((opt = getopt(argc, argv, "o:dT:a")) != -1) {
        // Read as atoi reads, but a number out of range saturates instead of
        // wrapping (atoi turns 4294967296 into 0), so every non-zero number
        // selects order 1.
        if (opt == 'o') order_value = std::strtol(optarg, nullptr, 10);
        if (opt == 'd') decompress = true;
        if (opt == 'a') best_order = true;
        // A thread count is refused rather than guessed at: before anything
        // is opened, so no output is created.
        if (opt == 'T' && !parse_threads(optarg, &threads)) {
            std::fprintf(stderr, "quarvel: -T takes a number of threads from 0 to %u, not '%s'\n",
                         quarvel::MAX_FRAME_THREADS, optarg);
            return 1;
        }
        // Anything else: getopt has printed its diagnostic; go on.
    }
    const Order order = best_order ? Order::best : order_value != 0 ? Order::one : Order::zero;
    // One worker is the one-thread loop, which starts no thread at all.
    const unsigned workers = quarvel::thread_count(threads);
    const char* in_path = optind < argc ? argv[optind] : nullptr;
    const char* out_path = optind + 1 < argc ? argv[optind + 1] : nullptr;

    Stream in, out;
    if (!open_streams(in_path, out_path, in, out)) return 1;

    // One buffer for the whole one-thread run: a block of input, or one
    // frame's payload.
    static unsigned char block[BLOCK_BUFFER_SIZE];
    uint64_t bytes = 0;

    struct timeval start, end;
    gettimeofday(&start, nullptr);
    bool ok;
    if (decompress)
        ok = workers > 1 ? decompress_stream_parallel(in, out, workers, &bytes)
                         : decompress_stream(in, out, block, &bytes);
    else
        ok = workers > 1 ? compress_stream_parallel(in, out, order, workers, &bytes)
                         : compress_stream(in, out, order, block, &bytes);
    if (!ok) return 1;
    if (!close_output(out)) return 1;
    gettimeofday(&end, nullptr);

    const int64_t micros = (int64_t{end.tv_sec} - start.tv_sec) * 1000000 +
                           (int64_t{end.tv_usec} - start.tv_usec);
    const double rate = static_cast<double>(bytes) / static_cast<double>(micros);
    std::fprintf(stderr, "Took %ld microseconds, %5.1f MB/s\n", static_cast<long>(micros), rate);
    return 0;
}
