// A seekable reader over a file: what it reports when the file is cut
// after its index was built, and where it says a fault lies after a seek.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "stream_util.h"

namespace {

// A temporary file holding bytes; removed with the object.
struct TempFile {
    std::string path;
    explicit TempFile(const Bytes& bytes) {
        char name[] = "/tmp/quarvel-seek-XXXXXX";
        const int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fd);
        path = name;
    }
    ~TempFile() { unlink(path.c_str()); }
    quarvel_random_source source() const {
        quarvel_random_source s{};
        EXPECT_EQ(quarvel_random_source_fd(open(path.c_str(), O_RDONLY | O_CLOEXEC), QUARVEL_FD_CLOSE, &s),
                  QUARVEL_OK);
        return s;
    }
};

// Four order-0 frames of 225000 bytes each: about 900000 bytes of stream.
struct FourFrames {
    Bytes raw, stream;
    std::vector<size_t> starts;  // each frame's offset in the stream
    FourFrames() {
        for (uint32_t i = 0; i < 4; ++i) {
            const Bytes b = random_bytes(225000, 40 + i);
            starts.push_back(stream.size());
            const Bytes f = frame_of(0, block_of(b, 0));
            stream.insert(stream.end(), f.begin(), f.end());
            raw.insert(raw.end(), b.begin(), b.end());
        }
    }
};

// Reads to the end or a fault; the bytes into *out.
quarvel_status read_all(quarvel_reader* r, Bytes* out) {
    Bytes buf(100000);
    for (;;) {
        size_t got = 0;
        const quarvel_status s = quarvel_reader_read(r, buf.data(), buf.size(), &got);
        if (s != QUARVEL_OK || got == 0) return s;
        out->insert(out->end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(got));
    }
}

TEST(Seek, AFileCutAfterItsIndexWasBuiltIsATruncatedStreamNotACleanEnd) {
    const FourFrames s;
    for (const unsigned threads : {1u, 3u}) {
        SCOPED_TRACE(threads);
        TempFile file(s.stream);
        quarvel_reader* r = nullptr;
        ASSERT_EQ(quarvel_reader_create_random(&r, file.source(), nullptr, threads, 0), QUARVEL_OK);
        ASSERT_EQ(quarvel_reader_seek(r, 0), QUARVEL_OK);  // builds the index
        // Cut inside frame 2: frames 3 and 4 are gone.
        ASSERT_EQ(truncate(file.path.c_str(), static_cast<off_t>(s.starts[1] + 1000)), 0);
        ASSERT_EQ(quarvel_reader_seek(r, 800000), QUARVEL_OK);
        Bytes got;
        EXPECT_EQ(read_all(r, &got), QUARVEL_CORRUPT);
        EXPECT_TRUE(got.empty());
        quarvel_fault f{};
        EXPECT_EQ(quarvel_reader_fault(r, &f), QUARVEL_CORRUPT);
        EXPECT_EQ(f.kind, QUARVEL_FAULT_TRUNCATED_HEADER);
        EXPECT_EQ(f.frame, 4u);
        EXPECT_EQ(f.offset, s.starts[3]);
        size_t n = 1;
        EXPECT_EQ(quarvel_reader_read(r, got.data(), 0, &n), QUARVEL_OK);  // capacity 0 asks nothing
        Bytes one(1);
        EXPECT_EQ(quarvel_reader_read(r, one.data(), 1, &n), QUARVEL_CORRUPT);  // and again
        quarvel_reader_free(r);

        // The same through a reader given the index: from the start, the
        // first frame, then the cut one.
        quarvel_index* index = nullptr;
        ASSERT_EQ(quarvel_index_build(&index, s.stream.data(), s.stream.size(), 0, nullptr), QUARVEL_OK);
        ASSERT_EQ(quarvel_reader_create_random(&r, file.source(), index, threads, 0), QUARVEL_OK);
        got.clear();
        EXPECT_EQ(read_all(r, &got), QUARVEL_CORRUPT);
        EXPECT_EQ(got, Bytes(s.raw.begin(), s.raw.begin() + 225000));
        EXPECT_EQ(quarvel_reader_fault(r, &f), QUARVEL_CORRUPT);
        EXPECT_EQ(f.kind, QUARVEL_FAULT_TRUNCATED_PAYLOAD);
        EXPECT_EQ(f.frame, 2u);
        // A seek past the cut frames' bytes: the stream is still short.
        quarvel_reader_free(r);
        ASSERT_EQ(quarvel_reader_create_random(&r, file.source(), index, threads, 0), QUARVEL_OK);
        ASSERT_EQ(quarvel_reader_seek(r, 3 * 225000 + 10), QUARVEL_OK);
        EXPECT_EQ(read_all(r, &got), QUARVEL_CORRUPT);
        EXPECT_EQ(quarvel_reader_fault(r, &f), QUARVEL_CORRUPT);
        EXPECT_EQ(f.frame, 4u);
        // Past the decoded length there is nothing to read: a clean end.
        ASSERT_EQ(quarvel_reader_seek(r, 4 * 225000), QUARVEL_CORRUPT);  // faulted stays faulted
        quarvel_reader_free(r);
        ASSERT_EQ(quarvel_reader_create_random(&r, file.source(), index, threads, 0), QUARVEL_OK);
        ASSERT_EQ(quarvel_reader_seek(r, 4 * 225000), QUARVEL_OK);
        got.clear();
        EXPECT_EQ(read_all(r, &got), QUARVEL_OK);
        EXPECT_TRUE(got.empty());
        quarvel_reader_free(r);
        quarvel_index_free(index);
    }
}

