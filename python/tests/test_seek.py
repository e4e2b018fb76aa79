"""VeskFile.seek and tell: any range of a multi-block container, read through
the index, against the same calls on io.BytesIO of the original."""
import io
import os
import sys
import threading

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import vesk
from conftest import make_text

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "support"))
from container_bytes import block_spans  # noqa: E402

MiB = 1 << 20
DATA = make_text(4 * MiB + 4321, seed=5)
PACKED = {"text": vesk.compress(DATA, block_size=MiB),
          "ints": vesk.compress(DATA, block_size=MiB, ints=True)}


@pytest.fixture(scope="module")
def paths(tmp_path_factory):
    root = tmp_path_factory.mktemp("seek")
    out = {}
    for mode, packed in PACKED.items():
        out[mode] = root / f"{mode}.vesk"
        out[mode].write_bytes(packed)
    return out


def opened(how, paths, mode="text"):
    if how == "path":
        return vesk.open(paths[mode])
    if how == "file object":
        return vesk.open(open(paths[mode], "rb"))
    return vesk.open(io.BytesIO(PACKED[mode]))


SIZE = len(DATA)
positions = st.one_of(st.integers(0, SIZE + 10),
                      st.sampled_from([0, MiB - 1, MiB, 2 * MiB + 1, SIZE - 1, SIZE]))
