"""The tool where others call it: logrotate's compresscmd and uncompresscmd,
and tar's -I. Both need it silent on success and unvesk to unpack with no
arguments.

Run with pytest; VESK names the binary, with the unvesk and vcat links the
build makes beside it:
    VESK=build/release/tools/vesk /usr/bin/python3 -m pytest tests/cli
"""
import io
import os
import random
import shutil
import subprocess
import tarfile

import pytest

VESK = os.environ.get("VESK", "")
if not VESK:
    pytest.skip("set VESK to the vesk binary", allow_module_level=True)
VESK = os.path.abspath(VESK)
UNVESK = os.path.join(os.path.dirname(VESK), "unvesk")
VCAT = os.path.join(os.path.dirname(VESK), "vcat")


def tool(name):
    """A system program, also where /usr/sbin is not on PATH (logrotate
    lives there); None if it is not installed."""
    path = os.environ.get("PATH", "") + os.pathsep + "/usr/sbin" + os.pathsep + "/sbin"
    return shutil.which(name, path=path)


def log_lines(round_number, count):
    rng = random.Random(round_number)
    levels = ["INFO", "WARN", "DEBUG", "ERROR"]
    return "".join(
        f"2026-12-16T18:{i // 60 % 60:02d}:{i % 60:02d}Z {rng.choice(levels)} worker-{rng.randint(1, 8)} "
        f"round {round_number} request {rng.randint(0, 1 << 20)} took {rng.randint(1, 900)} ms\n"
        for i in range(count)).encode()


def vcat(path):
    r = subprocess.run([VCAT, path], capture_output=True, timeout=60)
    assert r.returncode == 0 and r.stderr == b"", r.stderr
    return r.stdout


@pytest.fixture
def logrotate(tmp_path):
    """Runs logrotate on one log in tmp_path with its own state file and a
    mailer that keeps what it is given; returns (run, log, rounds seen by
    the mailer)."""
    program = tool("logrotate")
    if program is None:
        pytest.skip("logrotate is not installed (scripts/install_deps.sh installs it)")
    assert os.access(UNVESK, os.X_OK), f"no unvesk link beside {VESK}"
    log = tmp_path / "app.log"
    mailbox = tmp_path / "mailbox"
    mailer = tmp_path / "mail.sh"
    # logrotate calls it as: mail -s SUBJECT ADDRESS, the unpacked log on stdin.
    mailer.write_text(f'#!/bin/sh\nprintf "%s\\n" "$*" > "{mailbox}.args"\ncat > "{mailbox}"\n')
    mailer.chmod(0o755)
    conf = tmp_path / "logrotate.conf"
    conf.write_text(f"""\
{log} {{
    rotate 2
    compress
    nodelaycompress
    compresscmd {VESK}
    compressoptions -6
    uncompresscmd {UNVESK}
    compressext .vesk
    mail logs@example.invalid
    maillast
    missingok
}}
""")
    conf.chmod(0o644)  # logrotate ignores a configuration others may write

    def run():
        return subprocess.run([program, "-s", tmp_path / "state", "-m", mailer, "-f", conf],
                              capture_output=True, timeout=120)

    return run, log, mailbox


def test_logrotate_packs_rotations_and_unpacks_the_one_it_mails(logrotate):
    run, log, mailbox = logrotate
    rotated = [log.with_name(f"app.log.{n}.vesk") for n in (1, 2)]
    written = []
    for round_number in range(5):
        written.append(log_lines(round_number, 3000 + 500 * round_number))
        log.write_bytes(written[-1])
        r = run()
        # logrotate turns anything its commands say on stderr into an error.
        assert (r.returncode, r.stderr, r.stdout) == (0, b"", b""), r.stderr.decode()
        assert not log.exists()
        # Newest first: app.log.1.vesk holds this round, app.log.2.vesk the one before.
        for path, text in zip(rotated, reversed(written[-2:])):
            assert path.stat().st_size < len(text) // 4
            assert vcat(path) == text
        assert not log.with_name("app.log.3.vesk").exists()
        # From the third round on, the oldest rotation is mailed, unpacked by unvesk.
        if round_number >= 2:
            assert mailbox.read_bytes() == written[round_number - 2]
            assert b"logs@example.invalid" in mailbox.with_name("mailbox.args").read_bytes()
            mailbox.unlink()
        else:
            assert not mailbox.exists()


