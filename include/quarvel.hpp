// quarvel.hpp: the C++ layer over quarvel.h. Requires C++17; header only,
// over the C functions of the library.
//
//   quarvel::compress / quarvel::decompress   one block in, an owning buffer out
//   quarvel::ByteView                         what they take: any contiguous bytes,
//                                             or a pointer and a length
//   quarvel::FrameWriter / quarvel::FrameReader
//                                             the command-line tool's frame stream
//                                             over std::ostream/std::istream or FILE*
//
// Failures are exceptions: quarvel::Error carries the status of a block or
// frame that cannot be coded, std::ios_base::failure reports a stream that
// cannot be read or written, std::bad_alloc a result buffer that cannot be
// allocated. Every function is thread-safe on the terms of quarvel.h; a
// FrameWriter or FrameReader is used by one thread at a time.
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
#ifndef QUARVEL_HPP
#define QUARVEL_HPP

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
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

// Writes a frame stream: the bytes given to write() are cut into blocks of
// FRAME_BLOCK_SIZE, each compressed at the writer's order into one frame,
// exactly as the tool writes them. A block is written as soon as it is
// full; finish() writes the last, shorter one and flushes. The destination
// is not owned and not closed.
//
//   quarvel::FrameWriter w(file, 1);
//   w.write(data);   // any number of times, any sizes
//   w.finish();
//
// Bytes given since the last full block are lost when the writer is
// destroyed without finish(). Errors: Error with the status of a block that
// cannot be compressed (QUARVEL_OUT_OF_MEMORY, or QUARVEL_OUTPUT_TOO_SMALL
// for a compressed block longer than MAX_FRAME_PAYLOAD, which the models
// never produce), std::ios_base::failure when the destination cannot be
// written; frames written before stay written.
class FrameWriter {
public:
    // order: 0 for order 0, any other value for order 1.
    FrameWriter(std::ostream& out, int order) : end_(out), order_(order == 0 ? 0 : 1) {}
    FrameWriter(std::FILE* out, int order) : end_(out), order_(order == 0 ? 0 : 1) {}
    FrameWriter(const FrameWriter&) = delete;
    FrameWriter& operator=(const FrameWriter&) = delete;

    void write(ByteView data) {
        const uint8_t* p = data.data();
        size_t n = data.size();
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
    // when there are none) and flushes the destination. The writer can go
    // on: later bytes start a new block.
    void finish() {
        if (!pending_.empty()) {
            write_frame(pending_.data(), pending_.size());
            pending_.clear();
        }
        end_.flush();
    }

private:
    void write_frame(const uint8_t* block, size_t n) {
        // Header and payload in one buffer, written with one call.
        if (frame_.empty())
            frame_.resize(FRAME_HEADER_SIZE + quarvel_compress_bound(FRAME_BLOCK_SIZE, order_));
        size_t len = 0;
        detail::check(quarvel_compress(block, n, frame_.data() + FRAME_HEADER_SIZE,
                                       frame_.size() - FRAME_HEADER_SIZE, &len, order_));
        // Never a frame that a reader refuses; the models keep every block
        // well below this, so only a fault of theirs gets here.
        if (len > MAX_FRAME_PAYLOAD)
            throw Error(QUARVEL_OUTPUT_TOO_SMALL,
                        "compressed block of " + std::to_string(len) +
                            " bytes is longer than a frame may be");
        frame_[0] = static_cast<uint8_t>(order_);
        for (size_t i = 0; i < 4; ++i) frame_[1 + i] = static_cast<uint8_t>(len >> (8 * i));
        end_.write(frame_.data(), FRAME_HEADER_SIZE + len);
    }

    detail::StreamEnd end_;
    int order_;
    std::vector<uint8_t> pending_;  // fewer than FRAME_BLOCK_SIZE bytes
    std::vector<uint8_t> frame_;
};

// Reads a frame stream, such as the tool writes, one decoded block per
// frame. The source is not owned and not closed; for a std::istream, leave
// its exception mask as it is by default.
//
//   quarvel::FrameReader r(file);
//   std::vector<uint8_t> block;
//   while (r.read(block)) use(block);
//
// Each frame's order byte chooses the decoder: 0 order 0, any other value
// order 1. Blocks recording more than max_block bytes are refused before
// anything is allocated for them.
class FrameReader {
public:
    explicit FrameReader(std::istream& in, size_t max_block = MAX_FRAME_BLOCK)
        : end_(in), max_block_(max_block) {}
    explicit FrameReader(std::FILE* in, size_t max_block = MAX_FRAME_BLOCK)
        : end_(in), max_block_(max_block) {}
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
    // the source cannot be read. After a throw, block holds no useful bytes.
    bool read(std::vector<uint8_t>& block) {
        uint8_t header[FRAME_HEADER_SIZE];
        const size_t got = end_.read(header, FRAME_HEADER_SIZE);
        if (got == 0) return false;
        ++index_;
        if (got < FRAME_HEADER_SIZE) fail(QUARVEL_CORRUPT, "truncated frame header");
        const uint32_t len = uint32_t{header[1]} | uint32_t{header[2]} << 8 |
                             uint32_t{header[3]} << 16 | uint32_t{header[4]} << 24;
        if (len > MAX_FRAME_PAYLOAD)
            fail(QUARVEL_CORRUPT, "payload of " + std::to_string(len) +
                                      " bytes is longer than the largest block's (" +
                                      std::to_string(MAX_FRAME_PAYLOAD) + ")");
        payload_.resize(len);
        if (end_.read(payload_.data(), len) < len) fail(QUARVEL_CORRUPT, "truncated payload");

        const int order = header[0] == 0 ? 0 : 1;
        size_t raw = 0;
        check(quarvel_block_raw_length(payload_.data(), len, &raw));
        if (raw > max_block_)
            fail(QUARVEL_OUTPUT_TOO_SMALL, "block of " + std::to_string(raw) +
                                               " bytes is above the reader's limit of " +
                                               std::to_string(max_block_));
        block.resize(raw);
        size_t n = 0;
        check(quarvel_decompress(payload_.data(), len, block.data(), raw, &n, order));
        offset_ += FRAME_HEADER_SIZE + len;
        return true;
    }

private:
    [[noreturn]] void fail(quarvel_status status, const std::string& what) const {
        throw Error(status, "frame " + std::to_string(index_) + " at byte " +
                                std::to_string(offset_) + ": " + what);
    }
    void check(quarvel_status status) const {
        if (status != QUARVEL_OK) fail(status, quarvel_status_name(status));
    }

    detail::StreamEnd end_;
    size_t max_block_;
    std::vector<uint8_t> payload_;
    uint64_t index_ = 0;   // of the frame being read, from 1
    uint64_t offset_ = 0;  // of that frame in the stream
};

}  // namespace quarvel

#endif  // QUARVEL_HPP
