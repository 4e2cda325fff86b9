// The stream pipeline that the writer, the reader and the pumps all run.
//
// Blocks code independently, so the work of a stream is cut into slots
// that worker threads code side by side while one producer fills them and
// one consumer takes them out, both in stream order:
//
//   producer:  acquire() a free slot, fill it, submit()
//   workers:   code each submitted slot's tasks, earliest first
//   consumer:  head() the coded slot at the head, use it, release() it
//
// or, where filling a slot is only naming its blocks (a long write's
// blocks in the caller's buffer, a random source's blocks by offset), the
// workers claim and fill the free slots themselves (claim()), and the
// consumer only writes the frames in order and releases the slots: a slot
// then costs no wake-up on the way in, and one on the way out only when
// the consumer is asleep waiting for it.
//
// The direction is a policy: Encode (a slot is a group of consecutive
// blocks, coded into their frames; order 0 several blocks at once, the
// best order one more task per block) or Decode (a slot is a group of
// consecutive frames, decoded by one task). A ring of 2N slots (N + 2 of
// groups of blocks) bounds what is in flight with N workers, so memory
// does not grow with the stream. One thread is the same pipeline with no workers and a ring of one
// slot: submit() codes the slot on the spot, and head() claims and codes
// the next slot itself.
//
// Hand-offs are by bytes, not by frames: the reader groups small frames
// into one slot (see Decode), the encoder groups blocks, and the consumer
// codes the head slot itself when no worker has taken it yet, so that a
// stream of tiny frames is not one wake-up per frame.
#ifndef QUARVEL_PIPELINE_H
#define QUARVEL_PIPELINE_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "frame.h"
#include "quarvel.h"

namespace quarvel {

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
    // Buffers from this size on are placed on huge-page boundaries and
    // offered huge pages where the system has them: a reader's group of
    // order-0 frames fills several MiB, which in 4 KiB pages is a fault
    // every page on first touch, a fixed cost as large as a tenth of
    // decoding the group.
    static constexpr size_t HUGE_PAGE = size_t{2} << 20;

    uint8_t* data() const noexcept { return p_.get(); }
    size_t capacity() const noexcept { return cap_; }

    // Room for at least n bytes; growing does not keep the bytes held.
    // False when the memory cannot be had.
    bool reserve(size_t n) noexcept {
        if (n <= cap_) return true;
        p_.reset();
        cap_ = 0;
        uint8_t* const p = allocate(n);
        if (p == nullptr) return false;
        p_.reset(p);
        cap_ = n;
        return true;
    }
    void release() noexcept {
        p_.reset();
        cap_ = 0;
    }

private:
    static uint8_t* allocate(size_t n) noexcept;
    struct Free {
        void operator()(uint8_t* p) const noexcept;
    };
    std::unique_ptr<uint8_t, Free> p_;
    size_t cap_ = 0;
};

// A buffer larger than this is given back when its slot is done, so that a
// stream of ordinary blocks keeps ordinary buffers after one large block.
// (A reader's input buffers are never above it: one reading a slot's next
// frame may still write into a slot's buffer that a worker has finished.)
constexpr size_t MAX_KEPT_BUFFER = size_t{4} << 20;
static_assert(FRAME_BOUND <= MAX_KEPT_BUFFER, "every ordinary block keeps its buffers");

// One frame on its way through a stream.
struct Item {
    const uint8_t* input = nullptr;  // Encode: the block's bytes; Decode: the payload
    size_t in_size = 0;
    size_t out_at = 0;               // Decode: where its bytes start in the slot's out[0]
    uint32_t raw = 0;                // Decode: the length the block records
    uint64_t at = 0;                 // Encode from a random source: where the block is read
    int order = 0;                   // Decode: the frame's
    // What went wrong, where: frame, offset and order are always set, the
    // kind is NONE while nothing did.
    quarvel_fault fault{};
    // Once coded: the frame (Encode) or the decoded bytes (Decode).
    const uint8_t* data = nullptr;
    size_t size = 0;
    // Encode: how each of the block's tasks (an order each) came out, and
    // the payload it coded.
    quarvel_status coded[2] = {QUARVEL_OK, QUARVEL_OK};
    size_t payload[2] = {0, 0};

    void start(uint64_t frame, uint64_t offset, int fault_order) {
        *this = Item{};
        fault.frame = frame;
        fault.offset = offset;
        fault.order = fault_order;
    }
    bool failed() const { return fault.kind != QUARVEL_FAULT_NONE; }
};

