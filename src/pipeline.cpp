// The stream pipeline: the two directions' tasks, the ring and its workers,
// and the gate of a source read on a thread of its own.
#include "pipeline.h"

#include "batch.h"
#include "order0_encode.h"
#include "order0_encode_lanes.h"
#include "order0_multi.h"
#include "sources.h"

#include <algorithm>
#include <cerrno>

#include <cstdint>
#include <cstdlib>

#if defined(__linux__)
#include <sched.h>
#include <sys/mman.h>
#endif

namespace quarvel {

uint8_t* Bytes::allocate(size_t n) noexcept {
    const size_t align = n >= HUGE_PAGE ? HUGE_PAGE : PAGE;
    if (n > SIZE_MAX - align) return nullptr;
    const size_t size = (n + align - 1) / align * align;
    void* const p = std::aligned_alloc(align, size);
#if defined(MADV_HUGEPAGE)
    // Only the huge pages the n bytes fill: one that the buffer's end would
    // only touch stays in small pages, so that memory is what it was. And
    // only advice: without huge pages the buffer is an ordinary one.
    if (p != nullptr && align == HUGE_PAGE) madvise(p, n / HUGE_PAGE * HUGE_PAGE, MADV_HUGEPAGE);
#endif
    return static_cast<uint8_t*>(p);
}

void Bytes::Free::operator()(uint8_t* p) const noexcept { std::free(p); }

size_t encode_group(quarvel_mode mode, unsigned threads) {
    if (mode_value(mode) == QUARVEL_MODE_ORDER1) return 1;
    // The best order with threads: its order-0 trials are the smaller part
    // of its work, and a group's second frames double what the ring's
    // slots take; the workers code more, side by side, with one block a
    // slot than with groups whose fresh pages they fault in at once.
    if (mode_value(mode) == QUARVEL_MODE_BEST && threads > 1) return 1;
    // Above four threads a group a worker puts eight blocks a worker in
    // flight, 136 at 15 threads against 30 of single blocks: the tool
    // compressing a file to a file, bound by its writes by then, measured
    // about a tenth slower at 8 to 15 threads with groups, and level with
    // single blocks. Where the lanes pay (one to four threads) it was 1.2
    // to 1.6 times faster.
    if (threads > 4) return 1;
    switch (current_o0_encoder()) {
        case O0Encoder::avx512: return ENC_AVX512_BLOCKS;
        case O0Encoder::avx2: return ENC_AVX2_BLOCKS;
        case O0Encoder::scalar: break;
    }
    return 1;
}
static_assert(ENC_AVX512_BLOCKS <= MAX_ENCODE_GROUP && ENC_AVX2_BLOCKS <= MAX_ENCODE_GROUP,
              "a group is at most what a slot is sized for");
static_assert(MAX_ENCODE_GROUP * FRAME_BLOCK_SIZE <= MAX_KEPT_BUFFER, "a group's input buffer is kept");

namespace {

// The blocks of s that can be coded: those before the first that failed
// before coding (a read error), which ends the slot.
size_t codable(const Slot& s) {
    size_t n = 0;
    while (n < s.count && !s.items[n].failed()) ++n;
    return n;
}

}  // namespace

void Encode::run(Slot& s, int task) const noexcept {
    if (reads()) {
        // The group's blocks, read one after another into the slot; a short
        // one is the input's last, and the blocks after it are left empty.
        if (!s.in.reserve(s.count * FRAME_BLOCK_SIZE)) {
            set_fault(s.items[0].fault, QUARVEL_FAULT_OUT_OF_MEMORY, QUARVEL_OUT_OF_MEMORY);
            return;
        }
        bool ended = false;
        for (size_t j = 0; j < s.count && !ended; ++j) {
            Item& it = s.items[j];
            uint8_t* const to = s.in.data() + j * FRAME_BLOCK_SIZE;
            size_t got = 0;
            if (const int err = read_full_at(source, it.at, to, FRAME_BLOCK_SIZE, &got)) {
                // None of the block's bytes goes out: the fault is the block's.
                set_fault(it.fault, QUARVEL_FAULT_READ_ERROR, QUARVEL_READ_ERROR);
                it.fault.error = err;
                break;
            }
            it.input = to;
            it.in_size = got;
            ended = got < FRAME_BLOCK_SIZE;
        }
        for (int t = 0; t < tasks_of(mode); ++t) {
            if (task_order(mode, t) == 0) {
                code_order0(s, t);
            } else {
                for (size_t j = 0, n = codable(s); j < n; ++j) code_order1(s, j, t);
            }
        }
        return;
    }
    if (task > 0) {
        code_order1(s, static_cast<size_t>(task - 1), 1);  // the best order's order-1 trials
    } else if (task_order(mode, 0) == 0) {
        code_order0(s, 0);
    } else {
        for (size_t j = 0, n = codable(s); j < n; ++j) code_order1(s, j, 0);
    }
}

void Encode::code_order0(Slot& s, int t) const noexcept {
    O0EncodeJob jobs[MAX_ENCODE_GROUP];
    size_t index[MAX_ENCODE_GROUP];
    size_t n = 0;
    for (size_t j = 0, end = codable(s); j < end; ++j) {
        Item& it = s.items[j];
        // A random source's blocks past its end hold nothing to code.
        if (it.in_size == 0 && reads()) continue;
        const size_t need = QUARVEL_FRAME_BOUND(it.in_size);
        Bytes& b = s.frames[2 * j + static_cast<size_t>(t)];
        if (!b.reserve(need)) {
            it.coded[t] = QUARVEL_OUT_OF_MEMORY;
            continue;
        }
        jobs[n] = O0EncodeJob{it.input, static_cast<uint32_t>(it.in_size), b.data() + FRAME_HEADER_SIZE,
                              need - FRAME_HEADER_SIZE, Status::ok, 0, 0};
        index[n++] = j;
    }
    encode_O0_blocks(jobs, n);
    for (size_t k = 0; k < n; ++k) {
        Item& it = s.items[index[k]];
        it.coded[t] = to_public(jobs[k].status);
        if (jobs[k].status == Status::ok) it.payload[t] = jobs[k].out_len;
    }
}

void Encode::code_order1(Slot& s, size_t j, int t) const noexcept {
    Item& it = s.items[j];
    if (it.failed() || (it.in_size == 0 && reads())) return;
    const size_t need = QUARVEL_FRAME_BOUND(it.in_size);
    Bytes& b = s.frames[2 * j + static_cast<size_t>(t)];
    if (!b.reserve(need)) {
        it.coded[t] = QUARVEL_OUT_OF_MEMORY;
        return;
    }
    it.coded[t] = code_frame_task(it.input, it.in_size, mode, t, b.data(), need, &it.payload[t]);
}

void Encode::finish(Slot& s) const noexcept {
    for (size_t j = 0; j < s.count; ++j) {
        Item& it = s.items[j];
        if (it.failed()) return;  // met before coding: the slot ends here
        if (it.in_size == 0 && reads()) {
            it.data = nullptr;
            it.size = 0;
            continue;
        }
        for (int t = 0; t < tasks_of(mode); ++t) {
            if (it.coded[t] != QUARVEL_OK) {
                // Only working tables or buffers can fail to code a block.
                set_fault(it.fault, QUARVEL_FAULT_OUT_OF_MEMORY, it.coded[t]);
                return;
            }
        }
        uint8_t* const frames[2] = {s.frames[2 * j].data(), s.frames[2 * j + 1].data()};
        const int pick = finish_frame(mode, frames, it.payload);
        if (pick < 0) {
            set_fault(it.fault, QUARVEL_FAULT_FRAME_TOO_LONG, QUARVEL_OUTPUT_TOO_SMALL,
                      it.payload[chosen_task(mode, it.payload)], FRAME_MAX_PAYLOAD);
            return;
        }
        it.data = frames[pick];
        it.size = FRAME_HEADER_SIZE + it.payload[pick];
    }
}

void Decode::run(Slot& s, int) const noexcept {
    // The out[0] of every item at once; a group of small frames is never
    // above the reader's limit in all. The first item that fails ends what
    // the consumer delivers (count is the producer's, and stays).
    if (s.direct == nullptr && !s.out[0].reserve(std::max<size_t>(s.out_used, 1))) {
        set_fault(s.items[0].fault, QUARVEL_FAULT_OUT_OF_MEMORY, QUARVEL_OUT_OF_MEMORY);
        return;
    }
    uint8_t* const out = s.direct != nullptr ? s.direct : s.out[0].data();
    // The frames before the first that failed in reading, decoded as
    // batches (several order-0 blocks at once in vector lanes where the CPU
    // has them, order-1 blocks two at a time), then judged in stream order: the first fault ends the
    // group, as if each frame had been decoded after the one before.
    size_t readable = 0;
    while (readable < s.count && !s.items[readable].failed()) ++readable;
    constexpr size_t BATCH = 48;
    BatchBlock batch[BATCH];
    for (size_t at = 0; at < readable; at += BATCH) {
        const size_t n = std::min(BATCH, readable - at);
        for (size_t k = 0; k < n; ++k) {
            const Item& it = s.items[at + k];
            batch[k] = BatchBlock{it.input, static_cast<uint32_t>(it.in_size), it.order, out + it.out_at,
                                  it.raw, Status::ok, 0, 0, 0};
        }
        decode_blocks(batch, n);
        for (size_t k = 0; k < n; ++k) {
            Item& it = s.items[at + k];
            size_t size = 0;
            if (payload_result(batch[k].status, batch[k].out_len, batch[k].block_len, it.in_size, &size,
                               &it.fault) != QUARVEL_OK)
                return;
            it.data = batch[k].out;
            it.size = size;
        }
    }
}

namespace {

// A worker's entry point, of a type local to this file, so that the thread
// machinery instantiated for it is not exported from the shared library.
template <class Policy>
struct WorkerLoop {
    Pipeline<Policy>* pipeline;
    void operator()() const { pipeline->work(); }
};

}  // namespace

template <class Policy>
Pipeline<Policy>::Pipeline(Policy policy, unsigned threads, Producer producer)
    : policy_(policy), workers_(threads > 1 ? threads : 0), producer_(producer) {}

template <class Policy>
size_t Pipeline<Policy>::ring_slots() const {
    if (workers_ == 0) return 1;
    // Slots of one block or one group of frames: two a worker, so that a
    // worker finding the head slow still has one to code. Groups of blocks
    // take a worker long enough that one slot more than the workers and
    // the head keeps them busy, and memory (fresh pages, faulted in by
    // every worker at once) is what their slots cost.
    if (!Policy::groups && policy_.items() > 1) return size_t{workers_} + 2;
    return 2 * size_t{workers_};
}

template <class Policy>
bool Pipeline<Policy>::start(quarvel_status* status) noexcept {
    try {
        ring_.resize(ring_slots());
        for (Slot& s : ring_) {
            s.items.resize(policy_.items());
            s.frames.resize(policy_.buffers());
        }
    } catch (const std::bad_alloc&) {
        *status = QUARVEL_OUT_OF_MEMORY;
        return false;
    }
    try {
        for (unsigned i = 0; i < workers_; ++i) threads_.emplace_back(WorkerLoop<Policy>{this});
    } catch (...) {
        join();
        *status = QUARVEL_THREAD_ERROR;
        return false;
    }
    return true;
}

template <class Policy>
void Pipeline<Policy>::join() noexcept {
    stop();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
}

template <class Policy>
Slot* Pipeline<Policy>::acquire(bool wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto has_room = [this] { return stopped_ || closed_ || submitted_ - released_ < ring_.size(); };
    if (wait)
        space_.wait(lock, has_room);
    else if (!has_room())
        return nullptr;
    if (stopped_ || closed_) return nullptr;
    Slot& s = slot(submitted_);
    s.empty();
    open_ = true;
    return &s;
}

template <class Policy>
bool Pipeline<Policy>::publish(Slot& s, size_t in_end, size_t raw) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_ || &s != &slot(submitted_)) return false;
    ++s.count;
    s.in_used = in_end;
    s.out_used += raw;
    // A consumer waiting for this group (the head) may seal it now.
    if (s.count == 1 && released_ == submitted_) ready_.notify_all();
    return true;
}

