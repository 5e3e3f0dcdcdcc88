"""SAMDataset: pooling scans, views and setters, cube accessors, the spatial
table, label operations and preprocessing strategies."""

import gc

import numpy as np
import pytest
from numpy.testing import assert_array_equal

from _ondavex import SAMDataset, SAMHeader, SAMLabels, SAMScan, merge_labels
from _ondavex import preprocessing as pp
from view_checks import check_dataset_views_survive

UNSUPERVISED = "This dataset is unsupervised. Labels are not available."
OUT_OF_RANGE = "cube index out of range"
NO_SCANS = "SAMDataset must be initialized with at least one SAMHandler."


def make_scan(nlines=2, cols=3, scanlen=5, labels=None, names=(), resolution=50.0, seed=0):
    rng = np.random.default_rng(seed)
    data = rng.integers(-128, 128, size=(nlines * cols, scanlen), dtype=np.int8)
    if data.size:
        data.flat[0], data.flat[-1] = -128, 127
    header = SAMHeader(cols, nlines, scanlen, 100.0, 0, resolution)
    samlabels = None if labels is None else SAMLabels(labels, list(names))
    return SAMScan.from_data(data, header, samlabels=samlabels)


def padded(scans, pad):
    """The X a dataset of `scans` must hold, built with NumPy."""
    width = max(s.data.shape[1] for s in scans)
    rows = [np.pad(s.data.astype(np.float32), ((0, 0), (0, width - s.data.shape[1])), constant_values=pad)
            for s in scans]
    return np.concatenate(rows).astype(np.float32)


@pytest.fixture
def scans():
    """Cubes of shapes (2, 3) and (4, 5), scan lengths 100 and 80, both labeled."""
    a = make_scan(2, 3, 100, labels=[0, 1, 1, 2, 0, -1], names=["healthy", "crack", "void"], resolution=50.0)
    b = make_scan(4, 5, 80, labels=[0, 1] * 10, names=["healthy", "Void"], resolution=20.0, seed=1)
    return [a, b]


@pytest.fixture
def ds(scans):
    return SAMDataset(scans, pad_value=-1.0)


# ---- construction ----

def test_pooling_pads_and_keeps_geometry(scans, ds):
    assert_array_equal(ds.X, padded(scans, -1.0))
    assert ds.X.dtype == np.float32 and ds.X.flags.c_contiguous
    assert (ds.num_samples, ds.maxlen, ds.scanlens) == (26, 100, [100, 80])
    assert ds.cube_shapes == [(2, 3), (4, 5)] and ds.cube_resolutions == [50.0, 20.0]
    assert (ds.X[0, 0], ds.X[5, 99]) == (-128.0, 127.0)
    assert np.all(ds.X[6:, 80:] == -1.0)
    assert ds.train_indices.tolist() == list(range(26)) and ds.test_indices.tolist() == []
    assert (ds.shuffled, ds.Z, ds.V, ds.num_features, ds.unsupervised) == (False, None, None, None, False)
    assert ds.pad_value == -1.0


def test_labels_merge_by_name(scans, ds):
    merged = merge_labels([s.samlabels for s in scans])
    assert_array_equal(ds.labels.labels, merged.labels)
    assert ds.dataset_label_names == merged.label_names == ["healthy", "crack", "void"]
    assert ds.num_classes == merged.num_classes == 3


def test_single_scan_keeps_its_labels():
    scan = make_scan(1, 3, 4, labels=[0, 2, 2], names=["healthy", "a", "b"])
    ds = SAMDataset((scan,))
    assert ds.labels.labels.tolist() == [0, 2, 2] and ds.dataset_label_names == ["healthy", "a", "b"]


