"""Lazy datasets: rows of a .h5samd file read on demand (through the native
row reader), compared with the dataset loaded whole, in every file layout."""

import os
import pickle

import h5py
import numpy as np
import pytest

from ondavex import Dataset, Scan

SAMPLES = 24


def make_dataset(seed=0):
    """Three cubes of random counts (rows tell themselves apart), labelled."""
    rng = np.random.default_rng(seed)
    scans = []
    for k, (nlines, cols) in enumerate([(9, 11), (5, 7), (12, 6)]):
        cube = rng.integers(-128, 128, size=(nlines, cols, SAMPLES - 2 * k), dtype=np.int8)
        labels = rng.integers(0, 3, size=(nlines, cols))
        scans.append(Scan.from_array(cube, 250.0, labels=labels, label_names=["healthy", "void", "crack"]))
    return Dataset.from_scans(scans, pad_value=-3.0)


# How "X" is laid out in the file: our writer's, or rewritten by h5py with
# chunks of 7 rows (so that blocks cut chunks), unfiltered, contiguous, or
# through a filter the direct path leaves to HDF5.
LAYOUTS = {
    "ours": None,
    "gzip 7 rows": dict(chunks=(7, SAMPLES), compression="gzip"),
    "plain 7 rows": dict(chunks=(7, SAMPLES)),
    "contiguous": dict(),
    "shuffle+gzip 5 rows": dict(chunks=(5, 8), compression="gzip", shuffle=True),
}


def write(path, storage, layout, seed=0):
    ds = make_dataset(seed)
    ds.split(0.3, seed=4, by="cube")
    ds.save(path, storage=storage)
    options = LAYOUTS[layout]
    if options is not None:
        with h5py.File(path, "r+") as f:
            values = f["X"][...]
            del f["X"]
            f.create_dataset("X", data=values, **options)
    return ds


@pytest.fixture(params=[(s, layout) for s in ("float32", "int8") for layout in LAYOUTS],
                ids=lambda p: f"{p[0]}-{p[1]}")
def files(request, tmp_path):
    storage, layout = request.param
    path = str(tmp_path / "d.h5samd")
    write(path, storage, layout)
    return Dataset.load(path, lazy=True), Dataset.load(path)


def rows_in(x, eager):
    """Row index of each row of `x` in eager.X (rows are distinct)."""
    where = {row.tobytes(): i for i, row in enumerate(eager.X)}
    return np.array([where[row.tobytes()] for row in np.ascontiguousarray(x, np.float32)])


def test_lazy_reads_equal_the_loaded_dataset(files):
    lazy, eager = files
    assert lazy.lazy and not eager.lazy and len(lazy) == len(eager)
    np.testing.assert_array_equal(lazy.labels, eager.labels)
    assert lazy.cubes.equals(eager.cubes) and lazy.split_info == eager.split_info
    np.testing.assert_array_equal(lazy.test_indices, eager.test_indices)
    np.testing.assert_array_equal(lazy.X, eager.X)
    rng = np.random.default_rng(1)
    n = len(eager)
    for index in [rng.integers(-n, n, 50), np.arange(n)[::-1], np.array([6, 6, 7, 13, 14, 0]), np.zeros(0, int)]:
        np.testing.assert_array_equal(lazy.rows(index), eager.X[index])
    for key in [0, -1, 100, slice(5, 40, 3), slice(None)]:
        np.testing.assert_array_equal(lazy[key], eager.X[key])
    for k in range(eager.n_cubes):
        np.testing.assert_array_equal(lazy.cube(k), eager.cube(k))
    np.testing.assert_array_equal(np.array(list(lazy)), eager.X)
    with pytest.raises(IndexError, match=f"must lie in \\[-{n}, {n}\\)"):
        lazy.rows([n])
    memory = lazy.to_memory()
    np.testing.assert_array_equal(memory.X, eager.X)
    np.testing.assert_array_equal(memory.train_indices, eager.train_indices)


def test_lazy_parts_and_batches_equal_the_loaded_dataset(files):
    lazy, eager = files
    for ds in (lazy, eager):
        ds.split(0.25, seed=9, stratify=True, by="cube")
    (train, test), (etrain, etest) = lazy.split(0.25, seed=9), eager.split(0.25, seed=9)
    np.testing.assert_array_equal(test.indices, etest.indices)
    np.testing.assert_array_equal(test.X, etest.X)
    for (a, b), (ea, eb) in zip(lazy.kfold(3, seed=2, by="cube"), eager.kfold(3, seed=2, by="cube")):
        np.testing.assert_array_equal(b.X, eb.X)
    ordered = list(lazy.batches(10, split="train", shuffle=False))
    expected = list(eager.batches(10, split="train", shuffle=False))
    assert len(ordered) == len(expected)
    for (x, y), (ex, ey) in zip(ordered, expected):
        np.testing.assert_array_equal(x, ex)
        np.testing.assert_array_equal(y, ey)
    for batches in (list(train.batches(7, seed=3)), list(lazy.batches(16, split="all", seed=5))):
        x = np.concatenate([b for b, _ in batches])
        y = np.concatenate([b for _, b in batches])
        rows = rows_in(x, eager)
        assert len(set(rows.tolist())) == len(rows)
        np.testing.assert_array_equal(y, eager.labels[rows])
    assert sorted(rows.tolist()) == list(range(len(eager)))
    again = np.concatenate([b for b, _ in lazy.batches(16, split="all", seed=5)])
    np.testing.assert_array_equal(again, x)


