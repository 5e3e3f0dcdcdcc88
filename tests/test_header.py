import json
import math
import struct

import numpy as np
import pytest

from _ondavex import SAMHeader

DEFAULT_JSON = (
    '{"cellid":"","downsample_factor":1,"interpolated":false,"mode":"","nlines":0,"quality":true,'
    '"resolution":0.0,"samplerate":0.0,"scanlen":0,"scanspline":0,"transducer_in":"","transducer_through":"",'
    '"tzero":0}'
)

M64 = (1 << 64) - 1


def murmur64a(data: bytes, seed: int = 0xC70F6907) -> int:
    m, r = 0xC6A4A7935BD1E995, 47
    h = (seed ^ (len(data) * m)) & M64
    n = len(data) // 8 * 8
    for i in range(0, n, 8):
        k = int.from_bytes(data[i:i + 8], "little")
        k = (k * m) & M64
        k ^= k >> r
        k = (k * m) & M64
        h ^= k
        h = (h * m) & M64
    tail = data[n:]
    if tail:
        h ^= int.from_bytes(tail, "little")
        h = (h * m) & M64
    h ^= h >> r
    h = (h * m) & M64
    h ^= h >> r
    return h


def value_hash(v) -> int:
    if isinstance(v, bool):
        return int(v)
    if isinstance(v, int):
        return v & M64
    if isinstance(v, float):
        return 0 if v == 0.0 else murmur64a(struct.pack("<d", v))
    return murmur64a(v.encode())


def reference_hash(h: SAMHeader, extra_stored: dict) -> int:
    seed = 0
    fields = [h.scanspline, h.nlines, h.scanlen, h.samplerate, h.tzero, h.resolution, h.interpolated,
              h.quality, h.mode, h.transducer_in, h.transducer_through, h.cellid, h.downsample_factor]
    values = list(fields)
    for key in sorted(extra_stored, key=lambda k: k.encode()):
        values += [key, extra_stored[key]]
    for v in values:
        seed ^= (value_hash(v) + 0x9E3779B9 + (seed << 6) + (seed >> 2)) & M64
        seed &= M64
    return seed


def header(**kwargs) -> SAMHeader:
    base = dict(scanspline=0, nlines=0, scanlen=0, samplerate=0.0, tzero=0, resolution=0.0)
    return SAMHeader(**{**base, **kwargs})


def test_reference_hash_matches_known_values():
    assert murmur64a(b"abc") == 3663726644998027833
    assert reference_hash(SAMHeader(), {}) == 605389704528336018


@pytest.mark.parametrize("kwargs, extra_stored", [
    ({}, {}),
    (dict(cellid="abc"), {}),
    (dict(mode="echo", transducer_in="50 MHz \u00fcber", transducer_through="x" * 17, cellid="1234567"), {}),
    (dict(scanspline=-5, nlines=2**63 - 1, tzero=-1, samplerate=float("nan"), resolution=-0.0), {}),
    (dict(samplerate=float("inf"), interpolated=True, quality=False, downsample_factor=4), {}),
    (dict(extra={"b": 1, "a": 2.5, "c": True, "ab": "text", "l": [1, {"z": 2}]}),
     {"b": 1, "a": 2.5, "c": True, "ab": "text", "l": '[1,{"z":2}]'}),
])
def test_hash_is_stable_murmur_combination(kwargs, extra_stored):
    h = header(**kwargs)
    value = h.__hash__()
    assert value == reference_hash(h, extra_stored)
    # Python reduces values beyond its hash width by its own int rules.
    assert hash(h) == (value if value < 2**63 else hash(value))


def test_default_header_hash_and_json():
    h = SAMHeader()
    assert h.__hash__() == 605389704528336018
    assert h.json_str() == DEFAULT_JSON
    assert str(h) == DEFAULT_JSON


def test_constructor_fields_and_defaults():
    h = SAMHeader(4, 3, 100, 50, 7, 1.5)
    assert (h.scanspline, h.nlines, h.scanlen, h.samplerate, h.tzero, h.resolution) == (4, 3, 100, 50.0, 7, 1.5)
    assert isinstance(h.samplerate, float)
    assert (h.interpolated, h.quality, h.mode, h.cellid, h.downsample_factor, h.extra) == (False, True, "", "", 1, {})
    k = SAMHeader(scanspline=1, nlines=2, scanlen=3, samplerate=1.0, tzero=0, resolution=1.0, interpolated=True,
                  quality=False, mode="echo", transducer_in="a", transducer_through="b", cellid="c",
                  downsample_factor=2, extra={"x": 1})
    assert (k.interpolated, k.quality, k.mode, k.transducer_in, k.transducer_through, k.cellid) == (
        True, False, "echo", "a", "b", "c")
    assert (k.downsample_factor, k.extra) == (2, {"x": 1})


