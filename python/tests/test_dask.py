"""The vesk codecs in Zarr arrays written and read by Dask worker processes.

Every wait is bounded and the clusters listen on loopback only.
"""

import os
import subprocess
import sys
from pathlib import Path

import dask
import dask.array as da
import numcodecs
import numpy as np
import pytest
import zarr
from distributed import Client, LocalCluster

import vesk
from vesk.numcodecs import DeltaTranspose, StructuredText, check_workers

from conftest import make_text

WAIT = 60  # seconds, for any one result


@pytest.fixture(scope="module")
def client():
    cluster = LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                           host="127.0.0.1", dashboard_address=":0", timeout=WAIT)
    client = Client(cluster, timeout=WAIT)
    try:
        client.wait_for_workers(2, timeout=WAIT)
        # Worker processes of their own, not threads of this one: the codecs
        # reach them only through pickled graphs and the Zarr metadata. They
        # import the package under test, not some other copy.
        assert os.getpid() not in client.run(os.getpid).values()
        assert set(client.run(lambda: vesk.__file__).values()) == {vesk.__file__}
        yield client
    finally:
        client.close(timeout=WAIT)
        cluster.close(timeout=WAIT)


def _readings() -> np.ndarray:
    rng = np.random.default_rng(7)
    return np.cumsum(rng.integers(-20, 50, size=(300, 1000)), axis=1).astype(np.int32)


def _text() -> np.ndarray:
    return np.frombuffer(make_text(600_000, seed=3), np.uint8)


# (values, chunks, zarr codecs); chunk shapes that do not divide the array on purpose.
CASES = {
    "int32 rows, DeltaTranspose filter": (
        _readings, (64, 1000), dict(filters=[DeltaTranspose()], compressor=numcodecs.Zstd(3))),
    "int32 tiles, DeltaTranspose filter": (
        _readings, (100, 300), dict(filters=[DeltaTranspose()], compressor=numcodecs.Zstd(3))),
    "text, StructuredText filter": (
        _text, 150_001, dict(filters=[StructuredText()], compressor=numcodecs.Zstd(3))),
    "text, StructuredText as the compressor": (
        _text, 250_000, dict(compressor=StructuredText(max_entries=40, sample_bytes=4096))),
}


def _reductions(array: da.Array) -> list[da.Array]:
    # A whole-array sum, a slice across chunk edges and a per-chunk result.
    return [array.astype(np.int64).sum(), array[..., 99:1234],
            array.map_blocks(lambda b: b.max(keepdims=True)[..., :1], chunks=(1,) * array.ndim)]


@pytest.mark.parametrize("case", list(CASES))
def test_workers_write_and_read_zarr(client, tmp_path, case):
    make, chunks, codecs = CASES[case]
    values = make()
    path = str(tmp_path / "array.zarr")

    # The workers encode every chunk...
    store = da.from_array(values, chunks=chunks).to_zarr(path, compute=False, **codecs)
    client.compute(store).result(timeout=WAIT)
    # ...which this process decodes to the original bytes.
    on_disk = zarr.open(path, mode="r")
    assert on_disk.filters == codecs.get("filters")
    assert on_disk.compressor == codecs["compressor"]
    np.testing.assert_array_equal(on_disk[...], values)

    # The workers decode the chunks for a computation, which gives what one
    # process gives.
    on_cluster = [f.result(timeout=WAIT) for f in client.compute(_reductions(da.from_zarr(path)))]
    alone = dask.compute(_reductions(da.from_zarr(path)), scheduler="sync")[0]
    assert len(on_cluster) == len(alone)
    for got, want in zip(on_cluster, alone):
        np.testing.assert_array_equal(got, want)
    assert alone[0] == values.astype(np.int64).sum()


def test_check_workers_passes_where_the_package_is_installed(client):
    assert check_workers(client) == sorted(client.scheduler_info()["workers"])


def _without_vesk(tmp_path: Path) -> tuple[list[str], str]:
    # Every directory this interpreter imports from except the one holding
    # vesk, and no site processing (-S): the worker has all of Dask and
    # numcodecs, and neither the package nor its entry points.
    hidden = Path(vesk.__file__).resolve().parent.parent
    return ["-S"], os.pathsep.join(p for p in sys.path if p and Path(p).resolve() != hidden)


def _other_version(tmp_path: Path) -> tuple[list[str], str]:
    # The package as it is, but the installed metadata found first says 0.0.1.
    (tmp_path / "vesk-0.0.1.dist-info").mkdir()
    (tmp_path / "vesk-0.0.1.dist-info" / "METADATA").write_text(
        "Metadata-Version: 2.1\nName: vesk\nVersion: 0.0.1\n")
    return [], str(tmp_path)


def _worker(address: str, flags: list[str], tmp_path: Path, *more: str) -> list[str]:
    # One worker process of the given interpreter, on loopback.
    return [sys.executable, *flags, "-m", "distributed.cli.dask_worker", address,
            "--nthreads", "1", "--host", "127.0.0.1", "--no-dashboard",
            "--local-directory", str(tmp_path), *more]


# (how the worker's interpreter is started, what the error says about it)
BROKEN_WORKERS = {
    "without the package": (_without_vesk, [
        "codec id 'vesk_delta_transpose'", "codec not available", "pip install vesk"]),
    "with another version": (_other_version, [f"vesk 0.0.1 there, {vesk.__version__} here"]),
}


@pytest.mark.parametrize("case", list(BROKEN_WORKERS))
def test_check_workers_names_a_worker_that_cannot_run_the_codecs(tmp_path, case):
    setup, expected = BROKEN_WORKERS[case]
    flags, path = setup(tmp_path)
    env = dict(os.environ, PYTHONPATH=path)
    with LocalCluster(n_workers=0, host="127.0.0.1", dashboard_address=":0",
                      timeout=WAIT) as cluster, Client(cluster, timeout=WAIT) as client:
        with pytest.raises(ValueError, match="no workers yet"):
            check_workers(client)  # rather than pass with nothing checked
        worker = subprocess.Popen(
            _worker(cluster.scheduler_address, flags, tmp_path, "--no-nanny"), env=env,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            client.wait_for_workers(1, timeout=WAIT)
            [address] = client.scheduler_info()["workers"]
            with pytest.raises(ValueError, match="on every worker") as raised:
                check_workers(client)
        finally:
            worker.terminate()
            worker.wait(timeout=WAIT)
    for needed in expected + [address]:
        assert needed in str(raised.value)


def test_a_worker_preloading_the_codecs_refuses_to_start_without_the_package(tmp_path):
    flags, path = _without_vesk(tmp_path)
    with LocalCluster(n_workers=0, host="127.0.0.1", dashboard_address=":0",
                      timeout=WAIT) as cluster:
        worker = subprocess.run(
            _worker(cluster.scheduler_address, flags, tmp_path, "--preload", "vesk.numcodecs"),
            env=dict(os.environ, PYTHONPATH=path), capture_output=True, text=True, timeout=WAIT)
    assert worker.returncode != 0
    assert "No module named 'vesk'" in worker.stderr
