// Order 1: every byte is coded with the frequency table of its context, the
// byte before it. The block is cut into four quarters of q = n / 4 bytes,
// state k coding quarter k as one stretch; state 3 also codes the n mod 4
// bytes behind its quarter. The first byte of every stream (positions 0, q,
// 2q, 3q) is coded under context 0.
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "batch.h"
#include "codec.h"
#include "rans_core.h"
#include "tables.h"

// The frequencies depend on every product of the normalisation being
// rounded to double precision, as the block format defines them. A target
// that evaluates doubles in a wider format (32-bit x86 with x87 arithmetic,
// FLT_EVAL_METHOD 2) would round them otherwise and write other tables:
// there the products are formed in integers instead (scaled_count), which
// give exactly the double results.
#if defined(__FLT_EVAL_METHOD__) && __FLT_EVAL_METHOD__ != 0 && __FLT_EVAL_METHOD__ != 1
#define QUARVEL_INTEGER_PRODUCTS 1
#endif

namespace quarvel {
namespace {

// Above this many (context, symbol) pairs the encoder's entries (16 bytes
// each) no longer stay in a 512 KiB L2 cache next to the block: they are
// built in address order (see build_entries_by_symbol) and the coding loop
// prefetches them. Below it the entries stay cached and the prefetches
// would only cost instructions (bench/NOTES.md has the figures).
constexpr uint32_t PREFETCH_PAIRS = 16384;
constexpr uint32_t PREFETCH_STEPS = 4;

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// Working tables of one encoder call (about 1.25 MiB), kept on the heap so
// that a caller's thread needs no large stack.
struct EncoderTables {
    // Counts, replaced row by row by frequencies (with many pairs, by
    // cum << 16 | freq).
    int32_t freq[256][256];
    int32_t total[256];  // counts per context
    // Entries of the pairs with a non-zero frequency, as enc[symbol][context]:
    // the two bytes of a pair, read as one little-endian 16-bit word, are
    // its index (see symbol_context).
    WideEncodeEntry enc[256][256];
};

}  // namespace

// 4096.0 / total as a double is mantissa * 2^-shift: with b the bit length
// of total, 2^(52+b) / total lies in (2^52, 2^53], so its rounding to the
// nearest integer (ties to even) is the 53-bit mantissa, and shift is
// 40 + b. The quotient takes two 32-bit steps: 2^(52+b) = 2^(20+b) * 2^32.
DoubleFactor double_factor(int32_t total) {
    const uint32_t t = static_cast<uint32_t>(total);
    uint32_t b = 0;
    while (b < 32 && (t >> b) != 0) ++b;
    const uint64_t high = uint64_t{1} << (20 + b);
    const uint64_t low = (high % t) << 32;
    uint64_t q = (high / t << 32) + low / t;
    const uint64_t r = low % t;
    if (2 * r > t || (2 * r == t && (q & 1) != 0)) ++q;
    return DoubleFactor{q, 40 + b};
}

// count * factor rounded to 53 significant bits, nearest and ties to even,
// as a double multiplication rounds it, then truncated. The exact product
// is count * mantissa * 2^-shift, count * mantissa below 2^84: held in two
// words, rounded at its 53rd bit, shifted down.
int32_t scaled_count(int32_t count, DoubleFactor factor) {
    const uint64_t c = static_cast<uint32_t>(count);
    const uint64_t by_low = c * (factor.mantissa & 0xFFFFFFFFu);  // below 2^63
    const uint64_t by_high = c * (factor.mantissa >> 32);          // below 2^53
    const uint64_t lo = by_low + (by_high << 32);
    const uint64_t hi = (by_high >> 32) + (lo < by_low);
    uint32_t length = 0;  // of the product, in bits
    for (uint64_t w = hi != 0 ? hi : lo; w != 0; w >>= 1) ++length;
    if (hi != 0) length += 64;
    uint64_t kept = lo;  // the rounded product is kept * 2^dropped
    uint32_t dropped = 0;
    if (length > 53) {
        dropped = length - 53;  // 1 to 31
        kept = (lo >> dropped) | (hi << (64 - dropped));
        const uint64_t rest = lo & ((uint64_t{1} << dropped) - 1);
        const uint64_t half = uint64_t{1} << (dropped - 1);
        kept += rest > half || (rest == half && (kept & 1) != 0);
    }
    // count <= total keeps the value at most about 4096: this shifts down.
    const uint32_t down = factor.shift - dropped;
    return down >= 64 ? 0 : static_cast<int32_t>(kept >> down);
}

// Scales one context's counts (summing to total) in place to frequencies
// that total TABLE_TOTAL: truncation of count * (4096.0 / total), raised to
// 1 when it truncates to 0, the difference to 4095 taken up by the symbol
// with the largest count (the lowest on ties). When that would leave it
// below 1, it keeps its own share and the overshoot is taken from the
// largest frequencies instead.
void normalise_context(int32_t row[256], int32_t total) {
    int32_t top = 0, sum = 0;
#if defined(__SSE2__)
    // Four symbols a step. The largest count: a running maximum per lane,
    // then across the lanes; its symbol is the first to hold it.
    const __m128i zero = _mm_setzero_si128();
    const auto larger = [](__m128i a, __m128i b) {
        const __m128i more = _mm_cmpgt_epi32(a, b);
        return _mm_or_si128(_mm_and_si128(more, a), _mm_andnot_si128(more, b));
    };
    __m128i most = zero;
    for (int s = 0; s < 256; s += 4)
        most = larger(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + s)), most);
    most = larger(_mm_shuffle_epi32(most, 0x4E), most);
    most = larger(_mm_shuffle_epi32(most, 0xB1), most);
    for (int s = 0; s < 256; s += 4) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + s));
        const int hit = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(c, most)));
        if (hit != 0) {
            top = s + __builtin_ctz(static_cast<unsigned>(hit));
            break;
        }
    }
    // The frequencies: the same double products and truncations as one
    // symbol at a time, two to a register; a present symbol truncated to 0
    // gets 1 (the mask of such lanes is -1, and subtracting it adds 1).
    const __m128d factor = _mm_set1_pd(4096.0 / total);
    __m128i sums = zero;
    for (int s = 0; s < 256; s += 4) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + s));
        const __m128i low = _mm_cvttpd_epi32(_mm_mul_pd(_mm_cvtepi32_pd(c), factor));
        const __m128i high =
            _mm_cvttpd_epi32(_mm_mul_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(c, 0xEE)), factor));
        __m128i f = _mm_unpacklo_epi64(low, high);
        f = _mm_sub_epi32(f, _mm_andnot_si128(_mm_cmpeq_epi32(c, zero), _mm_cmpeq_epi32(f, zero)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row + s), f);
        sums = _mm_add_epi32(sums, f);
    }
    sums = _mm_add_epi32(sums, _mm_shuffle_epi32(sums, 0x4E));
    sums = _mm_add_epi32(sums, _mm_shuffle_epi32(sums, 0xB1));
    sum = _mm_cvtsi128_si32(sums);
