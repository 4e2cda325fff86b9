// quarvel.hpp: the C++ layer over quarvel.h. Requires C++17; header only,
// over the C functions of the library, which does all the work (threads
// included). Arguments come in the C functions' order, and the constants
// are the C header's under the same names without the QUARVEL_ prefix.
//
//   quarvel::compress / quarvel::decompress   one block in, an owning buffer out
//   quarvel::ByteView                         what they take: any contiguous bytes,
//                                             or a pointer and a length
//   quarvel::Mode                             how a writer codes its blocks
//   quarvel::FrameWriter / quarvel::FrameReader
//                                             the command-line tool's frame stream
//                                             (see quarvel.h) over
//                                             std::ostream/std::istream, FILE* or
//                                             bytes in memory, on one thread or several
//   quarvel::Index / quarvel::decode_range    where each frame of a stream lies, and
//                                             any range of the decoded bytes from the
//                                             frames that hold it
//   quarvel::Unpacker                         a frame stream decoded from bytes handed
//                                             over as they arrive
//   quarvel::compress_stream / decompress_stream
//                                             a whole stream from a std::istream into a
//                                             std::ostream in one call, with progress
//   quarvel::stream_compress / stream_decompress / stream_decompress_into /
//   stream_raw_size                           a whole stream in memory, in one call,
//                                             optionally in byte planes (array data)
//
// Failures are exceptions: quarvel::Error carries the status of a block or
// frame that cannot be coded (and for a stream, where it happened),
// std::ios_base::failure reports a stream that cannot be read or written,
// std::bad_alloc a result buffer that cannot be allocated. An exception
// thrown by a std::istream or std::ostream the layer reads or writes (one
// whose exception mask asks for it), or by a progress
// callback, is rethrown as it was thrown, once the C call it stopped has
// returned; it never crosses the C library. Every function
// is thread-safe on the terms of quarvel.h; a FrameWriter or FrameReader is
// used by one thread at a time.
#ifndef QUARVEL_HPP
#define QUARVEL_HPP

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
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

constexpr size_t FRAME_BLOCK_SIZE = QUARVEL_FRAME_BLOCK_SIZE;
constexpr size_t FRAME_HEADER_SIZE = QUARVEL_FRAME_HEADER_SIZE;
constexpr uint32_t FRAME_MAX_PAYLOAD = QUARVEL_FRAME_MAX_PAYLOAD;
constexpr size_t DEFAULT_MAX_BLOCK = QUARVEL_DEFAULT_MAX_BLOCK;
constexpr unsigned MAX_THREADS = QUARVEL_MAX_THREADS;

// How a FrameWriter codes its blocks: each at order 0, each at order 1, or
// each at both, keeping the smaller frame (order 0, the faster to decode,
// when both are the same size). The values are quarvel_mode's.
enum class Mode : int {
    order0 = QUARVEL_MODE_ORDER0,
    order1 = QUARVEL_MODE_ORDER1,
    best = QUARVEL_MODE_BEST,
};

// The number of coding threads a thread count asks for (see
// quarvel_thread_count): threads, or one per processor for 0.
inline unsigned thread_count(unsigned threads) { return quarvel_thread_count(threads); }

// A block that cannot be compressed or decompressed, or a frame stream that
// is damaged; status() says which, fault() where in a stream (its kind is
// QUARVEL_FAULT_NONE for a single block; a block above the caller's limit
// has its recorded length in size and the limit in expected, as a frame's
// does). status_name() and kind_name() are the strings every binding gives
// (quarvel_status_name, quarvel_fault_kind_name).
class Error : public std::runtime_error {
public:
    explicit Error(quarvel_status status)
        : std::runtime_error(std::string("quarvel: ") + quarvel_status_name(status)),
          status_(status) {
        fault_.status = status;
        fault_.order = -1;
    }
    explicit Error(const quarvel_fault& fault)
        : std::runtime_error("quarvel: " + describe(fault)), status_(fault.status), fault_(fault) {}
    // A lone block that records more bytes than the caller's limit.
    static Error block_too_large(uint64_t recorded, uint64_t limit) {
        quarvel_fault f{};
        f.status = QUARVEL_BLOCK_TOO_LARGE;
        f.size = recorded;
        f.expected = limit;
        f.order = -1;
        return Error(f, "quarvel: block records " + std::to_string(recorded) + " bytes, above the limit of " +
                            std::to_string(limit));
    }
    quarvel_status status() const noexcept { return status_; }
    const quarvel_fault& fault() const noexcept { return fault_; }
    const char* status_name() const noexcept { return quarvel_status_name(status_); }
    const char* kind_name() const noexcept { return quarvel_fault_kind_name(fault_.kind); }

