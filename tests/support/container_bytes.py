"""Bytes of .vesk containers made by hand and taken apart, for the tests and
the fuzz seeds: the layout (docs/container.md) written once, XXH3 and
Zstandard frames through the libraries the container itself uses (libxxhash,
libzstd), and the integer filter."""
import ctypes
import struct
import zlib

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


# Sizes in versions 2 to 4, and where the block header's fields sit.
FILE_HEADER = 16
BLOCK_HEADER = 40
INDEX_HEADER = 16
INDEX_ENTRY = 28
FOOTER = 28
TEXT_LEN_AT = 16
FRAME_LEN_AT = 24
TEXT_HASH_AT = 28
BLOCK_CHECK_AT = 36


def block_spans(data):
    """(offset, stored length) of each block, header and frame, walked from
    the file header to the index."""
    spans, at = [], FILE_HEADER
    while data[at:at + 4] == b"VBLK":
        stored = BLOCK_HEADER + struct.unpack_from("<I", data, at + FRAME_LEN_AT)[0]
        spans.append((at, stored))
        at += stored
    return spans


def seal_file_header(head):
    struct.pack_into("<I", head, 12, check32(bytes(head[:12])))


def seal_block_header(head):
    struct.pack_into("<I", head, BLOCK_CHECK_AT, check32(bytes(head[:BLOCK_CHECK_AT])))


def file_header(mode, block_size):
    """A version-2 file header."""
    head = bytearray(b"VESK" + bytes([2, mode, 0, 0]) + struct.pack("<I", block_size) + b"\0" * 4)
    seal_file_header(head)
    return head


def block_header(number, flags, text_len, stream_len, frame_len, text_hash):
    head = bytearray(b"VBLK" + bytes([flags, 0, 0, 0]) +
                     struct.pack("<QIIIQ", number, text_len, stream_len, frame_len, text_hash) +
                     b"\0" * 4)
    seal_block_header(head)
    return head


def index_and_footer(heads):
    """The index and the footer after blocks with these headers, stored one
    after another from the file header on."""
    entries, at, text = b"", FILE_HEADER, 0
    for head in heads:
        text_len, frame_len = (struct.unpack_from("<I", head, f)[0]
                               for f in (TEXT_LEN_AT, FRAME_LEN_AT))
        entries += struct.pack("<QIIQB3x", at, text_len, BLOCK_HEADER + frame_len,
                               struct.unpack_from("<Q", head, TEXT_HASH_AT)[0], head[4])
        at += BLOCK_HEADER + frame_len
        text += text_len
    index = b"VIDX" + b"\0" * 4 + struct.pack("<Q", len(heads)) + entries
    footer = struct.pack("<QQ", at, text)
    return index, footer + struct.pack("<Q", xxh3(index + footer)) + b"VEND"


def container(mode, block_size, blocks):
    """A version-2 container of (flags, text, stream length, frame) blocks."""
    heads = [block_header(i, flags, len(text), stream_len, len(frame), xxh3(text))
             for i, (flags, text, stream_len, frame) in enumerate(blocks)]
    index, footer = index_and_footer(heads)
    return bytes(file_header(mode, block_size)) + b"".join(bytes(h) + b[3] for h, b in zip(heads, blocks)) + index + footer


def v1_container(mode, transformed, text, stream, frame=None):
    """A version-1 container: one header, with a CRC-32, and one frame."""
    frame = zstd_frame(stream) if frame is None else frame
    head = struct.pack("<4sBBBBQQQ", b"VESK", 1, mode, int(transformed), 0, len(text),
                       len(stream), len(frame))
    return head + struct.pack("<I", zlib.crc32(head)) + frame
