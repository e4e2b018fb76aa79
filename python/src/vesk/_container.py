"""The .vesk container: whole buffers and a streaming binary file object."""

import builtins
import io
import numbers
import os
import stat
import sys
from typing import IO, Any, Dict, Optional, Union

from . import _vesk

__all__ = ["VeskFile", "compress", "decompress", "open"]

# The container's own defaults (one table, shared with the vesk command):
# the keywords below take their default values from here, and the container
# checks every option itself.
_PACK = _vesk._pack_defaults()
_UNPACK = _vesk._unpack_defaults()
DEFAULT_BLOCK_SIZE: int = _PACK["block_size"]

FileArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]", IO[bytes]]

# struct codes of the integer types a buffer may say it holds.
_INT_CODES = frozenset("hHiIlLqQnN")


def _ints_width(ints: Any, data: Any = None) -> Union[bool, int]:
    """The ints option as the container takes it: False, or the width in bytes.

    True means 4, unless `data` says what it holds: an integer NumPy array or
    typed buffer (array.array, memoryview.cast) gives its item size. A dtype
    (or what numpy.dtype() takes) gives its own; floats, objects and
    big-endian integers are refused rather than filtered as the wrong thing.
    """
    if ints is False or ints is None:
        return False
    if ints is True:
        return _typed_width(data) if data is not None else 4
    if isinstance(ints, numbers.Integral):  # numpy's integer scalars too
        return int(ints)
    return _dtype_width(ints, f"ints={ints!r}")


def _dtype_width(dtype: Any, what: str) -> int:
    try:
        import numpy as np
    except ImportError:
        raise TypeError(f"{what}: a dtype needs NumPy; give the width in bytes instead") \
            from None
    try:
        dt = np.dtype(dtype)
    except TypeError as e:
        raise TypeError(f"ints must be a bool, a width in bytes or an integer dtype; "
                        f"{what} is none of these") from e
    if dt.kind not in "iu":
        raise ValueError(f"{what}: {dt} is not an integer dtype; the filter takes integers "
                         "(leave ints out for other data)")
    if dt.byteorder == ">" or (dt.byteorder == "=" and sys.byteorder == "big"):
        raise ValueError(f"{what}: {dt.str} is big-endian; the filter reads little-endian values")
    return _checked_width(dt.itemsize, what)


def _checked_width(width: int, what: str) -> int:
    """`width`, or the container's ValueError for it, said of `what`."""
    try:
        _vesk._check_int_width(width)
    except ValueError as e:
        raise ValueError(f"{what}: {e}") from None
    return width


def _typed_width(data: Any) -> int:
    # Plain bytes say nothing: 32-bit words, as ints=True always meant.
    dtype = getattr(data, "dtype", None)
    if dtype is not None:
        return _dtype_width(dtype, f"ints=True on an array of {dtype}")
    try:
        view = memoryview(data)
    except TypeError:
        return 4  # not a buffer: the container says so
    code = view.format.lstrip("@=<>!")
    if code in ("B", "b", "c"):
        return 4
    if code in _INT_CODES and view.format[:1] not in (">", "!"):
        return _checked_width(view.itemsize, "ints=True")
    raise ValueError(f"ints=True on a buffer of {view.format!r} items: the filter takes "
                     "little-endian integers")


