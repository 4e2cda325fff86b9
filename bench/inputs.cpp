#include "inputs.h"

#include <algorithm>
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

const char* const NAME_TEXT = "text-repeated";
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
    if (once.empty()) fail("the corpus has no .txt file to build %s from", NAME_TEXT);
    Input in{NAME_TEXT, "corpus text files concatenated and repeated: " + names, {}};
    in.bytes.reserve(size);
    while (in.bytes.size() < size) {
        const size_t take = std::min(once.size(), size - in.bytes.size());
        in.bytes.insert(in.bytes.end(), once.begin(), once.begin() + take);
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
    static const std::vector<std::string> names = {NAME_TEXT, NAME_RANDOM, NAME_QUALITY,
                                                   NAME_ONE_BYTE};
    return names;
}

Input generate(const std::string& name, size_t size, const std::vector<Input>& corpus) {
    if (name == NAME_TEXT) return text_repeated(size, corpus);
    if (name == NAME_RANDOM) return random_bytes(size);
    if (name == NAME_QUALITY) return quality(size);
    return one_byte(size);
}

}  // namespace quarvel_bench
