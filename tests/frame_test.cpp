// The C frame-stream API: one frame in caller buffers, and whole streams
// written and read over callbacks on one thread or several, good and
// hostile.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quarvel.h"
#include "stream_util.h"

namespace {

// A walk in steps of -1, 0 or +1: each byte all but names the next, which
// order 1 codes in under 2 bits and order 0 in 8.
Bytes walk(size_t n) {
    // The random bytes serve only as choices of step: b % 3 - 1 is -1, 0 or +1. The cast keeps the
    // sum within a byte, so a first step of -1 from 0 gives 255 and the walk goes on from there.
    // Each byte is read before it is overwritten in place.
    Bytes in = random_bytes(n, 27);
    uint8_t at = 0;
    for (uint8_t& b : in) b = at = static_cast<uint8_t>(at + b % 3 - 1);
    return in;
}

// Takes one input at a time through compress, header and decompress, and checks the frame against
// the one the helper builds for the same bytes and mode. The inputs include none at all, a short
// text and exactly one full block.
TEST(OneFrame, CompressWritesTheStreamsFrameAndDecompressReadsIt) {
    const Bytes inputs[] = {{}, text("abracadabra"), random_bytes(BLOCK, 22), mixed_input(), walk(100000)};
    for (const Bytes& full : inputs) {
        // A frame holds at most one block, so longer inputs are cut to BLOCK bytes; shorter ones,
        // the empty one included, stay whole.
        const Bytes in(full.begin(), full.begin() + std::min(full.size(), BLOCK));
        for (quarvel_mode mode : MODES) {
            SCOPED_TRACE(std::to_string(in.size()) + " bytes, mode " + std::to_string(mode));
            // The bound is the room compress asks for, not the size it uses: size receives the
            // real length and the buffer is cut to it before the comparison.
            Bytes frame(QUARVEL_FRAME_BOUND(in.size()));
            size_t size = 0;
            ASSERT_EQ(quarvel_frame_compress(in.data(), in.size(), frame.data(), frame.size(), &size, mode),
                      QUARVEL_OK);
            frame.resize(size);
            EXPECT_EQ(frame, expected_frame(in, mode));
            // The size singles out the walk among the inputs. Without this check, a best mode that
            // always chose order 0 would be caught only by the helper's own idea of the best
            // frame.
            if (mode == QUARVEL_MODE_BEST && in.size() == 100000) {
                EXPECT_EQ(frame[0], 1) << "the walk is an input on which order 1 wins";
            }

            int order = -1;
            size_t payload = 0;
            ASSERT_EQ(quarvel_frame_header(frame.data(), frame.size(), &order, &payload), QUARVEL_OK);
            // The header's first byte is the order, and the writer stores it as plain 0 or 1.
            EXPECT_EQ(order, frame[0]);
            EXPECT_EQ(payload, size - QUARVEL_FRAME_HEADER_SIZE);

            // Bytes after the frame are the next frame's: not read.
            Bytes longer = cat({frame, hex("00 FF 01")});
            // One byte more than needed, so the vector has storage even for the empty input; the
            // capacity passed below is still exactly in.size(), the tightest that must succeed.
            Bytes out(in.size() + 1);
            size_t got = 0, used = 0;
            ASSERT_EQ(quarvel_frame_decompress(longer.data(), longer.size(), out.data(), in.size(),
                                               &got, &used),
                      QUARVEL_OK);
            EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(got)), in);
            // used counts the frame alone: longer has three bytes more, and a caller walking a
            // stream steps on by used.
            EXPECT_EQ(used, size);
        }
    }
}

