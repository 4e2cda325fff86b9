// The C++ layer's callbacks that throw: a std::ostream or std::istream
// whose exception mask asks for it, and a progress callback. The exception
// never crosses the C library (which would skip its releases at one
// thread and end the process at more): the layer catches it in its
// trampoline, the C call fails as a failing source, sink or cancel makes
// it, and the exception comes out of the C++ call as it was thrown.
#include <sstream>
#include <streambuf>
#include <string>

#include "quarvel.hpp"
#include "stream_util.h"

namespace {

// What the callbacks here throw: no exception the library or the
// standard streams would make.
struct Boom {
    int at;
};

// A stream buffer that holds what is written, or gives `bytes`, and
// throws Boom{limit} for the write or read that would take it past
// `limit` bytes.
class Throwing : public std::streambuf {
public:
    Throwing(Bytes bytes, size_t limit) : bytes_(std::move(bytes)), limit_(limit) {}
    const Bytes& written() const { return written_; }

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        if (written_.size() + static_cast<size_t>(n) > limit_) throw Boom{static_cast<int>(limit_)};
        written_.insert(written_.end(), s, s + n);
        return n;
    }
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const char ch = traits_type::to_char_type(c);
        return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
    }
    // A read that would pass the limit throws (istream::read takes a
    // short one for the end of the stream).
    std::streamsize xsgetn(char* s, std::streamsize n) override {
        const size_t k = std::min(static_cast<size_t>(n), bytes_.size() - read_);
        if (read_ + k > limit_) throw Boom{static_cast<int>(limit_)};
        std::memcpy(s, bytes_.data() + read_, k);
        read_ += k;
        return static_cast<std::streamsize>(k);
    }
    int_type underflow() override {
        if (read_ >= limit_) throw Boom{static_cast<int>(limit_)};
        return read_ < bytes_.size() ? traits_type::to_int_type(static_cast<char>(bytes_[read_]))
                                     : traits_type::eof();
    }
    int_type uflow() override {
        const int_type c = underflow();
        if (!traits_type::eq_int_type(c, traits_type::eof())) ++read_;
        return c;
    }

private:
    Bytes bytes_, written_;
    size_t read_ = 0;
    size_t limit_;
};

// Runs f; the Boom it throws (at -1 when it throws none, -2 when it throws
// anything else).
template <class F>
int boom_of(F&& f) {
    try {
        f();
    } catch (const Boom& b) {
        return b.at;
    } catch (...) {
        return -2;
    }
    return -1;
}

std::string as_string(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

// A writer over an ostream that throws at its second frame, a reader over
// an istream that throws after the first frame: each throws the stream's
// own exception, and throws it again on every later call.
TEST(CppLayer, AStreamThatThrowsHasItsExceptionRethrownByTheWriterAndTheReader) {
    const Bytes in = mixed_input();  // two blocks: a full one and a short one
    const Bytes stream = expected_stream(in, QUARVEL_MODE_ORDER0);
    const size_t first = expected_frame(Bytes(in.begin(), in.begin() + BLOCK), QUARVEL_MODE_ORDER0).size();
    for (const unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        {
            Throwing buf({}, first);
            std::ostream os(&buf);
            os.exceptions(std::ios::badbit);
            quarvel::FrameWriter w(os, quarvel::Mode::order0, threads);
            EXPECT_EQ(boom_of([&] {
                          w.write(in);
                          w.finish();
                      }),
                      static_cast<int>(first));
            EXPECT_EQ(boom_of([&] { w.write(text("more")); }), static_cast<int>(first));
            EXPECT_EQ(boom_of([&] { w.finish(); }), static_cast<int>(first));
            EXPECT_TRUE(buf.written() == Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(first)));
        }
        {
            Throwing buf(stream, first);
            std::istream is(&buf);
            is.exceptions(std::ios::badbit);
            quarvel::FrameReader r(is, threads);
            std::vector<uint8_t> block;
            EXPECT_EQ(boom_of([&] {
                          while (r.read(block)) {
                          }
                      }),
                      static_cast<int>(first));
            EXPECT_EQ(boom_of([&] { r.read(block); }), static_cast<int>(first));
        }
    }
}

// The pumps, their source, sink or progress throwing at the second block,
// or progress asking them to stop: the exception (or the cancel) comes
// out of the call; without one, the streams are the writer's.
TEST(CppLayer, APumpsCallbackThatThrowsHasItsExceptionRethrown) {
    const Bytes in = cat({mixed_input(), random_bytes(BLOCK, 62)});  // three blocks
    const Bytes stream = expected_stream(in, QUARVEL_MODE_BEST);
    for (const unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        {
            std::istringstream src(as_string(in));
            std::ostringstream dst;
            uint64_t reports = 0, last_out = 0;
            quarvel::compress_stream(src, dst, quarvel::Mode::best, threads, [&](uint64_t, uint64_t out) {
                ++reports;
                last_out = out;
                return true;
            });
            EXPECT_EQ(dst.str(), as_string(stream));
            EXPECT_GE(reports, 3u);
            EXPECT_EQ(last_out, stream.size());
            std::istringstream back(dst.str());
            std::ostringstream raw;
            quarvel::decompress_stream(back, raw, threads);
            EXPECT_EQ(raw.str(), as_string(in));
        }
        const auto throw_at_second = [](uint64_t, uint64_t out) {
            if (out > 0) throw Boom{7};
            return true;
        };
        const struct {
            const char* name;
            bool compress;
            size_t source_limit, sink_limit;
            quarvel::Progress progress;
            int want;
        } cases[] = {
            {"compressing, progress throws", true, SIZE_MAX, SIZE_MAX, throw_at_second, 7},
            {"compressing, the source throws", true, BLOCK + 10, SIZE_MAX, {}, static_cast<int>(BLOCK + 10)},
            {"compressing, the sink throws", true, SIZE_MAX, 10, {}, 10},
            {"decompressing, progress throws", false, SIZE_MAX, SIZE_MAX, throw_at_second, 7},
            {"decompressing, the source throws", false, 100, SIZE_MAX, {}, 100},
            {"decompressing, the sink throws", false, SIZE_MAX, BLOCK + 10, {}, static_cast<int>(BLOCK + 10)},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            Throwing src(c.compress ? in : stream, c.source_limit);
            Throwing dst({}, c.sink_limit);
            std::istream is(&src);
            std::ostream os(&dst);
            is.exceptions(std::ios::badbit);
            os.exceptions(std::ios::badbit);
            EXPECT_EQ(boom_of([&] {
                          if (c.compress)
                              quarvel::compress_stream(is, os, quarvel::Mode::best, threads, c.progress);
                          else
                              quarvel::decompress_stream(is, os, threads, quarvel::DEFAULT_MAX_BLOCK, c.progress);
                      }),
                      c.want);
        }
        // A progress that says stop: QUARVEL_CANCELLED.
        std::istringstream src(as_string(in));
        std::ostringstream dst;
        quarvel_status status = QUARVEL_OK;
        try {
            quarvel::compress_stream(src, dst, quarvel::Mode::order0, threads, [](uint64_t, uint64_t) { return false; });
        } catch (const quarvel::Error& e) {
            status = e.status();
        }
        EXPECT_EQ(status, QUARVEL_CANCELLED);
    }
}