TEST(Seek, AFaultAfterASeekNamesItsOwnFrameAndOffset) {
    // Five frames; the fourth's block does not decode.
    FourFrames s;
    Bytes damaged = block_of(random_bytes(1000, 9), 0);
    for (size_t i = 4; i < damaged.size(); ++i) damaged[i] = 0xFF;
    Bytes unused(BLOCK);
    size_t n = 0;
    const Bytes bad = frame_of(0, damaged);
    ASSERT_EQ(quarvel_frame_decompress(bad.data(), bad.size(), unused.data(), unused.size(), &n, nullptr),
              QUARVEL_CORRUPT);
    const size_t bad_at = s.starts[3];
    Bytes stream(s.stream.begin(), s.stream.begin() + static_cast<ptrdiff_t>(bad_at));
    stream.insert(stream.end(), bad.begin(), bad.end());
    const Bytes last = frame_of(0, block_of(text("after"), 0));
    stream.insert(stream.end(), last.begin(), last.end());
    TempFile file(stream);
    for (const unsigned threads : {1u, 3u}) {
        for (const uint64_t to : {uint64_t{0}, uint64_t{230000}, uint64_t{3 * 225000}, uint64_t{3 * 225000 + 5}}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, seek to " + std::to_string(to));
            quarvel_reader* r = nullptr;
            ASSERT_EQ(quarvel_reader_create_random(&r, file.source(), nullptr, threads, 0), QUARVEL_OK);
            ASSERT_EQ(quarvel_reader_seek(r, to), QUARVEL_OK);
            Bytes got;
            EXPECT_EQ(read_all(r, &got), QUARVEL_CORRUPT);
            EXPECT_EQ(got.size(), to >= 3 * 225000 ? 0 : 3 * 225000 - to);
            quarvel_fault f{};
            EXPECT_EQ(quarvel_reader_fault(r, &f), QUARVEL_CORRUPT);
            EXPECT_EQ(f.kind, QUARVEL_FAULT_DAMAGED);
            EXPECT_EQ(f.frame, 4u);
            EXPECT_EQ(f.offset, bad_at);
            quarvel_reader_free(r);
        }
    }
}

}  // namespace
