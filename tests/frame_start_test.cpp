// The checks of a frame's start before decoding, in both of the steps a
// reader takes them (the header alone, then with the payload read), and
// the mode values a C caller can pass.
#include <algorithm>
#include <string>

#include "c_caller.h"
#include "frame.h"
#include "quarvel.h"
#include "test_util.h"

namespace {

using quarvel::check_frame_start;
using quarvel::FrameStart;
using quarvel::PAYLOAD_NOT_READ;

struct Checked {
    quarvel_status header_only;
    quarvel_status whole;
    quarvel_fault fault;
    FrameStart start;
};

// The frame start in s, checked the way a stream in memory holds it: the
// header alone, then with every byte of s after the header.
Checked check(const uint8_t* s, size_t size, size_t max_block) {
    Checked c{};
    const size_t header_got = std::min<size_t>(size, QUARVEL_FRAME_HEADER_SIZE);
    quarvel_fault ignored{};
    FrameStart ignored_start;
    c.header_only = check_frame_start(s, header_got, nullptr, PAYLOAD_NOT_READ, max_block,
                                      &ignored_start, &ignored);
    c.fault.size = c.fault.expected = 99;  // overwritten by every fault
    c.whole = check_frame_start(s, header_got, s + header_got, size - header_got,
                                max_block, &c.start, &c.fault);
    return c;
}

TEST(FrameStart, EachRuleGivesTheReadersFaultAtItsStep) {
    const struct {
        const char* name;
        Bytes bytes;
        size_t max_block;
        bool header_fails;  // found from the header alone
        quarvel_status status;
        quarvel_fault_kind kind;
        uint64_t size, expected;
        int order;
    } cases[] = {
        {"no byte", {}, 100, true, QUARVEL_CORRUPT, QUARVEL_FAULT_TRUNCATED_HEADER, 0, 0, 0},
        {"one byte, order 1", hex("07"), 100, true, QUARVEL_CORRUPT, QUARVEL_FAULT_TRUNCATED_HEADER, 0, 0, 1},
        {"four bytes", hex("00 04 00 00"), 100, true, QUARVEL_CORRUPT, QUARVEL_FAULT_TRUNCATED_HEADER, 0, 0, 0},
        {"payload one above the largest", hex("00 39 39 07 00"), 100, true, QUARVEL_CORRUPT,
         QUARVEL_FAULT_PAYLOAD_TOO_LONG, 473401, 473400, 0},
        {"payload of 2^32 - 1", hex("01 FF FF FF FF"), 100, true, QUARVEL_CORRUPT,
         QUARVEL_FAULT_PAYLOAD_TOO_LONG, 0xFFFFFFFF, 473400, 1},
        // The largest payload passes the header's check and is then cut short.
        {"largest payload, none of it there", hex("00 38 39 07 00"), 100, false, QUARVEL_CORRUPT,
         QUARVEL_FAULT_TRUNCATED_PAYLOAD, 0, 0, 0},
        {"a header and nothing after", hex("02 09 00 00 00"), 100, false, QUARVEL_CORRUPT,
         QUARVEL_FAULT_TRUNCATED_PAYLOAD, 0, 0, 1},
        {"payload one byte short", hex("00 06 00 00 00 | 05 00 00 00 AA"), 100, false, QUARVEL_CORRUPT,
         QUARVEL_FAULT_TRUNCATED_PAYLOAD, 0, 0, 0},
        // Cut short and too short to record a length: cut short is met first.
        {"short payload cut short", hex("00 03 00 00 00 | 05 00"), 100, false, QUARVEL_CORRUPT,
         QUARVEL_FAULT_TRUNCATED_PAYLOAD, 0, 0, 0},
        {"empty payload", hex("00 00 00 00 00"), 100, false, QUARVEL_CORRUPT, QUARVEL_FAULT_DAMAGED, 0, 0, 0},
        {"payload of 3 bytes", hex("01 03 00 00 00 | 05 00 00"), 100, false, QUARVEL_CORRUPT,
         QUARVEL_FAULT_DAMAGED, 0, 0, 1},
        {"block one above the limit", hex("00 04 00 00 00 | 65 00 00 00"), 100, false,
         QUARVEL_BLOCK_TOO_LARGE, QUARVEL_FAULT_BLOCK_TOO_LARGE, 101, 100, 0},
        {"block of 2^32 - 1", hex("01 04 00 00 00 | FF FF FF FF"), 0x7FFFFFFF, false,
         QUARVEL_BLOCK_TOO_LARGE, QUARVEL_FAULT_BLOCK_TOO_LARGE, 0xFFFFFFFF, 0x7FFFFFFF, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Ending on an unreadable page: no byte past the stream is read.
        const GuardedBytes bytes(c.bytes);
        ASSERT_TRUE(bytes.ok());
        const Checked got = check(bytes.data(), bytes.size(), c.max_block);
        EXPECT_EQ(got.header_only, c.header_fails ? c.status : QUARVEL_OK);
        EXPECT_EQ(got.whole, c.status);
        EXPECT_EQ(got.fault.status, c.status);
        EXPECT_EQ(got.fault.kind, c.kind);
        EXPECT_EQ(got.fault.size, c.size);
        EXPECT_EQ(got.fault.expected, c.expected);
        EXPECT_EQ(got.fault.order, c.order);
    }
}

TEST(FrameStart, AGoodStartGivesItsFigures) {
    const struct {
        Bytes bytes;
        size_t max_block;
        FrameStart want;
    } cases[] = {
        {hex("00 04 00 00 00 | 64 00 00 00"), 100, {0, 4, 100}},  // the block of the limit
        {hex("09 05 00 00 00 | 00 00 00 00 | 17"), 100, {1, 5, 0}},
        // Only whether the payload is all there counts, not what follows it.
        {hex("01 04 00 00 00 | 03 00 00 00 | 00 38"), 3, {1, 4, 3}},
    };
    for (const auto& c : cases) {
        const Checked got = check(c.bytes.data(), c.bytes.size(), c.max_block);
        EXPECT_EQ(got.header_only, QUARVEL_OK);
        ASSERT_EQ(got.whole, QUARVEL_OK);
        EXPECT_EQ(got.start.order, c.want.order);
        EXPECT_EQ(got.start.payload, c.want.payload);
        EXPECT_EQ(got.start.raw, c.want.raw);
    }
}

// A C caller may pass any int as a mode; every function taking one refuses
// the values that are none of the three (the sanitizer build traps a mode
// read as an enum outside the enumeration's range). The same for a fault's
// kind, and nulls where bytes are due.
TEST(FrameStart, ModesOutsideTheThreeAreRefused) {
    const Bytes in = text("abracadabra");
    Bytes frame(QUARVEL_FRAME_BOUND(11));
    for (int m : {-1, 3, 4, 0x7FFFFFFF, -0x7FFFFFFF - 1}) {
        SCOPED_TRACE(m);
        size_t size = 7;
        EXPECT_EQ(c_frame_compress(in.data(), in.size(), frame.data(), frame.size(), &size, m),
                  QUARVEL_INVALID_ARGUMENT);
        EXPECT_EQ(size, 7u);
        quarvel_mode mode;
        std::memcpy(&mode, &m, sizeof mode);  // as a C caller's int arrives
        EXPECT_FALSE(quarvel::valid_mode(mode));
    }
    // A fault kind no enumerator names reads as unknown, whatever the int.
    for (int kind : {12, 15, 1000, -1}) {
        char text[100];
        c_describe_kind(kind, text, sizeof text);
        EXPECT_STREQ(text, "frame 2 at byte 77: unknown fault") << kind;
    }
    size_t size = 7;
    EXPECT_EQ(quarvel_frame_compress(nullptr, 1, frame.data(), frame.size(), &size, QUARVEL_MODE_ORDER0),
              QUARVEL_INVALID_ARGUMENT);
    EXPECT_EQ(quarvel_frame_compress(in.data(), in.size(), nullptr, frame.size(), &size, QUARVEL_MODE_ORDER0),
              QUARVEL_INVALID_ARGUMENT);
    EXPECT_EQ(quarvel_frame_compress(nullptr, 0, frame.data(), frame.size(), &size, QUARVEL_MODE_BEST),
              QUARVEL_OK);
    size_t got = 0;
    EXPECT_EQ(quarvel_frame_decompress(frame.data(), size, nullptr, 1, &got, nullptr), QUARVEL_INVALID_ARGUMENT);
}

}  // namespace