// Checks the status of each refused call, and that a failed call leaves its output counts as they
// were. Good here is an order-1 frame of 11 bytes of text.
TEST(OneFrame, EachFaultGivesItsStatus) {
    const Bytes in = text("abracadabra");
    const Bytes payload = block_of(in, 1);
    const Bytes good = frame_of(1, payload);
    Bytes buf(QUARVEL_FRAME_BOUND(BLOCK + 1));
    // A marker value: the three refused calls below share it, and it must still be 7 after the
    // last of them.
    size_t size = 7;
    // One byte above a block is refused for its length alone, so the contents do not matter and
    // the output buffer doubles as the input.
    EXPECT_EQ(quarvel_frame_compress(buf.data(), BLOCK + 1, buf.data(), buf.size(), &size, QUARVEL_MODE_ORDER0),
              QUARVEL_INPUT_TOO_LARGE);
    // One byte below the bound for 11 bytes is refused, so a caller sizes the buffer by the bound
    // rather than by the frame hoped for.
    EXPECT_EQ(quarvel_frame_compress(in.data(), in.size(), buf.data(), QUARVEL_FRAME_BOUND(11) - 1, &size,
                                     QUARVEL_MODE_BEST),
              QUARVEL_OUTPUT_TOO_SMALL);
    EXPECT_EQ(quarvel_frame_compress(in.data(), in.size(), buf.data(), buf.size(), &size,
                                     static_cast<quarvel_mode>(3)),
              QUARVEL_INVALID_ARGUMENT);
    EXPECT_EQ(size, 7u) << "frame_size written on failure";

    int order;
    size_t len;
    // A header is five bytes, the order and then a four-byte length, so four bytes are one short.
    EXPECT_EQ(quarvel_frame_header(good.data(), 4, &order, &len), QUARVEL_CORRUPT);
    // The length is little-endian: 39 39 07 00 is 0x073939 = 473401, one above the largest payload
    // of 473400.
    EXPECT_EQ(quarvel_frame_header(hex("00 39 39 07 00").data(), 5, &order, &len), QUARVEL_CORRUPT);
    // 38 39 07 00 is 473400, the largest length allowed. The first byte, 07, shows that a nonzero
    // order byte reads as order 1 and is not refused.
    ASSERT_EQ(quarvel_frame_header(hex("07 38 39 07 00").data(), 5, &order, &len), QUARVEL_OK);
    EXPECT_EQ(order, 1);
    EXPECT_EQ(len, size_t{QUARVEL_FRAME_MAX_PAYLOAD});

    Bytes out(100);
    // Each row is a frame, the output capacity offered and the status wanted. The last two rows
    // bracket the limit: the text has 11 bytes, so a capacity of 10 fails and 11 succeeds.
    const struct {
        const char* name;
        Bytes frame;
        size_t capacity;
        quarvel_status want;
    } cases[] = {
        {"header cut short", Bytes(good.begin(), good.begin() + 4), 100, QUARVEL_CORRUPT},
        {"header of four zero bytes", hex("00 00 00 00"), 100, QUARVEL_CORRUPT},
        {"payload cut short", Bytes(good.begin(), good.end() - 1), 100, QUARVEL_CORRUPT},
        {"payload above the largest", hex("00 39 39 07 00"), 100, QUARVEL_CORRUPT},
        {"payload shorter than a length", frame_of(1, hex("0B 00 00")), 100, QUARVEL_CORRUPT},
        // A length that swallows the next frame: the block ends early.
        {"payload longer than its block", frame_of(1, cat({payload, good})), 100, QUARVEL_CORRUPT},
        {"the wrong order", frame_of(0, payload), 100, QUARVEL_CORRUPT},
        {"block above the capacity", good, 10, QUARVEL_OUTPUT_TOO_SMALL},
        {"block of the capacity", good, 11, QUARVEL_OK},
    };
    for (const auto& c : cases) {
        // Each frame ends where an unreadable page begins: a read past it
        // crashes the test.
        const GuardedBytes frame(c.frame);
        // Where the mapping fails, data() is null and the row would test nothing, so the test
        // stops here.
        ASSERT_TRUE(frame.ok());
        // Both counts start from the same marker, so that a failed call which writes either one
        // shows up below.
        size_t got = 12345, used = 12345;
        EXPECT_EQ(quarvel_frame_decompress(frame.data(), frame.size(), out.data(), c.capacity, &got,
                                           &used),
                  c.want)
            << c.name;
        if (c.want != QUARVEL_OK) {
            // One comparison covers both counts: untouched, they add up to 24690.
            EXPECT_EQ(got + used, 2u * 12345) << c.name;
        }
    }
}

