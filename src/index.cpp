// The frame index: where each frame of a stream starts and where its
// decoded block falls, found from the frames' starts alone; and random
// access, which decodes a range of the decoded bytes from the frames that
// hold it and no others.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#if defined(MAP_ANONYMOUS)
#define QUARVEL_INDEX_MMAP 1
#endif
#endif

#include "frame.h"
#include "quarvel.h"
#include "sources.h"

namespace quarvel {

// An index's frames, in chunks of a fixed size. Growing the table never
// moves a frame, so it never holds two copies of them: a vector grown by
// doubling holds its old copy and the new one, three times the frames, at
// the moment it grows, and up to twice them after. This one takes 32 bytes
// a frame, and at most a chunk more (plus a pointer a chunk). Chunks are
// mapped from the system where it can, not taken from the heap, so that a
// large index freed gives its memory back at once instead of leaving it
// to the heap's free lists.
class FrameTable {
public:
    static constexpr size_t CHUNK = 8192;  // frames a chunk: 256 KiB

    FrameTable() = default;
    FrameTable(const FrameTable&) = delete;
    FrameTable& operator=(const FrameTable&) = delete;
    ~FrameTable() {
        for (quarvel_frame_info* c : chunks_) free_chunk(c);
    }

    size_t size() const noexcept { return size_; }
    const quarvel_frame_info& operator[](size_t i) const noexcept { return chunks_[i / CHUNK][i % CHUNK]; }
    // False, with the table as it was, when the memory cannot be had.
    bool push_back(const quarvel_frame_info& f) noexcept {
        if (size_ == chunks_.size() * CHUNK) {
            quarvel_frame_info* const c = new_chunk();
            if (c == nullptr) return false;
            try {
                chunks_.push_back(c);
            } catch (const std::bad_alloc&) {
                free_chunk(c);
                return false;
            }
        }
        chunks_[size_ / CHUNK][size_ % CHUNK] = f;
        ++size_;
        return true;
    }

private:
    static constexpr size_t CHUNK_BYTES = CHUNK * sizeof(quarvel_frame_info);

    static quarvel_frame_info* new_chunk() noexcept {
#if defined(QUARVEL_INDEX_MMAP)
        void* const p = mmap(nullptr, CHUNK_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return p == MAP_FAILED ? nullptr : static_cast<quarvel_frame_info*>(p);
#else
        return new (std::nothrow) quarvel_frame_info[CHUNK];
#endif
    }
    static void free_chunk(quarvel_frame_info* c) noexcept {
#if defined(QUARVEL_INDEX_MMAP)
        munmap(c, CHUNK_BYTES);
#else
        delete[] c;
#endif
    }

    std::vector<quarvel_frame_info*> chunks_;
    size_t size_ = 0;
};
// 32 on 64-bit targets; 28 where a uint64_t is aligned to 4 bytes (i686).
static_assert(sizeof(quarvel_frame_info) <= 32, "quarvel.h gives an index at most 32 bytes a frame");

}  // namespace quarvel

struct quarvel_index {
    quarvel::FrameTable frames;
    uint64_t raw_size = 0;
    uint64_t stream_size = 0;
    size_t max_block = 0;  // the limit it was built with
};

namespace quarvel {
namespace {

size_t limit_of(size_t max_block) { return max_block == 0 ? QUARVEL_DEFAULT_MAX_BLOCK : max_block; }

// The frames found so far, and where the next one starts (the cursor's
// offset is the index's stream size, its frames the index's).
class Builder {
public:
    explicit Builder(size_t max_block)
        : index_(new (std::nothrow) quarvel_index), cursor_(limit_of(max_block)) {
        if (index_) index_->max_block = cursor_.max_block();
    }

    bool ok() const { return index_ != nullptr; }
    uint64_t offset() const { return cursor_.offset(); }
    size_t max_block() const { return cursor_.max_block(); }