@pytest.mark.parametrize("call", [
    lambda: SAMHeader(1, 1, 1, 1.0, 0, 1.0, interpolated=1),
    lambda: SAMHeader(1.5, 1, 1, 1.0, 0, 1.0),
    lambda: SAMHeader(2**63, 1, 1, 1.0, 0, 1.0),
    lambda: SAMHeader(1, 1, 1, 1.0, 0, 1.0, mode=b"echo"),
    lambda: setattr(SAMHeader(), "scanspline", 1.5),
    lambda: setattr(SAMHeader(), "interpolated", 1),
    lambda: setattr(SAMHeader(), "quality", None),
    lambda: setattr(SAMHeader(), "cellid", 3),
    lambda: setattr(SAMHeader(), "tzero", -2**63 - 1),
])
def test_wrong_argument_types_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_properties_are_read_write():
    h = SAMHeader()
    h.scanspline, h.nlines, h.samplerate, h.interpolated, h.mode = 10, 20, 5, True, "through"
    h.tzero = -2**63
    assert (h.scanspline, h.nlines, h.samplerate, h.interpolated, h.mode, h.tzero) == (
        10, 20, 5.0, True, "through", -2**63)


@pytest.mark.parametrize("start, end, expected", [
    (0, -1, [10.0, 10 + 2000 / 3, 10 + 4000 / 3, 2010.0]),
    (2, 3, [1010.0]),
    (1, 0, [510.0, 1260.0, 2010.0]),
    (3, 1, [1510.0]),
    (5, -1, []),
    (4, 4, []),
    (-2, -1, [-990.0]),
])
def test_time_axis_cases(start, end, expected):
    h = SAMHeader(1, 1, 4, 2.0, 10, 1.0)
    t = h.time(start, end)
    assert t.dtype == np.float64
    np.testing.assert_allclose(t, expected, rtol=1e-15)


def test_time_axis_includes_end_point():
    t = SAMHeader(4, 3, 100, 50.0, 0, 1.0).time()
    assert t.shape == (100,)
    assert t[0] == 0.0
    np.testing.assert_allclose(t, np.linspace(0.0, 2000.0, 100), rtol=1e-15, atol=0)


def test_time_range_too_large_is_refused():
    with pytest.raises(ValueError, match="^time: sample range too large$"):
        SAMHeader(1, 1, 1, 1.0, 0, 1.0).time(-2**63, 2**63 - 1)


def test_time_with_zero_samplerate_follows_arithmetic():
    t = SAMHeader(1, 1, 3, 0.0, 0, 1.0).time()
    assert t.shape == (3,) and not np.isfinite(t).any()
    assert math.isinf(SAMHeader(1, 1, 3, 0.0, 0, 1.0).time(1, 2)[0])


def test_extra_round_trip_and_json_forms():
    h = SAMHeader()
    h.extra = {"a": [1, 2], "d": {"y": 1, "x": [True]}, "i": 3, "f": np.float64(0.5), "b": False, "s": "t"}
    assert h.extra == {"a": [1, 2], "d": {"x": [True], "y": 1}, "i": 3, "f": 0.5, "b": False, "s": "t"}
    assert type(h.extra["b"]) is bool and type(h.extra["f"]) is float
    d = h.to_json()
    assert d["a"] == "[1,2]" and d["d"] == '{"x":[true],"y":1}'
    assert json.loads(h.json_str())["i"] == 3


def test_extra_classification_by_type():
    class MyInt(int):
        pass

    class MyStr(str):
        pass

    h = header(extra={"bool": True, "int": MyInt(5), "str": MyStr("v"), "big": -2**63})
    stored = h.to_json()
    assert stored["bool"] is True
    assert type(stored["int"]) is int and stored["int"] == 5
    assert type(stored["str"]) is str and stored["big"] == -2**63
    assert list(h.extra) == ["big", "bool", "int", "str"]  # byte-wise key order


def test_broken_json_text_reads_back_raw():
    h = header(extra={"k": "[broken", "e": ""})
    assert h.extra == {"e": "", "k": "[broken"}


def test_extra_key_overrides_field_in_to_json():
    h = header(extra={"scanspline": "x"})
    d = h.to_json()
    assert d["scanspline"] == "x" and h.scanspline == 0
    assert list(d)[0] == "scanspline"


