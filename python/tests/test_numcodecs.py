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
