// Property: rans_uncompress_O0 is safe on any bytes. Whatever the input, it
// reads nothing at or beyond in + in_size, writes nothing out of bounds,
// leaks nothing and hits no undefined behaviour; it either returns null
// with out_size untouched or a buffer of exactly the raw_length the input
// records.
//
// Inputs that record a raw_length above MAX_FUZZ_RAW_LENGTH (but below
// 2^31) are skipped: the decoder allocates raw_length bytes before it
// reads the table, so such a header would hit the fuzzer's malloc limit,
// and a valid block may legitimately claim that much (a symbol holding
// 4095 of the 4096 slots costs 0.00035 bits a byte).

#include "fuzz_util.h"
#include "quarvel.h"

using namespace quarvel_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > UINT32_MAX || claims_too_much(data, size)) return 0;
    const ExactCopy in(data, size);
    check_public_decoder(rans_uncompress_O0, in, static_cast<uint32_t>(size));
    return 0;
}
