// Writes the seed corpus of the fuzz targets from fixed inputs:
//
//   make_corpus DIR      (DIR is normally fuzz/corpus)
//
// DIR/round_trip          the inputs themselves
// DIR/uncompress_o0       their order-0 blocks
// DIR/uncompress_o1       their order-1 blocks
// DIR/decompress_stream   a few frame streams in the tool's format
// DIR/index               the same streams
// DIR/decode_batch        order-0 blocks of a few kilobytes, long enough
//                         to run in the multi-block decoders' lanes
// DIR/encode_batch        the inputs of those blocks, for the multi-block
//                         encoders
// DIR/decode_o1_two       order-1 blocks of a few kilobytes that take the
//                         two-block loop, and one made by hand whose every
//                         symbol takes in two bytes
// DIR/writer_reader       scripts of writes and finishes, in each mode
// DIR/table_o0            the tables of the order-0 blocks, and hand-made
// DIR/table_o1            tables in forms the writers do not use (likewise
//                         at order 1, with its longest context list)
//
// Everything is derived from the constants below with a fixed generator, so
// running it again gives the same files as long as the encoders' output
// does not change.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quarvel.h"
#include "tables.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A fixed linear congruential generator: the same bytes on every platform.
struct Lcg {
    uint32_t x;
    uint32_t next() {
        x = x * 1664525u + 1013904223u;
        return x >> 24;
    }
};

Bytes text(const char* s) { return Bytes(s, s + std::strlen(s)); }

Bytes noise(size_t n, uint32_t seed) {
    Lcg g{seed};
    Bytes b(n);
    for (auto& v : b) v = static_cast<uint8_t>(g.next());
    return b;
}

// Few small values, most of them 0 or 1: compressible at both orders.
Bytes skewed(size_t n, uint32_t seed) {
    Lcg g{seed};
    Bytes b(n);
    for (auto& v : b) {
        uint8_t k = 0;
        while (k < 20 && (g.next() & 1)) ++k;
        v = k;
    }
    return b;
}

// 41 copies of the values 0 to 128 and one of 129 to 255: raising the rare
// values to 1 leaves nothing for the most frequent one at order 0.
Bytes starved_order0() {
    Bytes b;
    for (int v = 0; v <= 128; ++v) b.insert(b.end(), 41, static_cast<uint8_t>(v));
    for (int v = 129; v <= 255; ++v) b.push_back(static_cast<uint8_t>(v));
    return b;
}

// The same proportions as successors of the byte 0xFF: one starved
// context at order 1.
Bytes starved_order1() {
    Bytes b;
    for (uint8_t v : starved_order0()) {
        b.push_back(0xFF);
        b.push_back(v);
    }
    return b;
}

const char kProse[] =
    "The ferry left the harbour at seven, loaded with crates of apples, two "
    "bicycles and a piano that nobody would admit to owning. Gulls followed it "
    "past the lighthouse, then gave up and went back to the fish market. On the "
    "upper deck a boy counted the waves aloud, lost count at ninety-three, and "
    "started again from one, as boys on ferries have always done.\n";

struct Input {
    const char* name;
    Bytes bytes;
    bool blocks;  // also seed the decoders with its blocks
};

std::vector<Input> inputs() {
    Bytes all_values(256);
    for (int v = 0; v < 256; ++v) all_values[v] = static_cast<uint8_t>(v);
    return {
        {"empty", {}, true},
        {"one_byte", text("a"), true},
        {"three_bytes", text("abc"), true},
        {"abracadabra", text("abracadabra"), true},
        {"hello_world", text("hello world!"), true},
        {"zero_then_five", {0x00, 0x05}, true},
        {"all_values", all_values, true},
        {"prose", text(kProse), true},
        {"noise_512", noise(512, 1), true},
        {"skewed_2000", skewed(2000, 2), true},
        {"run_of_x", Bytes(1000, 'x'), true},
        {"starved_order0", starved_order0(), false},
        {"starved_order1", starved_order1(), false},
    };
}

Bytes compress(const Bytes& in, int order) {
    uint32_t n = 0;
    unsigned char* c = rans_compress_by_order(in.data(), static_cast<uint32_t>(in.size()), &n, order);
    if (c == nullptr) {
        std::fprintf(stderr, "make_corpus: compression failed\n");
        std::exit(1);
    }
    Bytes b(c, c + n);
    std::free(c);
    return b;
}

// One frame of the tool's stream: the order byte, the payload's length as
// u32 little-endian, the payload.
void append_frame(Bytes& stream, uint8_t order_byte, const Bytes& plain) {
    const Bytes block = compress(plain, order_byte == 0 ? 0 : 1);
    const auto len = static_cast<uint32_t>(block.size());
    stream.push_back(order_byte);
    for (int k = 0; k < 4; ++k) stream.push_back(static_cast<uint8_t>(len >> (8 * k)));
    stream.insert(stream.end(), block.begin(), block.end());
}