// ---------------------------------------------------------------------------
// Streams over callbacks

Bytes write_stream(const Bytes& in, quarvel_mode mode, unsigned threads, size_t chunk) {
    // The collector is the sink's context and gathers the stream. It has to outlive the writer,
    // which is freed before the bytes are returned.
    Collector c;
    quarvel_writer* w = nullptr;
    EXPECT_EQ(quarvel_writer_create(&w, quarvel_sink{Collector::write, &c}, mode, threads), QUARVEL_OK);
    // The last piece is whatever remains. A chunk of 0 ends only for an empty input, where the
    // loop is never entered; with any bytes to write it would not advance.
    for (size_t at = 0; at < in.size(); at += chunk)
        EXPECT_EQ(quarvel_writer_write(w, in.data() + at, std::min(chunk, in.size() - at)), QUARVEL_OK);
    // The stream is complete only after finish, since a last block that is not full cannot be
    // known to be the last before then.
    EXPECT_EQ(quarvel_writer_finish(w), QUARVEL_OK);
    quarvel_writer_free(w);
    return c.bytes;
}

// Reads a whole stream with reads of `capacity` bytes; the status at the
// end, the fault and the bytes delivered.
struct ReadResult {
    quarvel_status status;
    quarvel_fault fault;
    Bytes bytes;
    // How many times the source's release was called, counted after the reader was freed.
    int released;
};

// A max_block of 0 asks for the reader's default limit, which the tests below show to be BLOCK.
// The capacity must be above 0, or the first read would look like the end of the stream.
ReadResult read_stream(const Bytes& stream, unsigned threads, size_t max_block, size_t capacity,
                       size_t step = SIZE_MAX) {
    Feeder f;
    f.bytes = stream;
    f.step = step;
    quarvel_reader* r = nullptr;
    EXPECT_EQ(quarvel_reader_create(&r, quarvel_source{Feeder::read, Feeder::release, &f}, threads,
                                    max_block),
              QUARVEL_OK);
    ReadResult res{};
    Bytes buf(capacity);
    for (;;) {
        size_t got = 0;
        res.status = quarvel_reader_read(r, buf.data(), buf.size(), &got);
        // OK with no bytes is the end of the stream; a failure ends the loop too, and the bytes
        // from earlier reads are kept.
        if (res.status != QUARVEL_OK || got == 0) break;
        res.bytes.insert(res.bytes.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got));
    }
    // The fault query returns the same status as the read that ended the loop, OK after a whole
    // stream included.
    EXPECT_EQ(quarvel_reader_fault(r, &res.fault), res.status);
    // The fault stays.
    size_t got = 1;
    EXPECT_EQ(quarvel_reader_read(r, buf.data(), buf.size(), &got), res.status);
    quarvel_reader_free(r);
    // Taken only after the free, as the reader may hold the source until then.
    res.released = f.released;
    return res;
}

TEST(Streams, WriterWritesTheFramesOfEveryBlockWhateverTheWritesAndThreads) {
    // Several blocks, so that with more than one thread there are frames that could come out in
    // the wrong order.
    const Bytes in = cat({mixed_input(), random_bytes(2 * BLOCK, 23)});
    for (quarvel_mode mode : MODES) {
        const Bytes want = expected_stream(in, mode);
        // Pieces of 999 bytes fill a block over many writes, pieces of BLOCK + 1 cross a block's
        // end, and a single write brings the whole input. The stream must be the same for all of
        // them.
        for (unsigned threads : THREADS)
            for (size_t chunk : {in.size(), size_t{999}, BLOCK + 1})
                EXPECT_EQ(write_stream(in, mode, threads, chunk), want)
                    << "mode " << mode << ", " << threads << " threads, chunks of " << chunk;
    }
    // An empty stream has no frame at all, unlike the one-frame call, which writes a frame even
    // for an empty input.
    EXPECT_EQ(write_stream({}, QUARVEL_MODE_BEST, 4, 1), Bytes{});
}