// The most frames one slot holds. Small frames go to a slot together until
// their stream bytes reach GROUP_BYTES, or their decoded bytes the
// reader's limit.
constexpr size_t MAX_ITEMS = 512;
constexpr size_t GROUP_BYTES = size_t{128} << 10;

// The unit the pipeline hands around: Encode's one block, Decode's group
// of frames; items[0, count) are its frames.
struct Slot {
    Bytes in;       // bytes read into the ring: the blocks' input, or payloads
    Bytes out[1];   // Decode: every item's bytes
    // Encode: the frame of block j at order task t in frames[2 j + t],
    // sized once with items.
    std::vector<Bytes> frames;
    std::vector<Item> items;  // sized once, never reallocated
    size_t count = 0;
    size_t in_used = 0;   // bytes of in holding items' input
    size_t out_used = 0;  // Decode: bytes of out[0] the items' blocks take
    // Decode: where the slot's decoded bytes start among the stream's, as
    // the pipeline counts them (set when it is submitted); and, when they
    // are decoded straight into a read's buffer instead of out[0], where.
    uint64_t raw_at = 0;
    uint8_t* direct = nullptr;

    // Set by the pipeline: tasks to run, started, finished.
    int tasks = 0, taken = 0, done = 0;

    void empty() {
        count = 0;
        in_used = 0;
        out_used = 0;
        direct = nullptr;
    }
    void trim() {
        if (in.capacity() > MAX_KEPT_BUFFER) in.release();
        for (Bytes& b : out)
            if (b.capacity() > MAX_KEPT_BUFFER) b.release();
        for (Bytes& b : frames)
            if (b.capacity() > MAX_KEPT_BUFFER) b.release();
    }
};

// How many consecutive blocks one encoding slot codes in mode on `threads`
// threads: as many as the order-0 encoder in use codes at once (one for
// the scalar one, which gains nothing from more), and one at order 1,
// whose blocks code one by one anyway, on more than four threads, and in
// the best order on more than one thread.
size_t encode_group(quarvel_mode mode, unsigned threads);
constexpr size_t MAX_ENCODE_GROUP = 8;

// Encoding: a slot is a group of up to `group` consecutive blocks,
// items[0, count), each coded into its frame. Order 0 codes the group's
// blocks in one call (the vector encoders code them side by side); the
// best order codes them so as task 0 and each block at order 1 as one
// more task, which other workers take. With a random source, the task
// that codes a group first reads its blocks, each from its items[j].at,
// so that the workers read the input side by side; the group is then one
// task, which stops at the first short block (those after it stay empty).
struct Encode {
    quarvel_mode mode;
    quarvel_random_source source{};  // none: the producer fills each block
    size_t group = 1;

    static constexpr bool groups = false;
    bool reads() const { return source.read_at != nullptr; }
    int tasks(const Slot& s) const {
        if (s.count == 0 || s.items[0].failed()) return 0;
        if (reads()) return 1;
        return mode == QUARVEL_MODE_BEST ? 1 + static_cast<int>(s.count) : 1;
    }
    // Runs task `task` of s (reading the blocks first).
    void run(Slot& s, int task) const noexcept;
    // Once every task has run: each item's frame, up to the first fault.
    void finish(Slot& s) const noexcept;
    size_t items() const { return group; }
    size_t buffers() const { return 2 * group; }

private:
    // Codes the blocks of s before the first that failed at order 0, all
    // at once, into frames[2 j + t] as task t.
    void code_order0(Slot& s, int t) const noexcept;
    // Codes block j of s at order 1, as task t.
    void code_order1(Slot& s, size_t j, int t) const noexcept;
};

// Decoding: a slot is a group of frames, decoded in order by one task into
// out[0] (the reader has checked each frame's start); it stops at the
// first frame that fails, where the consumer stops too. The producer adds the
// frames one by one (publish) to an open slot; the consumer seals an open
// slot itself when it has waited LINGER for it, so that frames that
// trickle in, or a source that stalls, never keep a frame waiting.
struct Decode {
    static constexpr bool groups = true;
    int tasks(const Slot& s) const { return s.count > 0 && !s.items[0].failed() ? 1 : 0; }
    void run(Slot& s, int task) const noexcept;
    void finish(Slot&) const noexcept {}
    size_t items() const { return MAX_ITEMS; }
    size_t buffers() const { return 0; }
};

// Who fills the slots: the thread that also takes them out (the writer:
// head() must never wait for a slot only that thread could submit), or a
// thread of its own (the reader, the compress pump).
enum class Producer { consumer, own_thread };

