import gc

import numpy as np
import pytest

import _ondavex
from _ondavex import SAMLabels, merge_labels

WARNING = ("Warning: label_names provided but label 0 name is not 'healthy'. "
           "Changing first label name to 'healthy'.\n")


def values(s):
    return s.labels.tolist()


# --- construction -----------------------------------------------------------

def test_first_name_kept_in_any_case_without_output(capfd):
    s = SAMLabels([0, 1, 1, -1], ["Healthy", "tumor"])
    assert s.label_names == ["Healthy", "tumor"]
    assert capfd.readouterr().out == ""
    with pytest.raises(ValueError, match=r"^First label name must be 'healthy' if label names are provided\.$"):
        s.verify_integrity()


def test_wrong_first_name_prints_warning_once_and_is_replaced(capfd):
    s = SAMLabels([0, 1], ["background", "tumor"])
    assert s.label_names == ["healthy", "tumor"]
    assert capfd.readouterr().out == WARNING


def test_empty_and_default_sets():
    with pytest.raises(ValueError, match=r"^Labels array cannot be empty\.$"):
        SAMLabels([])
    s = SAMLabels()
    assert len(s) == 0 and s.labels.shape == (0,) and s.label_names == []
    assert SAMLabels([1]).label_names == []  # no first name is invented


@pytest.mark.parametrize("labels", [
    [0, 1, -1], (0, 1, -1), np.array([0, 1, -1], np.int8), np.array([0, 1, -1], np.int64),
    np.array([0, 9, 1, 9, -1, 9], np.int32)[::2], np.array([-1, 1, 0], np.int16)[::-1],
    [np.int16(0), True, -1],
])
def test_accepted_label_sequences(labels):
    assert values(SAMLabels(labels)) == [0, 1, -1]


@pytest.mark.parametrize("args", [
    ([128],), ([-129],), ([0, 1.0],), ("ab",), (b"\x00",), (np.array([[0, 1]]),), (np.array([0.0]),),
    (np.array([200], np.uint8),), (np.array([2**40]),), ([0], ["healthy", 1]), ([0], "healthy"),
])
def test_rejected_arguments_raise_type_error(args):
    with pytest.raises(TypeError):
        SAMLabels(*args)


def test_unsigned_arrays_are_accepted_within_range():
    assert values(SAMLabels(np.array([0, 127], np.uint64))) == [0, 127]


def test_create_unlabeled():
    s = SAMLabels.create_unlabeled(num_signals=3)
    assert values(s) == [-1, -1, -1] and s.label_names == ["healthy"]
    assert (s.is_labeled(), s.num_classes, s.unique_labels) == (False, 0, [])
    s.verify_integrity()
    with pytest.raises(ValueError, match=r"^Labels array cannot be empty\.$"):
        SAMLabels.create_unlabeled(0)
    with pytest.raises(TypeError):
        SAMLabels.create_unlabeled(-1)


# --- integrity and name rules -------------------------------------------------

@pytest.mark.parametrize("labels, names, message", [
    (None, None, "Labels array empty."),
    ([0, -2], [], "Labels array contains invalid values (less than -1)."),
    ([0, 2], ["healthy", "a"], "Label names list does not cover all label indices."),
    ([-1, -1], ["Healthy"], "First label name must be 'healthy' if label names are provided."),
    ([0, 2], ["healthy", "a", "a"], "Duplicate label name found: a"),
    ([0, 1, 2, 3], ["healthy", "a", "b", "A", "b"], "Duplicate label name found: b"),
])
def test_verify_integrity_messages(labels, names, message):
    s = SAMLabels() if labels is None else SAMLabels(labels, names)
    with pytest.raises(ValueError) as err:
        s.verify_integrity()
    assert str(err.value) == message


@pytest.mark.parametrize("labels, names", [([-1, -1], ["healthy"]), ([0, 5], []), ([0, 1], ["healthy", "a", "b"])])
def test_verify_integrity_passes(labels, names):
    assert SAMLabels(labels, names).verify_integrity() is None


@pytest.fixture
def sparse():
    return SAMLabels([0, 3, -1, -2], ["healthy", "a"])