    // A fault in words, as quarvel_fault_describe puts it.
    static std::string describe(const quarvel_fault& fault) {
        std::string text(quarvel_fault_describe(&fault, nullptr, 0), '\0');
        quarvel_fault_describe(&fault, &text[0], text.size() + 1);
        return text;
    }

private:
    Error(const quarvel_fault& fault, const std::string& what)
        : std::runtime_error(what), status_(fault.status), fault_(fault) {}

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

// The compressed block of in at order (0 for order 0, the default; any
// other value for order 1), byte for byte what quarvel_compress writes. Throws Error with
// QUARVEL_INPUT_TOO_LARGE above QUARVEL_MAX_INPUT bytes or
// QUARVEL_OUT_OF_MEMORY; std::bad_alloc when the result cannot be allocated.
// An empty input gives the small block of an empty input.
inline std::vector<uint8_t> compress(ByteView in, int order = 0) {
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

inline std::vector<uint8_t> compress(const void* data, size_t size, int order = 0) {
    return compress(ByteView(data, size), order);
}

// The length block decodes to, as it records it (see quarvel_block_raw_length).
// Throws Error with QUARVEL_CORRUPT when block is shorter than 4 bytes.
inline size_t raw_length(ByteView block) {
    size_t raw = 0;
    detail::check(quarvel_block_raw_length(block.data(), block.size(), &raw));
    return raw;
}

// The decoded bytes of one block compressed at order (0 by default), when
// it records at most max_length bytes (by default DEFAULT_MAX_BLOCK, the
// largest block a frame holds; 0 allows only an empty block): a block
// states its own length, which may be up to 4 GiB whatever its size, so
// the caller says how much it will hold. Throws Error with
// QUARVEL_BLOCK_TOO_LARGE above max_length (nothing is allocated then; its
// fault's size is the recorded length, expected the limit),
// QUARVEL_CORRUPT for a truncated or damaged block, or
// QUARVEL_OUT_OF_MEMORY; std::bad_alloc when the result cannot be
// allocated. The block of an empty input gives an empty vector.
inline std::vector<uint8_t> decompress(ByteView block, int order = 0,
                                       size_t max_length = DEFAULT_MAX_BLOCK) {
    const size_t raw = raw_length(block);
    if (raw > max_length) throw Error::block_too_large(raw, max_length);
    std::vector<uint8_t> out(raw);
    size_t len = 0;
    detail::check(
        quarvel_decompress(block.data(), block.size(), out.data(), out.size(), &len, order));
    return out;
}

inline std::vector<uint8_t> decompress(const void* data, size_t size, int order = 0,
                                       size_t max_length = DEFAULT_MAX_BLOCK) {
    return decompress(ByteView(data, size), order, max_length);
}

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

// What a C callback of this layer reaches through its context: the C++
// object it calls, and the first exception that object threw. No exception
// may unwind through the C library's frames (they hold its locks and its
// threads), so a trampoline catches everything, keeps the first exception
// and fails its C call as a source, sink or cancelled progress would; the
// C++ function that made the call rethrows the exception once the C call
// has returned and the library has released all it holds.
template <class T>
struct Callback {
    T* target;
    std::exception_ptr error{};

    // Runs f(target); on a throw, keeps the exception and gives `failed`.
    template <class F>
    int guard(int failed, F&& f) noexcept {
        try {
            return f(*target);
        } catch (...) {
            if (!error) error = std::current_exception();
            return failed;
        }
    }
    void rethrow() const {
        if (error) std::rethrow_exception(error);
    }
};

inline int write_ostream(void* context, const void* data, size_t size) {
    auto* c = static_cast<Callback<std::ostream>*>(context);
    return c->guard(EIO, [&](std::ostream& os) {
        return os.write(static_cast<const char*>(data), static_cast<std::streamsize>(size)) ? 0 : EIO;
    });
}

inline int read_istream(void* context, void* buffer, size_t capacity, size_t* got) {
    auto* c = static_cast<Callback<std::istream>*>(context);
    *got = 0;
    return c->guard(EIO, [&](std::istream& is) {
        is.read(static_cast<char*>(buffer), static_cast<std::streamsize>(capacity));
        *got = static_cast<size_t>(is.gcount());
        return is.bad() ? EIO : 0;
    });
}

}  // namespace detail

// Writes a frame stream: the bytes given to write() are cut into blocks of
// FRAME_BLOCK_SIZE, each compressed in the writer's mode into one frame,
// exactly as the tool writes them. finish() writes the last, shorter block
// and flushes. The destination is not owned and not closed.
//
//   quarvel::FrameWriter w(file);                            // order 0, one thread
//   quarvel::FrameWriter w(file, quarvel::Mode::order1);     // one thread
//   quarvel::FrameWriter w(file, quarvel::Mode::order1, 0);  // a thread per core
//   quarvel::FrameWriter w(file, quarvel::Mode::best, 4);
//   w.write(data);   // any number of times, any sizes
//   w.finish();
//
// threads: how many blocks are compressed at once (0: one per core). The
// frames are the same whatever the number, and are written by the thread
// calling write() and finish(); they follow the bytes given by up to the
// groups of blocks the writer has in flight (see quarvel_writer_write).
//
// Errors: Error with the status of a block that cannot be compressed
// (QUARVEL_OUT_OF_MEMORY), std::ios_base::failure when the destination
// cannot be written; the frames before the failing block are written, none
// after it, and every later write() and finish() throws the same again.
// The constructor throws Error with QUARVEL_INVALID_ARGUMENT for a Mode
// that is none of the three, QUARVEL_THREAD_ERROR when threads cannot be
// started, std::bad_alloc when memory runs out.
//
// Destroying the writer without finish() loses the bytes given since the
// last full block; the full blocks are written (errors then go unreported).
class FrameWriter {
public:
    FrameWriter(std::ostream& out, Mode mode, unsigned threads = 1) : FrameWriter(nullptr, &out, mode, threads) {}
    FrameWriter(std::FILE* out, Mode mode, unsigned threads = 1) : FrameWriter(out, nullptr, mode, threads) {}
    // Order 0, one thread.
    explicit FrameWriter(std::ostream& out) : FrameWriter(nullptr, &out, Mode::order0, 1) {}
    explicit FrameWriter(std::FILE* out) : FrameWriter(out, nullptr, Mode::order0, 1) {}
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
        if (out_.target != nullptr && !out_.target->flush())
            throw std::ios_base::failure("quarvel: cannot write the frame stream");
    }

private:
    FrameWriter(std::FILE* file, std::ostream* os, Mode mode, unsigned threads) : out_{os} {
        const quarvel_sink sink{detail::write_ostream, &out_};
        // An int cast to a Mode may hold any value; one that is none of the
        // three is refused here, before it becomes a quarvel_mode, which
        // cannot hold every int.
        if (mode != Mode::order0 && mode != Mode::order1 && mode != Mode::best)
            throw Error(QUARVEL_INVALID_ARGUMENT);
        const auto m = static_cast<quarvel_mode>(mode);
        const quarvel_status s = file != nullptr ? quarvel_writer_create_file(&w_, file, m, threads)
                                                 : quarvel_writer_create(&w_, sink, m, threads);
        if (s == QUARVEL_OUT_OF_MEMORY) throw std::bad_alloc();
        detail::check(s);
    }

