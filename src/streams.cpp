// Whole streams in memory: a stream's decoded length from its frames'
// starts, a stream decoded into one buffer of the caller's, and a buffer
// compressed into a stream, either of them with the bytes in byte planes.
//
// Decoding walks the frames twice. The first walk checks every frame's
// start, as a reader does, and adds up the decoded length, so that a
// buffer too small is refused before anything is decoded. The second hands
// out groups of consecutive frames to the threads, each group decoded
// straight into its place in the output as one batch (several order-0
// blocks at once in vector lanes where the CPU has them). The second walk
// checks each frame again, so that a stream that changes between the two
// is refused rather than written past the buffer.
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "frame.h"
#include "order0_multi.h"
#include "pipeline.h"
#include "planes.h"
#include "quarvel.h"

namespace quarvel {
namespace {

// The limit every frame is checked against: a reader's default one.
constexpr size_t STREAM_MAX_BLOCK = QUARVEL_DEFAULT_MAX_BLOCK;

bool valid_planes(unsigned planes) { return planes >= 1 && planes <= QUARVEL_MAX_PLANES; }

// The frame at the cursor in stream[0, size), checked as a reader of the
// same bytes in memory checks it (the whole payload in view).
// REQUIRES: cursor.offset() < size.
quarvel_status check_next(const FrameCursor& cursor, const uint8_t* stream, size_t size, FrameStart* start,
                          quarvel_fault* fault) {
    const size_t at = static_cast<size_t>(cursor.offset());
    const uint8_t* const p = stream + at;
    const size_t have = size - at;
    const size_t header_got = std::min(have, FRAME_HEADER_SIZE);
    return cursor.check(p, header_got, p + header_got, have - header_got, start, fault);
}

// What a walk over every frame's start found: the frames that passed and
// their decoded length; the fault of the frame where it stopped, if any.
struct Walk {
    uint64_t frames = 0;
    uint64_t raw = 0;
    quarvel_status status = QUARVEL_OK;
    quarvel_fault fault{};
};

Walk walk_frames(const uint8_t* stream, size_t size) {
    Walk w;
    FrameCursor cursor(STREAM_MAX_BLOCK);
    while (cursor.offset() < size) {
        FrameStart start;
        w.status = check_next(cursor, stream, size, &start, &w.fault);
        if (w.status != QUARVEL_OK) break;
        w.raw += start.raw;
        cursor.pass(start);
    }
    w.frames = cursor.frames();
    return w;
}

// The first `frames` frames of a stream (those its first walk passed),
// decoded into out by threads that each take the next group of frames.
// The fault kept is the earliest frame's, so that it is the one a reader
// meets, whatever the number of threads.
class StreamDecoder {
public:
    // A group's most frames; its decoded bytes stop growing at group_raw.
    static constexpr size_t MAX_GROUP = 48;

    StreamDecoder(const uint8_t* stream, size_t size, uint64_t frames, uint8_t* out, size_t capacity,
                  uint64_t group_raw)
        : stream_(stream), size_(size), frames_(frames), out_(out), capacity_(capacity),
          group_raw_(group_raw), cursor_(STREAM_MAX_BLOCK) {}

    // One thread's work: groups until none is left or an earlier frame failed.
    void work() noexcept {
        Group g;
        while (take(g)) {
            decode_batch(g.blocks, g.count);
            for (size_t k = 0; k < g.count; ++k) {
                const BatchBlock& b = g.blocks[k];
                quarvel_fault f{};
                f.frame = g.first + k;
                f.offset = g.offset[k];
                f.order = b.order;
                size_t n = 0;
                if (payload_result(b.status, b.out_len, b.block_len, b.in_size, &n, &f) != QUARVEL_OK) {
                    fail(f);
                    break;
                }
            }
        }
    }

    // The earliest frame's fault; status OK when none failed.
    quarvel_status result(quarvel_fault* fault) {
        std::lock_guard<std::mutex> lock(mutex_);
        *fault = fault_;
        return fault_.status;
    }

private:
    struct Group {
        uint64_t first = 0;  // the number of its first frame, from 1
        size_t count = 0;
        BatchBlock blocks[MAX_GROUP];
        uint64_t offset[MAX_GROUP];  // where each frame starts in the stream
    };