@pytest.mark.parametrize(
    "second_labeled, unsupervised, expected",
    [
        (False, None, "unsupervised"),
        (False, True, "unsupervised"),
        (False, False, "Cube 1 is unlabeled but dataset is supervised. Either set unsupervised=true or ensure all "
                       "cubes have labels."),
        (True, None, "supervised"),
        (True, True, "unsupervised"),
        (True, False, "supervised"),
    ],
)
def test_unsupervised_decision(second_labeled, unsupervised, expected):
    first = make_scan(labels=[0, 1, 1, 0, 0, 1], names=["healthy", "a"])
    second = make_scan(labels=[1] * 6 if second_labeled else [-1] * 6, names=["healthy", "a"])
    if expected.startswith("Cube"):
        with pytest.raises(ValueError) as err:
            SAMDataset([first, second], unsupervised=unsupervised)
        assert str(err.value) == expected
        return
    ds = SAMDataset([first, second], unsupervised=unsupervised)
    assert ds.unsupervised == (expected == "unsupervised")
    assert (ds.labels is None) == ds.unsupervised
    if ds.unsupervised:
        for read in (lambda: ds.num_classes, lambda: ds.dataset_label_names):
            with pytest.raises(RuntimeError, match=UNSUPERVISED):
                read()


@pytest.mark.parametrize("unsupervised", [None, True, False])
def test_empty_handlers(unsupervised):
    with pytest.raises(ValueError) as err:
        SAMDataset([], unsupervised=unsupervised)
    assert str(err.value) == NO_SCANS


@pytest.mark.parametrize(
    "call",
    [
        lambda s: SAMDataset(),
        lambda s: SAMDataset([s, "scan"]),
        lambda s: SAMDataset([s, None]),
        lambda s: SAMDataset(s),
        lambda s: SAMDataset([s], unsupervised=1),
        lambda s: SAMDataset([s], pad_value="0"),
    ],
)
def test_argument_types(call):
    with pytest.raises(TypeError):
        call(make_scan())


def test_empty_cube_adds_geometry_but_no_rows():
    ds = SAMDataset([make_scan(labels=[0, 1] * 3, names=["healthy", "a"]), SAMScan()])
    assert (ds.num_samples, ds.maxlen, ds.cube_shapes, ds.scanlens) == (6, 5, [(2, 3), (0, 0)], [5, 0])
    assert ds.unsupervised  # the empty cube has no label values, so it is not labeled
    assert ds.cube_counts == {0: 6, 1: 0}
    assert ds.get_cube_X(1).shape == (0, 0, 5)
    assert_array_equal(ds.spatial.idx, np.zeros(6, np.int32))


def test_pad_value_is_float32():
    ds = SAMDataset([make_scan()], pad_value=0.1)
    assert ds.pad_value == float(np.float32(0.1)) != 0.1


def test_deferred_scans_are_loaded_even_when_construction_fails(tmp_path):
    path = str(tmp_path / "a.h5sam")
    make_scan().to_h5sam(path)
    deferred = SAMScan(path, mmap=True)
    with pytest.raises(ValueError, match="Cube 0 is unlabeled"):
        SAMDataset([deferred], unsupervised=False)
    assert deferred.loaded
    assert_array_equal(SAMDataset([SAMScan(path, mmap=True)]).X, padded([deferred], 0.0))


def test_header_changed_after_data_is_refused(tmp_path):
    path = str(tmp_path / "a.h5sam")
    make_scan().to_h5sam(path)
    deferred = SAMScan(path, mmap=True)
    header = deferred.header.copy()
    header.scanlen = 500
    deferred.header = header
    with pytest.raises(ValueError, match="^Data mismatch with header.$"):
        SAMDataset([make_scan(), deferred])
    assert not deferred.loaded  # refused before reading anything


def test_labels_of_another_length_are_refused():
    scan = make_scan()
    scan.samlabels = SAMLabels([0, 1], ["healthy", "a"])
    with pytest.raises(ValueError, match="Length of labels must match"):
        SAMDataset([scan])
    assert SAMDataset([scan], unsupervised=True).labels is None


def test_copy_is_deep(ds):
    ds.Z = np.ones((26, 3), np.float32)
    ds.V = np.zeros((26, 2), np.float32)
    ds.train_indices, ds.test_indices, ds.shuffled = [3, 1], [0], True
    c = ds.copy()
    assert (c.train_indices.tolist(), c.test_indices.tolist(), c.shuffled) == ([3, 1], [0], True)
    assert_array_equal(c.Z, ds.Z) and assert_array_equal(c.V, ds.V)
    c.X[0, 0] = 55.0
    c.Z[0, 0] = 9.0
    c._relabel({1: 2})
    assert ds.X[0, 0] == -128.0 and ds.Z[0, 0] == 1.0
    assert ds.labels.labels.tolist() != c.labels.labels.tolist()