@pytest.mark.parametrize("value, name", [(-1, "unlabeled"), (0, "healthy"), (1, "a"), (3, "label3"),
                                         (-2, "N/A"), (127, "label127"), (-128, "N/A")])
def test_label_name_val(sparse, value, name):
    assert sparse.label_name_val(label_value=value) == name


def test_label_name_by_index(sparse):
    assert [sparse.label_name(index=i) for i in range(4)] == ["healthy", "label3", "unlabeled", "N/A"]
    for bad in (4, -1, 2**40):
        with pytest.raises(IndexError, match=r"^label index out of range$"):
            sparse.label_name(bad)
    with pytest.raises(TypeError):
        sparse.label_name_val(128)


@pytest.mark.parametrize("name, value", [
    ("LABEL3", 3), ("label 3", 3), ("label3x", 3), ("label+3", 3), ("label4", -1), ("label259", -1),
    ("label", -1), ("labelx", -1), ("label-1", -1), ("A", 1), ("HEALTHY", 0), ("Unlabeled", -1), ("", -1),
    ("zzz", -1), ("label99999999999", -1),
])
def test_name_to_value(sparse, name, value):
    assert sparse.name_to_value(name=name) == value


@pytest.mark.parametrize("name, expected", [("label3", False), ("UNLABELED", True), ("Healthy", True),
                                            ("A", True), ("b", False), ("", False)])
def test_has_name(sparse, name, expected):
    assert sparse.has_name(name=name) is expected


def test_queries(sparse):
    assert (sparse.is_labeled(), sparse.max_label(), sparse.num_classes) == (True, 3, 2)
    assert sparse.unique_labels == [-2, 0, 3]
    assert SAMLabels([-1, -5]).max_label() == -1
    with pytest.raises(ValueError, match="empty"):
        SAMLabels().max_label()
    assert SAMLabels().is_labeled() is False


def test_indexing_and_length():
    s = SAMLabels([4, 5, 6])
    assert len(s) == 3 and s[-1] == 6 and s[0] == 4 and list(s) == [4, 5, 6]
    for bad in (3, -4):
        with pytest.raises(IndexError, match=r"^label index out of range$"):
            s[bad]


def test_masks():
    s = SAMLabels([0, 1, -1, 2, 0], ["healthy", "a", "b"])
    assert s._healthy_mask().tolist() == [1, 0, 0, 0, 1]
    assert s._labeled_mask().tolist() == [1, 1, 0, 1, 1]
    assert s._unlabeled_mask().tolist() == [0, 0, 1, 0, 0]
    assert s._mask(2).tolist() == [0, 0, 0, 1, 0]
    assert s._mask(np.int8(1)).tolist() == [0, 1, 0, 0, 0]
    assert s._mask("B").tolist() == [0, 0, 0, 1, 0]
    assert s._mask("nothing").tolist() == s._unlabeled_mask().tolist()
    assert s._mask(0).dtype == np.uint8
    with pytest.raises(TypeError):
        s._mask(200)


# --- the labels view ----------------------------------------------------------

def test_labels_view_writes_through_and_is_read_only_property():
    s = SAMLabels([0, 1, 1])
    view = s.labels
    assert view.dtype == np.int8 and view.flags.writeable
    view[0] = 5
    assert s[0] == 5
    with pytest.raises(AttributeError):
        s.labels = np.zeros(3, np.int8)


@pytest.mark.parametrize("operation", [
    lambda s: s.clean_labels(),
    lambda s: s.relabel({"a": "c", 7: 1}),
    lambda s: s.relabel({}),
])
def test_views_outlive_in_place_operations(operation):
    s = SAMLabels([0, 7, 1, -1] * 1000, ["healthy", "a"])
    view = s.labels
    operation(s)
    del s
    gc.collect()
    assert view.tolist()[:4] == [0, 7, 1, -1] and set(view.tolist()) == {0, 7, 1, -1}


# --- derived forms ----------------------------------------------------------

@pytest.fixture
def three():
    return SAMLabels([0, 1, 2, -1], ["healthy", "a", "b"])


