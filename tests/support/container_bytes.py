"""Bytes of .vesk containers made by hand, for the command's tests and the
fuzz seeds: XXH3 and Zstandard frames through the libraries the container
itself uses (libxxhash, libzstd), and the integer filter."""
import ctypes
import struct

_xxhash = ctypes.CDLL("libxxhash.so.0")
_xxhash.XXH3_64bits.restype = ctypes.c_uint64
_xxhash.XXH3_64bits.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
_zstd = ctypes.CDLL("libzstd.so.1")
_zstd.ZSTD_createCCtx.restype = ctypes.c_void_p
_zstd.ZSTD_CCtx_setParameter.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
_zstd.ZSTD_compress2.restype = ctypes.c_size_t
_zstd.ZSTD_compress2.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t,
                                 ctypes.c_char_p, ctypes.c_size_t]
_zstd.ZSTD_freeCCtx.argtypes = [ctypes.c_void_p]


def xxh3(data):
    return _xxhash.XXH3_64bits(data, len(data))


def check32(data):
    """The check of every version-2 header: the low 32 bits of XXH3."""
    return xxh3(data) & 0xFFFFFFFF


def zstd_frame(data, checksum=True, level=3):
    """One Zstandard frame with its content size and, unless told, a checksum."""
    cctx = _zstd.ZSTD_createCCtx()
    _zstd.ZSTD_CCtx_setParameter(cctx, 100, level)  # ZSTD_c_compressionLevel
    _zstd.ZSTD_CCtx_setParameter(cctx, 201, int(checksum))  # ZSTD_c_checksumFlag
    out = ctypes.create_string_buffer(len(data) + len(data) // 128 + 1024)
    n = _zstd.ZSTD_compress2(cctx, out, len(out), data, len(data))
    _zstd.ZSTD_freeCCtx(cctx)
    assert n < len(out)
    return out.raw[:n]


def delta_transpose(data):
    """The integer filter: deltas of 32-bit words as four byte planes."""
    n = len(data) // 4
    w = struct.unpack("<%dI" % n, data[:4 * n])
    d = [(w[i] - (w[i - 1] if i else 0)) & 0xFFFFFFFF for i in range(n)]
    return bytes((x >> (8 * p)) & 0xFF for p in range(4) for x in d) + data[4 * n:]


_xxhash.XXH64.restype = ctypes.c_uint64
_xxhash.XXH64.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint64]


def padded_frame(data, empty_blocks):
    """A valid frame of `data` (under 256 bytes) stored raw after
    `empty_blocks` empty raw blocks: longer than any frame libzstd writes."""
    assert len(data) < 256
    header = struct.pack("<IBB", 0xFD2FB528, 0x24, len(data))  # one segment, checksum
    last = struct.pack("<I", (len(data) << 3) | 1)[:3]  # raw, last
    checksum = struct.pack("<I", _xxhash.XXH64(data, len(data), 0) & 0xFFFFFFFF)
    return header + bytes(3 * empty_blocks) + last + data + checksum
