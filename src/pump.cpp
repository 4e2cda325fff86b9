// Pumps: a whole source coded into a sink in one call, with a progress
// report after each block and a way for the caller to stop it.
//
// Compressing, the source is read straight into the pipeline's slots, by a
// thread of its own when there are workers, while the pump's thread writes
// the frames, and the source is released before the pump returns (a read
// in progress is waited for); decompressing is a reader's loop, which
// releases the source as quarvel_reader_free does.
//
// Blocks go to the encoder in groups (several order-0 blocks coded at
// once), a slot each.
//
// Over a random source nothing waits on a read, so the work is shared
// differently: compressing, the workers claim the next group themselves
// and each reads the blocks it codes (a file is then read by every thread
// at once, where one reading thread would be the limit), while the pump's
// thread only writes the frames; decompressing, frames are read ahead
// with one thread too.
#include <cerrno>
#include <cstdint>
#include <thread>

#include "frame.h"
#include "pipeline.h"

using namespace quarvel;

namespace {

quarvel_fault located_fault(quarvel_fault_kind kind, quarvel_status status, uint64_t frame,
                            uint64_t offset, int order, int error = 0) {
    quarvel_fault f{};
    set_fault(f, kind, status);
    f.frame = frame;
    f.offset = offset;
    f.order = order;
    f.error = error;
    return f;
}

quarvel_status finish(const quarvel_fault& f, quarvel_fault* out) {
    if (out != nullptr) *out = f;
    return f.status;
}

void release(const quarvel_source& s) {
    if (s.release != nullptr) s.release(s.context);
}

bool asks_to_stop(const quarvel_progress& p, uint64_t in, uint64_t out) {
    return p.report != nullptr && p.report(p.context, in, out) != 0;
}

// A coded block's frame into sink, and the progress reported: in and out
// count the bytes so far, and *f takes the block's fault, the sink's or a
// stop. A block of no bytes (a random source's past its end) writes nothing.
void put_frame(const Item& it, const quarvel_sink& sink, const quarvel_progress& progress, uint64_t* in,
               uint64_t* out, quarvel_fault* f) {
    if (it.failed()) {
        *f = it.fault;
        return;
    }
    if (it.in_size == 0) return;
    if (const int err = sink.write(sink.context, it.data, it.size)) {
        *f = it.fault;
        set_fault(*f, QUARVEL_FAULT_WRITE_ERROR, QUARVEL_WRITE_ERROR);
        f->error = err;
        return;
    }
    *in += it.in_size;
    *out += it.size;
    if (asks_to_stop(progress, *in, *out))
        *f = located_fault(QUARVEL_FAULT_CANCELLED, QUARVEL_CANCELLED, it.fault.frame + 1, *in, -1);
}

// A coded slot's frames, in order, until a fault or its last block (a
// short one); true when that was the stream's last.
bool put_frames(const Slot& s, const quarvel_sink& sink, const quarvel_progress& progress, uint64_t* in,
                uint64_t* out, quarvel_fault* f) {
    for (size_t j = 0; j < s.count && f->status == QUARVEL_OK; ++j) {
        const Item& it = s.items[j];
        put_frame(it, sink, progress, in, out, f);
        if (!it.failed() && it.in_size < FRAME_BLOCK_SIZE) return true;
    }
    return false;
}

// The blocks of a source, read into slots. The gate's source has no
// release, so closing it waits for a read in progress; the pump releases
// the source itself once the reading is over.
struct BlockSource {
    BlockSource(quarvel_source s, quarvel_mode mode, unsigned threads)
        : gate(quarvel_source{s.read, nullptr, s.context}), pipe(Encode{mode, {}, encode_group(mode, threads)}, threads,
                                                                    Producer::own_thread) {}

    SourceGate gate;
    Pipeline<Encode> pipe;
    uint64_t blocks = 0;
    bool ended = false;  // the last slot is in: a short block, or a fault

