// Frame streams: the writer and reader of the public header.
//
// Blocks code independently, so N worker threads code N blocks at once
// while the caller's thread hands them in and takes them out in stream
// order. The writer's frames are written by the caller's thread, inside its
// calls. The reader's frames are read by a thread of the reader's own, so
// that the caller can take a fault the moment a worker finds it: a read
// that waits on input that never comes is then left behind, never waited
// for (see quarvel_source).
//
// One ring of 2N blocks bounds what is in flight: N being coded and as many
// read ahead or waiting to be written, so memory does not grow with the
// stream. With one thread there is no ring and no thread at all: each block
// is coded where it is handed in.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

#include "frame.h"
#include "pipeline.h"
#include "rans_core.h"

namespace quarvel {
namespace {

// Bytes that start on a page boundary, grown on demand, never zero-filled,
// and never allocated at a size the input names before the caller's limit
// has been checked. Reads land page-aligned in them: the kernel copies
// cached file pages to user memory several times slower when the
// destination lies a few bytes past the source's place in its page (each
// load then waits on the store just before it), which is where malloc puts
// large blocks.
class Bytes {
public:
    static constexpr size_t PAGE = 4096;

    uint8_t* data() const noexcept { return p_.get(); }
    size_t capacity() const noexcept { return cap_; }

    // Room for at least n bytes; growing does not keep the bytes held.
    // False when the memory cannot be had.
    bool reserve(size_t n) noexcept {
        if (n <= cap_) return true;
        p_.reset();
        cap_ = 0;
        void* p = ::operator new(n, std::align_val_t{PAGE}, std::nothrow);
        if (p == nullptr) return false;
        p_.reset(static_cast<uint8_t*>(p));
        cap_ = n;
        return true;
    }
    void release() noexcept {
        p_.reset();
        cap_ = 0;
    }

private:
    struct Free {
        void operator()(uint8_t* p) const noexcept { ::operator delete(p, std::align_val_t{PAGE}); }
    };
    std::unique_ptr<uint8_t, Free> p_;
    size_t cap_ = 0;
};

// A buffer larger than this is given back when its block is done, so that a
// stream of ordinary blocks keeps ordinary buffers after one large block.
constexpr size_t MAX_KEPT_BUFFER = size_t{1} << 20;
static_assert(FRAME_BOUND <= MAX_KEPT_BUFFER, "every ordinary block keeps its buffers");

// One block on its way through a stream.
struct Block {
    // Writing: the block's input, and each task's frame.
    // Reading: the frame's payload, and the decoded bytes in frame[0].
    Bytes in;
    const uint8_t* input = nullptr;  // in.data(), or the caller's own bytes
    size_t in_size = 0;
    Bytes frame[2];
    size_t out_size[2] = {0, 0};
    quarvel_status status[2] = {QUARVEL_OK, QUARVEL_OK};
    int order = 0;     // reading: the frame's
    uint32_t raw = 0;  // reading: the length the block records
    // What went wrong, where; frame and offset are always set.
    quarvel_fault fault{};
    // The result, once finished: a whole frame, or the decoded bytes.
    const uint8_t* data = nullptr;
    size_t size = 0;

