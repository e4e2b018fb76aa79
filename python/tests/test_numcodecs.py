import subprocess
import sys

import numcodecs
import numpy as np
import pytest
import zarr
from hypothesis import given
from hypothesis import strategies as st

import vesk
from vesk.numcodecs import DeltaTranspose, StructuredText


def test_registry_finds_the_codecs_through_the_entry_point():
    # A fresh interpreter that never imported vesk: only the entry point can
    # tell numcodecs where the codecs are.
    script = ("import numcodecs\n"
              "for config in ({'id': 'vesk_delta_transpose'},\n"
              "               {'id': 'vesk_structured_text', 'max_entries': 7}):\n"
              "    print(repr(numcodecs.get_codec(config)))\n")
    found = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                           check=True).stdout.split()
    assert found == ["DeltaTranspose()", "StructuredText(max_entries=7,", "sample_bytes=0)"]


@pytest.mark.parametrize("codec", [DeltaTranspose(), StructuredText(max_entries=3),
                                   StructuredText(sample_bytes=100)])
def test_config_round_trip(codec):
    config = codec.get_config()
    assert numcodecs.get_codec(config) == codec


arrays = st.one_of(
    st.lists(st.integers(-2**31, 2**31 - 1), max_size=500).map(lambda v: np.array(v, np.int32)),
    st.lists(st.floats(width=32, allow_nan=False), max_size=500).map(
        lambda v: np.array(v, np.float32)),
    st.binary(max_size=2000).map(lambda b: np.frombuffer(b, np.uint8)),
)


@given(arrays, st.sampled_from([DeltaTranspose(), StructuredText()]))
def test_codecs_round_trip(array, codec):
    encoded = codec.encode(array)
    assert np.frombuffer(codec.decode(encoded), array.dtype).tobytes() == array.tobytes()
    out = np.empty_like(array)
    assert codec.decode(encoded, out=out) is out
    np.testing.assert_array_equal(out, array)


def test_decode_checks_its_input_and_out(text):
    codec = StructuredText()
    encoded = codec.encode(np.frombuffer(text, np.uint8))
    with pytest.raises(ValueError, match="out holds"):
        codec.decode(encoded, out=np.empty(len(text) - 1, np.uint8))
    with pytest.raises(ValueError, match="out holds"):
        DeltaTranspose().decode(b"12345678", out=np.empty(1, np.int32))
    for bad in [b"", b"\x05\x00", encoded[:-1], encoded[:8] + b"STX2" + encoded[12:]]:
        with pytest.raises(vesk.MalformedInputError):
            codec.decode(bad)


def test_fortran_ordered_input():
    values = np.arange(120, dtype=np.int32).reshape(10, 12, order="F")
    codec = DeltaTranspose()
    back = codec.decode(codec.encode(values), out=np.empty((10, 12), np.int32, order="F"))
    np.testing.assert_array_equal(back, values)


def test_zarr_round_trip_and_sizes():
    rng = np.random.default_rng(5)
    values = np.cumsum(rng.integers(0, 50, size=1_000_000)).astype(np.int32)
    zstd = numcodecs.Zstd(level=3)
    stores = {
        "vesk": zarr.array(values, chunks=100_000, filters=[DeltaTranspose()], compressor=zstd),
        "zstd": zarr.array(values, chunks=100_000, compressor=zstd),
        "shuffle": zarr.array(values, chunks=100_000, filters=[numcodecs.Shuffle(4)],
                              compressor=zstd),
    }
    np.testing.assert_array_equal(stores["vesk"][:], values)
    np.testing.assert_array_equal(stores["vesk"][12345:23456], values[12345:23456])
    sizes = {name: array.nbytes_stored for name, array in stores.items()}
    assert sizes["vesk"] < min(sizes["shuffle"], sizes["zstd"])

    # The filter's configuration is stored with the array and read back.
    text_store = zarr.array(np.frombuffer(b"key_name=value_name;" * 5000, np.uint8),
                            chunks=30000, filters=[StructuredText(max_entries=9)],
                            compressor=zstd)
    reopened = zarr.open_array(text_store.store)
    assert reopened.filters == [StructuredText(max_entries=9)]
    assert reopened[:].tobytes() == b"key_name=value_name;" * 5000


