// The frame-stream reader of the public header: the decoded bytes
// delivered in order from the pipeline's slots, read straight into a
// caller's buffer where they can be, and seeking over a random source.
// How the frames get into the slots is reader_core.cpp's; the sources it
// reads, sources.cpp's.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

#include "frame.h"
#include "pipeline.h"
#include "reader_core.h"
#include "sources.h"


using namespace quarvel;

namespace {

// The reading thread's entry point, of a type local to this file, so that
// the thread machinery instantiated for it is not exported from the shared
// library.
struct ReadingLoop {
    ReaderCore* core;
    void operator()() const { ReaderCore::produce(core); }
};

struct FreeIndex {
    void operator()(quarvel_index* index) const { quarvel_index_free(index); }
};

}  // namespace

struct quarvel_reader {
    ReaderCore* core = nullptr;
    std::thread thread;     // more threads: the reading thread
    quarvel_fault fault{};  // once returned by a read
    Slot* held = nullptr;   // the slot being delivered
    size_t item = 0;        // its item being delivered
    size_t delivered = 0;   // bytes of that item delivered
    uint64_t told = 0;      // decoded offset of the next byte delivered
    uint64_t skip = 0;      // bytes to pass over before that, after a seek
    bool at_end = false;
    // Frames are read ahead of the caller with one thread too: set for a
    // reader that reads the whole stream from a source whose reads never
    // stall (a random source, read by a pump).
    bool read_ahead = false;

    // How the reader was made, for starting over at a seek.
    quarvel_source source{};
    unsigned threads = 1;
    size_t max_block = QUARVEL_DEFAULT_MAX_BLOCK;
    // A reader over a random source: the source read in order, and the
    // stream's index (borrowed, or built at the first seek and owned).
    std::unique_ptr<RandomStream> random;
    const quarvel_index* index = nullptr;
    std::unique_ptr<quarvel_index, FreeIndex> own_index;

    bool failed() const { return fault.kind != QUARVEL_FAULT_NONE; }

    ~quarvel_reader() {
        if (core != nullptr) ReaderCore::let_go(core);
    }

    // Starts reading at stream offset `offset`, frame number frames + 1.
    quarvel_status start(uint64_t offset, uint64_t frames) {
        core = new (std::nothrow) ReaderCore(source, threads, max_block, offset, frames);
        if (core == nullptr) return QUARVEL_OUT_OF_MEMORY;
        if (index != nullptr) core->indexed_end = quarvel_index_stream_size(index);
        if (random != nullptr) core->group = grouping_for(max_block, read_ahead);
        const uint8_t* data = nullptr;
        size_t size = 0;
        if (random != nullptr ? memory_random_span(random->source, &data, &size)
                              : memory_source_span(source, &data, &size)) {
            // The bytes not handed out yet: for a plain source, from here.
            core->view = random != nullptr ? data : data - offset;
            core->view_size = random != nullptr ? size : size + offset;
            // No read from memory stalls; but a random reader reads
            // no frame past the range it was asked for.
            core->group = grouping_for(max_block, random == nullptr || read_ahead);
        }
        quarvel_status s = QUARVEL_OK;
        if (!core->pipe.start(&s)) return s;
        if (core->pipe.threaded()) {
            try {
                core->holders.fetch_add(1, std::memory_order_relaxed);
                thread = std::thread(ReadingLoop{core});
            } catch (...) {
                core->holders.fetch_sub(1, std::memory_order_relaxed);
                core->pipe.join();
                return QUARVEL_THREAD_ERROR;
            }
        }
        return QUARVEL_OK;
    }

    // The reading and decoding stopped, the source kept (a seek's).
    void stop_reading() {
        core->pipe.stop();
        core->gate.close();
        if (thread.joinable()) thread.join();
        core->pipe.join();
        ReaderCore::let_go(core);
        core = nullptr;
        held = nullptr;
        item = 0;
        delivered = 0;
    }

    quarvel_status seek(uint64_t raw_offset) {
        if (failed()) return fault.status;
        if (index == nullptr) {
            quarvel_index* built = nullptr;
            quarvel_fault f{};
            if (quarvel_index_build_random(&built, random->source, max_block, &f) != QUARVEL_OK) {
                stop_reading();
                fault = f;
                if (fault.kind == QUARVEL_FAULT_NONE) fault = status_fault(f.status);
                at_end = true;
                return fault.status;
            }
            own_index.reset(built);
            index = built;
        }
        const size_t i = quarvel_index_find(index, raw_offset);
        quarvel_frame_info at{};
        if (i < quarvel_index_frames(index)) {
            quarvel_index_frame(index, i, &at);
        } else {
            at.offset = quarvel_index_stream_size(index);
            at.raw_offset = quarvel_index_raw_size(index);
        }
        stop_reading();
        random->move_to(at.offset);
        told = std::max(at.raw_offset, std::min(raw_offset, quarvel_index_raw_size(index)));
        skip = told - at.raw_offset;
        at_end = false;
        const quarvel_status s = start(at.offset, i);
        if (s != QUARVEL_OK) {
            fault = status_fault(s);
            at_end = true;
        }
        return s;
    }