#else
    // The most frequent symbol first, the lowest on ties: a strict
    // comparison in increasing order, written as selects because the
    // counts of a busy context follow no pattern a branch could learn.
    int32_t max_count = 0;
    for (int s = 0; s < 256; ++s) {
        const bool more = row[s] > max_count;
        max_count = more ? row[s] : max_count;
        top = more ? s : top;
    }
    // Then every frequency, in a loop without branches: a present symbol
    // whose product truncates to 0 gets 1, an absent one keeps 0.
#if defined(QUARVEL_INTEGER_PRODUCTS)
    const DoubleFactor factor = double_factor(total);
#else
    const double factor = 4096.0 / total;
#endif
    for (int s = 0; s < 256; ++s) {
        const int32_t c = row[s];
#if defined(QUARVEL_INTEGER_PRODUCTS)
        int32_t f = scaled_count(c, factor);
#else
        int32_t f = static_cast<int32_t>(static_cast<double>(c) * factor);
#endif
        f += (f == 0) & (c != 0);
        row[s] = f;
        sum += f;
    }
#endif
    settle_total(row, top, sum);
}

namespace {

// The index of the pair (at[-1], at[0]) in a [256][256] table, row-major:
// the two bytes as one big-endian 16-bit word, read with one load (and on
// a little-endian host a rotate; g++ 12 makes two loads and a shift of the
// plain expression).
QUARVEL_INLINE inline uint32_t pair_index(const uint8_t* at) {
#if defined(__GNUC__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    uint16_t w;
    std::memcpy(&w, at - 1, 2);
    return static_cast<uint32_t>(__builtin_bswap16(w));
#elif defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    uint16_t w;
    std::memcpy(&w, at - 1, 2);
    return w;
#else
    return uint32_t{at[-1]} << 8 | at[0];
#endif
}

// The index of the pair (at[-1], at[0]) in a [256][256] table indexed by
// symbol, then context: one 16-bit load (g++ 12 makes two of the plain
// expression).
QUARVEL_INLINE inline uint32_t symbol_context(const uint8_t* at) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    uint16_t w;
    std::memcpy(&w, at - 1, 2);
    return w;
#else
    return uint32_t{at[-1]} | uint32_t{at[0]} << 8;
#endif
}

// Counts the pairs of the block and the total of each context; returns the
// number of pairs that occur.
uint32_t count_pairs(const uint8_t* in, uint32_t n, EncoderTables& t) {
    std::memset(t.freq, 0, sizeof t.freq);
    std::memset(t.total, 0, sizeof t.total);
    if (n == 0) {
        // An empty block still needs a table the decoder accepts: context 0
        // with symbol 0. No symbol is coded, the states stay low.
        t.freq[0][0] = 1;
        t.total[0] = 1;
        return 1;
    }
    // Every position but 0 is counted under the byte before it, the first
    // positions of quarters 1 to 3 included; those three are counted a
    // second time under context 0, which they are coded with.
    ++t.freq[0][in[0]];
    // One load and one increment a byte.
    int32_t* const f = &t.freq[0][0];
    uint32_t i = 1;
    for (; n - i >= 4; i += 4) {
        ++f[pair_index(in + i)];
        ++f[pair_index(in + i + 1)];
        ++f[pair_index(in + i + 2)];
        ++f[pair_index(in + i + 3)];
    }
    for (; i < n; ++i) ++f[pair_index(in + i)];
    const uint32_t q = n >> 2;
    ++t.freq[0][in[q]];
    ++t.freq[0][in[2 * q]];
    ++t.freq[0][in[3 * q]];
    uint32_t pairs = 0;
    for (int c = 0; c < 256; ++c) {
        int32_t sum = 0;
        for (int s = 0; s < 256; ++s) {
            sum += t.freq[c][s];
            pairs += t.freq[c][s] != 0;
        }
        t.total[c] = sum;
    }
    return pairs;
}

// Builds the entries of a table with many pairs from rows holding cum << 16
// | freq, symbol by symbol, so that they are written in address order: a
// context's own entries lie 4 KiB apart, and written as its row is read,
// nearly every store would miss the cache. Pairs of frequency 0 get an
// entry no step uses.
//
// With SSE2 an entry is one 16-byte load of its frequency's entry, cum
// added to the offset's 16-bit lane, and one 16-byte store: the same bytes
// as enc_entry_init, in a third of the instructions.
void build_entries_by_symbol(EncoderTables& t) {
#if defined(__SSE2__)
    static_assert(sizeof(WideEncodeEntry) == 16 && offsetof(WideEncodeEntry, offset) == 12,
                  "the offset is the entry's 16-bit lane 6");
    const WideEncodeEntry* const of = ENTRY_OF_FREQ<WideEncodeEntry>.of;
    for (uint32_t s = 0; s < 256; ++s) {
        for (uint32_t c = 0; c < 256; ++c) {
            const uint32_t v = static_cast<uint32_t>(t.freq[c][s]);
            const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(of + (v & 0xFFFF)));
            const __m128i cum = _mm_slli_si128(_mm_cvtsi32_si128(static_cast<int>(v >> 16)), 12);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(&t.enc[s][c]), _mm_add_epi16(e, cum));
        }
    }
