"""The public Dataset: pooling, cube views, labels, preprocessing against the
preprocessing functions, splits, files and the PyTorch view."""

import copy

import numpy as np
import pytest

import ondavex
from _ondavex import SAMDataset
from ondavex import Dataset, Scan, preprocessing

has_files = pytest.mark.skipif(not hasattr(SAMDataset, "load"), reason="the backend reads no .h5samd yet")


def labelled_scan(nlines, cols, scanlen, seed, names=("healthy", "void")):
    rng = np.random.default_rng(seed)
    cube = rng.integers(-128, 128, size=(nlines, cols, scanlen), dtype=np.int8)
    labels = rng.integers(0, len(names), size=(nlines, cols))
    return Scan.from_array(cube, 250.0, resolution=20.0 * (seed + 1), labels=labels, label_names=list(names))


@pytest.fixture
def scans():
    return [labelled_scan(3, 4, 50, 0), labelled_scan(5, 2, 40, 1, ("healthy", "crack", "VOID"))]


@pytest.fixture
def ds(scans):
    return Dataset.from_scans(scans, pad_value=-1.0)


def test_pooling_pads_and_merges_labels_by_name(ds, scans):
    assert ds.X.shape == (22, 50) and ds.n_cubes == 2 and len(ds) == 22
    np.testing.assert_array_equal(ds.cube(0), scans[0].cube.astype(np.float32))
    np.testing.assert_array_equal(ds.cube(-1)[..., :40], scans[1].cube.astype(np.float32))
    assert (ds.cube(1)[..., 40:] == -1.0).all()
    assert ds.cube_shapes == [(3, 4), (5, 2)] and ds.scanlens == [50, 40]
    names = ds.label_names
    for k, scan in enumerate(scans):
        pooled = [names[v] for v in ds.cube_labels(k).ravel()]
        original = [scan.label_names[v] for v in scan.labels]
        assert [n.lower() for n in pooled] == [n.lower() for n in original]
    assert ds.cube_ids.tolist() == [0] * 12 + [1] * 10


def test_cube_views_share_x(ds):
    assert np.shares_memory(ds.cube(1), ds.raw.X)
    ds.cube(1)[0, 0, 0] = 123.0
    assert ds.X[12, 0] == 123.0
    with pytest.raises(IndexError):
        ds.cube(2)


@pytest.mark.parametrize("call, error", [
    (lambda: Dataset.from_scans([]), ValueError),
    (lambda: Dataset.from_scans(labelled_scan(1, 1, 4, 0)), TypeError),
    (lambda: Dataset.from_scans([np.zeros((2, 2))]), TypeError),
    (lambda: Dataset.from_scans([Scan.from_array(np.zeros((1, 1, 4)), 1.0)], unsupervised=False), ValueError),
])
def test_from_scans_refuses_what_it_cannot_pool(call, error):
    with pytest.raises(error):
        call()


def test_unsupervised_datasets_have_no_label_operations(scans):
    ds = Dataset.from_scans(scans, unsupervised=True)
    assert ds.labels is None and ds.label_names == [] and ds.unsupervised
    for call in (ds.class_distribution, ds.to_one_hot, lambda: ds.to_binary(1), lambda: ds.relabel({1: 0}),
                 lambda: ds.cube_labels(0)):
        with pytest.raises(ValueError, match="no labels"):
            call()


def test_relabel_copies_unless_in_place(ds):
    before = ds.class_distribution()
    merged = ds.relabel({"crack": "void"})
    assert ds.class_distribution() == before
    after = merged.class_distribution()
    assert after["void"] == before["void"] + before["crack"] and "crack" not in after
    assert ds.relabel({"crack": "void"}, inplace=True) is None
    assert ds.class_distribution() == after
    with pytest.raises(KeyError, match="nothing"):
        ds.relabel({"nothing": "void"})


