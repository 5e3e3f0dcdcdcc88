"""Parallel loops in forked and spawned processes, thread counts that follow the work and the
cores, idle workers that sleep, and results that do not depend on any of it."""

import hashlib
import multiprocessing
import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

from _ondavex import SAMHeader, SAMScan
from _ondavex import preprocessing as pp

# Generous: the machine may be loaded; a hang must fail, not stall the suite.
TIMEOUT = 180

two_cores = pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs two usable cores")


def kernels():
    """Kernels large enough to run on several threads, and their results."""
    rng = np.random.default_rng(11)
    x = (40 * rng.standard_normal((4096, 1024))).astype(np.float32)
    raw = rng.integers(-128, 128, size=(4096, 1024), dtype=np.int8)
    scan = SAMScan.from_data(raw, SAMHeader(64, 64, 1024, 100.0, 0, 1.0))
    return [pp.lp(x, 10e6, 100e6), scan.image("power"), scan.psd(256, 128)[1]]


def digest():
    return hashlib.sha256(b"".join(r.tobytes() for r in kernels())).hexdigest()


@pytest.fixture(scope="module")
def parent_digest():
    # The parent runs its parallel loops before any child is made.
    return digest()


def test_forked_child_runs_parallel_loops(parent_digest):
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            code = 0 if digest() == parent_digest else 2
        finally:
            os._exit(code)
    deadline = time.monotonic() + TIMEOUT
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            pytest.fail("the forked child hung in a parallel loop")
        time.sleep(0.05)
    assert os.waitstatus_to_exitcode(status) == 0


@pytest.mark.parametrize("method", ["fork", "forkserver", "spawn"])
def test_pool_workers_run_parallel_loops(parent_digest, method):
    ctx = multiprocessing.get_context(method)
    pool = ctx.Pool(2)
    try:
        results = [pool.apply_async(digest) for _ in range(2)]
        assert [r.get(timeout=TIMEOUT) for r in results] == [parent_digest] * 2
    except multiprocessing.TimeoutError:
        pytest.fail(f"a {method} pool worker hung in a parallel loop")
    finally:
        pool.terminate()
        pool.join()


def pid_after_loops(_):
    digest()
    return os.getpid()


def runtime_files(pids):
    names = os.listdir("/dev/shm") if os.path.isdir("/dev/shm") else []
    return [n for n in names for pid in pids if n.startswith(f"__KMP_REGISTERED_LIB_{pid}_")]


@pytest.mark.parametrize("method", ["fork", "forkserver", "spawn"])
@pytest.mark.parametrize("ending", ["join", "terminate"])
def test_workers_leave_no_runtime_files_behind(method, ending):
    # Fork and forkserver workers end in os._exit, terminated ones by a signal: no exit handler runs.
    pool = multiprocessing.get_context(method).Pool(2)
    try:
        pids = set(pool.map(pid_after_loops, range(4), chunksize=1))
    finally:
        pool.close() if ending == "join" else pool.terminate()
        pool.join()
    assert runtime_files(pids | {os.getpid()}) == []


def run_script(script, **env):
    out = subprocess.run([sys.executable, "-c", PROBES + textwrap.dedent(script)], env=dict(os.environ, **env),
                         check=True, capture_output=True, text=True, timeout=TIMEOUT)
    return out.stdout.split()


PROBES = """
import os, subprocess, sys, time
import numpy as np
from _ondavex import SAMHeader, SAMScan, utils
from _ondavex import preprocessing as pp

def tasks():
    return set(os.listdir("/proc/self/task"))

def stat(tid):
    fields = open(f"/proc/self/task/{tid}/stat").read().rsplit(")", 1)[1].split()
    return fields[0], int(fields[11]) + int(fields[12])  # state, utime + stime in ticks

rng = np.random.default_rng(3)
big = (40 * rng.standard_normal((4096, 1024))).astype(np.float32)
"""


def test_small_loops_stay_on_the_calling_thread():
    before, after = run_script("""
        before = tasks()
        small = big[:64, :64].copy()
        raw = rng.integers(-128, 128, size=(256, 64), dtype=np.int8)
        scan = SAMScan.from_data(raw, SAMHeader(16, 16, 64, 100.0, 0, 1.0))
        pp.lp(small, 0.1, 1.0), pp.normalize(small, "zscore"), pp.envelope(small), utils.kurt(small)
        scan.image("max"), scan.psd(32, 16), scan.normalized_data()
        print(len(before), len(tasks()))
    """)
    assert before == after