    void reset(uint64_t index, uint64_t offset, int fault_order) {
        fault = quarvel_fault{};
        fault.frame = index;
        fault.offset = offset;
        fault.order = fault_order;
        input = nullptr;
        in_size = 0;
        data = nullptr;
        size = 0;
        status[0] = status[1] = QUARVEL_OK;
    }
    void trim() {
        for (Bytes& b : frame)
            if (b.capacity() > MAX_KEPT_BUFFER) b.release();
    }
};

void set_fault(Block& b, quarvel_fault_kind kind, quarvel_status status) {
    b.fault.kind = kind;
    b.fault.status = status;
}

// Task `task` of block b. Decoding (mode < 0) fills frame[0] with the
// decoded bytes; the reader has checked the raw length against its limit.
void code_task(Block& b, int mode, int task) noexcept {
    if (mode < 0) {
        if (!b.frame[0].reserve(std::max<size_t>(b.raw, 1))) {
            b.status[0] = QUARVEL_OUT_OF_MEMORY;
            return;
        }
        b.status[0] = decode_payload(b.input, b.in_size, b.order, b.frame[0].data(), b.raw,
                                     &b.out_size[0], &b.fault);
        return;
    }
    const size_t need = QUARVEL_FRAME_BOUND(b.in_size);
    if (!b.frame[task].reserve(need)) {
        b.status[task] = QUARVEL_OUT_OF_MEMORY;
        return;
    }
    b.status[task] = code_frame_task(b.input, b.in_size, static_cast<quarvel_mode>(mode), task,
                                     b.frame[task].data(), need, &b.out_size[task]);
}

// Once every task of b has run: its result (data, size), or its fault.
void finish_block(Block& b, int mode) noexcept {
    if (b.fault.kind != QUARVEL_FAULT_NONE) return;  // met before coding, or by decode_payload
    if (mode < 0) {
        if (b.status[0] == QUARVEL_OUT_OF_MEMORY) {
            set_fault(b, QUARVEL_FAULT_OUT_OF_MEMORY, QUARVEL_OUT_OF_MEMORY);
        } else if (b.status[0] != QUARVEL_OK) {
            set_fault(b, QUARVEL_FAULT_DAMAGED, QUARVEL_CORRUPT);
        } else {
            b.data = b.frame[0].data();
            b.size = b.out_size[0];
        }
        return;
    }
    const auto m = static_cast<quarvel_mode>(mode);
    for (int t = 0; t < tasks_of(m); ++t) {
        if (b.status[t] != QUARVEL_OK) {
            // Only working tables or buffers can fail to code a block.
            set_fault(b, QUARVEL_FAULT_OUT_OF_MEMORY, b.status[t]);
            return;
        }
    }
    uint8_t* const frames[2] = {b.frame[0].data(), b.frame[1].data()};
    const int pick = finish_frame(m, frames, b.out_size);
    if (pick < 0) {
        set_fault(b, QUARVEL_FAULT_FRAME_TOO_LONG, QUARVEL_OUTPUT_TOO_SMALL);
        b.fault.size = b.out_size[m == QUARVEL_MODE_BEST && b.out_size[1] < b.out_size[0] ? 1 : 0];
        b.fault.expected = FRAME_MAX_PAYLOAD;
        return;
    }
    b.data = frames[pick];
    b.size = FRAME_HEADER_SIZE + b.out_size[pick];
}

// Worker threads between one producer and one consumer: blocks go in in
// stream order, the workers code their tasks side by side, always the
// earliest task first, and the blocks come out in stream order.
//
//   producer:  acquire() a free block, fill it, submit(); close() at the end
//   consumer:  head() the coded block at the head, use it, release() it
//
// stop() ends it all: workers finish the task in hand and quit, and
// acquire() and head() return null from then on.
class Workers {
public:
    // mode: a quarvel_mode to compress, -1 to decompress.
    Workers(int mode, unsigned workers) : mode_(mode), ring_(2 * size_t{workers}) {}
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;
    ~Workers() { join(); }

    // Starts the threads; false (none left running) when one cannot start.
    bool start(unsigned workers) noexcept {
        try {
            for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
        } catch (...) {
            join();
            return false;
        }
        return true;
    }

    void join() noexcept {
        stop();
        for (std::thread& t : threads_) t.join();
        threads_.clear();
    }

    size_t capacity() const { return ring_.size(); }

    // The next block to fill, in stream order; waits while the ring is
    // full, unless !wait. Null once stopped or closed, or when full.
    Block* acquire(bool wait) {
        std::unique_lock<std::mutex> lock(mutex_);
        auto has_room = [this] { return stopped_ || closed_ || submitted_ - released_ < ring_.size(); };
        if (wait)
            space_.wait(lock, has_room);
        else if (!has_room())
            return nullptr;
        if (stopped_ || closed_) return nullptr;
        return &slot(submitted_).block;
    }

    // Hands the acquired block to the workers. A block that carries a
    // fault has nothing to code: it is done as it is.
    void submit() {
        std::lock_guard<std::mutex> lock(mutex_);
        Slot& s = slot(submitted_);
        s.tasks = s.block.fault.kind == QUARVEL_FAULT_NONE
                      ? (mode_ < 0 ? 1 : tasks_of(static_cast<quarvel_mode>(mode_)))
                      : 0;
        s.taken = 0;
        s.done = 0;
        ++submitted_;
        ready_.notify_all();
        // One waiting worker per task: waking them all would have them
        // queue on the mutex for one task.
        for (int t = 0; t < s.tasks; ++t) work_.notify_one();
    }

