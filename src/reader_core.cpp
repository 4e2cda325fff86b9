// A reader's frames, read and grouped into the pipeline's slots (see
// reader_core.h).
#include "reader_core.h"

#include <algorithm>
#include <cstring>

#include "order0_multi.h"

namespace quarvel {

// An ordinary order-0 payload of a frame-sized block, with room to spare:
// its table, states, and a stream a little longer than the block.
constexpr size_t LANE_PAYLOAD = FRAME_BLOCK_SIZE + 8192;

// The order-1 decoder's lanes: two blocks side by side (see batch.h).
constexpr size_t O1_LANE_BLOCKS = 2;

static_assert(AVX512_BLOCKS * LANE_PAYLOAD + Bytes::PAGE + FRAME_MAX_PAYLOAD <= MAX_KEPT_BUFFER,
              "a slot's input buffer is kept while the slot is reused");
static_assert(AVX2_BLOCKS <= AVX512_BLOCKS && O1_LANE_BLOCKS <= AVX512_BLOCKS,
              "the bound above holds for every kernel");

namespace {

Grouping::Lanes lanes_of(size_t lanes, size_t limit) {
    if (lanes > 1)
        return {lanes, std::max(GROUP_BYTES, lanes * LANE_PAYLOAD),
                std::max(limit, lanes * std::min(limit, FRAME_BLOCK_SIZE))};
    return {1, GROUP_BYTES, limit};
}

}  // namespace

Grouping grouping_for(size_t max_block, bool ahead) {
    Grouping g;
    const size_t limit = std::max<size_t>(max_block, 1);
    g.order[0] = lanes_of(ahead ? lane_blocks(current_o0_decoder()) : 1, limit);
    g.order[1] = lanes_of(ahead ? O1_LANE_BLOCKS : 1, limit);
    g.one = lanes_of(1, limit);
    g.in_capacity = std::max(g.order[0].in_bytes, g.order[1].in_bytes) + Bytes::PAGE + FRAME_MAX_PAYLOAD;
    return g;
}

// Payloads from this size on are placed by page (see read_frame).
constexpr size_t ALIGNED_PAYLOAD = 16384;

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
        it.start(cursor.frames() + 1, cursor.offset(), f->order);
        it.fault = *f;
        cursor.place(&it.fault);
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
    if (cursor.check(header, got, nullptr, PAYLOAD_NOT_READ, &start, &f) != QUARVEL_OK) {
        end(&f);
        return Read::done;
    }
    // A payload the open group has no room for starts the next one. With
    // one thread the slot cannot be left for another (see carried): the
    // payload is read into it all the same, past the group's bytes.
    if (pipe.threaded() && open->count > 0 && open->in_used + start.payload > group_bytes(start) &&
        !start_next_group())
        return Read::stopped;
    if (ended) return Read::done;
    uint8_t* payload = place(*open, start.payload);
    if (gate.read_full(payload, start.payload, &payload_got, &err) == Read::stopped) return Read::stopped;
    if (err != 0) return read_error(err, start.order);
    if (cursor.check(header, got, payload, payload_got, &start, &f) != QUARVEL_OK) {
        end(&f);
        return Read::done;
    }
    // So does a block the group's decoded bytes have no room for: its
    // payload moves (the group before it is never empty, so this is at
    // most once a group). With one thread the group goes out without it,
    // and the frame is carried to the next call.
    if (open->count > 0 && (open->in_used + start.payload > group_bytes(start) ||
                            open->out_used + start.raw > group_budget(start))) {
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
        const size_t want = (cursor.offset() + FRAME_HEADER_SIZE) % Bytes::PAGE;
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
    it.start(cursor.frames() + 1, cursor.offset(), start.order);
    it.input = payload;
    it.in_size = start.payload;
    it.raw = start.raw;
    it.order = start.order;
    it.out_at = s.out_used;
    cursor.pass(start);
    publish(in_end, start.raw);
    if (open == nullptr) return;
    // A full group goes out now; with one thread, so does every frame
    // unless its order's decoder takes several.
    Slot& now = *open;
    if ((!pipe.threaded() && !in_lanes(start)) || now.count == now.items.size() ||
        now.in_used >= group_bytes(start) || now.out_used >= group_budget(start)) {
        pipe.submit();
        open = nullptr;
    }
}

Read ReaderCore::view_frame() {
    if (open == nullptr && (open = pipe.acquire(true)) == nullptr) return Read::stopped;
    const size_t have = view_size - static_cast<size_t>(cursor.offset());
    if (have == 0) return source_ended();
    const uint8_t* const p = view + cursor.offset();
    const size_t got = std::min(have, FRAME_HEADER_SIZE);
    FrameStart start;
    quarvel_fault f{};
    const uint64_t payload_got = have - got;
    if (cursor.check(p, got, p + got, payload_got, &start, &f) != QUARVEL_OK) {
        end(&f);
        return Read::done;
    }
    // The group's "input" counts the stream bytes it covers.
    if (open->count > 0 && (open->in_used + start.payload > group_bytes(start) ||
                            open->out_used + start.raw > group_budget(start))) {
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

}  // namespace quarvel
