"""End-to-end tests of the vesk command: round trips, streams, output files,
damaged containers, usage, eval.

Run with pytest; VESK names the binary:
    VESK=build/release/tools/vesk /usr/bin/python3 -m pytest tests/cli
"""
import json
import os
import pty
import random
import re
import resource
import select
import signal
import stat
import struct
import subprocess
import sys
import threading
import time
import zlib

import pytest

STORED = os.path.join(os.path.dirname(__file__), "..", "fixtures", "containers")
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
sys.path.insert(0, STORED)
from container_bytes import (BLOCK_HEADER, FILE_HEADER, FOOTER, INDEX_ENTRY,  # noqa: E402
                             INDEX_HEADER, block_header, block_spans, container,
                             delta_transpose, file_header, index_and_footer, padded_frame,
                             seal_block_header, seal_file_header, v1_container, xxh3, zstd_frame)
import make_containers as stored_containers  # noqa: E402

VESK = os.environ.get("VESK", "")
if not VESK:
    pytest.skip("set VESK to the vesk binary", allow_module_level=True)
VESK = os.path.abspath(VESK)

MIB = 1 << 20

def str_or_bytes(arg):
    return arg if isinstance(arg, (bytes, os.PathLike)) else str(arg)


def run(*args, input=None, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, timeout=60):
    return subprocess.run([VESK, *map(os.fsencode, map(str_or_bytes, args))], input=input,
                          stdin=None if input is not None else stdin, stdout=stdout,
                          stderr=subprocess.PIPE, timeout=timeout)


def ok(*args, **kw):
    r = run(*args, **kw)
    assert r.returncode == 0, f"vesk {args}: {r.stderr.decode()}"
    assert r.stderr == b"", "nothing on stderr when it is no terminal and all went well"
    return r


def fails(status, message, *args, **kw):
    r = run(*args, **kw)
    assert r.returncode == status, r.stderr.decode()
    assert re.search(message, r.stderr.decode()), r.stderr.decode()
    return r


def c_like_text(rng, size):
    """Source-like text whose identifiers recur, as the transform expects."""
    names = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz_") for _ in range(rng.randint(3, 20)))
             for _ in range(60)]
    out, total = [], 0
    while total < size:
        a, b, c = rng.choice(names), rng.choice(names), rng.choice(names)
        line = rng.choice([
            f"static inline int {a}(struct {b} *{c}) {{ return {c}->{a}_{rng.randint(0, 99)}; }}\n",
            f"#define {a.upper()} ({b} + {rng.randint(0, 4096)})\n",
            f"    {a} = {b}({c}, {a}); /* {b} */\n",
        ])
        out.append(line)
        total += len(line)
    return "".join(out).encode()[:size]


def words(values, tail=b""):
    return b"".join(struct.pack("<I", v & 0xFFFFFFFF) for v in values) + tail


RNG = random.Random(7)
TEXT_200K = c_like_text(RNG, 200_000)
CORPUS = {
    "empty": b"",
    "one_byte": b"x",
    "escapes": bytes([0xFF, 0xFE, 0xFF, 0xFF, 0x00]) * 50 + b"ident ident ident",
    "tiny_text": b"hello world hello world\n",
    "text_200k": TEXT_200K,
    "text_with_ff": c_like_text(RNG, 20_000).replace(b";", b"\xff"),
    "binary": RNG.randbytes(30_000),
    "ramp_words": words(range(0, 300_000, 3), b"\x01\x02\x03"),
    "odd_length": RNG.randbytes(7),
    # Its stream is shorter than the text, its frame longer than the plain one.
    "small_header": c_like_text(RNG, 1500),
}


# --- reading and rewriting version-2 containers -------------------------------------

class Container:
    """A version-2 container taken apart, to be damaged and put together again."""

    def __init__(self, data):
        self.head = bytearray(data[:FILE_HEADER])
        self.blocks = [[bytearray(data[at:at + BLOCK_HEADER]),
                        bytearray(data[at + BLOCK_HEADER:at + stored])]
                       for at, stored in block_spans(data)]
        at = self.offsets()[-1]
        self.index_at = at
        self.index = bytearray(data[at:len(data) - FOOTER])
        self.footer = bytearray(data[len(data) - FOOTER:])
        assert self.index[:4] == b"VIDX" and self.footer[24:] == b"VEND"

    @classmethod
    def made(cls, mode, block_size, blocks):
        """A sealed container of (flags, text, stream length, frame) blocks."""
        return cls(container(mode, block_size, blocks))

    def offsets(self):
        """Where each block starts and where the index starts."""
        at = [FILE_HEADER]
        for head, frame in self.blocks:
            at.append(at[-1] + len(head) + len(frame))
        return at

    def bytes(self):
        return bytes(self.head) + b"".join(bytes(h + f) for h, f in self.blocks) + \
            bytes(self.index) + bytes(self.footer)

    def block_field(self, i, offset, fmt):
        return struct.unpack_from(fmt, self.blocks[i][0], offset)[0]

    seal_block = staticmethod(seal_block_header)

    def seal_index(self):
        struct.pack_into("<Q", self.footer, 16, xxh3(bytes(self.index) + bytes(self.footer[:16])))

    def seal_all(self):
        """Frame lengths, checks, index and footer made to fit the blocks."""
        seal_file_header(self.head)
        for head, frame in self.blocks:
            struct.pack_into("<I", head, 24, len(frame))
            self.seal_block(head)
        index, footer = index_and_footer([head for head, _ in self.blocks])
        self.index, self.footer = bytearray(index), bytearray(footer)
        return self.bytes()


def stx1_with_entry(text, token):
    """An STX1 stream of `text` with one dictionary entry, as the decoders read it."""
    body = text.replace(b"\xff", b"\xff\xfe").replace(token, b"\xff\x00")
    return b"STX1\x00\x01" + bytes([len(token)]) + token + body


# --- round trips ---------------------------------------------------------------------

@pytest.mark.parametrize("name", sorted(CORPUS))
@pytest.mark.parametrize("mode", [[], ["--ints"], ["--ints=2"], ["--ints=8"]],
                         ids=["text", "ints", "ints2", "ints8"])
def test_round_trip_every_transform_choice(tmp_path, name, mode):
    data = CORPUS[name]
    src = tmp_path / name
    src.write_bytes(data)
    sizes = {}
    for choice in ("always", "never", "auto"):
        packed, back = tmp_path / f"{choice}.vesk", tmp_path / f"{choice}.back"
        ok("pack", "--transform", choice, *mode, src, packed)
        ok("unpack", packed, back)
        assert back.read_bytes() == data
        c = Container(packed.read_bytes())
        assert c.head[5] == (1 if mode else 0)
        flags = {h[4] for h, _ in c.blocks}
        sizes[choice] = (packed.stat().st_size, flags)
    assert sizes["always"][1] <= {1} and sizes["never"][1] <= {0}
    # Blocks this small are compressed both ways; auto keeps the smaller.
    keep = sizes["always"][0] < sizes["never"][0]
    assert sizes["auto"] == (sizes["always"] if keep else sizes["never"])


def test_transform_is_kept_where_it_pays(tmp_path):
    cases = [("text", TEXT_200K, [], 1), ("ramp", CORPUS["ramp_words"], ["--ints"], 1),
             ("tiny", CORPUS["tiny_text"], [], 0), ("small_header", CORPUS["small_header"], [], 0)]
    for name, data, mode, flag in cases:
        (tmp_path / name).write_bytes(data)
        ok(*mode, tmp_path / name)
        assert Container((tmp_path / f"{name}.vesk").read_bytes()).blocks[0][0][4] == flag, name
    # Not for the stream's length: the small header's is well shorter than its text.
    always = Container(ok("--transform", "always", "-c", tmp_path / "small_header").stdout)
    assert always.block_field(0, 20, "<I") < len(CORPUS["small_header"]) * 0.95


def test_encoder_and_level_options(tmp_path):
    data = CORPUS["text_with_ff"]
    src = tmp_path / "in"
    src.write_bytes(data)
    for options in (["--entries", "0"], ["--entries=3"], ["--sample", "1K"], ["--sample=0"],
                    ["--level", "-5"], ["--level=19"], ["-1"], ["-19"]):
        packed = ok("--transform", "always", *options, "-c", src).stdout
        assert ok("-dc", input=packed).stdout == data, options
    sizes = [len(ok(f"-{level}", "-c", src).stdout) for level in (1, 19)]
    assert sizes[1] < sizes[0] * 0.95, "level 19 against level 1"
    # No dictionary: the stream is the text plus a 6-byte header and escapes.
    ok("--transform", "always", "--entries", "0", "-o", tmp_path / "nodict", src)
    c = Container((tmp_path / "nodict").read_bytes())
    assert c.block_field(0, 20, "<I") == len(data) + 6 + data.count(b"\xff")