// The table of a block: from offset 4 to where its reader stops.
Bytes table_of(const Bytes& block, int order) {
    const uint8_t* const begin = block.data() + 4;
    const uint8_t* const end = block.data() + block.size();
    const uint8_t* stop =
        order == 0 ? quarvel::read_o0_table(begin, end, [](unsigned, uint32_t, uint32_t) {})
                   : quarvel::read_o1_table(begin, end, [](uint32_t, unsigned, uint32_t, uint32_t) {},
                                            [](unsigned, uint32_t, uint32_t) {});
    if (stop == nullptr) {
        std::fprintf(stderr, "make_corpus: a block's table does not read back\n");
        std::exit(1);
    }
    return Bytes(begin, stop);
}

// The longest frequency list: members in pairs with one gap between them
// (171 of them, every symbol byte and run byte the list can hold), the
// first 30 of 128 slots each, the others of 1.
Bytes longest_context_list() {
    Bytes list;
    unsigned members = 0;
    for (unsigned v = 0; v < 256; ++v) {
        if (v % 3 == 2) continue;
        if (v % 3 == 0) list.push_back(static_cast<uint8_t>(v));
        if (v % 3 == 1) {
            list.push_back(static_cast<uint8_t>(v));
            list.push_back(0);  // run byte: no more members follow
        }
        if (members++ < 30) {
            list.push_back(0x80);
            list.push_back(0x80);
        } else {
            list.push_back(1);
        }
    }
    list.push_back(0);
    return list;
}

struct Hand {
    const char* name;
    Bytes bytes;
};

// Tables in forms the readers accept and the writers do not use, and
// limits of the rules; a comment per field.
std::vector<Hand> hand_tables_o0() {
    return {
        {"two_byte_small", {0x61, 0x80, 0x05,  // 61: 5, in two bytes
                            0x00}},
        {"run_in_pieces", {0x05, 0x0A,         // 05: 10
                           0x06, 0x00, 0x0B,   // 06, a run of none: 11
                           0x07, 0x00, 0x0C,   // 07 named again, a run of none: 12
                           0x00}},
        {"member_of_0", {0x00, 0x00,              // 00: no slots
                         0x01, 0x00, 0x8F, 0xFF,  // 01, a run of none: 4095
                         0x00}},
        {"total_4096", {0x00, 0x90, 0x00,  // 00: 4096, one past the limit
                        0x00}},
    };
}

std::vector<Hand> hand_tables_o1() {
    Bytes longest = {0x00};  // context 0
    const Bytes list = longest_context_list();
    longest.insert(longest.end(), list.begin(), list.end());
    longest.push_back(0x00);
    return {
        {"stored_0", {0x00,        // context 0
                      0x61, 0x00,  // 61: a stored 0, 4096
                      0x00, 0x00}},
        {"stored_0_two_bytes", {0x00,              // context 0
                                0x61, 0x80, 0x00,  // 61: a stored 0 in two bytes
                                0x00, 0x00}},
        {"4096_two_bytes", {0x00,              // context 0
                            0x61, 0x90, 0x00,  // 61: 4096 itself
                            0x00, 0x00}},
        {"total_4097", {0x05,                    // context 5
                        0x61, 0x00, 0x62, 0x01,  // 61: 4096, 62: 1, one past the limit
                        0x00, 0x00}},
        {"longest_context", longest},
    };
}

// Scripts for the writer -> reader target (see writer_reader.cpp for the
// format): a configuration byte, a source-read byte, then commands.
constexpr uint8_t WRITE_SHORT = 0, WRITE_LONG = 1, FINISH = 2, GENERATE = 3;

Bytes script(uint8_t mode, unsigned writer_threads, bool by_read, bool released, uint8_t reads) {
    return {static_cast<uint8_t>(mode | (writer_threads - 1) << 2 | (by_read ? 0x10 : 0) |
                                 (released ? 0x80 : 0)),
            reads};
}

void add_text(Bytes& s, const char* t) {  // short writes of up to 64 bytes
    for (size_t n = std::strlen(t); n > 0;) {
        const size_t k = n < 64 ? n : 64;
        s.push_back(static_cast<uint8_t>(WRITE_SHORT | (k - 1) << 2));
        s.insert(s.end(), t, t + k);
        t += k;
        n -= k;
    }
}

void add_generated(Bytes& s, uint16_t fours, uint8_t seed) {  // 4 * (1 + fours) bytes
    s.insert(s.end(), {GENERATE, static_cast<uint8_t>(fours), static_cast<uint8_t>(fours >> 8), seed});
}

