// Property: rans_uncompress_O0 is safe on any bytes. Whatever the input, it
// reads nothing at or beyond in + in_size, writes nothing out of bounds,
// leaks nothing and hits no undefined behaviour; it either returns null
// with out_size untouched or a buffer of exactly the raw_length the input
// records. Each of the two ways of taking a second byte, forced, keeps the
// same promise, and both take the same bytes whatever the states: they
// succeed or fail together, and decode the same bytes.
//
// Inputs that record a raw_length above MAX_FUZZ_RAW_LENGTH (but below
// 2^31) are skipped: the decoder allocates raw_length bytes before it
// reads the table, so such a header would hit the fuzzer's malloc limit,
// and a valid block may legitimately claim that much (a symbol holding
// 4095 of the 4096 slots costs 0.00035 bits a byte).
#include <cstring>
#include <memory>

#include "codec.h"
#include "fuzz_util.h"
#include "quarvel.h"

using namespace quarvel_fuzz;

// Decodes with one variant forced into an exactly sized buffer; null when
// the block is refused. On ok the length must be the recorded one.
std::unique_ptr<uint8_t[]> decode_as(const ExactCopy& in, uint32_t size, quarvel::O0Second second) {
    const uint32_t n = load_u32le(in.get());
    if (n > quarvel::MAX_ALLOC_RAW_LENGTH) return nullptr;  // the public decoder refuses these before allocating
    std::unique_ptr<uint8_t[]> out(new uint8_t[n ? n : 1]);
    uint32_t len = 0;
    if (quarvel::decompress_O0_with(in.get(), size, out.get(), n, &len, second) != quarvel::Status::ok)
        return nullptr;
    if (len != n) fail("a variant's length differs from the recorded raw_length");
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > UINT32_MAX || claims_too_much(data, size)) return 0;
    const ExactCopy in(data, size);
    const uint32_t in_size = static_cast<uint32_t>(size);
    if (size >= 4) {
        const auto by_branch = decode_as(in, in_size, quarvel::O0Second::branch);
        const auto by_select = decode_as(in, in_size, quarvel::O0Second::select);
        if ((by_branch == nullptr) != (by_select == nullptr))
            fail("one way of taking the second byte refuses a block the other decodes");
        if (by_branch && std::memcmp(by_branch.get(), by_select.get(), load_u32le(in.get())) != 0)
            fail("the two ways of taking the second byte decode different bytes");
    }
    check_public_decoder(rans_uncompress_O0, in, in_size);
    return 0;
}
