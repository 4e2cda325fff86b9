// Batches of blocks of either order (see batch.h).
#include "batch.h"

#include <atomic>

namespace quarvel {

namespace {

std::atomic<bool>& two_on() {
    static std::atomic<bool> on{true};
    return on;
}

std::atomic<uint64_t> side_by_side{0};

}  // namespace

uint64_t o1_pairs_side_by_side() { return side_by_side.load(std::memory_order_relaxed); }

bool set_o1_two(bool on) { return two_on().exchange(on, std::memory_order_relaxed); }
bool o1_two() { return two_on().load(std::memory_order_relaxed); }

void decode_blocks(BatchBlock* blocks, size_t count) {
    size_t o1 = 0;
    for (size_t k = 0; k < count; ++k) o1 += blocks[k].order != 0;
    // The order-0 batch decoder settles order-1 blocks one at a time
    // itself: with fewer than two there is nothing to pair.
    if (o1 < 2 || !o1_two()) return decode_batch(blocks, count);

    // Order-1 blocks two at a time, an odd one out alone; the order-0
    // blocks, gathered, as one batch (a chunk at a time, so that no memory
    // is needed per block).
    BatchBlock* held = nullptr;  // an order-1 block waiting for its partner
    constexpr size_t CHUNK = 48;
    BatchBlock zero[CHUNK];
    size_t from[CHUNK];
    size_t gathered = 0;
    auto flush = [&] {
        decode_batch(zero, gathered);
        for (size_t k = 0; k < gathered; ++k) blocks[from[k]] = zero[k];
        gathered = 0;
    };
    for (size_t k = 0; k < count; ++k) {
        BatchBlock& b = blocks[k];
        if (b.order == 0) {
            zero[gathered] = b;
            from[gathered++] = k;
            if (gathered == CHUNK) flush();
        } else if (held == nullptr) {
            held = &b;
        } else {
            if (decompress_O1_two(*held, b)) side_by_side.fetch_add(1, std::memory_order_relaxed);
            held = nullptr;
        }
    }
    if (held != nullptr) decode_batch(held, 1);
    flush();
}

}  // namespace quarvel