def _series(dtype, kind, n=200_000):
    # Monotone values passing a carry out of the low bytes (or word), or a
    # slow wave with noise, around zero where the type is signed.
    rng = np.random.default_rng(17)
    info = np.iinfo(dtype)
    low = info.min // 2 if info.min < 0 else info.max // 3
    if kind == "monotone":
        return (low + np.cumsum(rng.integers(0, 4, size=n)) * (info.bits - 13)).astype(dtype)
    # (A wave spanning most of a 64-bit range has differences as wide as the
    # values: no filter helps, and this one is 0.03% larger than Delta+Shuffle
    # there; docs/PERFORMANCE.md.)
    shape = np.sin(np.linspace(0, 60, n)) * min(info.max // 4, 10**9)
    return (shape + rng.normal(0, 40, size=n) + (0 if info.min < 0 else info.max // 2)).astype(dtype)


@pytest.mark.parametrize("dtype", [np.int16, np.uint16, np.int64, np.uint64])
@pytest.mark.parametrize("kind", ["monotone", "noisy"])
def test_each_width_in_zarr_is_exact_and_no_larger_than_delta_shuffle(dtype, kind):
    values = _series(dtype, kind)
    zstd = numcodecs.Zstd(level=3)
    width = np.dtype(dtype).itemsize
    stores = {
        "vesk": zarr.array(values, chunks=50_000, filters=[DeltaTranspose(dtype=dtype)],
                           compressor=zstd),
        "delta_shuffle": zarr.array(values, chunks=50_000,
                                    filters=[numcodecs.Delta(dtype), numcodecs.Shuffle(width)],
                                    compressor=zstd),
        # The 4-byte filter on 2- or 8-byte values: what the width is for.
        "words": zarr.array(values, chunks=50_000, filters=[DeltaTranspose()], compressor=zstd),
    }
    np.testing.assert_array_equal(stores["vesk"][:], values)
    np.testing.assert_array_equal(stores["vesk"][777:60_001], values[777:60_001])
    assert zarr.open_array(stores["vesk"].store).filters == [DeltaTranspose(dtype=dtype)]
    sizes = {name: array.nbytes_stored for name, array in stores.items()}
    assert sizes["vesk"] <= sizes["delta_shuffle"], sizes
    assert sizes["vesk"] < sizes["words"], sizes


wide_arrays = st.one_of(
    st.lists(st.integers(-2**15, 2**15 - 1), max_size=500).map(lambda v: np.array(v, np.int16)),
    st.lists(st.integers(0, 2**64 - 1), max_size=300).map(lambda v: np.array(v, np.uint64)),
    st.lists(st.integers(-2**63, 2**63 - 1), max_size=300).map(lambda v: np.array(v, np.int64)),
)


@given(wide_arrays)
def test_each_width_round_trips(array):
    codec = DeltaTranspose(dtype=array.dtype)
    encoded = codec.encode(array)
    out = np.empty_like(array)
    assert codec.decode(encoded, out=out) is out
    np.testing.assert_array_equal(out, array)


@given(st.binary(max_size=100), st.sampled_from([2, 4, 8]))
def test_trailing_bytes_are_kept_at_every_width(data, width):
    encoded = vesk.delta_transpose(data, width=width)
    tail = len(data) % width
    assert encoded[len(data) - tail:] == data[len(data) - tail:]
    assert vesk.inverse_delta_transpose(encoded, width=width) == data


# 0xFFFFFFFF then 0x1_00000001 and two trailing bytes: the low word wraps,
# so the 64-bit difference of 2 borrows the high word's step of one; the
# earlier 8-byte filter kept the step in a plane of high words.
EIGHT = bytes.fromhex("ffffffff00000000" "0100000001000000" "1122")
EIGHT_PLANES = bytes.fromhex("ff02" "ff00" "ff00" "ff00" "0000" "0000" "0000" "0000" "1122")
EIGHT_SPLIT_PLANES = bytes.fromhex("ff02ff00ff00ff00" "0001000000000000" "1122")


def test_dtype_config_round_trips_and_old_configs_read_as_written():
    values = np.arange(0, 5000 * 7, 7, dtype=np.int64)
    for codec in (DeltaTranspose(dtype="int64"), DeltaTranspose(dtype="<u2"),
                  DeltaTranspose(dtype=np.float32), DeltaTranspose(dtype="<i8", borrow=False)):
        assert numcodecs.get_codec(codec.get_config()) == codec
    assert DeltaTranspose(dtype="<i8").get_config()["borrow"] is True
    new = numcodecs.get_codec(DeltaTranspose(dtype="<i8").get_config())
    assert new.encode(EIGHT) == vesk.delta_transpose(EIGHT, width=8) == EIGHT_PLANES
    # An 8-byte config from before the borrow reads and writes as it did.
    wide = numcodecs.get_codec({"id": "vesk_delta_transpose", "dtype": "<i8"})
    assert wide.encode(EIGHT) == EIGHT_SPLIT_PLANES
    assert wide.decode(EIGHT_SPLIT_PLANES) == EIGHT
    out = np.empty(len(EIGHT), np.uint8)
    assert wide.decode(EIGHT_SPLIT_PLANES, out=out) is out and out.tobytes() == EIGHT
    series = np.arange(2**32 - 5000, 2**32 + 5000, 3, dtype=np.uint64)
    assert np.frombuffer(wide.decode(wide.encode(series)), np.uint64).tolist() == series.tolist()
    # A config written before widths existed reads as 32-bit words, and has
    # the same config again.
    old = numcodecs.get_codec({"id": "vesk_delta_transpose"})
    assert old.get_config() == {"id": "vesk_delta_transpose"}
    assert old.encode(values) == vesk.delta_transpose(values)
    assert old.encode(values) != wide.encode(values)


@pytest.mark.parametrize("dtype,message", [
    (np.float64, "float64 is not supported"),
    (np.float16, "float16 is not supported"),
    (np.int8, "int8: integers of width 1: the widths are 2, 4 and 8 bytes"),
    (object, "object is not supported"),
    (">i8", "big-endian"),
    ("not a dtype", "not a dtype"),
])
def test_dtypes_the_filter_cannot_take_are_refused(dtype, message):
    with pytest.raises(ValueError, match=message):
        DeltaTranspose(dtype=dtype)


def test_functions_refuse_other_widths():
    for width in (0, 1, 3, 16):
        message = f"integers of width {width}: the widths are 2, 4 and 8 bytes"
        with pytest.raises(ValueError, match=message):
            vesk.delta_transpose(b"12345678", width=width)
        with pytest.raises(ValueError, match=message):
            vesk.inverse_delta_transpose(b"12345678", width=width)
