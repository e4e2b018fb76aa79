"""The container's options as the package takes them: the defaults are the vesk
command's, the container itself checks every option, and its limits on reading
reach Python as ContainerError of kind "limit"."""

import array
import io
import os
import subprocess

import numpy as np
import pytest

import vesk
from conftest import make_text

MiB = 1 << 20

# The documented defaults, written out: a drift in the table (or in how the
# package takes it) changes the bytes of vesk.compress(data).
DOCUMENTED_DEFAULTS = {
    "ints": False, "transform": "auto", "level": 3, "max_entries": 254,
    "sample_bytes": 4 * MiB, "block_size": 32 * MiB, "threads": 0,
}


@pytest.fixture(scope="module")
def big_text() -> bytes:
    # Above the 4 MiB sample, so the sample's size shows in the output.
    return make_text(5 * MiB, seed=7)


def test_defaults_are_the_documented_ones(big_text):
    packed = vesk.compress(big_text)
    assert packed == vesk.compress(big_text, **DOCUMENTED_DEFAULTS)
    # Every default matters here: changing any one changes the bytes.
    for name, other in [("sample_bytes", 0), ("level", 1), ("max_entries", 100),
                        ("transform", "never"), ("block_size", 2 * MiB)]:
        assert vesk.compress(big_text, **{name: other}) != packed, name
    out = io.BytesIO()
    with vesk.open(out, "wb") as f:
        f.write(big_text)
    assert out.getvalue() == packed


def rising(dtype, n: int) -> "np.ndarray":
    # Values whose low half carries into the high half now and then.
    start = np.iinfo(dtype).max // 3
    return (start + np.cumsum(np.arange(n) % 97)).astype(dtype)


