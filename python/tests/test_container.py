import io
import random
import subprocess
import sys

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

import vesk
from conftest import make_text

MiB = 1 << 20


@pytest.fixture(scope="module")
def data() -> bytes:
    # Three blocks and a bit at 1 MiB blocks.
    return make_text(3 * MiB + 12345, seed=11)


OPTIONS = [
    {},
    {"transform": "always", "level": 1, "threads": 1},
    {"transform": "never", "threads": 3},
    {"max_entries": 0, "sample_bytes": 4096},
    {"ints": True, "level": 9},
]


@pytest.mark.parametrize("options", OPTIONS)
def test_compress_round_trip(data, options):
    packed = vesk.compress(data, block_size=MiB, **options)
    assert vesk.decompress(packed) == data
    assert vesk.decompress(packed, threads=1) == data


@given(st.binary(max_size=5000), st.booleans())
def test_compress_round_trip_small(raw, ints):
    assert vesk.decompress(vesk.compress(raw, ints=ints, block_size=MiB)) == raw


def odd_sizes(seed: int):
    rng = random.Random(seed)
    while True:
        yield rng.choice([1, 2, 3, 7, 4095, 65537, MiB - 1, 3 * MiB])


def test_written_in_odd_pieces_equals_compress(data, tmp_path):
    options = {"block_size": MiB, "level": 2}
    path = tmp_path / "data.vesk"
    stream = io.BytesIO()
    for target in (path, stream):
        with vesk.open(target, "wb", **options) as f:
            sizes = odd_sizes(1)
            at = 0
            while at < len(data):
                n = next(sizes)
                assert f.write(memoryview(data)[at:at + n]) == len(data[at:at + n])
                at += n
    # The same container however the input was cut, and the file object's
    # stream is left open.
    assert path.read_bytes() == stream.getvalue() == vesk.compress(data, **options)


def read_in_pieces(f, seed: int) -> bytes:
    rng = random.Random(seed)
    sizes = odd_sizes(seed)
    parts = []
    while True:
        how = rng.choice(["read", "read1", "readinto", "readinto1", "readline", "peek"])
        n = next(sizes)
        if how == "peek":
            peeked = f.peek(n)
            assert f.read(len(peeked)) == peeked
            parts.append(peeked)
            continue
        if how in ("readinto", "readinto1"):
            buffer = bytearray(n)
            got = getattr(f, how)(buffer)
            part = bytes(buffer[:got])
        elif how == "readline":
            part = f.readline(n)
            assert part.endswith(b"\n") or len(part) == n or not f.peek()
        else:
            part = getattr(f, how)(n)
        if not part:
            return b"".join(parts)
        parts.append(part)


def test_read_in_odd_pieces(data, tmp_path):
    path = tmp_path / "data.vesk"
    path.write_bytes(vesk.compress(data, block_size=MiB))
    for seed in range(3):
        with vesk.open(path) as f:
            assert read_in_pieces(f, seed) == data
        with vesk.open(io.BytesIO(path.read_bytes())) as f:
            assert read_in_pieces(f, seed + 10) == data


def test_lines_and_whole_reads(data, tmp_path):
    packed = vesk.compress(data, block_size=MiB)
    with vesk.open(io.BytesIO(packed)) as f:
        lines = list(f)
    assert b"".join(lines) == data and lines == data.splitlines(keepends=True)
    with vesk.open(io.BytesIO(packed), threads=1) as f:
        assert f.read(10) == data[:10]
        assert f.read() == data[10:]
        assert f.read() == b"" and f.read1() == b""
        assert f.stats["text_bytes"] == len(data) and f.stats["blocks"] == 4


def test_containers_one_after_another_read_as_one(data, tmp_path):
    parts = [data, b"", bytes(range(256)) * 999, b"tail\n"]
    options = [dict(block_size=MiB), {}, dict(ints=8, level=6), {}]
    joined = b"".join(vesk.compress(p, **o) for p, o in zip(parts, options))
    whole = b"".join(parts)
    assert vesk.decompress(joined) == whole
    path = tmp_path / "joined.vesk"
    path.write_bytes(joined)
    for source in (path, io.BytesIO(joined)):
        with vesk.open(source) as f:
            assert read_in_pieces(f, 4) == whole
    # Seeks use each member's index.
    with vesk.open(path) as f:
        for at in (len(data) - 3, 5, len(whole) - 2, len(data) + 1000):
            f.seek(at)
            assert f.read(7) == whole[at:at + 7]
    with pytest.raises(vesk.ContainerError, match="unexpected bytes after the footer"):
        vesk.decompress(joined + b"\x00")


def test_numpy_array_into_and_out_of_a_file(tmp_path):
    values = np.cumsum(np.arange(1_000_000) % 7).astype(np.int32)
    with vesk.open(tmp_path / "ints.vesk", "wb", ints=True, block_size=MiB) as f:
        f.write(values)
    back = np.empty_like(values)
    with vesk.open(tmp_path / "ints.vesk") as f:
        assert f.readinto(back) == values.nbytes
    np.testing.assert_array_equal(back, values)
    assert (tmp_path / "ints.vesk").stat().st_size < values.nbytes // 10


def flip(packed: bytes, at: int) -> bytes:
    return packed[:at] + bytes([packed[at] ^ 1]) + packed[at + 1:]


