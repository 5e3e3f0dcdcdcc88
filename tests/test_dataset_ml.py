"""Datasets for learning: splits (random, stratified, by cube or file, k-fold),
per-cube provenance and the split kept in the file, int8 storage, batches."""

import h5py
import numpy as np
import pytest

import ondavex
from _ondavex import SAMDataset
from _ondavex import io as backend_io
from ondavex import Dataset, Scan


def make_scan(nlines, cols, scanlen, seed, rate=250.0, classes=2, p=None, tzero=0):
    rng = np.random.default_rng(seed)
    cube = rng.integers(-128, 128, size=(nlines, cols, scanlen), dtype=np.int8)
    labels = rng.choice(classes, size=(nlines, cols), p=p)
    names = ["healthy", "void", "crack"][:classes]
    starts = rng.integers(0, scanlen, size=nlines * cols)
    return Scan.from_array(cube, rate, tzero=tzero, resolution=10.0 + seed, labels=labels, label_names=names,
                           starts=starts)


def many_cubes(n_cubes=12, seed=0):
    """Cubes of varied sizes and class mixes, rows numbered in X[:, 0]."""
    rng = np.random.default_rng(seed)
    scans = []
    for k in range(n_cubes):
        healthy = rng.uniform(0.2, 0.9)
        scans.append(make_scan(int(rng.integers(2, 6)), int(rng.integers(3, 7)), 8, 100 + k,
                               classes=3, p=[healthy, (1 - healthy) / 2, (1 - healthy) / 2]))
    ds = Dataset.from_scans(scans)
    ds.X[:, 0] = np.arange(len(ds))
    return ds


SPLITS = [(None, False), (None, True), ("cube", False), ("cube", True), ("file", False)]


@pytest.mark.parametrize("by, stratify", SPLITS)
def test_splits_partition_the_rows_reproducibly(tmp_path, by, stratify):
    ds = many_cubes()
    if by == "file":  # three cubes share a file name: they must stay together
        for k, cube in enumerate(ds._meta.cubes):
            cube.file = f"part{k % 5}.h5sam"
    train, test = ds.split(0.3, seed=7, stratify=stratify, by=by)
    rows = np.concatenate([train.indices, test.indices])
    assert sorted(rows.tolist()) == list(range(len(ds)))
    for part in (train, test):
        assert len(part) > 0 and (np.diff(part.indices) > 0).all() and part.dataset is ds
    np.testing.assert_array_equal(ds.test_indices, test.indices)
    np.testing.assert_array_equal(test.X, ds.X[test.indices])
    again = ds.split(0.3, seed=7, stratify=stratify, by=by)[1].indices
    np.testing.assert_array_equal(again, test.indices)
    if by is not None:
        key = ds.cube_ids if by == "cube" else ds.cube_ids % 5
        assert not set(key[train.indices]) & set(key[test.indices])
    elif stratify:
        for value in np.unique(ds.labels):
            members = (ds.labels == value).sum()
            assert abs((test.labels == value).sum() - members * len(test) / len(ds)) < 1.0
    else:
        assert len(test) == int(np.ceil(0.3 * len(ds)))
    assert ds.split_info == {"kind": {(None, False): "random", (None, True): "stratified"}.get(
        (by, stratify), "stratified-grouped" if stratify else "grouped"), "seed": 7, "by": by}


def test_stratified_grouped_split_keeps_the_class_shares():
    rng = np.random.default_rng(3)
    scans = [make_scan(4, 5, 4, k, classes=3, p=rng.dirichlet([1, 1, 1])) for k in range(40)]
    ds = Dataset.from_scans(scans)
    train, test = ds.split(0.25, seed=1, by="cube")
    for value in range(3):
        share = (test.labels == value).sum() / (ds.labels == value).sum()
        assert abs(share - 0.25) < 0.06
    plain = ds.split(0.25, seed=1, by="cube", stratify=False)[1]
    assert abs(len(plain) / len(ds) - 0.25) < 0.05


