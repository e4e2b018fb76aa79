"""numcodecs codecs for Zarr and other numcodecs users.

- :class:`DeltaTranspose` (``"vesk_delta_transpose"``): a filter for arrays of
  integers of 2, 4 or 8 bytes (or 32-bit floats), placed in front of a
  compressor such as ``numcodecs.Zstd``.
- :class:`StructuredText` (``"vesk_structured_text"``): the structured-text
  transform for byte data such as logs or JSON; its encoded form carries the
  text's length, so it decodes with no other information.

Both are registered with numcodecs on import and through the
``numcodecs.codecs`` entry point, so ``numcodecs.get_codec({"id": ...})`` and
Zarr find them without importing this module first. On a Dask cluster every
worker needs the package too; :func:`check_workers` says which do not.
"""

import importlib.metadata
from typing import Any

import numpy as np
from numcodecs.abc import Codec
from numcodecs.compat import ensure_contiguous_ndarray
from numcodecs.registry import get_codec, register_codec

from . import __version__, _vesk
from ._container import _checked_width

__all__ = ["DeltaTranspose", "StructuredText", "check_workers"]


def _flat(buf: Any) -> "np.ndarray[Any, Any]":
    # Any buffer or array, C- or Fortran-ordered, viewed as one contiguous run.
    flat: np.ndarray[Any, Any] = ensure_contiguous_ndarray(buf)
    return flat


def _exact_out(out: Any, size: int, codec: str) -> "np.ndarray[Any, Any]":
    target = _flat(out)
    if target.nbytes != size:
        raise ValueError(f"{codec}.decode(): out holds {target.nbytes} bytes, "
                         f"the decoded data {size}")
    return target


def _width_of(dtype: Any) -> int:
    try:
        dt = np.dtype(dtype)
    except TypeError as e:
        raise ValueError(f"DeltaTranspose: {dtype!r} is not a dtype") from e
    if dt.kind in "iu":
        width = _checked_width(dt.itemsize, f"DeltaTranspose: dtype {dt}")
    elif dt.kind == "f" and dt.itemsize == 4:
        width = 4  # float32 as before dtypes were given: 32-bit words
    else:
        raise ValueError(f"DeltaTranspose: dtype {dt} is not supported; it takes integer "
                         "dtypes and float32")
    if dt.byteorder == ">":
        raise ValueError(f"DeltaTranspose: dtype {dt.str} is big-endian; the filter reads "
                         "little-endian values")
    return width


class DeltaTranspose(Codec):
    """Delta coding and byte-plane transposition of little-endian integers.

    Use as a Zarr filter, with ``dtype`` the array's dtype: int16/uint16 (2
    bytes), int32/uint32/float32 (4 bytes) or int64/uint64 (8 bytes):
    differences of consecutive values at that width, byte k of each in
    plane k; monotone or slowly varying values then compress far better.
    Other dtypes are refused with ``ValueError``. Without ``dtype`` the data
    is read as 32-bit words, as before the parameter existed (and such
    configs decode as they did). The encoded data has the same size as the
    input.

    ``borrow`` (8-byte dtypes only) is False only for data written before
    the 8-byte filter carried the borrow between the low and high 32-bit
    words, which took them as two planes of 32-bit words; configs of that
    time (an 8-byte dtype and no ``borrow``) read that way.
    """

    codec_id = "vesk_delta_transpose"

    def __init__(self, dtype: Any = None, borrow: bool = True) -> None:
        self._width = 4 if dtype is None else _width_of(dtype)
        self.dtype = None if dtype is None else np.dtype(dtype).str
        if not borrow and self._width != 8:
            raise ValueError("DeltaTranspose: borrow=False is for 8-byte dtypes only")
        self.borrow = bool(borrow)

    @classmethod
    def from_config(cls, config: "dict[str, Any]") -> "DeltaTranspose":
        config = {k: v for k, v in config.items() if k != "id"}
        if config.get("dtype") is not None and _width_of(config["dtype"]) == 8:
            config.setdefault("borrow", False)  # written before the borrow was carried
        return cls(**config)

    def get_config(self) -> "dict[str, Any]":
        # No dtype: the config of the 4-byte codec, as it always was.
        config: dict[str, Any] = {"id": self.codec_id}
        if self.dtype is not None:
            config["dtype"] = self.dtype
        if self._width == 8:
            config["borrow"] = self.borrow
        return config

    def __repr__(self) -> str:
        if self.dtype is None:
            return "DeltaTranspose()"
        more = "" if self.borrow else ", borrow=False"
        return f"DeltaTranspose(dtype={self.dtype!r}{more})"

    def encode(self, buf: Any) -> bytes:
        """Return the delta-transposed bytes of ``buf`` (any contiguous array)."""
        if not self.borrow:
            return _split_words(_flat(buf), _vesk.delta_transpose)
        return _vesk.delta_transpose(_flat(buf), width=self._width)

    def decode(self, buf: Any, out: Any = None) -> Any:
        """Restore the values; into ``out`` (exactly as large) if given, else as bytes."""
        data = _flat(buf)
        if not self.borrow:
            values = _split_words(data, _vesk.inverse_delta_transpose)
            if out is None:
                return values
            target = _exact_out(out, data.nbytes, "DeltaTranspose")
            target.view(np.uint8)[:] = np.frombuffer(values, np.uint8)
            return out
        if out is None:
            return _vesk.inverse_delta_transpose(data, width=self._width)
        _vesk.inverse_delta_transpose(data, out=_exact_out(out, data.nbytes, "DeltaTranspose"),
                                      width=self._width)
        return out


