"""Mistakes of the caller's, named as such: a decoder fed after it finished, a
text no buffer can hold, and the install line a newcomer copies."""

import re
from pathlib import Path

import pytest

import vesk


def test_update_after_finish_names_the_misuse():
    text = b"static int value; value = value + 1;\n" * 50
    stream = vesk.encode(text)
    with vesk.StreamDecoder(len(text)) as decoder:
        assert decoder.update(stream) == text
        decoder.finish()
        for piece in (b"", b"more", stream):
            with pytest.raises(ValueError, match=r"update\(\) after finish\(\)") as caught:
                decoder.update(piece)
            assert not isinstance(caught.value, vesk.Error)
        decoder.finish()  # still complete: the refused pieces changed nothing
        assert decoder.decoded == len(text)


def test_a_failed_finish_does_not_end_the_stream():
    text = b"abc" * 10
    stream = vesk.encode(text)
    with vesk.StreamDecoder(len(text)) as decoder:
        with pytest.raises(vesk.MalformedInputError):
            decoder.finish()
        assert decoder.update(stream) == text
        decoder.finish()


@pytest.mark.parametrize("text_len", [2**48, 2**62, 2**64 - 1])
def test_no_buffer_for_the_text_says_so(text_len):
    with pytest.raises(MemoryError) as caught:
        vesk.StreamDecoder(text_len)
    assert str(text_len) in str(caught.value)


def test_readme_install_lines_need_no_sudo():
    # A root shell (a container, CI) often has no sudo; the scripts take it
    # themselves where they need it.
    root = Path(__file__).parents[2]
    readme = (root / "README.md").read_text()
    section = readme.split("## Use it from Python", 1)[1].split("\n## ", 1)[0]
    commands = [line for block in re.findall(r"```sh\n(.*?)```", section, re.S)
                for line in block.splitlines() if line.strip()]
    assert commands
    for line in commands:
        assert not re.match(r"\s*sudo\b", line), line
        for script in re.findall(r"scripts/\S+\.sh", line):
            assert (root / script).is_file(), script