TEST(Streams, ReaderDeliversTheBlocksWhateverTheReadsAndThreads) {
    const Bytes in = cat({mixed_input(), text("abracadabra")});
    const Bytes stream = expected_stream(in, QUARVEL_MODE_BEST);
    for (unsigned threads : THREADS) {
        // A read of 1 MiB can take more than a block, while 4093 bytes leave part of a block to be
        // delivered by later reads.
        for (size_t capacity : {size_t{1} << 20, size_t{4093}}) {
            for (size_t step : {SIZE_MAX, size_t{1}}) {
                // The slow one-byte step runs with the small reads alone, which leaves three
                // combinations for each thread count.
                if (step == 1 && capacity != 4093) continue;
                const ReadResult r = read_stream(stream, threads, 0, capacity, step);
                EXPECT_EQ(r.status, QUARVEL_OK) << threads;
                EXPECT_TRUE(r.bytes == in) << threads << " threads, reads of " << capacity;
                EXPECT_EQ(r.released, 1) << "release is called once";
            }
        }
    }
}

// Each stream starts with a good frame and goes wrong in the second. The reader must deliver the
// first frame's bytes, then report the same fault in all its fields on one thread or several.
TEST(Streams, HostileStreamsEndAtTheSameFaultOnEveryThreadCount) {
    const Bytes in = mixed_input();  // two blocks
    const Bytes two = expected_stream(in, QUARVEL_MODE_ORDER1);
    const Bytes eleven = text("abracadabra");
    const Bytes good = frame_of(0, block_of(eleven, 0));
    const uint64_t at = good.size();  // where the second frame starts
    Bytes claims = block_of(eleven, 0);
    // A block begins with its own length, little-endian, so these four bytes change what the block
    // claims and leave the rest of it alone.
    claims[0] = 0xFF, claims[1] = 0xFF, claims[2] = 0xFF, claims[3] = 0x7F;  // 2^31 - 1 bytes
    // The first frame's payload, found by its header: five bytes are skipped and the length is put
    // together from bytes 1 to 3. The fourth length byte is left out because no payload reaches
    // 2^24 bytes; the largest, 473400, needs three.
    const Bytes p1(two.begin() + 5, two.begin() + 5 + (two[1] | two[2] << 8 | two[3] << 16));
    // Frames count from 1 and offset is where the faulty frame starts in the stream. The meaning
    // of size and expected goes with the kind: a length and its limit for the two too-large
    // faults, bytes used and bytes present for a block that ends early, and zeros otherwise.
    const struct {
        const char* name;
        Bytes stream;
        quarvel_status status;
        quarvel_fault_kind kind;
        uint64_t frame, offset, size, expected;
    } cases[] = {
        {"header cut short", cat({good, hex("00 0B 00")}), QUARVEL_CORRUPT,
         QUARVEL_FAULT_TRUNCATED_HEADER, 2, at, 0, 0},
        {"payload above the largest", cat({good, hex("00 39 39 07 00")}), QUARVEL_CORRUPT,
         QUARVEL_FAULT_PAYLOAD_TOO_LONG, 2, at, 473401, 473400},
        {"payload cut short", cat({good, Bytes(good.begin(), good.end() - 1)}), QUARVEL_CORRUPT,
         QUARVEL_FAULT_TRUNCATED_PAYLOAD, 2, at, 0, 0},
        {"block claiming 2 GiB", cat({good, frame_of(0, claims), good}), QUARVEL_BLOCK_TOO_LARGE,
         QUARVEL_FAULT_BLOCK_TOO_LARGE, 2, at, 0x7FFFFFFF, BLOCK},
        // Frame 1's length covers frame 2 as well: its block ends early.
        {"a frame swallowing the next", cat({good, frame_of(1, cat({p1, Bytes(two.begin() + 5 + p1.size(), two.end())}))}),
         QUARVEL_CORRUPT, QUARVEL_FAULT_DAMAGED, 2, at, p1.size(), two.size() - 5},
        {"damaged block", cat({good, frame_of(1, block_of(eleven, 0)), good}), QUARVEL_CORRUPT,
         QUARVEL_FAULT_DAMAGED, 2, at, 0, 0},
    };
    for (const auto& c : cases) {
        for (unsigned threads : THREADS) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
            const ReadResult r = read_stream(c.stream, threads, 0, 1 << 20);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.fault.status, c.status);
            EXPECT_EQ(r.fault.kind, c.kind);
            EXPECT_EQ(r.fault.frame, c.frame);
            EXPECT_EQ(r.fault.offset, c.offset);
            EXPECT_EQ(r.fault.size, c.size);
            EXPECT_EQ(r.fault.expected, c.expected);
            // In two of the rows a good frame follows the bad one. With several threads it may be
            // decoded before the fault is known, and must still not be delivered.
            EXPECT_EQ(r.bytes, eleven) << "the frame before the fault, none after";
            EXPECT_EQ(r.released, 1);
        }
    }
    // The limit is the caller's: a raised one lets the block through.
    const Bytes large = random_bytes(BLOCK + 1, 24);
    const Bytes one_frame = frame_of(0, block_of(large, 0));
    // BLOCK + 1 bytes are one too many for the default limit, and exactly the limit in the call
    // after this one.
    EXPECT_EQ(read_stream(one_frame, 4, 0, 1 << 20).status, QUARVEL_BLOCK_TOO_LARGE);
    EXPECT_TRUE(read_stream(one_frame, 4, BLOCK + 1, 1 << 20).bytes == large);
}

