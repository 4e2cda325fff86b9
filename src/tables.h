// The frequency tables a block carries, one matched set per model: the
// writer, its reader and the largest size the writer produces, with the
// model's rules for totals and stored frequencies stated once, here.
//
// Both tables are SymbolLists: order 0 a frequency list, order 1 a list of
// contexts whose payloads are frequency lists. Readers take the bytes
// [p, end), read nothing at or beyond end, and return the position after
// the table's last terminator, or null when the table is malformed or
// breaks its model's rules.
//
// Writer and reader are inverse on the tables the writer can write: every
// table the reader accepts, the writer writes again in at most as many
// bytes, and in exactly the same bytes unless the reader was given a form
// the writer does not use (each of which takes more bytes): a frequency
// below 128 in two bytes, a run of members cut in pieces, and at order 1
// a frequency of 4096 in two bytes (80 00 or 90 00) instead of the one
// byte 00.
#ifndef QUARVEL_TABLES_H
#define QUARVEL_TABLES_H

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "rans_core.h"

namespace quarvel {

// ---------------------------------------------------------------------------
// SymbolList: a set of byte values in increasing order, each with a payload.
//
// An entry is [symbol byte] [run byte] payload. The symbol byte is left out
// for a member covered by a run; a run byte r follows the symbol byte of a
// member m > 0 whose predecessor m - 1 is a member, and says that m + 1 ..
// m + r are members too (their entries carry the payload alone). A 0 byte
// where a symbol byte is expected ends the list; symbol 0 can only be first.

// A frequency payload: one byte below 128, else two, 0x80 | f >> 8 and
// f & 0xFF. REQUIRES: f below 2^15.
inline uint8_t* write_freq(uint8_t* p, uint32_t f) {
    if (f < 128) {
        *p++ = static_cast<uint8_t>(f);
    } else {
        *p++ = static_cast<uint8_t>(0x80 | (f >> 8));
        *p++ = static_cast<uint8_t>(f & 0xFF);
    }
    return p;
}

// The members of a list as 256 bits, bit v of word v / 64 set when
// count[v] is not 0.
struct MemberBits {
    uint64_t word[4];

    explicit MemberBits(const int32_t* count) {
        for (unsigned w = 0; w < 4; ++w) {
            uint64_t bits = 0;
#if defined(__SSE2__)
            // Four counts a compare; each gives four bits of "is zero".
            const __m128i zero = _mm_setzero_si128();
            const int32_t* const from = count + 64 * w;
            for (unsigned k = 0; k < 64; k += 4) {
                const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + k));
                const int is_zero = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(c, zero)));
                bits |= uint64_t(~is_zero & 0xF) << k;
            }
#else
            for (unsigned k = 0; k < 64; ++k) bits |= uint64_t{count[64 * w + k] != 0} << k;
#endif
            word[w] = bits;
        }
    }

    // The first value at or above v whose bit is `set`; 256 if none.
    unsigned next(unsigned v, bool set) const {
        if (v >= 256) return 256;
        unsigned w = v >> 6;
        uint64_t bits = (set ? word[w] : ~word[w]) & (~uint64_t{0} << (v & 63));
        while (bits == 0) {
            if (++w == 4) return 256;
            bits = set ? word[w] : ~word[w];
        }
#if defined(__GNUC__)
        return 64 * w + static_cast<unsigned>(__builtin_ctzll(bits));
#else
        unsigned k = 0;
        while ((bits >> k & 1) == 0) ++k;
        return 64 * w + k;
#endif
    }
};

// Writes a SymbolList of the members, calling payload(v, p) -> p after
// each member's symbol and run bytes.
//
// The members come as maximal runs of consecutive values [a, b): a with
// its symbol byte; then, for a run of two or more, a + 1 with its symbol
// byte and the run byte b - a - 2, and a + 2 .. b - 1 with their payload
// alone.
//
// REQUIRES: at least one member.
template <class Payload>
inline uint8_t* write_symbol_list(uint8_t* p, const MemberBits& members, Payload&& payload) {
    for (unsigned a = members.next(0, true); a < 256;) {
        const unsigned b = members.next(a, false);
        *p++ = static_cast<uint8_t>(a);
        p = payload(a, p);
        if (b - a >= 2) {
            *p++ = static_cast<uint8_t>(a + 1);
            *p++ = static_cast<uint8_t>(b - a - 2);
            for (unsigned v = a + 1; v < b; ++v) p = payload(v, p);
        }
        a = members.next(b, true);
    }
    *p++ = 0;
    return p;
}

