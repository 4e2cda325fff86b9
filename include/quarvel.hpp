// quarvel.hpp: the C++ layer over quarvel.h. Requires C++17; header only,
// over the C functions of the library, which does all the work (threads
// included).
//
//   quarvel::compress / quarvel::decompress   one block in, an owning buffer out
//   quarvel::ByteView                         what they take: any contiguous bytes,
//                                             or a pointer and a length
//   quarvel::FrameWriter / quarvel::FrameReader
//                                             the command-line tool's frame stream
//                                             (see quarvel.h) over
//                                             std::ostream/std::istream or FILE*,
//                                             on one thread or several
//
// Failures are exceptions: quarvel::Error carries the status of a block or
// frame that cannot be coded (and for a stream, where it happened),
// std::ios_base::failure reports a stream that cannot be read or written,
// std::bad_alloc a result buffer that cannot be allocated. Every function
// is thread-safe on the terms of quarvel.h; a FrameWriter or FrameReader is
// used by one thread at a time.
#ifndef QUARVEL_HPP
#define QUARVEL_HPP

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ios>
#include <istream>
#include <iterator>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "quarvel.h"

namespace quarvel {

// Bytes of input per frame.
constexpr size_t FRAME_BLOCK_SIZE = QUARVEL_FRAME_BLOCK_SIZE;
// Longest payload a frame may carry.
constexpr uint32_t MAX_FRAME_PAYLOAD = QUARVEL_FRAME_MAX_PAYLOAD;
constexpr size_t FRAME_HEADER_SIZE = QUARVEL_FRAME_HEADER_SIZE;
// Largest block a FrameReader decodes unless told otherwise: the largest
// any writer of the format writes.
constexpr size_t DEFAULT_MAX_BLOCK = QUARVEL_DEFAULT_MAX_BLOCK;
// Most threads a FrameWriter or FrameReader codes on.
constexpr unsigned MAX_FRAME_THREADS = QUARVEL_MAX_THREADS;

// The number of coding threads a thread count asks for (see
// quarvel_thread_count): threads, or one per processor for 0.
inline unsigned thread_count(unsigned threads) { return quarvel_thread_count(threads); }

// A block that cannot be compressed or decompressed, or a frame stream that
// is damaged; status() says which, fault() where in a stream (its kind is
// QUARVEL_FAULT_NONE for a single block).
class Error : public std::runtime_error {
public:
    explicit Error(quarvel_status status)
        : std::runtime_error(std::string("quarvel: ") + quarvel_status_name(status)),
          status_(status) {}
    explicit Error(const quarvel_fault& fault)
        : std::runtime_error("quarvel: " + describe(fault)), status_(fault.status), fault_(fault) {}
    quarvel_status status() const noexcept { return status_; }
    const quarvel_fault& fault() const noexcept { return fault_; }