    // No blocks after those submitted.
    void close() {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        ready_.notify_all();
        space_.notify_all();
    }

    // The block at the head of the stream once coded, finished
    // (finish_block); waits for it unless !wait. Null when none is
    // submitted (after close(), the end), when !wait and it is not coded
    // yet, or once stopped.
    Block* head(bool wait) {
        std::unique_lock<std::mutex> lock(mutex_);
        auto ready = [this] {
            return stopped_ || (released_ < submitted_ && head_done()) ||
                   (released_ == submitted_ && (closed_ || !wait_for_more_));
        };
        if (wait)
            ready_.wait(lock, ready);
        if (stopped_ || released_ == submitted_ || !head_done()) return nullptr;
        Block& b = slot(released_).block;
        lock.unlock();
        finish_block(b, mode_);
        return &b;
    }

    // Gives the block head() returned back to the ring.
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        slot(released_).block.trim();
        ++released_;
        space_.notify_all();
    }

    bool empty() {
        std::lock_guard<std::mutex> lock(mutex_);
        return released_ == submitted_;
    }

    // The writer hands in and takes out on one thread: there head() must
    // not wait for blocks that only it could submit.
    void single_thread_consumer() { wait_for_more_ = false; }

    void stop() noexcept {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        work_.notify_all();
        space_.notify_all();
        ready_.notify_all();
    }

private:
    struct Slot {
        Block block;
        int tasks = 0;  // coding tasks of the block: 0 when it carries a fault
        int taken = 0;  // tasks a worker has started
        int done = 0;   // tasks finished
    };

    Slot& slot(uint64_t seq) { return ring_[seq % ring_.size()]; }
    bool head_done() { return slot(released_).done == slot(released_).tasks; }

    void work() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            work_.wait(lock, [this] { return stopped_ || cursor_ < submitted_; });
            if (stopped_) return;
            Slot& s = slot(cursor_);
            if (s.taken == s.tasks) {  // nothing (left) to code in this block
                ++cursor_;
                continue;
            }
            const int task = s.taken++;
            if (s.taken == s.tasks) ++cursor_;
            lock.unlock();
            code_task(s.block, mode_, task);
            lock.lock();
            if (++s.done == s.tasks) ready_.notify_all();
        }
    }

    const int mode_;
    std::vector<Slot> ring_;
    std::vector<std::thread> threads_;
    bool wait_for_more_ = true;

    std::mutex mutex_;
    std::condition_variable work_;   // workers: a task to take, or stop
    std::condition_variable space_;  // producer: a free slot
    std::condition_variable ready_;  // consumer: the head block coded
    uint64_t submitted_ = 0;         // blocks handed in
    uint64_t cursor_ = 0;            // the block whose next task a worker takes
    uint64_t released_ = 0;          // blocks given back; the head is this one
    bool closed_ = false;
    bool stopped_ = false;
};

int file_write(void* context, const void* data, size_t size) {
    auto* f = static_cast<std::FILE*>(context);
    errno = 0;
    if (std::fwrite(data, 1, size, f) == size) return 0;
    return errno != 0 ? errno : EIO;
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
}  // namespace quarvel

using namespace quarvel;

// ---------------------------------------------------------------------------
// The writer.

struct quarvel_writer {
    quarvel_sink sink;
    std::FILE* file = nullptr;  // flushed by finish, when the sink is a FILE*
    quarvel_mode mode;
    uint64_t blocks = 0;        // blocks handed in
    quarvel_fault fault{};      // the first fault; kind NONE while none
    // One thread: the block being filled, and the block being coded.
    Block pending;
    Block coded;
    // More threads.
    std::unique_ptr<Workers> workers;
    Block* current = nullptr;   // the ring's block being filled

    bool failed() const { return fault.kind != QUARVEL_FAULT_NONE; }

    void start_block(Block& b) { b.reset(blocks + 1, blocks * FRAME_BLOCK_SIZE, -1); }

    // Writes a finished block's frame, or takes its fault.
    quarvel_status emit(Block& b) {
        if (b.fault.kind == QUARVEL_FAULT_NONE) {
            const int err = sink.write(sink.context, b.data, b.size);
            if (err == 0) return QUARVEL_OK;
            set_fault(b, QUARVEL_FAULT_WRITE_ERROR, QUARVEL_WRITE_ERROR);
            b.fault.error = err;
        }
        fault = b.fault;
        if (workers) workers->stop();
        return fault.status;
    }

