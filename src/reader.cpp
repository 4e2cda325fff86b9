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
#include "order0_multi.h"
#include "pipeline.h"
#include "sources.h"

namespace quarvel {
namespace {

// How many frames go to one slot. Small frames always share slots, up to
// GROUP_BYTES of payloads and the reader's limit of decoded bytes. Where
// the order-0 decoder advances several blocks at once (lane_blocks), a
// slot takes that many ordinary order-0 frames as well, so that each task
// fills the decoder's lanes: up to lanes frames' worth of payloads
// (lanes * LANE_PAYLOAD bytes) and of decoded bytes (lanes blocks of the
// frame size, or the limit when that is larger). A slot's input buffer
// holds its group's payloads, plus the largest payload, so that any frame
// fits a slot of its own, and room to place a payload where it falls in a
// page of the stream.
struct Grouping {
    size_t lanes;
    size_t in_bytes;   // payloads
    size_t out_bytes;  // decoded bytes
    size_t in_capacity;
};

// An ordinary order-0 payload of a frame-sized block, with room to spare:
// its table, states, and a stream a little longer than the block.
constexpr size_t LANE_PAYLOAD = FRAME_BLOCK_SIZE + 8192;

// ahead: whether frames may be read ahead of the caller to fill a group,
// which one thread may do only where no read can stall (a memory source):
// a read that never returns must not hold back the frames read before it.
static_assert(AVX512_BLOCKS * LANE_PAYLOAD + Bytes::PAGE + FRAME_MAX_PAYLOAD <= MAX_KEPT_BUFFER,
              "a slot's input buffer is kept while the slot is reused");
static_assert(AVX2_BLOCKS <= AVX512_BLOCKS, "the bound above holds for every kernel");

Grouping grouping_for(size_t max_block, bool ahead) {
    Grouping g;
    g.lanes = ahead ? lane_blocks(current_o0_decoder()) : 1;
    const size_t limit = std::max<size_t>(max_block, 1);
    if (g.lanes > 1) {
        g.in_bytes = std::max(GROUP_BYTES, g.lanes * LANE_PAYLOAD);
        g.out_bytes = std::max(limit, g.lanes * std::min(limit, FRAME_BLOCK_SIZE));
    } else {
        g.in_bytes = GROUP_BYTES;
        g.out_bytes = limit;
    }
    g.in_capacity = g.in_bytes + Bytes::PAGE + FRAME_MAX_PAYLOAD;
    return g;
}
// Payloads from this size on are placed by page (see read_frame).
constexpr size_t ALIGNED_PAYLOAD = 16384;

// What the reading thread shares with the reader: it may outlive the
// reader, left inside a read that does not return, so it holds all it
// touches, and the last of the two to let go of it deletes it.
struct ReaderCore {
    ReaderCore(quarvel_source source, unsigned threads, size_t limit)
        : gate(source), pipe(Decode{}, threads, Producer::own_thread), max_block(limit),
          group(grouping_for(limit, threads > 1)) {}