def test_logrotate_reports_a_damaged_rotation_and_keeps_it(logrotate):
    run, log, mailbox = logrotate
    written = []
    for round_number in range(2):
        written.append(log_lines(round_number, 4000))
        log.write_bytes(written[-1])
        assert run().returncode == 0
    oldest = log.with_name("app.log.2.vesk")
    damaged = bytearray(oldest.read_bytes())
    damaged[len(damaged) // 2] ^= 0x40
    oldest.write_bytes(damaged)
    log.write_bytes(log_lines(9, 100))
    r = run()
    assert r.returncode != 0
    assert b"corrupt container" in r.stderr and b"uncompress command failed" in r.stderr
    # The mailer may have been given a verified beginning, never wrong bytes;
    # the rotation it could not mail stays.
    assert written[0].startswith(mailbox.read_bytes() if mailbox.exists() else b"")
    assert log.with_name("app.log.3.vesk").read_bytes() == damaged


def tree(root):
    """Every file and directory under root: relative path -> bytes, or None
    for a directory."""
    found = {}
    for directory, dirs, files in os.walk(root):
        for name in dirs:
            found[os.path.relpath(os.path.join(directory, name), root)] = None
        for name in files:
            with open(os.path.join(directory, name), "rb") as f:
                found[os.path.relpath(os.path.join(directory, name), root)] = f.read()
    return found


@pytest.mark.parametrize("create,extract", [
    ([f"-I{VESK}"], [f"-I{VESK}"]),
    ([f"--use-compress-program={VESK} -19 -T1"], [f"--use-compress-program={UNVESK}"]),
    ([f"-I{VESK} -B 1M"], [f"-I{VCAT}"]),
], ids=["vesk", "level and threads, unvesk", "blocks, vcat"])
def test_tar_creates_lists_and_extracts_through_the_tool(tmp_path, create, extract):
    """tar runs PROG to pack and PROG -d to list and extract: vcat reads -d
    as what it does anyway."""
    program = tool("tar")
    if program is None:
        pytest.skip("tar is not installed")
    src = tmp_path / "src"
    (src / "logs" / "old").mkdir(parents=True)
    (src / "empty-dir").mkdir()
    rng = random.Random(5)
    files = {
        "logs/app.log": log_lines(1, 20_000),
        "logs/old/app.log.1": log_lines(2, 500),
        "data.bin": bytes(rng.getrandbits(8) for _ in range(70_000)),
        "empty": b"",
    }
    for name, data in files.items():
        (src / name).write_bytes(data)
    archive = tmp_path / "a.tar.vesk"

    def tar(*args):
        r = subprocess.run([program, *args], capture_output=True, timeout=120)
        assert (r.returncode, r.stderr) == (0, b""), r.stderr.decode()
        return r.stdout

    tar("-c", *create, "-f", archive, "-C", src, ".")
    assert archive.read_bytes()[:4] == b"VESK"
    listed = tar("-t", *extract, "-f", archive).decode().split("\n")
    for name in [*files, "empty-dir/"]:
        assert f"./{name}" in listed, name
    # The container holds a plain tar archive.
    with tarfile.open(fileobj=io.BytesIO(vcat(archive))) as plain:
        assert sorted(m.name for m in plain.getmembers() if m.isfile()) == sorted(
            f"./{name}" for name in files)
    out = tmp_path / "out"
    out.mkdir()
    tar("-x", *extract, "-f", archive, "-C", out)
    assert tree(out) == tree(src)