def test_damaged_containers(data):
    packed = vesk.compress(data, block_size=MiB)
    cases = [
        (b"not a container at all", "not_container"),
        (packed[:4] + b"\x09" + packed[5:], "unsupported"),
        (packed[:len(packed) // 2], "truncated"),
        (flip(packed, 100), "corrupt"),           # inside the first frame
        (packed + b"\x00", "corrupt"),            # bytes after the footer
        (flip(packed, len(packed) - 40), "corrupt"),  # in the index, which sizes the result
    ]
    for damaged, kind in cases:
        with pytest.raises(vesk.ContainerError) as caught:
            vesk.decompress(damaged)
        assert caught.value.kind == kind
        with pytest.raises(vesk.ContainerError), vesk.open(io.BytesIO(damaged)) as f:
            f.read()
    assert issubclass(vesk.ContainerError, vesk.Error)
    assert issubclass(vesk.ContainerError, ValueError)


def test_argument_mistakes(tmp_path):
    (tmp_path / "a").write_bytes(b"keep")
    mistakes = [
        (lambda: vesk.compress(b"x", transform="sometimes"), ValueError),
        (lambda: vesk.compress(b"x", block_size=1000), ValueError),
        (lambda: vesk.compress(b"x", level=99), ValueError),
        (lambda: vesk.compress(b"x", level="3"), TypeError),
        (lambda: vesk.compress(b"x", threads=-1), ValueError),
        (lambda: vesk.compress(b"x", ints=True, block_size=MiB + 2), ValueError),
        (lambda: vesk.compress("text"), TypeError),
        (lambda: vesk.open(tmp_path / "a", "rt"), ValueError),
        (lambda: vesk.open(tmp_path / "a", "wb", level=99), ValueError),
        (lambda: vesk.open(io.BytesIO(), "rb", level=5), TypeError),
        (lambda: vesk.open(12.5), TypeError),
        (lambda: vesk.open(tmp_path / "missing.vesk"), FileNotFoundError),
    ]
    for call, error in mistakes:
        with pytest.raises(error) as caught:
            call()
        # The caller's mistake, not the data's: ContainerError is a ValueError too.
        assert not isinstance(caught.value, vesk.ContainerError), caught.value
    # Options are refused before the file is opened for writing.
    assert (tmp_path / "a").read_bytes() == b"keep"


def test_mode_and_closed_checks(tmp_path):
    path = tmp_path / "a.vesk"
    with vesk.open(path, "wb") as f:
        f.write(b"abc")
        with pytest.raises(io.UnsupportedOperation):
            f.read()
        assert f.writable() and not f.readable() and not f.seekable()
    with pytest.raises(ValueError):
        f.write(b"more")
    f.close()  # again: nothing happens
    with pytest.raises(FileExistsError):
        vesk.open(path, "xb")
    with vesk.open(path) as f:
        with pytest.raises(io.UnsupportedOperation):
            f.write(b"x")
        assert f.read() == b"abc"
    with pytest.raises(ValueError):
        f.read()


class Failing(io.RawIOBase):
    """A file whose read or write raises after a while."""

    class Broken(Exception):
        pass

    def __init__(self, payload=b"", fail_after=0):
        self.payload, self.calls, self.fail_after = payload, 0, fail_after

    def readable(self):
        return True

    def readinto(self, buffer):
        self.calls += 1
        if self.calls > self.fail_after:
            raise self.Broken("read failed")
        n = min(len(buffer), len(self.payload))
        buffer[:n] = self.payload[:n]
        self.payload = self.payload[n:]
        return n

    def write(self, data):
        self.calls += 1
        if self.calls > self.fail_after:
            raise self.Broken("write failed")
        return len(data)


def test_python_file_errors_pass_through(data):
    packed = vesk.compress(data, block_size=MiB)
    with pytest.raises(Failing.Broken), vesk.open(Failing(packed, fail_after=2)) as f:
        f.read()
    with pytest.raises(Failing.Broken):
        with vesk.open(Failing(fail_after=1), "wb", block_size=MiB) as f:
            f.write(data)
            f.close()


def test_a_failed_with_block_leaves_no_container(data, tmp_path):
    path = tmp_path / "cut.vesk"
    with pytest.raises(KeyError), vesk.open(path, "wb", block_size=MiB) as f:
        f.write(data)
        raise KeyError("stop")
    with pytest.raises(vesk.ContainerError):
        vesk.decompress(path.read_bytes())


def test_reading_and_writing_stay_in_bounded_memory(tmp_path):
    # In a fresh interpreter, so earlier tests' peak memory does not hide it.
    script = f"""
import hashlib, resource, vesk
def peak(): return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
line = b"static int value_%d(struct node *self);\\n"
chunk = b"".join(line % i for i in range(30000))          # about 1.2 MB
before = peak()
digest = hashlib.sha256()
with vesk.open({str(tmp_path / "big.vesk")!r}, "wb", block_size=1 << 20, threads=2) as f:
    for _ in range(160):                                   # about 190 MB
        f.write(chunk)
        digest.update(chunk)
back = hashlib.sha256()
with vesk.open({str(tmp_path / "big.vesk")!r}, threads=2) as f:
    while piece := f.read(100_000):
        back.update(piece)
assert back.digest() == digest.digest()
print(peak() - before)
"""
    grown = int(subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                               check=True).stdout)
    assert grown < 40 * MiB