    // A fault in words, as quarvel_fault_describe puts it.
    static std::string describe(const quarvel_fault& fault) {
        std::string text(quarvel_fault_describe(&fault, nullptr, 0), '\0');
        quarvel_fault_describe(&fault, &text[0], text.size() + 1);
        return text;
    }

private:
    quarvel_status status_;
    quarvel_fault fault_{};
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

inline void check(quarvel_status status) {
    if (status != QUARVEL_OK) throw Error(status);
}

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

// The compressed block of in at order (0 for order 0, any other value for
// order 1), byte for byte what quarvel_compress writes. Throws Error with
// QUARVEL_INPUT_TOO_LARGE above QUARVEL_MAX_INPUT bytes or
// QUARVEL_OUT_OF_MEMORY; std::bad_alloc when the result cannot be allocated.
// An empty input gives the small block of an empty input.
inline std::vector<uint8_t> compress(ByteView in, int order) {
    const size_t bound = quarvel_compress_bound(in.size(), order);
    if (bound == 0) throw Error(QUARVEL_INPUT_TOO_LARGE);
    // Coded into a buffer of the bound, then trimmed, so that the result
    // holds exactly the block and no unused capacity.
    std::vector<uint8_t> out(bound);
    size_t len = 0;
    detail::check(quarvel_compress(in.data(), in.size(), out.data(), bound, &len, order));
    out.resize(len);
    out.shrink_to_fit();
    return out;
}

inline std::vector<uint8_t> compress(const void* data, size_t size, int order) {
    return compress(ByteView(data, size), order);
}

// The length block decodes to, as it records it (see quarvel_block_raw_length).
// Throws Error with QUARVEL_CORRUPT when block is shorter than 4 bytes.
inline size_t raw_length(ByteView block) {
    size_t raw = 0;
    detail::check(quarvel_block_raw_length(block.data(), block.size(), &raw));
    return raw;
}

// The decoded bytes of one block compressed at order, when it records at
// most max_length bytes: a block states its own length, which may be up to
// 4 GiB whatever its size, so the caller says how much it will hold.
// Throws Error with QUARVEL_BLOCK_TOO_LARGE above max_length (nothing is
// allocated then), QUARVEL_CORRUPT for a truncated or damaged block, or
// QUARVEL_OUT_OF_MEMORY; std::bad_alloc when the result cannot be
// allocated. The block of an empty input gives an empty vector.
inline std::vector<uint8_t> decompress(ByteView block, int order, size_t max_length) {
    const size_t raw = raw_length(block);
    if (raw > max_length) throw Error(QUARVEL_BLOCK_TOO_LARGE);
    std::vector<uint8_t> out(raw);
    size_t len = 0;
    detail::check(
        quarvel_decompress(block.data(), block.size(), out.data(), out.size(), &len, order));
    return out;
}

inline std::vector<uint8_t> decompress(const void* data, size_t size, int order,
                                       size_t max_length) {
    return decompress(ByteView(data, size), order, max_length);
}

// Where a FrameWriter takes an order: for each block, the order that codes
// it smaller, order 0 (the faster to decode) when both are the same size.
struct BestOrder {
    explicit BestOrder() = default;
};
inline constexpr BestOrder best_order{};

namespace detail {

// The exception for a stream's fault: std::ios_base::failure for the
// stream itself, Error for the frames.
[[noreturn]] inline void throw_fault(const quarvel_fault& f) {
    if (f.kind == QUARVEL_FAULT_READ_ERROR || f.kind == QUARVEL_FAULT_WRITE_ERROR)
        throw std::ios_base::failure(
            "quarvel: " + Error::describe(f),
            std::error_code(f.error != 0 ? f.error : EIO, std::generic_category()));
    if (f.kind == QUARVEL_FAULT_NONE) throw Error(f.status);
    throw Error(f);
}

inline int write_ostream(void* context, const void* data, size_t size) {
    auto* os = static_cast<std::ostream*>(context);
    try {
        if (os->write(static_cast<const char*>(data), static_cast<std::streamsize>(size))) return 0;
    } catch (...) {  // an exception mask: no exception crosses the C library
    }
    return EIO;
}

inline int read_istream(void* context, void* buffer, size_t capacity, size_t* got) {
    auto* is = static_cast<std::istream*>(context);
    try {
        is->read(static_cast<char*>(buffer), static_cast<std::streamsize>(capacity));
        *got = static_cast<size_t>(is->gcount());
        return is->bad() ? EIO : 0;
    } catch (...) {
        *got = 0;
        return EIO;
    }
}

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
// threads: how many blocks are compressed at once (0: one per core). The
// frames are the same whatever the number, and are written by the thread
// calling write() and finish(); with more than one thread they follow the
// bytes given by up to 2 * threads blocks.
//
// Errors: Error with the status of a block that cannot be compressed
// (QUARVEL_OUT_OF_MEMORY), std::ios_base::failure when the destination
// cannot be written; the frames before the failing block are written, none
// after it, and every later write() and finish() throws the same again.
// The constructor throws Error with QUARVEL_THREAD_ERROR when threads
// cannot be started, std::bad_alloc when memory runs out.
//
// Destroying the writer without finish() loses the bytes given since the
// last full block; the full blocks are written (errors then go unreported).
class FrameWriter {
public:
    // order: 0 for order 0, any other value for order 1.
    FrameWriter(std::ostream& out, int order, unsigned threads = 1)
        : FrameWriter(sink_of(out), nullptr, &out, mode_of(order), threads) {}
    FrameWriter(std::FILE* out, int order, unsigned threads = 1)
        : FrameWriter(quarvel_sink{}, out, nullptr, mode_of(order), threads) {}
    FrameWriter(std::ostream& out, BestOrder, unsigned threads = 1)
        : FrameWriter(sink_of(out), nullptr, &out, QUARVEL_MODE_BEST, threads) {}
    FrameWriter(std::FILE* out, BestOrder, unsigned threads = 1)
        : FrameWriter(quarvel_sink{}, out, nullptr, QUARVEL_MODE_BEST, threads) {}
    FrameWriter(const FrameWriter&) = delete;
    FrameWriter& operator=(const FrameWriter&) = delete;
    ~FrameWriter() { quarvel_writer_free(w_); }

    void write(ByteView data) { check(quarvel_writer_write(w_, data.data(), data.size())); }
    void write(const void* data, size_t size) { write(ByteView(data, size)); }

