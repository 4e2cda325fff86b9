// quarvel.hpp: the C++ layer over quarvel.h. Requires C++17; header only,
// over the C functions of the library.
//
//   quarvel::compress / quarvel::decompress   one block in, an owning buffer out
//   quarvel::ByteView                         what they take: any contiguous bytes,
//                                             or a pointer and a length
//   quarvel::FrameWriter / quarvel::FrameReader
//                                             the command-line tool's frame stream
//                                             over std::ostream/std::istream or FILE*,
//                                             on one thread or several
//
// Failures are exceptions: quarvel::Error carries the status of a block or
// frame that cannot be coded, std::ios_base::failure reports a stream that
// cannot be read or written, std::bad_alloc a result buffer that cannot be
// allocated, std::system_error threads that cannot be started. Every
// function is thread-safe on the terms of quarvel.h; a FrameWriter or
// FrameReader is used by one thread at a time.
//
// A frame stream is what the tool writes and reads: the input cut into
// blocks of FRAME_BLOCK_SIZE bytes (the last one may be shorter), each as
// one frame
//
//   offset 0   order, 1 byte: 0 for order 0, 1 for order 1 (a reader takes
//              any value but 0 as order 1)
//   offset 1   payload length, u32 little-endian, at most MAX_FRAME_PAYLOAD
//   offset 5   the payload: one compressed block
//
// with nothing before, between or after the frames. An empty input is an
// empty stream.
//
// Blocks code independently, so a writer or reader given more than one
// thread codes several blocks at once (std::thread; with glibc before 2.34
// link with -pthread) and still writes, or delivers, exactly the bytes of
// one thread.
#ifndef QUARVEL_HPP
#define QUARVEL_HPP

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <istream>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

#include "quarvel.h"

namespace quarvel {

// Bytes of input per frame.
constexpr size_t FRAME_BLOCK_SIZE = 262144;
// Longest payload a frame may carry: no block of FRAME_BLOCK_SIZE bytes
// compresses to more at either order.
constexpr uint32_t MAX_FRAME_PAYLOAD = 473400;
constexpr size_t FRAME_HEADER_SIZE = 5;
// Largest block a FrameReader decodes unless told otherwise: the tool's own
// limit, 2^31 - 1 bytes.
constexpr size_t MAX_FRAME_BLOCK = 0x7FFFFFFF;

// A block that cannot be compressed or decompressed, or a frame stream that
// is damaged; status() says which.
class Error : public std::runtime_error {
public:
    explicit Error(quarvel_status status)
        : std::runtime_error(std::string("quarvel: ") + quarvel_status_name(status)),
          status_(status) {}
    Error(quarvel_status status, const std::string& detail)
        : std::runtime_error(std::string("quarvel: ") + detail), status_(status) {}
    quarvel_status status() const noexcept { return status_; }

private:
    quarvel_status status_;
};

namespace detail {

// A contiguous container of byte-sized elements: std::vector<uint8_t>,
// std::string, std::string_view, std::array, std::span (C++20), ... Plain
// arrays are left out: a string literal would bring its terminator along.
template <class C, class = void>
struct is_byte_container : std::false_type {};
template <class C>
struct is_byte_container<C, std::void_t<decltype(std::data(std::declval<const C&>())),
                                        decltype(std::size(std::declval<const C&>()))>>
    : std::bool_constant<!std::is_array_v<C> &&
                         sizeof(*std::data(std::declval<const C&>())) == 1> {};

}  // namespace detail

// A read-only run of bytes it does not own: from a pointer and a length, or
// from any contiguous container of byte-sized elements.
class ByteView {
public:
    constexpr ByteView() noexcept = default;
    ByteView(const void* data, size_t size) noexcept
        : data_(static_cast<const uint8_t*>(data)), size_(size) {}
    template <class C, std::enable_if_t<detail::is_byte_container<C>::value, int> = 0>
    ByteView(const C& bytes) noexcept : ByteView(std::data(bytes), std::size(bytes)) {}

