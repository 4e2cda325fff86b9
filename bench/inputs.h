// The inputs: every file of the corpus directory, and large generated ones
// built at run time from fixed seeds, so every run codes the same bytes.
#ifndef QUARVEL_BENCH_INPUTS_H
#define QUARVEL_BENCH_INPUTS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quarvel_bench {

struct Input {
    std::string name;    // what --filter matches
    std::string origin;  // one line on where the bytes come from
    std::vector<uint8_t> bytes;
};

// The regular files of dir in name order, skipping hidden files and the
// corpus's own README (a description of the corpus, not part of it).
// Exits with a message when dir cannot be listed or a file cannot be read.
std::vector<Input> load_corpus(const std::string& dir);

// The generated text input, against whose speed the summary measures the
// other large inputs.
inline constexpr const char* TEXT_INPUT = "text-repeated";

// The names of the generated inputs, in table order.
const std::vector<std::string>& generated_names();

// Builds the generated input called name, size bytes long, from the corpus
// files (only the text one uses them). The code input takes its bytes from
// a shared library of the machine; without one its bytes are empty and its
// origin says why. REQUIRES: name is in generated_names().
Input generate(const std::string& name, size_t size, const std::vector<Input>& corpus);

}  // namespace quarvel_bench

#endif