    std::atomic<int> holders{1};
    static void let_go(ReaderCore* c) {
        if (c->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete c;
    }

    SourceGate gate;
    Pipeline<Decode> pipe;
    const size_t max_block;
    Grouping group;  // one thread: read ahead only from a view (set with it)
    // A frame of this order fills the order-0 decoder's lanes; the limits
    // of a group it may join or close.
    bool in_lanes(int order) const { return group.lanes > 1 && order == 0; }
    size_t group_bytes(int order) const { return in_lanes(order) ? group.in_bytes : GROUP_BYTES; }
    size_t group_budget(int order) const {
        return in_lanes(order) ? group.out_bytes : std::max<size_t>(max_block, 1);
    }
    // The next frame into the open slot, from the view or the source.
    Read open_more() { return view != nullptr ? view_frame() : read_frame(); }

    // A memory source's bytes: frames are decoded where they lie, never
    // copied (null for any other source).
    const uint8_t* view = nullptr;
    size_t view_size = 0;

    // Where the next frame starts, and the frames read so far.
    uint64_t offset = 0;
    uint64_t frames = 0;
    // Where the stream ends, when an index says so: a source that ends
    // before it was cut after it was indexed (0: no index).
    uint64_t indexed_end = 0;
    // The end of the source at offset: the stream's end, or a cut one.
    Read source_ended() {
        if (offset >= indexed_end) {
            end(nullptr);
            return Read::end;
        }
        FrameStart unused;
        quarvel_fault f{};
        check_frame_start(nullptr, 0, nullptr, PAYLOAD_NOT_READ, max_block, &unused, &f);
        end(&f);
        return Read::done;
    }
    Slot* open = nullptr;  // the slot the next frame goes to
    bool ended = false;    // the end, or a fault, is in a slot: nothing more is read

    // With one thread the ring has one slot, and the thread that fills it
    // is the one that takes it out: the producer must never wait for a
    // free slot while it holds a group, or it waits on itself. So there a
    // frame that does not fit the open group never opens a slot of its
    // own: the view leaves it unread for the next call; a source's frame,
    // whose header and payload are read by then (its payload into the
    // slot, past the group's bytes: the slot's input has room for one more
    // payload of any size), is carried. The group goes out without it, and
    // once it has been delivered and the slot released, the next call
    // acquires the same slot, with the same input buffer (never above
    // MAX_KEPT_BUFFER, so kept, and never written by decoding), and moves
    // the payload to the new group's start. At most one frame is carried.
    struct Carried {
        bool held = false;
        FrameStart start{};
        size_t at = 0;                    // where its payload lies in the slot's input
        const uint8_t* buffer = nullptr;  // that input, to be sure it is the same
    };
    Carried carried;
    Read add_carried();

    // Reads the next frame into the open slot, and submits the slot when
    // it is full, or holds the end of the stream or a fault: every frame
    // with one thread. stopped: the reader has gone.
    Read read_frame();
    // The same, from the memory source's bytes.
    Read view_frame();
    // Where a payload of that size goes in s.
    uint8_t* place(Slot& s, size_t payload);
    // A slot acquired to be open, its buffer reserved; null once stopped,
    // or when the buffer cannot be had (a fault that ends the stream).
    Slot* next_open();
    // Submits the open group and opens the next; false once stopped.
    bool start_next_group();
    // The frame checked at start, its payload at `payload`, into the open
    // slot, whose input then ends at in_end; submits a full group.
    void add_frame(const FrameStart& start, const uint8_t* payload, size_t in_end);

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
    open = next;
    if (next == nullptr) return;  // stopped
    const size_t n = moved.input != nullptr ? moved.in_size : 0;
    if (view != nullptr) {
        // The payload lies in the source's bytes: nothing to move.
    } else if (n > 0 && !next->in.reserve(group.in_capacity)) {
        const quarvel_fault at = moved.fault;
        moved = Item{};
        moved.fault = at;
        set_fault(moved.fault, QUARVEL_FAULT_OUT_OF_MEMORY, QUARVEL_OUT_OF_MEMORY);
        next->items[0] = moved;
        pipe.publish(*next, 0, 0);
        ended = true;
        pipe.submit();
        pipe.close();
        open = nullptr;
        return;
    } else if (n > 0) {
        std::memcpy(next->in.data(), moved.input, n);
        moved.input = next->in.data();
    }
    moved.out_at = 0;
    next->items[0] = moved;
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
    if (open != nullptr && open->count > 0) pipe.submit();
    open = nullptr;
    pipe.close();
}

Read ReaderCore::read_frame() {
    if (open == nullptr && (open = next_open()) == nullptr) return ended ? Read::done : Read::stopped;
    if (carried.held) return add_carried();
    uint8_t header[FRAME_HEADER_SIZE];
    size_t got = 0, payload_got = 0;
    int err = 0;
    if (gate.read_full(header, FRAME_HEADER_SIZE, &got, &err) == Read::stopped) return Read::stopped;
    if (err != 0) return read_error(err, 0);
    if (got == 0) return source_ended();
    FrameStart start;
    quarvel_fault f{};
    if (check_frame_start(header, got, nullptr, PAYLOAD_NOT_READ, max_block, &start, &f) != QUARVEL_OK) {
        end(&f);
        return Read::done;
    }
    // A payload the open group has no room for starts the next one. With
    // one thread the slot cannot be left for another (see carried): the
    // payload is read into it all the same, past the group's bytes.
    if (pipe.threaded() && open->count > 0 && open->in_used + start.payload > group_bytes(start.order) &&
        !start_next_group())
        return Read::stopped;
    if (ended) return Read::done;
    uint8_t* payload = place(*open, start.payload);
    if (gate.read_full(payload, start.payload, &payload_got, &err) == Read::stopped) return Read::stopped;
    if (err != 0) return read_error(err, start.order);
    if (check_frame_start(header, got, payload, payload_got, max_block, &start, &f) != QUARVEL_OK) {
        end(&f);
        return Read::done;
    }
    // So does a block the group's decoded bytes have no room for: its
    // payload moves (the group before it is never empty, so this is at
    // most once a group). With one thread the group goes out without it,
    // and the frame is carried to the next call.
    if (open->count > 0 && (open->in_used + start.payload > group_bytes(start.order) ||
                            open->out_used + start.raw > group_budget(start.order))) {
        if (!pipe.threaded()) {
            carried = Carried{true, start, static_cast<size_t>(payload - open->in.data()), open->in.data()};
            pipe.submit();
            open = nullptr;
            return Read::done;
        }
        const uint8_t* const from = payload;
        if (!start_next_group()) return Read::stopped;
        if (ended) return Read::done;
        payload = place(*open, start.payload);
        std::memcpy(payload, from, start.payload);
    }
    add_frame(start, payload, static_cast<size_t>(payload - open->in.data()) + start.payload);
    return Read::done;
}

Read ReaderCore::add_carried() {
    // The ring's one slot again, its input buffer as it was (see carried);
    // were it ever another, the stream ends at a fault rather than decode
    // bytes that are not its own.
    const Carried c = carried;
    carried = Carried{};
    if (open->in.data() != c.buffer) {
        quarvel_fault f = status_fault(QUARVEL_OUT_OF_MEMORY);
        end(&f);
        return Read::done;
    }
    uint8_t* const payload = place(*open, c.start.payload);
    std::memmove(payload, open->in.data() + c.at, c.start.payload);
    add_frame(c.start, payload, static_cast<size_t>(payload - open->in.data()) + c.start.payload);
    return Read::done;
}

uint8_t* ReaderCore::place(Slot& s, size_t payload) {
    // A large payload goes where its first byte falls in a page of the
    // stream: stdio reads a file in whole pages, so the kernel copies page
    // to page (see Bytes). Small ones are packed.
    size_t at = s.in_used;
    if (payload >= ALIGNED_PAYLOAD) {
        const size_t want = (offset + FRAME_HEADER_SIZE) % Bytes::PAGE;
        at += (want - at % Bytes::PAGE + Bytes::PAGE) % Bytes::PAGE;
    }
    return s.in.data() + at;
}

Slot* ReaderCore::next_open() {
    Slot* s = pipe.acquire(true);
    if (s != nullptr && view == nullptr && !s->in.reserve(group.in_capacity)) {
        open = s;
        quarvel_fault f = status_fault(QUARVEL_OUT_OF_MEMORY);
        end(&f);
        return nullptr;
    }
    return s;
}

bool ReaderCore::start_next_group() {
    pipe.submit();
    open = next_open();
    return open != nullptr || ended;
}

void ReaderCore::add_frame(const FrameStart& start, const uint8_t* payload, size_t in_end) {
    Slot& s = *open;
    Item& it = s.items[s.count];
    it.start(++frames, offset, start.order);
    it.input = payload;
    it.in_size = start.payload;
    it.raw = start.raw;
    it.order = start.order;
    it.out_at = s.out_used;
    offset += FRAME_HEADER_SIZE + start.payload;
    publish(in_end, start.raw);
    if (open == nullptr) return;
    // A full group goes out now; with one thread, so does every frame
    // unless the order-0 decoder takes several.
    Slot& now = *open;
    if ((!pipe.threaded() && !in_lanes(start.order)) || now.count == now.items.size() ||
        now.in_used >= group_bytes(start.order) || now.out_used >= group_budget(start.order)) {
        pipe.submit();
        open = nullptr;
    }
}

Read ReaderCore::view_frame() {
    if (open == nullptr && (open = pipe.acquire(true)) == nullptr) return Read::stopped;
    const size_t have = view_size - static_cast<size_t>(offset);
    if (have == 0) return source_ended();
    const uint8_t* const p = view + offset;
    const size_t got = std::min(have, FRAME_HEADER_SIZE);
    FrameStart start;
    quarvel_fault f{};
    const uint64_t payload_got = have - got;
    if (check_frame_start(p, got, p + got, payload_got, max_block, &start, &f) != QUARVEL_OK) {
        end(&f);
        return Read::done;
    }
    // The group's "input" counts the stream bytes it covers.
    if (open->count > 0 && (open->in_used + start.payload > group_bytes(start.order) ||
                            open->out_used + start.raw > group_budget(start.order))) {
        pipe.submit();
        // One thread has one slot, just filled: the frame waits, unread,
        // for the next call, once the group has been delivered.
        if (!pipe.threaded()) {
            open = nullptr;
            return Read::done;
        }
        if ((open = pipe.acquire(true)) == nullptr) return Read::stopped;
    }
    add_frame(start, p + FRAME_HEADER_SIZE, open->in_used + start.payload);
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
    while (!core->ended && (core->view != nullptr ? core->view_frame() : core->read_frame()) == Read::done) {
    }
}

}  // namespace
}  // namespace quarvel

using namespace quarvel;

namespace {

// A random source read in order from a position, as a reader's source:
// seeking moves the position. Its reads never stall a reader's free for
// long (they are reads at an offset), so it has no release of its own: the
// reader waits for them, and releases the random source itself.
//
// The reader asks for a frame's header, then its payload: two reads a
// frame, which for a file are two system calls. As no read of a random
// source waits for input to come, small reads are served from AHEAD bytes
// read at once, so that a stream of tiny frames costs a call per AHEAD
// bytes rather than two per frame. Not the first read, nor a small one
// after a large one: that is the header of a frame after a large payload
// (or the stream's first), quite likely a large one, whose first AHEAD
// bytes would be copied twice, into the buffer and out of it.
struct RandomStream {
    static constexpr size_t AHEAD = size_t{64} << 10;
    static constexpr size_t LARGE = AHEAD / 4;