# ---- views and setters ----

def test_x_view_writes_through(ds):
    ds.X[3, 4] = 1000.0
    assert ds.X[3, 4] == 1000.0 and ds.get_cube_X(0)[1, 0, 4] == 1000.0
    with pytest.raises(AttributeError):
        ds.X = np.zeros((26, 100), np.float32)


@pytest.mark.parametrize("name", ["Z", "V"])
def test_z_v_setters(ds, name):
    source = np.arange(30, dtype=np.int64).reshape(10, 3)
    setattr(ds, name, source)  # converted and copied, shape not compared with num_samples
    source[0, 0] = 99
    value = getattr(ds, name)
    assert value.dtype == np.float32 and value.shape == (10, 3) and value[0, 0] == 0.0
    if name == "Z":
        assert ds.num_features == 3
    read_only = np.ones((2, 2), np.float32)
    read_only.flags.writeable = False
    setattr(ds, name, read_only)
    assert_array_equal(getattr(ds, name), read_only)
    setattr(ds, name, None)
    assert getattr(ds, name) is None and ds.num_features is None
    for bad in (np.ones(3, np.float32), [[1.0, 2.0]], "x"):
        with pytest.raises(TypeError):
            setattr(ds, name, bad)


@pytest.mark.parametrize(
    "operation, replaced",
    [
        (lambda d: d._preprocess("normalize"), ["X"]),
        (lambda d: d._preprocess("gate", start=2, end=7), ["X"]),
        (lambda d: setattr(d, "Z", np.zeros((26, 4), np.float32)), ["Z"]),
        (lambda d: setattr(d, "V", None), ["V"]),
    ],
)
def test_views_survive_replacement(ds, operation, replaced):
    ds.Z = np.arange(26 * 4, dtype=np.float32).reshape(26, 4)
    ds.V = np.ones((26, 2), np.float32)
    check_dataset_views_survive(ds, operation, replaced)


def test_labels_object_stays_valid_after_relabel(ds):
    labels = ds.labels
    values = labels.labels
    ds._relabel({"crack": "void"})
    assert labels.label_names == ds.dataset_label_names == ["healthy", "void"]
    assert_array_equal(labels.labels, ds.labels.labels)
    assert values.tolist()[:6] == [0, 1, 1, 2, 0, -1]  # the old view keeps the old values
    labels.relabel({"void": "hole"})  # changes through the object change the dataset
    assert ds.dataset_label_names == ["healthy", "hole"]
    del ds
    gc.collect()
    assert labels.num_classes == 2


# ---- accessors ----

def test_cube_accessors_match_numpy(ds):
    ds.Z = np.arange(26 * 4, dtype=np.float32).reshape(26, 4)
    ds.V = np.arange(26 * 2, dtype=np.float32).reshape(26, 2)
    x, z, v, lab = ds.X, ds.Z, ds.V, ds.labels.labels
    for idx, (start, end, shape) in enumerate([(0, 6, (2, 3)), (6, 26, (4, 5))]):
        assert_array_equal(ds.get_cube_X(idx), x[start:end].reshape(*shape, 100))
        assert_array_equal(ds.get_cube_Z(idx), z[start:end].reshape(*shape, 4))
        assert_array_equal(ds.get_cube_V(idx), v[start:end].reshape(*shape, 2))
        assert_array_equal(ds.get_cube_labels(idx), lab[start:end].reshape(shape))
    cube = ds.get_cube_X(1)
    assert cube.dtype == np.float32 and ds.get_cube_labels(1).dtype == np.int8
    cube[0, 0, 0] = 77.0
    assert ds.X[6, 0] != 77.0  # a new array, not a view


