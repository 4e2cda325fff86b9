#include "block_loop.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "progress.h"

namespace quarvel_tool {
namespace {

// The input as the library reads it: counted, and not read again after its
// end (a terminal gives one end-of-file per Ctrl-D). A reader on more than
// one thread reads on a thread of its own, which it may leave behind once
// the stream has failed: so the one input of the run lives as long as the
// tool, and its counts are atomic.
struct Input {
    const Stream* stream = nullptr;
    std::atomic<uint64_t> read{0};
    std::atomic<bool> ended{false};
};
Input the_input;

Input* start_input(const Stream& in) {
    the_input.stream = &in;
    the_input.read = 0;
    the_input.ended = false;
    return &the_input;
}

// The output as the library writes it, counted.
struct Output {
    const Stream* stream;
    uint64_t written = 0;
};

int read_input(void* context, void* buffer, size_t capacity, size_t* got) {
    auto* in = static_cast<Input*>(context);
    *got = 0;
    if (in->ended) return 0;
    const int e = read_some(*in->stream, buffer, capacity, got);
    if (e != 0) return e;
    if (*got == 0) in->ended = true;
    in->read.fetch_add(*got);
    progress_count(*got);
    return 0;
}

// A regular input read at offsets, by any thread (each worker reads the
// blocks it compresses), counted as read_input counts it.
int read_input_at(void* context, uint64_t offset, void* buffer, size_t capacity, size_t* got) {
    auto* in = static_cast<Input*>(context);
    const int e = read_some_at(*in->stream, offset, buffer, capacity, got);
    if (e != 0) return e;
    in->read.fetch_add(*got);
    progress_count(*got);
    return 0;
}

// A reader may leave its reading thread behind once the stream has failed,
// never waiting for it: the run ends at once whatever the input does next.
void leave_input(void*) {}

int write_output(void* context, const void* data, size_t size) {
    auto* out = static_cast<Output*>(context);
    const int e = write_all(*out->stream, data, size);
    if (e == 0) out->written += size;
    return e;
}

// Every message of a stream that stopped, worded once, from the fault the
// library recorded, whichever side failed. The texts without the tool's
// name are the format's own. A stop signal's is said by stop_now.
// "quarvel: frame F at byte B: cannot decompress the order-N block: " and
// why, the shape of every fault met inside a frame's block.
void cannot_decompress(const quarvel_fault& f, const char* why) {
    std::fprintf(stderr, "quarvel: frame %llu at byte %llu: cannot decompress the order-%d block: %s\n",
                 static_cast<unsigned long long>(f.frame), static_cast<unsigned long long>(f.offset),
                 f.order, why);
}

void report_fault(const Stream& in, const Stream& out, const quarvel_fault& f) {
    if (stop_signal() != 0) return;
    const auto frame = static_cast<unsigned long long>(f.frame);
    const auto offset = static_cast<unsigned long long>(f.offset);
    const auto size = static_cast<unsigned long long>(f.size);
    const auto expected = static_cast<unsigned long long>(f.expected);
    char why[128];
    switch (f.kind) {
        case QUARVEL_FAULT_TRUNCATED_HEADER:
        case QUARVEL_FAULT_TRUNCATED_PAYLOAD:
            std::fputs("Truncated input\n", stderr);
            return;
        case QUARVEL_FAULT_PAYLOAD_TOO_LONG:
            std::fprintf(stderr,
                         "quarvel: frame %llu at byte %llu: payload of %llu bytes is longer than "
                         "the largest block (%llu bytes); the stream is damaged\n",
                         frame, offset, size, expected);
            break;
        case QUARVEL_FAULT_BLOCK_TOO_LARGE:
            std::snprintf(why, sizeof why, "it records %llu bytes, above the limit of %llu (see -M)",
                          size, expected);
            cannot_decompress(f, why);
            return;
        case QUARVEL_FAULT_DAMAGED:
            if (f.expected > 0)
                std::snprintf(why, sizeof why,
                              "it ends after %llu of its payload's %llu bytes; the stream is damaged",
                              size, expected);
            cannot_decompress(f, f.expected > 0 ? why : "damaged data");
            break;
        case QUARVEL_FAULT_OUT_OF_MEMORY:
            if (f.order < 0)  // compressing
                std::fprintf(stderr, "quarvel: block %llu: compression failed: out of memory\n",
                             frame);
            else
                cannot_decompress(f, "out of memory");
            return;
        case QUARVEL_FAULT_READ_ERROR:
            std::fprintf(stderr, "quarvel: cannot read %s: %s\n", in.name, std::strerror(f.error));
            return;
        case QUARVEL_FAULT_WRITE_ERROR:
            std::fprintf(stderr, "quarvel: cannot write to %s: %s\n", out.name,
                         std::strerror(f.error));
            return;
        case QUARVEL_FAULT_FRAME_TOO_LONG:
            std::fprintf(stderr,
                         "quarvel: block %llu: compressed block of %llu bytes is longer than a "
                         "frame may be (%llu bytes)\n",
                         frame, size, expected);
            return;
        default:
            std::fprintf(stderr, "quarvel: %s\n", quarvel_status_name(f.status));
            return;
    }
    // A payload too long or a block that does not decode in the very first
    // frame: most likely the input was never a frame stream at all.
    if (f.frame == 1)
        std::fprintf(stderr, "quarvel: %s does not look like a quarvel stream\n", in.name);
}

// A writer or reader that could not be made.
bool report_start(quarvel_status s) {
    if (s == QUARVEL_THREAD_ERROR)
        std::fputs("quarvel: cannot start the coding threads\n", stderr);
    else
        std::fprintf(stderr, "quarvel: %s\n", quarvel_status_name(s));
    return false;
}

struct FreeIndex {
    void operator()(quarvel_index* i) const { quarvel_index_free(i); }
};

// A ratio as -v and -l print it: uncompressed over compressed bytes.
void print_ratio(uint64_t uncompressed, uint64_t compressed) {
    if (compressed == 0)
        std::printf("%8s", "-");
    else
        std::printf("%8.3f", static_cast<double>(uncompressed) / static_cast<double>(compressed));
}

// The pump's report after each block: the progress line, and the way a
// stop signal ends the run between blocks (a wait on the input or output
// it ends itself).
int on_progress(void*, uint64_t, uint64_t) {
    progress_update();
    return stop_signal() != 0;
}

// A pump that failed: says why, and returns false.
bool stopped(quarvel_status s, const quarvel_fault& f, const Stream& in, const Stream& out) {
    // No frame to name: the writer or reader itself could not be made.
    if (f.frame == 0 && (f.kind == QUARVEL_FAULT_NONE || f.kind == QUARVEL_FAULT_OUT_OF_MEMORY))
        return report_start(s);
    report_fault(in, out, f);
    return false;
}

// One pump's run over the run's input and output: the ends set up and
// counted, the pump called with them, the totals and the input's position
// kept, and a failure said.
template <class Pump>
bool run_pump(const Stream& in, const Stream& out, Totals* totals, const Pump& pump) {
    Input& input = *start_input(in);
    Output output{&out};
    quarvel_fault f{};
    const quarvel_sink sink{write_output, &output};
    const quarvel_status s = pump(input, sink, quarvel_progress{on_progress, nullptr}, &f);
    *totals = Totals{input.read, output.written, s == QUARVEL_OK};
    if (s == QUARVEL_OK) set_input_position(in, input.read);
    return s == QUARVEL_OK || stopped(s, f, in, out);
}

quarvel_random_source at_offsets(Input& input) {
    return quarvel_random_source{read_input_at, nullptr, &input};
}
quarvel_source in_order(Input& input) { return quarvel_source{read_input, leave_input, &input}; }

}  // namespace

// A regular file is read at offsets, so that no read ever waits on its
// input: compressing, every worker reads its own blocks; decompressing,
// frames are read ahead for the order-0 decoder's lanes with one thread
// too. Anything else is read in order, by one thread.
bool compress_stream(const Stream& in, const Stream& out, quarvel_mode mode, unsigned threads,
                     Totals* totals) {
    const auto from = static_cast<uint64_t>(in.start);
    return run_pump(in, out, totals, [&](Input& input, quarvel_sink sink, quarvel_progress p, quarvel_fault* f) {
        return in.regular ? quarvel_compress_random(at_offsets(input), from, sink, mode, threads, p, f)
                          : quarvel_compress_stream(in_order(input), sink, mode, threads, p, f);
    });
}

bool decompress_stream(const Stream& in, const Stream& out, unsigned threads, size_t max_block,
                       Totals* totals) {
    const auto from = static_cast<uint64_t>(in.start);
    return run_pump(in, out, totals, [&](Input& input, quarvel_sink sink, quarvel_progress p, quarvel_fault* f) {
        return in.regular ? quarvel_decompress_random(at_offsets(input), from, sink, threads, max_block, p, f)
                          : quarvel_decompress_stream(in_order(input), sink, threads, max_block, p, f);
    });
}

bool list_stream(const Stream& in, size_t max_block, bool per_frame) {
    quarvel_index* made = nullptr;
    quarvel_fault fault{};
    quarvel_status s;
    quarvel_random_source random{};
    if (in.regular && quarvel_random_source_fd(fileno(in.file), 0, &random) == QUARVEL_OK) {
        s = quarvel_index_build_random(&made, random, max_block, &fault);
        random.release(random.context);  // borrowed by the index; the file stays open
    } else {
        Input& input = *start_input(in);
        s = quarvel_index_build_source(&made, quarvel_source{read_input, nullptr, &input},
                                       max_block, &fault);
    }
    if (s != QUARVEL_OK) {
        if (fault.kind == QUARVEL_FAULT_NONE) return report_start(s);
        report_fault(in, Stream{nullptr, "no output", nullptr, false, false, false, 0, 0}, fault);
        return false;
    }
    const std::unique_ptr<quarvel_index, FreeIndex> index(made);
    const size_t frames = quarvel_index_frames(index.get());
    uint64_t orders[2] = {0, 0};
    if (per_frame)
        std::printf("%8s %14s %6s %13s %13s %8s\n", "frame", "offset", "order", "compressed",
                    "uncompressed", "ratio");
    for (size_t i = 0; i < frames; ++i) {
        quarvel_frame_info f;
        if (quarvel_index_frame(index.get(), i, &f) != QUARVEL_OK) return report_start(QUARVEL_INVALID_ARGUMENT);
        ++orders[f.order != 0 ? 1 : 0];
        if (!per_frame) continue;
        const uint64_t size = QUARVEL_FRAME_HEADER_SIZE + uint64_t{f.payload_length};
        std::printf("%8zu %14llu %6d %13llu %13llu ", i + 1,
                    static_cast<unsigned long long>(f.offset), f.order,
                    static_cast<unsigned long long>(size),
                    static_cast<unsigned long long>(f.raw_length));
        print_ratio(f.raw_length, size);
        std::printf("\n");
    }
    const uint64_t compressed = quarvel_index_stream_size(index.get());
    const uint64_t uncompressed = quarvel_index_raw_size(index.get());
    if (per_frame) std::printf("\n");
    std::printf("%8s %8s %8s %13s %13s %8s  %s\n", "frames", "order 0", "order 1", "compressed",
                "uncompressed", "ratio", "name");
    std::printf("%8zu %8llu %8llu %13llu %13llu ", frames,
                static_cast<unsigned long long>(orders[0]),
                static_cast<unsigned long long>(orders[1]),
                static_cast<unsigned long long>(compressed),
                static_cast<unsigned long long>(uncompressed));
    print_ratio(uncompressed, compressed);
    std::printf("  %s\n", in.name);
    return true;
}

}  // namespace quarvel_tool
