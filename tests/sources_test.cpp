// The sources and sinks the library provides: over memory, over file
// descriptors (signals, closing, a reader that must not wait), and a
// growing buffer.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "quarvel.h"
#include "sources.h"
#include "stream_util.h"

namespace {

// Tests the library's sources and sinks against real memory, pipes and files, using their plain
// function pointers and also whole readers and writers built on them. The source tests check three
// things: the bytes given, the count reported, and the moment of release, seen through a counter
// passed as the callback's context or through a descriptor that has become invalid. A source made
// with the close flag owns its descriptor, so the tests close just the pipe ends they kept. The
// sink tests check that bytes arrive whole and in order and that a failure comes back as an errno
// value with the buffer unchanged.
struct Owner {
    int done = 0;
    static void finished(void* owner) { ++static_cast<Owner*>(owner)->done; }
};

// Everything a source gives, `step` bytes a call at most.
Bytes drain(const quarvel_source& s, size_t step) {
    Bytes all, buf(step);
    for (;;) {
        // Starts nonzero, so a read that forgets to report its count is not taken for the end of
        // the data.
        size_t got = 99;
        EXPECT_EQ(s.read(s.context, buf.data(), buf.size(), &got), 0);
        // Zero means the end. A count above step also stops the loop, before the insert could run
        // past buf.
        if (got == 0 || got > step) break;
        all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got));
    }
    return all;
}

TEST(Sources, MemoryGivesItsBytesInAnyStepsAndTellsTheOwnerOnce) {
    const Bytes data = random_bytes(10000, 31);
    // One byte at a time, a step that does not divide the size, and one larger than all the data.
    // With 4093 at least three reads give bytes (4093 + 4093 + 1814), then one gives 0.
    for (size_t step : {size_t{1}, size_t{4093}, size_t{20000}}) {
        Owner owner;
        quarvel_source s{};
        ASSERT_EQ(quarvel_source_memory(data.data(), data.size(), Owner::finished, &owner, &s), QUARVEL_OK);
        EXPECT_EQ(drain(s, step), data) << step;
        // Reaching the end of the data is not the signal to the owner: the memory must stay valid
        // until release.
        EXPECT_EQ(owner.done, 0) << "done before release";
        s.release(s.context);
        EXPECT_EQ(owner.done, 1);
    }
    quarvel_source s{};
    // Null data is accepted when the size is 0, and release must cope with having no callback to
    // call.
    ASSERT_EQ(quarvel_source_memory(nullptr, 0, nullptr, nullptr, &s), QUARVEL_OK);
    EXPECT_EQ(drain(s, 10), Bytes{});
    s.release(s.context);
    // The same null pointer with a size of 1 is refused. No source was made, so there is nothing
    // to release.
    EXPECT_EQ(quarvel_source_memory(nullptr, 1, nullptr, nullptr, &s), QUARVEL_INVALID_ARGUMENT);
    EXPECT_EQ(quarvel_source_memory(data.data(), 1, nullptr, nullptr, nullptr), QUARVEL_INVALID_ARGUMENT);
}