def test_sizes_take_zstd_suffixes(tmp_path):
    """Every spelling zstd reads is a power of 1024: block boundaries show it."""
    data = c_like_text(random.Random(11), 2 * MIB + 100)
    src = tmp_path / "in"
    src.write_bytes(data)
    for spelling in ("1048576", "1M", "1m", "1MB", "1MiB", "1024K", "1024kB", "1024KiB"):
        for option in (["-B", spelling], [f"--block-size={spelling}"], [f"-B{spelling}"]):
            c = Container(ok(*option, "-c", src).stdout)
            assert [c.block_field(i, 16, "<I") for i in range(len(c.blocks))] == \
                [MIB, MIB, 100], option
    # The sample is counted in the same units: 1KiB is 1024 bytes, not 1000.
    sampled = {s: ok("--transform", "always", "--sample", s, "-c", src).stdout
               for s in ("1024", "1K", "1KB", "1KiB")}
    assert len(set(sampled.values())) == 1
    refused = [
        (["-B", "1G"], r"block size 1073741824 is outside"),
        (["-B", "1GiB"], r"block size 1073741824 is outside"),
        (["-B", "1Mi"], r"-B needs a whole number, optionally followed by K"),
        (["-B", "1MiBs"], r"-B needs a whole number"),
        (["-B", "1T"], r"-B needs a whole number"),
        (["-B", "M"], r"-B needs a whole number"),
        (["--sample", "1.5M"], r"--sample needs a whole number"),
        (["--memory", "12Q", "-t"], r"--memory needs a whole number"),
        (["-B", "99999999999G"], r"-B value '99999999999G' is too large"),
    ]
    for args, message in refused:
        fails(2, message, *args, src)
    fails(2, r"-M needs a value", "-t", src, "-M")


def test_levels_above_19_need_ultra(tmp_path):
    src = tmp_path / "in"
    src.write_bytes(CORPUS["text_200k"])
    for args in (["-20"], ["-22"], ["--level", "21"], ["--level=20"]):
        r = fails(2, r"level 2\d needs --ultra", *args, "-c", src)
        assert r.stdout == b""
    fails(2, r"level 23 is outside", "--ultra", "-23", "-c", src)
    ultra = ok("-22", "--ultra", "-c", src).stdout
    assert ultra == ok("--ultra", "--level=22", "-c", src).stdout
    assert ultra != ok("-c", src).stdout
    assert ok("-dc", input=ultra).stdout == CORPUS["text_200k"]
    # Unpacking takes no level, so none is refused there.
    (tmp_path / "u.vesk").write_bytes(ultra)
    assert ok("-d", "-22", "-c", tmp_path / "u.vesk").stdout == CORPUS["text_200k"]
    help_text = ok("--help").stdout.decode()
    assert "1 to 19" in help_text and re.search(r"--ultra +allow levels 20 to 22", help_text)