TEST(Streams, WriterStopsAtTheFirstFailedWriteAndStaysThere) {
    const Bytes in = random_bytes(5 * BLOCK, 25);
    const Bytes want = expected_stream(in, QUARVEL_MODE_ORDER0);
    for (unsigned threads : THREADS) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        Collector c;
        // The sink takes two calls and refuses the third. One call carries one frame, so the fault
        // belongs to frame 3.
        c.calls_left = 2;
        quarvel_writer* w = nullptr;
        ASSERT_EQ(quarvel_writer_create(&w, quarvel_sink{Collector::write, &c}, QUARVEL_MODE_ORDER0, threads),
                  QUARVEL_OK);
        quarvel_status s = quarvel_writer_write(w, in.data(), in.size());
        // With several threads the failure may come to light after write has returned OK; finish
        // must then report it.
        if (s == QUARVEL_OK) s = quarvel_writer_finish(w);
        EXPECT_EQ(s, QUARVEL_WRITE_ERROR);
        quarvel_fault f;
        EXPECT_EQ(quarvel_writer_fault(w, &f), QUARVEL_WRITE_ERROR);
        EXPECT_EQ(f.kind, QUARVEL_FAULT_WRITE_ERROR);
        EXPECT_EQ(f.frame, 3u);
        // A writer's offset counts input bytes, here the two blocks before the failed one, whereas
        // a reader's counts bytes of the frame stream.
        EXPECT_EQ(f.offset, 2 * BLOCK);
        EXPECT_EQ(f.error, 28);
        // The failure is kept: neither one more byte nor a second finish gets past it, and both
        // return the first status.
        EXPECT_EQ(quarvel_writer_write(w, in.data(), 1), QUARVEL_WRITE_ERROR);
        EXPECT_EQ(quarvel_writer_finish(w), QUARVEL_WRITE_ERROR);
        quarvel_writer_free(w);
        // Exactly the frames of the first two blocks.
        size_t two_frames = 0;
        // Steps over two frames of the expected stream, each five header bytes and its payload, to
        // find how much the sink should have received.
        for (int k = 0; k < 2; ++k) {
            int order;
            size_t len;
            ASSERT_EQ(quarvel_frame_header(want.data() + two_frames, want.size() - two_frames, &order, &len),
                      QUARVEL_OK);
            two_frames += QUARVEL_FRAME_HEADER_SIZE + len;
        }
        EXPECT_TRUE(c.bytes == Bytes(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(two_frames)));
    }
}