@two_cores
def test_large_loops_use_more_threads_and_their_workers_sleep_when_idle():
    out = run_script("""
        before = tasks()
        pp.lp(big, 0.1, 1.0)
        workers = tasks() - before
        seen_asleep = set()
        time.sleep(0.02)
        for _ in range(10):
            seen_asleep |= {t for t in workers if stat(t)[0] == "S"}
            time.sleep(0.01)
        print(len(workers), len(seen_asleep))
    """, OMP_DYNAMIC="false")  # the team asked for, whatever else the machine runs
    # A spinning worker shows as running (R) throughout: the runtime's default is to spin for
    # 200 ms after each region.
    assert int(out[0]) >= 1 and out[0] == out[1]


# Under AddressSanitizer an address-space limit starves the sanitizer's own allocator.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="address-space limit under ASan")
@two_cores
def test_threads_that_cannot_be_created_do_not_end_the_process():
    # With the address space nearly used up, the output still fits but a thread's stack does not:
    # the OpenMP runtime would abort the process when it fails to create the thread.
    out = run_script("""
        import resource
        expected = pp.lp(big[:8], 0.1, 1.0)
        size = int(next(l for l in open("/proc/self/status") if l.startswith("VmSize")).split()[1]) * 1024
        limit = size + 20 * 2**20
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        try:
            print(int(np.array_equal(pp.lp(big, 0.1, 1.0)[:8], expected)))
        except MemoryError:
            print("MemoryError")
    """, OMP_DYNAMIC="false")
    assert out in (["1"], ["MemoryError"])


@two_cores
def test_thread_count_follows_the_cores_the_process_may_use():
    out = run_script("""
        expected = pp.lp(big, 0.1, 1.0)  # starts the workers
        workers = tasks() - {str(os.getpid())}
        one = {min(os.sched_getaffinity(0))}
        os.sched_setaffinity(0, one)
        time.sleep(0.2)  # workers finish going to sleep
        used = sum(stat(t)[1] for t in workers)
        same = all(np.array_equal(pp.lp(big, 0.1, 1.0), expected) for _ in range(20))
        print(int(same), sum(stat(t)[1] for t in workers) - used, int(os.sched_getaffinity(0) == one))
    """, OMP_DYNAMIC="false")
    # Same results, no work done by other threads, and the caller's mask left as it was.
    assert out == ["1", "0", "1"]


THREAD_SCRIPT = """
import hashlib
from _ondavex import _imaging
# Sizes chosen so that every kernel splits its rows between threads; odd row
# counts split unevenly.
rng = np.random.default_rng(5)
wide = (40 * rng.standard_normal((101, 40000))).astype(np.float32)
power = np.abs(rng.standard_normal((251, 40000), dtype=np.float32))
freqs = np.linspace(0.0, 1.0, power.shape[1], dtype=np.float32)
raw = rng.integers(-128, 128, size=(8181, 2048), dtype=np.int8)
scan = SAMScan.from_data(raw, SAMHeader(81, 101, 2048, 100.0, 0, 1.0))
tall = SAMScan.from_data(rng.integers(-128, 128, size=(20099, 2048), dtype=np.int8),
                         SAMHeader(101, 199, 2048, 100.0, 0, 1.0))
kernels = [lambda: pp.lp(wide, 100.0, 1000.0), lambda: pp.bp(wide, 50.0, 200.0, 1000.0),
           lambda: pp.savgol(wide, 11, 3), lambda: pp.medfilt(wide, 7), lambda: pp.moving_average(wide, 6),
           lambda: pp.detrend(wide), lambda: pp.envelope(wide[:, :8192]), lambda: pp.normalize(wide, "zscore"),
           lambda: utils.kurt(wide), lambda: utils.spectral_flatness(power), lambda: utils.spectral_entropy(power),
           lambda: utils.spectral_centroid(freqs, power), lambda: utils.spectral_energy_ratio(freqs, power, 0.3),
           lambda: tall.image("power"), lambda: scan.normalized_data(), lambda: scan.psd(256, 128),
           lambda: scan._compute_stft(256, 128), lambda: scan.power_spectrogram(256, 128),
           lambda: scan._downsampled(4, "mean").data, lambda: scan._downsampled(4, "median").data,
           lambda: scan._downsampled(3, "decimate").data, lambda: tall._zgate_copy(0.5, 1024).data,
           lambda: scan._downsampled(2, "sample").data, lambda: tall.image("absmax"), lambda: pp.gate(wide, 7, 30001),
           lambda: pp._resample_poly(raw, 3, 2), lambda: _imaging.envelope_peak(raw, 100, 1900),
           lambda: _imaging.extremes(raw, 0, 2048)]
h = hashlib.sha256()
for kernel in kernels:
    result = kernel()
    for y in result if isinstance(result, tuple) else (result,):
        h.update(np.ascontiguousarray(y).tobytes())
print(h.hexdigest())
"""