    const uint8_t* data() const noexcept { return data_; }
    size_t size() const noexcept { return size_; }

private:
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

namespace detail {

inline void check(quarvel_status status) {
    if (status != QUARVEL_OK) throw Error(status);
}

}  // namespace detail

// The compressed block of in at order (0 for order 0, any other value for
// order 1), byte for byte what quarvel_compress writes. Throws Error with
// QUARVEL_INPUT_TOO_LARGE above QUARVEL_MAX_INPUT bytes or
// QUARVEL_OUT_OF_MEMORY; std::bad_alloc when the result cannot be allocated.
// An empty input gives the small block of an empty input.
inline std::vector<uint8_t> compress(ByteView in, int order) {
    const size_t bound = quarvel_compress_bound(in.size(), order);
    if (bound == 0) throw Error(QUARVEL_INPUT_TOO_LARGE);
    // Coded into a scratch buffer of the bound, then copied out, so that the
    // result holds exactly the block and no unused capacity.
    std::vector<uint8_t> scratch(bound);
    size_t len = 0;
    detail::check(quarvel_compress(in.data(), in.size(), scratch.data(), bound, &len, order));
    return std::vector<uint8_t>(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(len));
}

inline std::vector<uint8_t> compress(const void* data, size_t size, int order) {
    return compress(ByteView(data, size), order);
}

// The length block decodes to, as it records it (see quarvel_block_raw_length):
// check it before decompress to refuse a block larger than you will hold.
// Throws Error with QUARVEL_CORRUPT when block is shorter than 4 bytes.
inline size_t raw_length(ByteView block) {
    size_t raw = 0;
    detail::check(quarvel_block_raw_length(block.data(), block.size(), &raw));
    return raw;
}

// The decoded bytes of one block compressed at order. Throws Error with
// QUARVEL_CORRUPT for a truncated or damaged block or QUARVEL_OUT_OF_MEMORY;
// std::bad_alloc when the result (of the recorded length, up to 4 GiB)
// cannot be allocated. The block of an empty input gives an empty vector.
inline std::vector<uint8_t> decompress(ByteView block, int order) {
    std::vector<uint8_t> out(raw_length(block));
    size_t len = 0;
    detail::check(
        quarvel_decompress(block.data(), block.size(), out.data(), out.size(), &len, order));
    return out;
}

inline std::vector<uint8_t> decompress(const void* data, size_t size, int order) {
    return decompress(ByteView(data, size), order);
}

namespace detail {

// One end of a frame stream: a std::ostream/std::istream or a FILE*,
// neither owned. A short read (the end of the input) comes back as its
// count; errors, a short write included, throw.
class StreamEnd {
public:
    explicit StreamEnd(std::ostream& out) noexcept : out_(&out) {}
    explicit StreamEnd(std::istream& in) noexcept : in_(&in) {}
    explicit StreamEnd(std::FILE* file) noexcept : file_(file) {}

    void write(const void* p, size_t n) {
        if (file_ != nullptr) {
            if (std::fwrite(p, 1, n, file_) != n) fail_file("cannot write the frame stream");
        } else if (!out_->write(static_cast<const char*>(p), static_cast<std::streamsize>(n))) {
            fail_stream("cannot write the frame stream");
        }
    }

    // Flushing is where a buffered write error, a full disk say, shows.
    void flush() {
        if (file_ != nullptr) {
            if (std::fflush(file_) != 0 || std::ferror(file_)) fail_file("cannot write the frame stream");
        } else if (!out_->flush()) {
            fail_stream("cannot write the frame stream");
        }
    }

    // Reads up to n bytes; fewer only at the end of the input.
    size_t read(void* p, size_t n) {
        if (file_ != nullptr) {
            const size_t got = std::fread(p, 1, n, file_);
            if (got < n && std::ferror(file_)) fail_file("cannot read the frame stream");
            return got;
        }
        in_->read(static_cast<char*>(p), static_cast<std::streamsize>(n));
        if (in_->bad()) fail_stream("cannot read the frame stream");
        return static_cast<size_t>(in_->gcount());
    }

private:
    [[noreturn]] static void fail_file(const char* what) {
        throw std::ios_base::failure(std::string("quarvel: ") + what,
                                     std::error_code(errno, std::generic_category()));
    }
    [[noreturn]] static void fail_stream(const char* what) {
        throw std::ios_base::failure(std::string("quarvel: ") + what);
    }

    std::ostream* out_ = nullptr;
    std::istream* in_ = nullptr;
    std::FILE* file_ = nullptr;
};

}  // namespace detail

// Most threads a FrameWriter or FrameReader codes on; a larger count
// gets this many.
constexpr unsigned MAX_FRAME_THREADS = 256;

// The number of coding threads a thread count asks for: threads itself, or
// for 0 one per processor the program may run on (its CPU affinity on
// Linux, else std::thread::hardware_concurrency(), 1 when that is unknown);
// at most MAX_FRAME_THREADS.
inline unsigned thread_count(unsigned threads) {
    if (threads == 0) {
#if defined(__linux__) && defined(CPU_COUNT)
        cpu_set_t set;
        if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
            threads = static_cast<unsigned>(CPU_COUNT(&set));
#endif
        if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    }
    return std::min(threads, MAX_FRAME_THREADS);
}

// Where a FrameWriter takes an order: for each block, the order that codes
// it smaller, order 0 (the faster to decode) when both are the same size.
struct BestOrder {
    explicit BestOrder() = default;
};
inline constexpr BestOrder best_order{};

// ---------------------------------------------------------------------------
// The frame machinery under FrameWriter and FrameReader, which the tool
// uses as well: one block's coding, and the pipeline that codes many at
// once. Not a stable interface.
namespace detail {

// How a stream's blocks are coded.
enum class Coding { order0, order1, best_order, decompress };

// Coding tasks per block: best_order codes each block at both orders, which
// two threads can do side by side.
constexpr int tasks_of(Coding coding) { return coding == Coding::best_order ? 2 : 1; }

// What ended a stream before its end, and where. A fault travels with its
// block, so a stream on many threads stops at the same frame, after the same
// frames, as on one.
struct Fault {
    enum Kind {
        none,
        read_failed,        // the source threw: error
        write_failed,       // the sink returned false, or threw: error
        truncated_header,   // 1 to 4 bytes where a frame header begins
        payload_too_long,   // the header records size bytes, above MAX_FRAME_PAYLOAD
        truncated_payload,  // the stream ends inside the payload
        block_too_large,    // the block records size bytes, above the reader's limit
        codec_failed,       // status: why the block does not compress or decompress
        frame_too_long,     // the block compresses to size bytes, above MAX_FRAME_PAYLOAD
    };
    Kind kind = none;
    quarvel_status status = QUARVEL_OK;
    uint64_t index = 0;   // of the block and its frame, from 1
    uint64_t offset = 0;  // of the frame in the stream, when reading
    size_t size = 0;
    int order = 0;        // of the frame read, 0 or 1
    std::exception_ptr error;
};

// Bytes that start on a page boundary, for reads to land in. The kernel
// copies cached file pages to user memory several times slower when the
// destination lies a few bytes past the source's place in its page (each
// load then waits on the store just before it, their addresses alike in
// their low 12 bits), which is where malloc puts large blocks: 16 bytes
// into a page. Reading 256 KiB blocks of a cached file ran at 2.6 GB/s into
// malloc's buffer and at 13 GB/s into a page-aligned one on the machine this
// was measured on, and one thread reads for all the workers.
class PageBuffer {
public:
    static constexpr size_t PAGE = 4096;