@pytest.mark.parametrize("method", ["get_cube_X", "get_cube_Z", "get_cube_V", "get_cube_labels"])
@pytest.mark.parametrize("idx", [-1, 2])
def test_cube_index_out_of_range(ds, method, idx):
    ds.Z = ds.V = np.zeros((26, 1), np.float32)
    with pytest.raises(IndexError) as err:
        getattr(ds, method)(idx)
    assert str(err.value) == OUT_OF_RANGE


@pytest.mark.parametrize(
    "method, kind, message",
    [
        ("get_cube_Z", RuntimeError, "Z has not been built yet."),
        ("get_cube_V", RuntimeError, "V has not been set."),
        ("get_cube_labels", RuntimeError, UNSUPERVISED),
    ],
)
def test_absence_is_reported_before_the_index(scans, method, kind, message):
    ds = SAMDataset(scans, unsupervised=True)
    for idx in (0, 5):
        with pytest.raises(kind) as err:
            getattr(ds, method)(idx)
        assert str(err.value) == message


@pytest.mark.parametrize("idx", [2**31, -(2**31) - 1, 1.0])
def test_cube_index_type(ds, idx):
    with pytest.raises(TypeError):
        ds.get_cube_X(idx)


@pytest.mark.parametrize("name, rows", [("Z", 10), ("V", 27)])
def test_cube_of_matrix_with_other_row_count(ds, name, rows):
    setattr(ds, name, np.zeros((rows, 2), np.float32))
    with pytest.raises(ValueError, match="Inconsistent dataset"):
        getattr(ds, "get_cube_" + name)(1)
    assert ds.get_cube_X(1).shape == (4, 5, 100)  # X itself is still consistent


def test_spatial_table(ds):
    table = ds.spatial
    assert isinstance(table, np.recarray)
    assert table.dtype.names == ("idx", "x", "y")
    assert [table.dtype[n] for n in table.dtype.names] == [np.int32, np.float32, np.float32]
    expected_x, expected_y = [], []
    for (nlines, cols), res in zip(ds.cube_shapes, ds.cube_resolutions):
        line, col = np.divmod(np.arange(nlines * cols), cols)
        expected_x.append((col * (res * 0.001)).astype(np.float32))
        expected_y.append((line * (res * 0.001)).astype(np.float32))
    assert_array_equal(table.idx, np.repeat([0, 1], [6, 20]))
    assert_array_equal(table.x, np.concatenate(expected_x))
    assert_array_equal(table.y, np.concatenate(expected_y))
    first = [tuple(r) for r in table[:6].tolist()]
    assert first == [(0, 0.0, 0.0), (0, np.float32(0.05), 0.0), (0, np.float32(0.1), 0.0),
                     (0, 0.0, np.float32(0.05)), (0, np.float32(0.05), np.float32(0.05)),
                     (0, np.float32(0.1), np.float32(0.05))]
    assert tuple(table[6]) == (1, 0.0, 0.0)


def test_handler_ids_and_counts(ds):
    ids = ds.handler_ids
    assert ids.dtype == np.int32
    assert_array_equal(ids, np.repeat(np.arange(2), [6, 20]))
    assert ds.cube_counts == {0: 6, 1: 20} and list(ds.cube_counts) == [0, 1]


@pytest.mark.parametrize("name", ["train_indices", "test_indices"])
@pytest.mark.parametrize(
    "value, stored",
    [
        ([5, 1, 1], [5, 1, 1]),
        ((), []),
        (np.array([[4, 3], [2, -1]], np.int64), [4, 3, 2, -1]),
        (np.array([[4, 3], [2, 1]], np.int64).T, [4, 2, 3, 1]),
        (np.array([7, 8], np.int32), [7, 8]),
        (np.int64(9).reshape(()), [9]),
        ([True, 99], [1, 99]),
    ],
)
def test_index_setters(ds, name, value, stored):
    setattr(ds, name, value)
    got = getattr(ds, name)
    assert got.dtype == np.int64 and got.tolist() == stored
    if stored:
        got[0] = 12345
        assert getattr(ds, name).tolist() == stored


@pytest.mark.parametrize("value", [[1.5], ["a"], np.array([1.0]), 3, [2**63]])
def test_index_setter_types(ds, value):
    with pytest.raises(TypeError):
        ds.train_indices = value


