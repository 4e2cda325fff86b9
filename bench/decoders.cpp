/*
 * Times the stream reader on order-0 and then order-1 streams, printing a table for each with one
 * row per input and decoding variant. An input is compressed once in memory, and every variant
 * then decodes that same stream in every repetition. Variants are picked through library setters
 * rather than passed to the reader, so the setter has to run before each pass, and the setting
 * found on entry is put back after the table. Wrong output in a pass ends the program through
 * fail() before that input's rows are printed.
 */
#include "decoders.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "batch.h"
#include "coders.h"  // fail()
#include "order0_multi.h"
#include "quarvel.h"

namespace quarvel_bench {

namespace {

using Clock = std::chrono::steady_clock;

// The inputs of the rows: the large ones the issue of speed is about.
const char* const ROW_INPUTS[] = {"text-repeated", "code", "quality", "random"};

// Writes into a growing vector.
int append(void* context, const void* data, size_t size) {
    auto* out = static_cast<std::vector<uint8_t>*>(context);
    const auto* p = static_cast<const uint8_t*>(data);
    out->insert(out->end(), p, p + size);
    return 0;
}

// Compresses the input into memory in the given mode. The sink carries just a function and a
// pointer, so append reaches the local vector through sink.context, and the vector must stay in
// place until quarvel_compress_stream returns.
std::vector<uint8_t> stream_of(const Input& in, quarvel_mode mode) {
    quarvel_source source;
    if (quarvel_source_memory(in.bytes.data(), in.bytes.size(), nullptr, nullptr, &source) != QUARVEL_OK)
        fail("no memory source");
    std::vector<uint8_t> stream;
    quarvel_sink sink{};
    sink.write = append;
    sink.context = &stream;
    if (quarvel_compress_stream(source, sink, mode, 1, quarvel_progress{}, nullptr) != QUARVEL_OK)
        fail("%s: the stream could not be written", in.name.c_str());
    return stream;
}

// Seconds to read the whole stream back through a one-thread reader into
// a buffer of 1 MiB, as a program does. Every byte is compared with the
// input, outside the timing: the compare is the benchmark's own work
// (about 0.7 ms of a 16 MiB pass that takes the AVX-512 decoder about
// 14 ms), and counted in, it would flatten every decoder's ratio alike.
double time_read(const std::vector<uint8_t>& stream, const Input& in, std::vector<uint8_t>& buffer) {
    // Collects the stretches between a setting of start and the next addition: opening the reader,
    // each read including the final empty one, and freeing the reader. Without the reset at the
    // end of the loop body the compare would be counted too.
    Clock::duration spent{};
    Clock::time_point start = Clock::now();
    quarvel_source source;
    quarvel_reader* reader = nullptr;
    if (quarvel_source_memory(stream.data(), stream.size(), nullptr, nullptr, &source) != QUARVEL_OK ||
        quarvel_reader_create(&reader, source, 1, 0) != QUARVEL_OK)
        fail("no reader");
    size_t at = 0;
    for (;;) {
        size_t got = 0;
        if (quarvel_reader_read(reader, buffer.data(), buffer.size(), &got) != QUARVEL_OK)
            fail("%s: the stream does not read back", in.name.c_str());
        spent += Clock::now() - start;
        // A successful read of zero bytes means the end of the stream; output that stopped too
        // early is caught by the size check after the loop.
        if (got == 0) break;
        // The length test must come first, as it keeps memcmp from running past the input when the
        // stream yields too many bytes.
        if (at + got > in.bytes.size() || std::memcmp(buffer.data(), in.bytes.data() + at, got) != 0)
            fail("%s: the stream reads back other bytes near %zu", in.name.c_str(), at);
        at += got;
        start = Clock::now();
    }
    start = Clock::now();
    quarvel_reader_free(reader);
    spent += Clock::now() - start;
    if (at != in.bytes.size()) fail("%s: the stream reads back %zu of %zu bytes", in.name.c_str(), at, in.bytes.size());
    return std::chrono::duration<double>(spent).count();
}

}  // namespace

void run_decoder_rows(const Settings& s, const std::vector<Input>& corpus) {
    std::vector<quarvel::O0Decoder> decoders;
    // Relies on the enumerators running from 0 to the best one without gaps. Index 0 becomes the
    // baseline of the ratio column, which the heading calls scalar.
    for (int d = 0; d <= static_cast<int>(quarvel::best_o0_decoder()); ++d)
        decoders.push_back(static_cast<quarvel::O0Decoder>(d));
    const quarvel::O0Decoder before = quarvel::current_o0_decoder();
    std::printf("\n== order-0 stream decoding by decoder: the reader on one thread, each variant this CPU has\n");
    std::printf("   forced in turn, interleaved in every repetition; MB/s (best, median), and the median of\n");
    std::printf("   each repetition's ratio to the scalar decoder\n");
    std::printf("%-16s %-8s %9s %9s %9s\n", "input", "decoder", "best", "median", "vs scalar");
    std::vector<uint8_t> buffer(size_t{1} << 20);
    for (const char* name : ROW_INPUTS) {
        // An empty filter admits every input; otherwise the whole name must match, so "cod" would
        // select nothing here.
        if (!s.filter.empty() && s.filter != name) continue;
        const Input in = generate(name, s.generated_size, corpus);
        if (in.bytes.empty()) {
            std::printf("%-16s skipped (%s)\n", name, in.origin.c_str());
            continue;
        }
        const std::vector<uint8_t> stream = stream_of(in, QUARVEL_MODE_ORDER0);
        std::vector<std::vector<double>> secs(decoders.size());
        // The time is dropped, but the pass still checks the decoder's output, and the first timed
        // repetition does not start cold.
        for (size_t d = 0; d < decoders.size(); ++d) {  // one untimed pass each
            quarvel::set_o0_decoder(decoders[d]);
            time_read(stream, in, buffer);
        }
        // Taking turns within a repetition means a slow spell of the machine tends to hit all
        // variants alike, which makes times with the same rep comparable.
        for (unsigned rep = 0; rep < s.reps; ++rep)
            for (size_t d = 0; d < decoders.size(); ++d) {
                quarvel::set_o0_decoder(decoders[d]);
                secs[d].push_back(time_read(stream, in, buffer));
            }
        const double mb = static_cast<double>(in.bytes.size()) / 1e6;
        for (size_t d = 0; d < decoders.size(); ++d) {
            // t is a copy because sorting secs itself would break the pairing by repetition that
            // the ratios need. A baseline of 0.030 s against 0.012 s gives 2.50x.
            std::vector<double> t = secs[d], ratio;
            for (unsigned rep = 0; rep < s.reps; ++rep) ratio.push_back(secs[0][rep] / secs[d][rep]);
            std::sort(t.begin(), t.end());
            std::sort(ratio.begin(), ratio.end());
            // The smallest time gives the best speed: 16 MiB is 16.78 MB, so 0.014 s prints as
            // 1198. With an even number of repetitions the upper middle element is used, such as
            // index 2 of 4.
            std::printf("%-16s %-8s %9.0f %9.0f %8.2fx\n", d == 0 ? name : "", quarvel::o0_decoder_name(decoders[d]),
                        mb / t.front(), mb / t[t.size() / 2], ratio[ratio.size() / 2]);
        }
    }
    // Keeps the variant forced last from staying selected for the order-1 passes and for whatever
    // runs later.
    quarvel::set_o0_decoder(before);

    // Order 1: the reader's groups decoded one block at a time, then two
    // side by side, in turn in every repetition.
    std::printf("\n== order-1 stream decoding: the reader on one thread, one block at a time and two side by\n");
    std::printf("   side, interleaved in every repetition; MB/s (best, median), and the median of each\n");
    std::printf("   repetition's ratio to one at a time\n");
    std::printf("%-16s %-8s %9s %9s %9s\n", "input", "blocks", "best", "median", "vs one");
    const bool two_before = quarvel::o1_two();
    for (const char* name : ROW_INPUTS) {
        if (!s.filter.empty() && s.filter != name) continue;
        const Input in = generate(name, s.generated_size, corpus);
        if (in.bytes.empty()) {
            std::printf("%-16s skipped (%s)\n", name, in.origin.c_str());
            continue;
        }
        const std::vector<uint8_t> stream = stream_of(in, QUARVEL_MODE_ORDER1);
        // The order matters: secs[0] must hold the one-at-a-time passes, since the ratios below
        // divide by reference to it.
        const bool pairs[2] = {false, true};
        std::vector<double> secs[2];
        for (const bool two : pairs) {  // one untimed pass each
            quarvel::set_o1_two(two);
            time_read(stream, in, buffer);
        }
        for (unsigned rep = 0; rep < s.reps; ++rep)
            for (int k = 0; k < 2; ++k) {
                quarvel::set_o1_two(pairs[k]);
                secs[k].push_back(time_read(stream, in, buffer));
            }
        const double mb = static_cast<double>(in.bytes.size()) / 1e6;
        for (int k = 0; k < 2; ++k) {
            std::vector<double> t = secs[k], ratio;
            for (unsigned rep = 0; rep < s.reps; ++rep) ratio.push_back(secs[0][rep] / secs[k][rep]);
            std::sort(t.begin(), t.end());
            std::sort(ratio.begin(), ratio.end());
            std::printf("%-16s %-8s %9.0f %9.0f %8.2fx\n", k == 0 ? name : "", pairs[k] ? "two" : "one",
                        mb / t.front(), mb / t[t.size() / 2], ratio[ratio.size() / 2]);
        }
    }
    quarvel::set_o1_two(two_before);
}

}  // namespace quarvel_bench