#else
    for (uint32_t s = 0; s < 256; ++s) {
        for (uint32_t c = 0; c < 256; ++c) {
            const uint32_t v = static_cast<uint32_t>(t.freq[c][s]);
            t.enc[s][c] = enc_entry_init<WideEncodeEntry>(v >> 16, v & 0xFFFF);
        }
    }
#endif
}

// Writes the table at p: the present contexts, each normalised just before
// its own frequency list is written. With many pairs, the rows keep cum <<
// 16 | freq for build_entries_by_symbol; with few, the entries are built
// here. Returns the position after the table. Kept out of line: inlined
// into compress_O1, it changed how the compiler allocated the coding
// loop's registers there, at one instruction more a symbol.
[[gnu::noinline]] uint8_t* write_table(uint8_t* p, EncoderTables& t, bool many_pairs) {
    int32_t* row = nullptr;  // of the context being written
    return write_o1_table(
        p, t.total, t.freq,
        [&](unsigned c) {
            row = t.freq[c];
            normalise_context(row, t.total[c]);
        },
        [&](unsigned c, unsigned s, uint32_t cum, uint32_t f) {
            if (many_pairs)
                row[s] = static_cast<int32_t>(cum << 16 | f);
            else
                t.enc[s][c] = enc_entry_init<WideEncodeEntry>(cum, f);
        });
}

// Every enc_put moves the write position down by at most 2 bytes whatever
// its entry holds, a step of the four states by at most 8; the four first
// symbols and the flush of the four states end every block.
constexpr size_t MAX_SHED_PER_STEP = 4 * 2;
constexpr size_t FINISH_BYTES = 4 * 2 + STATES_SIZE;

// Codes the block backwards below end and flushes the states; returns the
// final write position, or null when the coded bytes would reach below
// floor. With Prefetch, the entries of the interleaved steps are fetched
// PREFETCH_STEPS steps ahead: they depend on the input alone.
//
// From entries of the block's own pairs the coded part keeps within
// coded_bound(n), and floor is never reached. Should the input change after
// it was counted, pairs its table lacks are coded with whatever their
// entries hold, up to 2 bytes a symbol: the loop then runs in stretches of
// as many steps as the room left can take at that worst case, and stops
// before the room runs out. A few stretches a block, whichever the data:
// the first takes three quarters of the steps, and every step that sheds
// less than its worst case lengthens the next.
template <bool Prefetch>
uint8_t* code_block(const uint8_t* in, uint32_t n, const WideEncodeEntry (*table)[256],
                    const uint8_t* floor, uint8_t* end) {
    const WideEncodeEntry* const enc = &table[0][0];  // indexed by symbol_context
    CoderState x0 = STATE_LOW, x1 = STATE_LOW, x2 = STATE_LOW, x3 = STATE_LOW;
    uint8_t* p = end;
    const auto room = [&] { return static_cast<size_t>(p - floor); };
    if (n >= 4) {
        const uint32_t q = n >> 2;
        if (room() < 3 * 2 + FINISH_BYTES) return nullptr;
        for (uint32_t i = n - 1; i >= 4 * q; --i) enc_put(x3, p, enc[symbol_context(in + i)]);
        // One pointer walks the four quarters at once: lane k reads at
        // a + k * q, which leaves registers for the states.
        const size_t qs = q, q3 = 3 * qs;
        auto step = [&](const uint8_t* a) QUARVEL_INLINE {
            enc_put(x3, p, enc[symbol_context(a + q3)]);
            enc_put(x2, p, enc[symbol_context(a + 2 * qs)]);
            enc_put(x1, p, enc[symbol_context(a + qs)]);
            enc_put(x0, p, enc[symbol_context(a)]);
        };
        const uint8_t* a = in + q - 1;
        while (a > in) {
            if (room() < MAX_SHED_PER_STEP + FINISH_BYTES) return nullptr;
            const size_t fit = (room() - FINISH_BYTES) / MAX_SHED_PER_STEP;
            const uint8_t* const stop = static_cast<size_t>(a - in) > fit ? a - fit : in;
            if (Prefetch) {
                constexpr uint32_t D = PREFETCH_STEPS;
                for (; a - stop > static_cast<ptrdiff_t>(D); --a) {
                    const uint8_t* const ahead = a - D;
                    __builtin_prefetch(enc + symbol_context(ahead + q3));
                    __builtin_prefetch(enc + symbol_context(ahead + 2 * qs));
                    __builtin_prefetch(enc + symbol_context(ahead + qs));
                    __builtin_prefetch(enc + symbol_context(ahead));
                    step(a);
                }
            }
            for (; a > stop; --a) step(a);
        }
        enc_put(x3, p, table[in[q3]][0]);
        enc_put(x2, p, table[in[2 * qs]][0]);
        enc_put(x1, p, table[in[qs]][0]);
        enc_put(x0, p, table[in[0]][0]);
    } else if (n > 0) {
        if (room() < 3 * 2 + STATES_SIZE) return nullptr;
        for (uint32_t i = n - 1; i >= 1; --i) enc_put(x3, p, enc[symbol_context(in + i)]);
        enc_put(x3, p, table[in[0]][0]);
    }
    return enc_flush_states(x0, x1, x2, x3, p);
}

