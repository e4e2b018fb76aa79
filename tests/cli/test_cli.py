#!/usr/bin/env python3
"""Tests of the vesk command: round trips, every error path, eval's JSON.

Usage: test_cli.py PATH_TO_VESK [unittest options]
"""
import json
import os
import random
import resource
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

VESK = None
HEADER_SIZE = 36
SENTINEL = b"existing output, must survive a failure\n"


def run(*args):
    return subprocess.run([VESK, *map(str, args)], capture_output=True, timeout=120)


def c_like_text(rng, size):
    """Source-like text whose identifiers recur, as the transform expects."""
    names = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz_") for _ in range(rng.randint(3, 20)))
             for _ in range(60)]
    out = []
    total = 0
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


def corpus(rng):
    files = {
        "empty": b"",
        "one_byte": b"x",
        "escapes": bytes([0xFF, 0xFE, 0xFF, 0xFF, 0x00]) * 50 + b"ident ident ident",
        "tiny_text": b"hello world hello world\n",
        "text_4k": c_like_text(rng, 4096),
        "text_200k": c_like_text(rng, 200_000),
        "text_with_ff": c_like_text(rng, 20_000).replace(b";", b"\xff"),
        "binary": rng.randbytes(30_000),
        "ramp_words": words(range(0, 300_000, 3), b"\x01\x02\x03"),
        "noisy_words": words(1000 * i + rng.randint(-50, 50) for i in range(20_000)),
        "odd_length": rng.randbytes(7),
    }
    for header in ("stdio.h", "stdlib.h", "string.h"):
        path = os.path.join("/usr/include", header)
        if os.path.isfile(path):
            with open(path, "rb") as f:
                files["sys_" + header] = f.read()
    return files


def container_fields(data):
    magic, version, mode, flags, reserved, text_len, stream_len, frame_len, crc = struct.unpack(
        "<4sBBBBQQQI", data[:HEADER_SIZE])
    return dict(magic=magic, version=version, mode=mode, flags=flags, reserved=reserved,
                text_len=text_len, stream_len=stream_len, frame_len=frame_len, crc=crc)


def with_header(data, **changes):
    """The container with header fields changed and the header checksum made valid again."""
    f = container_fields(data)
    f.update(changes)
    head = struct.pack("<4sBBBBQQQ", f["magic"], f["version"], f["mode"], f["flags"],
                       f["reserved"], f["text_len"], f["stream_len"], f["frame_len"])
    return head + struct.pack("<I", zlib.crc32(head)) + data[HEADER_SIZE:]


def flip(data, offset):
    b = bytearray(data)
    b[offset] ^= 0x5A
    return bytes(b)


class CliTestCase(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="vesk-cli-")
        self.dir = self._tmp.name
        self.addCleanup(self._tmp.cleanup)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data):
        p = self.path(name)
        with open(p, "wb") as f:
            f.write(data)
        return p

    def read(self, p):
        with open(p, "rb") as f:
            return f.read()

    def ok(self, *args):
        r = run(*args)
        self.assertEqual(r.returncode, 0, f"vesk {' '.join(map(str, args))}: {r.stderr.decode()}")
        return r