// Over a FILE*, a frame the file does not take stops the writer at that
// frame, not only when finish flushes the file: every frame of incompressible
// blocks is larger than a stdio buffer, so the first one fails on a full
// device.
TEST(Streams, FileWriterStopsAtTheFirstFrameAFullDeviceRefuses) {
    const Bytes in = random_bytes(5 * BLOCK, 26);
    for (unsigned threads : THREADS) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        std::FILE* full = std::fopen("/dev/full", "wb");
        // The skip leaves the whole test, so systems without the device do not fail it.
        if (full == nullptr) GTEST_SKIP() << "no /dev/full";
        quarvel_writer* w = nullptr;
        ASSERT_EQ(quarvel_writer_create_file(&w, full, QUARVEL_MODE_ORDER0, threads), QUARVEL_OK);
        quarvel_status s = quarvel_writer_write(w, in.data(), in.size());
        // On one thread the frame is written within the call, so write itself must fail. With more
        // threads, write may return first and the failure is left to finish.
        if (threads == 1) {
            EXPECT_EQ(s, QUARVEL_WRITE_ERROR) << "the write went on past the failure";
        }
        if (s == QUARVEL_OK) s = quarvel_writer_finish(w);
        EXPECT_EQ(s, QUARVEL_WRITE_ERROR);
        quarvel_fault f;
        EXPECT_EQ(quarvel_writer_fault(w, &f), QUARVEL_WRITE_ERROR);
        EXPECT_EQ(f.kind, QUARVEL_FAULT_WRITE_ERROR);
        EXPECT_EQ(f.frame, 1u);
        EXPECT_EQ(f.error, ENOSPC);
        // The writer goes first because it was given the FILE*, which the test opened and closes
        // itself.
        quarvel_writer_free(w);
        std::fclose(full);
    }
}

// A source that hands out its bytes, then blocks until let go.
struct Stalling {
    Bytes bytes;
    // Used by read without the lock, so calls to read must not overlap. The flags and the count
    // below are shared with the test's thread and are guarded by m.
    size_t at = 0;
    std::mutex m;
    std::condition_variable cv;
    bool let_go = false;
    bool stalled = false;
    bool read_returned_after_stall = false;
    int released = 0;
    static int read(void* ctx, void* buf, size_t cap, size_t* got) {
        auto* s = static_cast<Stalling*>(ctx);
        // Reached once all bytes are handed out. The flag is set and announced before waiting, so
        // the test can know that a read is in progress.
        if (s->at == s->bytes.size()) {
            std::unique_lock<std::mutex> lock(s->m);
            s->stalled = true;
            s->cv.notify_all();
            // The condition covers a wake-up meant for another waiter, and a let_go set before the
            // wait began, in which case read does not block.
            s->cv.wait(lock, [s] { return s->let_go; });
            s->read_returned_after_stall = true;
            *got = 0;
            // Success with no bytes tells the reader that the input has ended.
            return 0;
        }
        const size_t k = std::min(cap, s->bytes.size() - s->at);
        std::memcpy(buf, s->bytes.data() + s->at, k);
        s->at += k;
        *got = k;
        return 0;
    }
    static void release(void* ctx) {
        auto* s = static_cast<Stalling*>(ctx);
        std::lock_guard<std::mutex> lock(s->m);
        ++s->released;
        // Notified with the lock still held: the test destroys this object once it sees the count,
        // and a notify after unlocking could reach a condition variable that is gone.
        s->cv.notify_all();
    }
    void open_up() {
        std::lock_guard<std::mutex> lock(m);
        let_go = true;
        cv.notify_all();
    }
    // The damage is found by a worker, and the reader stops reading once it
    // reports it, so the reading thread may never come back for more; the
    // cases below are about a reader freed while a read is in progress, so
    // they wait for one before taking the fault.
    bool wait_until_stalled() {
        // Gives false after 30 seconds without a stalled read, so a reader that never comes back
        // for input fails the test instead of hanging it.
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(30), [this] { return stalled; });
    }
};

