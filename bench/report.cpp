/*
 * Turns finished measurements into the benchmark's text on stdout and times nothing itself. Raw
 * per-repetition speeds arrive in Speeds, whose median, min and max are worked out again at each
 * use, so the tables and the summary draw on the same samples. The summary divides medians of one
 * run by each other, first ours by zlib's, then each generated input's by the text input's. The
 * printing functions keep no state between calls, and the results they take are read only.
 */
#include "report.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "build_info.h"
#include "inputs.h"
#include "quarvel.h"

namespace quarvel_bench {

namespace {

// Ratios of tiny outputs (a repeated byte) need more digits than the rest.
std::string format_ratio(double r) {
    char cell[32];
    // The extra digits start below 0.01: 0.00032 prints as 0.000320, where four decimals would
    // leave 0.0003. Zero keeps the short form.
    std::snprintf(cell, sizeof cell, r < 0.01 && r > 0 ? "%.6f" : "%.4f", r);
    return cell;
}

std::string format_speeds(const Speeds& s) {
    char cell[64];
    // The median is padded to nine characters so that it lines up under the headings of
    // print_table.
    std::snprintf(cell, sizeof cell, "%9.1f  %.1f-%.1f", s.median(), s.min(), s.max());
    return cell;
}

std::string group_digits(size_t n) {
    std::string s = std::to_string(n);
    // Works from the right, so an inserted comma never shifts a position still to come: 1234567
    // becomes 1234,567 at i = 4, then 1,234,567 at i = 1. The test i > 0 keeps a number of three
    // digits from gaining a leading comma.
    for (int i = static_cast<int>(s.size()) - 3; i > 0; i -= 3) s.insert(static_cast<size_t>(i), ",");
    return s;
}

// The first "model name" of /proc/cpuinfo and the number of processors.
std::string cpu_description() {
    std::ifstream f("/proc/cpuinfo");
    std::string line, model;
    int cpus = 0;
    while (std::getline(f, line)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string key = line.substr(0, colon);
        // Strips the padding between key and colon, without which neither comparison below would
        // match. For a blank key, npos + 1 wraps to 0 and the whole key is erased.
        key.erase(key.find_last_not_of(" \t") + 1);
        if (key == "processor") ++cpus;
        if (key == "model name" && model.empty()) model = line.substr(line.find_first_not_of(" \t", colon + 1));
    }
    // Also reached when the file cannot be opened: the loop then reads nothing and the count stays
    // 0.
    if (model.empty()) model = "unknown CPU";
    return model + " (" + std::to_string(cpus) + " logical CPUs in /proc/cpuinfo)";
}

// The mean suited to ratios: speed-ups of 2 and 0.5 give 1, where the arithmetic mean would give
// 1.25. Summing logarithms avoids a long product overflowing. An empty list gives 0.
double geometric_mean(const std::vector<double>& v) {
    double log_sum = 0;
    for (double x : v) log_sum += std::log(x);
    return v.empty() ? 0 : std::exp(log_sum / static_cast<double>(v.size()));
}

// Each large input's speed as a share of text's, for our two orders: the
// work per symbol is the same whatever the bytes, so a share well below 1
// points at the data steering the code (branches, cache misses).
void print_shares_of_text(const std::vector<InputResult>& results) {
    // Points into results itself, so the loop below can recognise the text row by address. The
    // generated flag keeps a corpus file of the same name from becoming the base.
    const InputResult* text = nullptr;
    for (const InputResult& r : results)
        if (r.generated && r.name == TEXT_INPUT) text = &r;
    if (text == nullptr) return;
    std::printf("\n== Our speed on each large input as a share of %s's in this run: "
                "median over median (best over best)\n",
                TEXT_INPUT);
    std::printf("%-24s %17s %17s %17s %17s\n", "input", "order-0 comp", "order-0 dec",
                "order-1 comp", "order-1 dec");
    for (const InputResult& r : results) {
        if (!r.generated || &r == text) continue;
        std::printf("%-24s", r.name.c_str());
        for (size_t c : {CODER_O0, CODER_O1}) {
            // Pointers to members let one body serve both directions; compress comes first to
            // match the column headings.
            for (const Speeds CoderResult::*dir : {&CoderResult::compress, &CoderResult::decompress}) {
                const Speeds& mine = r.coders[c].*dir;
                const Speeds& base = text->coders[c].*dir;
                char cell[32];
                std::snprintf(cell, sizeof cell, "%.3f (%.3f)", mine.median() / base.median(),
                              mine.max() / base.max());
                std::printf(" %17s", cell);
            }
        }
        std::printf("\n");
    }
}

}  // namespace

double Speeds::median() const {
    // Sorts a copy, leaving mbps in the order of the repetitions.
    std::vector<double> v = mbps;
    std::sort(v.begin(), v.end());
    const size_t k = v.size();
    // Speeds 10, 20, 30, 40 give (20 + 30) / 2 = 25; with 10, 20, 30 the middle one, 20, is taken.
    return k == 0 ? 0 : k % 2 ? v[k / 2] : (v[k / 2 - 1] + v[k / 2]) / 2;
}
double Speeds::min() const { return mbps.empty() ? 0 : *std::min_element(mbps.begin(), mbps.end()); }
double Speeds::max() const { return mbps.empty() ? 0 : *std::max_element(mbps.begin(), mbps.end()); }

void print_preamble(const Settings& s) {
    std::printf("quarvel_bench%s: %u repetitions, the coders in turn within each; a timing "
                "spans whole passes over the input, at least %.0f ms\n",
                s.quick ? " --quick" : "", s.reps, s.min_seconds * 1000);
    std::printf("blocks of %zu bytes, as the tool cuts them; ratio = coded bytes with a %zu-byte "
                "frame header per block / input bytes\n",
                BLOCK_SIZE, FRAME_HEADER_SIZE);
    std::printf("MB/s = 10^6 input bytes per second: median, min-max over the repetitions\n");
    std::printf("every timed pass compares each block with the reference coding or the input "
                "(the memcpy row shows what that costs); any difference stops the run\n");
    std::printf("corpus: %s; generated inputs: %zu bytes each, fixed seeds\n",
                s.corpus_dir.c_str(), s.generated_size);
}

void print_table(const InputResult& r) {
    // Rounds up, so a last partial block counts: BLOCK_SIZE + 1 bytes make 2 blocks.
    const size_t blocks = (r.bytes + BLOCK_SIZE - 1) / BLOCK_SIZE;
    std::printf("\n== %s: %s bytes, %zu block%s (%s)\n", r.name.c_str(),
                group_digits(r.bytes).c_str(), blocks, blocks == 1 ? "" : "s", r.origin.c_str());
    std::printf("%-24s %9s  %-30s  %s\n", "", "", "compress MB/s", "decompress MB/s");
    // Column widths 9 + 2 + 19 add up to the 30 characters of a compress cell in the rows below.
    std::printf("%-24s %9s  %9s  %-19s  %9s  %s\n", "", "ratio", "median", "min-max", "median",
                "min-max");
    for (size_t c = 0; c < CODER_COUNT; ++c) {
        // The same index picks the result and its name, so coders must be filled in the order of
        // CODERS.
        const CoderResult& cr = r.coders[c];
        const double ratio = static_cast<double>(cr.coded_bytes) / static_cast<double>(r.bytes);
        std::printf("%-24s %9s  %-30s  %s\n", CODERS[c].name, format_ratio(ratio).c_str(),
                    format_speeds(cr.compress).c_str(), format_speeds(cr.decompress).c_str());
    }
    std::printf("%-24s %9s\n", "entropy order 0 (limit)", format_ratio(r.entropy_O0).c_str());
    std::printf("%-24s %9s\n", "entropy order 1 (limit)", format_ratio(r.entropy_O1).c_str());
    // Pushes each table out as soon as it is complete, even when stdout is a pipe or a file.
    std::fflush(stdout);
}

void print_summary(const std::vector<InputResult>& results) {
    // Our medians over zlib's, per input: order-0 compress, order-0
    // decompress, order-1 compress, order-1 decompress.
    constexpr int COLUMNS = 4;
    // The order of these four values must match the headings below. Above 1 means we are faster:
    // 300 MB/s against 200 gives 1.50x.
    auto speedups = [](const InputResult& r) {
        const CoderResult& z = r.coders[CODER_ZLIB];
        const CoderResult& o0 = r.coders[CODER_O0];
        const CoderResult& o1 = r.coders[CODER_O1];
        return std::vector<double>{o0.compress.median() / z.compress.median(),
                                   o0.decompress.median() / z.decompress.median(),
                                   o1.compress.median() / z.compress.median(),
                                   o1.decompress.median() / z.decompress.median()};
    };

    std::printf("\n== Summary: our speed over zlib Huffman-only's in this run (median over median)\n");
    std::printf("%-24s %13s %13s %13s %13s\n", "input", "order-0 comp", "order-0 dec",
                "order-1 comp", "order-1 dec");
    // One list per column, gathered across the inputs, because the means at the foot run down the
    // columns.
    std::vector<double> all[COLUMNS], generated[COLUMNS];
    size_t generated_count = 0;
    for (const InputResult& r : results) {
        const std::vector<double> s = speedups(r);
        std::printf("%-24s", r.name.c_str());
        for (int k = 0; k < COLUMNS; ++k) {
            std::printf(" %12.2fx", s[k]);
            all[k].push_back(s[k]);
            if (r.generated) generated[k].push_back(s[k]);
        }
        std::printf("\n");
        generated_count += r.generated;
    }
    auto print_mean = [](const char* label, size_t count, const std::vector<double>* v) {
        char title[64];
        std::snprintf(title, sizeof title, "%s (%zu)", label, count);
        std::printf("%-24s", title);
        for (int k = 0; k < COLUMNS; ++k) std::printf(" %12.2fx", geometric_mean(v[k]));
        std::printf("\n");
    };
    print_mean("geomean, all inputs", results.size(), all);
    // With no generated inputs there is nothing to average, and with nothing else the row would
    // repeat the one above.
    if (generated_count != 0 && generated_count != results.size())
        print_mean("geomean, generated", generated_count, generated);

    print_shares_of_text(results);

    std::printf("\nmachine:  %s\n", cpu_description().c_str());
    std::printf("compiler: %s (%s), build type %s\n", QUARVEL_BENCH_COMPILER, __VERSION__,
                QUARVEL_BENCH_BUILD_TYPE[0] ? QUARVEL_BENCH_BUILD_TYPE : "(none)");
    std::printf("flags:    %s\n", QUARVEL_BENCH_FLAGS[0] ? QUARVEL_BENCH_FLAGS : "(none)");
#ifdef QUARVEL_VERSION_STRING
    std::printf("quarvel:  %s (header)\n", QUARVEL_VERSION_STRING);
#endif
    // Asks the zlib library in use at run time, whereas the quarvel line reports a macro fixed at
    // compile time.
    std::printf("zlib:     %s\n", zlibVersion());
    std::fflush(stdout);
}

}  // namespace quarvel_bench