    // One thread: codes in[0, n) and writes its frame.
    quarvel_status code_and_write(const uint8_t* in, size_t n) {
        start_block(coded);
        ++blocks;
        coded.input = in;
        coded.in_size = n;
        for (int t = 0; t < tasks_of(mode); ++t) code_task(coded, mode, t);
        finish_block(coded, mode);
        return emit(coded);
    }

    // More threads: writes the frames of the blocks coded at the head, and
    // waits for them unless !wait, until the ring has room for one more (or
    // is empty, when drain).
    quarvel_status write_coded(bool wait, bool drain) {
        while (!failed()) {
            Block* b = workers->head(wait);
            if (b == nullptr) break;
            const quarvel_status s = emit(*b);
            workers->release();
            if (s != QUARVEL_OK) return s;
            if (!drain) wait = false;
        }
        return fault.status;
    }

    quarvel_status submit_current() {
        current->input = current->in.data();
        ++blocks;
        workers->submit();
        current = nullptr;
        return write_coded(false, false);
    }

    quarvel_status write(const uint8_t* p, size_t n) {
        if (failed()) return fault.status;
        if (n == 0) return QUARVEL_OK;  // p may be null: no copy from it, not even of 0 bytes
        if (!workers) {
            if (pending.in_size > 0) {
                const size_t take = std::min(n, FRAME_BLOCK_SIZE - pending.in_size);
                std::memcpy(pending.in.data() + pending.in_size, p, take);
                pending.in_size += take;
                p += take;
                n -= take;
                if (pending.in_size < FRAME_BLOCK_SIZE) return QUARVEL_OK;
                pending.in_size = 0;
                if (code_and_write(pending.in.data(), FRAME_BLOCK_SIZE) != QUARVEL_OK) return fault.status;
            }
            // Whole blocks go out straight from the caller's bytes.
            for (; n >= FRAME_BLOCK_SIZE; p += FRAME_BLOCK_SIZE, n -= FRAME_BLOCK_SIZE)
                if (code_and_write(p, FRAME_BLOCK_SIZE) != QUARVEL_OK) return fault.status;
            if (n > 0) {
                std::memcpy(pending.in.data(), p, n);
                pending.in_size = n;
            }
            return QUARVEL_OK;
        }
        while (n > 0) {
            if (current == nullptr) {
                current = workers->acquire(false);
                if (current == nullptr) {
                    // The ring is full: the head's frame goes out first.
                    if (write_coded(true, false) != QUARVEL_OK) return fault.status;
                    continue;
                }
                start_block(*current);
                if (!current->in.reserve(FRAME_BLOCK_SIZE)) {
                    // The frames before this block go out first.
                    Block& failing = *current;
                    current = nullptr;
                    if (write_coded(true, true) != QUARVEL_OK) return fault.status;
                    set_fault(failing, QUARVEL_FAULT_OUT_OF_MEMORY, QUARVEL_OUT_OF_MEMORY);
                    fault = failing.fault;
                    workers->stop();
                    return fault.status;
                }
            }
            const size_t take = std::min(n, FRAME_BLOCK_SIZE - current->in_size);
            std::memcpy(current->in.data() + current->in_size, p, take);
            current->in_size += take;
            p += take;
            n -= take;
            if (current->in_size == FRAME_BLOCK_SIZE && submit_current() != QUARVEL_OK)
                return fault.status;
        }
        return QUARVEL_OK;
    }

    quarvel_status finish() {
        if (failed()) return fault.status;
        if (!workers) {
            if (pending.in_size > 0) {
                const size_t n = pending.in_size;
                pending.in_size = 0;
                if (code_and_write(pending.in.data(), n) != QUARVEL_OK) return fault.status;
            }
        } else {
            if (current != nullptr && current->in_size > 0 && submit_current() != QUARVEL_OK)
                return fault.status;
            if (write_coded(true, true) != QUARVEL_OK) return fault.status;
        }
        if (file != nullptr && (std::fflush(file) != 0 || std::ferror(file))) {
            fault = quarvel_fault{};
            fault.kind = QUARVEL_FAULT_WRITE_ERROR;
            fault.status = QUARVEL_WRITE_ERROR;
            fault.frame = blocks;
            fault.offset = blocks > 0 ? (blocks - 1) * FRAME_BLOCK_SIZE : 0;
            fault.order = -1;
            fault.error = errno != 0 ? errno : EIO;
        }
        return fault.status;
    }

