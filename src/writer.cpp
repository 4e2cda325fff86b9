// The frame-stream writer of the public header, over the pipeline.
//
// The caller's thread hands the blocks in and writes the frames, inside its
// calls, in stream order; the workers code the blocks between. Whole blocks
// of a write are coded from the caller's bytes where they lie, without a
// copy, when the write waits for them anyway: with one thread (each block
// is coded on the spot), and with more when the write is long enough to
// keep the ring full (it then returns once those blocks are coded).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "frame.h"
#include "pipeline.h"

using namespace quarvel;

struct quarvel_writer {
    quarvel_writer(quarvel_sink s, std::FILE* f, quarvel_mode m, unsigned threads)
        : sink(s), file(f), pipe(Encode{m}, threads, Producer::consumer) {}

    const quarvel_sink sink;
    std::FILE* const file;  // flushed by finish, when the sink is a FILE*
    Pipeline<Encode> pipe;
    uint64_t blocks = 0;    // blocks handed in
    quarvel_fault fault{};  // the first fault; kind NONE while none
    Slot* current = nullptr;  // the slot being filled, with a copy of the caller's bytes

    bool failed() const { return fault.kind != QUARVEL_FAULT_NONE; }

    // Ends the stream at its first fault. The workers are joined, not
    // only stopped: a task taken before the fault may be coding a block
    // borrowed from the caller's buffer, which is the caller's again (to
    // reuse or free) as soon as the failing call returns.
    quarvel_status stop_at(const quarvel_fault& f) {
        fault = f;
        pipe.join();
        return fault.status;
    }

    // Writes the frames of the slots coded at the head: all of them
    // submitted when `all`, at least the head's (waiting for it) when
    // `one`, else those already coded.
    quarvel_status write_coded(bool one, bool all) {
        for (;;) {
            Slot* s = pipe.head(one || all);
            if (s == nullptr) return QUARVEL_OK;
            Item& it = s->items[0];
            if (!it.failed()) {
                const int err = sink.write(sink.context, it.data, it.size);
                if (err != 0) {
                    set_fault(it.fault, QUARVEL_FAULT_WRITE_ERROR, QUARVEL_WRITE_ERROR);
                    it.fault.error = err;
                }
            }
            const quarvel_fault f = it.fault;
            pipe.release();
            if (f.kind != QUARVEL_FAULT_NONE) return stop_at(f);
            one = false;
        }
    }

    // The next slot to fill, its block numbered; waits for room by writing
    // the head's frame. Null on a fault.
    Slot* next_slot() {
        for (;;) {
            Slot* s = pipe.acquire(false);
            if (s != nullptr) {
                s->count = 1;
                s->items[0].start(blocks + 1, blocks * FRAME_BLOCK_SIZE, -1);
                return s;
            }
            // The ring is full: the head's frame goes out first.
            if (write_coded(true, false) != QUARVEL_OK) return nullptr;
        }
    }

    quarvel_status submit(Slot* s) {
        ++blocks;
        pipe.submit();
        if (s == current) current = nullptr;
        return write_coded(false, false);
    }

    quarvel_status write(const uint8_t* p, size_t n) {
        if (failed()) return fault.status;
        const bool borrow = !pipe.threaded() || n >= pipe.ring_size() * FRAME_BLOCK_SIZE;
        bool borrowed = false;
        while (n > 0) {
            Slot* s = current;
            if (s == nullptr && (s = next_slot()) == nullptr) return fault.status;
            Item& it = s->items[0];
            if (s != current && borrow && n >= FRAME_BLOCK_SIZE) {
                it.input = p;
                it.in_size = FRAME_BLOCK_SIZE;
                p += FRAME_BLOCK_SIZE;
                n -= FRAME_BLOCK_SIZE;
                borrowed = true;
                if (submit(s) != QUARVEL_OK) return fault.status;
                continue;
            }
            if (s != current) {
                if (!s->in.reserve(FRAME_BLOCK_SIZE)) {
                    // The frames before this block go out first.
                    const quarvel_fault at = it.fault;
                    if (write_coded(true, true) != QUARVEL_OK) return fault.status;
                    quarvel_fault f = at;
                    set_fault(f, QUARVEL_FAULT_OUT_OF_MEMORY, QUARVEL_OUT_OF_MEMORY);
                    return stop_at(f);
                }
                it.input = s->in.data();
                current = s;
            }
            const size_t take = std::min(n, FRAME_BLOCK_SIZE - it.in_size);
            std::memcpy(s->in.data() + it.in_size, p, take);
            it.in_size += take;
            p += take;
            n -= take;
            if (it.in_size == FRAME_BLOCK_SIZE && submit(s) != QUARVEL_OK) return fault.status;
        }
        // The caller's bytes are the caller's again once this returns.
        if (borrowed && write_coded(true, true) != QUARVEL_OK) return fault.status;
        return QUARVEL_OK;
    }

