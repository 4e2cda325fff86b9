"""quarvel as a numcodecs codec, for Zarr stores and the Dask arrays kept in
them.

    import zarr
    from quarvel.numcodecs import Quarvel
    z = zarr.open("data.zarr", mode="w", shape=(4096, 4096), chunks=(512, 512),
                  dtype="f4", compressor=Quarvel(planes=4))

Each chunk is one stream of frames, the one `quarvel.compress` gives: with
planes=1 byte for byte what the command-line tool writes for the chunk's
bytes (`quarvel -a` for the default order "best"). With planes=N (N the
element size) the chunk's bytes are split into N byte planes, each coded as
frames of its own, so that each plane gets a model of its own; the stream
is still an ordinary one, which decodes to the planes one after another,
and decoding with the same planes puts the elements back together. The
store records order and planes in the codec's config; threads is how this
process codes a chunk, not a property of the data, and is left out of it.

The package registers the codec under the entry point group
"numcodecs.codecs", so a store that names "quarvel" opens without
importing this module first; importing it registers it as well.
"""
import numcodecs as _numcodecs
from numcodecs.abc import Codec as _Codec
from numcodecs.compat import ensure_contiguous_ndarray as _flat

from . import _quarvel

__all__ = ["Quarvel"]

def _whole(name, value, least):
    if not isinstance(value, int) or isinstance(value, bool):
        raise TypeError("%s must be an int, not %s" % (name, type(value).__name__))
    if value < least:
        raise ValueError("%s must be %d or more" % (name, least))
    return value


class Quarvel(_Codec):
    """Quarvel(order="best", planes=1, threads=1): chunks as quarvel streams.

    order is 0, 1 or "best" (each block at both orders, the smaller frame
    kept: the right choice for chunks, as order 1 makes small blocks larger
    on data with little context). planes is the number of byte planes
    (1: the bytes as they are; the element size of the array's dtype for
    typed data). threads blocks of a chunk are coded at once (0: one thread
    per processor); the bytes are the same for any number."""

    codec_id = "quarvel"

    def __init__(self, order="best", planes=1, threads=1):
        if not (order == "best" or (type(order) is int and order in (0, 1))):
            raise ValueError('order must be 0, 1 or "best", not %r' % (order,))
        self.order = order
        self.planes = _whole("planes", planes, 1)
        # Private: left out of get_config(), and so of the store's metadata.
        self._threads = _whole("threads", threads, 0)

    @property
    def threads(self):
        return self._threads

    def get_config(self):
        return {"id": self.codec_id, "order": self.order, "planes": self.planes}

    def __repr__(self):
        threads = "" if self._threads == 1 else ", threads=%d" % self._threads
        return "%s(order=%r, planes=%d%s)" % (type(self).__name__, self.order, self.planes,
                                              threads)

    def encode(self, buf):
        # A flat view of the chunk's bytes, never a copy (a non-contiguous
        # array is refused by numcodecs' helper).
        return _quarvel.compress(_flat(buf), order=self.order, threads=self._threads,
                                 planes=self.planes)

    def decode(self, buf, out=None):
        """The chunk's bytes; with out (a writable buffer of exactly the
        decoded size, contiguous in C or Fortran order, as Zarr passes
        one), decoded straight into out, which is returned."""
        data = _flat(buf)
        if out is None:
            return _quarvel.decompress(data, threads=self._threads, planes=self.planes)
        # A flat view of out's memory: decoded into, not copied into.
        target = _flat(out)
        size = _quarvel.decompressed_size(data)
        if size != target.nbytes:
            raise ValueError("the chunk decodes to %d bytes; out holds %d"
                             % (size, target.nbytes))
        _quarvel.decompress(data, threads=self._threads, planes=self.planes, out=target)
        return out


_numcodecs.register_codec(Quarvel)