// Gives every pair its table leaves out the absent symbol's entry: the
// rows hold 0 for those (with many pairs, cum << 16 | freq for the others).
void fill_absent_entries(EncoderTables& t) {
    for (uint32_t s = 0; s < 256; ++s)
        for (uint32_t c = 0; c < 256; ++c)
            if (t.freq[c][s] == 0) t.enc[s][c] = absent_entry<WideEncodeEntry>();
}

// Decoding needs, per slot of a context, the symbol owning it and that
// symbol's (cum, freq). Two layouts serve it:
//
// - Slots: one byte per slot naming the symbol, then the symbol's record:
//   two dependent loads from 5 KiB a context. Fastest while the tables of
//   a block stay in the L2 cache, as they do for the few dozen contexts of
//   text.
// - Buckets: the context's cums as a sorted list, and per bucket of 8 slots
//   the list entry of the symbol owning the bucket's first slot. The entry
//   of a slot is found by comparing the 8 cums from there with the slot at
//   once. 1.3 KiB a context: a block using all 256 contexts (random bytes,
//   compressed data) keeps most of its tables in the L2 cache, where one
//   slot table each would spill to L3.

// One context in symbol order, for both layouts: the cum of each symbol,
// then an end entry (the context's total, symbol 0) owning the slots no
// symbol holds, then padding above every slot. A symbol's freq is the next
// cum minus its own.
constexpr uint32_t BUCKET_BITS = 3;
constexpr uint32_t BUCKET_SLOTS = 1u << BUCKET_BITS;  // also the cums compared a step
constexpr uint32_t BUCKETS = PROB_TOTAL / BUCKET_SLOTS;
constexpr uint32_t ENTRIES = 256 + 1 + BUCKET_SLOTS + 7;  // 272: end entry and a window past it
constexpr uint16_t PADDING_CUM = 0x7FFF;

struct ContextList {
    uint16_t cum[ENTRIES];
    uint8_t sym[ENTRIES];
    // first[b]: the entry owning slot 8b, at most 255 (see bucket_find).
    // Behind it, room for fill_buckets: its 16-byte runs pass the end by
    // up to 15 bytes, its marks by one.
    uint8_t first[BUCKETS + 16];
};

// Stores byte v at dst[0, count). Busy contexts have hundreds of symbols of
// a few slots (or buckets) each, too short for a call to memset: those get
// one 16-byte store, whose excess the next symbol's run (or the fill of the
// free slots, or the end entry's) overwrites; a margin behind the array
// takes what passes its end.
inline void fill_run(uint8_t* dst, uint32_t count, uint8_t v) {
    if (count <= 16) {
        uint8_t pattern[16];
        std::memset(pattern, v, 16);
        std::memcpy(dst, pattern, 16);
    } else {
        std::memset(dst, v, count);
    }
}

// The entry owning slot in a bucketed context. first[] names an entry i
// with cum[i] <= the slot's bucket start, and every later entry that starts
// at or below the slot starts inside its bucket: at most 7 of them, all in
// the window of 8 from i. So the owner is i plus the number of window cums
// after i at or below the slot; the cums increase, so that number is where
// the window first passes the slot.
struct BucketHit {
    uint32_t at;  // first[] of the slot's bucket
    uint32_t k;   // the owner's place in the window: entry at + k
};

inline BucketHit bucket_find(const ContextList& c, uint32_t slot) {
    const uint32_t at = c.first[slot >> BUCKET_BITS];
    const uint16_t* const w = c.cum + at;
#if defined(__SSE2__)
    // Cums and slots stay below 2^15: the signed compare is exact.
    const __m128i key = _mm_set1_epi16(static_cast<short>(slot));
    const __m128i window = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w));
    // Two mask bits a cum above the slot; bit 16 stands for "none above".
    const uint32_t mask =
        static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpgt_epi16(window, key))) | 0x10000u;
    return {at, (static_cast<uint32_t>(__builtin_ctz(mask)) >> 1) - 1};
#else
    uint32_t n = 0;
    for (uint32_t k = 1; k < BUCKET_SLOTS; ++k) n += w[k] <= slot;
    return {at, n};
#endif
}

struct SlotContext {
    SlotTable slots;
    uint8_t fill_margin[16];  // lets fill_run store 16 bytes at a time
    DecodeEntry dec[256];
};

// The working tables of one decoder call. A context the table does not
// name decodes through an empty list, whose end entry owns every slot. The
// slots a named context leaves free (a well-formed table leaves slot 4095)
// decode as its end entry with buckets, as symbol 0 with slot tables. Only
// a damaged block reaches either, and the final state check then refuses it
// unless the damage happens to make another valid block.
struct DecoderTables {
    ContextList list[257];  // the named contexts in table order; the last for the unnamed
    ContextList* list_of[256];
    SlotContext slot[257];
    SlotContext* slot_of[256];
};

// The two layouts as the decoding loop sees them: a context's table, and
// the step from a slot to its symbol, cum and freq.
struct Found {
    uint8_t sym;
    uint32_t cum, freq;
};

struct SlotLayout {
    using Table = SlotContext;
    static QUARVEL_INLINE Found find(const Table* t, uint32_t slot) {
        const uint8_t s = t->slots.sym[slot];
        return {s, t->dec[s].cum, t->dec[s].freq};
    }
};

struct BucketLayout {
    using Table = ContextList;
    // The end entry's "freq" is the padding minus the total: only free
    // slots reach it, in damaged blocks, and any value is safe there.
    static QUARVEL_INLINE Found find(const Table* t, uint32_t slot) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        // The window's 8 symbols are read beside its cums, not after the
        // compare: the owner's symbol, which the next step's context needs,
        // is then a shift away instead of one more dependent load. It is
        // written before bucket_find, from first[] again, which the compiler
        // merges, so that the load issues ahead of the compare.
        uint64_t syms;
        std::memcpy(&syms, t->sym + t->first[slot >> BUCKET_BITS], 8);
        const BucketHit h = bucket_find(*t, slot);
        const uint8_t sym = static_cast<uint8_t>(syms >> (8 * h.k));
#else
        const BucketHit h = bucket_find(*t, slot);
        const uint8_t sym = t->sym[h.at + h.k];
#endif
        const uint32_t i = h.at + h.k;
        const uint32_t cum = t->cum[i];
        return {sym, cum, t->cum[i + 1] - cum};
    }
};