    quarvel_status finish() {
        if (failed()) return fault.status;
        if (current != nullptr && current->items[0].in_size > 0 && submit(current) != QUARVEL_OK)
            return fault.status;
        if (write_coded(true, true) != QUARVEL_OK) return fault.status;
        if (file != nullptr && (std::fflush(file) != 0 || std::ferror(file))) {
            // The last frame written is the one the file did not take whole.
            fault = quarvel_fault{};
            set_fault(fault, QUARVEL_FAULT_WRITE_ERROR, QUARVEL_WRITE_ERROR);
            fault.frame = blocks;
            fault.offset = blocks > 0 ? (blocks - 1) * FRAME_BLOCK_SIZE : 0;
            fault.order = -1;
            fault.error = errno != 0 ? errno : EIO;
        }
        return fault.status;
    }

    // Ends the block being filled, as finish does, but without waiting for
    // the frames: the next byte starts a new block.
    quarvel_status cut() {
        if (failed()) return fault.status;
        if (current != nullptr && current->items[0].in_size > 0) return submit(current);
        return QUARVEL_OK;
    }

    // Writes the frames of the full blocks handed in, then stops.
    void close() {
        if (!failed()) write_coded(true, true);
        pipe.join();
    }
};

namespace {

int file_write(void* context, const void* data, size_t size) {
    auto* f = static_cast<std::FILE*>(context);
    errno = 0;
    if (std::fwrite(data, 1, size, f) == size) return 0;
    return errno != 0 ? errno : EIO;
}

quarvel_status make_writer(quarvel_writer** out, quarvel_sink sink, std::FILE* file,
                           quarvel_mode mode, unsigned threads) {
    if (out == nullptr || sink.write == nullptr || !valid_mode(mode)) return QUARVEL_INVALID_ARGUMENT;
    std::unique_ptr<quarvel_writer> w(new (std::nothrow)
                                          quarvel_writer(sink, file, mode, quarvel_thread_count(threads)));
    if (!w) return QUARVEL_OUT_OF_MEMORY;
    quarvel_status s = QUARVEL_OK;
    if (!w->pipe.start(&s)) return s;
    *out = w.release();
    return QUARVEL_OK;
}

}  // namespace

namespace quarvel {

quarvel_status writer_cut(quarvel_writer* writer) { return writer->cut(); }

}  // namespace quarvel

extern "C" {

quarvel_status quarvel_writer_create(quarvel_writer** writer, quarvel_sink sink,
                                     quarvel_mode mode, unsigned threads) {
    return make_writer(writer, sink, nullptr, mode, threads);
}

quarvel_status quarvel_writer_create_file(quarvel_writer** writer, FILE* file, quarvel_mode mode,
                                          unsigned threads) {
    if (file == nullptr) return QUARVEL_INVALID_ARGUMENT;
    return make_writer(writer, quarvel_sink{file_write, file}, file, mode, threads);
}

quarvel_status quarvel_writer_write(quarvel_writer* writer, const void* data, size_t size) {
    if (writer == nullptr || (data == nullptr && size > 0)) return QUARVEL_INVALID_ARGUMENT;
    return writer->write(static_cast<const uint8_t*>(data), size);
}

quarvel_status quarvel_writer_finish(quarvel_writer* writer) {
    if (writer == nullptr) return QUARVEL_INVALID_ARGUMENT;
    return writer->finish();
}

quarvel_status quarvel_writer_fault(const quarvel_writer* writer, quarvel_fault* fault) {
    return report_fault(writer, fault);
}

void quarvel_writer_free(quarvel_writer* writer) { close_and_free(writer); }

}  // extern "C"
