"""Lossless pre-compression transforms that make Zstandard compress better.

- Structured text (source code, logs, JSON): :func:`encode` gathers recurring
  identifier-like tokens into a dictionary and replaces them by two-byte
  references, giving an STX1 stream; :func:`decode`, :func:`decode_channels`,
  :class:`StreamDecoder` and :func:`zstd_decode` read it back. Every decoder
  needs the text's exact length, so keep it beside the stream.
- Arrays of 2-, 4- or 8-byte integers: :func:`delta_transpose` and
  :func:`inverse_delta_transpose`.
- The .vesk container of checksummed, independently compressed blocks:
  :func:`compress`, :func:`decompress`, and :func:`open` for a streaming file
  object.

Functions take any object with the buffer protocol and return ``bytes``, or
write into an ``out=`` buffer. Calls on more than a few KiB release the GIL.
Failures reported by the library raise :class:`Error` subclasses; argument
mistakes raise ``TypeError`` or ``ValueError``.
"""

from enum import IntEnum

from ._container import VeskFile, compress, decompress, open
from ._vesk import (
    ContainerError,
    DecompressorError,
    Error,
    MalformedInputError,
    OutputTooSmallError,
    StreamDecoder,
    __version__,
    decode,
    decode_channels,
    delta_transpose,
    encode,
    inverse_delta_transpose,
    split_channels,
    zstd_decode,
)


class Status(IntEnum):
    """The library's status codes, as found in ``Error.status``."""

    OK = 0
    INVALID_ARGUMENT = 1
    MALFORMED_INPUT = 2
    OUTPUT_TOO_SMALL = 3
    DECOMPRESSOR_CREATE_FAILED = 4
    DECOMPRESSOR_FAILED = 5


__all__ = [
    "ContainerError",
    "DecompressorError",
    "Error",
    "MalformedInputError",
    "OutputTooSmallError",
    "Status",
    "StreamDecoder",
    "VeskFile",
    "__version__",
    "compress",
    "decode",
    "decode_channels",
    "decompress",
    "delta_transpose",
    "encode",
    "inverse_delta_transpose",
    "open",
    "split_channels",
    "zstd_decode",
]
