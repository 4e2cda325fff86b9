// Property: every valid frame stream decodes to its blocks through the
// library's reader, whatever its shape, at 1 to 4 threads with each order-0
// decoder variant the CPU has, forced: the bytes are those of the frames
// decoded one by one through quarvel_frame_decompress, and the stream ends
// without a fault and without a hang. The input chooses the shape (each
// frame's order, size and kind of bytes, in runs) and how the stream is
// read: over memory, over short reads, over a random source read ahead
// (as the tool reads a file), or through a random reader that seeks.
//
// The input, byte by byte:
//
//   0       threads - 1 (bits 0-1), decoder variant (bits 2-3: scalar,
//           avx2, avx512, capped at what the CPU has), the way in (bits
//           4-6, mod 5: memory, short reads, random source read ahead by
//           the random pump, random reader, random reader after a seek),
//           quarvel_reader_next_block rather than _read (bit 7)
//   1       short reads of at most 1 + 37 * b bytes; where to seek (b/256
//           of the decoded bytes)
//   then    runs of frames, two bytes each:
//           a: order (bit 0), size (bits 1-3: 0-7 bytes, up to 255,
//              up to 4095, a whole block, a block less up to 255, up to
//              64 KiB, up to 255 once more, a whole block), run length
//              (bits 4-5: 1, 2, 8 or 9 frames), bytes (bits 6-7: text,
//              noise, two letters, one value)
//           b: the size's operand and the bytes' seed
//           at most MAX_RAW decoded bytes in all
#include <algorithm>
#include <cstring>
#include <vector>

#include "fuzz_util.h"
#include "order0_multi.h"
#include "quarvel.h"

using namespace quarvel_fuzz;