    // The next frames into g; false when there are none to decode.
    bool take(Group& g) {
        std::lock_guard<std::mutex> lock(mutex_);
        g.first = cursor_.frames() + 1;
        g.count = 0;
        if (cursor_.frames() >= frames_ || g.first > failed_.load(std::memory_order_relaxed)) return false;
        uint64_t raw = 0;
        while (g.count < MAX_GROUP && raw < group_raw_ && cursor_.frames() < frames_) {
            FrameStart start;
            quarvel_fault f{};
            quarvel_status s = cursor_.offset() < size_ ? check_next(cursor_, stream_, size_, &start, &f)
                                                        : QUARVEL_CORRUPT;
            // The first walk passed this frame: one that fails now, or
            // whose block would pass the buffer, changed since.
            if (s == QUARVEL_OK && start.raw > capacity_ - raw_at_) s = QUARVEL_CORRUPT;
            if (s != QUARVEL_OK) {
                if (f.kind == QUARVEL_FAULT_NONE) {
                    set_fault(f, QUARVEL_FAULT_DAMAGED, QUARVEL_CORRUPT);
                    cursor_.place(&f);
                }
                fail_locked(f);
                frames_ = cursor_.frames();
                break;
            }
            const size_t at = static_cast<size_t>(cursor_.offset());
            g.offset[g.count] = at;
            g.blocks[g.count] = BatchBlock{stream_ + at + FRAME_HEADER_SIZE, start.payload, start.order,
                                           out_ + raw_at_, start.raw, Status::ok, 0, 0, 0};
            ++g.count;
            raw += start.raw;
            raw_at_ += start.raw;
            cursor_.pass(start);
        }
        return g.count > 0;
    }

    void fail(const quarvel_fault& f) {
        std::lock_guard<std::mutex> lock(mutex_);
        fail_locked(f);
    }
    void fail_locked(const quarvel_fault& f) {
        if (f.frame < failed_.load(std::memory_order_relaxed)) {
            failed_.store(f.frame, std::memory_order_relaxed);
            fault_ = f;
        }
    }

    const uint8_t* const stream_;
    const size_t size_;
    uint64_t frames_;  // frames to decode; fewer once one fails its second check
    uint8_t* const out_;
    const size_t capacity_;
    const uint64_t group_raw_;
    std::mutex mutex_;  // guards all below
    FrameCursor cursor_;
    size_t raw_at_ = 0;  // where the cursor's frame decodes to
    std::atomic<uint64_t> failed_{UINT64_MAX};  // the earliest frame that failed
    quarvel_fault fault_{};
};

// Decodes the first `frames` frames of the stream into out, on up to
// `threads` threads (the caller's one of them); the earliest frame's fault.
quarvel_status decode_frames(const uint8_t* stream, size_t size, uint64_t frames, uint64_t raw, uint8_t* out,
                             size_t capacity, unsigned threads, quarvel_fault* fault) {
    if (frames == 0) return QUARVEL_OK;
    // Each thread's share, in groups of a frame's block at least (fewer
    // frames a group lose the batch nothing: one block is one lane), and
    // at most enough to fill the order-0 decoder's lanes once.
    const unsigned wanted = quarvel_thread_count(threads);
    const uint64_t lanes = lane_blocks(current_o0_decoder());
    const uint64_t share = (raw + wanted - 1) / wanted;
    const uint64_t group_raw = std::min<uint64_t>(std::max<uint64_t>(share, FRAME_BLOCK_SIZE), lanes * FRAME_BLOCK_SIZE);
    const uint64_t groups = std::max<uint64_t>(1, (raw + group_raw - 1) / group_raw);
    const size_t helpers = static_cast<size_t>(std::min<uint64_t>(wanted, groups)) - 1;
    StreamDecoder d(stream, size, frames, out, capacity, group_raw);
    // Threads that cannot be started leave their groups to the others.
    // (No reserve: see quarvel_decode_range on the vector's members.)
    std::vector<std::thread> pool;
    try {
        for (size_t t = 0; t < helpers; ++t) pool.emplace_back([&d] { d.work(); });
    } catch (...) {
    }
    d.work();
    for (std::thread& t : pool) t.join();
    return d.result(fault);
}

quarvel_status decompress_whole(const uint8_t* stream, size_t size, uint8_t* out, size_t capacity,
                                size_t* out_size, unsigned planes, unsigned threads, quarvel_fault* fault) {
    const Walk w = walk_frames(stream, size);
    if (w.status != QUARVEL_OK) {
        // A frame before the one the walk stopped at may fail to decode:
        // a reader meets that first. Its bytes are decoded where they fit.
        quarvel_status s = QUARVEL_OK;
        if (w.raw <= capacity) s = decode_frames(stream, size, w.frames, w.raw, out, capacity, threads, fault);
        if (s == QUARVEL_OK) *fault = w.fault;
        return fault->status;
    }
    if (w.raw > capacity) {
        set_fault(*fault, QUARVEL_FAULT_OUTPUT_TOO_SMALL, QUARVEL_OUTPUT_TOO_SMALL, w.raw, capacity);
        return QUARVEL_OUTPUT_TOO_SMALL;
    }
    const size_t raw = static_cast<size_t>(w.raw);
    if (planes == 1 || raw < planes) {
        // Fewer bytes than an element: there are only trailing bytes.
        const quarvel_status s = decode_frames(stream, size, w.frames, w.raw, out, capacity, threads, fault);
        if (s == QUARVEL_OK) *out_size = raw;
        return s;
    }
    // The planes go back together from a copy of the decoded bytes.
    std::unique_ptr<uint8_t[]> shuffled(new (std::nothrow) uint8_t[raw]);
    if (!shuffled) {
        *fault = status_fault(QUARVEL_OUT_OF_MEMORY);
        return QUARVEL_OUT_OF_MEMORY;
    }
    const quarvel_status s = decode_frames(stream, size, w.frames, w.raw, shuffled.get(), raw, threads, fault);
    if (s != QUARVEL_OK) return s;
    const size_t elems = raw / planes, whole = elems * planes;
    join_planes(shuffled.get(), elems, elems, planes, out);
    std::copy(shuffled.get() + whole, shuffled.get() + raw, out + whole);
    *out_size = raw;
    return QUARVEL_OK;
}

// How a stream of planes is laid out: plane k holds `elems` bytes (the
// last one `trailing` more), and starts a frame.
struct PlaneLayout {
    size_t elems;
    size_t trailing;
    unsigned planes;