    // Writes the frames of the full blocks handed in, then stops.
    void close() {
        if (!workers) return;
        if (!failed()) write_coded(true, true);
        workers->join();
    }
};

namespace {

quarvel_status make_writer(quarvel_writer** out, quarvel_sink sink, std::FILE* file,
                           quarvel_mode mode, unsigned threads) {
    if (out == nullptr || sink.write == nullptr || !valid_mode(mode)) return QUARVEL_INVALID_ARGUMENT;
    std::unique_ptr<quarvel_writer> w(new (std::nothrow) quarvel_writer);
    if (!w) return QUARVEL_OUT_OF_MEMORY;
    w->sink = sink;
    w->file = file;
    w->mode = mode;
    const unsigned n = quarvel_thread_count(threads);
    if (n == 1) {
        if (!w->pending.in.reserve(FRAME_BLOCK_SIZE)) return QUARVEL_OUT_OF_MEMORY;
    } else {
        try {
            w->workers = std::make_unique<Workers>(mode, n);
        } catch (const std::bad_alloc&) {
            return QUARVEL_OUT_OF_MEMORY;
        }
        w->workers->single_thread_consumer();
        if (!w->workers->start(n)) return QUARVEL_THREAD_ERROR;
    }
    *out = w.release();
    return QUARVEL_OK;
}

}  // namespace

// ---------------------------------------------------------------------------
// The reader.

namespace {

// What the reader's own thread shares with the reader: it may outlive the
// reader, left inside a read that does not return, so it holds all it
// touches, and the last of the two to let go of it deletes it.
struct ReaderCore {
    std::atomic<int> holders{1};

