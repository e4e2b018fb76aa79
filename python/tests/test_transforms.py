import array
import inspect
import re
from pathlib import Path

import numpy as np
import pytest
import zstandard
from hypothesis import given
from hypothesis import strategies as st

import vesk

WORDS = [b"list_node", b"struct", b"value_", b"_x1", b"ab", b"\xff", b"\xfe", b" ", b"\n", b"(",
         b"identifier" * 6 + b"abcd", b"Value_"]
texts = st.one_of(st.binary(max_size=3000),
                  st.lists(st.sampled_from(WORDS), max_size=600).map(b"".join))
encode_options = st.fixed_dictionaries({
    "max_entries": st.sampled_from([0, 1, 5, 254, 10**6]),
    "sample_bytes": st.sampled_from([0, 1, 64, 10**9]),
})


def pieces(data: bytes, cuts: list[int]) -> list[bytes]:
    bounds = sorted({0, len(data), *(c % (len(data) + 1) for c in cuts)})
    return [data[a:b] for a, b in zip(bounds, bounds[1:])]


@given(texts, encode_options, st.lists(st.integers(min_value=0), max_size=12),
       st.integers(min_value=1, max_value=300))
def test_every_decoder_gives_the_text_back(text, options, cuts, chunk_size):
    stream = vesk.encode(text, **options)
    assert len(stream) <= len(text) + 6 + text.count(b"\xff")
    assert vesk.decode(stream, len(text)) == text

    main, index = vesk.split_channels(stream)
    assert vesk.decode_channels(main, index, len(text)) == text

    frame = zstandard.ZstdCompressor().compress(stream)
    assert vesk.zstd_decode(frame, len(stream), len(text), chunk_size=chunk_size) == text

    with vesk.StreamDecoder(len(text)) as decoder:
        got = b""
        for piece in pieces(stream, cuts):
            got += decoder.update(piece)
            # Text comes out as soon as the stream has given it.
            assert got == text[:len(got)] and decoder.decoded == len(got)
        decoder.finish()
    assert got == text