    // The next coded slot; null at the end or once stopped.
    Slot* next_slot() {
        Pipeline<Decode>& pipe = core->pipe;
        // One thread: the next frames are read and decoded here, in the
        // call, until a group of them is complete (add_frame submits it),
        // or the stream ends (end() submits what the group has).
        if (!pipe.threaded()) {
            while (!core->ended && core->open_more() == Read::done && core->open != nullptr) {
            }
        }
        return pipe.head(true);
    }

    // Moves to the next item with bytes; false at the end or on a fault
    // (then taken into `fault`). The items of a slot decoded in place, into
    // the buffer of read_full, are delivered there already: they are passed
    // over, their bytes counted in *placed.
    bool next_item(size_t* placed = nullptr) {
        if (at_end || failed()) return false;
        Pipeline<Decode>& pipe = core->pipe;
        for (;;) {
            if (held != nullptr && ++item >= held->count) {
                pipe.release();
                held = nullptr;
            }
            if (held == nullptr) {
                held = next_slot();
                item = 0;
                if (held == nullptr) {
                    at_end = true;
                    return false;
                }
                if (held->direct != nullptr && placed != nullptr) {
                    while (item < held->count && !held->items[item].failed()) {
                        *placed += held->items[item].size;
                        told += held->items[item].size;
                        ++item;
                    }
                    if (item == held->count) {
                        pipe.release();
                        held = nullptr;
                        continue;
                    }
                }
            }
            const Item& it = held->items[item];
            delivered = 0;
            if (it.failed()) {
                fault = it.fault;
                pipe.release();
                held = nullptr;
                pipe.stop();
                return false;
            }
            if (it.size > 0) return true;
        }
    }

    // The rest of the block being delivered, or of the next one with bytes
    // (*placed as for next_item).
    quarvel_status next_bytes(const uint8_t** p, size_t* n, size_t* placed = nullptr) {
        *p = nullptr;
        *n = 0;
        for (;;) {
            if (held == nullptr || delivered == held->items[item].size) {
                if (!next_item(placed)) return fault.status;
            }
            if (skip == 0) break;
            // A seek's start lies inside this block.
            const size_t pass = static_cast<size_t>(std::min<uint64_t>(skip, held->items[item].size - delivered));
            delivered += pass;
            skip -= pass;
        }
        const Item& it = held->items[item];
        *p = it.data + delivered;
        *n = it.size - delivered;
        return QUARVEL_OK;
    }

    void take(size_t n) {
        delivered += n;
        told += n;
    }

    // quarvel_reader_read_full: out[0, capacity) filled in stream order.
    // The slots that come up before anyone has begun them decode straight
    // into out; the others are copied.
    quarvel_status read_full(uint8_t* out, size_t capacity, size_t* got) {
        *got = 0;
        if (core == nullptr || failed() || at_end) return fault.status;
        Pipeline<Decode>& pipe = core->pipe;
        // Where out starts among the decoded bytes, as the pipeline counts
        // them; a seek's first block, partly passed over, is only copied.
        const bool open = skip == 0;
        if (open) {
            const uint64_t at =
                held == nullptr ? pipe.head_raw() : held->raw_at + held->items[item].out_at + delivered;
            pipe.direct(out, at, capacity);
        }
        quarvel_status s = QUARVEL_OK;
        while (*got < capacity) {
            const uint8_t* p;
            size_t n, placed = 0;
            s = next_bytes(&p, &n, open ? &placed : nullptr);
            *got += placed;
            if (s != QUARVEL_OK || n == 0) break;
            const size_t k = std::min(n, capacity - *got);
            std::memcpy(out + *got, p, k);
            take(k);
            *got += k;
        }
        if (open) pipe.end_direct();
        // Bytes before a fault are delivered first; the fault comes with the
        // next call, as with quarvel_reader_read.
        return *got > 0 ? QUARVEL_OK : s;
    }

    void close() {
        if (core == nullptr) {
            release_source();
            return;
        }
        Pipeline<Decode>& pipe = core->pipe;
        pipe.stop();
        if (!thread.joinable()) {
            core->gate.close();
            release_source();
            return;
        }
        // A read in progress may never return: with a release to call when
        // it does, the thread is left to finish it; any other wait ends at
        // once.
        const bool abandoned = core->gate.close();
        if (abandoned)
            thread.detach();
        else
            thread.join();
        pipe.join();
        if (!abandoned) release_source();
    }

    void release_source() {
        if (random != nullptr) {
            if (random->source.release != nullptr) random->source.release(random->source.context);
        } else if (source.release != nullptr) {
            source.release(source.context);
        }
    }
};

