// The frame-stream reader of the public header, over the pipeline.
//
// Frames are read by a thread of the reader's own (none with one thread:
// then each is read inside the caller's call), so that the caller can take
// a fault the moment a worker finds it: a read that waits on input that
// never comes is then left behind, never waited for (see SourceGate).
//
// The reading thread asks the source for more than the frame in hand when
// frames are small, and puts every frame those bytes complete into one
// slot before it reads again: a stream of tiny frames goes to the workers
// in groups, and no frame waits on a read that may never return.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

#include "frame.h"
#include "pipeline.h"

namespace quarvel {
namespace {

// A slot's input buffer: a group's stream bytes, plus the largest frame, so
// that any frame fits a slot of its own, and room to place the bytes where
// they fall in a page of the stream.
constexpr size_t IN_CAPACITY = Bytes::PAGE + GROUP_BYTES + FRAME_HEADER_SIZE + FRAME_MAX_PAYLOAD;

// What the reading thread shares with the reader: it may outlive the
// reader, left inside a read that does not return, so it holds all it
// touches, and the last of the two to let go of it deletes it.
struct ReaderCore {
    ReaderCore(quarvel_source source, unsigned threads, size_t limit)
        : gate(source), pipe(Decode{}, threads, Producer::own_thread), max_block(limit) {}