template <class Policy>
void Pipeline<Policy>::seal(std::unique_lock<std::mutex>& lock, bool wake_workers, bool claimed) {
    const uint64_t seq = submitted_;
    Slot& s = slot(seq);
    s.tasks = policy_.tasks(s);
    s.taken = 0;
    s.done = 0;
    s.raw_at = sealed_raw_;
    sealed_raw_ += s.out_used;
    ++submitted_;
    open_ = false;
    if (workers_ == 0) {
        while (s.taken < s.tasks) run(lock, seq, s.taken++);
        return;
    }
    // The consumer waits for this slot only when it is the head: a slot
    // behind the head wakes no one. A claimed slot wakes no one either for
    // its first task, which the one that claimed it takes at once.
    const bool first_taken = claimed && s.tasks > 0;
    if (seq == released_ && !first_taken) ready_.notify_all();
    if (!wake_workers) return;
    // One waiting worker per task: waking them all would have them queue
    // on the mutex for one task.
    const unsigned others = static_cast<unsigned>(s.tasks - (first_taken ? 1 : 0));
    for (unsigned t = 0; t < others && t < idle_; ++t) work_.notify_one();
}

template <class Policy>
void Pipeline<Policy>::submit() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (open_) seal(lock, true, false);
}

template <class Policy>
void Pipeline<Policy>::claim(Fill fill, void* context) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    fill_ = fill;
    fill_context_ = context;
    work_.notify_all();
}

