"""The HDF5 filter plugin through h5py: datasets written and read back byte
for byte, types refused at creation, and damaged or forged chunks that fail
the read instead of giving wrong data.

Run by ctest (vesk_hdf5) with HDF5_PLUGIN_PATH set to the built plugin's
folder and H5DUMP to Debian's h5dump.
"""
import os
import pathlib
import re
import shutil
import struct
import subprocess
import sys
import zlib

import h5py
import numpy as np
import pytest
import zstandard

FILTER_ID = 38375
HEADER = 16


def header_constant(name):
    header = pathlib.Path(__file__).resolve().parents[2] / "hdf5/include/vesk_h5filter.h"
    for line in header.read_text().splitlines():
        if line.startswith(f"#define {name} "):
            return int(line.split()[2])
    raise LookupError(name)


def test_header_names_the_id_the_tests_use():
    assert header_constant("VESK_H5_FILTER_ID") == FILTER_ID
    assert h5py.h5z.filter_avail(FILTER_ID), "plugin not found on HDF5_PLUGIN_PATH"


def series(dtype, kind, shape, seed=7):
    """Monotone (rising by 0 to 39 from the middle of the type's range,
    wrapping at 2 bytes) or noisy (uniform over the type's whole range)."""
    info = np.iinfo(dtype)
    rng = np.random.default_rng(seed)
    count = int(np.prod(shape))
    if kind == "noisy":
        values = rng.integers(info.min, info.max, size=count, dtype=dtype, endpoint=True)
    else:
        steps = rng.integers(0, 40, size=count).astype(np.int64)
        start = info.min // 2 if info.min < 0 else info.max // 2
        values = (start + np.cumsum(steps)).astype(dtype)
    return values.reshape(shape)


DTYPES = ["<i2", "<u2", "<i4", "<u4", "<i8", "<u8"]
# Each chunk shape leaves partial chunks at the dataset's edge.
SHAPES = [((10007,), (1000,)), ((300, 77), (64, 32)), ((5, 1, 333), (2, 1, 100))]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("kind", ["monotone", "noisy"])
@pytest.mark.parametrize("shape,chunks", SHAPES)
def test_round_trip(tmp_path, dtype, kind, shape, chunks):
    data = series(dtype, kind, shape)
    path = tmp_path / "data.h5"
    with h5py.File(path, "w") as f:
        f.create_dataset("x", data=data, chunks=chunks, compression=FILTER_ID)
    with h5py.File(path, "r") as f:
        dset = f["x"]
        back = dset[()]
        assert back.dtype == data.dtype
        assert back.tobytes() == data.tobytes()
        # A read of part of the last, partial chunk.
        edge = tuple(slice(s - 3, s) for s in shape)
        assert dset[edge].tobytes() == data[edge].tobytes()
        # Every chunk went through the filter: h5py adds it as optional, and
        # HDF5 stores a chunk the filter fails on unfiltered, without a word.
        for i in range(dset.id.get_num_chunks()):
            assert dset.id.get_chunk_info(i).filter_mask == 0
        # The chunk is ours, and its header has the width from the dataset's type.
        _, chunk = dset.id.read_direct_chunk((0,) * len(shape))
        assert chunk[:4] == b"VKH\x01"
        assert chunk[4] == data.dtype.itemsize
        # The check covers the whole header before it, the length included.
        assert struct.unpack_from("<I", chunk, 12)[0] == zlib.crc32(chunk[:12])
        if kind == "monotone":
            assert dset.id.get_storage_size() < data.nbytes


def sine_and_noise(dtype, count, amplitude, seed=3):
    rng = np.random.default_rng(seed)
    t = np.arange(count)
    return (amplitude * np.sin(t / 5000) + rng.normal(0, 40, count)).astype(dtype)


def differences_chunk_size(values):
    """What a chunk of `values` takes with differences always (Delta +
    Shuffle + Zstandard 3 with a checksum, plus the header)."""
    d = np.diff(values, prepend=values.dtype.type(0))  # wraps, as the filter does
    planes = d.view(np.uint8).reshape(-1, values.dtype.itemsize).T.tobytes()
    return HEADER + len(frame(planes))