    uint8_t* data() const noexcept { return p_.get(); }
    size_t size() const noexcept { return size_; }

    // Room for at least n bytes; growing does not keep the bytes held.
    void reserve(size_t n) {
        if (n <= size_) return;
        p_.reset(static_cast<uint8_t*>(::operator new(n, std::align_val_t{PAGE})));
        size_ = n;
    }

private:
    struct Free {
        void operator()(uint8_t* p) const noexcept { ::operator delete(p, std::align_val_t{PAGE}); }
    };
    std::unique_ptr<uint8_t, Free> p_;
    size_t size_ = 0;
};

// One block on its way: what is coded, the coded forms, and the result.
struct Block {
    const uint8_t* input = nullptr;  // in_size bytes: in.data(), or bytes of the caller's
    size_t in_size = 0;
    PageBuffer in;                   // input bytes, or a frame's payload, of a pipeline's own
    uint8_t order_byte = 0;          // of the frame read
    Fault fault;                     // index and offset always; the rest once something fails
    // One coding per task. Compressing, each keeps FRAME_HEADER_SIZE bytes
    // in front of the compressed block for the frame header.
    std::vector<uint8_t> out[2];
    size_t out_size[2] = {0, 0};
    quarvel_status out_status[2] = {QUARVEL_OK, QUARVEL_OK};
    // The result, when there is no fault: a whole frame when compressing,
    // the decoded bytes when decompressing; into out[].
    const uint8_t* data = nullptr;
    size_t size = 0;
};

// Codes task `task` of block b into b.out[task]: decompresses it, or
// compresses it at order 0, order 1 or, with best_order, the task's order.
// A buffer that cannot be allocated gives QUARVEL_OUT_OF_MEMORY; a block
// recording more than max_block bytes gives QUARVEL_OUTPUT_TOO_SMALL with
// the recorded length as out_size, before anything is allocated for it.
inline void code_task(Block& b, Coding coding, int task, size_t max_block) noexcept {
    std::vector<uint8_t>& out = b.out[task];
    quarvel_status& status = b.out_status[task];
    size_t& len = b.out_size[task];
    try {
        if (coding == Coding::decompress) {
            size_t raw = 0;
            status = quarvel_block_raw_length(b.input, b.in_size, &raw);
            if (status != QUARVEL_OK) return;
            if (raw > max_block) {
                status = QUARVEL_OUTPUT_TOO_SMALL;
                len = raw;
                return;
            }
            // Buffers only grow, so a block of a size seen before costs no
            // allocation and no zeroing.
            if (out.size() < raw) out.resize(raw);
            status = quarvel_decompress(b.input, b.in_size, out.data(), raw, &len,
                                        b.order_byte == 0 ? 0 : 1);
        } else {
            const int order = coding == Coding::order0 ? 0 : coding == Coding::order1 ? 1 : task;
            const size_t need = FRAME_HEADER_SIZE + quarvel_compress_bound(b.in_size, order);
            if (out.size() < need) out.resize(need);
            status = quarvel_compress(b.input, b.in_size, out.data() + FRAME_HEADER_SIZE,
                                      out.size() - FRAME_HEADER_SIZE, &len, order);
        }
    } catch (const std::bad_alloc&) {
        status = QUARVEL_OUT_OF_MEMORY;
    }
}

// Once every task of b has run: its result (data, size), or its fault.
// Compressing, the frame is the smaller coding's under best_order, order 0
// on a tie; a failure of either coding fails the block.
inline void finish_block(Block& b, Coding coding) noexcept {
    if (b.fault.kind != Fault::none) return;  // found by the reader: nothing was coded
    if (coding == Coding::decompress) {
        b.fault.order = b.order_byte == 0 ? 0 : 1;
        if (b.out_status[0] == QUARVEL_OUTPUT_TOO_SMALL) {  // only above max_block, see code_task
            b.fault.kind = Fault::block_too_large;
            b.fault.size = b.out_size[0];
        } else if (b.out_status[0] != QUARVEL_OK) {
            b.fault.kind = Fault::codec_failed;
            b.fault.status = b.out_status[0];
        } else {
            b.data = b.out[0].data();
            b.size = b.out_size[0];
        }
        return;
    }
    for (int t = 0; t < tasks_of(coding); ++t) {
        if (b.out_status[t] != QUARVEL_OK) {
            b.fault.kind = Fault::codec_failed;
            b.fault.status = b.out_status[t];
            return;
        }
    }
    const int pick = coding == Coding::best_order && b.out_size[1] < b.out_size[0] ? 1 : 0;
    const size_t len = b.out_size[pick];
    // Never a frame that a reader refuses; the models keep every block
    // well below this, so only a fault of theirs gets here.
    if (len > MAX_FRAME_PAYLOAD) {
        b.fault.kind = Fault::frame_too_long;
        b.fault.size = len;
        return;
    }
    uint8_t* frame = b.out[pick].data();
    frame[0] = static_cast<uint8_t>(coding == Coding::order0 ? 0 : coding == Coding::order1 ? 1 : pick);
    for (size_t i = 0; i < 4; ++i) frame[1 + i] = static_cast<uint8_t>(len >> (8 * i));
    b.data = frame;
    b.size = FRAME_HEADER_SIZE + len;
}

// Reads the next frame from source into b (order_byte, in, input, in_size);
// b.fault.offset says where in the stream it starts. Returns false at the end of the stream: no byte where a frame would
// start. A frame cut short or too long comes back as b.fault; what the
// source throws passes through.
template <class Source>
bool read_frame(Source& source, Block& b) {
    uint8_t header[FRAME_HEADER_SIZE];
    const size_t got = source.read(header, FRAME_HEADER_SIZE);
    if (got == 0) return false;
    b.order_byte = header[0];
    b.fault.order = header[0] == 0 ? 0 : 1;
    if (got < FRAME_HEADER_SIZE) {
        b.fault.kind = Fault::truncated_header;
        return true;
    }
    const uint32_t len = uint32_t{header[1]} | uint32_t{header[2]} << 8 |
                         uint32_t{header[3]} << 16 | uint32_t{header[4]} << 24;
    if (len > MAX_FRAME_PAYLOAD) {
        b.fault.kind = Fault::payload_too_long;
        b.fault.size = len;
        return true;
    }
    // The payload goes where its first byte falls in a page of the stream:
    // stdio reads the file in whole pages, so the kernel copies page to page
    // (see PageBuffer). b.fault.offset is where the frame starts.
    const size_t shift = (b.fault.offset + FRAME_HEADER_SIZE) % PageBuffer::PAGE;
    b.in.reserve(shift + len);
    if (source.read(b.in.data() + shift, len) < len) {
        b.fault.kind = Fault::truncated_payload;
        return true;
    }
    b.input = b.in.data() + shift;
    b.in_size = len;
    return true;
}

// Coding threads between one producer and one consumer: blocks go in in
// stream order, worker threads code them side by side, and they come out in
// stream order. A ring of 2N blocks (N workers) bounds what is in flight:
// N being coded and as many read ahead or waiting to be written, so the
// producer, the workers and the consumer all keep busy, and memory does not
// grow with the stream.
//
//   producer:  acquire() a free block, fill it, submit(); close() at the end
//   workers:   take the tasks of submitted blocks in stream order, code them
//   consumer:  next() the coded block at the head, use it, release() it
//
// Either side may stop() the pipeline: the workers finish the task in hand
// and quit, and acquire() and next() return null from then on. The first
// fault given to stop() is kept for failure().
class BlockPipeline {
public:
    // REQUIRES: workers >= 1.
    BlockPipeline(Coding coding, unsigned workers, size_t max_block)
        : coding_(coding), max_block_(max_block), ring_(2 * size_t{workers}) {
        try {
            for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
        } catch (...) {
            stop();
            for (std::thread& t : workers_) t.join();
            throw;
        }
    }
    BlockPipeline(const BlockPipeline&) = delete;
    BlockPipeline& operator=(const BlockPipeline&) = delete;
    ~BlockPipeline() {
        stop();
        for (std::thread& t : workers_) t.join();
    }