template <class Policy>
void Pipeline<Policy>::end_claims() {
    std::lock_guard<std::mutex> lock(mutex_);
    fill_ = nullptr;
    fill_context_ = nullptr;
}

template <class Policy>
bool Pipeline<Policy>::claim_next(std::unique_lock<std::mutex>& lock) {
    Slot& s = slot(submitted_);
    s.empty();
    if (!fill_(fill_context_, s, submitted_)) {
        fill_ = nullptr;
        fill_context_ = nullptr;
        // A consumer waiting for the head learns that none comes.
        ready_.notify_all();
        return false;
    }
    open_ = true;
    seal(lock, true, true);
    return true;
}

template <class Policy>
void Pipeline<Policy>::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    ready_.notify_all();
    space_.notify_all();
}

template <class Policy>
Slot* Pipeline<Policy>::head(bool wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    bool lingered = false;
    for (;;) {
        if (stopped_) return nullptr;
        if (released_ < submitted_) {
            Slot& s = slot(released_);
            if (s.done == s.tasks) break;
            if (s.taken < s.tasks && wait) {
                // No worker has begun it: the consumer, which would only
                // wait for it, codes it itself.
                run(lock, released_, s.taken++);
                continue;
            }
            if (!wait) return nullptr;
            ready_.wait(lock);
            continue;
        }
        if (fill_ != nullptr) {
            // Nothing in flight while the claims last: the consumer, which
            // would only wait, claims the next slot and codes it itself
            // (with no workers, always).
            if (!wait) return nullptr;
            claim_next(lock);
            continue;
        }
        if (closed_ || !wait || producer_ == Producer::consumer) return nullptr;
        if (Policy::groups && open_ && slot(submitted_).count > 0) {
            if (lingered) {
                seal(lock, false, false);  // and code it, above
                continue;
            }
            lingered = ready_.wait_for(lock, LINGER) == std::cv_status::timeout;
        } else {
            ready_.wait(lock);
        }
    }
    Slot& s = slot(released_);
    lock.unlock();
    policy_.finish(s);
    return &s;
}