    // Reads the next group of blocks into s (whole ones but the last).
    Read fill(Slot& s) {
        const size_t group = pipe.policy().group;
        if (!s.in.reserve(group * FRAME_BLOCK_SIZE)) {
            s.count = 1;
            Item& it = s.items[0];
            it.start(blocks + 1, blocks * FRAME_BLOCK_SIZE, -1);
            set_fault(it.fault, QUARVEL_FAULT_OUT_OF_MEMORY, QUARVEL_OUT_OF_MEMORY);
            ended = true;
            return Read::done;
        }
        while (s.count < group && !ended) {
            Item& it = s.items[s.count];
            it.start(blocks + 1, blocks * FRAME_BLOCK_SIZE, -1);
            uint8_t* const to = s.in.data() + s.count * FRAME_BLOCK_SIZE;
            size_t got = 0;
            int err = 0;
            if (gate.read_full(to, FRAME_BLOCK_SIZE, &got, &err) == Read::stopped) return Read::stopped;
            if (err != 0) {
                // None of the block's bytes goes out: the fault is the block's.
                it.fault = located_fault(QUARVEL_FAULT_READ_ERROR, QUARVEL_READ_ERROR, it.fault.frame,
                                         it.fault.offset, -1, err);
                ++s.count;
                ended = true;
                break;
            }
            if (got == 0) {
                ended = true;
                break;
            }
            it.input = to;
            it.in_size = got;
            ++s.count;
            ++blocks;
            ended = got < FRAME_BLOCK_SIZE;
        }
        return s.count > 0 ? Read::done : Read::end;
    }

    // The reading thread's loop: blocks into the ring until the last.
    void produce() {
        for (;;) {
            Slot* s = pipe.acquire(true);
            if (s == nullptr) break;
            const Read r = fill(*s);
            if (r == Read::stopped) break;
            if (r == Read::done) pipe.submit();
            if (r == Read::end || ended) {
                pipe.close();
                break;
            }
        }
    }

    // The next coded block: read and coded here with one thread.
    Slot* next() {
        if (!pipe.threaded()) {
            if (ended) return nullptr;
            Slot* s = pipe.acquire(false);
            if (s == nullptr || fill(*s) != Read::done) return nullptr;
            pipe.submit();
        }
        return pipe.head(true);
    }
};

// A random source whose offset 0 is `start` of another's, borrowed: it has
// no release. Offsets past the largest there is read nothing.
struct Shifted {
    quarvel_random_source inner;
    uint64_t start;

    static int read_at(void* context, uint64_t offset, void* buffer, size_t capacity, size_t* got) {
        const auto* s = static_cast<const Shifted*>(context);
        if (offset > UINT64_MAX - s->start) {
            *got = 0;
            return 0;
        }
        return s->inner.read_at(s->inner.context, s->start + offset, buffer, capacity, got);
    }
    quarvel_random_source source() const {
        return quarvel_random_source{read_at, nullptr, const_cast<Shifted*>(this)};
    }
};

// A reader's blocks into sink until the end or a fault (`made`: how
// making the reader ended), then the reader freed.
quarvel_status drain(quarvel_reader* reader, quarvel_status made, quarvel_sink sink,
                     quarvel_progress progress, quarvel_fault* fault) {
    quarvel_fault f = status_fault(made);
    uint64_t written = 0;
    while (f.status == QUARVEL_OK) {
        const void* data = nullptr;
        size_t size = 0;
        if (quarvel_reader_next_block(reader, &data, &size) != QUARVEL_OK) {
            quarvel_reader_fault(reader, &f);
            break;
        }
        if (data == nullptr) break;
        const FramePlace at = reader_place(reader);
        if (const int err = sink.write(sink.context, data, size)) {
            f = located_fault(QUARVEL_FAULT_WRITE_ERROR, QUARVEL_WRITE_ERROR, at.frame, at.offset, at.order, err);
            break;
        }
        written += size;
        if (asks_to_stop(progress, at.end, written))
            f = located_fault(QUARVEL_FAULT_CANCELLED, QUARVEL_CANCELLED, at.frame + 1, at.end, 0);
    }
    quarvel_reader_free(reader);
    return finish(f, fault);
}

}  // namespace