    // The next block to fill, in stream order, its fault reset to its index
    // alone; waits while the ring is full. Null once stopped or closed.
    Block* acquire() {
        std::unique_lock<std::mutex> lock(mutex_);
        space_.wait(lock, [this] { return stopped_ || closed_ || submitted_ - released_ < ring_.size(); });
        if (stopped_ || closed_) return nullptr;
        Block& b = slot(submitted_).block;
        b.fault = Fault{};
        b.fault.index = submitted_ + 1;
        b.input = nullptr;
        b.in_size = 0;
        b.data = nullptr;
        b.size = 0;
        return &b;
    }

    // Hands the acquired block to the workers. A block that carries a fault
    // has nothing to code and ends the stream: it is the last one.
    void submit() {
        std::lock_guard<std::mutex> lock(mutex_);
        Slot& s = slot(submitted_);
        s.tasks = s.block.fault.kind == Fault::none ? tasks_of(coding_) : 0;
        s.taken = 0;
        s.done = 0;
        ++submitted_;
        if (s.tasks == 0) {
            closed_ = true;
            ready_.notify_one();
        }
        // One waiting worker per task: waking them all would have them
        // queue on the mutex for one task, the producer among them.
        for (int t = 0; t < s.tasks; ++t) work_.notify_one();
    }

