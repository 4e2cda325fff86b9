// How a reader's frames are read and grouped into the pipeline's slots:
// from a source, or where they lie in a memory source's bytes.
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
#ifndef QUARVEL_READER_CORE_H
#define QUARVEL_READER_CORE_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "frame.h"
#include "pipeline.h"

namespace quarvel {

// How many frames go to one slot. Small frames always share slots, up to
// GROUP_BYTES of payloads and the reader's limit of decoded bytes. Where
// a decoder advances several blocks at once, a slot takes that many
// ordinary frames of its order as well, so that each task fills its lanes:
// the order-0 decoder's lanes (lane_blocks) where the CPU has them, and
// the order-1 decoder's two. Up to lanes frames' worth of payloads (lanes
// * LANE_PAYLOAD bytes) and of decoded bytes (lanes blocks of the frame
// size, or the limit when that is larger) then go to a slot. A slot's
// input buffer holds its group's payloads, plus the largest payload, so
// that any frame fits a slot of its own, and room to place a payload where
// it falls in a page of the stream.
struct Grouping {
    struct Lanes {
        size_t lanes;      // 1: frames of this order share slots only when small
        size_t in_bytes;   // payloads
        size_t out_bytes;  // decoded bytes
    };
    Lanes order[2];  // order 0, order 1
    Lanes one;       // a frame that fills no lanes
    size_t in_capacity;
    // A frame's limits. An order-1 frame whose payload is at least as long
    // as its block fills no lanes: such a table names nearly every
    // context, the decoder gives it the bucket layout and one block at a
    // time, and a partner's payload and bytes beside it only push its
    // tables out of the cache. (Before the payload is read, its raw
    // length is 0 and the frame counts as one that fills lanes.)
    const Lanes& of(const FrameStart& f) const {
        if (f.order == 0) return order[0];
        return f.raw == 0 || f.payload < f.raw ? order[1] : one;
    }
};

// The grouping of a reader with that limit. ahead: whether frames may be
// read ahead of the caller to fill a group, which one thread may do only
// where no read can stall (a memory source, a random one): a read that
// never returns must not hold back the frames read before it.
Grouping grouping_for(size_t max_block, bool ahead);

// What the reading thread shares with the reader: it may outlive the
// reader, left inside a read that does not return, so it holds all it
// touches, and the last of the two to let go of it deletes it.
struct ReaderCore {
    // Reads from stream offset `offset` on, frame number frames + 1.
    ReaderCore(quarvel_source source, unsigned threads, size_t limit, uint64_t offset, uint64_t frames)
        : gate(source), pipe(Decode{}, threads, Producer::own_thread), cursor(limit, offset, frames),
          group(grouping_for(limit, threads > 1)) {}

    std::atomic<int> holders{1};
    static void let_go(ReaderCore* c) {
        if (c->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete c;
    }

    SourceGate gate;
    Pipeline<Decode> pipe;
    // Where the next frame starts, its number, the limit it is checked
    // against.
    FrameCursor cursor;
    Grouping group;  // one thread: read ahead only from a view (set with it)
    // The frame fills a decoder's lanes; the limits of a group it may join
    // or close.
    bool in_lanes(const FrameStart& f) const { return group.of(f).lanes > 1; }
    size_t group_bytes(const FrameStart& f) const { return group.of(f).in_bytes; }
    size_t group_budget(const FrameStart& f) const { return group.of(f).out_bytes; }
    // The next frame into the open slot, from the view or the source.
    Read open_more() { return view != nullptr ? view_frame() : read_frame(); }

    // A memory source's bytes: frames are decoded where they lie, never
    // copied (null for any other source).
    const uint8_t* view = nullptr;
    size_t view_size = 0;

    // Where the stream ends, when an index says so: a source that ends
    // before it was cut after it was indexed (0: no index).
    uint64_t indexed_end = 0;
    // The end of the source at offset: the stream's end, or a cut one.
    Read source_ended() {
        if (cursor.offset() >= indexed_end) {
            end(nullptr);
            return Read::end;
        }
        FrameStart unused;
        quarvel_fault f{};
        cursor.check(nullptr, 0, nullptr, PAYLOAD_NOT_READ, &unused, &f);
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

}  // namespace quarvel

#endif  // QUARVEL_READER_CORE_H