@given(st.binary(max_size=4099))
def test_delta_transpose_round_trip_and_layout(data):
    planes = vesk.delta_transpose(data)
    assert len(planes) == len(data)
    assert vesk.inverse_delta_transpose(planes) == data
    words = np.frombuffer(data, dtype="<u4", count=len(data) // 4)
    diffs = np.diff(words, prepend=np.uint32(0)).astype("<u4")
    assert planes == diffs.view(np.uint8).reshape(-1, 4).T.tobytes() + data[len(words) * 4:]


@pytest.mark.parametrize("dtype", [np.int32, np.uint32, np.float32])
def test_numpy_arrays_in_and_out(dtype):
    values = (np.arange(5000) * 3 - 7000).astype(dtype)
    planes = vesk.delta_transpose(values)
    back = np.empty_like(values)
    assert vesk.inverse_delta_transpose(planes, out=back) == values.nbytes
    np.testing.assert_array_equal(back, values)


def input_kinds(data: bytes):
    padded = b"xyz" + data + b"pq"
    return {
        "bytes": data,
        "bytearray": bytearray(data),
        "memoryview slice": memoryview(padded)[3:3 + len(data)],
        "numpy uint8": np.frombuffer(data, dtype=np.uint8),
        "array": array.array("B", data),
    }


@pytest.mark.parametrize("kind", list(input_kinds(b"")))
def test_every_buffer_kind_is_read(text, kind):
    sample = text[:20000]
    stream = vesk.encode(input_kinds(sample)[kind])
    assert stream == vesk.encode(sample)
    main, index = vesk.split_channels(input_kinds(stream)[kind])
    assert vesk.decode(input_kinds(stream)[kind], len(sample)) == sample
    assert vesk.decode_channels(input_kinds(main)[kind], input_kinds(index)[kind],
                                len(sample)) == sample
    assert vesk.StreamDecoder(len(sample)).update(input_kinds(stream)[kind]) == sample
    assert vesk.inverse_delta_transpose(vesk.delta_transpose(input_kinds(sample)[kind])) == sample


def writable_kinds(size: int):
    return {
        "bytearray": bytearray(size),
        "memoryview slice": memoryview(bytearray(size + 5))[5:],
        "numpy uint8": np.zeros(size, dtype=np.uint8),
    }


@pytest.mark.parametrize("kind", list(writable_kinds(0)))
def test_out_receives_the_result(text, kind):
    sample = text[:30000]
    stream = vesk.encode(sample)
    main, index = vesk.split_channels(stream)
    frame = zstandard.ZstdCompressor().compress(stream)
    calls = {
        "encode": (lambda out: vesk.encode(sample, out=out), len(stream), stream),
        "decode": (lambda out: vesk.decode(stream, len(sample), out=out), len(sample), sample),
        "decode_channels": (lambda out: vesk.decode_channels(main, index, len(sample), out=out),
                            len(sample), sample),
        "zstd_decode": (lambda out: vesk.zstd_decode(frame, len(stream), len(sample), out=out),
                        len(sample), sample),
        "delta_transpose": (lambda out: vesk.delta_transpose(sample, out=out), len(sample),
                            vesk.delta_transpose(sample)),
        "inverse_delta_transpose": (lambda out: vesk.inverse_delta_transpose(sample, out=out),
                                    len(sample), vesk.inverse_delta_transpose(sample)),
    }
    for name, (call, size, expected) in calls.items():
        # One spare byte: out may be larger than the result, which fills its start.
        out = writable_kinds(size + 1)[kind]
        assert call(out) == size, name
        assert bytes(out[:size]) == expected, name


def test_read_only_out_is_a_type_error(text):
    stream = vesk.encode(text)
    frozen = np.zeros(len(text), dtype=np.uint8)
    frozen.flags.writeable = False
    for out in [bytes(len(text)), memoryview(bytes(len(text))), frozen]:
        with pytest.raises(TypeError):
            vesk.decode(stream, len(text), out=out)
        with pytest.raises(TypeError):
            vesk.delta_transpose(text, out=out)
        with pytest.raises(TypeError):
            vesk.encode(text, out=out)


def test_out_too_small_or_overlapping(text):
    stream = vesk.encode(text)
    main, index = vesk.split_channels(stream)
    short = bytearray(len(text) - 1)
    for call in [lambda out: vesk.decode(stream, len(text), out=out),
                 lambda out: vesk.decode_channels(main, index, len(text), out=out),
                 lambda out: vesk.delta_transpose(text, out=out)]:
        with pytest.raises(ValueError, match="out holds"):
            call(short)
    shared = bytearray(2 * len(text))
    shared[:len(text)] = text
    view = memoryview(shared)
    with pytest.raises(ValueError, match="overlap"):
        vesk.delta_transpose(view[:len(text)], out=view[len(text) // 2:])
    with pytest.raises(ValueError, match="overlap"):
        vesk.encode(view[:len(text)], out=view[10:])
    # Apart is fine, even inside one buffer.
    assert vesk.delta_transpose(view[:len(text)], out=view[len(text):]) == len(text)


def test_encode_into_a_small_out_raises_output_too_small(text):
    stream = vesk.encode(text)
    out = bytearray(b"\x55" * (len(stream) - 1))
    with pytest.raises(vesk.OutputTooSmallError) as caught:
        vesk.encode(text, out=out)
    assert caught.value.status == vesk.Status.OUTPUT_TOO_SMALL
    assert out == b"\x55" * (len(stream) - 1)
    exact = bytearray(len(stream))
    assert vesk.encode(text, out=exact) == len(stream) and exact == stream


def damaged(frame: bytes) -> bytes:
    middle = len(frame) // 2
    return frame[:middle] + bytes([frame[middle] ^ 0x5A]) + frame[middle + 1:]


def test_library_statuses_become_exceptions(text):
    stream = vesk.encode(text)
    main, index = vesk.split_channels(stream)
    frame = zstandard.ZstdCompressor(write_checksum=True).compress(stream)
    malformed = vesk.Status.MALFORMED_INPUT
    cases = [
        (lambda: vesk.decode(b"STX1\x00\x01\x02ab", 0), malformed),
        (lambda: vesk.decode(stream, len(text) - 1), malformed),
        (lambda: vesk.decode(stream[:-1], len(text)), malformed),
        (lambda: vesk.split_channels(b"STX"), malformed),
        (lambda: vesk.decode_channels(main, index[:-1], len(text)), malformed),
        (lambda: vesk.zstd_decode(frame, len(stream) + 1, len(text)), malformed),
        (lambda: vesk.zstd_decode(frame, len(stream), len(text) + 1), malformed),
        (lambda: vesk.zstd_decode(damaged(frame), len(stream), len(text)),
         vesk.Status.DECOMPRESSOR_FAILED),
        (lambda: vesk.zstd_decode(b"not a frame at all", 10, 10), vesk.Status.DECOMPRESSOR_FAILED),
    ]
    for call, status in cases:
        with pytest.raises(vesk.Error) as caught:
            call()
        assert caught.value.status == status
        expected = (vesk.MalformedInputError if status == malformed else vesk.DecompressorError)
        assert type(caught.value) is expected
    assert issubclass(vesk.MalformedInputError, ValueError)


def test_stream_decoder_failures(text):
    stream = vesk.encode(text)
    with vesk.StreamDecoder(len(text)) as decoder:
        with pytest.raises(vesk.MalformedInputError):
            decoder.finish()  # no header yet; changes nothing
        half = len(stream) // 2
        assert decoder.update(stream[:half])
        with pytest.raises(vesk.MalformedInputError):
            decoder.finish()
        with pytest.raises(vesk.MalformedInputError):
            decoder.update(b"\xff\xff")
        with pytest.raises(vesk.MalformedInputError):  # a failed decoder stays failed
            decoder.update(stream[half:])
    assert decoder.closed
    with pytest.raises(ValueError, match="closed"):
        decoder.update(b"")
    decoder.close()  # again: nothing happens

    # Text beyond text_len is refused as it arrives.
    with vesk.StreamDecoder(10) as decoder, pytest.raises(vesk.MalformedInputError):
        decoder.update(vesk.encode(b"x" * 11))
    with vesk.StreamDecoder(0) as decoder:
        assert decoder.update(b"STX1\x00\x00") == b""
        decoder.finish()


@pytest.mark.parametrize("call, error", [
    (lambda s, n: vesk.decode(s, -1), ValueError),
    (lambda s, n: vesk.decode(s, 2**64), ValueError),
    (lambda s, n: vesk.decode(s, "5"), TypeError),
    (lambda s, n: vesk.decode(s, 5.0), TypeError),
    (lambda s, n: vesk.decode("text", n), TypeError),
    (lambda s, n: vesk.encode(s, max_entries=-1), ValueError),
    (lambda s, n: vesk.encode(np.arange(8)[::2]), TypeError),  # not contiguous
    (lambda s, n: vesk.zstd_decode(b"", 1, 1, chunk_size=0), ValueError),
    (lambda s, n: vesk.zstd_decode(b"", 1, 1, chunk_size=2**24 + 1), ValueError),
    (lambda s, n: vesk.StreamDecoder(-5), ValueError),
    (lambda s, n: vesk.StreamDecoder(n).update("text"), TypeError),
])
def test_argument_mistakes(text, call, error):
    with pytest.raises(error):
        call(vesk.encode(text), len(text))


def test_chunk_size_limits_are_inclusive(text):
    stream = vesk.encode(text[:5000])
    frame = zstandard.ZstdCompressor().compress(stream)
    for chunk_size in (1, 2**24):
        assert vesk.zstd_decode(frame, len(stream), 5000, chunk_size=chunk_size) == text[:5000]


def test_lengths_no_buffer_can_have_raise_instead_of_ending_the_process(text):
    stream = vesk.encode(text)
    main, index = vesk.split_channels(stream)
    sized = zstandard.ZstdCompressor().compress(stream)
    unsized = zstandard.ZstdCompressor(write_content_size=False).compressobj()
    unsized = unsized.compress(stream) + unsized.flush()
    for huge in (2**40, 2**62, 2**63, 2**64 - 1):
        with pytest.raises(vesk.MalformedInputError):
            vesk.decode(stream, huge)
        with pytest.raises(vesk.MalformedInputError):
            vesk.decode_channels(main, index, huge)
        with pytest.raises(vesk.MalformedInputError):
            vesk.zstd_decode(sized, len(stream), huge)
        with pytest.raises(vesk.MalformedInputError):
            vesk.zstd_decode(sized, huge, huge)
    # With no content size in the frame, only the allocation can say no.
    for stx_len, text_len in [(2**58, 2**62), (2**62, 2**63), (2**64 - 1, 2**64 - 1)]:
        with pytest.raises(MemoryError):
            vesk.zstd_decode(unsized, stx_len, text_len)
    for huge in (2**62, 2**63, 2**64 - 1):
        with pytest.raises(MemoryError):
            vesk.StreamDecoder(huge)


def test_empty_inputs():
    assert vesk.decode(vesk.encode(b""), 0) == b""
    assert vesk.delta_transpose(b"") == b"" and vesk.inverse_delta_transpose(bytearray()) == b""
    assert vesk.split_channels(b"STX1\x00\x00") == (b"STX1\x00\x00", b"")
    assert vesk.decode_channels(b"STX1\x00\x00", b"", 0, out=bytearray()) == 0


def test_documented():
    names = [n for n in vesk.__all__ if n != "__version__"]
    for name in names:
        doc = getattr(vesk, name).__doc__
        assert doc and len(doc) > 40, name
    for name in ["update", "finish", "close"]:
        assert getattr(vesk.StreamDecoder, name).__doc__
    assert str(inspect.signature(vesk.decode)) == "(stream, text_len, *, out=None)"


def test_version_is_the_headers():
    header = (Path(__file__).parents[2] / "include" / "vesk_native.h").read_text()
    parts = [re.search(rf"VESK_NATIVE_VERSION_{p} (\d+)", header)[1]
             for p in ("MAJOR", "MINOR", "PATCH")]
    assert vesk.__version__ == ".".join(parts)