calls = st.one_of(
    st.tuples(st.just("seek"), positions, st.just(io.SEEK_SET)),
    st.tuples(st.just("seek"), st.integers(-2 * MiB, 2 * MiB), st.just(io.SEEK_CUR)),
    st.tuples(st.just("seek"), st.integers(-SIZE, 10), st.just(io.SEEK_END)),
    st.tuples(st.sampled_from(["read", "read1", "readinto"]),
              st.one_of(st.integers(0, 3 * MiB // 2), st.just(-1)), st.none()),
    st.tuples(st.just("readline"), st.integers(-1, 100), st.none()),
)


def check(f, model, call):
    """One call on both; read1 may stop at a block's end, so it is held to
    the bytes it gave."""
    name, n, whence = call
    if name == "seek":
        start = {io.SEEK_SET: 0, io.SEEK_CUR: model.tell(), io.SEEK_END: SIZE}[whence]
        if start + n < 0:
            with pytest.raises(ValueError, match="negative seek position"):
                f.seek(n, whence)
            return
        assert f.seek(n, whence) == model.seek(n, whence)
    elif name == "read1":
        got = f.read1(n)
        assert got == model.read(len(got))
        assert got or n == 0 or model.tell() >= SIZE
    elif name == "readinto":
        ours, theirs = bytearray(max(n, 0)), bytearray(max(n, 0))
        assert f.readinto(ours) == model.readinto(theirs) and ours == theirs
    else:
        assert getattr(f, name)(n) == getattr(model, name)(n)


def run_script(f, script):
    model = io.BytesIO(DATA)
    assert f.seekable()
    for call in script:
        check(f, model, call)
        assert f.tell() == model.tell(), call


# Sequences that random ones rarely hit: a block at hand, then a seek just
# past it, or a read straight into the caller's buffer after it.
SCRIPTS = [
    [("read", 10, None), ("seek", MiB + 100, io.SEEK_SET), ("read", 50, None)],
    [("read", MiB + 10, None), ("readinto", 2 * MiB, None), ("read", 10, None)],
    [("read1", -1, None), ("seek", 0, io.SEEK_CUR), ("readinto", 100, None)],
    [("seek", -5, io.SEEK_END), ("read", 10, None), ("seek", -MiB, io.SEEK_CUR),
     ("readline", -1, None), ("readinto", MiB, None)],
    [("seek", SIZE + 3, io.SEEK_SET), ("read", -1, None), ("seek", 0, io.SEEK_SET),
     ("read", 3 * MiB, None)],
]


@pytest.mark.parametrize("how", ["path", "file object", "BytesIO"])
def test_sequences_of_calls_read_like_the_original(paths, how):
    for script in SCRIPTS:
        with opened(how, paths) as f:
            run_script(f, script)


@pytest.mark.parametrize("how", ["path", "BytesIO"])
@settings(max_examples=60)
@given(script=st.lists(calls, min_size=1, max_size=10))
def test_any_sequence_of_calls_reads_like_the_original(paths, how, script):
    with opened(how, paths) as f:
        run_script(f, script)


@pytest.mark.parametrize("mode", ["text", "ints"])
def test_edges_and_block_boundaries(paths, mode):
    ranges = [(0, 0), (0, 10), (MiB - 3, 6), (MiB, MiB), (2 * MiB - 1, 2 * MiB + 2),
              (SIZE - 1, 10), (SIZE, 5), (SIZE + 7, 5), (5, SIZE)]
    with vesk.open(paths[mode]) as f:
        for start, length in ranges:
            assert f.seek(start) == start
            assert f.read(length) == DATA[start:start + length], (start, length)
            assert f.tell() == start + len(DATA[start:start + length]) or start > SIZE
        # Back to the start and through to the end, in order.
        f.seek(-SIZE, io.SEEK_END)
        assert f.read() == DATA
        assert f.seek(0, io.SEEK_END) == SIZE


class CountingFile(io.RawIOBase):
    """A seekable file object that counts the bytes read from it."""

    def __init__(self, data):
        self.inner = io.BytesIO(data)
        self.given = 0

    def readable(self):
        return True

    def seekable(self):
        return True

    def seek(self, offset, whence=io.SEEK_SET):
        return self.inner.seek(offset, whence)

    def readinto(self, buffer):
        n = self.inner.readinto(buffer)
        self.given += n
        return n


def stored_blocks(packed):
    """Each block's stored bytes, header and frame."""
    return [stored for _, stored in block_spans(packed)]


def test_a_read_decodes_only_the_blocks_it_touches():
    sizes = stored_blocks(PACKED["text"])
    assert len(sizes) == 5
    source = CountingFile(PACKED["text"])
    with vesk.open(source) as f:
        f.seek(-1024, io.SEEK_END)
        assert f.read() == DATA[-1024:]
        # The header, the index (a few hundred bytes) and the last block.
        assert sizes[-1] <= source.given < sizes[-1] + 1024, source.given
        before = source.given
        f.seek(MiB - 10)
        assert f.read(20) == DATA[MiB - 10:MiB + 10]
        assert source.given - before == sizes[0] + sizes[1]


def test_a_container_after_other_bytes_in_a_file_object():
    for tail in (b"", b"more after"):
        f = io.BytesIO(b"preamble" + PACKED["text"] + tail)
        f.seek(8)
        with vesk.open(f) as v:
            if tail:  # the container must end the file, read through or at random
                with pytest.raises(vesk.ContainerError, match="footer"):
                    v.seek(3 * MiB - 2)
            else:
                v.seek(3 * MiB - 2)
                assert v.read(4) == DATA[3 * MiB - 2:3 * MiB + 2]


def test_a_damaged_block_fails_only_the_reads_that_touch_it(tmp_path):
    packed = bytearray(PACKED["text"])
    packed[len(packed) // 3] ^= 0x10  # inside block 1's frame
    with vesk.open(io.BytesIO(bytes(packed))) as f:
        f.seek(MiB + 5)
        with pytest.raises(vesk.ContainerError, match="block 1: "):
            f.read(10)
        f.seek(3 * MiB)
        assert f.read(10) == DATA[3 * MiB:3 * MiB + 10]


class Unseekable(io.RawIOBase):
    def __init__(self, data):
        self.inner = io.BytesIO(data)

    def readable(self):
        return True

    def readinto(self, buffer):
        return self.inner.readinto(buffer)


def test_what_cannot_seek_says_so(tmp_path):
    small = vesk.compress(DATA[:20000])
    read_end, write_end = os.pipe()
    writer = threading.Thread(target=lambda: (os.write(write_end, small), os.close(write_end)))
    writer.start()
    try:
        with open(read_end, "rb", buffering=0) as pipe:
            cases = [vesk.open(pipe), vesk.open(Unseekable(small)),
                     vesk.open(tmp_path / "out.vesk", "wb")]
            for f in cases:
                with f:
                    assert not f.seekable()
                    with pytest.raises(io.UnsupportedOperation,
                                       match="cannot seek|not open for reading"):
                        f.seek(0)
                    if f.readable():
                        assert f.read(10) == DATA[:10] and f.tell() == 10
    finally:
        writer.join()


@pytest.mark.parametrize("how", ["path", "file object", "BytesIO"])
def test_lines_across_blocks_and_after_a_seek(paths, how):
    # Lines cross the 1 MiB block boundaries; iteration, readlines and next()
    # share one position with the other calls.
    lines = io.BytesIO(DATA).readlines()
    with opened(how, paths) as f:
        assert list(f) == lines
    with opened(how, paths) as f:
        first = next(f)
        assert first == lines[0] and f.tell() == len(first)
        f.seek(MiB - 3)
        model = io.BytesIO(DATA)
        model.seek(MiB - 3)
        assert [next(f) for _ in range(3)] == [model.readline() for _ in range(3)]
        assert f.read(7) == model.read(7)
        assert list(f) == model.readlines()