def levels(dtype, count, seed=5):
    """Values that jump between three far-apart levels: their own planes hold
    three symbols each, their differences five."""
    info = np.iinfo(dtype)
    rng = np.random.default_rng(seed)
    return rng.choice([info.min // 2 + 7, 5, info.max // 2 - 3], size=count).astype(dtype)


# Each chunk takes the layout that compresses best on samples of it: 0 the
# differences, 1 the values' own planes, 2 the differences with the sign in
# the lowest bit. Where another layout must win, it must also be smaller than
# differences alone.
@pytest.mark.parametrize("dtype,kind,layouts", [
    ("<i2", "sine and noise", {2}), ("<i4", "sine and noise", {2}), ("<i8", "sine and noise", {2}),
    ("<i2", "levels", {1}), ("<i4", "levels", {1}),
    ("<i2", "monotone", {0, 2}), ("<i8", "monotone", {0, 2}),
    ("<i4", "zeros", {0})])  # every layout the same size: a tie keeps the differences
def test_layout_chosen_per_chunk(tmp_path, dtype, kind, layouts):
    count, chunk_values = 1 << 17, 1 << 15
    data = {"sine and noise": lambda: sine_and_noise(dtype, count, 3000),
            "levels": lambda: levels(dtype, count),
            "monotone": lambda: series(dtype, "monotone", (count,)),
            "zeros": lambda: np.zeros(count, dtype)}[kind]()
    path = tmp_path / "data.h5"
    with h5py.File(path, "w") as f:
        f.create_dataset("x", data=data, chunks=(chunk_values,), compression=FILTER_ID)
    with h5py.File(path, "r") as f:
        assert f["x"][()].tobytes() == data.tobytes()
        ours = always_differences = 0
        for i in range(f["x"].id.get_num_chunks()):
            _, chunk = f["x"].id.read_direct_chunk((i * chunk_values,))
            assert chunk[6] in layouts
            ours += len(chunk)
            always_differences += differences_chunk_size(
                data[i * chunk_values:(i + 1) * chunk_values])
        if 0 in layouts:  # libzstd and the zstandard module may frame the same planes apart
            assert ours < always_differences * 1.01
        else:
            assert ours < always_differences * 0.98


@pytest.mark.parametrize("dtype", ["<i2", "<u4", "<i8"])
def test_mandatory_filter(tmp_path, dtype):
    # As C programs and h5repack add it: a chunk the filter cannot store fails
    # the write with the filter's reason, instead of being stored unfiltered.
    data = series(dtype, "monotone", (4000,))
    with h5py.File(tmp_path / "data.h5", "w") as f:
        dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
        dcpl.set_chunk((1000,))
        dcpl.set_filter(FILTER_ID, h5py.h5z.FLAG_MANDATORY, (5,))
        space = h5py.h5s.create_simple(data.shape)
        dset = h5py.h5d.create(f.id, b"x", h5py.h5t.py_create(data.dtype), space, dcpl=dcpl)
        dset.write(h5py.h5s.ALL, h5py.h5s.ALL, data)
        back = np.empty_like(data)
        dset.read(h5py.h5s.ALL, h5py.h5s.ALL, back)
        assert back.tobytes() == data.tobytes()
        assert dset.get_create_plist().get_filter(0)[1] == h5py.h5z.FLAG_MANDATORY
        assert dset.read_direct_chunk((0,))[1][:5] == b"VKH\x01" + bytes([data.itemsize])


@pytest.mark.parametrize("opts,level", [(None, 3), ((1,), 1), ((19,), 19), ((0,), 0),
                                        ((2**32 - 5,), -5)])
def test_level_parameter(tmp_path, opts, level):
    data = series("<i4", "noisy", (5000,))
    path = tmp_path / "data.h5"
    with h5py.File(path, "w") as f:
        f.create_dataset("x", data=data, chunks=(2000,), compression=FILTER_ID,
                         compression_opts=opts)
    with h5py.File(path, "r") as f:
        _, flags, values, _ = f["x"].id.get_create_plist().get_filter(0)
        assert values == (level % 2**32, 4, 2000 * 4)
        assert f["x"][()].tobytes() == data.tobytes()


def test_parameters_of_a_copied_property_list_are_recomputed(tmp_path):
    # A dataset's creation list already holds all three values; used for a
    # dataset of another width and chunk, the width and chunk size are its own.
    data = series("<i2", "monotone", (4000,))
    with h5py.File(tmp_path / "data.h5", "w") as f:
        wide = f.create_dataset("wide", shape=(4000,), dtype="<i4", chunks=(2000,),
                                compression=FILTER_ID)
        dcpl = wide.id.get_create_plist()
        assert dcpl.get_filter(0)[2] == (3, 4, 8000)
        dcpl.set_chunk((500,))
        space = h5py.h5s.create_simple(data.shape)
        dset = h5py.h5d.create(f.id, b"x", h5py.h5t.py_create(data.dtype), space, dcpl=dcpl)
        dset.write(h5py.h5s.ALL, h5py.h5s.ALL, data)
    with h5py.File(tmp_path / "data.h5", "r") as f:
        assert f["x"].id.get_create_plist().get_filter(0)[2] == (3, 2, 1000)
        assert f["x"][()].tobytes() == data.tobytes()


@pytest.mark.parametrize("dtype,message", [
    ("<f4", "values are floating-point"),
    ("<f8", "values are floating-point"),
    ("S8", "values are strings"),
    ([("a", "<i4"), ("b", "<i4")], "values are compound"),
    ("<i1", "integers of width 1: the widths are 2, 4 and 8 bytes"),
    ("<u1", "integers of width 1: the widths are 2, 4 and 8 bytes"),
    (">i4", "only little-endian integers"),
])
def test_refused_types(tmp_path, dtype, message):
    with h5py.File(tmp_path / "data.h5", "w") as f:
        with pytest.raises(ValueError, match=message):
            f.create_dataset("x", shape=(100,), dtype=dtype, chunks=(10,),
                             compression=FILTER_ID)
        assert "x" not in f


@pytest.mark.parametrize("opts,message", [((23,), "level 23 is outside"),
                                          ((3, 4, 5, 6), "takes one parameter")])
def test_refused_parameters(tmp_path, opts, message):
    with h5py.File(tmp_path / "data.h5", "w") as f:
        with pytest.raises(ValueError, match=message):
            f.create_dataset("x", shape=(100,), dtype="<i4", chunks=(10,),
                             compression=FILTER_ID, compression_opts=opts)


def make_chunked(path, dtype="<i8", count=4000, chunk=1000):
    data = series(dtype, "monotone", (count,))
    with h5py.File(path, "w") as f:
        f.create_dataset("x", data=data, chunks=(chunk,), compression=FILTER_ID)
    return data


def flip(path, offset):
    with open(path, "r+b") as f:
        f.seek(offset)
        byte = f.read(1)[0]
        f.seek(offset)
        f.write(bytes([byte ^ 0x20]))


# Where in the stored chunk a byte is flipped: header fields, the frame's
# header, its compressed body and its checksum.
@pytest.mark.parametrize("where", [0, 3, 4, 5, 6, 8, 12, HEADER, HEADER + 4, HEADER + 6,
                                   "middle", "last"])
def test_damaged_chunk_fails_the_read(tmp_path, where):
    path = tmp_path / "data.h5"
    data = make_chunked(path)
    with h5py.File(path, "r") as f:
        info = f["x"].id.get_chunk_info(1)
    position = {"middle": info.size // 2 + HEADER // 2, "last": info.size - 1}.get(where, where)
    flip(path, info.byte_offset + position)
    with h5py.File(path, "r") as f:
        dset = f["x"]
        with pytest.raises(OSError, match="vesk filter"):
            dset[1000:2000]
        with pytest.raises(OSError):
            dset[()]
        # The chunks around it still read.
        assert dset[:1000].tobytes() == data[:1000].tobytes()
        assert dset[2000:].tobytes() == data[2000:].tobytes()


def frame(payload, checksum=True, content_size=True):
    params = zstandard.ZstdCompressionParameters.from_level(
        3, write_checksum=checksum, write_content_size=content_size)
    return zstandard.ZstdCompressor(compression_params=params).compress(payload)


def chunk_header(length, width=8, variant=2, version=1, layout=0, reserved=0, magic=b"VKH"):
    head = magic + bytes([version, width, variant, layout, reserved]) + struct.pack("<I", length)
    return head + struct.pack("<I", zlib.crc32(head))


# Chunk 0 of make_chunked (1000 int64 values, 8000 bytes) forged from the
# stored one, each with the message of the check that must refuse it.
SKIPPABLE = 0x184D2A50
FORGERIES = {
    "header only": (lambda good: good[:HEADER], "holds no Zstandard frame"),
    "shorter than the header": (lambda good: good[:10], "shorter than its header"),
    "frame cut short": (lambda good: good[:-5], "truncated or followed by other bytes"),
    "bytes after the frame": (lambda good: good + b"\0\0\0\0",
                              "truncated or followed by other bytes"),
    "a second frame": (lambda good: good + good[HEADER:], "truncated or followed by other bytes"),
    # Zstandard itself would decode this one: only the one-frame check refuses it.
    "an empty skippable frame after the frame": (
        lambda good: good + struct.pack("<II", SKIPPABLE, 0), "truncated or followed by other"),
    "wrong magic": (lambda good: b"VKZ" + good[3:], "this filter's magic bytes"),
    "header check wrong": (lambda good: good[:12] + bytes(4) + good[HEADER:],
                           "the header is damaged"),
    "newer version": (lambda good: chunk_header(8000, version=2) + good[HEADER:],
                      "chunk format version 2, this plugin reads 1"),
    "width 3": (lambda good: chunk_header(8000, width=3) + good[HEADER:],
                "integers of width 3: the widths are 2, 4 and 8 bytes"),
    "unknown variant": (lambda good: chunk_header(8000, variant=7) + good[HEADER:],
                        "made by variant 7 of the filter for 8-byte values"),
    "unknown layout": (lambda good: chunk_header(8000, layout=3) + good[HEADER:],
                       "chunk of layout 3"),
    "reserved byte set": (lambda good: chunk_header(8000, reserved=1) + good[HEADER:],
                          "reserved byte is not zero"),
    "length larger than the frame's": (lambda good: chunk_header(8001) + good[HEADER:],
                                       "a different length than its header says"),
    "length of 4 GiB": (lambda good: chunk_header(0xFFFFFFFF) + good[HEADER:],
                        "a different length than its header says"),
    "frame without checksum": (lambda good: chunk_header(8000) + frame(bytes(8000), False),
                               "frame has no checksum"),
    "frame without content size": (
        lambda good: chunk_header(8000) + frame(bytes(8000), True, False),
        "a different length than its header says"),
    "consistent but half a chunk": (lambda good: chunk_header(4000) + frame(bytes(4000)),
                                    "chunk holds 4000 bytes; the dataset's hold 8000"),
    "skippable frame": (lambda good: chunk_header(8000) + struct.pack("<II", SKIPPABLE, 4)
                        + b"abcd", "holds no Zstandard frame"),
}


@pytest.mark.parametrize("name", FORGERIES)
def test_forged_chunk_fails_the_read(tmp_path, name):
    path = tmp_path / "data.h5"
    data = make_chunked(path)
    forge, message = FORGERIES[name]
    with h5py.File(path, "r+") as f:
        dset = f["x"]
        _, good = dset.id.read_direct_chunk((0,))
        dset.id.write_direct_chunk((0,), forge(good))
    with h5py.File(path, "r") as f:
        with pytest.raises(OSError, match="vesk filter: .*" + re.escape(message)):
            f["x"][:1000]
        assert f["x"][1000:].tobytes() == data[1000:].tobytes()


def test_chunk_of_other_width_decodes_by_its_own_header(tmp_path):
    # A chunk names the width that made it; the dataset's width does not
    # decide how it is decoded.
    path = tmp_path / "data.h5"
    narrow = series("<i2", "monotone", (4000,))
    wide = narrow.view("<i8")
    with h5py.File(path, "w") as f:
        f.create_dataset("narrow", data=narrow, chunks=(4000,), compression=FILTER_ID)
        f.create_dataset("wide", data=np.zeros_like(wide), chunks=(1000,), compression=FILTER_ID)
        _, chunk = f["narrow"].id.read_direct_chunk((0,))
        f["wide"].id.write_direct_chunk((0,), chunk)
    with h5py.File(path, "r") as f:
        assert f["wide"][()].tobytes() == narrow.tobytes()


def test_h5dump_shows_the_filter_by_name(tmp_path):
    path = tmp_path / "data.h5"
    make_chunked(path)
    h5dump = os.environ.get("H5DUMP") or shutil.which("h5dump")
    assert h5dump, "h5dump not found (apt-get install hdf5-tools)"
    out = subprocess.run([h5dump, "-p", "-H", str(path)], check=True, capture_output=True,
                         text=True).stdout
    assert f"FILTER_ID {FILTER_ID}" in out
    assert "COMMENT vesk delta-transpose + zstd" in out


def test_loaded_with_h5pl_prepend(tmp_path):
    # Without HDF5_PLUGIN_PATH, as a program adds the folder itself: in front,
    # since HDF5 fails a search that reaches a missing folder, and Debian's
    # default plugin folder is missing unless a plugin package made it.
    path = tmp_path / "data.h5"
    data = make_chunked(path)
    folder = os.environ["HDF5_PLUGIN_PATH"]
    env = {k: v for k, v in os.environ.items() if k != "HDF5_PLUGIN_PATH"}
    script = f"""
import h5py, sys
h5py.h5pl.prepend({folder!r}.encode())
with h5py.File({str(path)!r}, "r") as f:
    sys.stdout.buffer.write(f["x"][()].tobytes())
"""
    out = subprocess.run([sys.executable, "-c", script], env=env, check=True,
                         capture_output=True).stdout
    assert out == data.tobytes()


def test_readme_example_runs(tmp_path, monkeypatch):
    # The README's HDF5 section, as a newcomer copies it (the plugin folder is
    # already on HDF5_PLUGIN_PATH here).
    readme = (pathlib.Path(__file__).resolve().parents[2] / "README.md").read_text()
    section = readme.split("\n## HDF5\n", 1)[1].split("\n## ", 1)[0]
    blocks = section.split("```python\n")[1:]
    assert blocks
    monkeypatch.chdir(tmp_path)
    for block in blocks:
        exec(compile(block.split("```", 1)[0], "README.md", "exec"), {})
    with h5py.File(tmp_path / "readings.h5", "r") as f:
        assert f["t"].id.get_create_plist().get_filter(0)[0] == FILTER_ID