    // No blocks after those submitted.
    void close() {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        ready_.notify_one();
        space_.notify_all();
    }

    // The block at the head of the stream once coded, with its result or
    // fault (finish_block); waits for it. Null after the last block, or once
    // stopped.
    Block* next() {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] {
            return stopped_ || (released_ < submitted_ && head_ready()) ||
                   (closed_ && released_ == submitted_);
        });
        if (stopped_ || released_ == submitted_) return nullptr;
        Block& b = slot(released_).block;
        lock.unlock();
        finish_block(b, coding_);
        return &b;
    }

    // Gives the block next() returned back to the ring.
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        Block& b = slot(released_).block;
        // A block that decoded to something unusually large does not keep
        // its buffer: the ring's memory stays that of ordinary blocks.
        for (std::vector<uint8_t>& v : b.out)
            if (v.capacity() > MAX_KEPT_BUFFER) std::vector<uint8_t>().swap(v);
        ++released_;
        space_.notify_all();
    }

    // Waits until every block submitted has been released, or the pipeline
    // stopped.
    void wait_drained() {
        std::unique_lock<std::mutex> lock(mutex_);
        space_.wait(lock, [this] { return stopped_ || released_ == submitted_; });
    }

    void stop() {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_locked();
    }
    void stop(const Fault& why) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!failed_) {
            failure_ = why;
            failed_ = true;
        }
        stop_locked();
    }

    // The fault the pipeline was stopped with, or null. Once set it does not
    // change, so the pointer stays good as long as the pipeline.
    const Fault* failure() {
        std::lock_guard<std::mutex> lock(mutex_);
        return failed_ ? &failure_ : nullptr;
    }

private:
    // Larger than a frame of any full block at either order, header included.
    static constexpr size_t MAX_KEPT_BUFFER = size_t{1} << 20;
    static_assert(FRAME_HEADER_SIZE + QUARVEL_COMPRESS_BOUND(FRAME_BLOCK_SIZE) <= MAX_KEPT_BUFFER,
                  "every ordinary block keeps its buffers");

    struct Slot {
        Block block;
        int tasks = 0;  // coding tasks of the block: 0 when it carries a fault
        int taken = 0;  // tasks a worker has started
        int done = 0;   // tasks finished
    };

    Slot& slot(uint64_t seq) { return ring_[seq % ring_.size()]; }
    bool head_ready() { return slot(released_).done == slot(released_).tasks; }

    void stop_locked() {
        stopped_ = true;
        work_.notify_all();
        space_.notify_all();
        ready_.notify_all();
    }

    // A worker: takes the next task in stream order, so the block the
    // consumer waits for is always the first to be coded.
    void work() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            work_.wait(lock, [this] { return stopped_ || cursor_ < submitted_; });
            if (stopped_) return;
            Slot& s = slot(cursor_);
            // A block with a fault has no tasks; it is the last, so its slot
            // cannot have been reused before the cursor passes it.
            if (s.taken == s.tasks) {
                ++cursor_;
                continue;
            }
            const uint64_t seq = cursor_;
            const int task = s.taken++;
            if (s.taken == s.tasks) ++cursor_;
            lock.unlock();
            code_task(s.block, coding_, task, max_block_);
            lock.lock();
            if (++s.done == s.tasks && seq == released_) ready_.notify_one();
        }
    }

    const Coding coding_;
    const size_t max_block_;
    std::vector<Slot> ring_;
    std::vector<std::thread> workers_;

    std::mutex mutex_;
    std::condition_variable work_;   // workers: a task to take, or stop
    std::condition_variable space_;  // producer: a free slot; drained
    std::condition_variable ready_;  // consumer: the head block coded
    uint64_t submitted_ = 0;         // blocks handed in
    uint64_t cursor_ = 0;            // the block whose next task a worker takes
    uint64_t released_ = 0;          // blocks given back; the head is this one
    bool closed_ = false;
    bool stopped_ = false;
    bool failed_ = false;
    Fault failure_;
};

// A frame stream written on several threads: the caller fills blocks in
// stream order, the pipeline's workers compress them, and a writer thread
// hands each frame, in stream order, to sink(const uint8_t* frame,
// size_t size), which returns false (or throws) when it cannot write it.
// The first failure stops everything: no frame after it reaches the sink.
template <class Sink>
class FrameWriterPipeline {
public:
    // REQUIRES: coding is not decompress.
    FrameWriterPipeline(Sink sink, Coding coding, unsigned workers)
        : pipe_(coding, workers, 0), sink_(std::move(sink)) {
        writer_ = std::thread([this] { write_frames(); });
    }
    FrameWriterPipeline(const FrameWriterPipeline&) = delete;
    FrameWriterPipeline& operator=(const FrameWriterPipeline&) = delete;
    // Writes every block submitted, drops one being filled.
    ~FrameWriterPipeline() {
        pipe_.close();
        writer_.join();
    }