template <class Policy>
void Pipeline<Policy>::release() {
    std::lock_guard<std::mutex> lock(mutex_);
    Slot& s = slot(released_);
    released_raw_ += s.out_used;
    s.trim();
    ++released_;
    space_.notify_all();
    // A worker that found the ring full waits to claim the slot now free.
    if (fill_ != nullptr && idle_ > 0) work_.notify_one();
}

template <class Policy>
void Pipeline<Policy>::stop() noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    work_.notify_all();
    space_.notify_all();
    ready_.notify_all();
}

template <class Policy>
void Pipeline<Policy>::direct(uint8_t* out, uint64_t raw_at, size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    direct_out_ = out;
    direct_at_ = raw_at;
    direct_size_ = size;
}

template <class Policy>
void Pipeline<Policy>::end_direct() {
    std::unique_lock<std::mutex> lock(mutex_);
    direct_out_ = nullptr;
    ready_.wait(lock, [this] { return direct_running_ == 0; });
}

template <class Policy>
void Pipeline<Policy>::run(std::unique_lock<std::mutex>& lock, uint64_t seq, int task) {
    Slot& s = slot(seq);
    // A group's one task, begun while a read's buffer is open to it and
    // wholly inside: decoded there.
    const bool direct = Policy::groups && direct_out_ != nullptr && s.tasks == 1 && s.raw_at >= direct_at_ &&
                        s.raw_at - direct_at_ < direct_size_ &&
                        s.out_used <= direct_size_ - (s.raw_at - direct_at_);
    if (direct) {
        s.direct = direct_out_ + (s.raw_at - direct_at_);
        ++direct_running_;
    }
    lock.unlock();
    policy_.run(s, task);
    lock.lock();
    if (direct && --direct_running_ == 0) ready_.notify_all();
    if (++s.done == s.tasks && seq == released_) ready_.notify_all();
}