def test_results_do_not_depend_on_the_thread_count():
    # Rows go to whichever thread is free: three threads on two cores split
    # them differently on every call, and must still give the same bytes.
    one = run_script(THREAD_SCRIPT, OMP_NUM_THREADS="1")
    assert one == run_script(THREAD_SCRIPT, OMP_NUM_THREADS="2", OMP_DYNAMIC="false")
    assert one == run_script(THREAD_SCRIPT, OMP_NUM_THREADS="3", OMP_DYNAMIC="false")


# ---- Region reads run without the interpreter lock ----

# How tools may store the signals: ours (chunks decoded by the backend), and
# layouts HDF5 itself reads (filters the backend leaves to it, no chunks).
REGION_LAYOUTS = {"ours": None, "shuffle_deflate": dict(chunks=(64, 512), shuffle=True, compression="gzip"),
                  "contiguous": dict()}


def write_scan(path, cube, layout):
    import h5py

    import ondavex

    ondavex.Scan.from_array(cube, samplerate=100.0).save(path)
    if layout is not None:
        with h5py.File(path, "r+") as f:
            del f["data"]
            f.create_dataset("data", data=cube.reshape(-1, cube.shape[2]), **layout)


@pytest.fixture(scope="module", params=list(REGION_LAYOUTS))
def region_file(request, tmp_path_factory):
    # 32 MiB that compress about as real scans do: a read takes long enough for
    # another thread to run many times over.
    path = str(tmp_path_factory.mktemp("region") / f"{request.param}.h5sam")
    cube = np.random.default_rng(2).integers(-24, 25, (64, 256, 2048), dtype=np.int8)
    write_scan(path, cube, REGION_LAYOUTS[request.param])
    return path, cube


def test_other_threads_run_while_a_region_read_runs(region_file):
    from _ondavex import io

    path, cube = region_file
    progress, rows = [], []

    def read():
        progress.clear()
        rows[:] = [reader.read([0], [cube.shape[0] * cube.shape[1]], 0, cube.shape[2],
                               progress=lambda done, total: progress.append((done, total)))]

    reader = io._RegionReader(path)
    try:
        # One read of an unchunked file takes a few ms: count the other
        # thread's ticks inside several reads. A read holding the lock would
        # let it run only between the calls, hardly ever.
        during = ticks_inside(read, calls=10, enough=5)
    finally:
        reader.close()
    assert np.array_equal(rows[0], cube.reshape(-1, cube.shape[2]))
    # Progress still reaches Python, taking the lock back between blocks.
    assert progress and progress[-1][0] == progress[-1][1]
    assert during > 5  # the other thread ran inside the call, not only around it


