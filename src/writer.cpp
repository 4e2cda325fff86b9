// The frame-stream writer of the public header, over the pipeline.
//
// The caller's thread writes the frames, inside its calls, in stream
// order; the blocks go to the encoder in groups (several order-0 blocks
// coded at once). Bytes of short writes are copied into the slot being
// filled, which is handed in once its group is full. Whole blocks of a
// write are coded from the caller's bytes where they lie, without a copy,
// when the write waits for them anyway: with one thread, and with more
// when the write is long enough to keep the ring full; the workers then
// claim those blocks themselves, a group at a time, and the write returns
// once they are coded and their frames written.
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
        : sink(s), file(f), pipe(Encode{m, {}, encode_group(m, threads)}, threads, Producer::consumer) {}

    const quarvel_sink sink;
    std::FILE* const file;  // flushed by finish, when the sink is a FILE*
    Pipeline<Encode> pipe;
    uint64_t blocks = 0;    // blocks handed in
    quarvel_fault fault{};  // the first fault; kind NONE while none
    Slot* current = nullptr;  // the slot being filled, with a copy of the caller's bytes
    // A long write's whole blocks while the workers claim them: the next
    // one and how many are left (the pipeline's, under its lock, while the
    // claims last).
    const uint8_t* lent = nullptr;
    size_t lent_blocks = 0;
    size_t lent_group = 1;  // blocks a claim takes

    bool failed() const { return fault.kind != QUARVEL_FAULT_NONE; }
    size_t group() const { return pipe.policy().group; }
    // The least a write holds for its whole blocks to be coded from it:
    // with threads, two blocks a worker, which the write waits for.
    size_t lend_from() const { return (pipe.threaded() ? 2 * (pipe.threads() - 1) : 1) * FRAME_BLOCK_SIZE; }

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
    // submitted (or claimed) when `all`, at least the head's (waiting for
    // it) when `one`, else those already coded.
    quarvel_status write_coded(bool one, bool all) {
        for (;;) {
            Slot* s = pipe.head(one || all);
            if (s == nullptr) return QUARVEL_OK;
            quarvel_fault f{};
            for (size_t j = 0; j < s->count; ++j) {
                Item& it = s->items[j];
                if (!it.failed()) {
                    const int err = sink.write(sink.context, it.data, it.size);
                    if (err != 0) {
                        set_fault(it.fault, QUARVEL_FAULT_WRITE_ERROR, QUARVEL_WRITE_ERROR);
                        it.fault.error = err;
                    }
                }
                if (it.failed()) {
                    f = it.fault;
                    break;
                }
            }
            pipe.release();
            if (f.kind != QUARVEL_FAULT_NONE) return stop_at(f);
            one = false;
        }
    }

    // The next slot to fill, emptied; waits for room by writing the head's
    // frames. Null on a fault.
    Slot* next_slot() {
        for (;;) {
            Slot* s = pipe.acquire(false);
            if (s != nullptr) return s;
            // The ring is full: the head's frames go out first.
            if (write_coded(true, false) != QUARVEL_OK) return nullptr;
        }
    }

    // The next block of s begun, numbered.
    Item& begin_block(Slot& s, const uint8_t* input) {
        Item& it = s.items[s.count++];
        it.start(blocks + 1, blocks * FRAME_BLOCK_SIZE, -1);
        it.input = input;
        ++blocks;
        return it;
    }

    quarvel_status submit(Slot* s) {
        pipe.submit();
        if (s == current) current = nullptr;
        return write_coded(false, false);
    }

    // Claims: the next group of the lent blocks into s.
    static bool lend(void* context, Slot& s, uint64_t) {
        auto* w = static_cast<quarvel_writer*>(context);
        if (w->lent_blocks == 0) return false;
        const size_t k = std::min(w->lent_group, w->lent_blocks);
        for (size_t j = 0; j < k; ++j) {
            w->begin_block(s, w->lent).in_size = FRAME_BLOCK_SIZE;
            w->lent += FRAME_BLOCK_SIZE;
        }
        w->lent_blocks -= k;
        return true;
    }

    quarvel_status write(const uint8_t* p, size_t n) {
        if (failed()) return fault.status;
        while (n > 0) {
            Slot* s = current;
            // A write that holds a group of whole blocks, and with threads
            // enough to fill the ring, codes them where they lie once the
            // slot being filled holds no part of a block: that slot goes in
            // first, with the blocks it has.
            if (n >= lend_from() &&
                (s == nullptr || s->items[s->count - 1].in_size == FRAME_BLOCK_SIZE)) {
                if (s != nullptr && submit(s) != QUARVEL_OK) return fault.status;
                lent = p;
                lent_blocks = n / FRAME_BLOCK_SIZE;
                // Groups as large as the encoder takes, but enough of them
                // for every thread (the workers and this one) to have one.
                lent_group = std::min(group(), (lent_blocks + pipe.threads() - 1) / pipe.threads());
                p += lent_blocks * FRAME_BLOCK_SIZE;
                n -= lent_blocks * FRAME_BLOCK_SIZE;
                pipe.claim(lend, this);
                // The caller's bytes are the caller's again once this returns.
                if (write_coded(true, true) != QUARVEL_OK) return fault.status;
                pipe.end_claims();
                continue;
            }
            if (s == nullptr) {
                if ((s = next_slot()) == nullptr) return fault.status;
                if (!s->in.reserve(group() * FRAME_BLOCK_SIZE)) {
                    // The frames before this block go out first.
                    quarvel_fault f{};
                    f.frame = blocks + 1;
                    f.offset = blocks * FRAME_BLOCK_SIZE;
                    f.order = -1;
                    if (write_coded(true, true) != QUARVEL_OK) return fault.status;
                    set_fault(f, QUARVEL_FAULT_OUT_OF_MEMORY, QUARVEL_OUT_OF_MEMORY);
                    return stop_at(f);
                }
                current = s;
            }
            if (s->count == 0 || s->items[s->count - 1].in_size == FRAME_BLOCK_SIZE)
                begin_block(*s, s->in.data() + s->count * FRAME_BLOCK_SIZE);
            Item& it = s->items[s->count - 1];
            const size_t take = std::min(n, FRAME_BLOCK_SIZE - it.in_size);
            std::memcpy(s->in.data() + (s->count - 1) * FRAME_BLOCK_SIZE + it.in_size, p, take);
            it.in_size += take;
            p += take;
            n -= take;
            if (it.in_size == FRAME_BLOCK_SIZE && s->count == group() && submit(s) != QUARVEL_OK)
                return fault.status;
        }
        return pipe.threaded() ? QUARVEL_OK : code_full_blocks();
    }

    // With one thread, every block a write completes is coded, and its
    // frame written, before the write returns, in a group with the full
    // blocks before it: a block's frame is never held back for the bytes
    // of later writes. A block begun after them moves to the front of the
    // slot, which (the ring's only one) takes it again.
    quarvel_status code_full_blocks() {
        if (current == nullptr) return QUARVEL_OK;
        Slot& s = *current;
        const Item last = s.items[s.count - 1];
        const bool partial = last.in_size < FRAME_BLOCK_SIZE;
        if (s.count == 1 && partial) return QUARVEL_OK;
        const size_t full = s.count - (partial ? 1 : 0);
        s.count = full;
        if (submit(&s) != QUARVEL_OK) return fault.status;
        if (!partial) return QUARVEL_OK;
        Slot* const again = pipe.acquire(false);
        if (again != &s) return stop_at(status_fault(QUARVEL_OUT_OF_MEMORY));  // cannot be: the ring is this slot
        std::memmove(s.in.data(), s.in.data() + full * FRAME_BLOCK_SIZE, last.in_size);
        s.items[0] = last;
        s.items[0].input = s.in.data();
        s.count = 1;
        current = &s;
        return QUARVEL_OK;
    }

    quarvel_status finish() {
        if (failed()) return fault.status;
        if (current != nullptr && submit(current) != QUARVEL_OK) return fault.status;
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
        if (!failed()) {
            // A block begun but not full is not one of them.
            if (current != nullptr) {
                Slot& s = *current;
                if (s.items[s.count - 1].in_size < FRAME_BLOCK_SIZE) {
                    --s.count;
                    --blocks;
                }
                if (s.count > 0) submit(current);
            }
            if (!failed()) write_coded(true, true);
        }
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