// Where the four streams of a block stand: the states, the table each
// lane's context selects, the next coded byte, and the steps decoded so
// far (bytes of each quarter). A block decoded alone starts here with
// every lane in context 0; one decoded beside another resumes here after
// the steps the two took together.
template <class Layout>
struct Lanes {
    using Table = typename Layout::Table;
    const Table* const* ctx;  // the table of each context
    CoderState x[4];
    const Table* t[4];
    const uint8_t* p;
    const uint8_t* end;  // of the coded bytes
    uint8_t* out;
    uint32_t n;  // bytes of the block
    uint32_t i;  // steps done, at most n / 4
};

template <class Layout>
Lanes<Layout> start_lanes(const typename Layout::Table* const* ctx, const CoderState x[4],
                          const uint8_t* p, const uint8_t* end, uint8_t* out, uint32_t n) {
    return Lanes<Layout>{ctx, {x[0], x[1], x[2], x[3]}, {ctx[0], ctx[0], ctx[0], ctx[0]}, p, end, out, n, 0};
}

// Decodes the rest of the block whose lanes stand at l. Returns where the
// stream ended, or null when it runs out or the states do not end at
// STATE_LOW.
//
// The fast loop runs while a whole step's worst case of input remains, its
// renormalisations reading without checks; the careful loop takes the last
// steps and the remainder, every byte checked. (The states move to arrays
// there, so that the fast loop keeps its own in registers.) A step is the
// same arithmetic in either loop, so where the fast one stops changes no
// byte and no result.
template <class Layout>
const uint8_t* decode_streams(const Lanes<Layout>& l) {
    using Table = typename Layout::Table;
    const Table* const* const ctx = l.ctx;
    const uint32_t n = l.n;
    const uint32_t q = n >> 2;
    uint8_t* const out = l.out;
    const uint8_t* const end = l.end;
    const uint8_t* p = l.p;
    CoderState x0 = l.x[0], x1 = l.x[1], x2 = l.x[2], x3 = l.x[3];
    // Each lane carries its context as the table it selects.
    const Table* t0 = l.t[0];
    const Table* t1 = l.t[1];
    const Table* t2 = l.t[2];
    const Table* t3 = l.t[3];
    uint32_t i = l.i;

    if (static_cast<size_t>(end - p) >= MAX_BYTES_PER_STEP) {
        // One output pointer and the quarter's length address all four
        // lanes, which leaves registers for the states and tables.
        const uint8_t* const fast_end = end - MAX_BYTES_PER_STEP;
        const size_t qs = q;
        uint8_t* o = out + i;
        uint8_t* const o_end = out + q;
        for (; o < o_end && p <= fast_end; ++o) {
            const Found f0 = Layout::find(t0, dec_slot(x0));
            const Found f1 = Layout::find(t1, dec_slot(x1));
            const Found f2 = Layout::find(t2, dec_slot(x2));
            const Found f3 = Layout::find(t3, dec_slot(x3));
            o[0] = f0.sym;
            o[qs] = f1.sym;
            o[2 * qs] = f2.sym;
            o[3 * qs] = f3.sym;
            dec_advance(x0, p, f0.cum, f0.freq);
            dec_advance(x1, p, f1.cum, f1.freq);
            dec_advance(x2, p, f2.cum, f2.freq);
            dec_advance(x3, p, f3.cum, f3.freq);
            t0 = ctx[f0.sym];
            t1 = ctx[f1.sym];
            t2 = ctx[f2.sym];
            t3 = ctx[f3.sym];
        }
        i = static_cast<uint32_t>(o - out);
    }

    CoderState x[4] = {x0, x1, x2, x3};
    const Table* tab[4] = {t0, t1, t2, t3};
    uint8_t* const lane[4] = {out, out + q, out + 2 * q, out + 3 * q};
    auto decode_one = [&](int k, uint8_t* dst) {
        const uint32_t slot = dec_slot(x[k]);
        const Found f = Layout::find(tab[k], slot);
        *dst = f.sym;
        tab[k] = ctx[f.sym];
        return dec_advance_checked(x[k], p, end, f.cum, f.freq);
    };
    for (; i < q; ++i)
        for (int k = 0; k < 4; ++k)
            if (!decode_one(k, lane[k] + i)) return nullptr;
    for (i = 4 * q; i < n; ++i)
        if (!decode_one(3, out + i)) return nullptr;

    // Every encoder starts its states at STATE_LOW, so a complete and
    // undamaged block brings all four back there.
    if ((x[0] ^ STATE_LOW) | (x[1] ^ STATE_LOW) | (x[2] ^ STATE_LOW) | (x[3] ^ STATE_LOW))
        return nullptr;
    return p;
}

