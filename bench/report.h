// What the benchmark prints: a preamble, one table per input, and the
// summary against the peer with the machine it ran on.
#ifndef QUARVEL_BENCH_REPORT_H
#define QUARVEL_BENCH_REPORT_H

#include <cstddef>
#include <string>
#include <vector>

#include "coders.h"

namespace quarvel_bench {

struct Settings {
    std::string corpus_dir;
    std::string filter;      // empty: every input
    unsigned reps = 5;
    size_t generated_size = 16u << 20;
    double min_seconds = 0.025;     // least time one timing spans
    double warm_up_seconds = 0.5;   // untimed coding before the first timing
    bool quick = false;
    bool variants_only = false;  // only the decoder and encoder variant tables
};

// The speeds of one direction over the repetitions, in MB/s.
struct Speeds {
    std::vector<double> mbps;
    double median() const;
    double min() const;
    double max() const;
};

struct CoderResult {
    size_t coded_bytes = 0;  // frames, headers included
    Speeds compress, decompress;
};

struct InputResult {
    std::string name, origin;
    bool generated = false;
    size_t bytes = 0;
    double entropy_O0 = 0, entropy_O1 = 0;
    CoderResult coders[CODER_COUNT];
};

void print_preamble(const Settings& s);
void print_table(const InputResult& r);
void print_summary(const std::vector<InputResult>& results);

}  // namespace quarvel_bench

#endif
