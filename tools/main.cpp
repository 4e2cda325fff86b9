// quarvel: compress a file, or standard input, into a stream of frames of
// 262144-byte blocks; with -d, turn such a stream back into the bytes.
//
//   quarvel [-o ORDER] [-a] [-d] [-t] [-T THREADS] [-M BYTES] [-f] [-q] [-v] [-l] [INPUT [OUTPUT]]
//   quarvel -h | -V
//
// -o 0 (the default) codes at order 0, any other number at order 1; -a codes
// each block at the order that makes it smaller; -d decompresses, each frame
// naming its own order; -t decompresses and keeps nothing, to check a
// stream; -l lists a stream's frames from their headers. -T codes that
// many blocks at once (0: one per processor), the output the same whatever
// the number. -M raises the largest block -d accepts (262144 bytes, what
// every writer writes). A frame stream is neither written to nor read from
// a terminal unless -f is given. The time of the block loop and its
// throughput go to standard error, unless -q (with -v, the sizes and ratio
// after them); on a terminal a progress line shows while a long run goes
// on. SIGINT, SIGTERM and SIGHUP end the run within a second, whatever it
// is waiting on, and remove an output the tool created.
#include <getopt.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "block_loop.h"
#include "io.h"
#include "progress.h"
#include "quarvel.h"

using namespace quarvel_tool;

namespace {

// The largest block -M accepts: the largest length the decoders take.
constexpr unsigned long MAX_BLOCK_LIMIT = QUARVEL_MAX_RAW_LENGTH;

// True when text is a decimal number as -o expects one: an optional sign,
// then digits, nothing else. Anything else still selects an order, as
// atoi reads it, with a warning.
bool decimal_number(const char* text) {
    if (*text == '+' || *text == '-') ++text;
    return *text != '\0' && std::strspn(text, "0123456789") == std::strlen(text);
}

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

void print_usage() {
    std::printf(
        "Usage: quarvel [OPTION]... [INPUT [OUTPUT]]\n"
        "Compress INPUT (standard input when not given) into a stream of frames\n"
        "written to OUTPUT (standard output when not given); with -d, turn such a\n"
        "stream back into the original bytes.\n"
        "\n"
        "  -o ORDER          code at order 0 (ORDER 0, the default) or at order 1\n"
        "                    (any other number)\n"
        "  -a                code each block at the order that makes it smaller\n"
        "  -d, --decompress  decompress; each frame names its own order\n"
        "  -t, --test        decompress and check the stream; write nothing\n"
        "  -l, --list        list the frames of the stream from their headers (per\n"
        "                    frame with -v)\n"
        "  -T THREADS        code THREADS blocks at once (0: one per processor;\n"
        "                    1, the default: one thread)\n"
        "  -M BYTES          decompress blocks of up to BYTES bytes (default 262144)\n"
        "  -f, --force       write compressed data to a terminal, or read it from one\n"
        "  -q, --quiet       no report line on success, no progress line\n"
        "  -v, --verbose     after the report line, the sizes and the ratio\n"
        "  -h, --help        print this help and exit\n"
        "  -V, --version     print the version and exit\n"
        "\n"
        "When the work is done, the time it took and the rate go to standard error.\n"
        "Arguments after OUTPUT (after INPUT with -t and -l) are ignored, each with a\n"
        "warning. An existing OUTPUT is replaced.\n"
        "\n"
        "Exit status: 0 on success; 1 on any failure, with a message on standard\n"
        "error: a path that cannot be opened, a read or write error, a truncated or\n"
        "damaged stream.\n");
}

// The long forms of the options, as gzip and its kin name them.
const struct option LONG_OPTIONS[] = {
    {"decompress", no_argument, nullptr, 'd'}, {"test", no_argument, nullptr, 't'},
    {"force", no_argument, nullptr, 'f'},      {"quiet", no_argument, nullptr, 'q'},
    {"help", no_argument, nullptr, 'h'},       {"version", no_argument, nullptr, 'V'},
    {"verbose", no_argument, nullptr, 'v'},    {"list", no_argument, nullptr, 'l'},
    {nullptr, 0, nullptr, 0}};

// The sizes of a run that succeeded and their ratio: uncompressed bytes
// over compressed ones, as gzip and its kin give it.
void print_sizes(uint64_t uncompressed, uint64_t compressed) {
    const auto raw = static_cast<unsigned long long>(uncompressed);
    const auto packed = static_cast<unsigned long long>(compressed);
    if (uncompressed == 0 || compressed == 0) {
        std::fprintf(stderr, "quarvel: %llu bytes uncompressed, %llu compressed\n", raw, packed);
        return;
    }
    std::fprintf(stderr, "quarvel: %llu bytes uncompressed, %llu compressed (%.2f %%), ratio %.3f\n",
                 raw, packed, 100.0 * static_cast<double>(compressed) / static_cast<double>(uncompressed),
                 static_cast<double>(uncompressed) / static_cast<double>(compressed));
}

}  // namespace