// Two blocks' fast loops as one: eight states, each block's step as in
// decode_streams, the two interleaved so that one block's loads overlap
// the other's arithmetic (a step of one block waits on its own previous
// step alone). Runs while both blocks have steps left and a whole step's
// worst case of input each, then leaves a and b where they stand for
// decode_streams to finish one at a time.
template <class Layout>
void decode_two_fast(Lanes<Layout>& a, Lanes<Layout>& b) {
    using Table = typename Layout::Table;
    const uint32_t qa = a.n >> 2, qb = b.n >> 2;
    const Table* const* const ca = a.ctx;
    const Table* const* const cb = b.ctx;
    const uint8_t* pa = a.p;
    const uint8_t* pb = b.p;
    CoderState a0 = a.x[0], a1 = a.x[1], a2 = a.x[2], a3 = a.x[3];
    CoderState b0 = b.x[0], b1 = b.x[1], b2 = b.x[2], b3 = b.x[3];
    const Table* ta0 = a.t[0];
    const Table* ta1 = a.t[1];
    const Table* ta2 = a.t[2];
    const Table* ta3 = a.t[3];
    const Table* tb0 = b.t[0];
    const Table* tb1 = b.t[1];
    const Table* tb2 = b.t[2];
    const Table* tb3 = b.t[3];
    const size_t sa = qa, sb = qb;
    uint8_t* oa = a.out + a.i;
    uint8_t* ob = b.out + b.i;
    uint32_t left = std::min(qa - a.i, qb - b.i);  // steps both blocks have
    uint32_t k = 0;
    // Runs of steps that cannot pass either block's end: a step takes in
    // at most MAX_BYTES_PER_STEP bytes, so from p, (end - p) / that many
    // steps read below end whatever the bytes hold. The run is worked out
    // again after it, until one block has less than a step's worth left.
    for (;;) {
        const size_t room = std::min(static_cast<size_t>(a.end - pa), static_cast<size_t>(b.end - pb)) /
                            MAX_BYTES_PER_STEP;
        const uint32_t run = static_cast<uint32_t>(std::min<size_t>(left, room));
        if (run == 0) break;
        left -= run;
        k += run;
        // Each lane's step whole, one after another: the processor runs
        // the eight chains side by side anyway, and a step's values die
        // within it, which keeps them in registers.
        const auto step = [](const Table*& t, CoderState& x, const uint8_t*& p, uint8_t* o,
                             const Table* const* ctx) QUARVEL_INLINE {
            const Found f = Layout::find(t, dec_slot(x));
            *o = f.sym;
            dec_advance(x, p, f.cum, f.freq);
            t = ctx[f.sym];
        };
        for (uint8_t* const oa_end = oa + run; oa < oa_end; ++oa, ++ob) {
            step(ta0, a0, pa, oa, ca);
            step(tb0, b0, pb, ob, cb);
            step(ta1, a1, pa, oa + sa, ca);
            step(tb1, b1, pb, ob + sb, cb);
            step(ta2, a2, pa, oa + 2 * sa, ca);
            step(tb2, b2, pb, ob + 2 * sb, cb);
            step(ta3, a3, pa, oa + 3 * sa, ca);
            step(tb3, b3, pb, ob + 3 * sb, cb);
        }
    }
    a = Lanes<Layout>{ca, {a0, a1, a2, a3}, {ta0, ta1, ta2, ta3}, pa, a.end, a.out, a.n, a.i + k};
    b = Lanes<Layout>{cb, {b0, b1, b2, b3}, {tb0, tb1, tb2, tb3}, pb, b.end, b.out, b.n, b.i + k};
}

// Slot tables decode text faster than buckets, but blocks naming nearly
// every context (random or compressed bytes, binary records: 256 contexts
// and 5000 to 65536 pairs) spill them out of the L2 cache, where buckets
// decode faster; and a short block spends most of its time building the
// tables, which buckets build in a fraction of the time. Text with a
// hundred-odd contexts stays with slots. (bench/NOTES.md has the figures
// behind both limits.)
constexpr unsigned BUCKET_MIN_CONTEXTS = 192;
constexpr uint32_t BUCKET_MAX_BYTES_PER_CONTEXT = 128;

O1Layout choose_layout(unsigned named, uint32_t n) {
    const bool busy = named >= BUCKET_MIN_CONTEXTS;
    const bool short_block = n < BUCKET_MAX_BYTES_PER_CONTEXT * named;
    return busy || short_block ? O1Layout::buckets : O1Layout::slots;
}

// Closes a context after its `count` symbols, whose slots end at total:
// the end entry, then the padding.
void close_list(ContextList& c, uint32_t count, uint32_t total) {
    c.cum[count] = static_cast<uint16_t>(total);
    // The end entry's symbol, and defined bytes for the window's 8-byte
    // read of symbols past it.
    std::memset(c.sym + count, 0, BUCKET_SLOTS + 1);
    for (uint32_t k = count + 1; k < ENTRIES; ++k) c.cum[k] = PADDING_CUM;
}

// Fills first[] of a context closed after `count` symbols: first[b] is the
// last entry k with cum[k] <= 8b. Stored indexes stop at 255: with 256
// symbols the end entry is then found from entry 255, inside its window.
//
// A context of few symbols stores each entry's run of buckets, [ceil(cum /
// 8), ceil(next cum / 8)), with fill_run. A busy one (random or compressed
// bytes: hundreds of symbols of a bucket or two each) counts instead how
// many entries 1..count start at or below 8b: each entry marks the first
// bucket it reaches, and a running sum over the marks with saturating adds
// (exact, as no mark is negative) gives every bucket its owner, at a fixed
// cost that beats one run per symbol above about 64 symbols. A total of
// 4089 or more marks first[512], which no slot reads.
constexpr uint32_t PREFIX_SUM_MIN_SYMBOLS = 64;

void fill_buckets(ContextList& c, uint32_t count) {
#if defined(__SSE2__)
    if (count >= PREFIX_SUM_MIN_SYMBOLS) {
        std::memset(c.first, 0, BUCKETS + 1);
        for (uint32_t k = 1; k <= count; ++k) ++c.first[(c.cum[k] + BUCKET_SLOTS - 1) >> BUCKET_BITS];
        __m128i carry = _mm_setzero_si128();
        for (uint32_t b = 0; b < BUCKETS; b += 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c.first + b));
            v = _mm_adds_epu8(v, _mm_slli_si128(v, 1));
            v = _mm_adds_epu8(v, _mm_slli_si128(v, 2));
            v = _mm_adds_epu8(v, _mm_slli_si128(v, 4));
            v = _mm_adds_epu8(v, _mm_slli_si128(v, 8));
            v = _mm_adds_epu8(v, carry);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(c.first + b), v);
            // The last byte, in every lane, for the next 16.
            const __m128i high = _mm_unpackhi_epi8(v, v);
            carry = _mm_shuffle_epi32(_mm_shufflehi_epi16(high, 0xFF), 0xFF);
        }
        return;
    }