TEST(Sources, OnlyAMemorySourceShowsItsBytesAndFromWhereItHasGot) {
    const Bytes data = text("abracadabra");
    quarvel_source s{};
    ASSERT_EQ(quarvel_source_memory(data.data(), data.size(), nullptr, nullptr, &s), QUARVEL_OK);
    uint8_t four[4];
    size_t got = 0;
    // Moves the source on by 4 of its 11 bytes, so the span below must start at the fifth and hold
    // the remaining 7.
    ASSERT_EQ(s.read(s.context, four, sizeof four, &got), 0);
    const uint8_t* p = nullptr;
    size_t n = 0;
    ASSERT_TRUE(quarvel::memory_source_span(s, &p, &n));
    EXPECT_EQ(p, data.data() + 4) << "the bytes lie where they are, not copied";
    EXPECT_EQ(n, data.size() - 4);
    s.release(s.context);

    quarvel_random_source r{};
    ASSERT_EQ(quarvel_random_source_memory(data.data(), data.size(), nullptr, nullptr, &r), QUARVEL_OK);
    // A random source has no current position, so its span is the whole of the data.
    ASSERT_TRUE(quarvel::memory_random_span(r, &p, &n));
    EXPECT_EQ(p, data.data());
    EXPECT_EQ(n, data.size());
    // The context is null here, so the source's kind has to be told without following it.
    EXPECT_FALSE(quarvel::memory_source_span(quarvel_source{Feeder::read, nullptr, nullptr}, &p, &n));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    quarvel_source f{};
    ASSERT_EQ(quarvel_source_fd(fds[0], QUARVEL_FD_CLOSE, nullptr, nullptr, &f), QUARVEL_OK);
    EXPECT_FALSE(quarvel::memory_source_span(f, &p, &n));
    f.release(f.context);
    quarvel_random_source rf{};
    // The pipe's write end serves as well as any descriptor, since nothing is read through it.
    // Releasing the two sources closes both ends.
    ASSERT_EQ(quarvel_random_source_fd(fds[1], QUARVEL_FD_CLOSE, &rf), QUARVEL_OK);
    EXPECT_FALSE(quarvel::memory_random_span(rf, &p, &n));
    rf.release(rf.context);
    // n still holds the 11 set by the random memory span, so the refusals in between must not have
    // written to it.
    EXPECT_EQ(n, data.size()) << "left untouched by a source of another kind";
    r.release(r.context);
}

TEST(Sources, RandomSourcesReadAnywhereAndNothingPastTheEnd) {
    const Bytes data = random_bytes(5000, 32);
    // A writable array, because mkstemp puts the name it chose in place of the X's.
    char path[] = "/tmp/quarvel-sources-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The file loses its name at once but lives while the descriptor is open, so nothing is left
    // behind even if an assertion ends the test early.
    unlink(path);
    // This leaves the descriptor's own position at 5000, the end. The read at offset 0 can give
    // its 9 bytes only if the source goes by the offset it is given.
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    quarvel_random_source sources[2] = {};
    Owner owner;
    ASSERT_EQ(quarvel_random_source_memory(data.data(), data.size(), Owner::finished, &owner, &sources[0]),
              QUARVEL_OK);
    ASSERT_EQ(quarvel_random_source_fd(fd, QUARVEL_FD_CLOSE, &sources[1]), QUARVEL_OK);
    // Reads that end exactly at byte 5000 (4991 + 9), run over it (4996 leaves 4), start at it or
    // start past it. UINT64_MAX + 9 would wrap round to 8, so a bounds check that adds the two
    // would wrongly find data. The last asks for nothing at a valid offset.
    const struct {
        uint64_t offset;
        size_t capacity;
        size_t want;
    } cases[] = {
        {0, 9, 9}, {4991, 9, 9}, {4996, 9, 4}, {5000, 9, 0}, {5001, 9, 0}, {UINT64_MAX, 9, 0}, {17, 0, 0},
    };
    for (const quarvel_random_source& s : sources) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.offset);
            Bytes buf(10, 0xEE);  // one more than any read asks for
            size_t got = 99;
            ASSERT_EQ(s.read_at(s.context, c.offset, buf.data(), c.capacity, &got), 0);
            ASSERT_EQ(got, c.want);
            // The offset is cut to 5000 because an iterator past data.end() is invalid even when
            // no bytes are compared.
            EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got),
                                   data.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(c.offset, 5000))));
            EXPECT_EQ(buf[got], 0xEE) << "written past what it reports";
        }
    }
    for (const quarvel_random_source& s : sources) s.release(s.context);
    EXPECT_EQ(owner.done, 1);
    // fcntl fails on a number that is not open. This must come before anything opens a descriptor,
    // which could be given the same number.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "QUARVEL_FD_CLOSE: released, closed";
    EXPECT_EQ(quarvel_random_source_fd(-1, 0, &sources[0]), QUARVEL_INVALID_ARGUMENT);
    // Descriptor 0 is a valid number, so what is refused here is the flag value 2.
    EXPECT_EQ(quarvel_random_source_fd(0, 2, &sources[0]), QUARVEL_INVALID_ARGUMENT);
}