    // Checks the frame at offset() and, when it passes, adds it.
    // header, header_got, payload, payload_got: as for check_frame_start.
    quarvel_status add(const uint8_t* header, size_t header_got, const uint8_t* payload,
                       uint64_t payload_got, quarvel_fault* fault) {
        FrameStart start;
        const quarvel_status s = check(header, header_got, payload, payload_got, &start, fault);
        if (s != QUARVEL_OK) return s;
        quarvel_frame_info info{};
        info.offset = index_->stream_size;
        info.raw_offset = index_->raw_size;
        info.payload_length = start.payload;
        info.raw_length = start.raw;
        info.order = start.order;
        if (!index_->frames.push_back(info)) return fail(fault, QUARVEL_FAULT_OUT_OF_MEMORY, QUARVEL_OUT_OF_MEMORY, 0);
        cursor_.pass(start);
        index_->stream_size = cursor_.offset();
        index_->raw_size += start.raw;
        return QUARVEL_OK;
    }

    // The frame rules alone, for a frame's header before its payload is
    // read; *start receives what the header says.
    quarvel_status check(const uint8_t* header, size_t header_got, const uint8_t* payload,
                         uint64_t payload_got, FrameStart* start, quarvel_fault* fault) {
        return cursor_.check(header, header_got, payload, payload_got, start, fault);
    }

    // A fault of the frame at offset(): a read error (error set) or memory.
    quarvel_status fail(quarvel_fault* fault, quarvel_fault_kind kind, quarvel_status status, int order,
                        int error = 0) {
        set_fault(*fault, kind, status);
        fault->order = order;
        fault->error = error;
        cursor_.place(fault);
        return status;
    }

