// A writer given no bytes (data null, size 0, which its contract allows)
// with a block under way: it copies nothing from the null pointer (the
// sanitizer build's UBSan refuses even a copy of 0 bytes from it) and the
// stream stays the one-frame function's frame of the bytes given.
#include "quarvel.h"
#include "test_util.h"

namespace {

int append_to(void* context, const void* data, size_t size) {
    auto* out = static_cast<Bytes*>(context);
    const auto* b = static_cast<const uint8_t*>(data);
    out->insert(out->end(), b, b + size);
    return 0;
}

TEST(StreamWriter, AnEmptyWriteOfNullBytesAddsNothing) {
    const Bytes in = text("abracadabra");
    for (const quarvel_mode mode : {QUARVEL_MODE_ORDER0, QUARVEL_MODE_ORDER1, QUARVEL_MODE_BEST}) {
        Bytes frame(QUARVEL_FRAME_BOUND(16));
        size_t frame_size = 0;
        ASSERT_EQ(quarvel_frame_compress(in.data(), in.size(), frame.data(), frame.size(),
                                         &frame_size, mode),
                  QUARVEL_OK);
        frame.resize(frame_size);
        for (const unsigned threads : {1u, 4u}) {
            Bytes stream;
            quarvel_writer* w = nullptr;
            ASSERT_EQ(quarvel_writer_create(&w, quarvel_sink{append_to, &stream}, mode, threads),
                      QUARVEL_OK);
            EXPECT_EQ(quarvel_writer_write(w, in.data(), 5), QUARVEL_OK);
            EXPECT_EQ(quarvel_writer_write(w, nullptr, 0), QUARVEL_OK);
            EXPECT_EQ(quarvel_writer_write(w, in.data() + 5, in.size() - 5), QUARVEL_OK);
            EXPECT_EQ(quarvel_writer_write(w, nullptr, 0), QUARVEL_OK);
            EXPECT_EQ(quarvel_writer_finish(w), QUARVEL_OK);
            quarvel_writer_free(w);
            EXPECT_EQ(stream, frame) << "mode " << mode << ", " << threads << " threads";
        }
    }
}

}  // namespace