def compress(data: Any, *, ints: Any = _PACK["ints"], transform: str = _PACK["transform"],
             level: int = _PACK["level"], max_entries: int = _PACK["max_entries"],
             sample_bytes: int = _PACK["sample_bytes"], block_size: int = _PACK["block_size"],
             threads: int = _PACK["threads"]) -> bytes:
    """Compress a buffer into a .vesk container and return it as bytes.

    The input is cut into blocks of block_size bytes (1 MiB to 128 MiB,
    default 32 MiB), each transformed and compressed with Zstandard as a
    frame of its own, in parallel on `threads` threads (0: one per core).
    The defaults are the vesk command's, so both give the same bytes.

    ints: False (the default) for text (structured-text transform); otherwise
      the data is little-endian integers (delta-transpose filter) of a width
      given as 2, 4 or 8, or as an integer dtype (numpy.int64, "<u2", ...).
      True takes the width from data that says it (an integer NumPy array,
      array.array, a cast memoryview) and is 4 for plain bytes. Floats,
      objects and big-endian integers raise ValueError.
    transform: "auto" keeps the transform for a block only where it makes the
      block smaller, "always" for every block, "never" compresses only.
    level: the Zstandard level (default 3).
    max_entries: the dictionary's limit (default 254), as for vesk.encode().
    sample_bytes: bytes of each block in which tokens are counted (default
      4 MiB; 0 counts the whole block), as for vesk.encode().

    Raises ValueError for an option out of range, TypeError for one of the
    wrong type.
    """
    return _vesk._container_compress(
        data, ints=_ints_width(ints, data), transform=transform, level=level,
        max_entries=max_entries, sample_bytes=sample_bytes, block_size=block_size,
        threads=threads)


def decompress(data: Any, *, threads: int = _UNPACK["threads"],
               max_output_size: int = _UNPACK["max_output_size"],
               memory_limit: int = _UNPACK["memory_limit"]) -> bytes:
    """Return the original bytes of a whole .vesk container.

    Every block is checked against its checksum, and the index and footer
    against the blocks. Raises ContainerError (also a ValueError) for data
    that is not a container, is cut short or is corrupt.

    threads: decoding threads (0: one per core), fewer where memory_limit
      would not hold more.
    max_output_size: 0 for no limit; otherwise a container holding more
      original bytes raises ContainerError of kind "limit" before the block
      that would pass it is decoded.
    memory_limit: bytes the decoding may hold (default 768 MiB); a container
      whose blocks need more than that for one thread raises ContainerError
      of kind "limit" before any block is decoded.
    """
    return _vesk._container_decompress(data, threads=threads, max_output_size=max_output_size,
                                       memory_limit=memory_limit)


def _name_of(file: Any) -> str:
    name = getattr(file, "name", None)
    return os.fsdecode(name) if isinstance(name, (str, bytes)) else "the file"


# What a VeskFile's BufferedReader asks of the original at a time: a few
# hundred KiB stay in the cache, and lines are found in C.
_READ_BUFFER = 256 << 10


class _Original(io.RawIOBase):
    """The original bytes of a VeskFile being read, for its BufferedReader:
    from the sequential reader until a seek goes elsewhere, then by ranges
    through the index. Each read copies out of the block at hand only what
    was asked for."""

    def __init__(self, file: "VeskFile") -> None:
        self._file = file
        self._pos = 0

    def readable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return self._file._can_seek

    def tell(self) -> int:
        return self._pos

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        file = self._file
        if whence == io.SEEK_CUR:
            offset += self._pos
        elif whence == io.SEEK_END:
            offset += file._range().size
        if offset != self._pos:
            file._range()
            self._pos = offset
        return self._pos

    def readinto(self, buffer: Any) -> int:
        file = self._file
        if file._ranger is None:
            n: int = file._reader.readinto(buffer)
        else:
            n = file._ranger.readinto_at(self._pos, buffer)
        self._pos += n
        return n

    def readall(self) -> bytes:
        file = self._file
        if file._ranger is None:
            data: bytes = file._reader.read_all()
        else:
            rest = bytearray(max(0, file._ranger.size - self._pos))
            view = memoryview(rest)
            done = 0
            while done < len(rest):
                n = file._ranger.readinto_at(self._pos + done, view[done:])
                if n == 0:
                    break
                done += n
            data = bytes(view[:done])
        self._pos += len(data)
        return data