    // The block being filled: in holds FRAME_BLOCK_SIZE bytes of room, the
    // first in_size of them taken. Waits while the ring is full. Null once
    // the stream failed (failure() says how).
    Block* block() {
        if (current_ == nullptr) current_ = pipe_.acquire();
        // Once allocated a no-op; after a std::bad_alloc, tried again.
        if (current_ != nullptr) current_->in.reserve(FRAME_BLOCK_SIZE);
        return current_;
    }

    // Sends the block being filled, 1 to FRAME_BLOCK_SIZE bytes, to be coded.
    void submit() {
        current_->input = current_->in.data();
        pipe_.submit();
        current_ = nullptr;
    }

    // Sends the block being filled if it holds any bytes, and waits until
    // every frame sent is written. False once the stream failed.
    bool flush() {
        if (current_ != nullptr && current_->in_size > 0) submit();
        pipe_.wait_drained();
        return pipe_.failure() == nullptr;
    }

    const Fault* failure() { return pipe_.failure(); }

    // Input bytes of the frames written; read it after flush().
    uint64_t bytes() const { return bytes_; }

private:
    void write_frames() {
        while (Block* b = pipe_.next()) {
            if (b->fault.kind == Fault::none) {
                try {
                    if (!sink_(b->data, b->size)) b->fault.kind = Fault::write_failed;
                } catch (...) {
                    b->fault.kind = Fault::write_failed;
                    b->fault.error = std::current_exception();
                }
            }
            if (b->fault.kind != Fault::none) {
                pipe_.stop(b->fault);
                return;
            }
            bytes_ += b->in_size;
            pipe_.release();
        }
    }

    BlockPipeline pipe_;
    Sink sink_;
    Block* current_ = nullptr;
    uint64_t bytes_ = 0;
    std::thread writer_;
};

// A frame stream read on several threads: a reader thread takes frames
// from source.read(void* p, size_t n) (fewer than n bytes only at the end of
// the stream; errors thrown), the pipeline's workers decompress them, and
// next() delivers the blocks in stream order. The reader reads ahead of
// next() by up to 2N frames.
template <class Source>
class FrameReaderPipeline {
public:
    FrameReaderPipeline(Source source, unsigned workers, size_t max_block)
        : pipe_(Coding::decompress, workers, max_block), source_(std::move(source)) {
        reader_ = std::thread([this] { read_frames(); });
    }
    FrameReaderPipeline(const FrameReaderPipeline&) = delete;
    FrameReaderPipeline& operator=(const FrameReaderPipeline&) = delete;
    // Stops reading and coding; waits for a read in progress to return.
    ~FrameReaderPipeline() {
        pipe_.stop();
        reader_.join();
    }

    // The next frame's block, decoded (data, size), good until the next
    // call. Null at the end of the stream, and from the first frame that
    // fails (failure() says how), every frame before it delivered.
    Block* next() {
        if (held_) {
            pipe_.release();
            held_ = false;
        }
        Block* b = pipe_.next();
        if (b == nullptr) return nullptr;
        if (b->fault.kind != Fault::none) {
            pipe_.stop(b->fault);
            return nullptr;
        }
        held_ = true;
        return b;
    }

    const Fault* failure() { return pipe_.failure(); }

private:
    void read_frames() {
        uint64_t offset = 0;
        while (Block* b = pipe_.acquire()) {
            b->fault.offset = offset;
            try {
                if (!read_frame(source_, *b)) break;
            } catch (...) {
                b->fault.kind = Fault::read_failed;
                b->fault.error = std::current_exception();
            }
            offset += FRAME_HEADER_SIZE + b->in_size;
            pipe_.submit();  // after a fault, the last block
        }
        pipe_.close();
    }

    BlockPipeline pipe_;
    Source source_;
    bool held_ = false;
    std::thread reader_;
};

// The exception a FrameWriter throws for a fault.
[[noreturn]] inline void throw_write_fault(const Fault& f) {
    if (f.error) std::rethrow_exception(f.error);
    if (f.kind == Fault::write_failed)
        throw std::ios_base::failure("quarvel: cannot write the frame stream");
    if (f.kind == Fault::frame_too_long)
        throw Error(QUARVEL_OUTPUT_TOO_SMALL, "compressed block of " + std::to_string(f.size) +
                                                  " bytes is longer than a frame may be");
    throw Error(f.status);
}

// The exception a FrameReader with a limit of max_block throws for a fault.
[[noreturn]] inline void throw_read_fault(const Fault& f, size_t max_block) {
    if (f.error) std::rethrow_exception(f.error);
    const std::string where =
        "frame " + std::to_string(f.index) + " at byte " + std::to_string(f.offset) + ": ";
    switch (f.kind) {
        case Fault::truncated_header:
            throw Error(QUARVEL_CORRUPT, where + "truncated frame header");
        case Fault::payload_too_long:
            throw Error(QUARVEL_CORRUPT, where + "payload of " + std::to_string(f.size) +
                                             " bytes is longer than the largest block's (" +
                                             std::to_string(MAX_FRAME_PAYLOAD) + ")");
        case Fault::truncated_payload:
            throw Error(QUARVEL_CORRUPT, where + "truncated payload");
        case Fault::block_too_large:
            throw Error(QUARVEL_OUTPUT_TOO_SMALL,
                        where + "block of " + std::to_string(f.size) +
                            " bytes is above the reader's limit of " + std::to_string(max_block));
        default:
            throw Error(f.status, where + quarvel_status_name(f.status));
    }
}