std::vector<Hand> writer_scripts() {
    std::vector<Hand> out;
    // Text with finishes between, in each mode, on 1 and on 3 threads.
    for (uint8_t mode = 0; mode < 3; ++mode) {
        Bytes s = script(mode, mode == 1 ? 3 : 1, false, false, 255);
        add_text(s, kProse);
        s.push_back(FINISH);
        add_text(s, "abracadabra");
        s.push_back(FINISH);
        s.push_back(FINISH);  // a finish with nothing since: no frame
        add_text(s, "hello world!");
        out.push_back({mode == 0 ? "text_order0" : mode == 1 ? "text_order1_3_threads" : "text_best",
                       s});
    }
    // Two whole blocks and a part, on 4 threads, read 98 bytes at a time
    // in reads of 13403 bytes.
    Bytes s = script(2, 4, true, false, 1);
    add_generated(s, 65535, 7);
    add_generated(s, 65535, 8);
    s.push_back(WRITE_LONG);
    s.push_back(3);  // 192 bytes of the script itself
    add_text(s, kProse);
    out.push_back({"blocks_4_threads_short_reads", s});
    // A whole block, then a part dropped by releasing the writer unfinished.
    s = script(0, 2, false, true, 255);
    add_generated(s, 65535, 1);
    add_text(s, "dropped");
    out.push_back({"released_unfinished", s});
    return out;
}

void make_dir(const std::string& path) {
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        std::perror(path.c_str());
        std::exit(1);
    }
}

void write_file(const std::string& path, const Bytes& b) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || (!b.empty() && std::fwrite(b.data(), 1, b.size(), f) != b.size()) ||
        std::fclose(f) != 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_corpus DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    for (const char* sub : {"", "/round_trip", "/uncompress_o0", "/uncompress_o1", "/decompress_stream",
                            "/table_o0", "/table_o1", "/decode_batch", "/decode_o1_two", "/encode_batch",
                            "/index", "/writer_reader"})
        make_dir(dir + sub);

    for (const Input& in : inputs()) {
        write_file(dir + "/round_trip/" + in.name, in.bytes);
        if (!in.blocks) continue;
        const Bytes o0 = compress(in.bytes, 0), o1 = compress(in.bytes, 1);
        write_file(dir + "/uncompress_o0/" + in.name, o0);
        write_file(dir + "/uncompress_o1/" + in.name, o1);
        write_file(dir + "/table_o0/" + in.name, table_of(o0, 0));
        write_file(dir + "/table_o1/" + in.name, table_of(o1, 1));
    }
    for (const Hand& h : hand_tables_o0()) write_file(dir + "/table_o0/" + h.name, h.bytes);
    for (const Hand& h : hand_tables_o1()) write_file(dir + "/table_o1/" + h.name, h.bytes);

    Bytes long_prose;
    while (long_prose.size() < 6000) long_prose.insert(long_prose.end(), kProse, kProse + sizeof kProse - 1);
    const Input batch_inputs[] = {
        {"prose_6000", long_prose, true},
        {"noise_3000", noise(3000, 5), true},
        {"skewed_8000", skewed(8000, 6), true},
    };
    for (const Input& in : batch_inputs) {
        write_file(dir + "/decode_batch/" + in.name, compress(in.bytes, 0));
        write_file(dir + "/encode_batch/" + in.name, in.bytes);
    }
    write_file(dir + "/decode_o1_two/prose_6000", compress(long_prose, 1));
    write_file(dir + "/decode_o1_two/skewed_8000", compress(skewed(8000, 6), 1));
    // Raw length 600; a table naming context 5 alone (its symbol 5 of
    // frequency 4095), so that every lane decodes in context 0, which the
    // table does not name, at two bytes a symbol; four states of 2^23; and
    // 1200 bytes of stream.
    Bytes two_bytes = {0x58, 0x02, 0x00, 0x00, 0x05, 0x05, 0x8F, 0xFF, 0x00, 0x00};
    for (int k = 0; k < 4; ++k) two_bytes.insert(two_bytes.end(), {0x00, 0x00, 0x80, 0x00});
    two_bytes.insert(two_bytes.end(), 1200, 0x00);
    write_file(dir + "/decode_o1_two/two_bytes_a_symbol", two_bytes);

    // The frame streams seed both the reader's target and the index's.
    for (const std::string& streams : {dir + "/decompress_stream/", dir + "/index/"}) {
        write_file(streams + "empty", {});
        Bytes s;
        append_frame(s, 0, text("abracadabra"));
        write_file(streams + "one_frame_order0", s);
        s.clear();
        append_frame(s, 1, text(kProse));
        write_file(streams + "one_frame_order1", s);
        s.clear();
        // Both orders, and an order byte other than 0 and 1, which means order 1.
        append_frame(s, 0, text(kProse));
        append_frame(s, 1, noise(300, 3));
        append_frame(s, 7, skewed(500, 4));
        write_file(streams + "three_frames_mixed", s);
    }

    for (const Hand& h : writer_scripts()) write_file(dir + "/writer_reader/" + h.name, h.bytes);
    return 0;
}