STRATEGIES = [
    ("lp", {"cutoff": 20.0, "fs": 250.0}, lambda x: preprocessing.lp(x, 20.0, 250.0)),
    ("bp", {"cutoff_low": 10.0, "cutoff_high": 60.0, "fs": 250.0},
     lambda x: preprocessing.bp(x, 10.0, 60.0, 250.0)),
    ("normalize", {"mode": "zscore"}, lambda x: preprocessing.normalize(x, "zscore")),
    ("savgol", {"window_length": 7, "polyorder": 3}, lambda x: preprocessing.savgol(x, 7, 3)),
    ("medfilt", {}, lambda x: preprocessing.medfilt(x)),
    ("detrend", {}, preprocessing.detrend),
    ("gate", {"start": 5, "end": 30}, lambda x: x[:, 5:30]),
    ("envelope", {}, preprocessing.envelope),
    ("moving_average", {"window": 3}, lambda x: preprocessing.moving_average(x, 3)),
]


@pytest.mark.parametrize("strategy, params, expected", STRATEGIES, ids=[s[0] for s in STRATEGIES])
def test_preprocess_equals_the_preprocessing_function(ds, strategy, params, expected):
    x = ds.X.copy()
    result = ds.preprocess(strategy, **params)
    np.testing.assert_allclose(result.X, expected(x), rtol=1e-6, atol=1e-6)
    np.testing.assert_array_equal(ds.X, x)  # the copy form leaves the source alone
    assert ds.preprocess(strategy, inplace=True, **params) is None
    np.testing.assert_array_equal(ds.X, result.X)


@pytest.mark.parametrize("strategy, params, error", [
    ("LP", {}, ValueError),
    ("lp", {"cutoff": 1e6}, TypeError),
    ("lp", {"cutoff": 20e6, "fs": 250e6}, ValueError),  # Hz where MHz are taken
    ("gate", {"cutoff": 1e6}, TypeError),
    ("normalize", {"mode": "l2"}, ValueError),
])
def test_preprocess_refuses_bad_strategies_and_parameters(ds, strategy, params, error):
    x = ds.X.copy()
    with pytest.raises(error):
        ds.preprocess(strategy, inplace=True, **params)
    np.testing.assert_array_equal(ds.X, x)


@pytest.mark.parametrize("test_size, n_test", [(0.25, 6), (0.5, 11), (5, 5)])
def test_split_is_a_stratified_partition(ds, test_size, n_test):
    train, test = (part.indices for part in ds.split(test_size, seed=1))
    assert len(test) == n_test and len(train) == 22 - n_test
    assert sorted(np.concatenate([train, test]).tolist()) == list(range(22))
    np.testing.assert_array_equal(ds.train_indices, train)
    np.testing.assert_array_equal(ds.test_indices, test)
    assert ds.shuffled
    labels = ds.labels
    for value in np.unique(labels):
        expected = (labels == value).sum() * n_test / 22
        assert abs((labels[test] == value).sum() - expected) < 1.0 + 1e-9
    again = Dataset.from_scans([labelled_scan(3, 4, 50, 0), labelled_scan(5, 2, 40, 1, ("healthy", "crack", "VOID"))])
    np.testing.assert_array_equal(again.split(test_size, seed=1)[1].indices, test)


@pytest.mark.parametrize("test_size", [0.0, 1.0, 22, 0, -0.5])
def test_split_refuses_empty_sides(ds, test_size):
    with pytest.raises(ValueError):
        ds.split(test_size)


def test_copies_are_independent(ds):
    ds.split(0.5, seed=0)
    for twin in (ds.copy(), copy.copy(ds), copy.deepcopy(ds)):
        np.testing.assert_array_equal(twin.X, ds.X)
        np.testing.assert_array_equal(twin.test_indices, ds.test_indices)
        twin.X[0, 0] += 1
        assert twin.X[0, 0] != ds.X[0, 0]


def test_pickling_says_what_to_do_instead(ds):
    import pickle

    with pytest.raises(TypeError, match="Dataset.save"):
        pickle.dumps(ds)


def test_repr_tells_what_the_dataset_is(ds):
    text = repr(ds)
    assert "22 A-scans x 50 samples" in text and "3 x 4, 5 x 2" in text and "healthy" in text