TEST(Streams, AFailedReaderNeverWaitsForInputThatDoesNotCome) {
    const Bytes eleven = text("abracadabra");
    Bytes bad = frame_of(0, block_of(eleven, 0));
    // One bit of the payload's last byte is flipped. The header is untouched, so the frame is read
    // whole and the damage shows only in decoding.
    bad.back() ^= 1;
    // With a release: the damaged frame is reported and the reader freed
    // while its thread still waits inside read, which is left to return
    // later and then releases the source. Were the reader to wait for
    // the read, this test would hang.
    {
        Stalling s;
        s.bytes = bad;
        quarvel_reader* r = nullptr;
        ASSERT_EQ(quarvel_reader_create(&r, quarvel_source{Stalling::read, Stalling::release, &s}, 4, 0),
                  QUARVEL_OK);
        const void* block;
        size_t size;
        EXPECT_TRUE(s.wait_until_stalled());
        EXPECT_EQ(quarvel_reader_next_block(r, &block, &size), QUARVEL_CORRUPT);
        quarvel_reader_free(r);
        {
            std::lock_guard<std::mutex> lock(s.m);
            // Still false after the free, which proves that the free did not wait for the read.
            EXPECT_FALSE(s.read_returned_after_stall);
        }
        s.open_up();
        // Locked only after open_up, which takes the same mutex. The lock is declared after s, so
        // it is let go before s is destroyed.
        std::unique_lock<std::mutex> lock(s.m);
        // The source lives on this stack, so the test must not leave the block before release has
        // been called by the late read.
        ASSERT_TRUE(s.cv.wait_for(lock, std::chrono::seconds(30), [&] { return s.released > 0; }));
        EXPECT_EQ(s.released, 1);
    }
    // Without a release, the reader waits for the read: the context may go
    // once free returns.
    {
        Stalling s;
        s.bytes = bad;
        quarvel_reader* r = nullptr;
        ASSERT_EQ(quarvel_reader_create(&r, quarvel_source{Stalling::read, nullptr, &s}, 4, 0), QUARVEL_OK);
        const void* block;
        size_t size;
        EXPECT_TRUE(s.wait_until_stalled());
        EXPECT_EQ(quarvel_reader_next_block(r, &block, &size), QUARVEL_CORRUPT);
        // The free below blocks this thread, so the read has to be let go from another one. The
        // delay gives a free that does not wait the time to return early and be caught by the
        // check after it.
        std::thread later([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            s.open_up();
        });
        quarvel_reader_free(r);
        {
            std::lock_guard<std::mutex> lock(s.m);
            EXPECT_TRUE(s.read_returned_after_stall);
        }
        // The thread refers to s and must end before s does; a thread still joinable when
        // destroyed would end the program.
        later.join();
    }
}

TEST(Streams, NullsAndUnknownModesAreRefused) {
    quarvel_writer* w = nullptr;
    quarvel_reader* r = nullptr;
    Collector c;
    EXPECT_EQ(quarvel_writer_create(&w, quarvel_sink{nullptr, &c}, QUARVEL_MODE_ORDER0, 1), QUARVEL_INVALID_ARGUMENT);
    EXPECT_EQ(quarvel_writer_create(&w, quarvel_sink{Collector::write, &c}, static_cast<quarvel_mode>(5), 1),
              QUARVEL_INVALID_ARGUMENT);
    EXPECT_EQ(quarvel_writer_create_file(&w, nullptr, QUARVEL_MODE_ORDER0, 1), QUARVEL_INVALID_ARGUMENT);
    EXPECT_EQ(quarvel_reader_create(&r, quarvel_source{nullptr, nullptr, nullptr}, 1, 0), QUARVEL_INVALID_ARGUMENT);
    EXPECT_EQ(quarvel_reader_create_file(&r, nullptr, 1, 0), QUARVEL_INVALID_ARGUMENT);
    // The refused calls leave the handles null, so there is nothing to free after a failed create.
    EXPECT_EQ(w, nullptr);
    EXPECT_EQ(r, nullptr);
    // Freeing a null handle must be harmless, so callers can free without a check.
    quarvel_writer_free(nullptr);
    quarvel_reader_free(nullptr);
}