def _split_words(data: "np.ndarray[Any, Any]", filter32: Any) -> bytes:
    # The 8-byte filter before the borrow: the low 32-bit words of the n
    # values as one plane and the high words as another, each through the
    # 32-bit filter (or its inverse); the bytes past the last value as they are.
    flat = data.view(np.uint8).reshape(-1)
    n = flat.size // 8
    tail = flat[8 * n:].tobytes()
    if filter32 is _vesk.delta_transpose:
        words = flat[:8 * n].view("<u4").reshape(n, 2)
        return (filter32(np.ascontiguousarray(words[:, 0])) +
                filter32(np.ascontiguousarray(words[:, 1])) + tail)
    values = np.empty((n, 2), "<u4")
    values[:, 0] = np.frombuffer(filter32(flat[:4 * n]), "<u4")
    values[:, 1] = np.frombuffer(filter32(flat[4 * n:8 * n]), "<u4")
    return values.tobytes() + tail


_LENGTH_BYTES = 8


class StructuredText(Codec):
    """The structured-text transform as a codec.

    The encoded form is the text's length (8 bytes, little-endian) followed by
    the STX1 stream. Put a compressor after it (for example
    ``numcodecs.Zstd``). Decoding raises ``vesk.MalformedInputError`` for data
    that is not such a form.

    Parameters: ``max_entries`` (0 to 254, the dictionary's size limit) and
    ``sample_bytes`` (0 counts tokens in the whole text), as for
    :func:`vesk.encode`.
    """

    codec_id = "vesk_structured_text"

    def __init__(self, max_entries: int = 254, sample_bytes: int = 0) -> None:
        self.max_entries = max_entries
        self.sample_bytes = sample_bytes

    def encode(self, buf: Any) -> bytes:
        """Return the text's length and its STX1 stream."""
        data = _flat(buf)
        stream = _vesk.encode(data, max_entries=self.max_entries,
                              sample_bytes=self.sample_bytes)
        return data.nbytes.to_bytes(_LENGTH_BYTES, "little") + stream

    def decode(self, buf: Any, out: Any = None) -> Any:
        """Return the text; into ``out`` (exactly as large) if given, else as bytes."""
        data = _flat(buf).view(np.uint8)
        if len(data) < _LENGTH_BYTES:
            raise _vesk.MalformedInputError(
                f"StructuredText.decode(): {len(data)} bytes hold no length")
        text_len = int.from_bytes(data[:_LENGTH_BYTES].tobytes(), "little")
        stream = data[_LENGTH_BYTES:]
        if out is None:
            return _vesk.decode(stream, text_len)
        _vesk.decode(stream, text_len, out=_exact_out(out, text_len, "StructuredText"))
        return out


register_codec(DeltaTranspose)
register_codec(StructuredText)


def check_workers(client: Any) -> "list[str]":
    """Check that every worker of a Dask ``distributed.Client`` can load the vesk codecs.

    Returns the addresses of the workers checked; raises ``ValueError`` naming
    the workers that cannot, or that have another version of the package, and
    why. A worker without the package cannot unpack a task that opens a Zarr
    array with these codecs: Dask then closes that worker, and ``compute()``
    waits for one that never comes. Call this once the workers have started
    (``client.wait_for_workers(n)``), before computing; with no workers yet
    there is nothing to check, which raises too.
    """
    failed: dict[str, str] = {}
    workers: set[str] = set()
    for codec in (DeltaTranspose, StructuredText):
        # Runs on every worker the scheduler knows now.
        found = client.run(get_codec, {"id": codec.codec_id}, on_error="return")
        if not found:
            raise ValueError("check_workers(): the cluster has no workers yet; "
                             "call client.wait_for_workers(n) first")
        workers.update(found)
        for worker, result in found.items():
            if isinstance(result, BaseException) and worker not in failed:
                failed[worker] = f"codec id {codec.codec_id!r}: {type(result).__name__}: {result}"
    # A codec's parameters may differ between versions, so one version everywhere.
    versions = client.run(importlib.metadata.version, "vesk", on_error="return")
    for worker, version in versions.items():
        if version != __version__ and worker not in failed:
            failed[worker] = f"vesk {version} there, {__version__} here"
    if failed:
        lines = "".join(f"\n  {worker}: {why}" for worker, why in sorted(failed.items()))
        raise ValueError("the vesk codecs need the Python package vesk on every worker, the "
                         f"same version as here ({__version__}); pip install vesk into the "
                         f"workers' environment. Cannot load them on:{lines}")
    return sorted(workers)