@pytest.mark.skipif(not os.environ.get("VESK"), reason="set VESK to the vesk command")
@pytest.mark.parametrize("data,args,options", [
    ("text", [], {}),
    ("ints", ["--ints=2"], {"ints": 2}),
    ("ints", ["--ints=8"], {"ints": np.int64}),
    # Random bytes: the automatic choice stores them plain, the forced one not.
    ("random", ["--transform=always"], {"transform": "always"}),
    ("random", ["--transform=auto"], {"transform": "auto"}),
])
def test_same_bytes_as_the_command(big_text, tmp_path, data, args, options):
    data = {
        "text": lambda: big_text,
        "ints": lambda: rising(np.int64, 3 * MiB // 8).tobytes() + b"\x01",
        "random": lambda: np.random.default_rng(5).bytes(64 << 10),
    }[data]()
    path = tmp_path / "data"
    path.write_bytes(data)
    tool = subprocess.run([os.environ["VESK"], "-q", *args, "-c", str(path)],
                          capture_output=True, check=True).stdout
    assert tool == vesk.compress(data, **options)


@pytest.mark.parametrize("options", [
    {"level": 99},
    {"level": -(2**70)},
    {"block_size": 1000},
    {"block_size": 256 * MiB},
    {"threads": 257},
    {"threads": 2**40},
    {"ints": True, "block_size": MiB + 2},
    {"transform": "sometimes"},
    {"max_entries": -1},
])
def test_option_mistakes_are_value_errors_not_container_errors(options, tmp_path):
    path = tmp_path / "keep"
    path.write_bytes(b"keep")
    calls = [lambda: vesk.compress(b"x", **options),
             lambda: vesk.open(path, "wb", **options),
             lambda: vesk.open(io.BytesIO(), "wb", **options)]
    for call in calls:
        with pytest.raises(ValueError) as caught:
            call()
        assert not isinstance(caught.value, vesk.ContainerError)
        assert not isinstance(caught.value, vesk.Error)
    assert path.read_bytes() == b"keep"


# The width the container records (its byte 6, from version 3 on) for each
# spelling of ints, and the version that says it.
@pytest.mark.parametrize("ints,data,version,width", [
    (True, b"\0" * 64, 2, 0),
    (4, b"\0" * 64, 2, 0),
    (2, b"\0" * 64, 3, 2),
    (8, b"\0" * 64, 4, 8),
    (np.int64(8), b"\0" * 64, 4, 8),
    (np.uint16, b"\0" * 64, 3, 2),
    ("<i8", b"\0" * 64, 4, 8),
    (True, np.zeros(8, np.int64), 4, 8),
    (True, np.zeros(8, np.uint16), 3, 2),
    (True, np.zeros(8, np.int32), 2, 0),
    (True, array.array("h", [1, 2, 3]), 3, 2),
    (True, memoryview(bytes(64)).cast("q"), 4, 8),
    (np.int64, np.zeros(8, np.int16), 4, 8),  # the dtype given wins
])
def test_ints_width_from_number_dtype_or_data(ints, data, version, width, tmp_path):
    packed = vesk.compress(data, ints=ints)
    assert (packed[4], packed[5], packed[6]) == (version, 1, width)
    assert vesk.decompress(packed) == bytes(memoryview(data).cast("B"))
    out = io.BytesIO()
    with vesk.open(out, "wb", ints=ints) as f:
        f.write(data)
    # ints=True has no data to look at when the file is opened: 4 bytes.
    assert out.getvalue()[6] == (0 if ints is True else width)


@pytest.mark.parametrize("ints,data,error,message", [
    (np.float64, b"x" * 16, ValueError, "float64 is not an integer dtype"),
    (object, b"x" * 16, ValueError, "object is not an integer dtype"),
    (">i8", b"x" * 16, ValueError, "big-endian"),
    (np.int8, b"x" * 16, ValueError, "int8'>: integers of width 1: the widths are 2, 4 and 8"),
    (True, np.zeros(4, np.float32), ValueError, "float32 is not an integer dtype"),
    (True, np.zeros(4, ">u2"), ValueError, "big-endian"),
    (True, array.array("d", [1.0]), ValueError, "'d' items"),
    (3, b"x" * 16, ValueError, "^integers of width 3: the widths are 2, 4 and 8 bytes$"),
    ("no such dtype", b"x" * 16, TypeError, "ints must be"),
    (2.0, b"x" * 16, TypeError, "ints must be"),
])
def test_ints_that_do_not_fit_are_refused(ints, data, error, message):
    with pytest.raises(error, match=message):
        vesk.compress(data, ints=ints)
    if isinstance(data, bytes):
        with pytest.raises(error, match=message):
            vesk.open(io.BytesIO(), "wb", ints=ints)


# Each width, monotone and noisy, with bytes past the last whole value, in
# more than one block: back exactly, in whole and from a seek. On monotone
# series the filter of the width is smaller than the 32-bit one on the same
# bytes (on noise around zero, whose differences flip sign, neither is).
@pytest.mark.parametrize("dtype", [np.int16, np.uint16, np.int64, np.uint64])
@pytest.mark.parametrize("kind", ["monotone", "noisy"])
def test_each_width_round_trips(dtype, kind):
    n = (MiB + 4096) // np.dtype(dtype).itemsize
    if kind == "monotone":
        values = rising(dtype, n)
    else:
        rng = np.random.default_rng(3)
        wave = np.sin(np.arange(n) / 500) * 3000 + rng.normal(0, 30, n)
        values = (wave + (0 if np.iinfo(dtype).min < 0 else 10_000)).astype(dtype)
    data = values.tobytes() + b"\x07\x07\x07"
    packed = vesk.compress(data, ints=np.dtype(dtype), block_size=MiB, transform="always")
    assert vesk.decompress(packed) == data
    with vesk.open(io.BytesIO(packed)) as f:
        f.seek(len(data) - 1000)
        assert f.read() == data[-1000:]
    if kind == "monotone":
        words = vesk.compress(data, ints=True, block_size=MiB, transform="always")
        assert len(packed) < len(words)


@pytest.mark.parametrize("options", [
    {"level": "3"}, {"level": True}, {"level": 3.0}, {"transform": 1}, {"block_size": 1.5},
])
def test_option_types(options):
    with pytest.raises(TypeError):
        vesk.compress(b"x", **options)


def test_extreme_valid_options_are_taken(tmp_path):
    data = make_text(100_000, seed=3)
    for options in [{"level": 22}, {"level": -5}, {"threads": 256}, {"block_size": MiB},
                    {"block_size": 128 * MiB}, {"max_entries": 0}, {"sample_bytes": 0}]:
        assert vesk.decompress(vesk.compress(data, **options)) == data, options


def test_reading_options_mistakes(tmp_path):
    packed = vesk.compress(b"abc")
    with pytest.raises(ValueError) as caught:
        vesk.decompress(packed, threads=257)
    assert not isinstance(caught.value, vesk.ContainerError)
    with pytest.raises(TypeError):
        vesk.open(io.BytesIO(packed), "rb", level=3)
    with pytest.raises(TypeError):
        vesk.open(io.BytesIO(), "wb", max_output_size=3)
    with pytest.raises(ValueError):
        vesk.decompress(packed, max_output_size=-1)


@pytest.fixture(scope="module")
def three_blocks() -> tuple:
    data = make_text(3 * MiB + 100, seed=5)
    return data, vesk.compress(data, block_size=MiB)


def read_all(packed: bytes, **options) -> bytes:
    with vesk.open(io.BytesIO(packed), **options) as f:
        return f.read()


@pytest.mark.parametrize("read", [vesk.decompress, read_all])
def test_max_output_size(three_blocks, read):
    data, packed = three_blocks
    assert read(packed, max_output_size=len(data)) == data
    assert read(packed, max_output_size=0) == data  # no limit
    for limit in (len(data) - 1, MiB, 1):
        with pytest.raises(vesk.ContainerError) as caught:
            read(packed, max_output_size=limit)
        assert caught.value.kind == "limit"
        assert caught.value.status == vesk.Status.OUTPUT_TOO_SMALL


def test_memory_limit_refuses_before_decoding(three_blocks):
    data, packed = three_blocks
    with pytest.raises(vesk.ContainerError) as caught:
        vesk.decompress(packed, memory_limit=MiB)
    assert caught.value.kind == "limit"
    assert "memory" in str(caught.value)
    # Enough for one worker is enough: fewer workers, same bytes.
    assert vesk.decompress(packed, memory_limit=24 * MiB, threads=4) == data
    with pytest.raises(vesk.ContainerError) as caught:
        with vesk.open(io.BytesIO(packed), memory_limit=MiB) as f:
            f.read(1)
    assert caught.value.kind == "limit"


def test_container_errors_carry_a_status(three_blocks):
    _, packed = three_blocks
    assert vesk.ContainerError.status == vesk.Status.MALFORMED_INPUT
    for damaged in [b"not a container", packed[:100], packed[:-1] + b"\x00", packed + b"!"]:
        with pytest.raises(vesk.ContainerError) as caught:
            vesk.decompress(damaged)
        assert caught.value.status == vesk.Status.MALFORMED_INPUT
        assert caught.value.kind in ("not_container", "truncated", "corrupt")
