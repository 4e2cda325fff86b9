// The C++ layer's verdict on each file named, as JSON, one object a line,
// for the cross-binding test (test_cross_binding_faults.py): the fields of
// the quarvel::Error it ends with (kind "none" and status "ok" for a file
// that decodes), its message without the "quarvel: " prefix, and the bytes
// delivered before it.
//
//   faults [--block=ORDER,LIMIT] FILE ...
//
// A file is a frame stream, decoded three ways, a line each: by a
// FrameReader over a std::istream, by decompress_stream, and by an Unpacker
// handed it 7 bytes at a time. After --block=ORDER,LIMIT the next file is
// one block instead, decoded by quarvel::decompress(block, ORDER, LIMIT).
//
// Exit status 0 when every file was read, 1 otherwise.
#include <quarvel.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

// s as a JSON string (the library's wording is ASCII).
std::string json(const std::string& s) {
    std::string out = "\"";
    for (const char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// One line: how the file ended after `decoded` bytes, by `way`.
void print(const std::string& file, const char* way, const quarvel::Error* e, uint64_t decoded) {
    const quarvel_fault f = e != nullptr ? e->fault() : quarvel_fault{};
    const quarvel_status status = e != nullptr ? e->status() : QUARVEL_OK;
    std::string message = e != nullptr ? e->what() : "no fault";
    if (message.rfind("quarvel: ", 0) == 0) message.erase(0, 9);
    std::cout << "{\"file\":" << json(file) << ",\"way\":" << json(way)
              << ",\"statusName\":" << json(e != nullptr ? e->status_name() : quarvel_status_name(QUARVEL_OK))
              << ",\"kindName\":" << json(e != nullptr ? e->kind_name() : quarvel_fault_kind_name(f.kind))
              << ",\"status\":" << status << ",\"kind\":" << f.kind << ",\"frame\":" << f.frame
              << ",\"offset\":" << f.offset << ",\"size\":" << f.size << ",\"expected\":" << f.expected
              << ",\"order\":" << f.order << ",\"decoded\":" << decoded << ",\"message\":" << json(message)
              << "}\n";
}

// Runs decode (which adds to decoded what it delivers) and prints its end.
void verdict(const std::string& file, const char* way, const std::function<void(uint64_t&)>& decode) {
    uint64_t decoded = 0;
    try {
        decode(decoded);
        print(file, way, nullptr, decoded);
    } catch (const quarvel::Error& e) {
        print(file, way, &e, decoded);
    }
}

void stream_verdicts(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string text(bytes.begin(), bytes.end());
    verdict(name, "FrameReader", [&](uint64_t& decoded) {
        std::istringstream in(text);
        quarvel::FrameReader reader(in);
        std::vector<uint8_t> block;
        while (reader.read(block)) decoded += block.size();
    });
    verdict(name, "decompress_stream", [&](uint64_t& decoded) {
        std::istringstream in(text);
        std::ostringstream out;
        struct Count {
            std::ostringstream& out;
            uint64_t& decoded;
            ~Count() { decoded = out.str().size(); }  // what reached the sink, even on a throw
        } count{out, decoded};
        quarvel::decompress_stream(in, out);
    });
    verdict(name, "Unpacker, 7 bytes at a time", [&](uint64_t& decoded) {
        quarvel::Unpacker u;
        for (size_t at = 0; at < bytes.size(); at += 7) {
            quarvel::ByteView rest(bytes.data() + at, std::min<size_t>(7, bytes.size() - at));
            while (auto block = u.next(rest)) decoded += block.size();
        }
        u.finish();
    });
}

}  // namespace

int main(int argc, char** argv) {
    int failed = 0;
    bool block = false;
    int order = 0;
    size_t limit = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--block=", 8) == 0) {
            char* end = nullptr;
            order = static_cast<int>(std::strtol(argv[i] + 8, &end, 10));
            if (*end != ',') {
                std::cerr << "faults: --block=ORDER,LIMIT, not " << argv[i] << "\n";
                return 2;
            }
            limit = std::strtoull(end + 1, nullptr, 10);
            block = true;
            continue;
        }
        std::ifstream f(argv[i], std::ios::binary);
        if (!f) {
            std::cerr << "faults: cannot open " << argv[i] << "\n";
            failed = 1;
            continue;
        }
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        const char* slash = std::strrchr(argv[i], '/');
        const std::string name = slash != nullptr ? slash + 1 : argv[i];
        if (block) {
            verdict(name, "decompress", [&](uint64_t& decoded) { decoded = quarvel::decompress(bytes, order, limit).size(); });
            block = false;
        } else {
            stream_verdicts(name, bytes);
        }
    }
    return failed;
}