#endif
    uint32_t from = 0;
    for (uint32_t k = 0; k <= count; ++k) {
        const uint32_t stop = k < count ? c.cum[k + 1] : PROB_TOTAL;
        const uint32_t to = (stop + BUCKET_SLOTS - 1) >> BUCKET_BITS;
        fill_run(c.first + from, to - from, static_cast<uint8_t>(k < 255 ? k : 255));
        from = to;
    }
}

// Builds a context's slot table and per-symbol records from its list.
void fill_slot_context(SlotContext& t, const ContextList& c, uint32_t count) {
    std::memset(t.dec, 0, sizeof t.dec);
    for (uint32_t k = 0; k < count; ++k) {
        const uint32_t cum = c.cum[k], freq = c.cum[k + 1] - cum;
        t.dec[c.sym[k]] = dec_entry_init(cum, freq);
        fill_run(t.slots.sym + cum, freq, c.sym[k]);
    }
    const uint32_t total = c.cum[count];
    std::memset(t.slots.sym + total, 0, PROB_TOTAL - total);
}

}  // namespace

Status compress_O1_with(const uint8_t* in, uint32_t n, uint8_t* out, size_t cap, uint32_t* out_len,
                        const BetweenPasses* between) {
    if (n > MAX_INPUT) return Status::input_too_large;
    if (cap < compress_bound_O1(n)) return Status::output_too_small;
    std::unique_ptr<EncoderTables, FreeDeleter> tables(
        static_cast<EncoderTables*>(std::malloc(sizeof(EncoderTables))));
    if (!tables) return Status::out_of_memory;
    EncoderTables& t = *tables;

    // With many pairs the entries spill out of the cache: they are built
    // after the table, in address order, and the coding loop fetches them
    // ahead; with few, the prefetches would only cost instructions.
    const bool many_pairs = count_pairs(in, n, t) > PREFETCH_PAIRS;

    uint8_t* const table_end = write_table(out + HEADER_SIZE, t, many_pairs);

    // With many pairs every entry is built, the absent pairs' too; with
    // few, only the entries of the pairs counted are.
    if (many_pairs) build_entries_by_symbol(t);
    if (between != nullptr) between->call(between->context);
    uint8_t* p = many_pairs ? code_block<true>(in, n, t.enc, table_end, out + cap)
                            : code_block<false>(in, n, t.enc, table_end, out + cap);
    if (p == nullptr) {
        // Only an input that changed after it was counted gets here, its
        // new pairs coded with entries never built. Coded again with every
        // entry built, each step is a valid one and the bound holds.
        fill_absent_entries(t);
        p = code_block<false>(in, n, t.enc, table_end, out + cap);
        if (p == nullptr) return Status::corrupt;  // not reached: see coded_bound
    }
    return finish_block(out, cap, table_end, p, n, out_len);
}

Status compress_O1(const uint8_t* in, uint32_t n, uint8_t* out, size_t cap, uint32_t* out_len) {
    return compress_O1_with(in, n, out, cap, out_len, nullptr);
}

namespace {

// A block read up to its byte stream, its tables built for the layout.
struct Started {
    uint32_t n;
    CoderState x[4];
    const uint8_t* p;  // the first byte of the stream
    const uint8_t* end;
    O1Layout layout;
};

// Reads the block's raw length, table and states into t, and builds the
// tables of the layout (automatic: the block's choice). Returns ok, or the
// status decompress_O1 gives the block before it decodes a symbol.
Status start_block(const uint8_t* in, uint32_t in_size, DecoderTables& t, O1Layout layout,
                   Started& s) {
    // The raw length was checked by the caller (see decompress_O1_with).
    s.n = load_u32le(in);
    s.end = in + in_size;

    // Read the nested table into the lists, one for each context it names,
    // in table order (at most 256: contexts, and a context's symbols, come
    // in increasing order). Contexts the table does not name decode through
    // the last list, which has no symbols: its end entry owns every slot.
    constexpr unsigned UNNAMED = 256;
    for (ContextList*& c : t.list_of) c = &t.list[UNNAMED];
    close_list(t.list[UNNAMED], 0, 0);
    uint32_t count[257];
    count[UNNAMED] = 0;
    ContextList* cl = t.list;  // the list of the context being read
    const uint8_t* p = read_o1_table(
        in + HEADER_SIZE, s.end,
        [&](uint32_t k, unsigned sym, uint32_t cum, uint32_t) {
            cl->cum[k] = static_cast<uint16_t>(cum);
            cl->sym[k] = static_cast<uint8_t>(sym);
        },
        [&](unsigned c, uint32_t k, uint32_t total) {
            close_list(*cl, k, total);
            count[cl - t.list] = k;
            t.list_of[c] = cl++;
        });
    if (p == nullptr) return Status::corrupt;
    const unsigned named = static_cast<unsigned>(cl - t.list);
    if (static_cast<size_t>(s.end - p) < STATES_SIZE) return Status::corrupt;

    s.layout = layout == O1Layout::automatic ? choose_layout(named, s.n) : layout;
    for (unsigned k = 0; k < 4; ++k) s.x[k] = load_u32le(p + 4 * k);
    s.p = p + STATES_SIZE;

    if (s.layout == O1Layout::buckets) {
        for (unsigned k = 0; k < named; ++k) fill_buckets(t.list[k], count[k]);
        fill_buckets(t.list[UNNAMED], 0);
    } else {
        for (unsigned k = 0; k < named; ++k) fill_slot_context(t.slot[k], t.list[k], count[k]);
        fill_slot_context(t.slot[UNNAMED], t.list[UNNAMED], 0);
        for (unsigned c = 0; c < 256; ++c) t.slot_of[c] = &t.slot[t.list_of[c] - t.list];
    }
    return Status::ok;
}

Lanes<BucketLayout> bucket_lanes(const DecoderTables& t, const Started& s, uint8_t* out) {
    return start_lanes<BucketLayout>(t.list_of, s.x, s.p, s.end, out, s.n);
}

Lanes<SlotLayout> slot_lanes(const DecoderTables& t, const Started& s, uint8_t* out) {
    return start_lanes<SlotLayout>(t.slot_of, s.x, s.p, s.end, out, s.n);
}

// The whole block's stream, alone.
const uint8_t* decode_started(const DecoderTables& t, const Started& s, uint8_t* out) {
    return s.layout == O1Layout::buckets ? decode_streams(bucket_lanes(t, s, out))
                                         : decode_streams(slot_lanes(t, s, out));
}

// The checks before any working memory: what decompress_O1 refuses a
// block for without its tables.
Status check_lengths(const uint8_t* in, uint32_t in_size, uint32_t out_cap) {
    if (in_size < HEADER_SIZE) return Status::corrupt;
    if (load_u32le(in) > out_cap) return Status::output_too_small;
    return Status::ok;
}

struct TablePair {
    DecoderTables t[2];
};

}  // namespace