template <class Policy>
class Pipeline {
public:
    // threads: 1 for no workers (every slot coded inside submit()).
    Pipeline(Policy policy, unsigned threads, Producer producer);
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;
    ~Pipeline() { join(); }

    const Policy& policy() const { return policy_; }
    bool threaded() const { return workers_ > 0; }
    // The threads that code: the workers and the consumer.
    size_t threads() const { return size_t{workers_} + 1; }
    size_t ring_size() const { return ring_.size(); }

    // Sets up the slots and starts the workers; false (none left running)
    // when memory or a thread cannot be had, with *status saying which.
    bool start(quarvel_status* status) noexcept;
    void join() noexcept;

    // The next slot to fill, emptied, in stream order; waits while the ring
    // is full, unless !wait. Null once stopped or closed, or when full.
    Slot* acquire(bool wait);
    // Groups: the acquired slot takes its item items[s.count], filled in,
    // whose input ends at in_end in s.in and whose block takes raw bytes of
    // out[0]. False when the consumer has sealed the slot meanwhile: the
    // item then goes to the next slot.
    bool publish(Slot& s, size_t in_end, size_t raw);
    // Hands the acquired slot to the workers (codes it here when there are
    // none), unless the consumer has sealed it already. A slot whose first
    // item carries a fault has nothing to code.
    void submit();
    // No slots after those submitted.
    void close();

    // Claiming: from now on whoever finds a free slot with nothing
    // submitted to code (a worker, or head() with none) fills it itself
    // with fill(context, slot, seq) (seq: the slot's number from 0, as
    // released() counts) and submits it, until fill returns false: then
    // the claims are over, and head() returns null once the slots before
    // are out. fill runs under the pipeline's lock: it only names what to
    // code (pointers, offsets), and the state it reads and moves is its
    // own while the claims last. No producer acquires meanwhile.
    using Fill = bool (*)(void* context, Slot& s, uint64_t seq);
    void claim(Fill fill, void* context);
    // Ends the claims, over or not (after a fault, say).
    void end_claims();

    // The coded slot at the head, finished (Policy::finish); waits for it
    // unless !wait, and codes it itself when no worker has begun. Null
    // when none is submitted (and, after close(), at the end), when !wait
    // and it is not coded yet, or once stopped.
    Slot* head(bool wait);
    // Gives the slot head() returned back to the ring.
    void release();
    // The sequence number (from 0) of the next slot head() returns.
    uint64_t released() const { return released_; }

    // Groups: the decoded bytes from raw_at (as Slot::raw_at counts them)
    // on go to out[0, size): a slot that lies wholly inside and that no
    // one has begun is decoded there instead of into its out[0] (and its
    // direct set), until end_direct(), which waits for every such slot
    // being decoded. The consumer, delivering in order, then finds the
    // bytes of those slots in place.
    void direct(uint8_t* out, uint64_t raw_at, size_t size);
    void end_direct();
    // Where the head slot's bytes start, as Slot::raw_at counts them (the
    // consumer's to ask: only its release() moves it).
    uint64_t head_raw() const { return released_raw_; }

    // Ends it all: workers finish the task in hand and quit; acquire() and
    // head() return null from then on.
    void stop() noexcept;

    // A worker thread's loop.
    void work();

private:
    Slot& slot(uint64_t seq) { return ring_[seq % ring_.size()]; }
    // Submits the open slot: wakes workers for its tasks when
    // wake_workers, and, when it was claimed, leaves the first task to
    // the one that claimed it.
    void seal(std::unique_lock<std::mutex>& lock, bool wake_workers, bool claimed);
    // Runs task `task` of s (taken under the lock) with the lock released.
    void run(std::unique_lock<std::mutex>& lock, uint64_t seq, int task);
    // The ring's size.
    size_t ring_slots() const;
    // Whether a slot may be claimed now.
    bool claimable() const { return fill_ != nullptr && submitted_ - released_ < ring_.size(); }
    // Fills and seals the next slot by the claims; false when they are over.
    bool claim_next(std::unique_lock<std::mutex>& lock);

    const Policy policy_;
    const unsigned workers_;
    const Producer producer_;
    std::vector<Slot> ring_;
    std::vector<std::thread> threads_;