class RoundTrips(CliTestCase):
    @classmethod
    def setUpClass(cls):
        cls.files = corpus(random.Random(7))

    def pack_unpack(self, name, data, *options):
        src = self.write(name, data)
        packed = self.path(name + ".vesk")
        back = self.path(name + ".back")
        self.ok("pack", *options, src, packed)
        self.ok("unpack", packed, back)
        self.assertEqual(self.read(back), data, f"{name} {options}")
        return self.read(packed)

    def test_every_file_both_modes_every_transform_choice(self):
        for name, data in self.files.items():
            for mode in ([], ["--ints"]):
                with self.subTest(file=name, mode=mode):
                    sizes = {}
                    for choice in ("always", "never", "auto"):
                        c = self.pack_unpack(name, data, "--transform", choice, *mode)
                        f = container_fields(c)
                        self.assertEqual(f["magic"], b"VESK")
                        self.assertEqual(f["mode"], 1 if mode else 0)
                        self.assertEqual(f["text_len"], len(data))
                        self.assertEqual(f["frame_len"], len(c) - HEADER_SIZE)
                        sizes[choice] = (len(c), f["flags"])
                    self.assertEqual(sizes["always"][1], 1)
                    self.assertEqual(sizes["never"][1], 0)
                    # auto keeps the transform exactly when it is strictly smaller.
                    keep = sizes["always"][0] < sizes["never"][0]
                    self.assertEqual(sizes["auto"], sizes["always"] if keep else sizes["never"])

    def test_transform_is_kept_where_it_pays(self):
        text = self.pack_unpack("text", self.files["text_200k"])
        ramp = self.pack_unpack("ramp", self.files["ramp_words"], "--ints")
        tiny = self.pack_unpack("tiny", self.files["tiny_text"])
        self.assertEqual(container_fields(text)["flags"], 1)
        self.assertEqual(container_fields(ramp)["flags"], 1)
        self.assertEqual(container_fields(tiny)["flags"], 0)

    def test_encoder_and_level_options(self):
        data = self.files["text_with_ff"]
        for options in (["--entries", "0"], ["--entries=3"], ["--sample", "1K"],
                        ["--sample=100"], ["--level", "-5"], ["--level=19"], ["--level", "1"]):
            with self.subTest(options=options):
                self.pack_unpack("opts", data, "--transform", "always", *options)
        # No dictionary: the stream is the text plus a 6-byte header and escapes.
        c = self.pack_unpack("nodict", data, "--transform", "always", "--entries", "0")
        self.assertEqual(container_fields(c)["stream_len"], len(data) + 6 + data.count(b"\xff"))

    def test_existing_output_is_replaced_on_success(self):
        out = self.write("out", SENTINEL)
        src = self.write("in", self.files["text_4k"])
        self.ok("pack", src, out)
        self.ok("unpack", out, self.path("back"))
        self.assertEqual(self.read(self.path("back")), self.files["text_4k"])
        self.assertEqual(sorted(os.listdir(self.dir)), ["back", "in", "out"])