@pytest.mark.parametrize("test_size", [0.01, 0.95])
def test_grouped_split_gives_each_side_a_group(test_size):
    ds = Dataset.from_scans([make_scan(4, 4, 4, k) for k in range(3)])
    train, test = ds.split(test_size, seed=0, by="cube")
    sides = [set(ds.cube_ids[part.indices].tolist()) for part in (train, test)]
    assert min(len(side) for side in sides) == 1 and sides[0] | sides[1] == {0, 1, 2}


@pytest.mark.parametrize("by, stratify", SPLITS)
def test_kfold_tests_every_row_once(by, stratify):
    ds = many_cubes()
    folds = ds.kfold(4, seed=2, stratify=stratify, by=by)
    tests = [test.indices for _, test in folds]
    assert sorted(np.concatenate(tests).tolist()) == list(range(len(ds)))
    for train, test in folds:
        assert len(train) + len(test) == len(ds) and not set(train.indices) & set(test.indices)
        if by is not None:
            assert not set(ds.cube_ids[train.indices]) & set(ds.cube_ids[test.indices])
    if by is None:
        sizes = [len(t) for t in tests]
        assert max(sizes) - min(sizes) <= 1
    if by is None and stratify:
        for value in np.unique(ds.labels):
            per_fold = [(ds.labels[t] == value).sum() for t in tests]
            assert max(per_fold) - min(per_fold) <= 1
    again = ds.kfold(4, seed=2, stratify=stratify, by=by)
    for (_, a), (_, b) in zip(folds, again):
        np.testing.assert_array_equal(a.indices, b.indices)


def lonely_class():
    labels = np.zeros((2, 5), int)
    labels[0, 0] = 1
    scan = Scan.from_array(np.zeros((2, 5, 4)), 100.0, labels=labels, label_names=["healthy", "void"])
    return Dataset.from_scans([scan])


@pytest.mark.parametrize("call, match", [
    (lambda ds: ds.split(0.0), "fraction in \\(0, 1\\).*0.0"),
    (lambda ds: ds.split(1.5), "1.5"),
    (lambda ds: ds.split(-0.2), "-0.2"),
    (lambda ds: ds.kfold(1), "at least 2 folds, got 1"),
    (lambda ds: ds.kfold(13, by="cube"), "13 folds need at least 13 cubes, got 12"),
    (lambda ds: ds.split(0.5, by="cubes"), "'cube', 'file' or None"),
    (lambda ds: ds.split(0.5, seed=-1), "seed"),
    (lambda ds: lonely_class().split(0.5), "class 1 \\('void'\\) has 1"),
    (lambda ds: lonely_class().kfold(2), "class 1 \\('void'\\) has 1"),
    (lambda ds: next(ds.batches(4, split="test")), "'test' rows: the split gives it 0 rows"),
    (lambda ds: ds.batches(0), "batch_size must be at least 1, got 0"),
])
def test_bad_split_requests_say_what_was_given(call, match):
    with pytest.raises(ValueError, match=match):
        call(many_cubes())


@pytest.mark.parametrize("shuffle", [True, False])
@pytest.mark.parametrize("batch_size", [1, 7, 64])
def test_batches_give_every_row_of_the_split_once(shuffle, batch_size):
    ds = many_cubes()
    train, _ = ds.split(0.25, seed=0, by="cube")
    batches = list(ds.batches(batch_size, split="train", shuffle=shuffle, seed=5))
    assert all(len(x) == batch_size for x, _ in batches[:-1]) and 0 < len(batches[-1][0]) <= batch_size
    rows = np.concatenate([x[:, 0] for x, _ in batches]).astype(np.int64)
    assert sorted(rows.tolist()) == train.indices.tolist()
    for x, y in batches:
        np.testing.assert_array_equal(x, ds.X[x[:, 0].astype(np.int64)])
        np.testing.assert_array_equal(y, ds.labels[x[:, 0].astype(np.int64)])
    if shuffle:
        again = np.concatenate([x[:, 0] for x, _ in ds.batches(batch_size, seed=5)])
        np.testing.assert_array_equal(again, rows)
        assert not (np.diff(rows) > 0).all()
    else:
        np.testing.assert_array_equal(rows, train.indices)
    dropped = list(train.batches(batch_size, seed=5, drop_last=True))
    assert all(len(x) == batch_size for x, _ in dropped) and len(dropped) == len(train) // batch_size