class VeskFile(io.BufferedIOBase):
    """A .vesk container opened for reading or writing, as a binary file.

    Reading gives back the original bytes block by block, each only after its
    checksum matched; writing packs blocks as they fill. Memory stays bounded
    by about two blocks per thread whatever the file's size. A container read
    from a regular file (or a seekable file object) can seek: the index is
    read once, and reads after a seek decode only the blocks they touch, one
    at a time. Use :func:`vesk.open` to make one.
    """

    def __init__(self, file: FileArg, mode: str = "rb", **options: Any) -> None:
        if mode not in ("r", "rb", "w", "wb", "x", "xb"):
            raise ValueError(f"mode must be 'rb', 'wb' or 'xb', not {mode!r}")
        self._mode = mode[0]
        self._owned: Optional[IO[bytes]] = None
        self._buffered: Optional[io.BufferedReader] = None
        self._can_seek = False
        self._origin = 0  # where the container starts in a file object
        self._ranger: Any = None  # made by the first seek the buffer cannot serve
        self._options = options
        self._reader: Any = None
        self._writer: Any = None
        writing = self._mode in "wx"
        unknown = set(options) - set(_PACK if writing else _UNPACK)
        if unknown:
            raise TypeError(f"options not for mode {mode!r}: {', '.join(sorted(unknown))}")
        if writing:
            if "ints" in options:
                options["ints"] = _ints_width(options["ints"])
            # Before the file is opened, so a mistake truncates nothing.
            _vesk._validate_pack(**options)
        if isinstance(file, (str, bytes, os.PathLike)):
            # A file of our own: the library reads or writes its descriptor
            # directly, without the GIL.
            self._owned = builtins.open(file, self._mode + "b", buffering=0)
            self.name = os.fsdecode(file)
            target: Any = self._owned.fileno()
            self._can_seek = stat.S_ISREG(os.fstat(target).st_mode)
        elif hasattr(file, "write" if writing else "read"):
            self.name = _name_of(file)
            target = file
            if not writing:
                try:
                    self._can_seek = bool(file.seekable())
                    self._origin = file.tell() if self._can_seek else 0
                except (AttributeError, OSError, ValueError):
                    self._can_seek = False
        else:
            raise TypeError("file must be a path or a binary file object, "
                            f"not {type(file).__name__}")
        self._target = target
        try:
            if writing:
                self._writer = _vesk._ContainerWriter(target, self.name, **options)
            else:
                self._reader = _vesk._ContainerReader(target, self.name, **options)
                self._buffered = io.BufferedReader(_Original(self), _READ_BUFFER)
        except BaseException:
            if self._owned is not None:
                self._owned.close()
            raise

    @property
    def mode(self) -> str:
        return self._mode + "b"

    def readable(self) -> bool:
        self._check_open()
        return self._reader is not None

    def writable(self) -> bool:
        self._check_open()
        return self._writer is not None

    def seekable(self) -> bool:
        self._check_open()
        return self._reader is not None and self._can_seek

    def tell(self) -> int:
        """The position in the original bytes."""
        return self._reading().tell()

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        """Move to a position in the original bytes; returns it.

        Only for a container read from a regular file or a seekable file
        object (see seekable()). A position past the end reads nothing.
        """
        reading = self._reading()
        if not self._can_seek:
            raise io.UnsupportedOperation(
                f"cannot seek in {self.name}: it is not a regular file (a pipe?)")
        if whence == io.SEEK_SET:
            target = offset
        elif whence == io.SEEK_CUR:
            target = reading.tell() + offset
        elif whence == io.SEEK_END:
            target = self._range().size + offset
        else:
            raise ValueError(f"whence must be 0, 1 or 2, not {whence!r}")
        if target < 0:
            raise ValueError(f"negative seek position {target}")
        return reading.seek(target)

    def _range(self) -> Any:
        """The random-access reader, which takes over from the sequential one."""
        if self._ranger is None:
            self._ranger = _vesk._ContainerRangeReader(self._target, self.name, self._origin,
                                                       **self._options)
            self._reader.close()
        return self._ranger

    def _check_open(self) -> None:
        if self.closed:
            raise ValueError("I/O operation on a closed file")

    def _reading(self) -> io.BufferedReader:
        self._check_open()
        if self._buffered is None:
            raise io.UnsupportedOperation("not open for reading")
        return self._buffered

    # Reading goes through a BufferedReader over the original bytes, so that
    # lines and small reads cost what they cost on any binary file.

    def read(self, size: Optional[int] = -1) -> bytes:
        """Read up to size bytes (all that is left if size is negative or None)."""
        return self._reading().read(size)

    def read1(self, size: int = -1) -> bytes:
        """Read up to size bytes from at most one block."""
        return self._reading().read1(size)

    def readline(self, size: Optional[int] = -1) -> bytes:
        """Read one line, up to and including b"\\n" (at most size bytes)."""
        return self._reading().readline(size)

    def readinto(self, buffer: Any) -> int:
        """Fill buffer with the next bytes; returns how many (0 at the end)."""
        return self._reading().readinto(buffer)

    def readinto1(self, buffer: Any) -> int:
        """Fill buffer from at most one block; returns how many bytes (0 at the end)."""
        return self._reading().readinto1(buffer)

    def peek(self, size: int = 0) -> bytes:
        """Some of the bytes still to be read, without using them up."""
        return self._reading().peek(size)

    def __iter__(self) -> Any:
        # The lines come straight from the buffer's own iterator.
        return iter(self._reading())

    def write(self, data: Any) -> int:
        """Add data to the container; returns len(data) in bytes."""
        self._check_open()
        if self._writer is None:
            raise io.UnsupportedOperation("not open for writing")
        written: int = self._writer.write(data)
        return written

    def close(self) -> None:
        """Finish the container (when writing) and close. Closing again does nothing."""
        if self.closed:
            return
        try:
            if self._writer is not None:
                self._writer.finish()
        finally:
            try:
                if self._reader is not None:
                    self._reader.close()
                if self._ranger is not None:
                    self._ranger.close()
                if self._buffered is not None:
                    self._buffered.close()
                if self._owned is not None:
                    self._owned.close()
            finally:
                super().close()

    def __exit__(self, exc_type: Any, exc: Any, traceback: Any) -> None:
        # A with block that failed leaves no container that looks complete.
        if exc_type is not None:
            self.abandon()
        else:
            self.close()

    def abandon(self) -> None:
        """Close without finishing: when writing, the output holds no valid container."""
        if self._writer is not None:
            self._writer.close()
            self._writer = None
        self.close()

    @property
    def stats(self) -> Dict[str, int]:
        """Totals so far: text_bytes, container_bytes, blocks, transformed_blocks.

        After a seek that left the block at hand, the container's totals, from
        its index.
        """
        source = self._writer if self._writer is not None else self._ranger or self._reader
        values = source.stats if source is not None else (0, 0, 0, 0)
        return dict(zip(("text_bytes", "container_bytes", "blocks", "transformed_blocks"),
                        values))

    def __repr__(self) -> str:
        return f"<vesk.VeskFile name={self.name!r} mode={self.mode!r}>"


def open(file: FileArg, mode: str = "rb", **options: Any) -> VeskFile:
    """Open a .vesk container as a binary file object.

    file: a path, or a binary file object (with read() or readinto() for
      reading, write() for writing), which stays open after close().
    mode: "rb" to read the original bytes back, "wb" to write a new
      container ("xb" fails if the file exists).
    options (writing): ints, transform, level, max_entries, sample_bytes,
      block_size, threads, as for compress() and with its defaults (ints=True
      is 4 bytes here, there being no data yet to tell);
      (reading): threads, max_output_size, memory_limit, as for decompress().

    The object reads and writes block by block in bounded memory and supports
    read, read1, readinto, peek, readline, iteration over lines, write, and
    use as a context manager; reading a regular file (or a seekable file
    object) also seek and tell, decoding only the blocks read after a seek. close(), or leaving the with block normally,
    finishes a container being written; leaving it by an exception, or
    abandon(), stops without finishing, so the output is no valid container.
    Errors in the data raise ContainerError.
    """
    return VeskFile(file, mode, **options)