namespace quarvel {

FramePlace reader_place(const quarvel_reader* reader) {
    const Item& it = reader->held->items[reader->item];
    return FramePlace{it.fault.frame, it.fault.offset, it.fault.offset + FRAME_HEADER_SIZE + it.in_size,
                      it.order};
}

}  // namespace quarvel

namespace {

quarvel_status make_reader(quarvel_reader** out, quarvel_source source, unsigned threads,
                           size_t max_block, std::unique_ptr<RandomStream> random = nullptr,
                           const quarvel_index* index = nullptr, bool read_ahead = false) {
    std::unique_ptr<quarvel_reader> r(new (std::nothrow) quarvel_reader);
    if (!r) return QUARVEL_OUT_OF_MEMORY;
    r->source = source;
    r->read_ahead = read_ahead;
    r->threads = quarvel_thread_count(threads);
    r->max_block = max_block == 0 ? QUARVEL_DEFAULT_MAX_BLOCK : max_block;
    r->random = std::move(random);
    r->index = index;
    const quarvel_status s = r->start(0, 0);
    if (s != QUARVEL_OK) return s;
    *out = r.release();
    return QUARVEL_OK;
}


}  // namespace

namespace quarvel {

quarvel_status make_random_reader(quarvel_reader** reader, quarvel_random_source source,
                                  const quarvel_index* index, unsigned threads, size_t max_block,
                                  bool read_ahead) {
    std::unique_ptr<RandomStream> random(new (std::nothrow) RandomStream(source, 0));
    if (!random) return QUARVEL_OUT_OF_MEMORY;
    RandomStream* const context = random.get();
    return make_reader(reader, quarvel_source{RandomStream::read, nullptr, context}, threads, max_block,
                       std::move(random), index, read_ahead);
}

}  // namespace quarvel

extern "C" {

quarvel_status quarvel_reader_create(quarvel_reader** reader, quarvel_source source,
                                     unsigned threads, size_t max_block) {
    if (reader == nullptr || source.read == nullptr) return QUARVEL_INVALID_ARGUMENT;
    return make_reader(reader, source, threads, max_block);
}

quarvel_status quarvel_reader_create_random(quarvel_reader** reader, quarvel_random_source source,
                                            const quarvel_index* index, unsigned threads, size_t max_block) {
    if (reader == nullptr || source.read_at == nullptr) return QUARVEL_INVALID_ARGUMENT;
    return make_random_reader(reader, source, index, threads, max_block, false);
}

quarvel_status quarvel_reader_seek(quarvel_reader* reader, uint64_t raw_offset) {
    if (reader == nullptr || reader->random == nullptr) return QUARVEL_INVALID_ARGUMENT;
    return reader->seek(raw_offset);
}

quarvel_status quarvel_reader_create_file(quarvel_reader** reader, FILE* file, unsigned threads,
                                          size_t max_block) {
    if (reader == nullptr || file == nullptr) return QUARVEL_INVALID_ARGUMENT;
    return make_reader(reader, quarvel_source{file_read, nullptr, file}, threads, max_block);
}

quarvel_status quarvel_reader_read(quarvel_reader* reader, void* out, size_t capacity,
                                   size_t* got) {
    if (reader == nullptr || got == nullptr || (out == nullptr && capacity > 0))
        return QUARVEL_INVALID_ARGUMENT;
    *got = 0;
    if (capacity == 0) return QUARVEL_OK;
    const uint8_t* p;
    size_t n;
    const quarvel_status s = reader->next_bytes(&p, &n);
    if (s != QUARVEL_OK || n == 0) return s;
    const size_t take = std::min(n, capacity);
    std::memcpy(out, p, take);
    reader->take(take);
    *got = take;
    return QUARVEL_OK;
}

quarvel_status quarvel_reader_read_full(quarvel_reader* reader, void* out, size_t capacity,
                                        size_t* got) {
    if (reader == nullptr || got == nullptr || (out == nullptr && capacity > 0))
        return QUARVEL_INVALID_ARGUMENT;
    return reader->read_full(static_cast<uint8_t*>(out), capacity, got);
}

quarvel_status quarvel_reader_next_block(quarvel_reader* reader, const void** block, size_t* size) {
    if (reader == nullptr || block == nullptr || size == nullptr) return QUARVEL_INVALID_ARGUMENT;
    const uint8_t* p;
    size_t n;
    const quarvel_status s = reader->next_bytes(&p, &n);
    *block = p;
    *size = n;
    reader->take(n);
    return s;
}

quarvel_status quarvel_reader_fault(const quarvel_reader* reader, quarvel_fault* fault) {
    return report_fault(reader, fault);
}

uint64_t quarvel_reader_tell(const quarvel_reader* reader) { return reader == nullptr ? 0 : reader->told; }

void quarvel_reader_free(quarvel_reader* reader) { close_and_free(reader); }

}  // extern "C"
