// frames c ORDER INPUT OUTPUT   writes INPUT as a frame stream, as the tool's
//                               `quarvel -o ORDER` does, and round-trips
//                               each chunk in memory on the way
// frames d INPUT OUTPUT         reads a frame stream back into the bytes
//
// Exit status 0 on success, 1 with a message on any failure.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <quarvel.hpp>
#include <string>
#include <vector>
#if __has_include(<span>)
#include <span>
#endif

namespace {

// Throws on any failure, leaving the message and exit status to main.
void compress_file(int order, const char* in_path, const char* out_path) {
    std::ifstream in(in_path, std::ios::binary);
    std::ofstream out(out_path, std::ios::binary);
    if (!in || !out) throw std::runtime_error("cannot open the files");
    quarvel::FrameWriter writer(out, order == 0 ? quarvel::Mode::order0 : quarvel::Mode::order1);
    std::vector<char> buf(100000);
    // The last, short read sets the stream's fail state but still delivers bytes, hence the gcount
    // test. With 250000 bytes of input, two reads fill the buffer, the third fails with 50000 and
    // is still handled, and the fourth gives 0 and ends the loop.
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
        const auto n = static_cast<size_t>(in.gcount());
#if defined(__cpp_lib_span)
        const std::span<const char> chunk(buf.data(), n);
#else
        const quarvel::ByteView chunk(buf.data(), n);
#endif
        writer.write(chunk);
        const std::vector<uint8_t> back = quarvel::decompress(quarvel::compress(chunk, order), order, chunk.size());
        // Only the first n bytes are compared, as after a short read the rest of buf still holds
        // the chunk before.
        if (back != std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)))
            throw std::runtime_error("a chunk does not round-trip in memory");
    }
    // Reached only once every chunk has been written and has round-tripped; an exception above
    // skips it.
    writer.finish();
}

// Works on C FILE handles where compress_file uses iostreams, so the two modes exercise both kinds
// of file.
void decompress_file(const char* in_path, const char* out_path) {
    std::FILE* in = std::fopen(in_path, "rb");
    std::FILE* out = std::fopen(out_path, "wb");
    if (in == nullptr || out == nullptr) throw std::runtime_error("cannot open the files");
    quarvel::FrameReader reader(in);
    std::vector<uint8_t> block;
    while (reader.read(block))
        if (std::fwrite(block.data(), 1, block.size(), out) != block.size())
            throw std::runtime_error("cannot write the output");
    std::fclose(in);
    // The close flushes buffered output, so its result is checked like that of a write.
    if (std::fclose(out) != 0) throw std::runtime_error("cannot write the output");
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    try {
        if (mode == "c" && argc == 5) {
            compress_file(std::atoi(argv[2]), argv[3], argv[4]);
        } else if (mode == "d" && argc == 4) {
            decompress_file(argv[2], argv[3]);
        } else {
            // A wrong mode and a wrong argument count both end here, with status 2 to tell misuse
            // from a failed run.
            std::cerr << "usage: frames c ORDER INPUT OUTPUT | frames d INPUT OUTPUT\n";
            return 2;
        }
    } catch (const quarvel::Error& e) {
        // Handlers are tried in order, so this one stands before the general one to print the
        // library's status as well.
        std::cerr << "frames: " << e.what() << " (status " << e.status() << ")\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "frames: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
