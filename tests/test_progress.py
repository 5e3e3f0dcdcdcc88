"""progress= on the long calls: counts that grow block by block to the total,
a tqdm bar on stderr, a refused wrong type, and Ctrl-C between the blocks of
a conversion that leaves the target as it was and no temporary file."""

import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import ondavex
from ondavex import Dataset

# Reads go by 32 MiB of signals and writes by 16 MiB: 48 MiB of int8 is
# two read blocks and, as float32 rows of a dataset, a dozen written ones.
LINES, COLS, SAMPLES = 96, 512, 1024
ASCANS = LINES * COLS


@pytest.fixture(scope="module")
def big_scan(tmp_path_factory):
    path = tmp_path_factory.mktemp("big") / "big.h5sam"
    cube = np.zeros((LINES, COLS, SAMPLES), np.int8)
    cube[:, :, 100] = np.arange(COLS, dtype=np.int64) % 100  # compresses fast, still not constant
    ondavex.Scan.from_array(cube, samplerate=100.0).save(path)
    return str(path)


def _open(path, progress):
    return ondavex.open(path, lazy=False, progress=progress)


def _load(path, progress):
    return ondavex.open(path).load(progress)


def _from_scans(path, progress):
    return Dataset.from_scans([ondavex.open(path), ondavex.open(path)], progress=progress)


def _save(path, progress):
    Dataset.from_scans([ondavex.open(path, lazy=False)]).save(os.path.join(os.path.dirname(path), "s.h5samd"),
                                                            progress=progress)


def _convert(path, progress):
    Dataset.convert([path, path], os.path.join(os.path.dirname(path), "c.h5samd"), progress=progress)


CALLS = {"open": (_open, ASCANS), "load": (_load, ASCANS), "from_scans": (_from_scans, 2 * ASCANS),
         "save": (_save, ASCANS), "convert": (_convert, 2 * ASCANS)}


@pytest.mark.parametrize("name", CALLS)
def test_the_callback_hears_growing_counts_that_end_at_the_total(big_scan, name):
    call, total = CALLS[name]
    seen = []
    call(big_scan, lambda done, all_: seen.append((done, all_)))
    counts = [done for done, _ in seen]
    assert len(seen) >= 2, seen  # told block by block, not only at the end
    assert {all_ for _, all_ in seen} == {total}
    assert counts == sorted(set(counts)) and counts[0] > 0 and counts[-1] == total


@pytest.mark.parametrize("name", CALLS)
def test_progress_true_draws_a_bar_on_stderr(big_scan, name, capfd):
    call, total = CALLS[name]
    call(big_scan, True)
    out, err = capfd.readouterr()
    assert out == ""
    assert "100%" in err and "A-scan" in err


@pytest.mark.parametrize("name", CALLS)
@pytest.mark.parametrize("wrong", ["yes", 1, 0.5])
def test_a_wrong_progress_is_a_type_error(big_scan, name, wrong):
    with pytest.raises(TypeError, match="progress"):
        CALLS[name][0](big_scan, wrong)


def test_no_progress_reads_the_same_scan(big_scan):
    watched = ondavex.open(big_scan, lazy=False, progress=lambda done, total: None)
    assert watched.loaded
    np.testing.assert_array_equal(watched.data, ondavex.open(big_scan, lazy=False).data)


def test_a_file_that_hdf5_decodes_reports_its_slabs_too(tmp_path):
    # Shuffled chunks are read by HDF5, a slab of at most 16384 chunks at a time.
    h5py = pytest.importorskip("h5py")
    path = tmp_path / "shuffled.h5sam"
    cube = np.arange(200 * 200 * 8, dtype=np.int64).astype(np.int8).reshape(200, 200, 8)
    ondavex.Scan.from_array(cube, samplerate=100.0).save(path)
    with h5py.File(path, "r+") as f:
        del f["data"]
        f.create_dataset("data", data=cube.reshape(-1, 8), chunks=(1, 8), shuffle=True, compression="gzip")
    seen = []
    scan = ondavex.open(path, lazy=False, progress=lambda done, total: seen.append(done))
    assert len(seen) >= 2 and seen == sorted(set(seen)) and seen[-1] == 200 * 200
    np.testing.assert_array_equal(scan.data, cube.reshape(-1, 8))


def test_a_callback_that_raises_stops_the_write_and_leaves_the_target(big_scan, tmp_path):
    target = tmp_path / "kept.h5samd"
    target.write_bytes(b"old contents")
    dataset = Dataset.from_scans([ondavex.open(big_scan, lazy=False)])

    def stop(done, total):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        dataset.save(target, progress=stop)
    assert target.read_bytes() == b"old contents"
    assert os.listdir(tmp_path) == ["kept.h5samd"]


