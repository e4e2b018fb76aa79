import sys
import threading
from types import SimpleNamespace

import numpy as np
import pytest
import zstandard

import vesk
from conftest import make_text


def overlaps_the_call(call, before=lambda: None, attempts=5) -> bool:
    """True if this thread ran while another thread was inside call().

    With a long switch interval a thread that holds the GIL keeps it until it
    gives it up itself, so the waiting main thread only gets to look while the
    call runs if the call released the GIL. `before` runs in the main thread at
    that moment. Retried because the main thread may be scheduled too late to
    catch a short call; a call that keeps the GIL can never pass.
    """
    old_interval = sys.getswitchinterval()
    sys.setswitchinterval(30)
    try:
        for _ in range(attempts):
            started, finished = threading.Event(), threading.Event()

            def worker():
                started.set()
                call()
                finished.set()

            thread = threading.Thread(target=worker)
            thread.start()
            started.wait()
            inside = not finished.is_set()
            if inside:
                before()
            thread.join()
            if inside:
                return True
        return False
    finally:
        sys.setswitchinterval(old_interval)


@pytest.fixture(scope="module")
def big(tmp_path_factory):
    text = make_text(24 << 20, seed=7)
    stream = vesk.encode(text)
    main, index = vesk.split_channels(stream)
    frame = zstandard.ZstdCompressor(level=1).compress(stream)
    path = tmp_path_factory.mktemp("big") / "text.vesk"
    path.write_bytes(vesk.compress(text))
    return SimpleNamespace(text=text, stream=stream, main=main, index=index, frame=frame,
                           path=path)


def run_threads(work, count):
    """work(0) to work(count - 1), each on its own thread, all at once."""
    threads = [threading.Thread(target=work, args=(k,)) for k in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


def read_container(path):
    with vesk.open(path) as f:
        return f.read()


def write_container(path, text):
    with vesk.open(path, "wb", block_size=1 << 20) as f:
        f.write(text)


CALLS = {
    "encode": lambda b: vesk.encode(b.text),
    "decode": lambda b: vesk.decode(b.stream, len(b.text)),
    "split_channels": lambda b: vesk.split_channels(b.stream),
    "decode_channels": lambda b: vesk.decode_channels(b.main, b.index, len(b.text)),
    "zstd_decode": lambda b: vesk.zstd_decode(b.frame, len(b.stream), len(b.text)),
    "StreamDecoder.update": lambda b: vesk.StreamDecoder(len(b.text)).update(b.stream),
    "delta_transpose": lambda b: vesk.delta_transpose(b.text),
    "inverse_delta_transpose": lambda b: vesk.inverse_delta_transpose(b.text),
    "compress": lambda b: vesk.compress(b.text, threads=1),
    "decompress": lambda b: vesk.decompress(b.path.read_bytes(), threads=1),
    "VeskFile.read": lambda b: read_container(b.path),
    "VeskFile.write": lambda b: write_container(b.path.with_suffix(".new"), b.text),
}


@pytest.mark.parametrize("name", list(CALLS))
def test_large_calls_release_the_gil(big, name):
    assert overlaps_the_call(lambda: CALLS[name](big))


def test_small_calls_keep_the_gil():
    # The check itself must be able to fail.
    assert not overlaps_the_call(lambda: vesk.delta_transpose(bytes(1000)), attempts=2)


def test_a_decoder_turns_away_a_second_thread(big):
    text, stream = big.text, big.stream
    refused = []

    def try_meanwhile():
        for call in (lambda: decoder.update(b""), decoder.finish, decoder.close):
            with pytest.raises(RuntimeError, match="in use"):
                call()
            refused.append(call)

    for _ in range(5):
        decoder = vesk.StreamDecoder(len(text))
        if overlaps_the_call(lambda: decoder.update(stream), before=try_meanwhile, attempts=1):
            break
    assert len(refused) == 3
    decoder.finish()  # the first thread's call went through untouched
    decoder.close()


def test_threads_decode_at_once(big):
    text, stream = big.text, big.stream
    results = [None] * 4

    def work(k):
        results[k] = (vesk.decode(stream, len(text)) == text and
                      vesk.inverse_delta_transpose(vesk.delta_transpose(np.arange(10**6)))
                      == np.arange(10**6).tobytes())

    run_threads(work, 4)
    assert results == [True] * 4


def test_threads_encode_at_once():
    # Each thread encodes a longer text and then a shorter one into the buffer
    # it keeps; each stream must be its own text's, whatever the others do.
    texts = [make_text((3 << 20) + 1000 * k, seed=k) for k in range(4)]
    texts = [(t, t[: len(t) // 3] + b"\xff" * 100) for t in texts]
    results = [None] * 4

    def work(k):
        ok = True
        for _ in range(3):
            for text in texts[k]:
                stream = vesk.encode(text)
                out = bytearray(len(text) * 2 + 6)
                n = vesk.encode(text, out=out)
                ok = ok and stream == out[:n] and vesk.decode(stream, len(text)) == text
        results[k] = ok

    run_threads(work, 4)
    assert results == [True] * 4