extern "C" {

quarvel_status quarvel_compress_stream(quarvel_source source, quarvel_sink sink, quarvel_mode mode,
                                       unsigned threads, quarvel_progress progress,
                                       quarvel_fault* fault) {
    if (source.read == nullptr || sink.write == nullptr || !valid_mode(mode)) {
        release(source);
        return finish(status_fault(QUARVEL_INVALID_ARGUMENT), fault);
    }
    quarvel_fault f = status_fault(QUARVEL_OK);
    {
        BlockSource blocks(source, mode, quarvel_thread_count(threads));
        quarvel_status s = QUARVEL_OK;
        std::thread reading;
        if (!blocks.pipe.start(&s)) {
            f = status_fault(s);
        } else if (blocks.pipe.threaded()) {
            try {
                reading = std::thread([&blocks] { blocks.produce(); });
            } catch (...) {
                f = status_fault(QUARVEL_THREAD_ERROR);
            }
        }
        uint64_t in = 0, out = 0;
        while (f.status == QUARVEL_OK) {
            Slot* slot = blocks.next();
            if (slot == nullptr) break;
            put_frames(*slot, sink, progress, &in, &out, &f);
            blocks.pipe.release();
        }
        blocks.pipe.stop();
        blocks.gate.close();
        if (reading.joinable()) reading.join();
    }
    release(source);
    return finish(f, fault);
}

quarvel_status quarvel_decompress_stream(quarvel_source source, quarvel_sink sink, unsigned threads,
                                         size_t max_block, quarvel_progress progress,
                                         quarvel_fault* fault) {
    if (source.read == nullptr || sink.write == nullptr) {
        release(source);
        return finish(status_fault(QUARVEL_INVALID_ARGUMENT), fault);
    }
    // The reader takes the source: as its free does, a failed stream is
    // not waited on when the source has a release.
    quarvel_reader* reader = nullptr;
    const quarvel_status s = quarvel_reader_create(&reader, source, threads, max_block);
    if (s != QUARVEL_OK) release(source);
    return drain(reader, s, sink, progress, fault);
}

quarvel_status quarvel_compress_random(quarvel_random_source source, uint64_t start, quarvel_sink sink,
                                       quarvel_mode mode, unsigned threads, quarvel_progress progress,
                                       quarvel_fault* fault) {
    if (source.read_at == nullptr || sink.write == nullptr || !valid_mode(mode))
        return finish(status_fault(QUARVEL_INVALID_ARGUMENT), fault);
    const Shifted from{source, start};
    Pipeline<Encode> pipe(Encode{mode, from.source(), encode_group(mode, quarvel_thread_count(threads))},
                          quarvel_thread_count(threads),
                          Producer::consumer);
    quarvel_status s = QUARVEL_OK;
    if (!pipe.start(&s)) return finish(status_fault(s), fault);
    // Every group is named by its number alone: whoever finds a free slot
    // (a worker, or this thread with none) claims the next group, reads
    // its blocks and codes them, while this thread writes the frames.
    // Past the source's end a group's blocks read nothing, and hold no
    // frame.
    struct Groups {
        uint64_t blocks = 0;
        size_t group;
        static bool fill(void* context, Slot& slot, uint64_t) {
            auto* g = static_cast<Groups*>(context);
            slot.count = g->group;
            for (size_t j = 0; j < g->group; ++j, ++g->blocks) {
                Item& it = slot.items[j];
                it.start(g->blocks + 1, g->blocks * FRAME_BLOCK_SIZE, -1);
                it.at = g->blocks * FRAME_BLOCK_SIZE;
            }
            return true;
        }
    } groups;
    groups.group = pipe.policy().group;
    pipe.claim(Groups::fill, &groups);
    quarvel_fault f = status_fault(QUARVEL_OK);
    uint64_t in = 0, out = 0;
    while (f.status == QUARVEL_OK) {
        Slot* slot = pipe.head(true);
        if (slot == nullptr) break;
        const bool last = put_frames(*slot, sink, progress, &in, &out, &f);
        pipe.release();
        if (last) break;
    }
    // The workers stop claiming, and are gone before `groups` is.
    pipe.join();
    return finish(f, fault);
}

quarvel_status quarvel_decompress_random(quarvel_random_source source, uint64_t start, quarvel_sink sink,
                                         unsigned threads, size_t max_block, quarvel_progress progress,
                                         quarvel_fault* fault) {
    if (source.read_at == nullptr || sink.write == nullptr)
        return finish(status_fault(QUARVEL_INVALID_ARGUMENT), fault);
    // The reader's reads all return before its free does (the source it is
    // given has no release), so `from` may live here.
    const Shifted from{source, start};
    quarvel_reader* reader = nullptr;
    const quarvel_status s = make_random_reader(&reader, from.source(), nullptr, threads, max_block, true);
    return drain(reader, s, sink, progress, fault);
}

}  // extern "C"