    // Writes the bytes given since the last full block as one frame (none
    // when there are none), waits until every frame is written, and flushes
    // the destination. The writer can go on: later bytes start a new block.
    void finish() {
        check(quarvel_writer_finish(w_));
        if (os_ != nullptr && !os_->flush())
            throw std::ios_base::failure("quarvel: cannot write the frame stream");
    }

private:
    static quarvel_mode mode_of(int order) { return order == 0 ? QUARVEL_MODE_ORDER0 : QUARVEL_MODE_ORDER1; }
    static quarvel_sink sink_of(std::ostream& os) { return quarvel_sink{detail::write_ostream, &os}; }

    FrameWriter(quarvel_sink sink, std::FILE* file, std::ostream* os, quarvel_mode mode,
                unsigned threads)
        : os_(os) {
        const quarvel_status s = file != nullptr
                                     ? quarvel_writer_create_file(&w_, file, mode, threads)
                                     : quarvel_writer_create(&w_, sink, mode, threads);
        if (s == QUARVEL_OUT_OF_MEMORY) throw std::bad_alloc();
        detail::check(s);
    }

    void check(quarvel_status s) {
        if (s == QUARVEL_OK) return;
        quarvel_fault f;
        quarvel_writer_fault(w_, &f);
        detail::throw_fault(f);
    }

    quarvel_writer* w_ = nullptr;
    std::ostream* os_;
};

// Reads a frame stream, such as the tool writes, one decoded block per
// frame. The source is not owned and not closed; for a std::istream, leave
// its exception mask as it is by default.
//
//   quarvel::FrameReader r(file);                                 // one thread
//   quarvel::FrameReader r(file, quarvel::DEFAULT_MAX_BLOCK, 0);  // a thread per core
//   std::vector<uint8_t> block;
//   while (r.read(block)) use(block);
//
// Each frame's order byte chooses the decoder: 0 order 0, any other value
// order 1. Blocks recording more than max_block bytes are refused before
// anything is allocated for them.
//
// threads: how many frames are decompressed at once (0: one per core); the
// blocks are the same whatever the number. With more than one, a thread of
// the reader's own reads up to 2 * threads frames ahead of read(), so the
// source's position is past the frames delivered; leave the source alone
// until the reader is destroyed, which waits for a read in progress.
class FrameReader {
public:
    explicit FrameReader(std::istream& in, size_t max_block = DEFAULT_MAX_BLOCK, unsigned threads = 1)
        : FrameReader(quarvel_source{detail::read_istream, nullptr, &in}, nullptr, max_block, threads) {}
    explicit FrameReader(std::FILE* in, size_t max_block = DEFAULT_MAX_BLOCK, unsigned threads = 1)
        : FrameReader(quarvel_source{}, in, max_block, threads) {}
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;
    ~FrameReader() { quarvel_reader_free(r_); }

    // Reads the next frame and puts its decoded block in block, replacing
    // what it held. Returns true for a frame, false at the end of the
    // stream (no byte left where a frame would start). Frames whose block
    // is empty are passed over.
    //
    // Throws Error with QUARVEL_CORRUPT for a truncated frame header, a
    // payload longer than MAX_FRAME_PAYLOAD, a truncated payload or a block
    // that does not decode or ends before its payload; QUARVEL_BLOCK_TOO_LARGE
    // for a block above max_block; QUARVEL_OUT_OF_MEMORY. Throws
    // std::ios_base::failure when the source cannot be read; an Error's
    // fault() says where. After a throw, block holds no useful bytes and
    // every later read() throws the same again.
    bool read(std::vector<uint8_t>& block) {
        const void* data = nullptr;
        size_t size = 0;
        const quarvel_status s = quarvel_reader_next_block(r_, &data, &size);
        if (s != QUARVEL_OK) {
            quarvel_fault f;
            quarvel_reader_fault(r_, &f);
            detail::throw_fault(f);
        }
        if (data == nullptr) return false;
        const auto* p = static_cast<const uint8_t*>(data);
        block.assign(p, p + size);
        return true;
    }

private:
    FrameReader(quarvel_source source, std::FILE* file, size_t max_block, unsigned threads) {
        const quarvel_status s = file != nullptr
                                     ? quarvel_reader_create_file(&r_, file, threads, max_block)
                                     : quarvel_reader_create(&r_, source, threads, max_block);
        if (s == QUARVEL_OUT_OF_MEMORY) throw std::bad_alloc();
        detail::check(s);
    }

    quarvel_reader* r_ = nullptr;
};

}  // namespace quarvel

#endif  // QUARVEL_HPP
