#include "inputs.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "coders.h"  // fail()

namespace quarvel_bench {

namespace {

// SplitMix64: a tiny generator whose output is fixed by its seed on every
// platform and standard library (std:: distributions are not).
class Rng {
public:
    explicit Rng(uint64_t seed) : x_(seed) {}
    uint64_t next() {
        uint64_t z = (x_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [0, k); the modulo bias is below 2^-50 for the small k used here.
    int below(int k) { return static_cast<int>(next() % static_cast<uint64_t>(k)); }

private:
    uint64_t x_;
};

constexpr uint64_t SEED_RANDOM = 0x7175617276656C01ull;
constexpr uint64_t SEED_QUALITY = 0x7175617276656C02ull;

const char* const NAME_TEXT = TEXT_INPUT;
const char* const NAME_CODE = "code";
const char* const NAME_RANDOM = "random";
const char* const NAME_QUALITY = "quality";
const char* const NAME_ONE_BYTE = "one-byte";

bool ends_with(const std::string& s, const char* suffix) {
    const size_t n = std::char_traits<char>::length(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// The corpus's text files (*.txt) back to back, in name order, repeated and
// cut at size bytes.
Input text_repeated(size_t size, const std::vector<Input>& corpus) {
    std::vector<uint8_t> once;
    std::string names;
    for (const Input& f : corpus) {
        if (!ends_with(f.name, ".txt")) continue;
        once.insert(once.end(), f.bytes.begin(), f.bytes.end());
        names += (names.empty() ? "" : " ") + f.name;
    }
    if (once.empty()) return Input{NAME_TEXT, "no corpus text file (*.txt) to build it from", {}};
    Input in{NAME_TEXT, "corpus text files concatenated and repeated: " + names, {}};
    in.bytes.reserve(size);
    while (in.bytes.size() < size) {
        const size_t take = std::min(once.size(), size - in.bytes.size());
        in.bytes.insert(in.bytes.end(), once.begin(), once.begin() + take);
    }
    return in;
}

// Where the code input looks for shared libraries, and the names it takes:
// the largest file called libLLVM*.so* or libstdc++.so* wins.
const char* const LIBRARY_DIRS[] = {"/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu",
                                    "/usr/lib64", "/usr/lib", "/usr/local/lib"};
const char* const LIBRARY_PREFIXES[] = {"libLLVM", "libstdc++"};

uint64_t load_le(const std::vector<uint8_t>& b, size_t at, int bytes) {
    uint64_t v = 0;
    for (int k = bytes - 1; k >= 0; --k) v = v << 8 | b[at + static_cast<size_t>(k)];
    return v;
}

// The offset and size of the .text section of a 64-bit little-endian ELF
// file; false when the bytes are not one or have no such section.
bool elf_text(const std::vector<uint8_t>& b, size_t& offset, size_t& size) {
    constexpr size_t ELF_HEADER = 64, SECTION_HEADER = 64;
    if (b.size() < ELF_HEADER || std::memcmp(b.data(), "\x7F" "ELF", 4) != 0 || b[4] != 2 || b[5] != 1)
        return false;
    const uint64_t shoff = load_le(b, 0x28, 8), shentsize = load_le(b, 0x3A, 2);
    const uint64_t shnum = load_le(b, 0x3C, 2), shstrndx = load_le(b, 0x3E, 2);
    if (shentsize != SECTION_HEADER || shstrndx >= shnum || shoff > b.size() ||
        shnum > (b.size() - shoff) / SECTION_HEADER)
        return false;
    auto header = [&](uint64_t k) { return static_cast<size_t>(shoff + k * SECTION_HEADER); };
    const uint64_t names = load_le(b, header(shstrndx) + 0x18, 8);
    for (uint64_t k = 0; k < shnum; ++k) {
        const uint64_t name = names + load_le(b, header(k), 4);
        const uint64_t off = load_le(b, header(k) + 0x18, 8), len = load_le(b, header(k) + 0x20, 8);
        if (name + 6 > b.size() || std::memcmp(b.data() + name, ".text", 6) != 0) continue;
        if (off > b.size() || len > b.size() - off || len == 0) return false;
        offset = static_cast<size_t>(off);
        size = static_cast<size_t>(len);
        return true;
    }
    return false;
}

// x86-64 machine code as it ships: the .text section of the largest shared
// library found at run time, repeated and cut at size bytes. Many byte
// values are rare in it, unlike in text. Empty bytes (and a note as the
// origin) when there is no such library.
Input machine_code(size_t size) {
    namespace fs = std::filesystem;
    fs::path best;
    uintmax_t best_size = 0;
    for (const char* dir : LIBRARY_DIRS) {
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            bool wanted = false;
            for (const char* prefix : LIBRARY_PREFIXES)
                wanted |= name.rfind(prefix, 0) == 0 && name.find(".so") != std::string::npos;
            std::error_code fe;
            if (!wanted || !it->is_regular_file(fe)) continue;
            const uintmax_t n = it->file_size(fe);
            if (!fe && n > best_size) {
                best_size = n;
                best = it->path();
            }
        }
    }
    if (best.empty()) return Input{NAME_CODE, "no libLLVM*.so* or libstdc++.so* on this machine", {}};
    std::error_code ce;
    const fs::path real = fs::canonical(best, ce);  // one name for a file behind its links
    if (!ce) best = real;
    std::ifstream f(best, std::ios::binary);
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (!f && !f.eof()) fail("cannot read %s", best.string().c_str());
    size_t offset = 0, length = file.size();
    const bool text = elf_text(file, offset, length);
    Input in{NAME_CODE,
             std::string(text ? "x86-64 code: the .text section of " : "x86-64 code: the whole of ") +
                 best.string() + (length < size ? ", repeated" : ""),
             {}};
    in.bytes.reserve(size);
    while (in.bytes.size() < size && length > 0) {
        const size_t take = std::min(length, size - in.bytes.size());
        in.bytes.insert(in.bytes.end(), file.begin() + static_cast<long>(offset),
                        file.begin() + static_cast<long>(offset + take));
    }
    return in;
}

Input random_bytes(size_t size) {
    Input in{NAME_RANDOM, "uniformly random bytes, fixed seed", std::vector<uint8_t>(size)};
    Rng rng(SEED_RANDOM);
    for (size_t i = 0; i < size; i += 8) {
        const uint64_t r = rng.next();
        for (size_t k = 0; k < 8 && i + k < size; ++k) in.bytes[i + k] = static_cast<uint8_t>(r >> (8 * k));
    }
    return in;
}

// Sequencing-quality-like lines: reads of 100 to 150 values in 35..74, each
// ended by a newline. A read starts near a level that drifts from read to
// read, falls slowly along the read with noise and the odd dip, and one read
// in four ends in a run of the lowest value. Levels are in sixteenths so the
// arithmetic is integer and the bytes are the same everywhere.
Input quality(size_t size) {
    constexpr int LOW = 35, HIGH = 74;  // the byte range of the values
    constexpr int ONE = 16;             // one quality step in level units
    Input in{NAME_QUALITY,
             "quality-like reads: 100-150 values in 35..74 + newline, drifting, fixed seed",
             {}};
    in.bytes.reserve(size);
    Rng rng(SEED_QUALITY);
    int level = 70 * ONE;
    while (in.bytes.size() < size) {
        level = std::clamp(level + (rng.below(9) - 4) * ONE / 2, 58 * ONE, HIGH * ONE);
        const int length = 100 + rng.below(51);
        const int slope = 1 + rng.below(3);  // sixteenths lost per position
        const int tail = rng.below(4) == 0 ? length - 5 - rng.below(26) : length;
        for (int i = 0; i < length && in.bytes.size() < size; ++i) {
            int q = LOW;
            if (i < tail) {
                int noise = rng.below(5) - 2;
                if (rng.below(32) == 0) noise -= 5 + rng.below(10);
                q = std::clamp((level - slope * i) / ONE + noise, LOW, HIGH);
            }
            in.bytes.push_back(static_cast<uint8_t>(q));
        }
        if (in.bytes.size() < size) in.bytes.push_back('\n');
    }
    return in;
}

Input one_byte(size_t size) {
    return Input{NAME_ONE_BYTE, "one byte value ('A') repeated", std::vector<uint8_t>(size, 'A')};
}

}  // namespace

std::vector<Input> load_corpus(const std::string& dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::vector<fs::path> paths;
    // No corpus at all (a lone clone): the generated inputs still run.
    if (!fs::exists(dir, ec) && !ec) {
        std::printf("no corpus directory %s: generated inputs only\n", dir.c_str());
        return {};
    }
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '.' || name.rfind("README", 0) == 0) continue;
        if (it->is_regular_file(ec)) paths.push_back(it->path());
    }
    if (ec) fail("cannot list the corpus directory %s: %s", dir.c_str(), ec.message().c_str());
    std::sort(paths.begin(), paths.end());

    std::vector<Input> files;
    for (const fs::path& p : paths) {
        std::ifstream f(p, std::ios::binary);
        if (!f) fail("cannot open %s", p.string().c_str());
        Input in{p.filename().string(), "corpus file", {}};
        in.bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        if (f.bad()) fail("cannot read %s", p.string().c_str());
        files.push_back(std::move(in));
    }
    return files;
}

const std::vector<std::string>& generated_names() {
    static const std::vector<std::string> names = {NAME_TEXT, NAME_CODE, NAME_RANDOM, NAME_QUALITY,
                                                   NAME_ONE_BYTE};
    return names;
}

Input generate(const std::string& name, size_t size, const std::vector<Input>& corpus) {
    if (name == NAME_TEXT) return text_repeated(size, corpus);
    if (name == NAME_CODE) return machine_code(size);
    if (name == NAME_RANDOM) return random_bytes(size);
    if (name == NAME_QUALITY) return quality(size);
    return one_byte(size);
}

}  // namespace quarvel_bench