    static void let_go(ReaderCore* c) {
        if (c->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete c;
    }

    quarvel_source source;
    size_t max_block;
    std::unique_ptr<Workers> workers;  // null with one thread

    // The reading thread's hand-over, under io_mutex: whether it is inside
    // source.read, and whether the reader has gone (closing) and left it
    // there (abandoned), so that the thread releases the source itself.
    // Without a release the reader waits for the read instead.
    std::mutex io_mutex;
    bool in_read = false;
    bool closing = false;
    bool abandoned = false;

    // Where the next frame starts, its number from 1.
    uint64_t offset = 0;
    uint64_t index = 0;

    enum class Read { done, end, stopped };

    // One call of source.read, or stopped when the reader has gone.
    Read read_some(void* p, size_t n, size_t* got, int* err) {
        if (workers) {
            std::lock_guard<std::mutex> lock(io_mutex);
            if (closing) return Read::stopped;
            in_read = true;
        }
        *err = source.read(source.context, p, n, got);
        if (workers) {
            std::unique_lock<std::mutex> lock(io_mutex);
            in_read = false;
            if (abandoned) return Read::stopped;
        }
        return Read::done;
    }

    // Reads up to n bytes, fewer only at the end of the stream; *got says
    // how many. err receives the source's error.
    Read read_full(uint8_t* p, size_t n, size_t* got, int* err) {
        *got = 0;
        *err = 0;
        while (*got < n) {
            size_t k = 0;
            if (read_some(p + *got, n - *got, &k, err) == Read::stopped) return Read::stopped;
            if (*err != 0) return Read::done;
            if (k > n - *got) {  // more than asked: a broken source, not believed
                *err = EIO;
                return Read::done;
            }
            if (k == 0) break;
            *got += k;
        }
        return Read::done;
    }

    // Reads the next frame into b, checked as far as reading can check it:
    // a header cut short or claiming too long a payload, a payload cut short,
    // a block recording more than the limit all come back as b's fault,
    // found before anything is allocated at a size the frame names. Returns
    // end at the end of the stream (no byte where a frame would start).
    Read read_frame(Block& b) {
        b.reset(index + 1, offset, 0);
        uint8_t header[FRAME_HEADER_SIZE];
        size_t got = 0;
        int err = 0;
        if (read_full(header, sizeof header, &got, &err) == Read::stopped) return Read::stopped;
        if (err != 0) return read_error(b, err);
        if (got == 0) return Read::end;
        ++index;
        b.order = header[0] == 0 ? 0 : 1;
        b.fault.order = b.order;
        if (got < FRAME_HEADER_SIZE) {
            set_fault(b, QUARVEL_FAULT_TRUNCATED_HEADER, QUARVEL_CORRUPT);
            return Read::done;
        }
        const FrameHeader h = parse_frame_header(header);
        if (h.payload > FRAME_MAX_PAYLOAD) {
            set_fault(b, QUARVEL_FAULT_PAYLOAD_TOO_LONG, QUARVEL_CORRUPT);
            b.fault.size = h.payload;
            b.fault.expected = FRAME_MAX_PAYLOAD;
            return Read::done;
        }
        // The payload goes where its first byte falls in a page of the
        // stream: stdio reads a file in whole pages, so the kernel copies
        // page to page (see Bytes).
        const size_t shift = (offset + FRAME_HEADER_SIZE) % Bytes::PAGE;
        if (!b.in.reserve(shift + std::max<size_t>(h.payload, 1))) {
            set_fault(b, QUARVEL_FAULT_OUT_OF_MEMORY, QUARVEL_OUT_OF_MEMORY);
            return Read::done;
        }
        uint8_t* const payload = b.in.data() + shift;
        if (read_full(payload, h.payload, &got, &err) == Read::stopped) return Read::stopped;
        if (err != 0) return read_error(b, err);
        if (got < h.payload) {
            set_fault(b, QUARVEL_FAULT_TRUNCATED_PAYLOAD, QUARVEL_CORRUPT);
            return Read::done;
        }
        offset += FRAME_HEADER_SIZE + h.payload;
        b.input = payload;
        b.in_size = h.payload;
        if (h.payload < HEADER_SIZE) {
            set_fault(b, QUARVEL_FAULT_DAMAGED, QUARVEL_CORRUPT);
            return Read::done;
        }
        b.raw = load_u32le(payload);
        if (b.raw > max_block) {
            set_fault(b, QUARVEL_FAULT_BLOCK_TOO_LARGE, QUARVEL_BLOCK_TOO_LARGE);
            b.fault.size = b.raw;
            b.fault.expected = max_block;
        }
        return Read::done;
    }

    Read read_error(Block& b, int err) {
        set_fault(b, QUARVEL_FAULT_READ_ERROR, QUARVEL_READ_ERROR);
        b.fault.error = err;
        return Read::done;
    }

    // The reading thread: frames into the ring until the end, a fault, or
    // the reader's going.
    static void read_frames(ReaderCore* core) {
        struct Hold {
            ReaderCore* c;
            ~Hold() { let_go(c); }
        } hold{core};
        Workers& w = *core->workers;
        for (;;) {
            Block* b = w.acquire(true);
            if (b == nullptr) break;
            const Read r = core->read_frame(*b);
            if (r == Read::stopped) break;
            if (r == Read::end) {
                w.close();
                break;
            }
            const bool last = b->fault.kind != QUARVEL_FAULT_NONE;
            w.submit();
            if (last) {
                w.close();
                break;
            }
        }
        std::unique_lock<std::mutex> lock(core->io_mutex);
        if (core->abandoned) {
            lock.unlock();
            if (core->source.release != nullptr) core->source.release(core->source.context);
        }
    }
};

}  // namespace

struct quarvel_reader {
    ReaderCore* core = nullptr;
    std::thread thread;      // more threads: the reading thread
    quarvel_fault fault{};   // once returned by a read
    Block one;               // one thread: the frame read and decoded
    Block* held = nullptr;   // the block being delivered
    size_t delivered = 0;    // bytes of it delivered
    bool at_end = false;

    bool failed() const { return fault.kind != QUARVEL_FAULT_NONE; }

    // The next block, decoded; null at the end or on a fault.
    Block* next() {
        ReaderCore& c = *core;
        if (held != nullptr) {
            if (c.workers) c.workers->release();
            held = nullptr;
        }
        if (at_end || failed()) return nullptr;
        Block* b;
        if (!c.workers) {
            b = &one;
            b->trim();  // the block delivered last is done with
            const ReaderCore::Read r = c.read_frame(*b);
            if (r != ReaderCore::Read::done) {
                at_end = true;
                return nullptr;
            }
            if (b->fault.kind == QUARVEL_FAULT_NONE) code_task(*b, -1, 0);
            finish_block(*b, -1);
        } else {
            b = c.workers->head(true);
            if (b == nullptr) {
                at_end = true;
                return nullptr;
            }
        }
        if (b->fault.kind != QUARVEL_FAULT_NONE) {
            fault = b->fault;
            if (c.workers) {
                c.workers->release();
                c.workers->stop();
            }
            return nullptr;
        }
        held = b;
        delivered = 0;
        return b;
    }