int main(int argc, char** argv) {
    guard_standard_descriptors();
    bool decompress = false;
    bool test = false;
    bool force = false;
    bool quiet = false;
    bool verbose = false;
    bool list = false;
    bool best_order = false;
    long order_value = 0;
    unsigned long threads = 1;
    unsigned long max_block = QUARVEL_DEFAULT_MAX_BLOCK;
    int opt;
    while ((opt = getopt_long(argc, argv, "o:dT:aM:htqfVvl", LONG_OPTIONS, nullptr)) != -1) {
        // Read as atoi reads, but a number out of range saturates instead of
        // wrapping (atoi turns 4294967296 into 0), so every non-zero number
        // selects order 1. `quarvel in -o out.qv` is order 0 to standard
        // output: not in silence.
        if (opt == 'o') {
            order_value = std::strtol(optarg, nullptr, 10);
            if (!decimal_number(optarg))
                std::fprintf(stderr, "quarvel: -o '%s' is not a decimal number; read as %ld: order %d\n",
                             optarg, order_value, order_value != 0 ? 1 : 0);
        }
        if (opt == 'd') decompress = true;
        if (opt == 'a') best_order = true;
        if (opt == 't') test = true;
        if (opt == 'f') force = true;
        if (opt == 'q') quiet = true;
        if (opt == 'v') verbose = true;
        if (opt == 'l') list = true;
        // Help and version end the run at once, whatever else is given.
        if (opt == 'h') {
            print_usage();
            return 0;
        }
        if (opt == 'V') {
            std::printf("quarvel %s\n", quarvel_version_string());
            return 0;
        }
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
    // Testing decompresses and writes nothing, listing reads the headers
    // and prints them: neither takes an OUTPUT.
    if (list) test = true;
    if (test) decompress = true;
    const int paths = test ? 1 : 2;
    const char* in_path = optind < argc ? argv[optind] : nullptr;
    const char* out_path = !test && optind + 1 < argc ? argv[optind + 1] : nullptr;
    // Ignored with a warning: `quarvel a.txt b.txt c.txt` compresses a.txt
    // into b.txt, replacing it, and says so of c.txt.
    for (int i = optind + paths; i < argc; ++i)
        std::fprintf(stderr, "quarvel: ignoring extra argument '%s'\n", argv[i]);

    // Before anything is opened: a signal from here on removes an output
    // the tool created.
    catch_stop_signals();
    Stream in, out;
    const StreamRules rules{decompress, !decompress, test, force};
    if (!open_streams(in_path, out_path, rules, in, out)) {
        if (stop_signal() != 0) stop_now(stop_signal());
        return 1;
    }

    if (list) {
        const bool listed = list_stream(in, max_block, verbose);
        if (stop_signal() != 0) stop_now(stop_signal());
        return listed && std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
    }

    Totals totals;
    progress_begin(in, !quiet);
    struct timeval start, end;
    gettimeofday(&start, nullptr);
    bool ok = decompress ? decompress_stream(in, out, static_cast<unsigned>(threads), max_block, &totals)
                         : compress_stream(in, out, mode, static_cast<unsigned>(threads), &totals);
    if (stop_signal() == 0 && !close_output(out)) ok = false;
    gettimeofday(&end, nullptr);
    progress_end();
    if (stop_signal() != 0) stop_now(stop_signal());
    if (input_changed(in, totals.read, totals.read_to_end)) return 1;
    if (!ok) return 1;

    const int64_t micros = (int64_t{end.tv_sec} - start.tv_sec) * 1000000 +
                           (int64_t{end.tv_usec} - start.tv_usec);
    const uint64_t uncompressed = decompress ? totals.written : totals.read;
    const uint64_t compressed = decompress ? totals.read : totals.written;
    const double rate = static_cast<double>(uncompressed) / static_cast<double>(micros);
    if (!quiet) {
        std::fprintf(stderr, "Took %ld microseconds, %5.1f MB/s\n", static_cast<long>(micros), rate);
        if (verbose) print_sizes(uncompressed, compressed);
    }
    return 0;
}