namespace {

using Bytes = std::vector<uint8_t>;

// Twelve blocks: more than a lane group of order-0 frames, few enough that
// a run under the sanitizers stays short.
constexpr size_t MAX_RAW = 12 * QUARVEL_FRAME_BLOCK_SIZE;
constexpr size_t BLOCK = QUARVEL_FRAME_BLOCK_SIZE;

Bytes bytes_of(size_t n, int kind, uint32_t seed) {
    Bytes b(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : b) {
        x = x * 1664525u + 1013904223u;
        const uint32_t r = x >> 24;
        switch (kind) {
            case 0: c = static_cast<uint8_t>("etaoin shrdlu\n"[r % 14]); break;
            case 1: c = static_cast<uint8_t>(r); break;
            case 2: c = r & 1 ? 'a' : 'b'; break;
            default: c = static_cast<uint8_t>(seed); break;
        }
    }
    return b;
}

size_t size_of(int klass, uint8_t b) {
    switch (klass) {
        case 0: return b % 8;
        case 1: return b;
        case 2: return (size_t{b} << 4) | (b & 15);
        case 3: return BLOCK;
        case 4: return BLOCK - b;
        case 5: return (size_t{b} << 8) | b;
        case 6: return b;
        default: return BLOCK;
    }
}

// A random source over memory that the reader does not recognise as
// memory, so that it reads it as it reads a file.
struct MemoryAt {
    const uint8_t* p;
    size_t n;
    static int read_at(void* context, uint64_t offset, void* buffer, size_t capacity, size_t* got) {
        auto* m = static_cast<MemoryAt*>(context);
        *got = 0;
        if (offset >= m->n) return 0;
        *got = std::min<size_t>(capacity, m->n - static_cast<size_t>(offset));
        std::memcpy(buffer, m->p + offset, *got);
        return 0;
    }
};

// Everything the reader delivers, or fails.
Bytes drain(quarvel_reader* r, bool blocks) {
    Bytes out, buf(100000);
    for (;;) {
        size_t got = 0;
        quarvel_status s;
        if (blocks) {
            const void* p = nullptr;
            s = quarvel_reader_next_block(r, &p, &got);
            if (s == QUARVEL_OK && got > 0)
                out.insert(out.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + got);
        } else {
            s = quarvel_reader_read(r, buf.data(), buf.size(), &got);
            out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(got));
        }
        if (s != QUARVEL_OK) fail("a valid stream reads with a fault");
        if (got == 0) return out;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t how = data[0], operand = data[1];
    const unsigned threads = 1 + (how & 3);
    const int variant = std::min((how >> 2) & 3, 2);
    const int way = ((how >> 4) & 7) % 5;
    const bool blocks = (how & 0x80) != 0;

    // The stream and, frame by frame, the reference.
    Bytes stream, reference, frame(QUARVEL_FRAME_BOUND(BLOCK)), block(BLOCK);
    for (size_t at = 2; at + 1 < size && reference.size() < MAX_RAW; at += 2) {
        const uint8_t a = data[at], b = data[at + 1];
        static const unsigned RUNS[] = {1, 2, 8, 9};
        for (unsigned i = 0; i < RUNS[(a >> 4) & 3] && reference.size() < MAX_RAW; ++i) {
            const size_t n = std::min(size_of((a >> 1) & 7, b), MAX_RAW - reference.size());
            const Bytes raw = bytes_of(n, a >> 6, b + 256 * i);
            size_t len = 0, got = 0, used = 0;
            if (quarvel_frame_compress(raw.data(), raw.size(), frame.data(), frame.size(), &len,
                                       (a & 1) ? QUARVEL_MODE_ORDER1 : QUARVEL_MODE_ORDER0) != QUARVEL_OK)
                fail("a block does not compress");
            if (quarvel_frame_decompress(frame.data(), len, block.data(), block.size(), &got, &used) != QUARVEL_OK ||
                used != len || got != n || (n > 0 && std::memcmp(block.data(), raw.data(), n) != 0))
                fail("a frame does not decode to its block");
            stream.insert(stream.end(), frame.begin(), frame.begin() + static_cast<ptrdiff_t>(len));
            reference.insert(reference.end(), raw.begin(), raw.end());
        }
    }
    const ExactCopy copy(stream.data(), stream.size());

    const quarvel::O0Decoder before = quarvel::current_o0_decoder();
    quarvel::set_o0_decoder(static_cast<quarvel::O0Decoder>(
        std::min(variant, static_cast<int>(quarvel::best_o0_decoder()))));
    Bytes got;
    size_t from = 0;
    quarvel_reader* r = nullptr;
    if (way == 0 || way == 1) {
        SteppedMemory stepped{copy.get(), stream.size(), way == 0 ? stream.size() + 1 : 1 + 37 * size_t{operand}};
        quarvel_source src{SteppedMemory::read, nullptr, &stepped};
        if (way == 0 && quarvel_source_memory(copy.get(), stream.size(), nullptr, nullptr, &src) != QUARVEL_OK)
            fail("a memory source");
        if (quarvel_reader_create(&r, src, threads, 0) != QUARVEL_OK) fail("a reader");
        got = drain(r, blocks);
        quarvel_reader_free(r);
    } else if (way == 2) {
        MemoryAt m{copy.get(), stream.size()};
        quarvel_buffer out{};
        quarvel_fault f{};
        if (quarvel_decompress_random(quarvel_random_source{MemoryAt::read_at, nullptr, &m}, 0,
                                      quarvel_sink_buffer(&out), threads, 0, {nullptr, nullptr}, &f) != QUARVEL_OK)
            fail("a valid stream pumps with a fault");
        got.assign(out.data, out.data + out.size);
        std::free(out.data);
    } else {
        MemoryAt m{copy.get(), stream.size()};
        if (quarvel_reader_create_random(&r, quarvel_random_source{MemoryAt::read_at, nullptr, &m}, nullptr, threads,
                                         0) != QUARVEL_OK)
            fail("a random reader");
        if (way == 4) {
            from = reference.size() * operand / 256;
            if (quarvel_reader_seek(r, from) != QUARVEL_OK) fail("a seek in a valid stream");
        }
        got = drain(r, blocks);
        if (quarvel_reader_tell(r) != reference.size()) fail("tell() is not the end after the end");
        quarvel_reader_free(r);
    }
    quarvel::set_o0_decoder(before);
    if (got.size() != reference.size() - from ||
        !std::equal(got.begin(), got.end(), reference.begin() + static_cast<ptrdiff_t>(from)))
        fail("the reader's bytes are not the frames' blocks");
    return 0;
}