@pytest.mark.parametrize("positive, expected", [
    (2, [0, 0, 1, -1]), ("A", [0, 1, 0, -1]), ("a", [0, 1, 0, -1]), ("nope", [0, 0, 0, -1]),
    ("unlabeled", [0, 0, 0, 1]), (-1, [0, 0, 0, 1]), (0, [1, 0, 0, -1]), ("healthy", [1, 0, 0, -1]),
    ("label2", [0, 0, 1, -1]), (np.int64(1), [0, 1, 0, -1]),
])
def test_to_binary(three, positive, expected):
    out = three.to_binary(positive_label=positive)
    assert out.dtype == np.int8 and out.tolist() == expected


def test_to_binary_rejects_out_of_range_int(three):
    with pytest.raises(TypeError):
        three.to_binary(128)


@pytest.mark.parametrize("labels, expected", [
    ([0, 2, -1], [[1, 0], [0, 0], [0, 0]]),
    ([-1, -1], [[0], [0]]),
    ([1, 0, 1], [[0, 1], [1, 0], [0, 1]]),
])
def test_to_one_hot(labels, expected):
    out = SAMLabels(labels).to_one_hot()
    assert out.dtype == np.float32 and out.tolist() == expected


def test_class_distribution():
    d = SAMLabels([0, 0, 1, -1, 3], ["healthy", "a"]).class_distribution()
    assert d == {"a": 1, "healthy": 2, "label3": 1, "unlabeled": 1}
    assert list(d) == ["a", "healthy", "label3", "unlabeled"]
    # Two values sharing a name: the later value's count wins.
    assert SAMLabels([1, 2, 2], ["healthy", "x", "x"]).class_distribution() == {"x": 2}


@pytest.mark.parametrize("labels, names, want_values, want_names", [
    ([0, 2, 5, -1], ["healthy", "a", "b"], [0, 1, 2, -1], ["healthy", "b", "label5"]),
    ([-1, -1], ["healthy", "x"], [-1, -1], ["healthy"]),
    ([-1], [], [-1], ["healthy"]),
    ([3, -2, -1], ["Healthy", "a", "b", "c"], [2, 1, -1], ["healthy", "label-2", "c"]),
])
def test_clean_labels(labels, names, want_values, want_names):
    s = SAMLabels(labels, names)
    assert s.clean_labels() is None
    assert (values(s), s.label_names) == (want_values, want_names)


# --- relabel ------------------------------------------------------------------

@pytest.mark.parametrize("labels, names, mapping, want_values, want_names", [
    ([0, 1, 2], ["healthy", "a", "b"], {"a": "b"}, [0, 1, 1], ["healthy", "b"]),
    ([0, 1, -1], ["healthy", "a"], {1: "tumour"}, [0, 1, -1], ["healthy", "tumour"]),
    ([0, 1, -1], ["healthy", "a"], {"unlabeled": 0}, [0, 1, 0], ["healthy", "a"]),
    ([0, 1, -1], ["healthy", "a"], {1: "unlabeled"}, [0, -1, -1], ["healthy"]),
    ([0, 1, -1], ["healthy"], {1: "tumour"}, [0, 1, -1], ["healthy", "label1"]),
    ([0, 2, 5, -1], ["healthy", "a", "b"], {}, [0, 1, 2, -1], ["healthy", "b", "label5"]),
    ([0, 1, 2], ["healthy", "a", "b"], {1: 2, 2: 1}, [0, 2, 1], ["healthy", "a", "b"]),  # no chaining
    ([0, 1, 2], ["healthy", "a", "b"], {"A": 0, 2: -1}, [0, 0, -1], ["healthy"]),
    ([0, 3], ["healthy", "a"], {"label3": "x"}, [0, 1], ["healthy", "label3"]),
    ([0, 1], ["healthy", "a"], {"healthy": "x"}, [0, 1], ["healthy", "a"]),
    ([0, 1], ["healthy", "a"], {True: 5}, [0, 1], ["healthy", "label5"]),
])
def test_relabel(labels, names, mapping, want_values, want_names):
    s = SAMLabels(labels, names)
    assert s.relabel(mapping) is None
    assert (values(s), s.label_names) == (want_values, want_names)