TEST(Streams, FaultsReadAsOneLine) {
    quarvel_fault f{};
    f.status = QUARVEL_BLOCK_TOO_LARGE;
    f.kind = QUARVEL_FAULT_BLOCK_TOO_LARGE;
    f.frame = 3;
    f.offset = 524301;
    f.size = 1000000;
    f.expected = 262144;
    const std::string want = "frame 3 at byte 524301: block of 1000000 bytes is above the reader's limit of 262144";
    // The result is the length of the full text without its terminator, whatever fits, so a call
    // with no buffer measures the room needed.
    EXPECT_EQ(quarvel_fault_describe(&f, nullptr, 0), want.size());
    char small[10];
    EXPECT_EQ(quarvel_fault_describe(&f, small, sizeof small), want.size());
    // Ten bytes hold nine characters and the terminator: "frame 3 a".
    EXPECT_STREQ(small, want.substr(0, 9).c_str());
    EXPECT_EQ(quarvel_fault_describe(&f, nullptr, sizeof small), want.size()) << "a null text takes nothing";
    // A null fault reads as no fault, and its eight characters fit the small buffer whole.
    EXPECT_EQ(quarvel_fault_describe(nullptr, small, sizeof small), std::string("no fault").size());
    EXPECT_STREQ(small, "no fault");
    f.kind = QUARVEL_FAULT_WRITE_ERROR;
    // An order of -1 goes with a fault on the writing side, where the text names a block and gives
    // no byte offset.
    f.order = -1;
    f.error = 28;
    // Hides the helper function text() for the rest of this test.
    char text[200];
    quarvel_fault_describe(&f, text, sizeof text);
    EXPECT_EQ(std::string(text), "block 3: cannot write the frame stream: No space left on device");
}

// Every kind's own text, behind where it happened (none for no fault).
TEST(Streams, EveryFaultKindHasItsText) {
    // A damaged block appears twice: with expected at 0 the text ends after the order, and with 50
    // it adds how many of the payload's bytes the block used.
    const struct {
        quarvel_fault_kind kind;
        int order;
        uint64_t expected;
        const char* text;
    } cases[] = {
        {QUARVEL_FAULT_NONE, 0, 0, "no fault"},
        {QUARVEL_FAULT_TRUNCATED_HEADER, 0, 0, "frame 2 at byte 77: truncated frame header"},
        {QUARVEL_FAULT_PAYLOAD_TOO_LONG, 0, 9,
         "frame 2 at byte 77: payload of 40 bytes is longer than the largest block's (9)"},
        {QUARVEL_FAULT_TRUNCATED_PAYLOAD, 0, 0, "frame 2 at byte 77: truncated payload"},
        {QUARVEL_FAULT_BLOCK_TOO_LARGE, 0, 9,
         "frame 2 at byte 77: block of 40 bytes is above the reader's limit of 9"},
        {QUARVEL_FAULT_DAMAGED, 1, 0, "frame 2 at byte 77: corrupt order-1 block"},
        {QUARVEL_FAULT_DAMAGED, 0, 50,
         "frame 2 at byte 77: corrupt order-0 block: it ends after 40 of its payload's 50 bytes"},
        {QUARVEL_FAULT_READ_ERROR, 0, 0, "frame 2 at byte 77: cannot read the frame stream: No space left on device"},
        {QUARVEL_FAULT_OUT_OF_MEMORY, 0, 0, "frame 2 at byte 77: out of memory"},
        {QUARVEL_FAULT_FRAME_TOO_LONG, -1, 0,
         "block 2: compressed block of 40 bytes is longer than a frame may be"},
        {QUARVEL_FAULT_CANCELLED, 0, 0, "frame 2 at byte 77: cancelled"},
        // No kind, though a value the type holds (its enumerators fit in 4
        // bits, so 15 is one; a larger value would be undefined).
        {static_cast<quarvel_fault_kind>(15), 0, 0, "frame 2 at byte 77: unknown fault"},
    };
    // All rows share frame 2, offset 77, size 40 and error 28, so a text that shows a field its
    // kind should not use fails the comparison.
    for (const auto& c : cases) {
        quarvel_fault f{};
        f.kind = c.kind;
        f.order = c.order;
        f.frame = c.kind == QUARVEL_FAULT_NONE ? 0 : 2;
        f.offset = 77;
        f.size = 40;
        f.expected = c.expected;
        f.error = 28;
        char text[200];
        quarvel_fault_describe(&f, text, sizeof text);
        EXPECT_EQ(std::string(text), c.text);
    }
}

}  // namespace