def test_shuffled(ds):
    ds.shuffled = True
    assert ds.shuffled is True
    with pytest.raises(TypeError):
        ds.shuffled = 1


# ---- label operations ----

@pytest.mark.parametrize("positive", [1, 2, "VOID", "crack", "nope", -1])
def test_label_operations_match_labels(ds, positive):
    own = ds.labels.copy()
    assert_array_equal(ds.to_binary(positive), own.to_binary(positive))
    assert ds.to_binary(positive).dtype == np.int8
    assert ds.class_distribution() == own.class_distribution()
    assert list(ds.class_distribution()) == sorted(own.class_distribution())
    assert_array_equal(ds.to_one_hot(), own.to_one_hot())
    assert ds.to_one_hot().shape == (26, 3)


def test_relabel_matches_labels(ds):
    own = ds.labels.copy()
    for mapping in ({"void": "hole", 0: 3}, {2: 1}):
        ds._relabel(mapping)
        own.relabel(mapping)
        assert_array_equal(ds.labels.labels, own.labels)
        assert ds.dataset_label_names == own.label_names


def test_relabel_unknown_name_is_index_error(ds):
    with pytest.raises(KeyError):
        ds.labels.copy().relabel({"nope": 1})
    with pytest.raises(IndexError) as err:
        ds._relabel({"nope": 1})
    assert str(err.value) == "Label name not found: nope"


@pytest.mark.parametrize(
    "call",
    [lambda d: d.class_distribution(), lambda d: d.to_binary(1), lambda d: d.to_one_hot(),
     lambda d: d._relabel({1: 2})],
)
def test_label_operations_need_labels(scans, call):
    ds = SAMDataset(scans, unsupervised=True)
    with pytest.raises(RuntimeError) as err:
        call(ds)
    assert str(err.value) == UNSUPERVISED


@pytest.mark.parametrize("call", [lambda d: d.to_binary(1000), lambda d: d._relabel([(1, 2)])])
def test_label_argument_types_come_first(scans, call):
    with pytest.raises(TypeError):
        call(SAMDataset(scans, unsupervised=True))


# ---- preprocessing ----

STRATEGIES = [
    ("lp", dict(cutoff=5.0, fs=100.0), lambda x: pp.lp(x, 5.0, 100.0)),
    ("bp", dict(cutoff_low=5.0, cutoff_high=20.0, fs=100.0), lambda x: pp.bp(x, 5.0, 20.0, 100.0)),
    ("normalize", {}, lambda x: pp.normalize(x, "minmax")),
    ("normalize", dict(mode="zscore"), lambda x: pp.normalize(x, "zscore")),
    ("savgol", dict(window_length=7, polyorder=3), lambda x: pp.savgol(x, 7, 3)),
    ("medfilt", dict(kernel_size=5), lambda x: pp.medfilt(x, 5)),
    ("detrend", {}, pp.detrend),
    ("gate", dict(start=10, end=60), lambda x: pp.gate(x, 10, 60)),
    ("gate", {}, lambda x: x.copy()),
    ("envelope", {}, pp.envelope),
    ("moving_average", dict(window=4), lambda x: pp.moving_average(x, 4)),
]


@pytest.mark.parametrize("strategy, kwargs, peer", STRATEGIES, ids=[f"{s}-{k}" for s, k, _ in STRATEGIES])
def test_preprocess_matches_the_function(ds, strategy, kwargs, peer):
    ds.Z = np.ones((26, 2), np.float32)
    before = ds.X.copy()
    ds._preprocess(strategy, cutoff=-7.0 if strategy != "lp" else kwargs["cutoff"], **{
        k: v for k, v in kwargs.items() if k != "cutoff"})  # parameters of other strategies are ignored
    assert_array_equal(ds.X, peer(before))
    assert ds.maxlen == ds.X.shape[1] and ds.scanlens == [100, 80] and ds.pad_value == -1.0
    assert_array_equal(ds.Z, np.ones((26, 2), np.float32))


def test_gate_changes_the_cube_width(ds):
    ds._preprocess("gate", start=10, end=60)
    assert ds.maxlen == 50 and ds.get_cube_X(1).shape == (4, 5, 50)
    assert ds.scanlens == [100, 80]