// A whole stream through a reader from each kind of source, at each thread
// count; each source released exactly once.
TEST(Sources, AReaderDecodesFromAMemoryOrAnFdSource) {
    const Bytes in = cat({mixed_input(), text("abracadabra")});
    const Bytes stream = expected_stream(in, QUARVEL_MODE_BEST);
    for (unsigned threads : THREADS) {
        SCOPED_TRACE(threads);
        Owner owner;
        quarvel_source s{};
        ASSERT_EQ(quarvel_source_memory(stream.data(), stream.size(), Owner::finished, &owner, &s), QUARVEL_OK);
        quarvel_buffer out{};
        quarvel_fault fault{};
        // The call takes over the source and releases it, which is why the test never does and yet
        // expects the owner to be told once.
        EXPECT_EQ(quarvel_decompress_stream(s, quarvel_sink_buffer(&out), threads, 0, {nullptr, nullptr}, &fault),
                  QUARVEL_OK);
        EXPECT_TRUE(Bytes(out.data, out.data + out.size) == in);
        EXPECT_EQ(owner.done, 1);
        std::free(out.data);

        // A pipe, written by another thread as the reader reads.
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // A pipe holds a limited amount, so writing a longer stream from this thread before
        // reading began could block for good.
        std::thread writer([&] {
            const quarvel_sink sink = quarvel_sink_fd(fds[1]);
            EXPECT_EQ(sink.write(sink.context, stream.data(), stream.size()), 0);
            // Gives the reader its end of file. With the write end left open it would wait for
            // more after the last frame.
            close(fds[1]);
        });
        ASSERT_EQ(quarvel_source_fd(fds[0], QUARVEL_FD_CLOSE, nullptr, nullptr, &s), QUARVEL_OK);
        // The old data pointer has just been freed. Without the reset the sink would go on
        // appending to that memory.
        out = quarvel_buffer{};
        EXPECT_EQ(quarvel_decompress_stream(s, quarvel_sink_buffer(&out), threads, 0, {nullptr, nullptr}, &fault),
                  QUARVEL_OK);
        writer.join();
        EXPECT_TRUE(Bytes(out.data, out.data + out.size) == in);
        EXPECT_EQ(fcntl(fds[0], F_GETFD), -1) << "released and closed";
        std::free(out.data);
    }
}

// Signals that interrupt a read: the callback decides, on the reading
// thread, whether the read goes on.
std::atomic<int> interruptions{0};
// A nonzero return ends the read with that value as its error, and zero has it tried again. The
// count is atomic because the test's thread polls it while the reading thread adds to it.
int stop_with(void* context) {
    ++interruptions;
    return *static_cast<int*>(context);
}
// Does nothing, but has to exist: an ignored signal would not interrupt the read, and the default
// action of SIGUSR1 ends the process.
extern "C" void on_signal(int) {}