def test_shuffled_batches_mix_blocks_and_keep_reads_sequential():
    ds = Dataset.from_scans([make_scan(100, 100, 512, k) for k in range(3)])  # blocks of 512 rows
    ds.X[:, 0] = np.arange(len(ds))
    x = np.concatenate([b[:, 0] for b, _ in ds.batches(1000, split="all", seed=1)]).astype(np.int64)
    first = set((x[:3000] // 512).tolist())  # three batches from the first window of eight blocks
    assert 6 <= len(first) <= 8 and first != set(range(len(first)))
    assert len(set((x[5000:8000] // 512).tolist()) - first) >= 6


@pytest.mark.parametrize("storage", ["float32", "int8"])
def test_files_keep_provenance_split_and_storage(tmp_path, storage):
    scans = [make_scan(3, 4, 30, 0, tzero=120), make_scan(2, 5, 20, 1, tzero=80)]
    scans[0].save(tmp_path / "a.h5sam")
    scans = [ondavex.open(tmp_path / "a.h5sam", lazy=False), scans[1]]
    ds = Dataset.from_scans(scans, pad_value=-3.0)
    ds.split(0.4, seed=11, by="cube")
    path = tmp_path / "d.h5samd"
    ds.save(path, storage=storage)
    with h5py.File(path) as f:
        assert f["X"].dtype == np.dtype(storage)
    back = Dataset.load(path)
    np.testing.assert_array_equal(back.X, ds.X)
    np.testing.assert_array_equal(back.train_indices, ds.train_indices)
    np.testing.assert_array_equal(back.test_indices, ds.test_indices)
    assert back.split_info == {"kind": "stratified-grouped", "seed": 11, "by": "cube"} and back.shuffled
    table = back.cubes
    assert table["samplerate"].tolist() == [250.0, 250.0] and table["tzero"].tolist() == [120, 80]
    assert table["rows"].tolist() == [12, 10] and table["lines"].tolist() == [3, 2]
    assert table["healthy"].sum() + table["void"].sum() == 22
    for k, scan in enumerate(scans):
        np.testing.assert_array_equal(back._meta.cubes[k].starts, scan.starts)
        assert back._meta.cubes[k].header == scan.raw.header.json_str()
    for read in (SAMDataset.load, backend_io.read_h5samd):  # the backend's reader still reads it
        raw = read(str(path))
        np.testing.assert_array_equal(raw.X, ds.X)
        assert raw.X.dtype == np.float32 and raw.cube_shapes == ds.cube_shapes


def test_a_time_origin_between_whole_ns_is_kept_per_cube(tmp_path):
    windowed = make_scan(2, 3, 40, 0).window(50.0, 100.0)  # 250 MHz: samples every 4 ns
    half = Scan.from_array(np.zeros((2, 3, 40), np.int8), 400.0).window(51.0, 90.0)  # starts at 52.5 ns
    ds = Dataset.from_scans([windowed, half], allow_mixed_rates=True)
    ds.save(tmp_path / "d.h5samd")
    for table in (ds.cubes, Dataset.load(tmp_path / "d.h5samd").cubes):
        assert table["tzero"].tolist() == [windowed.tzero, 52.5]


def test_files_of_the_backend_load_with_provenance_unknown(tmp_path):
    ds = Dataset.from_scans([make_scan(3, 4, 30, 0)])
    ds.split(0.5, seed=1)
    ds.raw.save(str(tmp_path / "plain.h5samd"))
    back = Dataset.load(tmp_path / "plain.h5samd")
    table = back.cubes
    assert table["samplerate"].isna().all() and table["file"].isna().all() and table["rows"].tolist() == [12]
    assert back.split_info["kind"] == "none" and len(back.test_indices) == 0


def test_int8_storage_is_smaller_and_refuses_preprocessed_data(tmp_path):
    ds = Dataset.from_scans([make_scan(40, 50, 400, k) for k in range(2)])
    ds.save(tmp_path / "f.h5samd")
    ds.save(tmp_path / "i.h5samd", storage="int8")
    small, large = ((tmp_path / n).stat().st_size for n in ("i.h5samd", "f.h5samd"))
    assert small < large  # random counts barely compress: the ratio of real scans is a benchmark
    smooth = ds.preprocess("moving_average", window=3)
    with pytest.raises(ValueError, match="int8 storage.*float32"):
        smooth.save(tmp_path / "s.h5samd", storage="int8")
    assert not (tmp_path / "s.h5samd").exists()
    with pytest.raises(ValueError, match="storage"):
        ds.save(tmp_path / "x.h5samd", storage="float16")


@pytest.mark.parametrize("storage", ["float32", "int8"])
def test_conversion_keeps_provenance_and_storage(tmp_path, storage):
    scans = [make_scan(3, 4, 30, 0, tzero=7), make_scan(2, 5, 20, 1)]
    paths = [tmp_path / f"s{k}.h5sam" for k in range(2)]
    for scan, path in zip(scans, paths):
        scan.save(path)
    Dataset.convert(paths, tmp_path / "c.h5samd", pad_value=-1.0, storage=storage)
    back = Dataset.load(tmp_path / "c.h5samd")
    np.testing.assert_array_equal(back.X, Dataset.from_scans(scans, pad_value=-1.0).X)
    assert back.cubes["file"].tolist() == [str(p) for p in paths] and back.cubes["tzero"].tolist() == [7, 0]
    np.testing.assert_array_equal(back._meta.cubes[1].starts, scans[1].starts)
    with h5py.File(tmp_path / "c.h5samd") as f:
        assert f["X"].dtype == np.dtype(storage)
    if storage == "int8":
        with pytest.raises(ValueError, match="integer pad value"):
            Dataset.convert(paths, tmp_path / "p.h5samd", pad_value=0.5, storage="int8")


def test_pooling_different_sample_rates_is_refused_unless_allowed(tmp_path):
    scans = [make_scan(2, 2, 8, 0, rate=500.0), make_scan(2, 2, 8, 1, rate=250.0), make_scan(2, 2, 8, 2, rate=500.0)]
    with pytest.raises(ValueError, match=r"250 MHz \(cubes 1\); 500 MHz \(cubes 0, 2\)"):
        Dataset.from_scans(scans)
    ds = Dataset.from_scans(scans, allow_mixed_rates=True)
    assert ds.cubes["samplerate"].tolist() == [500.0, 250.0, 500.0]
    paths = [tmp_path / f"s{k}.h5sam" for k in range(3)]
    for scan, path in zip(scans, paths):
        scan.save(path)
    with pytest.raises(ValueError, match="250 MHz"):
        Dataset.convert(paths, tmp_path / "c.h5samd")
    assert not (tmp_path / "c.h5samd").exists()
    Dataset.convert(paths, tmp_path / "c.h5samd", allow_mixed_rates=True)


@pytest.mark.parametrize("up, down, n", [(1, 2, 100), (2, 1, 33), (3, 2, 101), (2, 5, 64), (5, 3, 7), (1, 1, 9),
                                         (4, 6, 1), (7, 3, 0)])
def test_resampling_kernel_matches_scipy(up, down, n):
    from scipy.signal import resample_poly

    from _ondavex import preprocessing

    x = np.random.default_rng(n).integers(-128, 128, size=(5, n), dtype=np.int8)
    ours = preprocessing._resample_poly(x, up, down)
    expected = resample_poly(x.astype(np.float64), up, down, axis=1) if n else np.zeros((5, 0))
    assert ours.dtype == np.float32 and ours.shape == expected.shape
    np.testing.assert_allclose(ours, expected, rtol=1e-6, atol=1e-4)


def test_resample_to_pools_the_scans_at_one_rate():
    from scipy.signal import resample_poly

    scans = [make_scan(2, 3, 100, 0, rate=500.0), make_scan(2, 2, 60, 1, rate=300.0), make_scan(1, 2, 40, 2)]
    ds = Dataset.from_scans(scans, pad_value=-9.0, resample_to=250.0)
    assert ds.cubes["samplerate"].tolist() == [250.0] * 3 and ds.scanlens == [50, 50, 40]
    for k, (scan, (up, down)) in enumerate(zip(scans, [(1, 2), (5, 6), (1, 1)])):
        nlines, cols, scanlen = scan.shape
        expected = resample_poly(scan.cube.reshape(-1, scanlen).astype(np.float64), up, down, axis=1)
        rows = ds.cube(k).reshape(nlines * cols, -1)
        np.testing.assert_allclose(rows[:, :expected.shape[1]], expected, rtol=1e-6, atol=1e-4)
        assert (rows[:, expected.shape[1]:] == -9.0).all()
        assert [ds.label_names[v] for v in ds.cube_labels(k).ravel()] == [scan.label_names[v] for v in scan.labels]
        np.testing.assert_array_equal(ds._meta.cubes[k].starts, np.rint(scan.starts * up / down))
    with pytest.raises(ValueError, match="ratio of small integers"):
        Dataset.from_scans(scans, resample_to=250.0 * np.pi)


def test_streaming_conversion_resamples_as_from_scans_does(tmp_path):
    scans = [make_scan(3, 3, 100, 0, rate=500.0, tzero=40), make_scan(2, 2, 60, 1, rate=300.0),
             make_scan(4, 2, 40, 2)]
    paths = [tmp_path / f"s{k}.h5sam" for k in range(3)]
    for scan, path in zip(scans, paths):
        scan.save(path)
    pooled = Dataset.from_scans([ondavex.open(p, lazy=False) for p in paths], pad_value=-9.0, resample_to=250.0)
    pooled.save(tmp_path / "pooled.h5samd")
    expected = Dataset.load(tmp_path / "pooled.h5samd")
    Dataset.convert(paths, tmp_path / "c.h5samd", pad_value=-9.0, resample_to=250.0)
    back = Dataset.load(tmp_path / "c.h5samd")
    np.testing.assert_array_equal(back.X, expected.X)
    assert back.scanlens == expected.scanlens == [50, 50, 40]
    assert back.cubes.equals(expected.cubes)
    for ours, theirs in zip(back._meta.cubes, expected._meta.cubes):
        assert ours.header == theirs.header
        np.testing.assert_array_equal(ours.starts, theirs.starts)
    with pytest.raises(ValueError, match="storage='int8' cannot hold .*s0.h5sam resampled to 250 MHz"):
        Dataset.convert(paths, tmp_path / "i.h5samd", resample_to=250.0, storage="int8")
    with pytest.raises(ValueError, match="ratio of small integers"):
        Dataset.convert(paths, tmp_path / "i.h5samd", resample_to=250.0 * np.pi)
    assert not (tmp_path / "i.h5samd").exists()


@pytest.mark.parametrize("start", ["fork", "spawn"])
def test_torch_batches_feed_dataloader_workers(start):
    torch = pytest.importorskip("torch")
    ds = many_cubes()
    train, _ = ds.split(0.25, seed=0)
    loader = torch.utils.data.DataLoader(train.to_torch(iterable=True, batch_size=8, seed=3), batch_size=None,
                                         num_workers=2, multiprocessing_context=start)
    seen = []
    for x, y in loader:
        assert x.dtype == torch.float32 and y.dtype == torch.int64 and len(x) <= 8
        np.testing.assert_array_equal(y.numpy(), ds.labels[x[:, 0].numpy().astype(np.int64)])
        seen.extend(x[:, 0].numpy().astype(np.int64).tolist())
    assert sorted(seen) == train.indices.tolist()