    void check(quarvel_status s) {
        if (s == QUARVEL_OK) return;
        out_.rethrow();
        quarvel_fault f;
        quarvel_writer_fault(w_, &f);
        detail::throw_fault(f);
    }

    detail::Callback<std::ostream> out_;  // the sink's context: the stream, or null for a FILE*
    quarvel_writer* w_ = nullptr;
};

// Reads a frame stream, such as the tool writes, one decoded block per
// frame. A std::istream or FILE* source is not owned and not closed; for a
// std::istream, leave failbit out of its exception mask (reading up to the
// end of the stream sets it, which would throw there). Bytes in
// memory are decoded where they lie, and must outlive the reader.
//
//   quarvel::FrameReader r(file);      // one thread
//   quarvel::FrameReader r(file, 0);   // a thread per core
//   quarvel::FrameReader r(file, 4, 1 << 20);  // four threads, blocks up to 1 MiB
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
class Index;

class FrameReader {
public:
    explicit FrameReader(std::istream& in, unsigned threads = 1, size_t max_block = DEFAULT_MAX_BLOCK)
        : FrameReader(quarvel_source{}, nullptr, &in, threads, max_block) {}
    explicit FrameReader(std::FILE* in, unsigned threads = 1, size_t max_block = DEFAULT_MAX_BLOCK)
        : FrameReader(quarvel_source{}, in, nullptr, threads, max_block) {}
    explicit FrameReader(ByteView stream, unsigned threads = 1, size_t max_block = DEFAULT_MAX_BLOCK)
        : FrameReader(memory_source(stream), nullptr, nullptr, threads, max_block) {}
    // A reader that can seek, over a random source, which it takes (and
    // releases when it goes, or when it cannot be made). index: the
    // stream's, which must outlive the reader, or null for one built at the
    // first seek.
    FrameReader(const quarvel_random_source& source, const Index* index, unsigned threads = 1,
                size_t max_block = DEFAULT_MAX_BLOCK);
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;
    ~FrameReader() { quarvel_reader_free(r_); }