TEST(Sources, AnInterruptedReadAsksTheCallbackWhetherToGoOn) {
    struct sigaction act {};
    act.sa_handler = on_signal;  // no SA_RESTART: read fails with EINTR
    sigemptyset(&act.sa_mask);
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGUSR1, &act, &old), 0);
    const struct {
        const char* name;
        bool callback;
        int result;  // the callback's
        int want;    // the read's
    } cases[] = {
        {"callback stops the read", true, 4, 4},
        {"callback lets it go on", true, 0, 0},
        {"no callback: retried", false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // A local copy, since the context is a pointer to non-const. It outlives the reading
        // thread, which is joined before the end of this pass.
        int result = c.result;
        quarvel_source s{};
        ASSERT_EQ(quarvel_source_fd(fds[0], QUARVEL_FD_CLOSE, c.callback ? stop_with : nullptr, &result, &s),
                  QUARVEL_OK);
        interruptions = 0;
        std::atomic<bool> returned{false};
        // No case expects -1. This and the plain variables below are read only after the join,
        // which makes the other thread's writes visible.
        int err = -1;
        size_t got = 0;
        uint8_t byte = 0;
        std::thread reading([&] {
            err = s.read(s.context, &byte, 1, &got);
            returned = true;
        });
        // Signals until the read has been interrupted at least once (with
        // no callback, a while of them), the first ones perhaps before it
        // has begun.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        int sent = 0;
        // Without a callback nothing counts the interruptions, so 20 signals 5 ms apart, about 100
        // ms, stand in for that.
        while (!returned && std::chrono::steady_clock::now() < until &&
               (c.callback ? interruptions == 0 : sent < 20)) {
            // Aimed at the reading thread, as a signal sent to the process could be taken by
            // another one. The thread is not joined yet, so its handle is still valid.
            pthread_kill(reading.native_handle(), SIGUSR1);
            ++sent;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // The pipe has been empty so far, so a read that goes on must still be waiting, and this
        // byte is what ends it.
        if (c.want == 0) {
            EXPECT_FALSE(returned) << "an interrupted read ended";
            EXPECT_EQ(write(fds[1], "q", 1), 1);
        }
        // In the stopping case nothing was written, so the thread ends only because the callback's
        // 4 ended its read.
        reading.join();
        EXPECT_EQ(err, c.want);
        if (c.want == 0) {
            EXPECT_EQ(got, 1u);
            EXPECT_EQ(byte, 'q');
        }
        if (c.callback) {
            EXPECT_GE(interruptions, 1);
        }
        s.release(s.context);
        close(fds[1]);
    }
    sigaction(SIGUSR1, &old, nullptr);
}

// A reader freed after a fault while its thread waits in read on a pipe
// whose next byte has not come: free returns at once, and the source is
// released (its descriptor closed) once the read returns.
TEST(Sources, AReaderOverAnFdNeverWaitsOnAStalledPipe) {
    // A write to a pipe without a reader would otherwise kill the process. Ignored, the signal
    // gives way to EPIPE, which the loop below waits for.
    signal(SIGPIPE, SIG_IGN);
    Bytes bad = frame_of(0, block_of(text("abracadabra"), 0));
    bad.back() ^= 1;
    for (unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // The whole damaged frame is in the pipe and the write end stays open, so a read beyond
        // the frame blocks instead of finding the end.
        ASSERT_EQ(write(fds[1], bad.data(), bad.size()), static_cast<ssize_t>(bad.size()));
        quarvel_source s{};
        ASSERT_EQ(quarvel_source_fd(fds[0], QUARVEL_FD_CLOSE, nullptr, nullptr, &s), QUARVEL_OK);
        quarvel_reader* r = nullptr;
        ASSERT_EQ(quarvel_reader_create(&r, s, threads, 0), QUARVEL_OK);
        const void* block;
        size_t size;
        EXPECT_EQ(quarvel_reader_next_block(r, &block, &size), QUARVEL_CORRUPT);
        quarvel_reader_free(r);  // would hang here were it to wait
        // One byte more ends any read still waiting; then the read end is
        // closed, which a write sees.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        bool closed = false;
        while (!closed && std::chrono::steady_clock::now() < until) {
            // Writes succeed while the read end is open. One byte a millisecond for 30 seconds is
            // at most 30000, below the 65536 a Linux pipe usually holds, so the loop itself does
            // not block.
            closed = write(fds[1], "x", 1) < 0 && errno == EPIPE;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(closed) << "the source was never released";
        close(fds[1]);
    }
}

TEST(Sinks, AnFdSinkWritesEveryByteOrSaysWhyNot) {
    // More than a pipe holds, so that write takes it in parts.
    const Bytes data = random_bytes(1 << 20, 33);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    Bytes got;
    // Empties the pipe while the sink writes, as 1 MiB would otherwise fill it and the write would
    // never return.
    std::thread reading([&] {
        uint8_t buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) got.insert(got.end(), buf, buf + n);
    });
    const quarvel_sink sink = quarvel_sink_fd(fds[1]);
    EXPECT_EQ(sink.write(sink.context, data.data(), data.size()), 0);
    EXPECT_EQ(sink.write(sink.context, data.data(), 0), 0);
    // The reading loop ends when read gives 0, which needs the write end closed, so this comes
    // before the join.
    close(fds[1]);
    reading.join();
    EXPECT_TRUE(got == data);

    const int full = open("/dev/full", O_WRONLY);
    if (full >= 0) {
        const quarvel_sink f = quarvel_sink_fd(full);
        // /dev/full fails writes with ENOSPC, and the sink must hand back that errno value itself.
        EXPECT_EQ(f.write(f.context, data.data(), 10), ENOSPC);
        close(full);
    }
    // A bad descriptor shows as a sink with no write function, which creating a writer then
    // refuses.
    EXPECT_EQ(quarvel_sink_fd(-1).write, nullptr);
    quarvel_writer* w = nullptr;
    EXPECT_EQ(quarvel_writer_create(&w, quarvel_sink_fd(-1), QUARVEL_MODE_ORDER0, 1), QUARVEL_INVALID_ARGUMENT);
}

TEST(Sinks, ABufferSinkAppendsAndGrows) {
    const Bytes data = random_bytes(100000, 34);
    // From all zeros, and from a buffer malloc gave that holds bytes already.
    quarvel_buffer fresh{};
    // Size equals capacity, so the first byte appended already forces the buffer to grow, and the
    // three held bytes must survive that.
    quarvel_buffer held{static_cast<unsigned char*>(std::malloc(3)), 3, 3};
    ASSERT_NE(held.data, nullptr);
    std::memcpy(held.data, "abc", 3);
    for (quarvel_buffer* b : {&fresh, &held}) {
        const size_t before = b->size;
        const Bytes kept(b->data, b->data + b->size);
        const quarvel_sink sink = quarvel_sink_buffer(b);
        // Steps of 1, 4, 13, 40 and so on start at 0, 1, 5, 18, 58. The eleventh step, 88573, is
        // cut to the 55719 bytes left.
        for (size_t at = 0, step = 1; at < data.size(); at += step, step = step * 3 + 1)
            ASSERT_EQ(sink.write(sink.context, data.data() + at, std::min(step, data.size() - at)), 0);
        ASSERT_EQ(b->size, before + data.size());
        EXPECT_LE(b->size, b->capacity);
        EXPECT_TRUE(Bytes(b->data, b->data + before) == kept);
        EXPECT_TRUE(Bytes(b->data + before, b->data + b->size) == data);
        // A size that no buffer can reach: refused, the buffer as it was.
        const quarvel_buffer was = *b;
        // Added to the current size this makes SIZE_MAX + 1, which wraps to 0 and would look as if
        // it fitted. The refusal must also come before any copying, since data holds far fewer
        // bytes.
        EXPECT_EQ(sink.write(sink.context, data.data(), SIZE_MAX - b->size + 1), ENOMEM);
        EXPECT_EQ(b->data, was.data);
        EXPECT_EQ(b->size, was.size);
        EXPECT_EQ(b->capacity, was.capacity);
        std::free(b->data);
    }
    EXPECT_EQ(quarvel_sink_buffer(nullptr).write, nullptr);
}

TEST(Sinks, ABufferSinkWithoutMemorySaysENOMEM) {
#ifdef QUARVEL_TEST_OWN_ALLOCATOR
    GTEST_SKIP() << "the sanitizer's allocator does not fail under a memory limit";
#endif
#ifdef QUARVEL_TEST_UNDER_EMULATOR
    GTEST_SKIP() << "an address-space limit under an emulator limits the emulator";
#endif
    const Bytes data = random_bytes(1000, 35);
    // Runs in a child under a limit of 64 MiB, so the test process keeps its own memory. The exit
    // status names the check that failed, 1 to 3, or is 0.
    const int status = exit_status_in_child(size_t{64} << 20, [&data] {
        quarvel_buffer b{};
        const quarvel_sink sink = quarvel_sink_buffer(&b);
        if (sink.write(sink.context, data.data(), data.size()) != 0) return 1;
        // 1 GiB more cannot be had under the limit; nothing is read from
        // the data before the memory is.
        if (sink.write(sink.context, data.data(), size_t{1} << 30) != ENOMEM) return 2;
        // The failed growth must leave the first 1000 bytes in place and still counted.
        if (b.size != data.size() || std::memcmp(b.data, data.data(), data.size()) != 0) return 3;
        return 0;
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
