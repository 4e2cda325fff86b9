// Property: every input round-trips at both orders. Any bytes compress
// (rans_compress_O0 and rans_compress_O1 never return null for inputs this
// small), and the block, handed over in an exactly sized buffer of its own
// length, decodes with the same order to exactly the input. At order 0
// either way of taking a second byte, forced, writes that same block.
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "codec.h"
#include "fuzz_util.h"
#include "quarvel.h"

using namespace quarvel_fuzz;

namespace {

using CodecFn = unsigned char* (*)(const unsigned char*, uint32_t, uint32_t*);

void round_trip(CodecFn compress, CodecFn decompress, const ExactCopy& in, uint32_t size) {
    uint32_t coded_size = 0;
    unsigned char* coded = compress(in.get(), size, &coded_size);
    if (coded == nullptr) fail("compression returned null");
    // The compressor's buffer is larger than the block; an exact copy lets
    // the sanitizer see a decoder that reads past the block's end.
    const ExactCopy block(coded, coded_size);
    std::free(coded);

    uint32_t plain_size = 0xDEADBEEF;
    unsigned char* plain = decompress(block.get(), coded_size, &plain_size);
    if (plain == nullptr) fail("a compressed block does not decode");
    if (plain_size != size) fail("decoded length differs from the input's");
    if (size > 0 && std::memcmp(plain, in.get(), size) != 0) fail("decoded bytes differ from the input");
    std::free(plain);
}

}  // namespace

// The order-0 block with the second-byte variant forced equals the one the
// public function writes.
void same_block_by_both_variants(const ExactCopy& in, uint32_t size) {
    uint32_t public_size = 0;
    unsigned char* const coded = rans_compress_O0(in.get(), size, &public_size);
    if (coded == nullptr) fail("compression returned null");
    const size_t cap = quarvel::compress_bound_O0(size);
    std::unique_ptr<uint8_t[]> out(new uint8_t[cap]);
    for (quarvel::O0Second second : {quarvel::O0Second::branch, quarvel::O0Second::select}) {
        uint32_t len = 0;
        if (quarvel::compress_O0_with(in.get(), size, out.get(), cap, &len, second) != quarvel::Status::ok)
            fail("a forced variant fails to compress");
        if (len != public_size || std::memcmp(out.get(), coded, len) != 0)
            fail("a forced variant writes another block");
    }
    std::free(coded);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > UINT32_MAX) return 0;
    const ExactCopy in(data, size);
    const auto n = static_cast<uint32_t>(size);
    round_trip(rans_compress_O0, rans_uncompress_O0, in, n);
    same_block_by_both_variants(in, n);
    round_trip(rans_compress_O1, rans_uncompress_O1, in, n);
    return 0;
}