def test_blocks_threads_and_listing(tmp_path):
    """A multi-block input: the same container for any -T, unpacked by any -T,
    listed from its index."""
    text = c_like_text(random.Random(5), 3 * MIB + 12345)
    ints = words(range(0, 3 * (MIB // 4) * 3, 3))
    for name, data, mode in (("text", text, []), ("ints", ints, ["--ints"])):
        src = tmp_path / name
        src.write_bytes(data)
        packed = {}
        for t in (1, 2, 3):
            packed[t] = ok(*mode, "-B", "1M", f"-T{t}", "-c", src).stdout
        assert packed[1] == packed[2] == packed[3]
        c = Container(packed[1])
        assert [c.block_field(i, 16, "<I") for i in range(len(c.blocks))] == \
            [MIB] * (len(data) // MIB) + ([len(data) % MIB] if len(data) % MIB else [])
        (tmp_path / f"{name}.vesk").write_bytes(packed[1])
        for t in (1, 2):
            assert ok("-d", f"--threads={t}", "-c", tmp_path / f"{name}.vesk").stdout == data
        listing = ok("-l", "-v", tmp_path / f"{name}.vesk").stdout.decode().splitlines()
        fields = listing[1].split()
        assert fields[:5] == ["2", name, str(len(c.blocks)), str(len(packed[1])), str(len(data))]
        assert len(listing) == 2 + len(c.blocks)
        assert listing[3].split()[:4] == ["block", "1:", "offset", f"{c.offsets()[1]},"]


# --- streams and output files --------------------------------------------------------

def test_streams_and_two_argument_forms(tmp_path):
    data = TEXT_200K
    src = tmp_path / "in.txt"
    src.write_bytes(data)
    packed = ok("-c", src).stdout
    cases = [  # (arguments, stdin, where the container lands)
        (["-c", src], None, "stdout"),
        ([], data, "stdout"),
        (["-"], data, "stdout"),
        (["pack", "-", "-"], data, "stdout"),
        (["-", "-o", tmp_path / "o1"], data, "o1"),
        (["pack", src, tmp_path / "o2"], None, "o2"),
        (["-o", tmp_path / "o3", src], None, "o3"),
        (["--stdout", "--", src], None, "stdout"),
    ]
    for args, stdin, where in cases:
        r = ok(*args, input=stdin)
        out = r.stdout if where == "stdout" else (tmp_path / where).read_bytes()
        assert out == packed, args
    unpack_cases = [
        (["-dc", tmp_path / "o2"], None),
        (["-d"], packed),
        (["unpack", "-", "-"], packed),
        (["--decompress", "--stdout", "-"], packed),
    ]
    for args, stdin in unpack_cases:
        assert ok(*args, input=stdin).stdout == data, args
    assert not (tmp_path / "-").exists()
    # FILE to FILE.vesk and back, the source kept.
    ok(src)
    os.rename(src, tmp_path / "orig")
    ok("-d", tmp_path / "in.txt.vesk")
    assert src.read_bytes() == data and (tmp_path / "in.txt.vesk").exists()


def test_outputs_written_through_or_followed(tmp_path):
    src = tmp_path / "in"
    src.write_bytes(TEXT_200K)
    packed = ok("-c", src).stdout
    (tmp_path / "in.vesk").write_bytes(packed)

    # Devices and descriptor paths are written through, never replaced.
    ok("unpack", tmp_path / "in.vesk", "/dev/null")
    ok("pack", src, "/dev/null")
    assert stat.S_ISCHR(os.stat("/dev/null").st_mode)
    assert ok("pack", src, "/dev/stdout").stdout == packed
    assert ok("unpack", tmp_path / "in.vesk", "/dev/fd/1").stdout == TEXT_200K

    # A FIFO with a reader.
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    got = []
    reader = threading.Thread(target=lambda: got.append(open(fifo, "rb").read()))
    reader.start()
    ok("pack", src, fifo)
    reader.join(10)
    assert got == [packed] and stat.S_ISFIFO(os.lstat(fifo).st_mode)

    # A symlink is followed: its target replaced with -f, the link kept.
    target = tmp_path / "target"
    target.write_bytes(b"old")
    link = tmp_path / "link"
    link.symlink_to("target")
    fails(1, r"already exists; use -f", "pack", src, link)
    assert target.read_bytes() == b"old"
    ok("pack", "-f", src, link)
    assert os.path.islink(link) and target.read_bytes() == packed
    # A dangling one: its target is created.
    dangling = tmp_path / "dangling"
    dangling.symlink_to("made")
    ok("pack", src, dangling)
    assert os.path.islink(dangling) and (tmp_path / "made").read_bytes() == packed


def test_refusals_come_before_any_work(tmp_path):
    """An output that exists, or cannot be created, is refused before any
    input is read: vesk must not wait for the open standard input."""
    src = tmp_path / "in"
    src.write_bytes(TEXT_200K)
    existing = tmp_path / "exists"
    existing.write_bytes(b"keep me")
    os.mkdir(tmp_path / "adir")
    cases = [
        ([existing], r"'.*exists' already exists; use -f to overwrite it"),
        ([tmp_path / "nodir" / "out"], r"cannot write '.*nodir/out': No such file"),
        ([tmp_path / "adir"], r"cannot write '.*adir': is a directory"),
    ]
    for out, message in cases:
        for command in ("pack", "unpack"):
            with subprocess.Popen([VESK, command, "-", *map(str, out)], stdin=subprocess.PIPE,
                                  stderr=subprocess.PIPE) as p:
                _, err = p.communicate(timeout=10)  # stdin stays open until then
                assert p.returncode == 1 and re.search(message, err.decode()), err
    fails(1, r"are the same file", "pack", src, src)
    fails(1, r"are the same file", "-f", "-o", src, src)
    assert existing.read_bytes() == b"keep me" and src.read_bytes() == TEXT_200K
    assert sorted(os.listdir(tmp_path)) == ["adir", "exists", "in"]
    assert os.listdir(tmp_path / "adir") == []


def test_mode_and_times_kept(tmp_path):
    src = tmp_path / "data.txt"
    src.write_bytes(TEXT_200K)
    os.chmod(src, 0o640)
    os.utime(src, ns=(1_500_000_000_123_456_789, 1_600_000_000_987_654_321))
    ok(src)
    os.rename(src, tmp_path / "orig")
    ok("-d", tmp_path / "data.txt.vesk")
    for p in (tmp_path / "data.txt.vesk", src):
        st = os.stat(p)
        assert stat.S_IMODE(st.st_mode) == 0o640 and st.st_mtime_ns == 1_600_000_000_987_654_321
    # Replacing a file from standard input keeps that file's mode.
    os.chmod(src, 0o600)
    ok("-d", "-f", "-o", src, input=(tmp_path / "data.txt.vesk").read_bytes())
    assert stat.S_IMODE(os.stat(src).st_mode) == 0o600 and src.read_bytes() == TEXT_200K
    # From a source file, the source's mode wins over the replaced file's.
    os.chmod(tmp_path / "data.txt.vesk", 0o644)
    ok("-d", "-f", tmp_path / "data.txt.vesk")
    assert stat.S_IMODE(os.stat(src).st_mode) == 0o644 and src.read_bytes() == TEXT_200K


def wait_for_temporary(directory, timeout=10):
    """The temporary file vesk makes beside its output before any work."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        made = [n for n in os.listdir(directory) if ".vesk-" in n]
        if made:
            return made
        time.sleep(0.02)
    raise AssertionError(f"no temporary file in {os.listdir(directory)}")


@pytest.mark.parametrize("force", [False, True], ids=["kept", "replaced with -f"])
def test_output_that_appears_meanwhile(tmp_path, force):
    out = tmp_path / "out.vesk"
    with subprocess.Popen([VESK, *(["-f"] if force else []), "-o", out], stdin=subprocess.PIPE,
                          stderr=subprocess.PIPE) as p:
        p.stdin.write(TEXT_200K)
        wait_for_temporary(tmp_path)
        out.write_bytes(b"written by someone else")
        p.stdin.close()
        err = p.stderr.read()
        p.wait(30)
    if force:
        assert p.returncode == 0 and ok("-dc", out).stdout == TEXT_200K
    else:
        assert p.returncode == 1 and b"appeared meanwhile; use -f to overwrite it" in err, err
        assert out.read_bytes() == b"written by someone else"
    assert os.listdir(tmp_path) == ["out.vesk"]


@pytest.mark.parametrize("signal_number", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP],
                         ids=["INT", "TERM", "HUP"])
def test_signal_while_reading_stdin_leaves_no_temporary_file(tmp_path, signal_number):
    packed = ok("-c", input=TEXT_200K).stdout
    for args, piece in ((["-o", tmp_path / "out.vesk"], TEXT_200K[:1000]),
                        (["-d", "-o", tmp_path / "out"], packed[:1000])):
        with subprocess.Popen([VESK, *args], stdin=subprocess.PIPE,
                              stderr=subprocess.DEVNULL) as p:
            p.stdin.write(piece)
            p.stdin.flush()
            wait_for_temporary(tmp_path)
            p.send_signal(signal_number)
            assert p.wait(10) == -signal_number
            p.stdin.close()
        assert os.listdir(tmp_path) == [], args


def test_standard_output_that_fails_is_an_error(tmp_path):
    src = tmp_path / "in"
    src.write_bytes(TEXT_200K)
    ok(src)
    packed = tmp_path / "in.vesk"
    for args in (["-l", packed], ["-l", "-v", packed], ["-c", src], ["-dc", packed],
                 ["--version"], ["--help"]):
        with open("/dev/full", "wb") as full:
            r = run(*args, stdout=full)
        assert r.returncode == 1 and b"No space left on device" in r.stderr, (args, r.stderr)


def test_several_files_rm_and_a_failure_among_them(tmp_path):
    names = ["a", "b", "c"]
    for i, n in enumerate(names):
        (tmp_path / n).write_bytes(c_like_text(random.Random(i), 5000))
    originals = {n: (tmp_path / n).read_bytes() for n in names}
    r = run("--rm", *(tmp_path / n for n in ["a", "missing", "b", "c"]))
    assert r.returncode == 1 and b"missing" in r.stderr
    assert sorted(os.listdir(tmp_path)) == ["a.vesk", "b.vesk", "c.vesk"]
    ok("-d", *(tmp_path / f"{n}.vesk" for n in names))
    assert {n: (tmp_path / n).read_bytes() for n in names} == originals
    # To standard output, no source is removed.
    for args, expect in ((["--rm", "-dc", "a.vesk"], originals["a"]),
                         (["-d", "-c", "--rm", "b.vesk"], originals["b"]),
                         (["--rm", "-o", "-", "-d", "c.vesk"], originals["c"]),
                         (["--rm", "--stdout", "a"], None)):
        r = run(*args[:-1], tmp_path / args[-1])
        assert r.returncode == 0 and b"kept: the result went to standard output" in r.stderr
        assert expect is None or r.stdout == expect
    assert sorted(os.listdir(tmp_path)) == sorted(names + [f"{n}.vesk" for n in names])
    fails(1, r"does not end in \.vesk", "-d", tmp_path / "a")
    fails(1, r"already has the \.vesk suffix", tmp_path / "a.vesk")


def test_output_is_synced_only_before_its_source_is_removed(tmp_path):
    """A kept source still holds the data, so its output is not synced (as
    zstd and gzip do); with --rm the output and its directory reach the disk
    before the source is unlinked."""
    src = tmp_path / "in"
    src.write_bytes(TEXT_200K)
    packed = tmp_path / "in.vesk"
    # LeakSanitizer cannot run under ptrace; the sanitizer build's other tests look for leaks.
    env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
    for args, removed in ((["-q", src], None), (["-q", "-f", src], None),
                          (["-q", "-f", "--rm", src], src), (["-q", "-d", "-f", "-k", packed], None),
                          (["-q", "-d", "-f", "--rm", packed], packed)):
        log = tmp_path / "strace.log"
        subprocess.run(["strace", "-f", "-qq", "-o", log, "-e", "trace=fsync,fdatasync,unlink,unlinkat",
                        VESK, *map(str, args)], check=True, stderr=subprocess.PIPE, timeout=60,
                       env=env)
        calls = [line.split("(")[0].split()[-1] for line in log.read_text().splitlines()]
        if removed is None:
            assert "fsync" not in calls and "fdatasync" not in calls, (args, calls)
        else:
            # The output file, then its directory, then the source.
            assert calls[-3:] == ["fsync", "fsync", "unlink"], (args, calls)
            assert not removed.exists()
        assert (packed if removed != packed else src).exists()


def test_rm_keeps_a_source_whose_result_went_to_stdout(tmp_path):
    src = tmp_path / "in"
    src.write_bytes(TEXT_200K)
    packed = tmp_path / "p.vesk"
    packed.write_bytes(ok("-c", src).stdout)
    for args, kept in ((["--rm", "-c", src], src), (["--rm", src, "-o", "-"], src),
                       (["-d", "--rm", "-c", packed], packed),
                       (["unpack", "--rm", packed, "-"], packed)):
        r = run(*args)
        assert r.returncode == 0 and b"kept: the result went to standard output" in r.stderr
        assert kept.exists(), args
    assert ok("-q", "--rm", "-c", src).stdout == packed.read_bytes() and src.exists()


def test_recursive_directories(tmp_path):
    tree = tmp_path / "tree"
    files = {"a.txt": TEXT_200K, "sub/b.txt": CORPUS["tiny_text"], "sub/deep/c": b"",
             "sub/old.vesk": None}
    for name, data in files.items():
        (tree / name).parent.mkdir(parents=True, exist_ok=True)
        if data is not None:
            (tree / name).write_bytes(data)
    old = ok("-c", input=b"packed before").stdout
    (tree / "sub/old.vesk").write_bytes(old)
    (tmp_path / "outside").write_bytes(b"not reached through the link")
    (tree / "link").symlink_to(tmp_path / "outside")
    (tree / "dirlink").symlink_to(tmp_path)

    # Without -r a directory is refused, and the other operands go on.
    r = run(tree, tree / "a.txt")
    assert r.returncode == 1 and re.search(rb"'.*tree': is a directory \(-r walks it\)", r.stderr)
    os.unlink(tree / "a.txt.vesk")
    fails(2, r"-o takes one input only", "-r", tree, "-o", tmp_path / "x")

    r = run("-r", "--rm", tree)
    assert r.returncode == 0
    assert r.stderr == b"vesk: '" + bytes(tree / "sub/old.vesk") + b"' already ends in .vesk; skipped\n"
    packed = sorted(str(p.relative_to(tree)) for p in tree.rglob("*") if p.is_file())
    assert packed == ["a.txt.vesk", "link", "sub/b.txt.vesk", "sub/deep/c.vesk", "sub/old.vesk"]
    assert (tmp_path / "outside").read_bytes() == b"not reached through the link"

    ok("-t", "-r", tree)
    listing = ok("-l", "-r", tree).stdout.decode().splitlines()
    assert [line.split()[-1] for line in listing[1:-1]] == \
        [str(tree / n) for n in ("a.txt.vesk", "sub/b.txt.vesk", "sub/deep/c.vesk", "sub/old.vesk")]
    assert listing[-1].split()[-2:] == ["4", "files"]

    ok("-d", "-r", "-q", "--rm", tree)
    for name, data in files.items():
        if data is not None:
            assert (tree / name).read_bytes() == data, name
    assert (tree / "sub/old").read_bytes() == b"packed before"
    assert not list(tree.rglob("*.vesk"))


def test_recursive_reading_skips_plain_files(tmp_path):
    # -d, -l and -t under -r take containers only: a plain file beside one is
    # no container to fail on, and is left as it is.
    tree = tmp_path / "tree"
    tree.mkdir()
    (tree / "a.vesk").write_bytes(ok("-c", input=b"packed").stdout)
    (tree / "notes.txt").write_bytes(b"plain notes")
    ok("-t", "-r", tree)
    listing = ok("-l", "-r", tree).stdout.decode().splitlines()
    assert [line.split()[-1] for line in listing[1:]] == [str(tree / "a.vesk")]
    ok("-d", "-r", tree)
    assert (tree / "a").read_bytes() == b"packed"
    assert sorted(os.listdir(tree)) == ["a", "a.vesk", "notes.txt"]
    assert (tree / "notes.txt").read_bytes() == b"plain notes"


def test_files_named_like_commands(tmp_path):
    """A command word names a file when one of that name is in the working
    directory: no -- is needed."""
    for word in ("pack", "unpack", "eval", "help"):
        (tmp_path / word).write_bytes(word.encode() * 100)
        r = subprocess.run([VESK, word], cwd=tmp_path, capture_output=True, timeout=60)
        assert r.returncode == 0 and r.stderr == b"", (word, r.stderr)
        assert ok("-dc", tmp_path / f"{word}.vesk").stdout == word.encode() * 100
    # Elsewhere, or where the name is a directory, the words stay commands.
    os.mkdir(tmp_path / "sub")
    os.mkdir(tmp_path / "sub" / "pack")
    r = subprocess.run([VESK, "pack", tmp_path / "pack", tmp_path / "p2.vesk"],
                       cwd=tmp_path / "sub", capture_output=True, timeout=60)
    assert r.returncode == 0 and ok("-dc", tmp_path / "p2.vesk").stdout == b"pack" * 100
    assert b"is a command unless a file of that" in ok("--help").stdout


def test_names_unvesk_and_vcat_unpack(tmp_path):
    """The tool reads the base name it runs under: unvesk is -d and vcat -dc,
    options after it still count, and any other name packs."""
    links = tmp_path / "links"
    links.mkdir()
    for name in ("unvesk", "vcat", "vesk-other", "unvesk2"):
        os.symlink(VESK, links / name)
    a, b = TEXT_200K, c_like_text(random.Random(3), 5_000)
    (tmp_path / "a").write_bytes(a)
    (tmp_path / "b").write_bytes(b)
    ok(tmp_path / "a", tmp_path / "b")
    packed_a = (tmp_path / "a.vesk").read_bytes()
    os.rename(tmp_path / "a", tmp_path / "a.orig")
    # (program, arguments, stdin, what standard output holds or None where
    # it packs, file it writes)
    cases = [
        ("unvesk", [], packed_a, a, None),
        ("unvesk", ["-c", tmp_path / "b.vesk"], None, b, None),
        ("unvesk", [tmp_path / "a.vesk"], None, b"", "a"),
        ("vcat", [], packed_a, a, None),
        ("vcat", [tmp_path / "a.vesk", tmp_path / "b.vesk"], None, a + b, None),
        ("vcat", ["-T1", "--", tmp_path / "b.vesk"], None, b, None),
        ("vesk-other", ["-c", tmp_path / "b"], None, (tmp_path / "b.vesk").read_bytes(), None),
        ("unvesk2", [], b, None, None),
        (os.path.join(os.path.dirname(VESK), "unvesk"), [], packed_a, a, None),
        (os.path.join(os.path.dirname(VESK), "vcat"), [tmp_path / "b.vesk"], None, b, None),
    ]
    for program, args, stdin, out, written in cases:
        path = program if os.path.isabs(program) else links / program
        r = subprocess.run([path, *args], input=stdin, stdin=None if stdin else subprocess.DEVNULL,
                           capture_output=True, timeout=60)
        assert r.returncode == 0 and r.stderr == b"", (program, args, r.stderr)
        if out is None:  # packed under a name that is neither link's
            assert ok("-d", input=r.stdout).stdout == stdin, program
        else:
            assert r.stdout == out, (program, args)
        if written:
            assert (tmp_path / written).read_bytes() == a
            assert (tmp_path / "a.vesk").exists()
    for program, args, status, message in (
            ("vcat", ["-o", tmp_path / "x", tmp_path / "b.vesk"], 2, r"-o and -c exclude"),
            ("unvesk", [tmp_path / "b"], 1, r"does not end in \.vesk"),
            ("vcat", [tmp_path / "b"], 1, r"not a vesk container"),
            ("unvesk", ["--help"], 0, r"unvesk \[OPTIONS\]"),
    ):
        r = subprocess.run([links / program, *args], stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=60)
        text = (r.stdout + r.stderr).decode()
        assert r.returncode == status and re.search(message, text), (program, args, text)


def test_write_failure_leaves_nothing_behind(tmp_path):
    """A write that fails halfway (file size limit) removes the temporary file."""
    src = tmp_path / "in"
    src.write_bytes(RNG.randbytes(50_000))

    def limit_file_size():
        resource.setrlimit(resource.RLIMIT_FSIZE, (1000, 1000))

    # SIGXFSZ stays ignored, so the write fails with EFBIG instead.
    r = subprocess.run([VESK, src], capture_output=True, preexec_fn=limit_file_size,
                       restore_signals=False, timeout=60)
    assert r.returncode == 1 and b"File too large" in r.stderr
    assert os.listdir(tmp_path) == ["in"]


def shown_on(master, expected):
    """What a terminal shows: read until `expected` is there (or 10 s), since
    a busy machine hands the lines on late; with nothing expected, what came
    within half a second."""
    shown = b""
    deadline = time.monotonic() + (10 if expected else 0.5)
    while not (expected and expected in shown) and time.monotonic() < deadline:
        if select.select([master], [], [], 0.1)[0]:
            shown += os.read(master, 65536)
    return shown


def test_terminals(tmp_path):
    src = tmp_path / "in"
    src.write_bytes(TEXT_200K)
    master, slave = pty.openpty()
    try:
        r = run(src, "-c", stdout=slave)
        assert r.returncode == 1 and b"will not write packed data to a terminal" in r.stderr
        r = run("-d", stdin=slave)
        assert r.returncode == 1 and b"standard input is a terminal" in r.stderr

        # Progress on a terminal: a line rewritten in place, cleared before the
        # summary.
        piece = c_like_text(random.Random(1), MIB)
        with subprocess.Popen([VESK, "-B", "1M", "-o", tmp_path / "p.vesk"],
                              stdin=subprocess.PIPE, stderr=slave) as p:
            for _ in range(3):
                p.stdin.write(piece)
                p.stdin.flush()
                time.sleep(0.7)
            p.stdin.close()
            assert p.wait(30) == 0
        shown = shown_on(master, b"\r\x1b[Kstdin: 3145728 -> ")
        assert b"\r\x1b[Kvesk: stdin: " in shown
        assert b"\r\x1b[Kstdin: 3145728 -> " in shown

        # To standard output, as a filter of tar or logrotate, nothing is said
        # on success, even to a terminal; -v says it.
        packed = ok("-c", src).stdout
        for args, stdin, said in ((["-c"], TEXT_200K, b""), (["-dc"], packed, b""),
                                  (["-cv"], TEXT_200K, b"stdin: 200000 -> "),
                                  (["-dcv"], packed, b" -> 200000 bytes")):
            r = subprocess.run([VESK, *args], input=stdin, stdout=subprocess.PIPE, stderr=slave,
                               timeout=60)
            assert r.returncode == 0
            shown = shown_on(master, said)
            assert (said in shown) if said else shown == b"", (args, shown)
    finally:
        os.close(master)
        os.close(slave)


def test_fifo_input_without_writer_says_so(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    with subprocess.Popen([VESK, "-c", fifo], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE) as p:
        os.set_blocking(p.stderr.fileno(), False)
        note = b""
        deadline = time.time() + 10
        while b"waiting for a writer" not in note and time.time() < deadline:
            time.sleep(0.1)
            note += p.stderr.read() or b""
        assert b"'" + bytes(fifo) + b"' is a FIFO: waiting for a writer" in note
        with open(fifo, "wb") as f:
            f.write(TEXT_200K)
        out, _ = p.communicate(timeout=30)
    assert p.returncode == 0 and ok("-dc", input=out).stdout == TEXT_200K


# --- lists, tests, version 1 -------------------------------------------------------------

def test_list_reads_only_the_index_and_test_reads_all(tmp_path):
    src = tmp_path / "in"
    src.write_bytes(c_like_text(random.Random(9), 2 * MIB + 5))
    ok("-B", "1M", src)
    packed = tmp_path / "in.vesk"
    c = Container(packed.read_bytes())
    line = ok("-l", packed).stdout.decode().splitlines()[1].split()
    transformed = sum(h[4] for h, _ in c.blocks)
    assert line == ["2", "text", "3", str(packed.stat().st_size), str(2 * MIB + 5), line[5],
                    str(transformed), str(packed)]
    ok("-t", packed)
    c.blocks[1][1][len(c.blocks[1][1]) // 2] ^= 0x40  # inside a frame: the index stays right
    packed.write_bytes(c.bytes())
    ok("-l", packed)
    assert ok("-l", input=c.bytes()).stdout.decode().splitlines()[1].split()[2] == "3"
    fails(1, r"block 1: ", "-t", packed)


def test_index_read_from_the_end_refuses_what_a_walk_would(tmp_path):
    """-l and --range read the header, the footer and the index, never the
    blocks: these faults are theirs to find."""
    packed = ok("-B", "1M", "-c", input=TEXT_200K * 6).stdout
    too_long = Container(packed)  # block 0 holds 1 MiB, the block size
    struct.pack_into("<I", too_long.index, INDEX_HEADER + 8, MIB + 1)
    struct.pack_into("<Q", too_long.footer, 8, struct.unpack_from("<Q", too_long.footer, 8)[0] + 1)
    too_long.seal_index()
    v1 = v1_container(0, False, b"y" * 10, b"y" * 10)
    cases = [
        (packed[:-FOOTER] + b"\0" * 5 + packed[-FOOTER:],
         r"the index does not fill the space before the footer"),
        (too_long.bytes(), r"index entry 0 is impossible"),
        (v1 + b"\0", r"1 unexpected bytes after the frame"),
    ]
    bad = tmp_path / "bad.vesk"
    for data, message in cases:
        bad.write_bytes(data)
        for args in (["-l"], ["-d", "--range", "0:1", "-c"]):
            assert fails(1, message, *args, bad).stdout == b"", (args, message)


def test_range_read_checks_a_block_header_as_unpacking_does(tmp_path):
    # A frame that decodes, but longer than any frame of its stream can be.
    frame = padded_frame(b"y" * 10, 40)
    assert len(frame) > 10 + 64
    bad = tmp_path / "bad.vesk"
    bad.write_bytes(Container.made(0, MIB, [(0, b"y" * 10, 10, frame)]).bytes())
    for args in (["-t"], ["-d", "--range", "0:1", "-c"]):
        r = fails(1, rf"block 0: frame length {len(frame)} does not fit a frame of 10 bytes",
                  *args, bad)
        assert r.stdout == b"", args


def test_range_prints_only_the_bytes_asked_for(tmp_path):
    data = c_like_text(random.Random(12), 3 * MIB + 300)
    src = tmp_path / "in"
    src.write_bytes(data)
    ok("-B", "1M", "--ints", src, "-o", tmp_path / "ints.vesk")
    ok("-B", "1M", src)
    packed = tmp_path / "in.vesk"
    ranges = [  # spelling, start, length (None: to the end)
        ("0:10", 0, 10), ("1048570:20", MIB - 6, 20), ("1MiB:1", MIB, 1), ("3M", 3 * MIB, None),
        ("1K:2MiB", 1024, 2 * MIB), ("5:0", 5, 0), ("0", 0, None), ("100M:5", 100 * MIB, 5),
        ("3145800:1G", 3 * MIB + 72, 1 << 30),
    ]
    for spelling, start, length in ranges:
        want = data[start:] if length is None else data[start:start + length]
        for container in (packed, tmp_path / "ints.vesk"):
            assert ok("-d", "--range", spelling, "-c", container).stdout == want, spelling
    done = run("-d", f"--range={MIB - 1}:2", "-vv", packed, "-o", tmp_path / "part")
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "part").read_bytes() == data[MIB - 1:MIB + 1]
    # The summary tells what was read, not a ratio of 2 bytes to the container.
    assert re.search(rf"2 bytes from offset {MIB - 1}, 2 block\(s\) decoded",
                     done.stderr.decode()), done.stderr
    # A container written to a pipe is the same container.
    piped = tmp_path / "piped.vesk"
    piped.write_bytes(ok("-B", "1M", "-c", input=data).stdout)
    assert ok("-d", "--range", "2M:3", "-c", piped).stdout == data[2 * MIB:2 * MIB + 3]
    # Standard input that is a file can seek; a pipe cannot.
    with open(packed, "rb") as f:
        assert ok("-d", "--range", "2M:3", stdin=f).stdout == data[2 * MIB:2 * MIB + 3]

    # Damage in the last block: ranges elsewhere never read it.
    c = Container(packed.read_bytes())
    c.blocks[3][1][len(c.blocks[3][1]) // 2] ^= 0x40
    damaged = tmp_path / "damaged.vesk"
    damaged.write_bytes(c.bytes())
    assert ok("-d", "--range", "0:2M", "-c", damaged).stdout == data[:2 * MIB]
    fails(1, r"block 3: ", "-d", "--range", "3M:1", damaged, "-o", tmp_path / "never")
    assert not (tmp_path / "never").exists()
    # A block's checksum in its index entry alone, and in both its header and
    # its entry: the header must match the index, and the text its checksum.
    wrong_entry = Container(packed.read_bytes())
    wrong_entry.index[INDEX_HEADER + INDEX_ENTRY + 16] ^= 1
    wrong_entry.seal_index()
    wrong_both = Container(packed.read_bytes())
    wrong_both.blocks[1][0][28] ^= 1
    for data_of, message in ((wrong_entry.bytes(), r"block 1: the block header does not match"),
                             (wrong_both.seal_all(), r"block 1: text checksum mismatch")):
        damaged.write_bytes(data_of)
        fails(1, message, "-d", "--range", "1M:1", "-c", damaged)
        assert ok("-d", "--range", "2M:5", "-c", damaged).stdout == data[2 * MIB:2 * MIB + 5]

    refusals = [
        (1, r"cannot seek in 'stdin': --range needs a container file, not a pipe",
         ["-d", "--range", "0:1"], packed.read_bytes()),
        (2, r"--range writes to standard output \(-c\) or to -o FILE",
         ["-d", "--range", "0:1", packed], None),
        (2, r"--range applies to -d only", ["-t", "--range", "0:1", packed], None),
        (2, r"--range and --rm exclude each other", ["-d", "--rm", "--range", "0:1", "-c", packed],
         None),
        (2, r"--range LENGTH needs a whole number", ["-d", "--range", "0:x", "-c", packed], None),
    ]
    for status, message, args, stdin in refusals:
        r = fails(status, message, *args, input=stdin)
        assert r.stdout == b""
    assert sorted(os.listdir(tmp_path)) == ["damaged.vesk", "in", "in.vesk", "ints.vesk", "part",
                                            "piped.vesk"]


def test_list_of_several_files_ends_with_a_total(tmp_path):
    sizes = {"a": 2 * MIB + 5, "b": 70_000, "c": 0}
    for i, (name, size) in enumerate(sizes.items()):
        (tmp_path / name).write_bytes(c_like_text(random.Random(i), size))
        ok("-B", "1M", tmp_path / name)
    names = [tmp_path / f"{n}.vesk" for n in sizes]
    lines = ok("-l", *names).stdout.decode().splitlines()
    rows = [line.split() for line in lines[1:4]]
    assert [r[-1] for r in rows] == list(map(str, names))
    total = lines[4].split()
    assert total[0] == "total" and total[-2:] == ["3", "files"]
    for column in (2, 3, 4, 6):  # blocks, packed, original, transformed
        assert int(total[column - 1]) == sum(int(r[column]) for r in rows)
    assert int(total[2]) == sum(p.stat().st_size for p in names)
    # One file, or one left after a failure: no total.
    assert len(ok("-l", names[0]).stdout.splitlines()) == 2
    r = run("-l", names[0], tmp_path / "missing")
    assert r.returncode == 1 and len(r.stdout.splitlines()) == 2


def test_containers_one_after_another_unpack_as_one(tmp_path):
    rng = random.Random(8)
    parts = {"a": c_like_text(rng, 2 * MIB + 77), "b": rng.randbytes(300_000), "c": b""}
    flags = {"a": ["-B", "1M"], "b": ["--ints=8", "-6"], "c": []}
    for name, data in parts.items():
        (tmp_path / name).write_bytes(data)
        ok(*flags[name], tmp_path / name)
    joined = tmp_path / "joined.vesk"
    joined.write_bytes(b"".join((tmp_path / f"{n}.vesk").read_bytes() for n in parts))
    whole = b"".join(parts.values())

    assert ok("-dc", joined).stdout == whole
    assert ok("-dc", "-T1", input=joined.read_bytes()).stdout == whole
    ok("-t", joined)
    stored = b"".join(open(os.path.join(STORED, n), "rb").read() for n in ("text.in", "wide.in"))
    assert ok("-dc", os.path.join(STORED, "joined.vesk")).stdout == stored
    # -c with several inputs writes one container after another, as cat does.
    assert ok("-c", *flags["a"], tmp_path / "a", tmp_path / "a").stdout == (
        (tmp_path / "a.vesk").read_bytes() * 2)
    # A line for each member and their total, from the index or read through.
    for listing in (ok("-l", joined).stdout, ok("-l", input=joined.read_bytes()).stdout):
        lines = listing.decode().splitlines()
        rows = [line.split() for line in lines[1:4]]
        assert [r[:2] for r in rows] == [["2", "text"], ["4", "ints8"], ["2", "text"]]
        assert [r[-1] for r in rows] == ["[1]", "[2]", "[3]"]
        total = lines[4].split()
        assert total[0] == "total" and total[-2:] == ["3", "containers"]
        assert int(total[2]) == joined.stat().st_size and int(total[3]) == len(whole)
    # Ranges within a member and across the seam, by the members' indexes.
    seam = len(parts["a"])
    for start, length in [(0, 10), (seam - 5, 10), (seam + 1000, 5000), (len(whole) - 3, 99)]:
        got = ok("-dc", "--range", f"{start}:{length}", joined).stdout
        assert got == whole[start:start + length]

    # Damage in the second member names it; bytes after the last are refused.
    a_len = (tmp_path / "a.vesk").stat().st_size
    data = bytearray(joined.read_bytes())
    data[a_len + 16 + 40 + 200] ^= 0x40
    joined.write_bytes(bytes(data))
    fails(1, rf"the container at offset {a_len}: .*block 0", "-t", joined)
    joined.write_bytes((tmp_path / "a.vesk").read_bytes() + b"junk")
    fails(1, r"4 unexpected bytes after the footer", "-dc", joined)
    fails(1, r"", "-l", joined)


def test_list_to_a_full_disk_fails(tmp_path):
    src = tmp_path / "in"
    src.write_bytes(TEXT_200K)
    ok(src)
    # One line, and more lines than stdout buffers before its first write.
    for args in ([src.with_suffix(".vesk")] * 1, [src.with_suffix(".vesk")] * 100):
        with open("/dev/full", "wb") as full:
            r = run("-l", *args, stdout=full)
        assert r.returncode == 1 and b"cannot write standard output" in r.stderr, len(args)


@pytest.mark.parametrize("name", sorted(stored_containers.FIXTURES))
def test_stored_containers_are_written_again(tmp_path, name):
    """Containers of the day the format was fixed: the same bytes from the same
    input and options, the input back, the listing from the index."""
    source, size, options = stored_containers.FIXTURES[name]
    data = b""
    if source != "empty":
        with open(os.path.join(STORED, source + ".in"), "rb") as f:
            data = stored_containers.repeated(f.read(), size)
    stored = os.path.join(STORED, name)
    with open(stored, "rb") as f:
        container = f.read()
    (tmp_path / "in").write_bytes(data)
    assert ok(*options, "-T3", "-c", tmp_path / "in").stdout == container
    assert ok("-dc", stored).stdout == data
    listing = ok("-l", stored).stdout.decode().splitlines()[1].split()
    assert ok("-l", input=container).stdout.decode().splitlines()[1].split()[:-1] == listing[:-1]
    c = Container(container)
    ints = [o for o in options if o.startswith("--ints")]
    width = ints[0].partition("=")[2] if ints else ""
    mode = ("ints" + ("" if width == "4" else width)) if ints else "text"
    version = {"2": "3", "8": "4"}.get(width, "2")
    assert listing[:5] + listing[6:7] == [version, mode,
                                          str(len(c.blocks)), str(len(container)), str(len(data)),
                                          str(sum(h[4] for h, _ in c.blocks))]


def test_the_vectors_for_other_languages_are_current():
    with open(os.path.join(STORED, "vectors.json")) as f:
        assert json.load(f) == stored_containers.vectors()
    named = {v["container"] for v in stored_containers.vectors()["vectors"]}
    assert named == {n for n in os.listdir(STORED) if n.endswith(".vesk")}


@pytest.mark.parametrize("name", sorted(stored_containers.READ_ONLY))
def test_containers_of_an_earlier_format_still_unpack(tmp_path, name):
    """Stored by an earlier writer: read in full and by range, but the same
    input and options now give other bytes."""
    source, options = stored_containers.READ_ONLY[name]
    with open(os.path.join(STORED, source + ".in"), "rb") as f:
        data = f.read()
    stored = os.path.join(STORED, name)
    assert ok("-dc", stored).stdout == data
    assert ok("-dc", input=open(stored, "rb").read()).stdout == data
    (tmp_path / "in").write_bytes(data)
    assert ok(*options, "-c", tmp_path / "in").stdout != open(stored, "rb").read()


def test_footer_total_is_checked_by_test_and_list(tmp_path):
    packed = ok("-B", "1M", "-c", input=TEXT_200K * 6).stdout
    bad = tmp_path / "bad.vesk"
    bad.write_bytes(footer_total_wrong(packed))
    for args, stdin, message in (
            (["-t", bad], None, r"the footer does not match the blocks"),
            (["-l", bad], None, r"the index does not match the footer"),
            (["-l"], bad.read_bytes(), r"the footer does not match the blocks")):
        r = fails(1, message, *args, input=stdin)
        assert b"original" not in r.stdout, "nothing listed"


def test_first_fault_in_the_data_is_the_one_reported(tmp_path):
    """Block 0 decodes slowly to a wrong checksum while later blocks fail at
    once, in their headers (found while reading ahead) or in their frames
    (found by another worker): only block 0's fault is reported, for any -T."""
    packed = ok("-B", "8M", "-c", input=(TEXT_200K * 168)[:32 * MIB]).stdout
    later_faults = []
    x = Container(packed)
    x.blocks[1][0][17] ^= 1
    later_faults.append(("block 1 header", x))
    x = Container(packed)
    for _, frame in x.blocks[1:]:
        frame[4] &= ~0x04  # no content checksum flag
    later_faults.append(("frames 1 to 3", x))
    for name, x in later_faults:
        x.blocks[0][0][30] ^= 1
        Container.seal_block(x.blocks[0][0])
        (tmp_path / "bad.vesk").write_bytes(x.bytes())
        for threads in (1, 2, 4, 8):
            r = fails(1, r"block 0: text checksum mismatch", "-t", f"-T{threads}",
                      tmp_path / "bad.vesk")
            assert len(r.stderr.splitlines()) == 1, (name, threads, r.stderr)


def test_version1_containers_still_unpack(tmp_path):
    text = b"alpha beta alpha gamma \xff alpha\n" * 300
    ints = words(range(0, 30_000, 7), b"\x09")
    cases = [
        (0, False, text, text),
        (0, True, text, stx1_with_entry(text, b"alpha")),
        (1, True, ints, delta_transpose(ints)),
        (1, False, ints, ints),
    ]
    for mode, transformed, data, stream in cases:
        v1 = tmp_path / "old.vesk"
        v1.write_bytes(v1_container(mode, transformed, data, stream))
        assert ok("-dc", v1).stdout == data
        assert ok("unpack", "-", "-", input=v1.read_bytes()).stdout == data
        listing = ok("-l", v1).stdout.decode().splitlines()[1].split()
        assert listing[:5] == ["1", ["text", "ints"][mode], "1", str(v1.stat().st_size),
                               str(len(data))]


# --- damaged and hostile containers ---------------------------------------------------------

def footer_total_wrong(packed):
    """The footer's text length one more than the blocks hold, the index resealed."""
    x = Container(packed)
    struct.pack_into("<Q", x.footer, 8, struct.unpack_from("<Q", x.footer, 8)[0] + 1)
    x.seal_index()
    return x.bytes()


def damaged_cases():
    """(name, bytes, message) of containers that must fail with exit 1."""
    text = c_like_text(random.Random(3), 2 * MIB + 777)
    packed = subprocess.run([VESK, "-B", "1M", "-c"], input=text, capture_output=True,
                            check=True).stdout
    c = lambda: Container(packed)  # a fresh copy to damage
    cases = []
    at = c().offsets()
    for cut, message in ((0, r"the input is empty"), (3, r"3 bytes"),
                         (10, r"10 bytes, the header alone has 16"),
                         (at[1], r"after 1 block\(s\), before the index"),
                         (at[2], r"after 2 block\(s\), before the index"),
                         (at[1] + 20, r"block 1 ends inside its header"),
                         (at[1] + 1000, r"block 1: the frame has \d+ of \d+ bytes"),
                         (at[3] + 30, r"the index ends early"),
                         (len(packed) - 5, r"the footer ends early")):
        cases.append((f"cut at {cut}", packed[:cut], "truncated container: .*" + message))

    x = c()
    x.head[4] = 5
    cases.append(("version 5", x.bytes(), r"unsupported container version 5"))
    # The width of ints in byte 6 and the version, resealed: version 3 says 2 or 8
    # (8 without the borrow between halves), version 4 only 8; a width or filter
    # read as another decodes to the wrong text, which its checksum refuses.
    # Rising through a carry out of the low word.
    start = (1 << 40) - 1500 * 977
    wide = struct.pack("<3000Q", *range(start, start + 3000 * 977, 977)) + b"\x07"
    wide_packed = subprocess.run([VESK, "--ints=8", "-c"], input=wide, capture_output=True,
                                 check=True).stdout
    for version, width, message in (
            (3, 16, r"unsupported container: integers of 16 bytes"),
            (3, 4, r"unsupported container: integers of 4 bytes"),
            (4, 2, r"unsupported container: integers of 2 bytes in version 4"),
            (3, 8, r"block 0: text checksum mismatch"),
            (3, 2, r"block 0: text checksum mismatch"),
            (2, 8, r"reserved header bytes are not zero"),
            (2, 0, r"block 0: text checksum mismatch")):
        x = Container(wide_packed)
        x.head[4], x.head[6] = version, width
        cases.append((f"ints of 8 bytes read as version {version} width {width}", x.seal_all(),
                      message))
    x = c()
    x.head[4], x.head[6] = 3, 8
    cases.append(("version 3 in text mode", x.seal_all(), r"a version-3 container in text mode"))
    cases.append(("wrong magic", b"PK\x03\x04" + packed[4:], r"not a vesk container"))
    x = c()
    x.head[8] ^= 1
    cases.append(("file header damaged", x.bytes(), r"corrupt container: header checksum"))
    x = c()
    x.blocks[1][0][17] ^= 1
    cases.append(("block header damaged", x.bytes(), r"block header checksum mismatch"))
    x = c()
    x.blocks[2][0][30] ^= 1
    Container.seal_block(x.blocks[2][0])
    cases.append(("text checksum wrong", x.bytes(), r"block 2: text checksum mismatch"))
    x = c()
    x.blocks[0][1][-1] ^= 1
    cases.append(("frame checksum wrong", x.bytes(),
                  r"block 0: Zstandard content checksum mismatch"))
    x = c()
    x.blocks[0][1][len(x.blocks[0][1]) // 2] ^= 0x10
    cases.append(("frame data damaged", x.bytes(), r"corrupt container: block 0: "))
    x = c()
    x.blocks[0], x.blocks[1] = x.blocks[1], x.blocks[0]
    cases.append(("blocks swapped", x.bytes(), r"block 1 where block 0 belongs"))
    x = c()
    x.blocks[0], x.blocks[1] = x.blocks[1], x.blocks[0]
    for i, (head, _) in enumerate(x.blocks):
        struct.pack_into("<Q", head, 8, i)
        Container.seal_block(head)
    swapped = x.bytes()  # each block sound, the old index
    cases.append(("blocks swapped, renumbered", swapped, r"the index does not match the blocks"))
    x = c()
    x.index[INDEX_HEADER + INDEX_ENTRY + 16] ^= 1
    cases.append(("index damaged", x.bytes(), r"index checksum mismatch"))
    x.seal_index()
    cases.append(("index entry wrong, resealed", x.bytes(), r"the index does not match"))
    x = c()
    struct.pack_into("<Q", x.index, 8, 2)
    x.seal_index()
    cases.append(("index count wrong", x.bytes(), r"the index lists 2 block\(s\)"))
    cases.append(("trailing bytes", packed + b"\0\0", r"2 unexpected bytes after the footer"))
    x = c()
    x.head[5] = 1
    cases.append(("mode flipped, resealed", x.seal_all(), r"inconsistent lengths"))
    x = c()
    x.blocks[0][0][4] = 0
    cases.append(("flag cleared, resealed", x.seal_all(), r"inconsistent lengths"))
    x = c()
    x.blocks[0][1] = bytearray(zstd_frame(b"x" * 100, checksum=False))
    x.blocks[0][0][20:28] = struct.pack("<II", 100, len(x.blocks[0][1]))
    x.blocks[0][0][4] = 0
    x.blocks[0][0][16:20] = struct.pack("<I", 100)
    cases.append(("frame without checksum", x.seal_all(), r"block 0: the frame has no content"))

    # Each field rule on its own: the checks resealed, everything else sound, so
    # that only the rule refuses what would otherwise decode.
    for at, value in ((6, 1), (7, 0x80)):
        x = c()
        x.head[at] = value
        cases.append((f"reserved header byte {at} set", x.seal_all(),
                      r"reserved header bytes are not zero"))
    for at, value in ((4, 0x81), (4, 0x02), (5, 1), (7, 1)):
        x = c()
        x.blocks[1][0][at] |= value
        cases.append((f"block flags byte {at} has {value:#x}", x.seal_all(),
                      r"unknown block flags"))
    cases.append(("text length 0", Container.made(0, MIB, [(0, b"", 0, zstd_frame(b""))]).bytes(),
                  r"block 0 holds 0 bytes"))
    ints = words(range(0, 4000, 3))
    x = Container.made(1, MIB, [(1, ints, len(ints), zstd_frame(delta_transpose(ints)))])
    x.head[8:12] = struct.pack("<I", MIB + 2)
    cases.append(("ints block size not a multiple of 4", x.seal_all(),
                  r"block size 1048578 out of range"))
    # A stream longer than the text: its first bytes decode to the text.
    padded = ints + b"\0" * 4
    for mode, flags, stream in ((0, 0, padded), (1, 0, padded), (1, 1, delta_transpose(padded))):
        made = Container.made(mode, MIB, [(flags, ints, len(stream), zstd_frame(stream))])
        cases.append((f"mode {mode} flags {flags}, stream longer than its text", made.bytes(),
                      rf"inconsistent lengths \({len(ints)} bytes of text, {len(stream)} in the"))
    for name, extra in (("a second frame", zstd_frame(b"")),
                        ("a skippable frame", struct.pack("<II", 0x184D2A50, 1) + b"s")):
        x = c()
        x.blocks[0][1] += extra
        cases.append((f"{name} inside the frame length", x.seal_all(),
                      rf"block 0: {len(extra)} unexpected bytes after the frame"))
    cases.append(("footer total wrong", footer_total_wrong(packed),
                  r"the footer does not match the blocks"))

    # Hostile: a zero-run frame where an STX1 stream belongs, in a 128 MiB block;
    # a valid header and then a text that passes its declared length; a header
    # declaring a 128 MiB frame that is not there.
    zeros = zstd_frame(bytes(64 * MIB))
    for frame, text_len, stream_len, name in (
            (zeros, 128 * MIB, 64 * MIB, "zero-run bomb"),
            (zstd_frame(b"STX1\0\0" + bytes(64 * MIB - 6)), 32 * MIB, 64 * MIB,
             "text passes its length")):
        x = Container.made(0, 128 * MIB, [(1, b"", stream_len, frame)])
        x.blocks[0][0][16:20] = struct.pack("<I", text_len)
        cases.append((name, x.seal_all(), r"block 0: the frame does not decode to its recorded"))
    # The same faults in a small block, whose stream decodes whole rather than
    # through Zstandard's window: a frame that holds no STX1 stream, and a
    # stream whose text passes its recorded length.
    for stream, text_len, name in ((b"not a stream" * 100, 5000, "no STX1 stream"),
                                   (b"STX1\0\0" + b"a" * 4000, 3000, "small text passes")):
        x = Container.made(0, MIB, [(1, b"", len(stream), zstd_frame(stream))])
        x.blocks[0][0][16:20] = struct.pack("<I", text_len)
        cases.append((f"small block, {name}", x.seal_all(),
                      r"block 0: the frame does not decode to its recorded"))
    x = Container.made(0, 128 * MIB, [(0, b"", 128 * MIB, b"\x28\xb5\x2f\xfd" * 4)])
    x.blocks[0][0][16:28] = struct.pack("<III", 128 * MIB, 128 * MIB, 128 * MIB)
    Container.seal_block(x.blocks[0][0])
    cases.append(("declared frame absent", x.bytes()[:FILE_HEADER + BLOCK_HEADER + 16],
                  r"block 0: the frame has 16 of 134217728"))
    # Version 1: the same bomb (once 75 s of CPU), 1 GiB declared by 61 bytes, a frame
    # without a checksum, a skippable frame.
    cases.append(("v1 zero-run bomb", v1_container(0, True, bytes(128 * MIB), bytes(64 * MIB),
                                                   zeros), r"does not decode to its recorded"))
    small = v1_container(0, False, b"y" * 10, b"y" * 10)
    big = bytearray(v1_container(0, False, b"", b""))
    struct.pack_into("<QQQ", big, 8, 1 << 30, 1 << 30, 25)
    struct.pack_into("<I", big, 32, zlib.crc32(bytes(big[:32])))
    cases.append(("v1 declares 1 GiB", bytes(big[:36]) + zeros[:25], r"the frame holds 67108864"))
    cases.append(("v1 without checksum", v1_container(0, False, b"y" * 10, b"y" * 10,
                                                      zstd_frame(b"y" * 10, checksum=False)),
                  r"the frame has no content checksum"))
    skippable = struct.pack("<II", 0x184D2A50, 4) + b"abcd"
    cases.append(("v1 skippable frame", v1_container(0, False, b"", b"", skippable),
                  r"a skippable frame where the data belongs"))
    cases.append(("v1 trailing bytes", small + b"\0\0", r"2 unexpected bytes after the frame"))
    return cases


DAMAGED = damaged_cases()


@pytest.mark.parametrize("name,data,message", DAMAGED, ids=[c[0] for c in DAMAGED])
def test_damaged_container_fails_fast_with_no_output(tmp_path, name, data, message):
    bad = tmp_path / "bad.vesk"
    bad.write_bytes(data)
    # A generous limit that only a runaway decoder reaches.
    with subprocess.Popen([VESK, "-d", bad], stderr=subprocess.PIPE) as p:
        _, err = p.communicate(timeout=30)
    assert p.returncode == 1, err
    assert re.search("^vesk: '.*bad.vesk': .*" + message, err.decode()), err
    assert os.listdir(tmp_path) == ["bad.vesk"], "no output, no temporary file"


# Runs a command and prints its exit status and peak memory: measured from a
# small process, since a child forked from this one would start with all of
# this interpreter's memory counted.
PEAK_MEMORY = """
import os, sys
pid = os.fork()
if pid == 0:
    os.execv(sys.argv[1], sys.argv[1:])
_, status, usage = os.wait4(pid, 0)
print(os.waitstatus_to_exitcode(status), usage.ru_maxrss)
"""


def test_hostile_containers_cost_what_they_hold(tmp_path):
    """Memory follows the data present, not what headers declare."""
    for name, data, _ in DAMAGED:
        if not any(word in name for word in ("declare", "bomb", "passes")):
            continue
        (tmp_path / "bad").write_bytes(data)
        r = subprocess.run(["/usr/bin/python3", "-c", PEAK_MEMORY, VESK, "-t", tmp_path / "bad"],
                           capture_output=True, timeout=60)
        status, peak_kib = map(int, r.stdout.split())
        assert status == 1 and peak_kib < 64 * 1024, f"{name}: {peak_kib} KiB"


def zero_blocks(count, block=128 * MIB):
    """A valid container of `count` untransformed blocks of zeros."""
    zeros = bytes(block)
    frame, text_hash = zstd_frame(zeros), xxh3(zeros)
    x = Container.__new__(Container)
    x.head = file_header(0, block)
    x.blocks = [[block_header(i, 0, block, block, len(frame), text_hash), bytearray(frame)]
                for i in range(count)]
    return x.seal_all()


def test_memory_limit_refuses_what_needs_more(tmp_path):
    big = tmp_path / "big.vesk"
    big.write_bytes(zero_blocks(64))
    assert ok("-l", big).stdout.split(b"\n")[1].split()[2:5] == \
        [b"64", str(big.stat().st_size).encode(), str(64 * 128 * MIB).encode()]
    for limit in (["--memory=256MiB"], ["--memory", "256M"], ["-M", "256MB"], ["-M256MiB"]):
        for op in (["-t"], ["-d"], ["-dc"]):
            r = run(*op, *limit, "-T1", big)
            assert r.returncode == 1 and r.stdout == b"", (op, limit)
            assert re.search(rb"^vesk: '.*big.vesk': .*memory limit is 256 MiB"
                             rb" \(--memory raises it\)$", r.stderr), r.stderr
    assert sorted(os.listdir(tmp_path)) == ["big.vesk"]
    # Small blocks fit a small limit.
    src = tmp_path / "in"
    src.write_bytes(c_like_text(random.Random(4), 3 * MIB))
    ok("-B", "1M", src)
    ok("-t", "-M", "16MiB", "-T4", tmp_path / "in.vesk")
    assert ok("-dc", "--memory=16MiB", tmp_path / "in.vesk").stdout == src.read_bytes()


# --- usage ------------------------------------------------------------------------------

def test_help_and_version():
    assert ok("--version").stdout.startswith(b"vesk 0.1.0 (")
    assert b"container version 4" in ok("-V").stdout
    for args, expect in ((["-h"], b"-d, --decompress"), (["pack", "--help"], b"vesk pack [OPTIONS]"),
                         (["unpack", "-h"], b"vesk unpack [OPTIONS]"),
                         (["eval", "--help"], b"surrogateescape")):
        assert expect in ok(*args).stdout


def test_bad_usage(tmp_path):
    src = tmp_path / "in"
    src.write_bytes(b"text")
    out = tmp_path / "out"
    cases = [
        (["pack", src], r"pack needs IN and OUT"),
        (["pack", src, out, "extra"], r"pack needs IN and OUT"),
        (["unpack", src], r"unpack needs IN and OUT"),
        (["--fast", src], r"unknown option '--fast'"),
        (["-x", src], r"unknown option '-x'"),
        (["--level", "abc", src], r"--level needs a whole number"),
        (["--level", "99", src], r"level 99 is outside -\d+ to 22"),
        (["-99", src], r"level 99 is outside"),
        (["--entries", "-1", src], r"--entries needs a whole number"),
        (["--sample", "12Q", src], r"--sample needs a whole number"),
        ([src, "--level"], r"--level needs a value"),
        (["-o"], r"-o needs a value"),
        (["--ints", "--entries", "4", src], r"apply to text mode"),
        (["--transform", "maybe", src], r"--transform takes auto"),
        (["-B", "64K", src], r"block size 65536 is outside 1048576 to 134217728"),
        (["--ints", "-B", "1048577", src], r"multiple of 4"),
        (["--ints=8", "-B", "1048580", src], r"multiple of 8"),
        (["--ints=3", src], r"integers of width 3: the widths are 2, 4 and 8 bytes"),
        (["--ints=", src], r"--ints needs a whole number, not ''"),
        (["-T", "999", src], r"at most 256 threads"),
        (["-o", out, src, src], r"-o takes one input only"),
        (["-c", "-o", out, src], r"-o and -c exclude each other"),
        (["-l", "-c", src], r"-l and -t write no output"),
        (["eval"], r"eval needs at least one PATH"),
        (["eval", "--level", "x", src], r"--level needs a whole number"),
    ]
    for args, message in cases:
        r = fails(2, message, *args)
        assert b"usage:" in r.stderr
    assert os.listdir(tmp_path) == ["in"]


# --- eval -------------------------------------------------------------------------------

def test_eval_json_and_skipped_files(tmp_path):
    rng = random.Random(3)
    files = {b"sub/a.c": c_like_text(rng, 60_000), b"sub/deeper/b.h": c_like_text(rng, 9_000),
             b"sub/caf\xe9.c": c_like_text(rng, 3_000), b"sub/empty": b""}
    root = os.fsencode(tmp_path)
    for name, data in files.items():
        os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
        with open(os.path.join(root, name), "wb") as f:
            f.write(data)
    os.mkfifo(tmp_path / "sub" / "fifo")  # left out of a walk; named, reported and skipped
    r = run("eval", "--json", "--level", "1", "--level=3", os.path.join(root, b"sub"),
            tmp_path / "sub" / "fifo", tmp_path / "missing")
    assert r.returncode == 1
    assert b"fifo': not a regular file; skipped" in r.stderr
    assert b"missing': No such file or directory; skipped" in r.stderr
    report = json.loads(r.stdout)
    paths = [os.fsencode(f["path"]) for f in report["files"]]
    assert paths == sorted(os.path.join(root, n) for n in files)
    for f in report["files"]:
        assert f["raw"] == len(files[os.path.relpath(os.fsencode(f["path"]), root)])
        assert f["main"] + f["index"] == f["stx"]
        assert [lv["level"] for lv in f["levels"]] == [1, 3]
    assert report["total"]["raw"] == sum(map(len, files.values()))
    table = ok("eval", "--level", "2", tmp_path / "sub" / "a.c").stdout.decode()
    assert table.startswith("file ") and "Verified: 1 file(s) x 1 level(s)" in table
    # eval measures what pack writes: the same frames at the same level.
    a = report["files"][0]
    for choice, key in (("always", "stx_zstd"), ("never", "zstd")):
        c = Container(ok("--level", "3", "--transform", choice, "-c", a["path"]).stdout)
        assert len(c.blocks[0][1]) == a["levels"][1][key]