    // Reads the next frame and puts its decoded block in block, replacing
    // what it held. Returns true for a frame, false at the end of the
    // stream (no byte left where a frame would start). Frames whose block
    // is empty are passed over.
    //
    // Throws Error with QUARVEL_CORRUPT for a truncated frame header, a
    // payload longer than FRAME_MAX_PAYLOAD, a truncated payload or a block
    // that does not decode or ends before its payload; QUARVEL_BLOCK_TOO_LARGE
    // for a block above max_block; QUARVEL_OUT_OF_MEMORY. Throws
    // std::ios_base::failure when the source cannot be read; an Error's
    // fault() says where. After a throw, block holds no useful bytes and
    // every later read() throws the same again.
    bool read(std::vector<uint8_t>& block) {
        const void* data = nullptr;
        size_t size = 0;
        if (quarvel_reader_next_block(r_, &data, &size) != QUARVEL_OK) fail();
        if (data == nullptr) return false;
        const auto* p = static_cast<const uint8_t*>(data);
        block.assign(p, p + size);
        return true;
    }

    // Fills out[0, capacity) with the next decoded bytes and returns how
    // many: fewer only at the end of the stream, or where a fault lies (the
    // next call throws it, as read() does). Frames no worker has begun when
    // the call comes to them are decoded straight into out: the way to read
    // a stream into memory.
    size_t read_full(void* out, size_t capacity) {
        size_t got = 0;
        if (quarvel_reader_read_full(r_, out, capacity, &got) != QUARVEL_OK) fail();
        return got;
    }

    // The decoded offset of the next byte a read() delivers: the bytes of
    // the blocks read so far, from where the last seek() went.
    uint64_t tell() const { return quarvel_reader_tell(r_); }

    // A reader made over a random source: the next read() delivers from
    // decoded byte raw_offset on (the rest of the block that holds it), or
    // returns false when raw_offset is at or past the decoded length; only
    // frames from there on are decoded. Throws Error with
    // QUARVEL_INVALID_ARGUMENT for any other reader, or the fault of the
    // index the reader could not build (which every later call throws
    // again).
    void seek(uint64_t raw_offset) {
        const quarvel_status s = quarvel_reader_seek(r_, raw_offset);
        if (s == QUARVEL_OK) return;
        quarvel_fault f;
        if (quarvel_reader_fault(r_, &f) == QUARVEL_OK) throw Error(s);
        fail();
    }

private:
    // The reader's fault as an exception: the one the istream threw, when
    // it threw one.
    [[noreturn]] void fail() const {
        in_.rethrow();
        quarvel_fault f;
        quarvel_reader_fault(r_, &f);
        detail::throw_fault(f);
    }