@pytest.mark.parametrize("mapping, exc, message", [
    ({"zzz": 1}, KeyError, "Label name not found: zzz"),
    ({1: "b", "ZZZ": 1}, KeyError, "Label name not found: ZZZ"),
    ({1.0: 1}, ValueError, "Mapping keys must be int or str."),
    ({1: None}, ValueError, "Mapping values must be int or str."),
    ({1: 128}, ValueError, "Label value out of int8 range (-128..127): 128"),
    ({-129: 1}, ValueError, "Label value out of int8 range (-128..127): -129"),
    ({1: 2**64}, RuntimeError, None),
])
def test_relabel_errors_change_nothing(mapping, exc, message):
    s = SAMLabels([0, 1, -1], ["healthy", "a"])
    with pytest.raises(exc) as err:
        s.relabel(mapping)
    if message is not None:
        assert err.value.args[0] == message
    assert (values(s), s.label_names) == ([0, 1, -1], ["healthy", "a"])


def test_relabel_needs_a_positional_dict():
    s = SAMLabels([0, 1])
    with pytest.raises(TypeError):
        s.relabel([(1, 2)])
    with pytest.raises(TypeError):
        s.relabel(mapping={1: 2})


def wide_set():
    # Every int8 value except -1 occurs: compaction would need 255 classes.
    return SAMLabels(list(range(-128, 128)))


@pytest.mark.parametrize("operation", [lambda s: s.clean_labels(), lambda s: s.relabel({})])
def test_too_many_classes_for_int8_is_refused(operation):
    s = wide_set()
    before = values(s)
    with pytest.raises(ValueError, match="at most 128 names"):
        operation(s)
    assert values(s) == before and s.label_names == []


# --- merge, copy, take, dict form -----------------------------------------------

def test_merge_by_name_case_insensitive():
    a = SAMLabels([0, 1], ["healthy", "Tumor"])
    b = SAMLabels([2, 0, -1], ["healthy", "x", "tumor"])
    m = a.merge(b)
    assert (values(m), m.label_names) == ([0, 1, 1, 0, -1], ["healthy", "Tumor"])
    assert (values(a), a.label_names) == ([0, 1], ["healthy", "Tumor"])
    assert (values(b), b.label_names) == ([2, 0, -1], ["healthy", "x", "tumor"])


def test_merge_labels_of_several():
    a = SAMLabels([1, 2], ["healthy", "x", "y"])
    b = SAMLabels([3, -1], [])
    c = SAMLabels([1, 5], ["healthy", "Y"])
    m = merge_labels(instances=[a, b, c])
    assert (values(m), m.label_names) == ([1, 2, 3, -1, 2, 4], ["healthy", "x", "y", "label3", "label5"])


def test_merge_errors():
    a = SAMLabels([0])
    for bad in ([], [a]):
        with pytest.raises(ValueError, match=r"^At least two SAMLabels instances are required to merge\.$"):
            merge_labels(bad)
    with pytest.raises(ValueError, match=r"^Labels array cannot be empty\.$"):
        merge_labels([SAMLabels(), SAMLabels()])
    with pytest.raises(TypeError):
        merge_labels([a, [0]])


def test_merge_beyond_128_names_is_refused():
    sets = [SAMLabels([0] + list(range(1, 51)), ["healthy"] + [f"s{k}c{v}" for v in range(1, 51)])
            for k in range(3)]
    with pytest.raises(ValueError, match="at most 128 names"):
        merge_labels(sets)
    m = merge_labels(sets[:2])
    assert len(m.label_names) == 101 and m.max_label() == 100


def test_copy_is_deep_and_reapplies_constructor():
    s = SAMLabels([0, 1], ["healthy", "a"])
    c = s.copy()
    c.labels[0] = 9
    assert s[0] == 0 and c.label_names == ["healthy", "a"]
    with pytest.raises(ValueError, match=r"^Labels array cannot be empty\.$"):
        SAMLabels().copy()


