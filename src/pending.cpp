// PLACEHOLDERS while the frame layer is rebuilt: every function here is
// declared in quarvel.h and not yet written. Each is removed from this file
// as its real definition lands; the file goes when it is empty.
#include "quarvel.h"

extern "C" {

quarvel_status quarvel_source_memory(const void*, size_t, void (*)(void*), void*, quarvel_source*) {
    return QUARVEL_INVALID_ARGUMENT;
}
quarvel_status quarvel_source_fd(int, unsigned, int (*)(void*), void*, quarvel_source*) {
    return QUARVEL_INVALID_ARGUMENT;
}
quarvel_sink quarvel_sink_fd(int) { return quarvel_sink{nullptr, nullptr}; }
quarvel_sink quarvel_sink_buffer(quarvel_buffer*) { return quarvel_sink{nullptr, nullptr}; }
quarvel_status quarvel_random_source_memory(const void*, size_t, void (*)(void*), void*,
                                            quarvel_random_source*) {
    return QUARVEL_INVALID_ARGUMENT;
}
quarvel_status quarvel_random_source_fd(int, unsigned, quarvel_random_source*) {
    return QUARVEL_INVALID_ARGUMENT;
}
quarvel_status quarvel_index_build(quarvel_index**, const void*, size_t, size_t, quarvel_fault*) {
    return QUARVEL_INVALID_ARGUMENT;
}
quarvel_status quarvel_index_build_random(quarvel_index**, quarvel_random_source, size_t,
                                          quarvel_fault*) {
    return QUARVEL_INVALID_ARGUMENT;
}
quarvel_status quarvel_index_build_source(quarvel_index**, quarvel_source, size_t, quarvel_fault*) {
    return QUARVEL_INVALID_ARGUMENT;
}
size_t quarvel_index_frames(const quarvel_index*) { return 0; }
uint64_t quarvel_index_raw_size(const quarvel_index*) { return 0; }
uint64_t quarvel_index_stream_size(const quarvel_index*) { return 0; }
quarvel_status quarvel_index_frame(const quarvel_index*, size_t, quarvel_frame_info*) {
    return QUARVEL_INVALID_ARGUMENT;
}
size_t quarvel_index_find(const quarvel_index*, uint64_t) { return 0; }
void quarvel_index_free(quarvel_index*) {}
quarvel_status quarvel_decode_range(const quarvel_index*, quarvel_random_source, uint64_t, size_t,
                                    void*, size_t*, unsigned, quarvel_fault*) {
    return QUARVEL_INVALID_ARGUMENT;
}
quarvel_status quarvel_reader_create_random(quarvel_reader**, quarvel_random_source,
                                            const quarvel_index*, unsigned, size_t) {
    return QUARVEL_INVALID_ARGUMENT;
}
quarvel_status quarvel_reader_seek(quarvel_reader*, uint64_t) { return QUARVEL_INVALID_ARGUMENT; }

}  // extern "C"