def test_one_reader_serves_reads_and_a_close_from_several_threads(region_file):
    from concurrent.futures import ThreadPoolExecutor

    from _ondavex import io

    path, cube = region_file
    rows = cube.reshape(-1, cube.shape[2])
    reader = io._RegionReader(path)
    # Runs of rows and windows that cut chunks, each read by its own thread.
    parts = [(start, start + 700, window) for start in range(0, rows.shape[0] - 700, 1500)
             for window in [(0, 2048), (100, 1100)]]
    with ThreadPoolExecutor(4) as pool:
        got = list(pool.map(lambda p: reader.read([p[0]], [p[1]], *p[2]), parts))
        for (start, stop, (first, last)), block in zip(parts, got):
            assert np.array_equal(block, rows[start:stop, first:last])
        # A close while reads run lets each one finish or refuse, never crash.
        reads = [pool.submit(reader.read, [0], [rows.shape[0]], 0, 2048) for _ in range(3)]
        reader.close()
        for read in reads:
            try:
                assert np.array_equal(read.result(timeout=TIMEOUT), rows)
            except ValueError as refused:
                assert "the reader is closed" in str(refused)


def test_dask_threads_compute_the_cube_of_a_lazy_scan(region_file):
    import ondavex

    path, cube = region_file
    with ondavex.open(path) as scan:
        lazy = scan.to_dask(chunks=(7, 100, 900))  # blocks that cut lines, columns and chunks
        assert np.array_equal(lazy.compute(scheduler="threads", num_workers=4), cube)
        assert np.array_equal(lazy[5:40, 17:200, 300:1700].sum(axis=2).compute(scheduler="threads"),
                              cube[5:40, 17:200, 300:1700].sum(axis=2))
        assert not scan.loaded


# ---- Writes of a scan held by the backend compress without the interpreter lock ----

@pytest.fixture(scope="module")
def written_scan():
    # 32 MiB that compress about as real scans do, as for the region reads.
    rng = np.random.default_rng(5)
    raw = rng.integers(-24, 25, (64 * 256, 2048), dtype=np.int8)
    scan = SAMScan.from_data(raw, SAMHeader(256, 64, 2048, 100.0, 0, 1.0),
                             starts=rng.integers(-1, 2048, 64 * 256, dtype=np.int32))
    scan.set_labels(rng.integers(-1, 3, 64 * 256, dtype=np.int8), ["a", "b", "c"])
    return scan


def stored(path):
    """Everything a file holds that a reader sees: the values and attributes
    of every object, and the compressed bytes of every chunk of the matrices."""
    import h5py

    found = {}

    def visit(name, item):
        found[name + "/attrs"] = dict(item.attrs)
        if isinstance(item, h5py.Dataset):
            found[name] = item[...]
            if item.chunks is not None and item.ndim == 2:
                found[name + "/chunks"] = [item.id.read_direct_chunk((first, 0))[1]
                                           for first in range(0, item.shape[0], item.chunks[0])]

    with h5py.File(path, "r") as f:
        f.visititems(visit)
    return found


def same_contents(a, b):
    def same(x, y):
        if isinstance(x, dict):
            return isinstance(y, dict) and x.keys() == y.keys() and all(same(x[k], y[k]) for k in x)
        if isinstance(x, list):
            return x == y
        x, y = np.asarray(x), np.asarray(y)
        return np.array_equal(x, y, equal_nan=x.dtype.kind in "fc")  # NaN marks what a file does not know

    return same(a, b)


def ticks_inside(call, calls=5, enough=25):
    """The ticks another thread makes inside up to `calls` calls (stopping
    once there are more than `enough`): a call holding the lock lets it
    tick about once per call, at its ends."""
    import threading

    ticks = []
    ticking, done = threading.Event(), threading.Event()

    def tick():
        ticking.set()
        while not done.is_set():
            ticks.append(1)
            threading.Event().wait(0.001)

    other = threading.Thread(target=tick)
    other.start()
    during = 0
    try:
        ticking.wait()
        for _ in range(calls):
            before = len(ticks)
            call()
            during += len(ticks) - before
            if during > enough:
                break
    finally:
        done.set()
        other.join()
    return during


SCAN_WRITES = {"to_h5sam": lambda scan, path: scan.to_h5sam(path),
               "write_h5sam": lambda scan, path: __import__("_ondavex").io.write_h5sam(
                   path, scan.data, scan.header, scan.samlabels, scan.starts)}


@pytest.mark.parametrize("write", list(SCAN_WRITES))
def test_other_threads_run_while_a_scan_is_written(written_scan, tmp_path, write):
    alone, path = str(tmp_path / "alone.h5sam"), str(tmp_path / "shared.h5sam")
    SCAN_WRITES[write](written_scan, alone)
    during = ticks_inside(lambda: SCAN_WRITES[write](written_scan, path))
    assert same_contents(stored(path), stored(alone))
    assert during > 25  # the other thread ran inside the calls, not only around them