// A FrameWriter's sink: the destination it was made with.
struct EndSink {
    StreamEnd* end;
    bool operator()(const uint8_t* frame, size_t size) const {
        end->write(frame, size);
        return true;
    }
};

}  // namespace detail

// Writes a frame stream: the bytes given to write() are cut into blocks of
// FRAME_BLOCK_SIZE, each compressed at the writer's order into one frame,
// exactly as the tool writes them. finish() writes the last, shorter block
// and flushes. The destination is not owned and not closed.
//
//   quarvel::FrameWriter w(file, 1);       // order 1, one thread
//   quarvel::FrameWriter w(file, 1, 0);    // order 1, a thread per core
//   quarvel::FrameWriter w(file, quarvel::best_order, 4);
//   w.write(data);   // any number of times, any sizes
//   w.finish();
//
// threads: how many blocks are compressed at once (0: one per core, see
// thread_count). The frames are the same whatever the number. With one
// thread a block is written as soon as it is full, by the calling thread.
// With more, full blocks are compressed and written in the background, by
// threads of the writer's own, at most 2 * threads blocks ahead of the
// caller: leave the destination alone until finish() returns; an error of
// a block may then surface in a later write() or in finish().
//
// Errors: Error with the status of a block that cannot be compressed
// (QUARVEL_OUT_OF_MEMORY, or QUARVEL_OUTPUT_TOO_SMALL for a compressed block
// longer than MAX_FRAME_PAYLOAD, which the models never produce),
// std::ios_base::failure when the destination cannot be written; the frames
// before the failing block are written, none after it, and with more than
// one thread every later write() and finish() throws the same again.
// std::system_error from the constructor when threads cannot be started.
//
// Destroying the writer without finish() loses the bytes given since the
// last full block; the full blocks are written (errors then go unreported).
class FrameWriter {
public:
    // order: 0 for order 0, any other value for order 1.
    FrameWriter(std::ostream& out, int order, unsigned threads = 1)
        : FrameWriter(detail::StreamEnd(out), coding_of(order), threads) {}
    FrameWriter(std::FILE* out, int order, unsigned threads = 1)
        : FrameWriter(detail::StreamEnd(out), coding_of(order), threads) {}
    FrameWriter(std::ostream& out, BestOrder, unsigned threads = 1)
        : FrameWriter(detail::StreamEnd(out), detail::Coding::best_order, threads) {}
    FrameWriter(std::FILE* out, BestOrder, unsigned threads = 1)
        : FrameWriter(detail::StreamEnd(out), detail::Coding::best_order, threads) {}
    FrameWriter(const FrameWriter&) = delete;
    FrameWriter& operator=(const FrameWriter&) = delete;

    void write(ByteView data) {
        const uint8_t* p = data.data();
        size_t n = data.size();
        if (pipeline_) {
            if (const detail::Fault* f = pipeline_->failure()) detail::throw_write_fault(*f);
            while (n > 0) {
                detail::Block* b = pipeline_->block();
                // Null only once the writer thread stopped the stream, which
                // it does with the fault.
                if (b == nullptr) detail::throw_write_fault(*pipeline_->failure());
                const size_t take = std::min(n, FRAME_BLOCK_SIZE - b->in_size);
                std::memcpy(b->in.data() + b->in_size, p, take);
                b->in_size += take;
                p += take;
                n -= take;
                if (b->in_size == FRAME_BLOCK_SIZE) pipeline_->submit();
            }
            return;
        }
        if (!pending_.empty()) {
            const size_t take = std::min(n, FRAME_BLOCK_SIZE - pending_.size());
            pending_.insert(pending_.end(), p, p + take);
            p += take;
            n -= take;
            if (pending_.size() < FRAME_BLOCK_SIZE) return;
            write_frame(pending_.data(), FRAME_BLOCK_SIZE);
            pending_.clear();
        }
        // Whole blocks go out straight from the caller's bytes.
        for (; n >= FRAME_BLOCK_SIZE; p += FRAME_BLOCK_SIZE, n -= FRAME_BLOCK_SIZE)
            write_frame(p, FRAME_BLOCK_SIZE);
        pending_.assign(p, p + n);
    }

    void write(const void* data, size_t size) { write(ByteView(data, size)); }

    // Writes the bytes given since the last full block as one frame (none
    // when there are none), waits until every frame is written, and flushes
    // the destination. The writer can go on: later bytes start a new block.
    void finish() {
        if (pipeline_) {
            if (!pipeline_->flush()) detail::throw_write_fault(*pipeline_->failure());
        } else if (!pending_.empty()) {
            write_frame(pending_.data(), pending_.size());
            pending_.clear();
        }
        end_.flush();
    }

private:
    using Pipeline = detail::FrameWriterPipeline<detail::EndSink>;

