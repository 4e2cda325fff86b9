// Order 1: every byte is coded with the frequency table of its context, the
// byte before it. The block is cut into four quarters of q = n / 4 bytes,
// state k coding quarter k as one stretch; state 3 also codes the n mod 4
// bytes behind its quarter. The first byte of every stream (positions 0, q,
// 2q, 3q) is coded under context 0.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "codec.h"
#include "rans_core.h"

namespace quarvel {
namespace {

// Above this many (context, symbol) pairs the encoder's entries (16 bytes
// each) no longer stay in a 512 KiB L2 cache next to the block, and the
// coding loop prefetches them; measured on text (a few thousand pairs,
// prefetching costs about 8 %) and random bytes (65536 pairs, it gains
// about 35 %).
constexpr uint32_t PREFETCH_PAIRS = 16384;
constexpr uint32_t PREFETCH_STEPS = 4;

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// Working tables of one encoder call (about 1.25 MiB), kept on the heap so
// that a caller's thread needs no large stack.
struct EncoderTables {
    int32_t freq[256][256];      // counts, replaced row by row by frequencies
    int32_t total[256];          // counts per context
    EncodeEntry enc[256][256];   // entries of the pairs with a non-zero frequency
};

}  // namespace

// Scales one context's counts (summing to total) in place to frequencies
// that total TABLE_TOTAL: truncation of count * (4096.0 / total), raised to
// 1 when it truncates to 0, the difference to 4095 taken up by the symbol
// with the largest count (the lowest on ties). When that would leave it
// below 1, it keeps its own share and the overshoot is taken from the
// largest frequencies instead.
void normalise_context(int32_t row[256], int32_t total) {
    // The most frequent symbol first, the lowest on ties: a strict
    // comparison in increasing order, written as selects because the
    // counts of a busy context follow no pattern a branch could learn.
    int32_t max_count = 0;
    int top = 0;
    for (int s = 0; s < 256; ++s) {
        const bool more = row[s] > max_count;
        max_count = more ? row[s] : max_count;
        top = more ? s : top;
    }
    // Then every frequency, in a loop without branches: a present symbol
    // whose product truncates to 0 gets 1, an absent one keeps 0.
    const double factor = 4096.0 / total;
    int32_t sum = 0;
    for (int s = 0; s < 256; ++s) {
        const int32_t c = row[s];
        int32_t f = static_cast<int32_t>(static_cast<double>(c) * factor);
        f += (f == 0) & (c != 0);
        row[s] = f;
        sum += f;
    }
    const int32_t adjust = static_cast<int32_t>(TABLE_TOTAL) - sum;
    if (row[top] + adjust >= 1)
        row[top] += adjust;
    else
        remove_overshoot(row, sum, static_cast<int32_t>(TABLE_TOTAL));
}

namespace {

void count_pairs(const uint8_t* in, uint32_t n, EncoderTables& t) {
    std::memset(t.freq, 0, sizeof t.freq);
    std::memset(t.total, 0, sizeof t.total);
    if (n == 0) {
        // An empty block still needs a table the decoder accepts: context 0
        // with symbol 0. No symbol is coded, the states stay low.
        t.freq[0][0] = 1;
        t.total[0] = 1;
        return;
    }
    // Every position but 0 is counted under the byte before it, the first
    // positions of quarters 1 to 3 included; those three are counted a
    // second time under context 0, which they are coded with.
    ++t.freq[0][in[0]];
    for (uint32_t i = 1; i < n; ++i) ++t.freq[in[i - 1]][in[i]];
    const uint32_t q = n >> 2;
    ++t.freq[0][in[q]];
    ++t.freq[0][in[2 * q]];
    ++t.freq[0][in[3 * q]];
    for (int c = 0; c < 256; ++c) {
        int32_t sum = 0;
        for (int s = 0; s < 256; ++s) sum += t.freq[c][s];
        t.total[c] = sum;
    }
}

// Codes the block backwards below end and flushes the states; returns the
// final write position. With Prefetch, the entries of the interleaved steps
// are fetched PREFETCH_STEPS steps ahead: they depend on the input alone.
template <bool Prefetch>
uint8_t* code_block(const uint8_t* in, uint32_t n, const EncodeEntry (*enc)[256], uint8_t* end) {
    CoderState x0 = STATE_LOW, x1 = STATE_LOW, x2 = STATE_LOW, x3 = STATE_LOW;
    uint8_t* p = end;
    if (n >= 4) {
        const uint32_t q = n >> 2;
        for (uint32_t i = n - 1; i >= 4 * q; --i) enc_put(x3, p, enc[in[i - 1]][in[i]]);
        const uint8_t* const in1 = in + q;
        const uint8_t* const in2 = in + 2 * q;
        const uint8_t* const in3 = in + 3 * q;
        auto step = [&](uint32_t j) QUARVEL_INLINE {
            enc_put(x3, p, enc[in3[j - 1]][in3[j]]);
            enc_put(x2, p, enc[in2[j - 1]][in2[j]]);
            enc_put(x1, p, enc[in1[j - 1]][in1[j]]);
            enc_put(x0, p, enc[in[j - 1]][in[j]]);
        };
        uint32_t j = q - 1;
        if (Prefetch) {
            constexpr uint32_t D = PREFETCH_STEPS;
            for (; j > D; --j) {
                __builtin_prefetch(&enc[in3[j - D - 1]][in3[j - D]]);
                __builtin_prefetch(&enc[in2[j - D - 1]][in2[j - D]]);
                __builtin_prefetch(&enc[in1[j - D - 1]][in1[j - D]]);
                __builtin_prefetch(&enc[in[j - D - 1]][in[j - D]]);
                step(j);
            }
        }
        for (; j >= 1; --j) step(j);
        enc_put(x3, p, enc[0][in3[0]]);
        enc_put(x2, p, enc[0][in2[0]]);
        enc_put(x1, p, enc[0][in1[0]]);
        enc_put(x0, p, enc[0][in[0]]);
    } else if (n > 0) {
        for (uint32_t i = n - 1; i >= 1; --i) enc_put(x3, p, enc[in[i - 1]][in[i]]);
        enc_put(x3, p, enc[0][in[0]]);
    }
    enc_flush(x3, p);
    enc_flush(x2, p);
    enc_flush(x1, p);
    enc_flush(x0, p);
    return p;
}

// Working tables of one decoder call: per named context its slot table and
// the (cum, freq) of its symbols, side by side.
struct ContextTable {
    SlotTable slots;
    uint8_t fill_margin[16];  // lets fill_slots store 16 bytes at a time
    DecodeEntry dec[256];
};

// Sets slots [from, from + count) of a context to s. Tables of busy
// contexts have hundreds of symbols of a few slots each, too short for a
// call to memset: those get one 16-byte store, whose excess the next
// symbol's slots (or the fill of the unassigned ones) overwrite; the margin
// behind the table takes what passes its end.
inline void fill_slots(ContextTable& ct, uint32_t from, uint32_t count, uint8_t s) {
    uint8_t* const dst = ct.slots.sym + from;
    if (count <= 16) {
        uint8_t pattern[16];
        std::memset(pattern, s, 16);
        std::memcpy(dst, pattern, 16);
    } else {
        std::memset(dst, s, count);
    }
}

struct DecoderTables {
    // One per named context (at most 256), in table order, and one more for
    // every context the table does not name: all its slots decode as symbol
    // 0 with frequency 0, which only a damaged block reaches, and which the
    // final state check then refuses.
    ContextTable named[256];
    ContextTable unnamed;
    ContextTable* by_context[256];
};

}  // namespace

Status compress_O1(const uint8_t* in, uint32_t n, uint8_t* out, size_t cap, uint32_t* out_len) {
    if (n > MAX_INPUT) return Status::input_too_large;
    if (cap < compress_bound_O1(n)) return Status::output_too_small;
    std::unique_ptr<EncoderTables, FreeDeleter> tables(
        static_cast<EncoderTables*>(std::malloc(sizeof(EncoderTables))));
    if (!tables) return Status::out_of_memory;
    EncoderTables& t = *tables;

    count_pairs(in, n, t);

    // The table: the present contexts, each carrying its own frequency list.
    uint32_t pairs = 0;
    uint8_t* const table_end =
        write_symbol_list(out + HEADER_SIZE, t.total, [&](unsigned c, uint8_t* p) {
            int32_t* row = t.freq[c];
            normalise_context(row, t.total[c]);
            uint32_t cum = 0;
            return write_symbol_list(p, row, [&](unsigned s, uint8_t* q) {
                const uint32_t f = static_cast<uint32_t>(row[s]);
                t.enc[c][s] = enc_entry_init(cum, f);
                cum += f;
                ++pairs;
                return write_freq(q, f);
            });
        });

    // With many pairs the entries spill out of the cache, and fetching them
    // ahead pays; with few, the prefetches only cost instructions.
    uint8_t* const p = pairs > PREFETCH_PAIRS ? code_block<true>(in, n, t.enc, out + cap)
                                              : code_block<false>(in, n, t.enc, out + cap);

    const size_t coded = static_cast<size_t>(out + cap - p);
    std::memmove(table_end, p, coded);
    store_u32le(out, n);
    *out_len = static_cast<uint32_t>(static_cast<size_t>(table_end - out) + coded);
    return Status::ok;
}

Status decompress_O1(const uint8_t* in, uint32_t in_size, uint8_t* out, uint32_t out_cap,
                     uint32_t* out_len) {
    if (in_size < HEADER_SIZE) return Status::corrupt;
    const uint32_t n = load_u32le(in);
    if (n > out_cap) return Status::output_too_small;
    const uint8_t* const end = in + in_size;

    std::unique_ptr<DecoderTables, FreeDeleter> tables(
        static_cast<DecoderTables*>(std::malloc(sizeof(DecoderTables))));
    if (!tables) return Status::out_of_memory;
    DecoderTables& t = *tables;
    std::memset(&t.unnamed, 0, sizeof t.unnamed);
    for (ContextTable*& c : t.by_context) c = &t.unnamed;

    // Read the nested table. A stored frequency of 0 stands for 4096; a
    // context's running total may reach 4096 but not pass it, which keeps
    // every slot fill inside its table.
    unsigned named = 0;
    const uint8_t* p = read_symbol_list(
        in + HEADER_SIZE, end, [&](unsigned c, const uint8_t* q, const uint8_t* e) {
            ContextTable& ct = t.named[named++];  // members increase: at most 256
            t.by_context[c] = &ct;
            std::memset(ct.dec, 0, sizeof ct.dec);
            uint32_t total = 0;
            q = read_symbol_list(q, e, [&](unsigned s, const uint8_t* r, const uint8_t* re) {
                uint32_t f;
                r = read_freq(r, re, f);
                if (r == nullptr) return r;
                if (f == 0) f = PROB_TOTAL;
                if (total + f > PROB_TOTAL) return static_cast<const uint8_t*>(nullptr);
                ct.dec[s] = dec_entry_init(total, f);
                fill_slots(ct, total, f, static_cast<uint8_t>(s));
                total += f;
                return r;
            });
            if (q != nullptr) std::memset(ct.slots.sym + total, 0, PROB_TOTAL - total);
            return q;
        });
    if (p == nullptr) return Status::corrupt;

    if (static_cast<size_t>(end - p) < STATES_SIZE) return Status::corrupt;
    CoderState x0 = dec_read_state(p);
    CoderState x1 = dec_read_state(p);
    CoderState x2 = dec_read_state(p);
    CoderState x3 = dec_read_state(p);

    const uint32_t q = n >> 2;
    uint8_t* const out1 = out + q;
    uint8_t* const out2 = out + 2 * q;
    uint8_t* const out3 = out + 3 * q;
    ContextTable* const* const ctx = t.by_context;
    // Each lane carries its context as the table it selects.
    const ContextTable* t0 = ctx[0];
    const ContextTable* t1 = ctx[0];
    const ContextTable* t2 = ctx[0];
    const ContextTable* t3 = ctx[0];
    uint32_t i = 0;

    // Fast loop: while a whole step's worst case of input remains, the
    // renormalisations read without checks.
    if (static_cast<size_t>(end - p) >= MAX_BYTES_PER_STEP) {
        const uint8_t* const fast_end = end - MAX_BYTES_PER_STEP;
        for (; i < q && p <= fast_end; ++i) {
            const uint8_t s0 = t0->slots.sym[dec_slot(x0)];
            const uint8_t s1 = t1->slots.sym[dec_slot(x1)];
            const uint8_t s2 = t2->slots.sym[dec_slot(x2)];
            const uint8_t s3 = t3->slots.sym[dec_slot(x3)];
            out[i] = s0;
            out1[i] = s1;
            out2[i] = s2;
            out3[i] = s3;
            dec_advance(x0, p, t0->dec[s0].cum, t0->dec[s0].freq);
            dec_advance(x1, p, t1->dec[s1].cum, t1->dec[s1].freq);
            dec_advance(x2, p, t2->dec[s2].cum, t2->dec[s2].freq);
            dec_advance(x3, p, t3->dec[s3].cum, t3->dec[s3].freq);
            t0 = ctx[s0];
            t1 = ctx[s1];
            t2 = ctx[s2];
            t3 = ctx[s3];
        }
    }

    // Careful loop: the last steps and the remainder, every byte checked.
    // (The states move to arrays here, so that the fast loop keeps its own
    // in registers.)
    CoderState x[4] = {x0, x1, x2, x3};
    const ContextTable* tab[4] = {t0, t1, t2, t3};
    uint8_t* const lane[4] = {out, out1, out2, out3};
    auto decode_one = [&](int k, uint8_t* dst) {
        const ContextTable* tc = tab[k];
        const uint32_t slot = dec_slot(x[k]);
        const uint8_t s = tc->slots.sym[slot];
        *dst = s;
        tab[k] = ctx[s];
        x[k] = tc->dec[s].freq * (x[k] >> PROB_BITS) + slot - tc->dec[s].cum;
        return dec_renorm_checked(x[k], p, end);
    };
    for (; i < q; ++i)
        for (int k = 0; k < 4; ++k)
            if (!decode_one(k, lane[k] + i)) return Status::corrupt;
    for (i = 4 * q; i < n; ++i)
        if (!decode_one(3, out + i)) return Status::corrupt;

    // Every encoder starts its states at STATE_LOW, so a complete and
    // undamaged block brings all four back there.
    if ((x[0] ^ STATE_LOW) | (x[1] ^ STATE_LOW) | (x[2] ^ STATE_LOW) | (x[3] ^ STATE_LOW))
        return Status::corrupt;
    *out_len = n;
    return Status::ok;
}

}  // namespace quarvel