def test_shuffled_batches_read_whole_chunks_in_a_random_order(tmp_path):
    path = str(tmp_path / "d.h5samd")
    write(path, "int8", "gzip 7 rows")
    lazy = Dataset.load(path, lazy=True)
    blocks = lazy._source.blocks(lazy.train_indices)
    assert all(len(set((b // 7).tolist())) == 1 for b in blocks)
    eager = Dataset.load(path)
    rows = rows_in(np.concatenate([x for x, _ in lazy.batches(5, split="all", seed=0)]), eager)
    assert not (np.diff(rows) > 0).all()


STEPS = [
    [("lp", dict(cutoff=30.0, fs=250.0))],
    [("bp", dict(cutoff_low=20.0, cutoff_high=60.0, fs=250.0))],
    [("normalize", dict(mode="zscore"))],
    [("normalize", {})],
    [("savgol", dict(window_length=7, polyorder=3))],
    [("medfilt", dict(kernel_size=5))],
    [("detrend", {})],
    [("envelope", {})],
    [("moving_average", dict(window=4))],
    [("gate", dict(start=3, end=17)), ("normalize", dict(mode="max"))],
]


@pytest.mark.parametrize("steps", STEPS, ids=lambda steps: "+".join(s for s, _ in steps))
def test_preprocessing_on_read_equals_preprocessing_in_memory(tmp_path, steps):
    path = str(tmp_path / "d.h5samd")
    write(path, "int8", "gzip 7 rows")
    lazy, eager = Dataset.load(path, lazy=True), Dataset.load(path)
    for strategy, params in steps:
        lazy = lazy.preprocess(strategy, **params)
        eager.preprocess(strategy, inplace=True, **params)
    np.testing.assert_array_equal(lazy.X, eager.X)
    np.testing.assert_array_equal(lazy.rows([40, 3, 3, 77]), eager.X[[40, 3, 3, 77]])
    np.testing.assert_array_equal(lazy.cube(1), eager.cube(1))
    for (x, y), (ex, ey) in zip(lazy.batches(9, split="all", shuffle=False),
                                eager.batches(9, split="all", shuffle=False)):
        np.testing.assert_array_equal(x, ex)
    np.testing.assert_array_equal(lazy.to_memory().X, eager.X)
    with h5py.File(path) as f:  # the file stays raw
        np.testing.assert_array_equal(f["X"][...], Dataset.load(path).X)


def test_preprocessing_parameters_are_checked_when_asked(tmp_path):
    path = str(tmp_path / "d.h5samd")
    write(path, "float32", "ours")
    lazy = Dataset.load(path, lazy=True)
    with pytest.raises(TypeError, match="missing fs"):
        lazy.preprocess("lp", cutoff=10.0)
    with pytest.raises(ValueError):
        lazy.preprocess("gate", start=5, end=SAMPLES + 1)
    gated = lazy.preprocess("gate", start=2, end=10)
    assert gated.rows([0]).shape == (1, 8) and lazy.rows([0]).shape == (1, SAMPLES)
    assert "gate on read" in repr(gated)
    lazy.preprocess("detrend", inplace=True)
    np.testing.assert_array_equal(lazy.rows([0]), Dataset.load(path).preprocess("detrend").X[:1])


@pytest.mark.parametrize("change", ["replace", "truncate"])
def test_a_file_changed_underneath_is_an_error_naming_it(tmp_path, change):
    path = str(tmp_path / "d.h5samd")
    write(path, "int8", "gzip 7 rows")
    lazy = Dataset.load(path, lazy=True)
    batches = lazy.to_torch(iterable=True) if _has_torch() else None
    lazy.rows([0, 1])
    if change == "replace":
        write(path, "int8", "gzip 7 rows", seed=1)
    else:
        os.truncate(path, os.path.getsize(path) // 2)
    message = f"{path}.*the file changed since it was opened"
    with pytest.raises(OSError, match=message):
        lazy.rows([0, 1])
    with pytest.raises(OSError, match=message):
        next(iter(lazy.batches(4, split="all")))
    copied = pickle.loads(pickle.dumps(lazy._source))  # as a worker gets it: it opens the file itself
    with pytest.raises(OSError, match=message):
        copied.read(np.array([0]))
    if batches is not None:
        with pytest.raises(OSError, match=message):
            next(iter(pickle.loads(pickle.dumps(batches))))


def _has_torch():
    try:
        import torch  # noqa: F401
    except ImportError:
        return False
    return True


@pytest.mark.parametrize("start", ["fork", "spawn"])
def test_torch_datasets_over_the_file_feed_dataloader_workers(tmp_path, start):
    torch = pytest.importorskip("torch")
    path = str(tmp_path / "d.h5samd")
    write(path, "int8", "gzip 7 rows")
    lazy, eager = Dataset.load(path, lazy=True), Dataset.load(path)
    lazy.rows([0])  # the parent's reader is open when the workers start
    train = lazy.split(0.25, seed=0)[0]
    loader = torch.utils.data.DataLoader(train.to_torch(iterable=True, batch_size=8, seed=3), batch_size=None,
                                         num_workers=2, multiprocessing_context=start)
    seen = []
    for x, y in loader:
        assert x.dtype == torch.float32 and y.dtype == torch.int64 and len(x) <= 8
        rows = rows_in(x.numpy(), eager)
        np.testing.assert_array_equal(y.numpy(), eager.labels[rows])
        seen.extend(rows.tolist())
    assert sorted(seen) == train.indices.tolist()
    view = lazy.to_torch("test")
    assert len(view) == len(lazy.test_indices)
    loader = torch.utils.data.DataLoader(view, batch_size=5, num_workers=2, multiprocessing_context=start)
    x = torch.cat([x for x, _ in loader]).numpy()
    y = torch.cat([y for _, y in loader]).numpy()
    test = lazy.test_indices
    np.testing.assert_array_equal(x, eager.X[test])
    np.testing.assert_array_equal(y, eager.labels[test])
    signal, label = view[3]
    row = test[3]
    np.testing.assert_array_equal(signal.numpy(), eager.X[row])
    assert label.dtype == torch.int64 and label.ndim == 0 and int(label) == eager.labels[row]


def test_torch_objects_pickle_without_a_file_handle(tmp_path):
    pytest.importorskip("torch")
    path = str(tmp_path / "d.h5samd")
    write(path, "float32", "ours")
    lazy = Dataset.load(path, lazy=True)
    for view in (lazy.to_torch(), lazy.to_torch(iterable=True)):
        state = pickle.dumps(view)
        assert b"_DatasetRowReader" not in state
        assert len(pickle.loads(state)) == len(view)


@pytest.fixture(scope="module")
def large_file(tmp_path_factory):
    """96 MiB of int8 counts: reads of it span several blocks of the reader."""
    folder = tmp_path_factory.mktemp("large")
    rows = 96 * 1024
    cube = np.random.default_rng(0).integers(-128, 128, size=(1, rows, 1024), dtype=np.int8)
    Scan.from_array(cube, 250.0).save(folder / "s.h5sam")
    path = str(folder / "large.h5samd")
    Dataset.convert([folder / "s.h5sam"], path, storage="int8")
    return path


def test_ctrl_c_stops_a_lazy_read_between_blocks(large_file):
    import signal

    reader = Dataset.load(large_file, lazy=True)._source._open()
    seen = []

    def interrupt(done, total):
        seen.append(done)
        if len(seen) == 2:
            signal.raise_signal(signal.SIGINT)

    with pytest.raises(KeyboardInterrupt):
        reader.read([0], [reader.shape[0]], progress=interrupt)
    assert len(seen) == 2
    np.testing.assert_array_equal(reader.read([5], [7]), Dataset.load(large_file).X[5:7])  # still usable


def test_other_threads_run_while_lazy_rows_decode(large_file):
    import threading

    lazy = Dataset.load(large_file, lazy=True)
    ticks = []
    started = threading.Event()
    done = threading.Event()

    def tick():
        started.set()
        while not done.is_set():
            ticks.append(1)
            threading.Event().wait(0.001)

    other = threading.Thread(target=tick)
    other.start()
    try:
        started.wait()
        before = len(ticks)
        lazy.rows(np.arange(0, len(lazy), 2))
        during = len(ticks) - before
    finally:
        done.set()
        other.join()
    assert during > 5  # the other thread ran inside the read, not only around it


MEMORY_CHILD = """
import sys
from ondavex import Dataset
def peak_mib():
    return int(next(l for l in open("/proc/self/status") if l.startswith("VmHWM")).split()[1]) // 1024
lazy = Dataset.load(sys.argv[1], lazy=True)
before = peak_mib()
rows = sum(len(x) for x, _ in lazy.batches(256, split="all", seed=0))
print(peak_mib() - before, rows)
"""


# AddressSanitizer keeps freed blocks in quarantine, so peak memory says nothing about blocks there.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="peak memory under ASan")
def test_an_epoch_of_lazy_batches_peaks_far_below_the_matrix(large_file):
    import subprocess
    import sys

    done = subprocess.run([sys.executable, "-c", MEMORY_CHILD, large_file], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    grown, rows = done.stdout.split()
    # X would be 384 MiB of float32; a window of eight 1 MiB chunks is 32 MiB of it.
    assert int(rows) == 96 * 1024 and int(grown) < 96
