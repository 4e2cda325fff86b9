// PLACEHOLDERS while the frame layer is rebuilt: every function here is
// declared in quarvel.h and not yet written. Each is removed from this file
// as its real definition lands; the file goes when it is empty.
#include "quarvel.h"

extern "C" {

quarvel_status quarvel_reader_create_random(quarvel_reader**, quarvel_random_source,
                                            const quarvel_index*, unsigned, size_t) {
    return QUARVEL_INVALID_ARGUMENT;
}
quarvel_status quarvel_reader_seek(quarvel_reader*, uint64_t) { return QUARVEL_INVALID_ARGUMENT; }

}  // extern "C"