    static quarvel_source memory_source(ByteView stream) {
        quarvel_source s{};
        const quarvel_status st = quarvel_source_memory(stream.data(), stream.size(), nullptr, nullptr, &s);
        if (st == QUARVEL_OUT_OF_MEMORY) throw std::bad_alloc();
        detail::check(st);
        return s;
    }

    FrameReader(quarvel_source source, std::FILE* file, std::istream* is, unsigned threads, size_t max_block)
        : in_{is} {
        if (is != nullptr) source = quarvel_source{detail::read_istream, nullptr, &in_};
        const quarvel_status s = file != nullptr
                                     ? quarvel_reader_create_file(&r_, file, threads, max_block)
                                     : quarvel_reader_create(&r_, source, threads, max_block);
        if (s != QUARVEL_OK && source.release != nullptr) source.release(source.context);  // still ours
        if (s == QUARVEL_OUT_OF_MEMORY) throw std::bad_alloc();
        detail::check(s);
    }

    detail::Callback<std::istream> in_{nullptr};  // the source's context for an istream
    quarvel_reader* r_ = nullptr;
};

// One frame of a stream, as an Index holds it (see quarvel_frame_info).
using FrameInfo = quarvel_frame_info;

// The index of a frame stream: where each frame starts, and where its
// decoded block falls in the decoded bytes; built from the frames' starts
// alone (see quarvel_index_build). Throws Error with the reader's fault
// for the same stream (a truncated or malformed frame start, a block above
// max_block; 0 for DEFAULT_MAX_BLOCK), std::ios_base::failure when a
// source cannot be read, std::bad_alloc when memory runs out. Damage
// inside a block is found only by decoding it.
class Index {
public:
    // Of the stream in memory.
    explicit Index(ByteView stream, size_t max_block = 0) {
        quarvel_fault f{};
        done(quarvel_index_build(&index_, stream.data(), stream.size(), max_block, &f), f);
    }
    // Through a random source (9 bytes a frame), borrowed.
    explicit Index(const quarvel_random_source& source, size_t max_block = 0) {
        quarvel_fault f{};
        done(quarvel_index_build_random(&index_, source, max_block, &f), f);
    }
    Index(const Index&) = delete;
    Index& operator=(const Index&) = delete;
    Index(Index&& other) noexcept : index_(std::exchange(other.index_, nullptr)) {}
    Index& operator=(Index&& other) noexcept {
        std::swap(index_, other.index_);
        return *this;
    }
    ~Index() { quarvel_index_free(index_); }

    size_t frames() const { return quarvel_index_frames(index_); }
    uint64_t raw_size() const { return quarvel_index_raw_size(index_); }
    uint64_t stream_size() const { return quarvel_index_stream_size(index_); }
    // Frame i, from 0; std::out_of_range when i is not below frames().
    FrameInfo frame(size_t i) const {
        FrameInfo info{};
        if (quarvel_index_frame(index_, i, &info) != QUARVEL_OK) throw std::out_of_range("quarvel: no such frame");
        return info;
    }
    // The frame holding decoded byte raw_offset; frames() past the end.
    // Empty blocks hold no byte and are never found.
    size_t find(uint64_t raw_offset) const { return quarvel_index_find(index_, raw_offset); }

    const quarvel_index* get() const noexcept { return index_; }

private:
    void done(quarvel_status s, const quarvel_fault& f) {
        if (s == QUARVEL_OUT_OF_MEMORY) throw std::bad_alloc();
        if (s != QUARVEL_OK) detail::throw_fault(f);
    }

    quarvel_index* index_ = nullptr;
};