    quarvel_index* release() { return index_.release(); }

private:
    std::unique_ptr<quarvel_index> index_;
    FrameCursor cursor_;
};

// Every build: walk(builder, fault) finds the frames; the index, or the
// fault where it stopped.
template <class Walk>
quarvel_status build(quarvel_index** index, size_t max_block, quarvel_fault* fault, Walk walk) {
    Builder b(max_block);
    if (!b.ok()) return QUARVEL_OUT_OF_MEMORY;
    quarvel_fault f{};
    const quarvel_status s = walk(b, &f);
    if (fault != nullptr) *fault = f;
    if (s == QUARVEL_OK) *index = b.release();
    return s;
}

quarvel_status build_memory(Builder& b, const uint8_t* stream, size_t size, quarvel_fault* fault) {
    while (b.offset() < size) {
        const uint8_t* const p = stream + b.offset();
        const size_t have = size - static_cast<size_t>(b.offset());
        const size_t header_got = std::min(have, FRAME_HEADER_SIZE);
        const quarvel_status s = b.add(p, header_got, p + header_got, have - header_got, fault);
        if (s != QUARVEL_OK) return s;
    }
    return QUARVEL_OK;
}

// Over a random source, 9 bytes a frame: its header and the length its
// block records. Whether the frame's payload is all there shows from the
// next frame's read (a byte there means it is), and only after the last
// frame takes one byte more, the payload's last.
quarvel_status build_random(Builder& b, const quarvel_random_source& source, quarvel_fault* fault) {
    uint8_t head[FRAME_START_SIZE], next[FRAME_START_SIZE];
    size_t got = 0;
    int err = read_full_at(source, 0, head, sizeof head, &got);
    for (;;) {
        if (err != 0) return b.fail(fault, QUARVEL_FAULT_READ_ERROR, QUARVEL_READ_ERROR, 0, err);
        if (got == 0) return QUARVEL_OK;
        const size_t header_got = std::min(got, FRAME_HEADER_SIZE);
        FrameStart start;
        quarvel_status s = b.check(head, header_got, nullptr, PAYLOAD_NOT_READ, &start, fault);
        if (s != QUARVEL_OK) return s;
        const size_t seen = got - header_got;  // of the payload, at most 4
        const uint64_t end = b.offset() + FRAME_HEADER_SIZE + start.payload;
        uint64_t payload_got = seen;
        size_t next_got = 0;
        int next_err = 0;
        if (seen >= std::min<size_t>(start.payload, BLOCK_LENGTH_SIZE)) {
            // The source holds the payload's first bytes; whether it holds
            // the rest, the next frame's start says.
            next_err = read_full_at(source, end, next, sizeof next, &next_got);
            bool whole = start.payload <= seen || next_got > 0;
            if (!whole) {
                uint8_t last = 0;
                size_t one = 0;
                const int e = read_full_at(source, end - 1, &last, 1, &one);
                if (e != 0) return b.fail(fault, QUARVEL_FAULT_READ_ERROR, QUARVEL_READ_ERROR, start.order, e);
                whole = one == 1;
            }
            payload_got = whole ? start.payload : seen;
        }
        s = b.add(head, header_got, head + header_got, payload_got, fault);
        if (s != QUARVEL_OK) return s;
        std::copy(next, next + next_got, head);
        got = next_got;
        err = next_err;
    }
}

// Over a plain source, which can only be read on: every byte of the
// payloads read, the first 4 of each kept.
quarvel_status build_source(Builder& b, const quarvel_source& source, quarvel_fault* fault) {
    constexpr size_t SKIP = 64 << 10;
    std::unique_ptr<uint8_t[]> skip(new (std::nothrow) uint8_t[SKIP]);
    if (!skip) return b.fail(fault, QUARVEL_FAULT_OUT_OF_MEMORY, QUARVEL_OUT_OF_MEMORY, 0);
    // Reads up to n bytes into p (or, without p, into the skip buffer and
    // gone), fewer only where the source ends.
    auto read_on = [&](uint8_t* p, uint64_t n, uint64_t* got) -> int {
        *got = 0;
        while (*got < n) {
            const size_t ask = p != nullptr ? static_cast<size_t>(n - *got)
                                            : static_cast<size_t>(std::min<uint64_t>(n - *got, SKIP));
            size_t k = 0;
            const int err = source.read(source.context, p != nullptr ? p + *got : skip.get(), ask, &k);
            if (err != 0) return err;
            if (k > ask) return EIO;  // more than asked: a broken source, not believed
            if (k == 0) break;
            *got += k;
        }
        return 0;
    };
    for (;;) {
        uint8_t head[FRAME_START_SIZE];
        uint64_t got = 0;
        int err = read_on(head, FRAME_HEADER_SIZE, &got);
        if (err != 0) return b.fail(fault, QUARVEL_FAULT_READ_ERROR, QUARVEL_READ_ERROR, 0, err);
        if (got == 0) return QUARVEL_OK;
        const size_t header_got = static_cast<size_t>(got);
        FrameStart start;
        quarvel_status s = b.check(head, header_got, nullptr, PAYLOAD_NOT_READ, &start, fault);
        if (s != QUARVEL_OK) return s;
        const uint64_t first = std::min<uint64_t>(start.payload, BLOCK_LENGTH_SIZE);
        uint64_t kept = 0, skipped = 0;
        err = read_on(head + FRAME_HEADER_SIZE, first, &kept);
        if (err == 0 && kept == first) err = read_on(nullptr, start.payload - first, &skipped);
        if (err != 0) return b.fail(fault, QUARVEL_FAULT_READ_ERROR, QUARVEL_READ_ERROR, start.order, err);
        s = b.add(head, header_got, head + FRAME_HEADER_SIZE, kept + skipped, fault);
        if (s != QUARVEL_OK) return s;
    }
}

// ---------------------------------------------------------------------------
// Random access

// A range's frames decoded by up to N threads, each taking the next frame
// not yet taken; the fault kept is that of the earliest frame that fails,
// so that it is the same whatever the number of threads.
class RangeDecoder {
public:
    RangeDecoder(const quarvel_index& index, const quarvel_random_source& source, uint64_t start,
                 uint64_t end, uint8_t* out, size_t first, size_t last)
        : index_(index), source_(source), start_(start), end_(end), out_(out), next_(first), last_(last) {
        memory_random_span(source, &memory_, &memory_size_);
    }

    // One thread's work: frames until none is left or an earlier one failed.
    void work() noexcept {
        Scratch scratch;
        for (;;) {
            const size_t i = next_.fetch_add(1, std::memory_order_relaxed);
            if (i > last_ || i > failed_.load(std::memory_order_acquire)) return;
            // An empty block holds no byte of any range.
            if (index_.frames[i].raw_length == 0) continue;
            quarvel_fault f{};
            if (decode(i, scratch, &f) != QUARVEL_OK) fail(i, f);
        }
    }

    // The fault of the earliest frame that failed; status OK when none did.
    quarvel_status result(quarvel_fault* fault) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fault != nullptr) *fault = fault_;
        return fault_.status;
    }

private:
    // A thread's own buffers, kept from frame to frame.
    struct Scratch {
        std::unique_ptr<uint8_t[]> frame, block;
        size_t frame_size = 0, block_size = 0;
    };

