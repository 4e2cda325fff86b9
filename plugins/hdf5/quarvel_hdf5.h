/*
 * quarvel_hdf5.h: the numbers a program needs to use the quarvel HDF5
 * filter plugin (H5Pset_filter) without loading anything of it.
 *
 * The filter is a dynamically loaded plugin: HDF5 finds it in its plugin
 * directories (HDF5_PLUGIN_PATH, or HDF5's built-in default) the first
 * time a dataset that uses the filter is created or read.
 *
 *     unsigned cd[2] = {QUARVEL_HDF5_MODE_BEST, QUARVEL_HDF5_PLANES_AUTO};
 *     H5Pset_chunk(dcpl, rank, chunk_dims);
 *     H5Pset_filter(dcpl, QUARVEL_HDF5_FILTER_ID, H5Z_FLAG_MANDATORY, 2, cd);
 */
#ifndef QUARVEL_HDF5_H
#define QUARVEL_HDF5_H

/*
 * The filter's id. It lies in the range HDF5 keeps for filters under test
 * (256 to 511) and is not registered with The HDF Group: files written
 * with it are read by this plugin, but another unregistered filter may use
 * the same number. It will change once an id is registered. (A few
 * numbers of that range were registered long ago, such as 307, bzip2's,
 * which h5repack's own help uses; 384 was chosen clear of those known.)
 */
#define QUARVEL_HDF5_FILTER_ID 384

/*
 * cd_values[0], the model (the library's quarvel_mode): 0 order 0, 1
 * order 1, 2 each block at the order that codes it smaller. Absent: 2.
 */
#define QUARVEL_HDF5_MODE_ORDER0 0u
#define QUARVEL_HDF5_MODE_ORDER1 1u
#define QUARVEL_HDF5_MODE_BEST 2u

/*
 * cd_values[1], the byte planes: the chunk's bytes are split into this
 * many planes (byte k of every element in plane k), each starting a
 * frame of its own, and put back in element order on reading; 1 codes the
 * bytes as they are. Absent or 0 (QUARVEL_HDF5_PLANES_AUTO): the size of
 * the dataset's element; but 1 when HDF5's shuffle filter runs before
 * this one (its output is planes already), when another filter does (its
 * output is no longer elements), or when the type has no fixed size or is
 * larger than QUARVEL_HDF5_MAX_PLANES bytes. The dataset records the
 * number chosen.
 */
#define QUARVEL_HDF5_PLANES_AUTO 0u
#define QUARVEL_HDF5_MAX_PLANES 255u

/*
 * cd_values[2], set by the filter, never by the caller (a value given is
 * replaced): the length in bytes of the dataset's chunks as this filter
 * receives them, so that a chunk whose stream decodes to any other length
 * is refused before its buffer is allocated; 0 when it is not known (types
 * of variable length, or a filter before this one other than shuffle that
 * may change the length), and then up to 2^32 - 1 bytes, HDF5's largest
 * chunk, are allowed.
 */
#define QUARVEL_HDF5_CD_CHUNK_BYTES 2

/* The number of cd_values the dataset records; a caller gives 0 to 3. */
#define QUARVEL_HDF5_CD_VALUES 3u

#endif