Status decompress_O1_with(const uint8_t* in, uint32_t in_size, uint8_t* out, uint32_t out_cap,
                          uint32_t* out_len, O1Layout layout, O1Layout* used,
                          uint32_t* block_len) {
    const Status checked = check_lengths(in, in_size, out_cap);
    if (checked != Status::ok) return checked;
    std::unique_ptr<DecoderTables, FreeDeleter> tables(
        static_cast<DecoderTables*>(std::malloc(sizeof(DecoderTables))));
    if (!tables) return Status::out_of_memory;
    Started s;
    const Status started = start_block(in, in_size, *tables, layout, s);
    if (started != Status::ok) return started;
    if (used != nullptr) *used = s.layout;
    return decoded(in, decode_started(*tables, s, out), s.n, out_len, block_len);
}

bool decompress_O1_two(BatchBlock& a, BatchBlock& b) {
    a.lane_symbols = 0;
    b.lane_symbols = 0;
    BatchBlock* const block[2] = {&a, &b};
    auto alone = [](BatchBlock& k) {
        k.status = decompress_O1(k.in, k.in_size, k.out, k.out_cap, &k.out_len, &k.block_len);
    };
    Status checked[2];
    for (int k = 0; k < 2; ++k)
        checked[k] = check_lengths(block[k]->in, block[k]->in_size, block[k]->out_cap);
    // A block refused before its tables needs none: the other alone.
    if (checked[0] != Status::ok || checked[1] != Status::ok) {
        for (int k = 0; k < 2; ++k) {
            if (checked[k] == Status::ok)
                alone(*block[k]);
            else
                block[k]->status = checked[k];
        }
        return false;
    }
    // One allocation for both: two of 1.7 MiB, freed one after the other,
    // left glibc's heap top above its trim threshold and gave the memory
    // back, so that every pair faulted its tables in afresh (text decoded
    // 1.4 times as slowly).
    std::unique_ptr<TablePair, FreeDeleter> tables(static_cast<TablePair*>(std::malloc(sizeof(TablePair))));
    if (!tables) {
        // Alone each needs half the memory, and fails as it would.
        alone(a);
        alone(b);
        return false;
    }
    // Each block as alone, from the tables at t.
    auto finish_alone = [](BatchBlock& k, DecoderTables& t, Status started, const Started& s) {
        k.status = started != Status::ok ? started
                                         : decoded(k.in, decode_started(t, s, k.out), s.n, &k.out_len, &k.block_len);
    };
    // Buckets serve blocks whose tables would not stay in the cache as
    // slots: two such blocks side by side only compete for it, and they
    // keep the loop of one at a time. A first block that takes buckets
    // (or is refused) is decoded at once, and the second after it in the
    // same tables, which then stay in the cache as they do one at a time.
    Started s[2];
    const Status first = start_block(a.in, a.in_size, tables->t[0], O1Layout::automatic, s[0]);
    if (first != Status::ok || s[0].layout != O1Layout::slots) {
        finish_alone(a, tables->t[0], first, s[0]);
        finish_alone(b, tables->t[0], start_block(b.in, b.in_size, tables->t[0], O1Layout::automatic, s[1]), s[1]);
        return false;
    }
    const Status second = start_block(b.in, b.in_size, tables->t[1], O1Layout::automatic, s[1]);
    if (second != Status::ok || s[1].layout != O1Layout::slots) {
        finish_alone(a, tables->t[0], first, s[0]);
        finish_alone(b, tables->t[1], second, s[1]);
        return false;
    }
    Lanes<SlotLayout> la = slot_lanes(tables->t[0], s[0], a.out);
    Lanes<SlotLayout> lb = slot_lanes(tables->t[1], s[1], b.out);
    decode_two_fast(la, lb);
    a.status = decoded(a.in, decode_streams(la), s[0].n, &a.out_len, &a.block_len);
    b.status = decoded(b.in, decode_streams(lb), s[1].n, &b.out_len, &b.block_len);
    return true;
}

Status decompress_O1(const uint8_t* in, uint32_t in_size, uint8_t* out, uint32_t out_cap,
                     uint32_t* out_len, uint32_t* block_len) {
    return decompress_O1_with(in, in_size, out, out_cap, out_len, O1Layout::automatic, nullptr,
                              block_len);
}

}  // namespace quarvel