inline FrameReader::FrameReader(const quarvel_random_source& source, const Index* index, unsigned threads,
                                size_t max_block) {
    const quarvel_status s =
        quarvel_reader_create_random(&r_, source, index != nullptr ? index->get() : nullptr, threads, max_block);
    if (s != QUARVEL_OK && source.release != nullptr) source.release(source.context);  // still ours
    if (s == QUARVEL_OUT_OF_MEMORY) throw std::bad_alloc();
    detail::check(s);
}

// Decoded bytes [start, start + length) of the stream index describes,
// fewer where the range passes the decoded length, decoding only the
// frames that hold them, up to `threads` at once (see
// quarvel_decode_range): from the stream in memory, or from a random
// source. Throws as FrameReader::read does for the frames it decodes.
inline std::vector<uint8_t> decode_range(const Index& index, const quarvel_random_source& source,
                                         uint64_t start, size_t length, unsigned threads = 1) {
    const uint64_t size = index.raw_size();
    std::vector<uint8_t> out(start >= size ? 0 : static_cast<size_t>(std::min<uint64_t>(length, size - start)));
    size_t got = 0;
    quarvel_fault f{};
    const quarvel_status s =
        quarvel_decode_range(index.get(), source, start, out.size(), out.data(), &got, threads, &f);
    if (s == QUARVEL_OUT_OF_MEMORY) throw std::bad_alloc();
    if (s != QUARVEL_OK) detail::throw_fault(f);
    out.resize(got);
    return out;
}

inline std::vector<uint8_t> decode_range(const Index& index, ByteView stream, uint64_t start, size_t length,
                                         unsigned threads = 1) {
    quarvel_random_source source{};
    const quarvel_status s = quarvel_random_source_memory(stream.data(), stream.size(), nullptr, nullptr, &source);
    if (s == QUARVEL_OUT_OF_MEMORY) throw std::bad_alloc();
    detail::check(s);
    struct Release {
        quarvel_random_source& s;
        ~Release() { s.release(s.context); }
    } release{source};
    return decode_range(index, source, start, length, threads);
}

// A frame stream decoded from bytes handed over as they arrive (see
// quarvel_unpacker_next), on the caller's thread:
//
//   quarvel::Unpacker u;
//   for (each chunk)
//       for (quarvel::ByteView rest = chunk; auto block = u.next(rest);)
//           use(block);
//   u.finish();
//
// next() takes bytes from the front of in (in is left holding the rest)
// and returns the next decoded block whose frame they complete, valid
// until the next call, or nothing when every byte was taken and no frame
// is whole yet. finish() says no more bytes will come. Both throw Error as
// FrameReader::read does for the same stream (a frame cut short only from
// finish()), and again on every later call. The constructor throws
// std::bad_alloc when memory runs out.
class Unpacker {
public:
    explicit Unpacker(size_t max_block = DEFAULT_MAX_BLOCK) {
        const quarvel_status s = quarvel_unpacker_create(&u_, max_block);
        if (s == QUARVEL_OUT_OF_MEMORY) throw std::bad_alloc();
        detail::check(s);
    }
    Unpacker(const Unpacker&) = delete;
    Unpacker& operator=(const Unpacker&) = delete;
    ~Unpacker() { quarvel_unpacker_free(u_); }

    // A decoded block, or none (a null data()); tests as a bool.
    struct Block : ByteView {
        using ByteView::ByteView;
        explicit operator bool() const noexcept { return data() != nullptr; }
    };
    Block next(ByteView& in) {
        size_t taken = 0, size = 0;
        const void* block = nullptr;
        const quarvel_status s = quarvel_unpacker_next(u_, in.data(), in.size(), &taken, &block, &size);
        if (s != QUARVEL_OK) fail(s);
        in = ByteView(in.data() + taken, in.size() - taken);
        return block == nullptr ? Block() : Block(block, size);
    }

    void finish() {
        const quarvel_status s = quarvel_unpacker_finish(u_);
        if (s != QUARVEL_OK) fail(s);
    }