// Reads one frequency payload from [p, end). Returns the position after it,
// or null when the payload runs past end.
inline const uint8_t* read_freq(const uint8_t* p, const uint8_t* end, uint32_t& f) {
    if (p == end) return nullptr;
    uint32_t b = *p++;
    if (b >= 0x80) {
        if (p == end) return nullptr;
        b = ((b & 0x7F) << 8) | *p++;
    }
    f = b;
    return p;
}

// Reads a SymbolList from [p, end), calling payload(m, p, end) -> p (null
// on failure) for each member m. Returns the position after the terminator,
// or null when the list is malformed: it runs past end, a run would carry a
// member past 255, or the members do not increase (no encoder writes that,
// and refusing it keeps every member's record written at most once).
template <class Payload>
inline const uint8_t* read_symbol_list(const uint8_t* p, const uint8_t* end, Payload&& payload) {
    if (p == end) return nullptr;
    unsigned m = *p++;
    unsigned run = 0;
    for (;;) {
        p = payload(m, p, end);
        if (p == nullptr) return nullptr;
        if (run > 0) {
            --run;
            ++m;
            continue;
        }
        if (p == end) return nullptr;
        unsigned b = *p++;
        if (b == 0) return p;
        if (b == m + 1) {
            if (p == end) return nullptr;
            run = *p++;
            if (b + run > 255) return nullptr;
        } else if (b <= m) {
            return nullptr;
        }
        m = b;
    }
}

// ---------------------------------------------------------------------------
// Order 0: one frequency list for the block.
//
// A member's frequency is stored as it is, 0 to 4095; the members' total
// must not pass TABLE_TOTAL (4095), which leaves slot 4095 to no symbol. A
// member of frequency 0 owns no slots; the encoder never writes one, but a
// reader meets it as a member all the same.

constexpr uint32_t O0_MAX_TOTAL = TABLE_TOTAL;

// Longest order-0 table: 256 members, each with at most one symbol byte,
// one run byte and two frequency bytes, and the terminator.
constexpr size_t MAX_O0_TABLE = 256 * 4 + 1;

// Writes the table of the values in members with their frequencies freq[v]
// (total at most O0_MAX_TOTAL), calling on_symbol(v, cum, freq) for each
// member in increasing order, cum being the total of the members before it.
// Returns the position after the terminator.
//
// REQUIRES: at least one member; MAX_O0_TABLE writable bytes at p.
template <class OnSymbol>
inline uint8_t* write_o0_table(uint8_t* p, const int32_t freq[256], const MemberBits& members,
                               OnSymbol&& on_symbol) {
    uint32_t cum = 0;
    return write_symbol_list(p, members, [&](unsigned v, uint8_t* q) {
        const uint32_t f = static_cast<uint32_t>(freq[v]);
        on_symbol(v, cum, f);
        cum += f;
        return write_freq(q, f);
    });
}

// Reads an order-0 table, calling on_symbol(v, cum, freq) for each member
// in table order, cum being the total of the members before it. The total
// is checked before on_symbol sees a member, so cum + freq never passes
// O0_MAX_TOTAL there: a caller filling slots [cum, cum + freq) stays inside
// a table of PROB_TOTAL slots and leaves the last one free.
template <class OnSymbol>
inline const uint8_t* read_o0_table(const uint8_t* p, const uint8_t* end, OnSymbol&& on_symbol) {
    uint32_t total = 0;
    return read_symbol_list(p, end, [&](unsigned v, const uint8_t* q, const uint8_t* e) {
        uint32_t f;
        q = read_freq(q, e, f);
        if (q == nullptr || total + f > O0_MAX_TOTAL) return static_cast<const uint8_t*>(nullptr);
        on_symbol(v, total, f);
        total += f;
        return q;
    });
}