    static bool reserve(std::unique_ptr<uint8_t[]>& p, size_t& have, size_t n) {
        if (n <= have) return true;
        p.reset(new (std::nothrow) uint8_t[n]);
        have = p ? n : 0;
        return p != nullptr;
    }

    // Frame i read, checked against the index and decoded into its place.
    quarvel_status decode(size_t i, Scratch& s, quarvel_fault* f) {
        const quarvel_frame_info& info = index_.frames[i];
        // The frame where the index puts it: number i + 1, at its offset.
        const FrameCursor at(index_.max_block, info.offset, i);
        at.place(f);
        f->order = info.order;
        const size_t frame_size = FRAME_HEADER_SIZE + info.payload_length;
        const uint8_t* frame = nullptr;
        size_t got = 0;
        if (memory_ != nullptr) {
            frame = memory_ + std::min<uint64_t>(info.offset, memory_size_);
            got = static_cast<size_t>(std::min<uint64_t>(frame_size, memory_size_ - (frame - memory_)));
        } else {
            if (!reserve(s.frame, s.frame_size, frame_size)) return oom(f);
            const int err = read_full_at(source_, info.offset, s.frame.get(), frame_size, &got);
            if (err != 0) {
                set_fault(*f, QUARVEL_FAULT_READ_ERROR, QUARVEL_READ_ERROR);
                f->error = err;
                return QUARVEL_READ_ERROR;
            }
            frame = s.frame.get();
        }
        // The header first: one that records another payload than the
        // index is another stream, or this one changed since it was
        // indexed, however many bytes follow.
        const size_t header_got = std::min(got, FRAME_HEADER_SIZE);
        FrameStart start;
        quarvel_status st = at.check(frame, header_got, nullptr, PAYLOAD_NOT_READ, &start, f);
        if (st == QUARVEL_OK && (start.order != info.order || start.payload != info.payload_length))
            return changed(f);
        if (st == QUARVEL_OK)
            st = at.check(frame, header_got, frame + header_got, got - header_got, &start, f);
        if (st != QUARVEL_OK) return st;
        if (start.raw != info.raw_length) return changed(f);
        // A block wholly inside the range decodes where it goes; one that
        // the range cuts, into scratch and the part wanted copied.
        const uint64_t lo = std::max(start_, info.raw_offset);
        const uint64_t hi = std::min(end_, info.raw_offset + info.raw_length);
        uint8_t* const place = out_ + (lo - start_);
        const bool whole = lo == info.raw_offset && hi == info.raw_offset + info.raw_length;
        uint8_t* target = place;
        if (!whole) {
            if (!reserve(s.block, s.block_size, info.raw_length)) return oom(f);
            target = s.block.get();
        }
        size_t n = 0;
        st = decode_payload(frame + FRAME_HEADER_SIZE, info.payload_length, info.order, target,
                            info.raw_length, &n, f);
        if (st != QUARVEL_OK) return st;
        if (!whole) std::copy(target + (lo - info.raw_offset), target + (hi - info.raw_offset), place);
        return QUARVEL_OK;
    }

    static quarvel_status changed(quarvel_fault* f) {
        set_fault(*f, QUARVEL_FAULT_DAMAGED, QUARVEL_CORRUPT);
        return QUARVEL_CORRUPT;
    }

    static quarvel_status oom(quarvel_fault* f) {
        set_fault(*f, QUARVEL_FAULT_OUT_OF_MEMORY, QUARVEL_OUT_OF_MEMORY);
        return QUARVEL_OUT_OF_MEMORY;
    }

    void fail(size_t i, const quarvel_fault& f) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (i < failed_.load(std::memory_order_relaxed)) {
            failed_.store(i, std::memory_order_release);
            fault_ = f;
        }
    }

    const quarvel_index& index_;
    const quarvel_random_source source_;
    const uint64_t start_, end_;
    uint8_t* const out_;
    const uint8_t* memory_ = nullptr;  // the bytes of a memory source, read in place
    size_t memory_size_ = 0;
    std::atomic<size_t> next_;
    const size_t last_;
    std::atomic<size_t> failed_{SIZE_MAX};  // the earliest frame that failed
    std::mutex mutex_;
    quarvel_fault fault_{};
};

}  // namespace
}  // namespace quarvel

using namespace quarvel;