CHILD = """
import sys, ondavex
from _ondavex import SAMDataset, SAMScan, io
call, target, *inputs = sys.argv[1:]
try:
    if call == "python":
        ondavex.Dataset.convert(inputs, target, progress=lambda done, total: None)
    elif call == "native":
        io.convert_h5sam_to_h5samd(inputs, target)
    elif call == "to_h5sam":
        SAMScan(inputs[0]).to_h5sam(target)
    else:
        SAMDataset([SAMScan(path) for path in inputs]).save(target)
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""


def interrupt_once_writing(child, folder, target_name):
    """SIGINT to `child` once its temporary file shows it is writing."""
    deadline = time.monotonic() + 60  # a safety net, not a measure
    while not [name for name in os.listdir(folder) if name != target_name]:
        assert child.poll() is None and time.monotonic() < deadline, "the child never started writing"
        time.sleep(0.02)
    child.send_signal(signal.SIGINT)


@pytest.fixture(scope="module")
def long_scan(tmp_path_factory):
    # 128 MiB that compress about as real scans do: converted to float32
    # rows on one thread it takes seconds, so the signal lands mid-call.
    path = str(tmp_path_factory.mktemp("long") / "long.h5sam")
    rng = np.random.default_rng(1)
    ondavex.Scan.from_array(rng.integers(-24, 25, (64, 1024, 2048), dtype=np.int8), samplerate=100.0).save(path)
    return path


@pytest.mark.parametrize("call", ["python", "native", "to_h5sam", "save"])
def test_sigint_stops_a_conversion_or_write_between_blocks(long_scan, tmp_path, call):
    # The backend's writes compress without the interpreter lock and take it
    # back between blocks, where the signal is seen.
    name = "out.h5sam" if call == "to_h5sam" else "out.h5samd"
    target = tmp_path / name
    target.write_bytes(b"the previous dataset")
    env = dict(os.environ, OMP_NUM_THREADS="1")
    child = subprocess.Popen([sys.executable, "-c", CHILD, call, str(target), long_scan, long_scan], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        interrupt_once_writing(child, tmp_path, name)
        out, err = child.communicate(timeout=60)  # a generous safety net, not a measure
    finally:
        child.kill()
    assert out.split()[-1] == "interrupted", out + err
    assert target.read_bytes() == b"the previous dataset"
    assert os.listdir(tmp_path) == [name]  # no temporary left


@pytest.mark.parametrize("name", CALLS)
def test_what_the_callback_raises_comes_out_unchanged(big_scan, name):
    class Enough(RuntimeError):
        pass

    def stop(done, total):
        raise Enough("stop here")

    with pytest.raises(Enough, match="stop here"):
        CALLS[name][0](big_scan, stop)


def _stderr_shows(path, text):
    return path.exists() and text in path.read_text(errors="replace")


@pytest.mark.parametrize("command", ["convert", "cscan"])
def test_sigint_stops_the_command_with_130_and_leaves_the_target(long_scan, tmp_path, command):
    folder = tmp_path / "out"
    folder.mkdir()
    target = folder / ("out.h5samd" if command == "convert" else "out.png")
    target.write_bytes(b"the previous output")
    args = [long_scan, "-o", target, "--progress"] + (["--mode", "envelope"] if command == "cscan" else [])
    log = tmp_path / "stderr.txt"
    env = dict(os.environ, OMP_NUM_THREADS="1")
    with open(log, "w") as stderr:
        child = subprocess.Popen([sys.executable, "-m", "ondavex", command, *map(str, args)], env=env,
                                 stdout=subprocess.PIPE, stderr=stderr, text=True,
                                 preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        try:
            if command == "convert":
                interrupt_once_writing(child, folder, target.name)
            else:  # the picture is written at the end: wait for the bar of the C-scan
                deadline = time.monotonic() + 60  # a safety net, not a measure
                while not _stderr_shows(log, "cscan:"):
                    assert child.poll() is None and time.monotonic() < deadline, log.read_text()
                    time.sleep(0.02)
                child.send_signal(signal.SIGINT)
            out, _ = child.communicate(timeout=60)
        finally:
            child.kill()
    shown = log.read_text(errors="replace")
    assert child.returncode == 130, shown
    assert shown.rstrip().splitlines()[-1] == "ondavex: interrupted"
    assert "Traceback" not in shown and "100%" not in shown  # it stopped, before the end
    assert out == ""
    assert target.read_bytes() == b"the previous output"
    assert os.listdir(folder) == [target.name]
