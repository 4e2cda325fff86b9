// Pumps: a whole source coded into a sink in one call, with a progress
// report after each block and a way for the caller to stop it.
#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>

#include "frame.h"
#include "pipeline.h"

using namespace quarvel;

namespace {

// A fault that only says how the call ended.
quarvel_fault plain_fault(quarvel_status status) {
    quarvel_fault f{};
    f.status = status;
    if (status == QUARVEL_OUT_OF_MEMORY) f.kind = QUARVEL_FAULT_OUT_OF_MEMORY;
    return f;
}

quarvel_fault located_fault(quarvel_fault_kind kind, quarvel_status status, uint64_t frame,
                            uint64_t offset, int order) {
    quarvel_fault f{};
    f.kind = kind;
    f.status = status;
    f.frame = frame;
    f.offset = offset;
    f.order = order;
    return f;
}

quarvel_status finish(const quarvel_fault& f, quarvel_fault* out) {
    if (out != nullptr) *out = f;
    return f.status;
}

void release(const quarvel_source& s) {
    if (s.release != nullptr) s.release(s.context);
}

// The caller's sink, counting what it takes; once cancelled it takes
// nothing more, so that a writer stops at the next frame.
struct CountingSink {
    quarvel_sink sink;
    uint64_t written = 0;
    bool cancelled = false;

    static int write(void* context, const void* data, size_t size) {
        auto* c = static_cast<CountingSink*>(context);
        if (c->cancelled) return ECANCELED;
        const int err = c->sink.write(c->sink.context, data, size);
        if (err == 0) c->written += size;
        return err;
    }
};

bool asks_to_stop(const quarvel_progress& p, uint64_t in, uint64_t out) {
    return p.report != nullptr && p.report(p.context, in, out) != 0;
}

struct FreeWriter {
    void operator()(quarvel_writer* w) const { quarvel_writer_free(w); }
};
struct FreeReader {
    void operator()(quarvel_reader* r) const { quarvel_reader_free(r); }
};

}  // namespace

extern "C" {

quarvel_status quarvel_compress_stream(quarvel_source source, quarvel_sink sink, quarvel_mode mode,
                                       unsigned threads, quarvel_progress progress,
                                       quarvel_fault* fault) {
    struct Release {
        const quarvel_source& s;
        ~Release() { release(s); }
    } released{source};
    if (source.read == nullptr || sink.write == nullptr || !valid_mode(mode))
        return finish(plain_fault(QUARVEL_INVALID_ARGUMENT), fault);
    CountingSink counted{sink};
    quarvel_writer* made = nullptr;
    quarvel_status s =
        quarvel_writer_create(&made, quarvel_sink{CountingSink::write, &counted}, mode, threads);
    if (s != QUARVEL_OK) return finish(plain_fault(s), fault);
    const std::unique_ptr<quarvel_writer, FreeWriter> writer(made);
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[FRAME_BLOCK_SIZE]);
    if (!block) return finish(plain_fault(QUARVEL_OUT_OF_MEMORY), fault);

    auto writer_fault = [&] {
        quarvel_fault f{};
        quarvel_writer_fault(writer.get(), &f);
        return finish(f, fault);
    };
    uint64_t blocks = 0;
    for (;;) {
        // A block is read whole before it is handed in, so that a read
        // error leaves none of its bytes in the stream.
        size_t n = 0;
        int err = 0;
        while (n < FRAME_BLOCK_SIZE) {
            size_t got = 0;
            err = source.read(source.context, block.get() + n, FRAME_BLOCK_SIZE - n, &got);
            if (err == 0 && got > FRAME_BLOCK_SIZE - n) err = EIO;  // more than asked: not believed
            if (err != 0 || got == 0) break;
            n += got;
        }
        if (err != 0) {
            // The frames before this block go out first; a failure there
            // is the one to report.
            if (quarvel_writer_finish(writer.get()) != QUARVEL_OK) return writer_fault();
            quarvel_fault f = located_fault(QUARVEL_FAULT_READ_ERROR, QUARVEL_READ_ERROR, blocks + 1,
                                            blocks * FRAME_BLOCK_SIZE, -1);
            f.error = err;
            return finish(f, fault);
        }
        if (n > 0 && quarvel_writer_write(writer.get(), block.get(), n) != QUARVEL_OK)
            return writer_fault();
        if (n < FRAME_BLOCK_SIZE) {
            if (quarvel_writer_finish(writer.get()) != QUARVEL_OK) return writer_fault();
            // The last block's report, its frame written.
            if (n > 0 && asks_to_stop(progress, blocks * FRAME_BLOCK_SIZE + n, counted.written))
                return finish(located_fault(QUARVEL_FAULT_CANCELLED, QUARVEL_CANCELLED, blocks + 2,
                                            blocks * FRAME_BLOCK_SIZE + n, -1),
                              fault);
            return finish(plain_fault(QUARVEL_OK), fault);
        }
        ++blocks;
        if (asks_to_stop(progress, blocks * FRAME_BLOCK_SIZE, counted.written)) {
            counted.cancelled = true;
            return finish(located_fault(QUARVEL_FAULT_CANCELLED, QUARVEL_CANCELLED, blocks + 1,
                                        blocks * FRAME_BLOCK_SIZE, -1),
                          fault);
        }
    }
}

quarvel_status quarvel_decompress_stream(quarvel_source source, quarvel_sink sink, unsigned threads,
                                         size_t max_block, quarvel_progress progress,
                                         quarvel_fault* fault) {
    if (source.read == nullptr || sink.write == nullptr) {
        release(source);
        return finish(plain_fault(QUARVEL_INVALID_ARGUMENT), fault);
    }
    quarvel_reader* made = nullptr;
    const quarvel_status s = quarvel_reader_create(&made, source, threads, max_block);
    if (s != QUARVEL_OK) {
        release(source);  // still ours: the reader did not take it
        return finish(plain_fault(s), fault);
    }
    // From here the reader releases the source, when it is freed.
    const std::unique_ptr<quarvel_reader, FreeReader> reader(made);
    uint64_t written = 0;
    for (;;) {
        const void* data = nullptr;
        size_t size = 0;
        if (quarvel_reader_next_block(reader.get(), &data, &size) != QUARVEL_OK) {
            quarvel_fault f{};
            quarvel_reader_fault(reader.get(), &f);
            return finish(f, fault);
        }
        if (data == nullptr) return finish(plain_fault(QUARVEL_OK), fault);
        const FramePlace at = reader_place(reader.get());
        const int err = sink.write(sink.context, data, size);
        if (err != 0) {
            quarvel_fault f =
                located_fault(QUARVEL_FAULT_WRITE_ERROR, QUARVEL_WRITE_ERROR, at.frame, at.offset, at.order);
            f.error = err;
            return finish(f, fault);
        }
        written += size;
        if (asks_to_stop(progress, at.end, written))
            return finish(located_fault(QUARVEL_FAULT_CANCELLED, QUARVEL_CANCELLED, at.frame + 1, at.end, 0),
                          fault);
    }
}

}  // extern "C"