extern "C" {

quarvel_status quarvel_index_build(quarvel_index** index, const void* stream, size_t size, size_t max_block,
                                   quarvel_fault* fault) {
    if (index == nullptr || (stream == nullptr && size > 0)) return QUARVEL_INVALID_ARGUMENT;
    return build(index, max_block, fault, [&](Builder& b, quarvel_fault* f) {
        return build_memory(b, static_cast<const uint8_t*>(stream), size, f);
    });
}

quarvel_status quarvel_index_build_random(quarvel_index** index, quarvel_random_source source,
                                          size_t max_block, quarvel_fault* fault) {
    if (index == nullptr || source.read_at == nullptr) return QUARVEL_INVALID_ARGUMENT;
    const uint8_t* data = nullptr;
    size_t size = 0;
    if (memory_random_span(source, &data, &size)) return quarvel_index_build(index, data, size, max_block, fault);
    return build(index, max_block, fault,
                 [&](Builder& b, quarvel_fault* f) { return build_random(b, source, f); });
}

quarvel_status quarvel_index_build_source(quarvel_index** index, quarvel_source source, size_t max_block,
                                          quarvel_fault* fault) {
    if (index == nullptr || source.read == nullptr) return QUARVEL_INVALID_ARGUMENT;
    return build(index, max_block, fault,
                 [&](Builder& b, quarvel_fault* f) { return build_source(b, source, f); });
}

size_t quarvel_index_frames(const quarvel_index* index) { return index ? index->frames.size() : 0; }
uint64_t quarvel_index_raw_size(const quarvel_index* index) { return index ? index->raw_size : 0; }
uint64_t quarvel_index_stream_size(const quarvel_index* index) { return index ? index->stream_size : 0; }

quarvel_status quarvel_index_frame(const quarvel_index* index, size_t i, quarvel_frame_info* info) {
    if (index == nullptr || info == nullptr || i >= index->frames.size()) return QUARVEL_INVALID_ARGUMENT;
    *info = index->frames[i];
    return QUARVEL_OK;
}

size_t quarvel_index_find(const quarvel_index* index, uint64_t raw_offset) {
    if (index == nullptr) return 0;
    const auto& frames = index->frames;
    if (raw_offset >= index->raw_size) return frames.size();
    // The last frame that starts at or before raw_offset. An empty block
    // starts where the next one does, so the last of those that start at
    // one place is the one that holds bytes: below the decoded length, a
    // frame after it starts there too.
    size_t lo = 0, hi = frames.size();  // the first frame starting after it lies in [lo, hi]
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (raw_offset < frames[mid].raw_offset)
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo - 1;
}

void quarvel_index_free(quarvel_index* index) { delete index; }

quarvel_status quarvel_decode_range(const quarvel_index* index, quarvel_random_source source, uint64_t start,
                                    size_t length, void* out, size_t* got, unsigned threads,
                                    quarvel_fault* fault) {
    if (index == nullptr || source.read_at == nullptr || got == nullptr || (out == nullptr && length > 0))
        return QUARVEL_INVALID_ARGUMENT;
    if (fault != nullptr) *fault = quarvel_fault{};
    if (start >= index->raw_size || length == 0) {
        *got = 0;
        return QUARVEL_OK;
    }
    const uint64_t end = start + std::min<uint64_t>(length, index->raw_size - start);
    const size_t first = quarvel_index_find(index, start);
    const size_t last = quarvel_index_find(index, end - 1);
    RangeDecoder range(*index, source, start, end, static_cast<uint8_t*>(out), first, last);
    // The caller's thread is one of them; no more than there are frames.
    const size_t frames = last - first + 1;
    const size_t helpers = std::min<size_t>(quarvel_thread_count(threads), frames) - 1;
    // Threads that cannot be started leave their frames to the others.
    // (No reserve: std::vector<std::thread>'s own members are default
    // visibility in libstdc++, and the shared library exports none but
    // ours; emplace_back of our lambda instantiates hidden ones.)
    std::vector<std::thread> pool;
    try {
        for (size_t t = 0; t < helpers; ++t) pool.emplace_back([&range] { range.work(); });
    } catch (...) {
    }
    range.work();
    for (std::thread& t : pool) t.join();
    quarvel_fault f{};
    const quarvel_status s = range.result(&f);
    if (fault != nullptr) *fault = f;
    if (s == QUARVEL_OK) *got = static_cast<size_t>(end - start);
    return s;
}

}  // extern "C"