    quarvel_random_source source;
    uint64_t position = 0;
    // Bytes [ahead_at, ahead_at + ahead_size) of the source, read ahead.
    std::unique_ptr<uint8_t[]> ahead;
    uint64_t ahead_at = 0;
    size_t ahead_size = 0;
    bool direct = true;  // the next small read goes to the source: the first, or after a large one

    RandomStream(quarvel_random_source s, uint64_t at) : source(s), position(at) {}

    void move_to(uint64_t at) {
        position = at;
        ahead_size = 0;
    }

    static int read(void* context, void* buffer, size_t capacity, size_t* got) {
        auto* r = static_cast<RandomStream*>(context);
        *got = 0;
        const bool direct = r->direct;
        r->direct = capacity >= LARGE;
        if (!r->holds(r->position) && capacity < LARGE && !direct) {
            if (!r->ahead) r->ahead.reset(new (std::nothrow) uint8_t[AHEAD]);
            // A read ahead that fails leaves the asking to the read below,
            // so that a fault is met where the bytes asked for lie, not
            // earlier.
            size_t k = 0;
            if (r->ahead && r->source.read_at(r->source.context, r->position, r->ahead.get(), AHEAD, &k) == 0 &&
                k <= AHEAD) {
                r->ahead_at = r->position;
                r->ahead_size = k;
            }
        }
        if (r->holds(r->position)) {
            const size_t from = static_cast<size_t>(r->position - r->ahead_at);
            const size_t n = std::min(capacity, r->ahead_size - from);
            std::memcpy(buffer, r->ahead.get() + from, n);
            r->position += n;
            *got = n;
            return 0;
        }
        const int err = r->source.read_at(r->source.context, r->position, buffer, capacity, got);
        if (err == 0 && *got <= capacity) r->position += *got;
        return err;
    }

private:
    bool holds(uint64_t at) const { return at >= ahead_at && at - ahead_at < ahead_size; }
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
        core = new (std::nothrow) ReaderCore(source, threads, max_block);
        if (core == nullptr) return QUARVEL_OUT_OF_MEMORY;
        core->offset = offset;
        core->frames = frames;
        if (index != nullptr) core->indexed_end = quarvel_index_stream_size(index);
        if (random != nullptr) core->group = grouping_for(core->max_block, read_ahead);
        const uint8_t* data = nullptr;
        size_t size = 0;
        if (random != nullptr ? memory_random_span(random->source, &data, &size)
                              : memory_source_span(source, &data, &size)) {
            // The bytes not handed out yet: for a plain source, from here.
            core->view = random != nullptr ? data : data - offset;
            core->view_size = random != nullptr ? size : size + offset;
            // No read from memory stalls; but a random reader reads
            // no frame past the range it was asked for.
            core->group = grouping_for(core->max_block, random == nullptr || read_ahead);
        }
        quarvel_status s = QUARVEL_OK;
        if (!core->pipe.start(&s)) return s;
        if (core->pipe.threaded()) {
            try {
                core->holders.fetch_add(1, std::memory_order_relaxed);
                thread = std::thread(ReaderCore::produce, core);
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
