// Byte planes: elements of n bytes taken apart into n planes, plane k
// holding byte k of every element in element order, and put back
// together. Array data (int16, float32, ...) codes better so, each plane
// under a model of its own.
#ifndef QUARVEL_PLANES_H
#define QUARVEL_PLANES_H

#include <cstddef>
#include <cstdint>

namespace quarvel {

// Plane k of `elems` elements of n bytes at in, into out[0, elems):
// out[i] = in[i * n + k].
// REQUIRES: 1 <= n; k < n; in holds elems * n bytes; no overlap.
void gather_plane(const uint8_t* in, size_t elems, unsigned n, unsigned k, uint8_t* out);

// Every plane of `elems` elements at once: plane k goes to
// planes + k * stride (planes[k * stride + i] = in[i * n + k]).
// REQUIRES: stride >= elems; no overlap.
void split_planes(const uint8_t* in, size_t elems, unsigned n, uint8_t* planes, size_t stride);

// The inverse of split_planes: out[i * n + k] = planes[k * stride + i].
// REQUIRES: as for split_planes.
void join_planes(const uint8_t* planes, size_t stride, size_t elems, unsigned n, uint8_t* out);

}  // namespace quarvel

#endif  // QUARVEL_PLANES_H