    ~quarvel_reader() {
        if (core != nullptr) ReaderCore::let_go(core);
    }

    // The rest of the block being delivered, or of the next one with bytes.
    quarvel_status next_bytes(const uint8_t** p, size_t* n) {
        *p = nullptr;
        *n = 0;
        while (held == nullptr || delivered == held->size) {
            if (next() == nullptr) return fault.status;
            if (held->size > 0) break;
        }
        *p = held->data + delivered;
        *n = held->size - delivered;
        return QUARVEL_OK;
    }

    void close() {
        ReaderCore& c = *core;
        if (!c.workers) {
            if (c.source.release != nullptr) c.source.release(c.source.context);
            return;
        }
        c.workers->stop();
        bool abandon;
        {
            std::lock_guard<std::mutex> lock(c.io_mutex);
            c.closing = true;
            abandon = c.in_read && c.source.release != nullptr;
            c.abandoned = abandon;
        }
        // A read in progress may never return: with a release to call when
        // it does, the thread is left to finish it; any other wait ends at
        // once.
        if (abandon)
            thread.detach();
        else
            thread.join();
        c.workers->join();
        if (!abandon && c.source.release != nullptr) c.source.release(c.source.context);
    }
};

namespace quarvel {

FramePlace reader_place(const quarvel_reader* reader) {
    const Block& b = *reader->held;
    return FramePlace{b.fault.frame, b.fault.offset, b.fault.offset + FRAME_HEADER_SIZE + b.in_size,
                      b.order};
}

}  // namespace quarvel

namespace {

quarvel_status make_reader(quarvel_reader** out, quarvel_source source, unsigned threads,
                           size_t max_block) {
    if (out == nullptr || source.read == nullptr) return QUARVEL_INVALID_ARGUMENT;
    std::unique_ptr<quarvel_reader> r(new (std::nothrow) quarvel_reader);
    if (!r) return QUARVEL_OUT_OF_MEMORY;
    const unsigned n = quarvel_thread_count(threads);
    try {
        r->core = new ReaderCore;
        r->core->source = source;
        r->core->max_block = max_block == 0 ? QUARVEL_DEFAULT_MAX_BLOCK : max_block;
        if (n > 1) r->core->workers = std::make_unique<Workers>(-1, n);
    } catch (const std::bad_alloc&) {
        return QUARVEL_OUT_OF_MEMORY;
    }
    if (n > 1) {
        if (!r->core->workers->start(n)) return QUARVEL_THREAD_ERROR;
        try {
            r->core->holders.fetch_add(1, std::memory_order_relaxed);
            r->thread = std::thread(ReaderCore::read_frames, r->core);
        } catch (...) {
            r->core->holders.fetch_sub(1, std::memory_order_relaxed);
            r->core->workers->join();
            return QUARVEL_THREAD_ERROR;
        }
    }
    *out = r.release();
    return QUARVEL_OK;
}

// The fault of a writer or a reader, as quarvel_*_fault reports it.
template <class Coder>
quarvel_status report_fault(const Coder* coder, quarvel_fault* fault) {
    if (coder == nullptr) return QUARVEL_INVALID_ARGUMENT;
    if (fault != nullptr) *fault = coder->fault;
    return coder->fault.status;
}

template <class Coder>
void close_and_free(Coder* coder) {
    if (coder == nullptr) return;
    coder->close();
    delete coder;
}

}  // namespace

extern "C" {

unsigned quarvel_thread_count(unsigned threads) {
    if (threads == 0) {
#if defined(__linux__) && defined(CPU_COUNT)
        cpu_set_t set;
        if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
            threads = static_cast<unsigned>(CPU_COUNT(&set));
#endif
        if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    }
    return std::min(threads, QUARVEL_MAX_THREADS);
}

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
    reader->delivered += take;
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
    if (n > 0) reader->delivered += n;
    return s;
}

quarvel_status quarvel_reader_fault(const quarvel_reader* reader, quarvel_fault* fault) {
    return report_fault(reader, fault);
}

void quarvel_reader_free(quarvel_reader* reader) { close_and_free(reader); }

}  // extern "C"
