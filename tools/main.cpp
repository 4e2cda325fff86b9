// quarvel: compress a file, or standard input, into a stream of frames of
// 262144-byte blocks; with -d, turn such a stream back into the bytes.
//
//   quarvel [-o ORDER] [-d] [INPUT [OUTPUT]]
//
// -o 0 (the default) codes at order 0, any other number at order 1; -d
// decompresses, each frame naming its own order. The time of the block loop
// and its throughput go to standard error.
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "block_loop.h"
#include "io.h"

using namespace quarvel_tool;

int main(int argc, char** argv) {
    bool decompress = false;
    long order_value = 0;
    int opt;
    while ((opt = getopt(argc, argv, "o:d")) != -1) {
        // Read as atoi reads, but a number out of range saturates instead of
        // wrapping (atoi turns 4294967296 into 0), so every non-zero number
        // selects order 1.
        if (opt == 'o') order_value = std::strtol(optarg, nullptr, 10);
        if (opt == 'd') decompress = true;
        // Anything else: getopt has printed its diagnostic; go on.
    }
    const int order = order_value != 0 ? 1 : 0;
    const char* in_path = optind < argc ? argv[optind] : nullptr;
    const char* out_path = optind + 1 < argc ? argv[optind + 1] : nullptr;

    Stream in, out;
    if (!open_streams(in_path, out_path, in, out)) return 1;

    // One buffer for the whole run: a block of input, or one frame's payload.
    static unsigned char block[BLOCK_BUFFER_SIZE];
    uint64_t bytes = 0;

    struct timeval start, end;
    gettimeofday(&start, nullptr);
    const bool ok = decompress ? decompress_stream(in, out, block, &bytes)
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