def test_take():
    s = SAMLabels([5, 6, 7], ["healthy"])
    t = s.take([2, 0, 2])
    assert (values(t), t.label_names) == ([7, 5, 7], ["healthy"])
    with pytest.raises(ValueError, match=r"^Cannot take an empty index set\.$"):
        s.take([])
    with pytest.raises(IndexError, match=r"^label index out of range$"):
        s.take([0, 3])
    with pytest.raises(TypeError):
        s.take([-1])


def test_dict_round_trip():
    s = SAMLabels([0, 2, -1], ["healthy", "a", "b"])
    d = s.to_dict()
    assert d == {"labels": [0, 2, -1], "label_names": ["healthy", "a", "b"]} and list(d) == ["labels", "label_names"]
    back = SAMLabels.from_dict(data=d)
    assert (values(back), back.label_names) == ([0, 2, -1], ["healthy", "a", "b"])


@pytest.mark.parametrize("data, want_values, want_names", [
    ({"labels": [0, 1]}, [0, 1], ["healthy"]),
    ({"labels": [0, 1], "label_names": ("x",)}, [0, 1], ["healthy"]),
    ({"labels": [1, True], "label_names": []}, [1, 1], []),
])
def test_from_dict_defaults(data, want_values, want_names):
    s = SAMLabels.from_dict(data)
    assert (values(s), s.label_names) == (want_values, want_names)


@pytest.mark.parametrize("data, exc", [
    ({}, ValueError), ({"labels": (0, 1)}, ValueError), ([0, 1], RuntimeError),
    ({"labels": [0, 128]}, RuntimeError), ({"labels": [0, 1.0]}, RuntimeError),
    ({"labels": [0], "label_names": ["healthy", 3]}, RuntimeError),
])
def test_from_dict_errors(data, exc):
    with pytest.raises(exc):
        SAMLabels.from_dict(data)


# --- the Python surface -------------------------------------------------------

def test_class_constants_and_docstring():
    assert (SAMLabels.LABEL_UNLABELED, SAMLabels.LABEL_NAME_UNLABELED) == (-1, "unlabeled")
    assert (SAMLabels.LABEL_HEALTHY, SAMLabels.LABEL_NAME_HEALTHY) == (0, "healthy")
    assert SAMLabels.__doc__ == (
        "Per-scan class labels (int8; -1 = unlabeled) together with their names.  Label 0 is always named "
        "'healthy'.\n\nClass constants ``LABEL_UNLABELED`` (-1), ``LABEL_NAME_UNLABELED`` ('unlabeled'), "
        "``LABEL_HEALTHY`` (0) and ``LABEL_NAME_HEALTHY`` ('healthy') are available on the class.")


@pytest.mark.parametrize("function, signature", [
    (SAMLabels.to_binary, "def to_binary(self, positive_label: int | str) -> numpy.typing.NDArray[numpy.int8]"),
    (SAMLabels.to_one_hot, "def to_one_hot(self) -> numpy.typing.NDArray[numpy.float32]"),
    (SAMLabels.relabel, "def relabel(self, mapping: dict[int | str, int | str]) -> None"),
    (SAMLabels.to_dict, "def to_dict(self) -> dict[str, object]"),
    (SAMLabels.from_dict, "def from_dict(data: dict[str, object]) -> SAMLabels"),
])
def test_signature_texts(function, signature):
    assert [s[0] for s in function.__nb_signature__] == [signature]


def test_constructor_signature_and_docstrings():
    sigs = [s[0] for s in SAMLabels.__init__.__nb_signature__]
    assert sigs[1] == ("def __init__(self, labels: numpy.typing.NDArray[numpy.signedinteger] | "
                       "collections.abc.Sequence[int], label_names: collections.abc.Sequence[str] = []) -> None")
    assert SAMLabels.labels.__doc__ == "The per-scan label values as an int8 array."
    assert SAMLabels.__getitem__.__doc__.endswith(
        "Label value at index ``i`` (negative indices count from the end).")
    assert "Two or more instances to merge; none are modified." in _ondavex.merge_labels.__doc__