@pytest.mark.parametrize(
    "strategy, kwargs, kind, message",
    [
        ("lp", {}, ValueError, "'cutoff' and 'fs' are required for 'lp'."),
        ("lp", dict(cutoff=5.0), ValueError, "'cutoff' and 'fs' are required for 'lp'."),
        ("bp", dict(cutoff_low=1.0, fs=100.0), ValueError,
         "'cutoff_low', 'cutoff_high' and 'fs' are required for 'bp'."),
        ("LP", dict(cutoff=5.0, fs=100.0), ValueError, "Unknown preprocess strategy: LP"),
        ("Normalize", {}, ValueError, "Unknown preprocess strategy: Normalize"),
        ("", {}, ValueError, "Unknown preprocess strategy: "),
        ("normalize", dict(mode="l2"), ValueError, "Unknown normalization mode: l2"),
        ("medfilt", dict(kernel_size=4), ValueError, None),
        ("gate", dict(start=60, end=10), ValueError, None),
        ("gate", dict(start=0, end=101), ValueError, None),
    ],
)
def test_preprocess_errors_leave_x(ds, strategy, kwargs, kind, message):
    before = ds.X.copy()
    with pytest.raises(kind) as err:
        ds._preprocess(strategy, **kwargs)
    if message is not None:
        assert str(err.value) == message
    assert_array_equal(ds.X, before)


@pytest.mark.parametrize("strategy", ["savgol", "envelope"])
def test_preprocess_empty_rows(strategy):
    ds = SAMDataset([make_scan(2, 3, 0)])
    with pytest.raises(ValueError) as err:
        ds._preprocess(strategy)
    assert str(err.value) == "preprocessing: empty signal rows"


@pytest.mark.parametrize("kwargs", [dict(window=-1), dict(start=-1), dict(mode=3), dict(cutoff="1")])
def test_preprocess_argument_types(ds, kwargs):
    with pytest.raises(TypeError):
        ds._preprocess("gate", **kwargs)


# ---- the published surface ----

def test_members_signatures_and_docstrings():
    import pathlib

    import _ondavex

    members = [k for k in SAMDataset.__dict__ if not k.startswith("__") or k == "__init__"]
    order = ["__init__", "copy", "X", "labels", "Z", "V", "unsupervised", "pad_value", "num_samples",
             "num_features", "maxlen", "num_classes", "cube_shapes", "cube_resolutions", "scanlens", "train_indices",
             "test_indices", "shuffled", "spatial", "dataset_label_names", "handler_ids", "cube_counts",
             "_preprocess", "get_cube_X", "get_cube_Z", "get_cube_V", "get_cube_labels", "class_distribution",
             "to_binary", "to_one_hot", "_relabel"]
    assert [m for m in members if m in order] == order
    stub = (pathlib.Path(_ondavex.__file__).parent / "_ondavex.pyi").read_text()
    for text in ["def labels(self) -> SAMLabels | None", "def num_features(self) -> int | None",
                 "def get_cube_X(self, idx: int) -> numpy.typing.NDArray[numpy.float32]",
                 "def get_cube_labels(self, idx: int) -> numpy.typing.NDArray[numpy.int8]",
                 "def spatial(self) -> numpy.recarray",
                 "def handler_ids(self) -> numpy.typing.NDArray[numpy.int32]",
                 "def to_one_hot(self) -> numpy.typing.NDArray[numpy.float32]"]:
        assert text in stub
    assert SAMDataset.__doc__.startswith("Collection of SAM A-scans pooled from one or more scan cubes, ready for "
                                         "batching, splitting, preprocessing and supervised or unsupervised learning.")
    assert "Build a dataset from a list of scans." in SAMDataset.__init__.__doc__
    assert "Apply a preprocessing strategy to ``X`` in place." in SAMDataset._preprocess.__doc__
    assert SAMDataset.train_indices.__doc__ == ("Row indices of ``X`` used for training.  Returns a fresh copy: "
                                                "in-place numpy mutation is not persisted.")
    assert SAMDataset.Z.__doc__ == "Transformed feature matrix (float32), or None."