    std::atomic<int> holders{1};
    static void let_go(ReaderCore* c) {
        if (c->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete c;
    }

    SourceGate gate;
    Pipeline<Decode> pipe;
    const size_t max_block;

    // Where the next frame not yet in a slot starts, and the frames put in
    // slots so far.
    uint64_t offset = 0;
    uint64_t frames = 0;
    // Bytes read past the last slot's frames: the start of the next ones,
    // at last->in.data() + last_end.
    Slot* last = nullptr;
    size_t last_end = 0;
    size_t carried = 0;
    // The stream bytes of the last frame: how much to read ahead.
    size_t last_frame = FRAME_BOUND;
    bool ended = false;         // a fault is in a slot: nothing after it is read
    bool source_ended = false;  // the source said end: it is not asked again

    // Fills s with the next frames: at least one, or one that carries the
    // fault met in reading. end: no byte where a frame would start.
    Read fill(Slot& s);

    // Parses the frames complete in window[0, avail) into s, from the
    // frame at the window's start; at_end: nothing follows the window.
    // Returns the bytes taken; *group_full when s can take no more.
    size_t parse(Slot& s, const uint8_t* window, size_t avail, bool at_end, bool* group_full);

    Item& fault_item(Slot& s) {
        Item& it = s.items[s.count++];
        it.start(frames + 1, offset, 0);
        ended = true;
        return it;
    }

    // The reading thread: slots into the ring until the end, a fault, or
    // the reader's going.
    static void produce(ReaderCore* core);
};

size_t ReaderCore::parse(Slot& s, const uint8_t* window, size_t avail, bool at_end, bool* group_full) {
    size_t pos = 0;
    const size_t budget = std::max<size_t>(max_block, 1);
    *group_full = false;
    while (!ended) {
        const uint8_t* const p = window + pos;
        const size_t have = avail - pos;
        if (have == 0) break;
        if (s.count == s.items.size()) {
            *group_full = true;
            break;
        }
        const size_t got = std::min(have, FRAME_HEADER_SIZE);
        if (got < FRAME_HEADER_SIZE && !at_end) break;
        const bool whole_header = got == FRAME_HEADER_SIZE;
        // The header first, so that a payload above the largest is refused
        // before its length counts for anything.
        FrameStart start;
        quarvel_fault f{};
        if (check_frame_start(p, got, nullptr, PAYLOAD_NOT_READ, max_block, &start, &f) != QUARVEL_OK) {
            Item& it = fault_item(s);
            set_fault(it.fault, f.kind, f.status, f.size, f.expected);
            it.fault.order = f.order;
            break;
        }
        const size_t total = FRAME_HEADER_SIZE + start.payload;
        if (whole_header && have < total && !at_end) break;
        const uint64_t payload_got = std::min<uint64_t>(have - FRAME_HEADER_SIZE, start.payload);
        if (check_frame_start(p, got, p + FRAME_HEADER_SIZE, payload_got, max_block, &start, &f) != QUARVEL_OK) {
            Item& it = fault_item(s);
            set_fault(it.fault, f.kind, f.status, f.size, f.expected);
            it.fault.order = f.order;
            break;
        }
        // A frame that would overfill the group starts the next one.
        if (s.count > 0 && (pos + total > GROUP_BYTES || s.out_used + start.raw > budget)) {
            *group_full = true;
            break;
        }
        Item& it = s.items[s.count++];
        it.start(++frames, offset, start.order);
        it.input = p + FRAME_HEADER_SIZE;
        it.in_size = start.payload;
        it.raw = start.raw;
        it.order = start.order;
        it.out_at = s.out_used;
        s.out_used += start.raw;
        offset += total;
        pos += total;
        last_frame = total;
    }
    return pos;
}

Read ReaderCore::fill(Slot& s) {
    if (!s.in.reserve(IN_CAPACITY)) {
        Item& it = fault_item(s);
        set_fault(it.fault, QUARVEL_FAULT_OUT_OF_MEMORY, QUARVEL_OUT_OF_MEMORY);
        return Read::done;
    }
    // The window starts where its first byte falls in a page of the stream:
    // stdio reads a file in whole pages, so the kernel copies page to page
    // (see Bytes).
    const size_t base = offset % Bytes::PAGE;
    uint8_t* const window = s.in.data() + base;
    size_t have = carried;
    if (carried > 0) {
        const uint8_t* from = last->in.data() + last_end;
        if (from != window) std::memmove(window, from, carried);
        carried = 0;
    }
    const size_t room = IN_CAPACITY - base;
    for (;;) {
        bool full = false;
        const size_t used = parse(s, window, have, source_ended, &full);
        if (s.count > 0 || source_ended) {
            // Every frame these bytes complete goes out before the next read.
            last = &s;
            last_end = base + used;
            carried = have - used;
            s.in_used = last_end;
            return s.count > 0 ? Read::done : Read::end;
        }
        // No whole frame yet: what the one begun needs, and, when frames are
        // small, as many more as a group holds.
        size_t need = FRAME_HEADER_SIZE;
        if (have >= FRAME_HEADER_SIZE) need = FRAME_HEADER_SIZE + parse_frame_header(window).payload;
        const size_t ahead = last_frame < GROUP_BYTES / 8 ? std::min(GROUP_BYTES, last_frame * MAX_ITEMS)
                                                          : FRAME_HEADER_SIZE;
        const size_t ask = std::min(room, std::max(need, have + 1) + ahead) - have;
        size_t got = 0;
        int err = 0;
        if (gate.read(window + have, ask, &got, &err) == Read::stopped) return Read::stopped;
        if (err != 0) {
            Item& it = fault_item(s);
            set_fault(it.fault, QUARVEL_FAULT_READ_ERROR, QUARVEL_READ_ERROR);
            it.fault.error = err;
            if (have > 0) it.fault.order = window[0] != 0 ? 1 : 0;
            return Read::done;
        }
        if (got == 0) source_ended = true;
        have += got;
    }
}

void ReaderCore::produce(ReaderCore* core) {
    struct Hold {
        ReaderCore* c;
        ~Hold() {
            c->gate.thread_done();
            let_go(c);
        }
    } hold{core};
    Pipeline<Decode>& pipe = core->pipe;
    for (;;) {
        Slot* s = pipe.acquire(true);
        if (s == nullptr) return;
        const Read r = core->fill(*s);
        if (r == Read::stopped) return;
        if (r == Read::end) {
            pipe.close();
            return;
        }
        pipe.submit();
        if (core->ended) {
            pipe.close();
            return;
        }
    }
}

}  // namespace
}  // namespace quarvel

using namespace quarvel;

struct quarvel_reader {
    ReaderCore* core = nullptr;
    std::thread thread;     // more threads: the reading thread
    quarvel_fault fault{};  // once returned by a read
    Slot* held = nullptr;   // the slot being delivered
    size_t item = 0;        // its item being delivered
    size_t delivered = 0;   // bytes of that item delivered
    uint64_t told = 0;      // decoded bytes delivered, for tell
    bool at_end = false;

