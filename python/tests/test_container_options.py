"""The container's options as the package takes them: the defaults are the vesk
command's, the container itself checks every option, and its limits on reading
reach Python as ContainerError of kind "limit"."""

import io
import os
import subprocess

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


@pytest.mark.skipif(not os.environ.get("VESK"), reason="set VESK to the vesk command")
def test_same_bytes_as_the_command(big_text, tmp_path):
    path = tmp_path / "text"
    path.write_bytes(big_text)
    tool = subprocess.run([os.environ["VESK"], "-q", "-c", str(path)], capture_output=True,
                          check=True).stdout
    assert tool == vesk.compress(big_text)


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