    std::mutex mutex_;
    std::condition_variable work_;   // workers: a task to take, or stop
    std::condition_variable space_;  // producer: a free slot
    std::condition_variable ready_;  // consumer: the head slot coded
    uint64_t submitted_ = 0;         // slots handed in
    uint64_t cursor_ = 0;            // the slot whose next task a worker takes
    uint64_t released_ = 0;          // slots given back; the head is this one
    uint64_t sealed_raw_ = 0;        // decoded bytes of the slots submitted
    uint64_t released_raw_ = 0;      // and of those given back
    uint8_t* direct_out_ = nullptr;  // direct(): the window, while open
    uint64_t direct_at_ = 0;
    size_t direct_size_ = 0;
    unsigned direct_running_ = 0;    // slots being decoded into it
    bool open_ = false;              // slot(submitted_) is acquired, not yet submitted
    bool closed_ = false;
    bool stopped_ = false;
    unsigned idle_ = 0;              // workers waiting for a task or a slot to claim
    Fill fill_ = nullptr;            // claim(): while the claims last
    void* fill_context_ = nullptr;
};

// How long a consumer waits for an open group before it seals it.
constexpr auto LINGER = std::chrono::milliseconds(1);

extern template class Pipeline<Encode>;
extern template class Pipeline<Decode>;

// A source read from a thread of its own, which the owner may leave inside
// a read that never returns. One state machine under one mutex says who
// releases the source:
//
//   idle ──read()──▶ reading ──source returns──▶ idle
//   idle ──close()──▶ closed        the owner waits for the thread (it
//                                   reads no more), then releases
//   reading ──close()──▶ closed     without a release: likewise, once the
//                                   read in progress returns
//   reading ──close()──▶ abandoned  with a release: the owner leaves at
//                                   once; the read returns into abandoned,
//                                   and the thread releases as it ends
//
// read() in closed or abandoned is stopped without calling the source, so
// release, called exactly once, always follows the last read.
enum class Read { done, end, stopped };

class SourceGate {
public:
    explicit SourceGate(quarvel_source source) : source_(source) {}

    // One call of source.read, or stopped once closed. A source that
    // reports more bytes than asked for is a read error (EIO), not
    // believed.
    Read read(void* p, size_t n, size_t* got, int* err);
    // Reads up to n bytes, fewer only at the end of the stream.
    Read read_full(uint8_t* p, size_t n, size_t* got, int* err);

    // The owner's: closes the gate. True when the reading thread was left
    // inside a read and will release the source itself (then detach it);
    // false when the owner must join the thread and call release_source().
    bool close();
    // The reading thread's, as it ends.
    void thread_done();
    void release_source();
    const quarvel_source& source() const { return source_; }

private:
    enum class State { idle, reading, closed, abandoned };
    const quarvel_source source_;
    std::mutex mutex_;
    State state_ = State::idle;
};

// The frame whose decoded block a reader delivers now: its number from 1,
// where it starts and ends in the stream, and its order.
struct FramePlace {
    uint64_t frame;
    uint64_t offset;
    uint64_t end;
    int order;
};
FramePlace reader_place(const quarvel_reader* reader);

// quarvel_reader_create_random's reader; with read_ahead, frames are read
// ahead of the caller with one thread too (for a reader that takes the
// whole stream from a source whose reads never stall).
quarvel_status make_random_reader(quarvel_reader** reader, quarvel_random_source source,
                                  const quarvel_index* index, unsigned threads, size_t max_block,
                                  bool read_ahead);

// The writer's block being filled ends here, as at quarvel_writer_finish,
// but the frames before are not waited for: the next byte written starts
// a frame (the byte planes of quarvel_stream_compress each start one).
quarvel_status writer_cut(quarvel_writer* writer);

// quarvel_writer_fault / quarvel_reader_fault: the first fault, and its
// status.
template <class Coder>
quarvel_status report_fault(const Coder* coder, quarvel_fault* fault) {
    if (coder == nullptr) return QUARVEL_INVALID_ARGUMENT;
    if (fault != nullptr) *fault = coder->fault;
    return coder->fault.status;
}

// quarvel_writer_free / quarvel_reader_free; a null one is ignored.
template <class Coder>
void close_and_free(Coder* coder) {
    if (coder == nullptr) return;
    coder->close();
    delete coder;
}

// A fault that only says how a call ended, with no place.
inline quarvel_fault status_fault(quarvel_status status) {
    quarvel_fault f{};
    f.status = status;
    if (status == QUARVEL_OUT_OF_MEMORY) f.kind = QUARVEL_FAULT_OUT_OF_MEMORY;
    return f;
}

}  // namespace quarvel

#endif  // QUARVEL_PIPELINE_H
