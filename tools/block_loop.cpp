#include "block_loop.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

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
void report_fault(const Stream& in, const Stream& out, const quarvel_fault& f) {
    if (stop_signal() != 0) return;
    const auto frame = static_cast<unsigned long long>(f.frame);
    const auto offset = static_cast<unsigned long long>(f.offset);
    const auto size = static_cast<unsigned long long>(f.size);
    const auto expected = static_cast<unsigned long long>(f.expected);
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
            std::fprintf(stderr,
                         "quarvel: frame %llu at byte %llu: cannot decompress the order-%d block: "
                         "it records %llu bytes, above the limit of %llu (see -M)\n",
                         frame, offset, f.order, size, expected);
            return;
        case QUARVEL_FAULT_DAMAGED:
            if (f.expected > 0)
                std::fprintf(stderr,
                             "quarvel: frame %llu at byte %llu: cannot decompress the order-%d "
                             "block: it ends after %llu of its payload's %llu bytes; the stream "
                             "is damaged\n",
                             frame, offset, f.order, size, expected);
            else
                std::fprintf(stderr,
                             "quarvel: frame %llu at byte %llu: cannot decompress the order-%d "
                             "block: damaged data\n",
                             frame, offset, f.order);
            break;
        case QUARVEL_FAULT_OUT_OF_MEMORY:
            if (f.order < 0)  // compressing
                std::fprintf(stderr, "quarvel: block %llu: compression failed: out of memory\n",
                             frame);
            else
                std::fprintf(stderr,
                             "quarvel: frame %llu at byte %llu: cannot decompress the order-%d "
                             "block: out of memory\n",
                             frame, offset, f.order);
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

struct FreeWriter {
    void operator()(quarvel_writer* w) const { quarvel_writer_free(w); }
};
struct FreeReader {
    void operator()(quarvel_reader* r) const { quarvel_reader_free(r); }
};

}  // namespace

bool compress_stream(const Stream& in, const Stream& out, quarvel_mode mode, unsigned threads,
                     Totals* totals) {
    Input& input = *start_input(in);
    Output output{&out};
    quarvel_writer* made = nullptr;
    const quarvel_status s =
        quarvel_writer_create(&made, quarvel_sink{write_output, &output}, mode, threads);
    if (s != QUARVEL_OK) return report_start(s);
    const std::unique_ptr<quarvel_writer, FreeWriter> writer(made);
    std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[QUARVEL_FRAME_BLOCK_SIZE]);
    if (!block) return report_start(QUARVEL_OUT_OF_MEMORY);

    auto stopped = [&] {
        quarvel_fault f;
        quarvel_writer_fault(writer.get(), &f);
        report_fault(in, out, f);
        totals->read = input.read;
        totals->written = output.written;
        return false;
    };
    for (;;) {
        // Reads until the block is full or the input ends: the blocks are
        // cut at every 262144th byte, and the first end of the input ends
        // the loop.
        size_t n = 0;
        int error = 0;
        while (n < QUARVEL_FRAME_BLOCK_SIZE) {
            size_t got = 0;
            error = read_input(&input, block.get() + n, QUARVEL_FRAME_BLOCK_SIZE - n, &got);
            if (error != 0 || got == 0) break;
            n += got;
        }
        if (error != 0) {
            // The frames before this block are written first, unless one of
            // them fails: then that is the failure to report.
            if (quarvel_writer_finish(writer.get()) != QUARVEL_OK) return stopped();
            quarvel_fault f{};
            f.status = QUARVEL_READ_ERROR;
            f.kind = QUARVEL_FAULT_READ_ERROR;
            f.order = -1;
            f.error = error;
            report_fault(in, out, f);
            totals->read = input.read;
            totals->written = output.written;
            return false;
        }
        if (n > 0 && quarvel_writer_write(writer.get(), block.get(), n) != QUARVEL_OK)
            return stopped();
        progress_update();
        if (stop_signal() != 0) return stopped();
        if (n < QUARVEL_FRAME_BLOCK_SIZE) break;
    }
    if (quarvel_writer_finish(writer.get()) != QUARVEL_OK) return stopped();
    *totals = Totals{input.read, output.written, true};
    return true;
}

bool decompress_stream(const Stream& in, const Stream& out, unsigned threads, size_t max_block,
                       Totals* totals) {
    Input& input = *start_input(in);
    Output output{&out};
    quarvel_reader* made = nullptr;
    const quarvel_status s = quarvel_reader_create(
        &made, quarvel_source{read_input, leave_input, &input}, threads, max_block);
    if (s != QUARVEL_OK) return report_start(s);
    const std::unique_ptr<quarvel_reader, FreeReader> reader(made);

    uint64_t decoded = 0;
    for (;;) {
        const void* data = nullptr;
        size_t size = 0;
        if (quarvel_reader_next_block(reader.get(), &data, &size) != QUARVEL_OK) {
            quarvel_fault f;
            quarvel_reader_fault(reader.get(), &f);
            report_fault(in, out, f);
            totals->read = input.read;
            totals->written = decoded;
            return false;
        }
        if (data == nullptr) break;
        const int e = write_output(&output, data, size);
        if (e != 0) {
            quarvel_fault f{};
            f.status = QUARVEL_WRITE_ERROR;
            f.kind = QUARVEL_FAULT_WRITE_ERROR;
            f.error = e;
            report_fault(in, out, f);
            return false;
        }
        decoded += size;
        progress_update();
        if (stop_signal() != 0) return false;
    }
    *totals = Totals{input.read, decoded, true};
    return true;
}

}  // namespace quarvel_tool