    size_t length(unsigned k) const { return elems + (k + 1 == planes ? trailing : 0); }
    // Where the bytes of frame `frame` (from 1) start among the planes'.
    uint64_t frame_offset(uint64_t frame) const {
        uint64_t before = 0;  // frames of the planes before plane k
        for (unsigned k = 0; k < planes; ++k) {
            const uint64_t n = (length(k) + FRAME_BLOCK_SIZE - 1) / FRAME_BLOCK_SIZE;
            if (frame <= before + n) return uint64_t{k} * elems + (frame - before - 1) * FRAME_BLOCK_SIZE;
            before += n;
        }
        return uint64_t{planes} * elems + trailing;
    }
};

// Inputs up to this size are shuffled whole into one buffer, the fastest
// way (one transpose over all planes at once); larger ones a block of a
// plane at a time, so that no copy of a large input is made.
constexpr size_t WHOLE_SHUFFLE = size_t{32} << 20;

struct FreeWriter {
    void operator()(quarvel_writer* w) const { quarvel_writer_free(w); }
};

quarvel_status compress_whole(const uint8_t* in, size_t in_size, quarvel_sink sink, quarvel_mode mode,
                              unsigned planes, unsigned threads, quarvel_fault* fault) {
    quarvel_writer* made = nullptr;
    const quarvel_status created = quarvel_writer_create(&made, sink, mode, threads);
    if (created != QUARVEL_OK) {
        *fault = status_fault(created);
        return created;
    }
    std::unique_ptr<quarvel_writer, FreeWriter> writer(made);
    const PlaneLayout layout{in_size / planes, in_size % planes, planes};
    // Each plane's bytes, written, then its last block ended: the next
    // plane starts a frame.
    auto run = [&]() -> quarvel_status {
        if (planes == 1) return quarvel_writer_write(writer.get(), in, in_size);
        const size_t whole = layout.elems * planes;
        if (in_size <= WHOLE_SHUFFLE) {
            std::unique_ptr<uint8_t[]> shuffled(new (std::nothrow) uint8_t[in_size]);
            if (!shuffled) return QUARVEL_OUT_OF_MEMORY;
            split_planes(in, layout.elems, planes, shuffled.get(), layout.elems);
            std::copy(in + whole, in + in_size, shuffled.get() + whole);
            for (unsigned k = 0; k < planes; ++k) {
                quarvel_status s = quarvel_writer_write(writer.get(), shuffled.get() + k * layout.elems, layout.length(k));
                if (s == QUARVEL_OK) s = writer_cut(writer.get());
                if (s != QUARVEL_OK) return s;
            }
            return QUARVEL_OK;
        }
        // The writer copies every block it does not code at once, so one
        // block buffer serves them all.
        std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[FRAME_BLOCK_SIZE]);
        if (!block) return QUARVEL_OUT_OF_MEMORY;
        for (unsigned k = 0; k < planes; ++k) {
            quarvel_status s = QUARVEL_OK;
            for (size_t at = 0; at < layout.elems && s == QUARVEL_OK; at += FRAME_BLOCK_SIZE) {
                const size_t m = std::min(FRAME_BLOCK_SIZE, layout.elems - at);
                gather_plane(in + at * planes, m, planes, k, block.get());
                s = quarvel_writer_write(writer.get(), block.get(), m);
            }
            if (s == QUARVEL_OK && k + 1 == planes) s = quarvel_writer_write(writer.get(), in + whole, layout.trailing);
            if (s == QUARVEL_OK) s = writer_cut(writer.get());
            if (s != QUARVEL_OK) return s;
        }
        return QUARVEL_OK;
    };
    quarvel_status s = run();
    if (s == QUARVEL_OK) s = quarvel_writer_finish(writer.get());
    if (s == QUARVEL_OUT_OF_MEMORY && quarvel_writer_fault(writer.get(), nullptr) == QUARVEL_OK) {
        // Our own buffer, before any frame: no place to give.
        *fault = status_fault(s);
        return s;
    }
    quarvel_writer_fault(writer.get(), fault);
    if (fault->kind != QUARVEL_FAULT_NONE && fault->frame > 0)
        fault->offset = layout.frame_offset(fault->frame);
    return s;
}

}  // namespace
}  // namespace quarvel