    bool failed() const { return fault.kind != QUARVEL_FAULT_NONE; }

    ~quarvel_reader() {
        if (core != nullptr) ReaderCore::let_go(core);
    }

    // The next coded slot; null at the end or once stopped.
    Slot* next_slot() {
        Pipeline<Decode>& pipe = core->pipe;
        if (!pipe.threaded()) {
            // One thread: the slot is read and decoded here, in the call.
            if (core->ended) return nullptr;
            Slot* s = pipe.acquire(false);
            if (s == nullptr) return nullptr;
            const Read r = core->fill(*s);
            if (r != Read::done) return nullptr;
            pipe.submit();
        }
        return pipe.head(true);
    }

    // Moves to the next item with bytes; false at the end or on a fault
    // (then taken into `fault`).
    bool next_item() {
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

    // The rest of the block being delivered, or of the next one with bytes.
    quarvel_status next_bytes(const uint8_t** p, size_t* n) {
        *p = nullptr;
        *n = 0;
        if (held == nullptr || delivered == held->items[item].size) {
            if (!next_item()) return fault.status;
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

    void close() {
        Pipeline<Decode>& pipe = core->pipe;
        pipe.stop();
        if (!thread.joinable()) {
            core->gate.close();
            core->gate.release_source();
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
        if (!abandoned) core->gate.release_source();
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
                           size_t max_block) {
    if (out == nullptr || source.read == nullptr) return QUARVEL_INVALID_ARGUMENT;
    std::unique_ptr<quarvel_reader> r(new (std::nothrow) quarvel_reader);
    if (!r) return QUARVEL_OUT_OF_MEMORY;
    r->core = new (std::nothrow)
        ReaderCore(source, quarvel_thread_count(threads), max_block == 0 ? QUARVEL_DEFAULT_MAX_BLOCK : max_block);
    if (r->core == nullptr) return QUARVEL_OUT_OF_MEMORY;
    quarvel_status s = QUARVEL_OK;
    if (!r->core->pipe.start(&s)) return s;
    if (r->core->pipe.threaded()) {
        try {
            r->core->holders.fetch_add(1, std::memory_order_relaxed);
            r->thread = std::thread(ReaderCore::produce, r->core);
        } catch (...) {
            r->core->holders.fetch_sub(1, std::memory_order_relaxed);
            r->core->pipe.join();
            return QUARVEL_THREAD_ERROR;
        }
    }
    *out = r.release();
    return QUARVEL_OK;
}

int file_read(void* context, void* buffer, size_t capacity, size_t* got) {
    auto* f = static_cast<std::FILE*>(context);
    // Once at the end, stay there: a terminal would otherwise be read again
    // after its end-of-file.
    if (std::feof(f)) {
        *got = 0;
        return 0;
    }
    errno = 0;
    *got = std::fread(buffer, 1, capacity, f);
    if (*got == 0 && std::ferror(f)) return errno != 0 ? errno : EIO;
    return 0;
}

}  // namespace

extern "C" {

quarvel_status quarvel_reader_create(quarvel_reader** reader, quarvel_source source,
                                     unsigned threads, size_t max_block) {
    return make_reader(reader, source, threads, max_block);
}

quarvel_status quarvel_reader_create_file(quarvel_reader** reader, FILE* file, unsigned threads,
                                          size_t max_block) {
    if (file == nullptr) return QUARVEL_INVALID_ARGUMENT;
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
    if (reader == nullptr) return QUARVEL_INVALID_ARGUMENT;
    if (fault != nullptr) *fault = reader->fault;
    return reader->fault.status;
}

uint64_t quarvel_reader_tell(const quarvel_reader* reader) { return reader == nullptr ? 0 : reader->told; }

void quarvel_reader_free(quarvel_reader* reader) {
    if (reader == nullptr) return;
    reader->close();
    delete reader;
}

}  // extern "C"
