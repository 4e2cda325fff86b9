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

// A slot's input buffer: a group's payloads, plus the largest payload,
// so that any frame fits a slot of its own, and room to place a payload
// where it falls in a page of the stream.
constexpr size_t IN_CAPACITY = GROUP_BYTES + Bytes::PAGE + FRAME_MAX_PAYLOAD;
// Payloads from this size on are placed by page (see read_frame).
constexpr size_t ALIGNED_PAYLOAD = 16384;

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

    // Where the next frame starts, and the frames read so far.
    uint64_t offset = 0;
    uint64_t frames = 0;
    Slot* open = nullptr;  // the slot the next frame goes to
    bool ended = false;    // the end, or a fault, is in a slot: nothing more is read

    // Reads the next frame into the open slot, and submits the slot when
    // it is full, or holds the end of the stream or a fault: every frame
    // with one thread. stopped: the reader has gone.
    Read read_frame();

    // Places the item filled in at open->items[open->count], its input
    // ending at in_end and its block taking raw bytes.
    void publish(size_t in_end, size_t raw);
    // Ends the stream at a fault, or at its end when f is null.
    void end(const quarvel_fault* f);
    Read read_error(int err, int order) {
        quarvel_fault f = status_fault(QUARVEL_READ_ERROR);
        f.kind = QUARVEL_FAULT_READ_ERROR;
        f.error = err;
        f.order = order;
        end(&f);
        return Read::done;
    }

    // The reading thread: frames into the ring until the end, a fault, or
    // the reader's going.
    static void produce(ReaderCore* core);
};

void ReaderCore::publish(size_t in_end, size_t raw) {
    if (pipe.publish(*open, in_end, raw)) return;
    // The consumer sealed the slot while the frame was read: the frame
    // starts the next one. Only its payload is in the slot's bytes.
    Item moved = open->items[open->count];
    Slot* next = pipe.acquire(true);
    if (next == nullptr) return;  // stopped
    const size_t n = moved.input != nullptr ? moved.in_size : 0;
    if (n > 0 && !next->in.reserve(IN_CAPACITY)) {
        const quarvel_fault at = moved.fault;
        moved = Item{};
        moved.fault = at;
        set_fault(moved.fault, QUARVEL_FAULT_OUT_OF_MEMORY, QUARVEL_OUT_OF_MEMORY);
        ended = true;
    } else if (n > 0) {
        std::memcpy(next->in.data(), moved.input, n);
        moved.input = next->in.data();
    }
    moved.out_at = 0;
    next->items[0] = moved;
    open = next;
    pipe.publish(*next, n, raw);
}

void ReaderCore::end(const quarvel_fault* f) {
    ended = true;
    if (f != nullptr) {
        Item& it = open->items[open->count];
        it.start(frames + 1, offset, f->order);
        it.fault = *f;
        it.fault.frame = frames + 1;
        it.fault.offset = offset;
        publish(open->in_used, 0);
    }
    if (open->count > 0) pipe.submit();
    open = nullptr;
    pipe.close();
}

Read ReaderCore::read_frame() {
    if (open == nullptr && (open = pipe.acquire(true)) == nullptr) return Read::stopped;
    if (!open->in.reserve(IN_CAPACITY)) {
        quarvel_fault f = status_fault(QUARVEL_OUT_OF_MEMORY);
        end(&f);
        return Read::done;
    }
    // The header, and the payload's first bytes: the length its block
    // records, which says whether the frame fits the open group.
    uint8_t start_bytes[FRAME_START_SIZE];
    size_t got = 0, head = 0;
    int err = 0;
    if (gate.read_full(start_bytes, FRAME_HEADER_SIZE, &got, &err) == Read::stopped) return Read::stopped;
    if (err != 0) return read_error(err, 0);
    if (got == 0) {
        end(nullptr);
        return Read::end;
    }
    FrameStart start;
    quarvel_fault f{};
    if (check_frame_start(start_bytes, got, nullptr, PAYLOAD_NOT_READ, max_block, &start, &f) != QUARVEL_OK) {
        end(&f);
        return Read::done;
    }
    uint8_t* const first = start_bytes + FRAME_HEADER_SIZE;
    if (gate.read_full(first, std::min<size_t>(start.payload, BLOCK_LENGTH_SIZE), &head, &err) == Read::stopped)
        return Read::stopped;
    if (err != 0) return read_error(err, start.order);
    size_t raw = 0;
    if (quarvel_block_raw_length(first, head, &raw) != QUARVEL_OK || raw > max_block) raw = 0;
    const size_t budget = std::max<size_t>(max_block, 1);
    if (open->count > 0 && (open->in_used + start.payload > GROUP_BYTES || open->out_used + raw > budget)) {
        pipe.submit();
        if ((open = pipe.acquire(true)) == nullptr) return Read::stopped;
        if (!open->in.reserve(IN_CAPACITY)) {
            quarvel_fault oom = status_fault(QUARVEL_OUT_OF_MEMORY);
            end(&oom);
            return Read::done;
        }
    }
    // A large payload goes where its first byte falls in a page of the
    // stream: stdio reads a file in whole pages, so the kernel copies page
    // to page (see Bytes). Small ones are packed.
    Slot& s = *open;
    size_t at = s.in_used;
    if (start.payload >= ALIGNED_PAYLOAD) {
        const size_t want = (offset + FRAME_HEADER_SIZE) % Bytes::PAGE;
        at += (want - at % Bytes::PAGE + Bytes::PAGE) % Bytes::PAGE;
    }
    uint8_t* const payload = s.in.data() + at;
    std::memcpy(payload, first, head);
    size_t rest = 0;
    if (head == BLOCK_LENGTH_SIZE &&
        gate.read_full(payload + head, start.payload - head, &rest, &err) == Read::stopped)
        return Read::stopped;
    if (err != 0) return read_error(err, start.order);
    if (check_frame_start(start_bytes, got, payload, head + rest, max_block, &start, &f) != QUARVEL_OK) {
        end(&f);
        return Read::done;
    }
    Item& it = s.items[s.count];
    it.start(++frames, offset, start.order);
    it.input = payload;
    it.in_size = start.payload;
    it.raw = start.raw;
    it.order = start.order;
    it.out_at = s.out_used;
    offset += FRAME_HEADER_SIZE + start.payload;
    publish(at + start.payload, start.raw);
    // A full group, or any frame with one thread, goes out now.
    Slot& now = *open;
    if (!pipe.threaded() || now.count == now.items.size() || now.in_used >= GROUP_BYTES ||
        now.out_used >= budget) {
        pipe.submit();
        open = nullptr;
    }
    return Read::done;
}

void ReaderCore::produce(ReaderCore* core) {
    struct Hold {
        ReaderCore* c;
        ~Hold() {
            c->gate.thread_done();
            let_go(c);
        }
    } hold{core};
    while (!core->ended && core->read_frame() == Read::done) {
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
        // One thread: the next frame is read and decoded here, in the call.
        if (!pipe.threaded() && (core->ended || core->read_frame() != Read::done)) return nullptr;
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
    return report_fault(reader, fault);
}

uint64_t quarvel_reader_tell(const quarvel_reader* reader) { return reader == nullptr ? 0 : reader->told; }

void quarvel_reader_free(quarvel_reader* reader) { close_and_free(reader); }

}  // extern "C"