@has_files
def test_save_load_and_streaming_conversion_agree(tmp_path, ds, scans):
    paths = [tmp_path / f"s{k}.h5sam" for k in range(2)]
    for scan, path in zip(scans, paths):
        scan.save(path)
    ds.save(tmp_path / "pooled.h5samd")
    loaded = Dataset.load(tmp_path / "pooled.h5samd")
    np.testing.assert_array_equal(loaded.X, ds.X)
    Dataset.convert(paths, tmp_path / "converted.h5samd", pad_value=-1.0)
    converted = Dataset.load(tmp_path / "converted.h5samd")
    np.testing.assert_array_equal(converted.X, ds.X)
    np.testing.assert_array_equal(converted.labels, ds.labels)
    assert converted.label_names == ds.label_names and converted.cube_shapes == ds.cube_shapes


@has_files
@pytest.mark.parametrize("call, error", [
    (lambda d: Dataset.load(d / "missing.h5samd"), FileNotFoundError),
    (lambda d: Dataset.load(d), IsADirectoryError),
    (lambda d: Dataset.convert([d / "missing.h5sam"], d / "o.h5samd"), FileNotFoundError),
    (lambda d: Dataset.convert([], d / "o.h5samd"), ValueError),
    (lambda d: Dataset.convert(str(d / "a.h5sam"), d / "o.h5samd"), TypeError),
    (lambda d: Dataset.convert([d / "a.h5sam"], d / "o.h5sam"), ValueError),
])
def test_files_refuse_bad_paths(tmp_path, call, error):
    labelled_scan(1, 2, 4, 0).save(tmp_path / "a.h5sam")
    with pytest.raises(error):
        call(tmp_path)


def test_to_torch_shares_x():
    torch = pytest.importorskip("torch")
    ds = Dataset.from_scans([labelled_scan(3, 4, 16, 0)])
    view = ds.to_torch()
    assert len(view) == 12
    signal, label = view[5]
    assert isinstance(signal, torch.Tensor) and int(label) == int(ds.labels[5])
    assert signal.dtype == torch.float32 and signal.shape == (16,)
    assert isinstance(label, torch.Tensor) and label.dtype == torch.int64 and label.dim() == 0  # as documented
    ds.X[5, 0] = 42.0
    assert float(view[5][0][0]) == 42.0
    ds.split(0.25, seed=0)
    assert len(ds.to_torch("test")) == 3
    loader = torch.utils.data.DataLoader(ds.to_torch("train"), batch_size=4)
    signals, labels = next(iter(loader))
    assert signals.shape == (4, 16) and labels.shape == (4,) and labels.dtype == torch.int64


@has_files
@pytest.mark.parametrize("name, content, error, text", [
    ("x.h5sam", None, ValueError, "x.h5sam is a scan file: use ondavex.open"),
    ("x.h5", b"", ValueError, "must end in .h5samd"),
    ("x.h5samd", b"text, not HDF5", OSError, "x.h5samd: not an HDF5 file"),
    ("x.h5samd", "truncated", OSError, "x.h5samd"),
])
def test_load_says_what_is_wrong_with_the_file(tmp_path, ds, name, content, error, text):
    path = tmp_path / name
    if content == "truncated":
        ds.save(path)
        path.write_bytes(path.read_bytes()[:300])
    elif content is not None:
        path.write_bytes(content)
    with pytest.raises(error, match=text):
        Dataset.load(path)


NAME_OPERATIONS = {
    "to_binary": lambda ds, name: ds.to_binary(name),
    "relabel": lambda ds, name: ds.relabel({name: "healthy"}),
    "relabel-inplace": lambda ds, name: ds.relabel({name: 0}, inplace=True),
}


@pytest.mark.parametrize("operation", NAME_OPERATIONS)
def test_every_label_operation_refuses_unknown_names_alike(ds, operation):
    before = ds.labels.copy()
    with pytest.raises(KeyError, match="'nothing'.*healthy"):
        NAME_OPERATIONS[operation](ds, "nothing")
    np.testing.assert_array_equal(ds.labels, before)
    for known in ("VOID", "crack", "unlabeled", "Healthy"):
        NAME_OPERATIONS[operation](ds.copy(), known)


@pytest.mark.parametrize("name", ["void", "CRACK", "healthy"])
def test_to_binary_by_name_equals_by_value(ds, name):
    value = [n.lower() for n in ds.label_names].index(name.lower())
    expected = np.where(ds.labels == -1, -1, ds.labels == value).astype(np.int8)
    np.testing.assert_array_equal(ds.to_binary(name), expected)
    np.testing.assert_array_equal(ds.to_binary(value), expected)