// ---------------------------------------------------------------------------
// Order 1: a list of the contexts, each with its frequency list.
//
// A stored frequency of 0 stands for 4096 (PROB_TOTAL), the one value that
// two bytes would otherwise be needed for: a context with a single symbol
// owning every slot. A context's running total may reach 4096 but not pass
// it. The encoder's contexts total 4095, like the order-0 table.

constexpr uint32_t O1_MAX_TOTAL = PROB_TOTAL;

// The frequency a stored value stands for, and the value stored for a
// frequency in 1..4096 (its low 12 bits: 4096 becomes 0, the others stay).
inline uint32_t o1_freq_of_stored(uint32_t stored) { return stored == 0 ? PROB_TOTAL : stored; }
inline uint32_t o1_stored_of_freq(uint32_t freq) { return freq & SLOT_MASK; }

// Longest order-1 table: the outer list adds at most 4 bytes of its own
// (symbol byte 0, symbol byte 1 with its run byte, the final 0), and a
// context's frequency list takes at most 458 bytes. Its most symbol and run
// bytes come from pairs of members with one gap between them, 171 members
// in 256 bytes; as every member holds at least 1 of the 4096, at most 30 of
// them reach 128 and take two frequency bytes; with the terminator,
// 256 + 171 + 30 + 1 = 458.
constexpr size_t MAX_O1_CONTEXT_LIST = 458;
constexpr size_t MAX_O1_TABLE = 3 + 256 * MAX_O1_CONTEXT_LIST + 1;

// Writes the table of the contexts c with present[c] not 0, in increasing
// order. For each, first prepare(c) makes freq[c] the context's
// frequencies (1..4096 for its symbols, 0 for the others, total at most
// O1_MAX_TOTAL); then its list is written, calling on_symbol(c, s, cum,
// freq) for each symbol in increasing order, cum being the total of the
// symbols before it. on_symbol may overwrite freq[c][s] with any other
// value that is not 0. Returns the position after the outer terminator.
//
// REQUIRES: at least one context; every context one symbol at least;
// MAX_O1_TABLE writable bytes at p.
template <class Prepare, class OnSymbol>
inline uint8_t* write_o1_table(uint8_t* p, const int32_t present[256], int32_t (*freq)[256],
                               Prepare&& prepare, OnSymbol&& on_symbol) {
    return write_symbol_list(p, MemberBits(present), [&](unsigned c, uint8_t* q) {
        prepare(c);
        int32_t* const row = freq[c];
        uint32_t cum = 0;
        return write_symbol_list(q, MemberBits(row), [&](unsigned s, uint8_t* r) {
            const uint32_t f = static_cast<uint32_t>(row[s]);
            on_symbol(c, s, cum, f);
            cum += f;
            return write_freq(r, o1_stored_of_freq(f));
        });
    });
}

// Reads an order-1 table. For each context c in table order, on_symbol(k,
// s, cum, freq) is called for its k-th symbol s (k from 0), cum being the
// total of the symbols before it, and after its list on_context(c, count,
// total) with the number of its symbols and their total. The total is
// checked before on_symbol sees a symbol, so cum + freq never passes
// O1_MAX_TOTAL there. Contexts, and a context's symbols, come in
// increasing order, so neither count nor the number of contexts passes 256.
template <class OnSymbol, class OnContext>
inline const uint8_t* read_o1_table(const uint8_t* p, const uint8_t* end, OnSymbol&& on_symbol,
                                    OnContext&& on_context) {
    return read_symbol_list(p, end, [&](unsigned c, const uint8_t* q, const uint8_t* e) {
        uint32_t count = 0, total = 0;
        q = read_symbol_list(q, e, [&](unsigned s, const uint8_t* r, const uint8_t* re) {
            uint32_t stored;
            r = read_freq(r, re, stored);
            if (r == nullptr) return r;
            const uint32_t f = o1_freq_of_stored(stored);
            if (total + f > O1_MAX_TOTAL) return static_cast<const uint8_t*>(nullptr);
            on_symbol(count, s, total, f);
            ++count;
            total += f;
            return r;
        });
        if (q != nullptr) on_context(c, count, total);
        return q;
    });
}

}  // namespace quarvel

#endif  // QUARVEL_TABLES_H