    static detail::Coding coding_of(int order) {
        return order == 0 ? detail::Coding::order0 : detail::Coding::order1;
    }

    FrameWriter(detail::StreamEnd end, detail::Coding coding, unsigned threads)
        : end_(end), coding_(coding) {
        const unsigned workers = thread_count(threads);
        if (workers > 1) pipeline_ = std::make_unique<Pipeline>(detail::EndSink{&end_}, coding, workers);
    }

    // One thread: the block coded here and written at once, header and
    // payload with one call.
    void write_frame(const uint8_t* data, size_t n) {
        block_.input = data;
        block_.in_size = n;
        block_.fault = detail::Fault{};
        for (int t = 0; t < detail::tasks_of(coding_); ++t) detail::code_task(block_, coding_, t, 0);
        detail::finish_block(block_, coding_);
        if (block_.fault.kind != detail::Fault::none) detail::throw_write_fault(block_.fault);
        end_.write(block_.data, block_.size);
    }

    detail::StreamEnd end_;
    detail::Coding coding_;
    std::vector<uint8_t> pending_;  // one thread: fewer than FRAME_BLOCK_SIZE bytes
    detail::Block block_;           // one thread: the block being coded
    std::unique_ptr<Pipeline> pipeline_;  // more threads; destroyed first, as it writes to end_
};

// Reads a frame stream, such as the tool writes, one decoded block per
// frame. The source is not owned and not closed; for a std::istream, leave
// its exception mask as it is by default.
//
//   quarvel::FrameReader r(file);                              // one thread
//   quarvel::FrameReader r(file, quarvel::MAX_FRAME_BLOCK, 0);  // a thread per core
//   std::vector<uint8_t> block;
//   while (r.read(block)) use(block);
//
// Each frame's order byte chooses the decoder: 0 order 0, any other value
// order 1. Blocks recording more than max_block bytes are refused before
// anything is allocated for them.
//
// threads: how many frames are decompressed at once (0: one per core, see
// thread_count); the blocks are the same whatever the number. With more
// than one, threads of the reader's own read and decompress up to
// 2 * threads frames ahead of read(), so the source's position is past the
// frames delivered; leave the source alone until the reader is destroyed,
// which waits for a read in progress. std::system_error from the
// constructor when threads cannot be started.
class FrameReader {
public:
    explicit FrameReader(std::istream& in, size_t max_block = MAX_FRAME_BLOCK, unsigned threads = 1)
        : FrameReader(detail::StreamEnd(in), max_block, threads) {}
    explicit FrameReader(std::FILE* in, size_t max_block = MAX_FRAME_BLOCK, unsigned threads = 1)
        : FrameReader(detail::StreamEnd(in), max_block, threads) {}
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    // Reads the next frame and puts its decoded block in block, replacing
    // what it held. Returns true for a frame, false at the end of the
    // stream (no byte left where a frame would start).
    //
    // Throws Error with QUARVEL_CORRUPT for a truncated frame header, a
    // payload longer than MAX_FRAME_PAYLOAD, a truncated payload or a block
    // that does not decode; QUARVEL_OUTPUT_TOO_SMALL for a block above
    // max_block; QUARVEL_OUT_OF_MEMORY. Throws std::ios_base::failure when
    // the source cannot be read. After a throw, block holds no useful bytes;
    // with more than one thread, every later read() throws the same again.
    bool read(std::vector<uint8_t>& block) {
        detail::Block* b = nullptr;
        if (pipeline_) {
            b = pipeline_->next();
            if (b == nullptr) {
                if (const detail::Fault* f = pipeline_->failure())
                    detail::throw_read_fault(*f, max_block_);
                return false;
            }
        } else {
            b = &block_;
            b->fault = detail::Fault{};
            b->fault.index = index_ + 1;
            b->fault.offset = offset_;
            if (!detail::read_frame(end_, *b)) return false;
            ++index_;
            if (b->fault.kind == detail::Fault::none)
                detail::code_task(*b, detail::Coding::decompress, 0, max_block_);
            detail::finish_block(*b, detail::Coding::decompress);
            if (b->fault.kind != detail::Fault::none) detail::throw_read_fault(b->fault, max_block_);
            offset_ += FRAME_HEADER_SIZE + b->in_size;
        }
        // The decoded bytes change hands without a copy; block's old buffer
        // takes their place.
        std::swap(block, b->out[0]);
        block.resize(b->size);
        return true;
    }

private:
    using Pipeline = detail::FrameReaderPipeline<detail::StreamEnd>;

    FrameReader(detail::StreamEnd end, size_t max_block, unsigned threads)
        : end_(end), max_block_(max_block) {
        const unsigned workers = thread_count(threads);
        if (workers > 1) pipeline_ = std::make_unique<Pipeline>(end_, workers, max_block);
    }

    detail::StreamEnd end_;
    size_t max_block_;
    detail::Block block_;  // one thread: the frame being read
    uint64_t index_ = 0;   // one thread: frames read
    uint64_t offset_ = 0;  // one thread: where the next frame starts
    std::unique_ptr<Pipeline> pipeline_;
};

}  // namespace quarvel

#endif  // QUARVEL_HPP
