#include "block_loop.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "progress.h"

namespace quarvel_tool {
namespace {

// Every message of a stream that stopped, worded once, from the fault the
// library recorded. The texts without the tool's name are the format's own.
void report_fault(const Stream& in, const Stream& out, const quarvel_fault& f) {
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
            return;
        case QUARVEL_FAULT_BLOCK_TOO_LARGE:
            std::fprintf(stderr,
                         "quarvel: frame %llu at byte %llu: cannot decompress the order-%d block: "
                         "it records %llu bytes, above the limit of %llu (see -M)\n",
                         frame, offset, f.order, size, expected);
            return;
        case QUARVEL_FAULT_DAMAGED:
            if (f.expected > 0) {
                std::fprintf(stderr,
                             "quarvel: frame %llu at byte %llu: cannot decompress the order-%d "
                             "block: it ends after %llu of its payload's %llu bytes; the stream "
                             "is damaged\n",
                             frame, offset, f.order, size, expected);
                return;
            }
            break;
        case QUARVEL_FAULT_OUT_OF_MEMORY:
            if (f.order < 0) {  // compressing
                std::fprintf(stderr, "quarvel: block %llu: compression failed: out of memory\n",
                             frame);
                return;
            }
            break;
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
    std::fprintf(stderr,
                 "quarvel: frame %llu at byte %llu: cannot decompress the order-%d block: "
                 "damaged data or out of memory\n",
                 frame, offset, f.order);
}

// A writer or reader that could not be made.
bool report_start(quarvel_status s) {
    if (s == QUARVEL_THREAD_ERROR)
        std::fputs("quarvel: cannot start the coding threads\n", stderr);
    else
        std::fprintf(stderr, "quarvel: %s\n", quarvel_status_name(s));
    return false;
}

// The frames go to the output as the library hands them over.
int write_frames(void* context, const void* data, size_t size) {
    const auto* out = static_cast<const Stream*>(context);
    errno = 0;
    if (std::fwrite(data, 1, size, out->file) == size) return 0;
    return errno != 0 ? errno : EIO;
}

// The frames come from the input as the library asks for them. With more
// than one thread it reads on a thread of its own, which it leaves behind,
// never waits for, once the stream has failed: the release below says it
// may, and the run ends at once whatever the input does next.
int read_frames(void* context, void* buffer, size_t capacity, size_t* got) {
    auto* file = static_cast<std::FILE*>(context);
    if (std::feof(file)) {  // a terminal is not read again after its end
        *got = 0;
        return 0;
    }
    errno = 0;
    *got = std::fread(buffer, 1, capacity, file);
    progress_count(*got);
    if (*got == 0 && std::ferror(file)) return errno != 0 ? errno : EIO;
    return 0;
}
void leave_input(void*) {}

struct FreeWriter {
    void operator()(quarvel_writer* w) const { quarvel_writer_free(w); }
};
struct FreeReader {
    void operator()(quarvel_reader* r) const { quarvel_reader_free(r); }
};

}  // namespace

bool compress_stream(const Stream& in, const Stream& out, quarvel_mode mode, unsigned threads,
                     uint64_t* bytes) {
    quarvel_writer* made = nullptr;
    const quarvel_status s =
        quarvel_writer_create(&made, quarvel_sink{write_frames, const_cast<Stream*>(&out)}, mode, threads);
    if (s != QUARVEL_OK) return report_start(s);
    const std::unique_ptr<quarvel_writer, FreeWriter> writer(made);
    std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[QUARVEL_FRAME_BLOCK_SIZE]);
    if (!block) return report_start(QUARVEL_OUT_OF_MEMORY);

    uint64_t total = 0;
    auto stopped = [&] {
        quarvel_fault f;
        quarvel_writer_fault(writer.get(), &f);
        report_fault(in, out, f);
        return false;
    };
    for (;;) {
        // One read per block: a read returns fewer bytes only at the end of
        // the input or on an error, so the blocks are cut at every 262144th
        // byte, and the first end of the input ends the loop.
        const size_t n = std::fread(block.get(), 1, QUARVEL_FRAME_BLOCK_SIZE, in.file);
        if (n < QUARVEL_FRAME_BLOCK_SIZE && std::ferror(in.file)) {
            // The frames before this block are written first, unless one of
            // them fails: then that is the failure to report.
            const int read_errno = errno;
            if (quarvel_writer_finish(writer.get()) != QUARVEL_OK) return stopped();
            std::fprintf(stderr, "quarvel: cannot read %s: %s\n", in.name, std::strerror(read_errno));
            return false;
        }
        if (n > 0 && quarvel_writer_write(writer.get(), block.get(), n) != QUARVEL_OK)
            return stopped();
        total += n;
        progress_count(n);
        progress_update();
        if (n < QUARVEL_FRAME_BLOCK_SIZE) break;
    }
    if (quarvel_writer_finish(writer.get()) != QUARVEL_OK) return stopped();
    *bytes += total;
    return true;
}

bool decompress_stream(const Stream& in, const Stream& out, unsigned threads, size_t max_block,
                       uint64_t* bytes) {
    quarvel_reader* made = nullptr;
    const quarvel_status s = quarvel_reader_create(
        &made, quarvel_source{read_frames, leave_input, in.file}, threads, max_block);
    if (s != QUARVEL_OK) return report_start(s);
    const std::unique_ptr<quarvel_reader, FreeReader> reader(made);

    uint64_t total = 0;
    for (;;) {
        const void* data = nullptr;
        size_t size = 0;
        if (quarvel_reader_next_block(reader.get(), &data, &size) != QUARVEL_OK) {
            quarvel_fault f;
            quarvel_reader_fault(reader.get(), &f);
            report_fault(in, out, f);
            return false;
        }
        if (data == nullptr) break;
        if (!write_all(out, data, size)) return false;
        total += size;
        progress_update();
    }
    *bytes += total;
    return true;
}

}  // namespace quarvel_tool