using namespace quarvel;

extern "C" {

quarvel_status quarvel_stream_raw_size(const void* stream, size_t size, uint64_t* raw_size, quarvel_fault* fault) {
    if (raw_size == nullptr || (stream == nullptr && size > 0)) {
        if (fault != nullptr) *fault = status_fault(QUARVEL_INVALID_ARGUMENT);
        return QUARVEL_INVALID_ARGUMENT;
    }
    const Walk w = walk_frames(static_cast<const uint8_t*>(stream), size);
    if (fault != nullptr) *fault = w.fault;
    if (w.status == QUARVEL_OK) *raw_size = w.raw;
    return w.status;
}

quarvel_status quarvel_stream_decompress(const void* stream, size_t size, void* out, size_t capacity,
                                         size_t* out_size, unsigned planes, unsigned threads,
                                         quarvel_fault* fault) {
    quarvel_fault f{};
    quarvel_status s;
    if (out_size == nullptr || (stream == nullptr && size > 0) || (out == nullptr && capacity > 0) ||
        !valid_planes(planes)) {
        f = status_fault(QUARVEL_INVALID_ARGUMENT);
        s = QUARVEL_INVALID_ARGUMENT;
    } else {
        s = decompress_whole(static_cast<const uint8_t*>(stream), size, static_cast<uint8_t*>(out), capacity,
                             out_size, planes, threads, &f);
    }
    if (fault != nullptr) *fault = f;
    return s;
}

quarvel_status quarvel_stream_compress(const void* in, size_t in_size, quarvel_sink sink, quarvel_mode mode,
                                       unsigned planes, unsigned threads, quarvel_fault* fault) {
    quarvel_fault f{};
    quarvel_status s;
    if (sink.write == nullptr || (in == nullptr && in_size > 0) || !valid_mode(mode) || !valid_planes(planes)) {
        f = status_fault(QUARVEL_INVALID_ARGUMENT);
        s = QUARVEL_INVALID_ARGUMENT;
    } else {
        s = compress_whole(static_cast<const uint8_t*>(in), in_size, sink, mode, planes, threads, &f);
    }
    if (fault != nullptr) *fault = f;
    return s;
}

}  // extern "C"