template <class Policy>
void Pipeline<Policy>::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // Slots the consumer coded itself may have left the ring already.
        if (cursor_ < released_) cursor_ = released_;
        if (!(stopped_ || cursor_ < submitted_ || claimable())) {
            ++idle_;
            work_.wait(lock, [this] { return stopped_ || cursor_ < submitted_ || claimable(); });
            --idle_;
        }
        if (stopped_) return;
        if (cursor_ < released_) continue;
        if (cursor_ >= submitted_) {
            // Every submitted task is taken: the worker claims the next
            // slot, and takes its first task on the next turn.
            claim_next(lock);
            continue;
        }
        Slot& s = slot(cursor_);
        if (s.taken == s.tasks) {  // nothing (left) to code in this slot
            ++cursor_;
            continue;
        }
        const uint64_t seq = cursor_;
        const int task = s.taken++;
        if (s.taken == s.tasks) ++cursor_;
        run(lock, seq, task);
    }
}

template class Pipeline<Encode>;
template class Pipeline<Decode>;

Read SourceGate::read(void* p, size_t n, size_t* got, int* err) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ != State::idle) return Read::stopped;
        state_ = State::reading;
    }
    size_t k = 0;
    *err = source_.read(source_.context, p, n, &k);
    if (*err == 0 && k > n) *err = EIO;  // more than asked: a broken source, not believed
    *got = *err == 0 ? k : 0;
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == State::abandoned) return Read::stopped;
    if (state_ == State::reading) state_ = State::idle;
    return Read::done;
}

Read SourceGate::read_full(uint8_t* p, size_t n, size_t* got, int* err) {
    *got = 0;
    *err = 0;
    while (*got < n) {
        size_t k = 0;
        if (read(p + *got, n - *got, &k, err) == Read::stopped) return Read::stopped;
        if (*err != 0 || k == 0) break;
        *got += k;
    }
    return Read::done;
}

bool SourceGate::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool abandon = state_ == State::reading && source_.release != nullptr;
    state_ = abandon ? State::abandoned : State::closed;
    return abandon;
}

void SourceGate::thread_done() {
    bool release;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        release = state_ == State::abandoned;
    }
    if (release) release_source();
}

void SourceGate::release_source() {
    if (source_.release != nullptr) source_.release(source_.context);
}

}  // namespace quarvel

extern "C" unsigned quarvel_thread_count(unsigned threads) {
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