    quarvel_unpacker* get() const noexcept { return u_; }

private:
    [[noreturn]] void fail(quarvel_status) {
        quarvel_fault f{};
        quarvel_unpacker_fault(u_, &f);
        detail::throw_fault(f);
    }
    quarvel_unpacker* u_ = nullptr;
};
// How far a pump has come: called on the thread that called the pump,
// after each block, with the bytes read and written so far (see
// quarvel_progress); false stops the pump, which then throws Error with
// QUARVEL_CANCELLED.
using Progress = std::function<bool(uint64_t bytes_in, uint64_t bytes_out)>;

namespace detail {

inline int report_progress(void* context, uint64_t bytes_in, uint64_t bytes_out) {
    auto* c = static_cast<Callback<const Progress>*>(context);
    return c->guard(1, [&](const Progress& p) { return p(bytes_in, bytes_out) ? 0 : 1; });
}

// Runs a pump over in, out and progress; throws what a callback threw
// (the first of them), or the pump's fault.
template <class Pump>
void run_pump(std::istream& in, std::ostream& out, const Progress& progress, Pump pump) {
    Callback<std::istream> source{&in};
    Callback<std::ostream> sink{&out};
    Callback<const Progress> report{&progress};
    const quarvel_progress p{progress ? report_progress : nullptr, &report};
    quarvel_fault f{};
    const quarvel_status s = pump(quarvel_source{read_istream, nullptr, &source},
                                  quarvel_sink{write_ostream, &sink}, p, &f);
    // A callback that threw stopped the pump: its exception is the cause.
    report.rethrow();
    source.rethrow();
    sink.rethrow();
    if (s == QUARVEL_OUT_OF_MEMORY) throw std::bad_alloc();
    if (s != QUARVEL_OK) throw_fault(f);
    if (!out.flush()) throw std::ios_base::failure("quarvel: cannot write the stream");
}

}  // namespace detail

// Everything in gives, compressed into out as one frame stream (the frames
// a FrameWriter in this mode writes), or the frame stream in gives, decoded
// into out; on `threads` threads (0: one per core), reporting to progress
// after each block. Throws as FrameWriter and FrameReader do; and an
// exception that in, out or progress throws stops the pump (every frame
// or block before it written) and is rethrown as it was thrown, once the
// pump has ended. The streams are not owned.
inline void compress_stream(std::istream& in, std::ostream& out, Mode mode = Mode::order0, unsigned threads = 1,
                            const Progress& progress = {}) {
    if (mode != Mode::order0 && mode != Mode::order1 && mode != Mode::best) throw Error(QUARVEL_INVALID_ARGUMENT);
    detail::run_pump(in, out, progress, [&](quarvel_source src, quarvel_sink sink, quarvel_progress p, quarvel_fault* f) {
        return quarvel_compress_stream(src, sink, static_cast<quarvel_mode>(mode), threads, p, f);
    });
}

inline void decompress_stream(std::istream& in, std::ostream& out, unsigned threads = 1,
                              size_t max_block = DEFAULT_MAX_BLOCK, const Progress& progress = {}) {
    detail::run_pump(in, out, progress, [&](quarvel_source src, quarvel_sink sink, quarvel_progress p, quarvel_fault* f) {
        return quarvel_decompress_stream(src, sink, threads, max_block, p, f);
    });
}

// ---- Whole streams in memory (see the section of that name in quarvel.h)

// The most byte planes the whole-stream functions take.
constexpr unsigned MAX_PLANES = QUARVEL_MAX_PLANES;

// The number of bytes the frame stream decodes to, from its frames'
// starts, no block decoded (quarvel_stream_raw_size). Throws Error with the
// fault a reader meets walking it (QUARVEL_CORRUPT, QUARVEL_BLOCK_TOO_LARGE).
inline uint64_t stream_raw_size(ByteView stream) {
    uint64_t raw = 0;
    quarvel_fault f{};
    if (quarvel_stream_raw_size(stream.data(), stream.size(), &raw, &f) != QUARVEL_OK) detail::throw_fault(f);
    return raw;
}