def test_extra_getter_returns_a_new_dict():
    h = header(extra={"k": 2})
    h.extra["k"] = 1
    assert h.extra == {"k": 2}


@pytest.mark.parametrize("value, exc, message", [
    ({"a": None}, ValueError, "cannot convert value to JSON"),
    ({"a": (1, 2)}, ValueError, "cannot convert value to JSON"),
    ({"a": b"x"}, ValueError, "cannot convert value to JSON"),
    ({"a": np.int64(1)}, ValueError, "cannot convert value to JSON"),
    ({"ok": 1, "a": object()}, ValueError, "cannot convert value to JSON"),
    ({"a": [object()]}, TypeError, "not JSON serializable"),
    ({"a": 2**64}, RuntimeError, None),
    ({1: 1}, RuntimeError, None),
    ([("a", 1)], RuntimeError, None),
])
def test_bad_extra_leaves_previous_map(value, exc, message):
    h = header(extra={"keep": 1})
    with pytest.raises(exc, match=message):
        h.extra = value
    assert h.extra == {"keep": 1}
    with pytest.raises(exc):
        SAMHeader(1, 1, 1, 1.0, 0, 1.0, extra=value)


def test_extra_none_clears():
    h = header(extra={"k": 1})
    h.extra = None
    assert h.extra == {} and header(extra=None).extra == {}


def test_json_text_escapes_and_special_floats():
    h = SAMHeader(1, 1, 1, float("nan"), 0, float("inf"), cellid="\u00e9")
    text = h.json_str()
    assert text.isascii() and '"cellid":"\\u00e9"' in text
    assert '"samplerate":NaN' in text and '"resolution":Infinity' in text


def test_equality_rules():
    h = SAMHeader(2, 3, 4, 1.0, 5, 0.0, extra={"k": 1})
    assert h == h.copy() and h == SAMHeader(2, 3, 4, 1.0, 5, -0.0, extra={"k": 1})
    assert h.__hash__() == SAMHeader(2, 3, 4, 1.0, 5, -0.0, extra={"k": 1}).__hash__()
    assert (h == 1) is False and h != "x"
    assert h != SAMHeader(2, 3, 4, 1.0, 5, 0.0, extra={"k": 1.0})
    assert h != SAMHeader(2, 3, 4, 1.0, 5, 0.0, extra={"k": 1, "j": 1})
    nan = SAMHeader(1, 1, 1, float("nan"), 0, 1.0)
    assert nan != nan.copy()


def test_copy_is_independent():
    h = SAMHeader(1, 2, 3, 4.0, 5, 6.0, extra={"k": [1]})
    c = h.copy()
    c.nlines = 9
    c.extra = {}
    assert h.nlines == 2 and h.extra == {"k": [1]}


def test_documented_texts():
    doc = SAMHeader.__doc__
    assert doc.startswith("Metadata describing a SAM acquisition: grid geometry, sampling, timing and acquisition "
                          "settings.\n\nAttributes\n----------\nscanspline : int\n    Number of scans per line "
                          "(grid columns).\nnlines : int\n")
    assert doc.endswith("extra : dict\n    Additional metadata as key-value pairs.")
    sigs = {name: getattr(SAMHeader, name).__nb_signature__[0][0] for name in ("to_json", "time")}
    assert sigs["to_json"] == "def to_json(self) -> dict[str, object]"
    assert sigs["time"] == "def time(self, start: int = 0, end: int = -1) -> numpy.typing.NDArray[numpy.float64]"
    assert SAMHeader.time.__doc__.splitlines()[2] == "Time axis in ns for samples ``start``..``end``."
    assert SAMHeader.scanspline.__doc__ == "Scans per line (grid columns)."
    assert SAMHeader.extra.__doc__ == "Additional metadata as a dict."
    assert "Create a SAM header.\n\nParameters\n----------\nscanspline : int\n" in SAMHeader.__init__.__doc__


@pytest.mark.parametrize("factor", [0, -1, -3, -(2**63)])
def test_downsample_factor_below_one_is_refused(factor):
    with pytest.raises(ValueError, match="downsample_factor must be at least 1."):
        SAMHeader(1, 1, 1, 1.0, 0, 1.0, downsample_factor=factor)
    h = SAMHeader(1, 1, 1, 1.0, 0, 1.0, downsample_factor=4)
    with pytest.raises(ValueError, match="downsample_factor must be at least 1."):
        h.downsample_factor = factor
    assert h.downsample_factor == 4
    h.downsample_factor = 1
    assert h.downsample_factor == 1