class ErrorPaths(CliTestCase):
    """Each failure: the exit status, a message naming the fault, no output
    written, an existing output untouched, and no temporary file left."""

    @classmethod
    def setUpClass(cls):
        rng = random.Random(11)
        cls.text = c_like_text(rng, 50_000)
        with tempfile.TemporaryDirectory() as d:
            src = os.path.join(d, "in")
            with open(src, "wb") as f:
                f.write(cls.text)
            cls.containers = {}
            for choice in ("always", "never"):
                out = os.path.join(d, choice)
                subprocess.run([VESK, "pack", "--transform", choice, src, out], check=True,
                               capture_output=True)
                with open(out, "rb") as f:
                    cls.containers[choice] = f.read()

    def expect_failure(self, args, status, message, out_name="out"):
        out = self.path(out_name)
        for existing in (False, True):
            with self.subTest(args=args, existing_output=existing):
                if existing:
                    self.write(out_name, SENTINEL)
                elif os.path.exists(out):
                    os.remove(out)
                before = set(os.listdir(self.dir))
                r = run(*args)
                self.assertEqual(r.returncode, status, r.stderr.decode())
                self.assertRegex(r.stderr.decode(), message)
                self.assertEqual(r.stdout, b"")
                self.assertEqual(set(os.listdir(self.dir)), before, "stray or missing files")
                if existing:
                    self.assertEqual(self.read(out), SENTINEL)

    def test_damaged_containers(self):
        t = self.containers["always"]
        raw = self.containers["never"]
        f = container_fields(t)
        cases = [
            ("empty file", b"", r"truncated container: the file is empty"),
            ("header cut", t[:20], r"truncated container: 20 bytes"),
            ("magic only", b"VES", r"truncated container"),
            ("frame cut", t[:-10], r"truncated container: the frame has"),
            ("frame cut, raw", raw[:HEADER_SIZE + 5], r"truncated container: the frame has"),
            ("wrong magic", b"PK\x03\x04" + t[4:], r"not a vesk container \(wrong magic\)"),
            ("text file", b"just some text that is long enough for a header......", r"wrong magic"),
            ("newer version", with_header(t, version=2), r"unsupported container version 2"),
            ("damaged length", flip(t, 9), r"header checksum mismatch"),
            ("damaged flags", flip(t, 6), r"header checksum mismatch"),
            ("unknown mode", with_header(t, mode=7), r"unknown mode 7"),
            ("unknown flags", with_header(t, flags=3), r"unknown flags"),
            ("trailing bytes", t + b"\0\0", r"2 unexpected bytes after the frame"),
            ("lengths disagree, raw", with_header(raw, text_len=f["text_len"] + 1),
             r"inconsistent lengths"),
            ("frame size disagrees", with_header(raw, text_len=5, stream_len=5),
             r"the frame holds \d+ bytes, the header says 5"),
            ("text length off by one", with_header(t, text_len=f["text_len"] + 1),
             r"does not decode to the recorded lengths"),
            ("text length too short", with_header(t, text_len=f["text_len"] - 1),
             r"does not decode to the recorded lengths"),
            ("absurd length", with_header(t, text_len=1 << 40), r"too large"),
            ("content checksum", flip(t, len(t) - 1), r"checksum mismatch"),
            ("content checksum, raw", flip(raw, len(raw) - 2), r"checksum mismatch"),
            ("damaged frame data", flip(t, HEADER_SIZE + len(t) // 2 - 20),
             r"corrupt container|checksum mismatch"),
            ("damaged frame data, raw", flip(raw, HEADER_SIZE + len(raw) // 2),
             r"corrupt container|checksum mismatch"),
            ("not a zstd frame", with_header(t[:HEADER_SIZE], frame_len=8) + b"\0" * 8,
             r"not a Zstandard frame"),
        ]
        for name, data, message in cases:
            with self.subTest(case=name):
                src = self.write("bad.vesk", data)
                self.expect_failure(["unpack", src, self.path("out")], 1, "^vesk: .*" + message)

    def test_unreadable_and_unwritable_paths(self):
        src = self.write("in", self.text)
        packed = self.write("in.vesk", self.containers["always"])
        os.mkdir(self.path("adir"))
        missing = self.path("missing")
        cases = [
            (["pack", missing, self.path("out")], r"cannot read '.*missing': No such file"),
            (["unpack", missing, self.path("out")], r"cannot read '.*missing': No such file"),
            (["pack", self.path("adir"), self.path("out")], r"is a directory"),
            (["unpack", "/dev/null", self.path("out")], r"not a regular file"),
            (["pack", src, self.path("nodir/out")], r"cannot write '.*nodir/out'"),
            (["unpack", packed, self.path("nodir/out")], r"cannot write '.*nodir/out'"),
            (["eval", missing], r"cannot read '.*missing'"),
        ]
        for args, message in cases:
            self.expect_failure(args, 1, message)
        # The output exists as a directory: left as it is.
        r = run("pack", src, self.path("adir"))
        self.assertEqual(r.returncode, 1)
        self.assertIn("is a directory", r.stderr.decode())
        self.assertEqual(os.listdir(self.path("adir")), [])
        # Input and output the same file: refused, the file unchanged.
        for command, path, data in (("pack", src, self.text),
                                    ("unpack", packed, self.containers["always"])):
            r = run(command, path, path)
            self.assertEqual(r.returncode, 1)
            self.assertIn("are the same file", r.stderr.decode())
            self.assertEqual(self.read(path), data)

    def test_write_failure_leaves_nothing_behind(self):
        """A write that fails halfway (file size limit) removes the temporary file."""
        src = self.write("in", self.text)
        out = self.path("out")

        def limit_file_size():
            resource.setrlimit(resource.RLIMIT_FSIZE, (1000, 1000))

        for existing in (False, True):
            if existing:
                self.write("out", SENTINEL)
            # SIGXFSZ stays ignored, so the write fails with EFBIG instead.
            r = subprocess.run([VESK, "pack", "--transform", "never", src, out],
                               capture_output=True, preexec_fn=limit_file_size,
                               restore_signals=False, timeout=60)
            self.assertEqual(r.returncode, 1)
            self.assertRegex(r.stderr.decode(), r"cannot write '.*out': File too large")
            expected = ["in", "out"] if existing else ["in"]
            self.assertEqual(sorted(os.listdir(self.dir)), expected)
            if existing:
                self.assertEqual(self.read(out), SENTINEL)

    @unittest.skipIf(os.geteuid() == 0, "root reads files whatever their mode")
    def test_unreadable_file(self):
        src = self.write("secret", self.text)
        os.chmod(src, 0)
        self.expect_failure(["pack", src, self.path("out")], 1, r"cannot read .*Permission denied")

    def test_bad_usage(self):
        src = self.write("in", self.text)
        out = self.path("out")
        cases = [
            ([], r"no command given"),
            (["compress", src, out], r"unknown command 'compress'"),
            (["pack", src], r"pack needs IN and OUT"),
            (["pack", src, out, "extra"], r"pack needs IN and OUT"),
            (["unpack", src], r"unpack needs IN and OUT"),
            (["pack", "--fast", src, out], r"unknown option '--fast'"),
            (["pack", "--level", "abc", src, out], r"--level needs a whole number"),
            (["pack", "--level", "99", src, out], r"--level: level 99 is outside"),
            (["pack", "--entries", "-1", src, out], r"--entries needs a whole number"),
            (["pack", "--sample", "12Q", src, out], r"--sample needs a whole number"),
            (["pack", src, out, "--level"], r"--level needs a value"),
            (["pack", "--ints", "--entries", "4", src, out], r"apply to text mode"),
            (["pack", "--transform", "maybe", src, out], r"--transform takes auto"),
            (["eval"], r"eval needs at least one PATH"),
            (["eval", "--level", "x", src], r"--level needs a whole number"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(r.returncode, 2)
                self.assertRegex(r.stderr.decode(), message)
                self.assertIn("usage:", r.stderr.decode())
                self.assertFalse(os.path.exists(out))

    def test_options_end_at_double_dash(self):
        src = self.write("-dash", self.text)
        self.ok("pack", "--", src, self.path("-out"))
        self.ok("unpack", "--", self.path("-out"), self.path("back"))
        self.assertEqual(self.read(self.path("back")), self.text)


class Eval(CliTestCase):
    @classmethod
    def setUpClass(cls):
        rng = random.Random(3)
        cls.files = {
            "sub/a.c": c_like_text(rng, 60_000),
            "sub/deeper/b.h": c_like_text(rng, 9_000),
            "sub/empty": b"",
            "sub/ff.bin": bytes([0xFF]) * 300 + rng.randbytes(300),
        }

    def setUp(self):
        super().setUp()
        for name, data in self.files.items():
            os.makedirs(os.path.dirname(self.path(name)), exist_ok=True)
            self.write(name, data)
        self.single = self.write("single.txt", b"int main(void) { return main_value; }\n" * 40)

    def test_json_matches_the_files_and_pack(self):
        r = self.ok("eval", "--json", "--level", "1", "--level=3", self.path("sub"), self.single)
        report = json.loads(r.stdout)
        self.assertEqual(report["levels"], [1, 3])
        expected_paths = [self.path(n) for n in sorted(self.files)] + [self.single]
        self.assertEqual([f["path"] for f in report["files"]], expected_paths)
        for f in report["files"]:
            self.assertEqual(f["raw"], os.path.getsize(f["path"]))
            self.assertEqual(sorted(f["verified"]),
                             ["channels", "one_shot", "streaming", "zstd_driven"])
            self.assertEqual(f["main"] + f["index"], f["stx"])
            self.assertEqual([lv["level"] for lv in f["levels"]], [1, 3])
            for lv in f["levels"]:
                self.assertAlmostEqual(lv["gain"], (lv["zstd"] - lv["stx_zstd"]) / lv["zstd"],
                                       places=5)
                self.assertEqual(lv["channels_zstd"], lv["main_zstd"] + lv["index_zstd"])
        total = report["total"]
        for key in ("raw", "stx", "main", "index"):
            self.assertEqual(total[key], sum(f[key] for f in report["files"]))
        for i, level in enumerate([1, 3]):
            for key in ("zstd", "stx_zstd", "channels_zstd"):
                self.assertEqual(total["levels"][i][key],
                                 sum(f["levels"][i][key] for f in report["files"]))
        # eval measures what pack writes: the same frames at the same level.
        a = report["files"][0]
        for choice, key in (("always", "stx_zstd"), ("never", "zstd")):
            out = self.path("a." + choice)
            self.ok("pack", "--level", "3", "--transform", choice, a["path"], out)
            self.assertEqual(os.path.getsize(out) - HEADER_SIZE, a["levels"][1][key])

    def test_table_lists_files_and_totals(self):
        r = self.ok("eval", "--level", "2", self.path("sub"))
        table = r.stdout.decode()
        lines = table.splitlines()
        self.assertRegex(lines[0], r"^file\s+level\s+raw\s+zstd\s+stx\+zstd\s+channels\s+gain")
        self.assertTrue(any(line.startswith("TOTAL") for line in lines))
        self.assertIn("Verified: 4 file(s) x 1 level(s)", table)
        self.assertEqual(r.stderr, b"", "no progress line when standard error is not a terminal")

    def test_encoder_options(self):
        r = self.ok("eval", "--json", "--level", "1", "--entries", "0", self.path("sub/a.c"))
        f = json.loads(r.stdout)["files"][0]
        self.assertEqual(f["dictionary_entries"], 0)
        self.assertEqual(f["stx"], f["raw"] + 6)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    VESK = os.path.abspath(sys.argv.pop(1))
    unittest.main()