// The frame stream decoded into out[0, capacity), its planes put back in
// element order (planes: as it was compressed with; 1 for none), on
// `threads` threads (0: one per core); returns the number of bytes
// (quarvel_stream_decompress). Throws Error: QUARVEL_OUTPUT_TOO_SMALL when
// they do not fit (nothing is written then), the reader's fault for a
// damaged stream, QUARVEL_INVALID_ARGUMENT; std::bad_alloc when memory
// runs out.
inline size_t stream_decompress_into(ByteView stream, void* out, size_t capacity, unsigned planes = 1,
                                     unsigned threads = 1) {
    size_t got = 0;
    quarvel_fault f{};
    const quarvel_status s =
        quarvel_stream_decompress(stream.data(), stream.size(), out, capacity, &got, planes, threads, &f);
    if (s == QUARVEL_OUT_OF_MEMORY) throw std::bad_alloc();
    if (s != QUARVEL_OK) detail::throw_fault(f);
    return got;
}

// The same into a new vector of the stream's decoded length, when that is
// at most max_size bytes: a stream's frames say how long it is, which
// need not be what it holds, so the caller says how much it will take.
// Throws Error with QUARVEL_OUTPUT_TOO_SMALL above max_size (nothing is
// allocated then), and as stream_raw_size and stream_decompress_into do.
inline std::vector<uint8_t> stream_decompress(ByteView stream, size_t max_size, unsigned planes = 1,
                                              unsigned threads = 1) {
    const uint64_t raw = stream_raw_size(stream);
    if (raw > max_size) {
        quarvel_fault f{};
        f.status = QUARVEL_OUTPUT_TOO_SMALL;
        f.kind = QUARVEL_FAULT_OUTPUT_TOO_SMALL;
        f.size = raw;
        f.expected = max_size;
        throw Error(f);
    }
    std::vector<uint8_t> out(static_cast<size_t>(raw));
    stream_decompress_into(stream, out.data(), out.size(), planes, threads);
    return out;
}

namespace detail {

inline int write_vector(void* context, const void* data, size_t size) {
    auto* c = static_cast<Callback<std::vector<uint8_t>>*>(context);
    return c->guard(ENOMEM, [&](std::vector<uint8_t>& v) {
        const auto* p = static_cast<const uint8_t*>(data);
        v.insert(v.end(), p, p + size);
        return 0;
    });
}

template <class T>
void run_stream_compress(ByteView in, Callback<T>& sink, int (*write)(void*, const void*, size_t), Mode mode,
                         unsigned planes, unsigned threads) {
    quarvel_fault f{};
    const quarvel_status s = quarvel_stream_compress(in.data(), in.size(), quarvel_sink{write, &sink},
                                                     static_cast<quarvel_mode>(mode), planes, threads, &f);
    sink.rethrow();
    if (s == QUARVEL_OUT_OF_MEMORY) throw std::bad_alloc();
    if (s != QUARVEL_OK) throw_fault(f);
}

}  // namespace detail

// in compressed as one frame stream (quarvel_stream_compress): with
// planes = N, the element size, each byte plane starting a frame of its
// own; into a new vector, or written to out (not owned; flushed). Throws
// Error with QUARVEL_INVALID_ARGUMENT (an unknown mode, planes 0 or above
// MAX_PLANES), std::bad_alloc when memory runs out, and for out as
// compress_stream does (an exception out throws is rethrown as it was).
inline std::vector<uint8_t> stream_compress(ByteView in, Mode mode, unsigned planes = 1, unsigned threads = 1) {
    std::vector<uint8_t> out;
    detail::Callback<std::vector<uint8_t>> sink{&out};
    detail::run_stream_compress(in, sink, detail::write_vector, mode, planes, threads);
    return out;
}

inline void stream_compress(ByteView in, std::ostream& out, Mode mode, unsigned planes = 1, unsigned threads = 1) {
    detail::Callback<std::ostream> sink{&out};
    detail::run_stream_compress(in, sink, detail::write_ostream, mode, planes, threads);
    if (!out.flush()) throw std::ios_base::failure("quarvel: cannot write the stream");
}

}  // namespace quarvel

#endif  // QUARVEL_HPP