@pytest.fixture(scope="module")
def saved_dataset(written_scan, tmp_path_factory):
    from _ondavex import SAMDataset

    folder = tmp_path_factory.mktemp("saved")
    path = str(folder / "scan.h5sam")
    written_scan._rectangle_select(0, 64, 0, 64).to_h5sam(path)  # a 32 MiB float32 X
    dataset = SAMDataset([SAMScan(path)])
    dataset.Z = np.random.default_rng(6).standard_normal((dataset.num_samples, 4)).astype(np.float32)
    return dataset, path


DATASET_WRITES = {
    "save": lambda dataset, source, path: dataset.save(path),
    "Dataset.save": lambda dataset, source, path: __import__("ondavex").Dataset(dataset).save(path, storage="int8"),
    "convert": lambda dataset, source, path: __import__("_ondavex").io.convert_h5sam_to_h5samd([source], path),
}


@pytest.mark.parametrize("write", list(DATASET_WRITES))
def test_other_threads_run_while_a_dataset_is_written(saved_dataset, tmp_path, write):
    dataset, source = saved_dataset
    alone, path = str(tmp_path / "alone.h5samd"), str(tmp_path / "shared.h5samd")
    DATASET_WRITES[write](dataset, source, alone)
    during = ticks_inside(lambda: DATASET_WRITES[write](dataset, source, path))
    assert same_contents(stored(path), stored(alone))
    assert during > 25  # the other thread ran inside the calls, not only around them


def test_a_dataset_being_saved_refuses_changes_from_another_thread(saved_dataset, tmp_path):
    import threading

    dataset, _ = saved_dataset
    alone, path = str(tmp_path / "alone.h5samd"), str(tmp_path / "shared.h5samd")
    dataset.save(alone)
    z = dataset.Z.copy()
    saving, done = threading.Event(), threading.Event()
    refused = []

    def change():
        # Each call would replace a matrix or the labels being written.
        saving.wait()
        while not done.is_set():
            for call in (lambda: setattr(dataset, "Z", z), lambda: dataset._relabel({}),
                         lambda: dataset._preprocess("bogus")):
                try:
                    call()
                except RuntimeError as err:
                    assert "the dataset is being saved in another thread" in str(err)
                    refused.append(1)
                except ValueError:  # an unknown strategy, refused once the save is over
                    pass

    other = threading.Thread(target=change)
    other.start()
    try:
        for _ in range(5):
            saving.set()
            dataset.save(path)
            assert same_contents(stored(path), stored(alone))
            if len(refused) > 2:
                break
    finally:
        done.set()
        other.join()
    assert len(refused) > 2
    dataset.Z = z  # free again once saved


def test_a_scan_changed_by_another_thread_while_written_gives_one_whole_state(written_scan, tmp_path):
    import threading

    scan = written_scan.copy()
    turned, mirrored = scan._rotated(180), scan._mirrored("x")
    states = []
    for name, state in [("first", scan), ("turned", turned), ("mirrored", mirrored)]:
        state.to_h5sam(str(tmp_path / f"{name}.h5sam"))
        states.append(stored(str(tmp_path / f"{name}.h5sam")))
    writing, done = threading.Event(), threading.Event()
    changes = []

    def change():
        # Each change gives the scan new buffers, three states in turn: memory
        # freed under a write and reused would hold other values (and the
        # sanitizer pass reports any read of freed memory).
        writing.wait()
        while not done.is_set():
            for state in (turned, mirrored, written_scan):
                scan._assign(state)
                changes.append(1)

    other = threading.Thread(target=change)
    other.start()
    path = str(tmp_path / "changing.h5sam")
    during = 0
    try:
        for _ in range(5):
            before = len(changes)
            writing.set()
            scan.to_h5sam(path)
            during += len(changes) - before
            # The file is the scan as it was when the call began, never a mix.
            got = stored(path)
            assert any(same_contents(got, state) for state in states)
            if during > 12:
                break
    finally:
        done.set()
        other.join()
    assert during > 12  # the changes ran inside the writes, not only around them
