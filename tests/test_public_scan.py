"""The public Scan: files, construction, views, exact axes, operations,
reductions, pickling and copies, against NumPy/SciPy or the backend."""

import copy
import multiprocessing
import os
import pathlib
import pickle
import re
import subprocess
import sys
import warnings

import numpy as np
import pytest
from scipy import signal

import ondavex
from ondavex import Scan


def random_scan(nlines=6, cols=5, scanlen=200, samplerate=250.0, tzero=100, seed=0, **kw):
    rng = np.random.default_rng(seed)
    cube = rng.integers(-128, 128, size=(nlines, cols, scanlen), dtype=np.int8)
    labels = rng.integers(-1, 3, size=(nlines, cols))
    return Scan.from_array(cube, samplerate, tzero=tzero, resolution=25.0, labels=labels,
                           label_names=["healthy", "void", "crack"], **kw)


def echo_scan(crossings, scanlen=120, amplitude=100):
    """One line of A-scans, each silent but for one sample at its crossing (-1: none)."""
    cube = np.zeros((1, len(crossings), scanlen), np.int8)
    for k, c in enumerate(crossings):
        if c >= 0:
            cube[0, k, c] = amplitude if k % 2 else -amplitude
        cube[0, k, :] += np.int8(k % 3)  # small, below any threshold used here
    return Scan.from_array(cube, 100.0, tzero=0)


@pytest.fixture
def scan():
    return random_scan()


@pytest.fixture
def path(tmp_path, scan):
    p = tmp_path / "scan.h5sam"
    scan.save(p)
    return p


def assert_same_scan(a, b):
    np.testing.assert_array_equal(a.cube, b.cube)
    np.testing.assert_array_equal(a.labels, b.labels)
    assert a.label_names == b.label_names
    assert a.header == b.header
    if a.starts is None:
        assert b.starts is None
    else:
        np.testing.assert_array_equal(a.starts, b.starts)


# ---- files ----

@pytest.mark.parametrize("as_arg", [str, pathlib.Path], ids=["str", "Path"])
@pytest.mark.parametrize("lazy", [True, False])
def test_open_reads_what_save_wrote(path, scan, as_arg, lazy):
    opened = ondavex.open(as_arg(path), lazy=lazy)
    assert opened.loaded is not lazy
    assert opened.path == str(path)
    assert_same_scan(opened, scan)


@pytest.mark.parametrize("make, error, text", [
    (lambda d: d / "missing.h5sam", FileNotFoundError, "No such file or directory"),
    (lambda d: d, IsADirectoryError, "Is a directory"),
    (lambda d: b"/tmp/x.h5sam", TypeError, "str or os.PathLike"),
    (lambda d: 3, TypeError, "str or os.PathLike"),
])
def test_open_refuses_bad_paths_before_the_backend(tmp_path, make, error, text):
    with pytest.raises(error, match=text):
        ondavex.open(make(tmp_path))


def test_open_refuses_unreadable_files(path):
    if os.geteuid() == 0:
        pytest.skip("root reads every file")
    path.chmod(0)
    with pytest.raises(PermissionError, match="Permission denied"):
        ondavex.open(path)


@pytest.mark.parametrize("name, exists, text", [
    ("scan.h5", True, "File format not supported"),
    ("x.h5samd", False, "x.h5samd is a dataset file: use ondavex.Dataset.load"),
    ("x.h5samd", True, "x.h5samd is a dataset file: use ondavex.Dataset.load"),
])
def test_open_refuses_other_names_before_reading(tmp_path, name, exists, text):
    if exists:
        (tmp_path / name).write_bytes(b"")
    with pytest.raises(ValueError, match=text):
        ondavex.open(tmp_path / name)


def truncated(path):
    path.write_bytes(path.read_bytes()[:200])


def huge_data(path):
    h5py = pytest.importorskip("h5py")
    with h5py.File(path, "r+") as f:
        del f["data"]
        f.create_dataset("data", shape=(2**62, 4), dtype="i1", chunks=(1, 1))


@pytest.mark.parametrize("damage, text", [
    (lambda p: p.write_text("just some text\n"), "damaged.h5sam: not an HDF5 file"),
    (lambda p: p.write_bytes(b""), "damaged.h5sam: not an HDF5 file"),
    (truncated, "damaged.h5sam"),
    (huge_data, "damaged.h5sam"),
], ids=["text", "empty", "truncated", "huge-data"])
def test_damaged_files_raise_oserror_naming_the_file(path, damage, text):
    damaged = path.with_name("damaged.h5sam")
    damaged.write_bytes(path.read_bytes())
    damage(damaged)
    with pytest.raises(OSError, match=re.escape(text)):
        ondavex.open(damaged, lazy=False).load()
    with pytest.raises(OSError, match=re.escape(text)):
        ondavex.open(damaged).load()  # a lazy open may fail only when the signals are read


@pytest.mark.parametrize("error", [RuntimeError, ValueError, OverflowError, IndexError, KeyError,
                                   lambda m: UnicodeDecodeError("utf-8", b"\xff", 0, 1, m)])
@pytest.mark.parametrize("road", ["open", "load"])
def test_any_backend_complaint_about_content_becomes_oserror(path, monkeypatch, error, road):
    def fail(*args, **kw):
        raise error("something in the file is wrong")

    if road == "open":
        monkeypatch.setattr(ondavex.scan, "SAMScan", fail)
        call = lambda: ondavex.open(path)  # noqa: E731
    else:
        monkeypatch.setattr(ondavex.dataset, "private_dataset_class", lambda: type("F", (), {"load": fail}))
        (path.parent / "d.h5samd").write_bytes(path.read_bytes())
        call = lambda: ondavex.Dataset.load(path.parent / "d.h5samd")  # noqa: E731
    with pytest.raises(OSError, match="h5samd?: .*something in the file is wrong") as info:
        call()
    assert not isinstance(info.value, (FileNotFoundError, PermissionError))


def test_open_refuses_a_fifo_instead_of_waiting(tmp_path):
    fifo = tmp_path / "fifo.h5sam"
    os.mkfifo(fifo)
    code = f"import ondavex\ntry: ondavex.open({str(fifo)!r})\nexcept OSError as e: print(type(e).__name__, e)"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.stdout.strip() == f"OSError {fifo}: not a regular file", done.stderr


@pytest.mark.parametrize("make, error", [
    (lambda d: d / "missing" / "a.h5sam", FileNotFoundError),
    (lambda d: d, IsADirectoryError),
    (lambda d: d / "a.h5", ValueError),
])
def test_save_refuses_bad_paths(tmp_path, scan, make, error):
    with pytest.raises(error):
        scan.save(make(tmp_path))


def test_context_manager_releases_a_lazy_scan(path):
    with ondavex.open(path) as lazy:
        assert lazy.shape == (6, 5, 200) and not lazy.loaded
    assert lazy.closed and "closed" in repr(lazy)
    with pytest.raises(ValueError, match="closed"):
        lazy.cscan()
    # A loaded scan holds no file: closing leaves it usable.
    with ondavex.open(path) as loaded:
        loaded.load()
    assert not loaded.closed and loaded.cscan().shape == (6, 5)


# ---- construction ----

def test_from_array_accepts_cubes_matrices_and_safe_dtypes():
    rng = np.random.default_rng(1)
    cube = rng.integers(-128, 128, size=(3, 4, 10))
    for values in (cube, cube.astype(np.int16), cube.astype(np.float64), cube.astype(np.int8)):
        np.testing.assert_array_equal(Scan.from_array(values, 100.0).cube, cube)
    flat = Scan.from_array(cube.reshape(12, 10), 100.0, grid=(3, 4))
    np.testing.assert_array_equal(flat.cube, cube)
    assert (flat.labels == -1).all() and flat.starts is None


@pytest.mark.parametrize("cube, kw, error, text", [
    (np.full((1, 1, 2), 128), {}, ValueError, "fit int8"),
    (np.full((1, 1, 2), -129), {}, ValueError, "fit int8"),
    (np.full((1, 1, 2), 1.5), {}, ValueError, "non-integral"),
    (np.full((1, 1, 2), np.nan), {}, ValueError, "NaN"),
    (np.zeros((1, 1, 2), complex), {}, TypeError, "integers"),
    (np.zeros((6, 2)), {}, ValueError, "grid"),
    (np.zeros((6, 2)), {"grid": (4, 2)}, ValueError, "holds 8"),
    (np.zeros(4), {}, ValueError, "3-D"),
    (np.zeros((2, 3, 4)), {"grid": (3, 2)}, ValueError, "does not match"),
    (np.zeros((1, 1, 2)), {"tzero": 0.5}, ValueError, "whole number"),
    (np.zeros((1, 1, 2)), {"samplerate": 0.0}, ValueError, "samplerate"),
    (np.zeros((1, 1, 2)), {"resolution": np.nan}, ValueError, "resolution"),
    (np.zeros((1, 2, 2)), {"labels": [0, 200]}, ValueError, "labels"),
])
def test_from_array_refuses_values_that_would_not_survive(cube, kw, error, text):
    kw = {"samplerate": 100.0, **kw}
    with pytest.raises(error, match=text):
        Scan.from_array(cube, **kw)


def test_from_array_stores_the_header_labels_and_starts():
    scan = Scan.from_array(np.zeros((2, 3, 8), np.int8), 250.0, tzero=40, resolution=12.5,
                           labels=[[0, 1, 1], [-1, 0, 2]], label_names=["healthy", "a", "b"],
                           starts=[0, 1, 2, 3, 4, 5], mode="echo", cellid="c7", extra={"gain": 3})
    h = scan.header
    assert (h.nlines, h.scanspline, h.scanlen, h.samplerate, h.tzero, h.resolution) == (2, 3, 8, 250.0, 40, 12.5)
    assert (h.mode, h.cellid, h.extra) == ("echo", "c7", {"gain": 3})
    assert scan.labels.tolist() == [0, 1, 1, -1, 0, 2]
    assert scan.starts.tolist() == [0, 1, 2, 3, 4, 5]
    assert scan.class_distribution() == {"healthy": 2, "a": 2, "b": 1, "unlabeled": 1}


# ---- views and axes ----

def test_views_share_the_scan_memory(scan):
    assert np.shares_memory(scan.cube, scan.raw.data) and np.shares_memory(scan.data, scan.raw.data)
    assert np.shares_memory(scan.labels, scan.raw.labels)
    assert np.shares_memory(np.asarray(scan), scan.raw.data)
    scan.cube[1, 2, 3] = 77
    assert scan.raw.data[1 * 5 + 2, 3] == 77
    assert scan.cube.shape == scan.shape == (6, 5, 200) and scan.n_ascans == 30


@pytest.mark.parametrize("samplerate, tzero", [(250.0, 0), (300.0, -17), (33.3, 1000)])
def test_axes_are_exact(samplerate, tzero):
    scan = random_scan(samplerate=samplerate, tzero=tzero)
    expected = tzero + np.arange(200) * (1000.0 / samplerate)
    np.testing.assert_allclose(scan.time, expected, rtol=0, atol=1e-9)
    np.testing.assert_allclose(np.diff(scan.time), 1000.0 / samplerate, rtol=1e-12)
    np.testing.assert_allclose(scan.x, np.arange(5) * 0.025)
    np.testing.assert_allclose(scan.y, np.arange(6) * 0.025)


def test_repr_tells_what_the_scan_is(path):
    text = repr(ondavex.open(path))
    for part in ("6 lines x 5 columns x 200 samples", "lazy", "250 MHz", "25 um", str(path), "healthy"):
        assert part in text


# ---- operations: the public names, copies and in-place forms ----

OPERATIONS = {
    "rotate": (lambda s, **kw: s.rotate(270, **kw), lambda r: r._rotated(270)),
    "flip-x": (lambda s, **kw: s.flip("x", **kw), lambda r: r._mirrored("x")),
    "flip-y": (lambda s, **kw: s.flip("y", **kw), lambda r: r._mirrored("y")),
    "crop": (lambda s, **kw: s.crop((1, -1), slice(2, None), **kw), lambda r: r._rectangle_select(1, 5, 2, 5)),
    "gate": (lambda s, **kw: s.gate(0.6, 50, **kw), lambda r: r._zgate_copy(0.6, 50)),
    "downsample": (lambda s, **kw: s.downsample(3, "median", **kw), lambda r: r._downsampled(3, "median")),
}


@pytest.mark.parametrize("name", OPERATIONS)
def test_operations_match_the_backend_in_both_forms(scan, name):
    public, private = OPERATIONS[name]
    before = scan.copy()
    expected = Scan(private(scan.raw.copy()))
    result = public(scan)
    assert isinstance(result, Scan)
    assert_same_scan(result, expected)
    assert_same_scan(scan, before)  # the copying form leaves the source alone
    assert public(scan, inplace=True) is None
    assert_same_scan(scan, expected)


@pytest.mark.parametrize("call, text", [
    (lambda s: s.rotate(45), "multiple of 90"),
    (lambda s: s.flip("z"), "'x' or 'y'"),
    (lambda s: s.crop((3, 3)), "empty"),
    (lambda s: s.crop(cols=slice(0, 4, 2)), "step 1"),
    (lambda s: s.window(10_000, 20_000), "no sample"),
    (lambda s: s.window(500, 400), "start < stop"),
    (lambda s: s.gate(1.5, 10), "threshold"),
    (lambda s: s.gate(float("nan"), 10), "threshold"),
    (lambda s: s.gate(0.5, 0), "length"),
    (lambda s: s.gate(0.5, 10, pre_samples=10), "pre"),
    (lambda s: s.downsample(2, "Mean"), "mode"),
    (lambda s: s.downsample(0), "factor"),
    (lambda s: s.cscan("energy"), "mode"),
    (lambda s: s.psd(300), "nperseg"),
    (lambda s: s.psd(64, 64), "noverlap"),
])
def test_operations_refuse_bad_arguments_and_leave_the_scan(scan, call, text):
    before = scan.copy()
    with pytest.raises(ValueError, match=text):
        call(scan)
    assert_same_scan(scan, before)


@pytest.mark.parametrize("samplerate, tzero", [(250.0, 0), (300.0, 7), (33.3, -250)])
def test_window_keeps_the_samples_of_the_half_open_time_range(samplerate, tzero):
    scan = random_scan(samplerate=samplerate, tzero=tzero)
    rng = np.random.default_rng(int(samplerate))
    for _ in range(20):
        t0, t1 = np.sort(rng.uniform(scan.time[0] - 50, scan.time[-1] + 50, 2))
        keep = (scan.time >= t0) & (scan.time < t1)
        if not keep.any():
            continue
        part = scan.window(t0, t1)
        np.testing.assert_array_equal(part.cube, scan.cube[..., keep])
        np.testing.assert_allclose(part.time, scan.time[keep], rtol=0, atol=1e-9)  # the exact axis
        assert part.tzero == scan.time[keep][0] and part.header.tzero == round(part.tzero)
        assert part.starts is None


def fine_scan(echo_at=101, samplerate=400.0, tzero=0):
    """A-scans whose samples fall on whole and half ns (2.5 ns apart) with an echo at `echo_at`."""
    cube = np.zeros((2, 3, 400), np.int8)
    cube[..., echo_at] = 100
    return Scan.from_array(cube, samplerate, tzero=tzero)


ROUND_TRIPS = {
    "same": lambda s, tmp: s,
    "pickle": lambda s, tmp: pickle.loads(pickle.dumps(s)),
    "copy": lambda s, tmp: s.copy(),
    "file": lambda s, tmp: (s.save(tmp / "w.h5sam"), ondavex.open(tmp / "w.h5sam", lazy=False))[1],
    "lazy-file": lambda s, tmp: (s.save(tmp / "w.h5sam"), ondavex.open(tmp / "w.h5sam"))[1],
    "crop-rotate": lambda s, tmp: s.crop((0, 1)).rotate(90),
    "downsample": lambda s, tmp: s.downsample(2, "sample"),
}
MAKERS = {
    "window": lambda s: s.window(244.0, 600.0),
    "window-inplace": lambda s: (s.window(244.0, 600.0, inplace=True), s)[1],
    "gate": lambda s: s.gate(0.5, 50),
    "gate-pre": lambda s: s.gate(0.5, 50, pre_samples=4),
    "gate-inplace": lambda s: (s.gate(0.5, 50, inplace=True), s)[1],
}


@pytest.mark.parametrize("trip", ROUND_TRIPS)
@pytest.mark.parametrize("make", MAKERS)
def test_an_origin_between_whole_ns_stays_exact(tmp_path, make, trip):
    scan = fine_scan(tzero=-7)  # a sample every 2.5 ns from -7 ns
    echo = scan.time[101]       # 245.5 ns, the first sample the window keeps
    moved = ROUND_TRIPS[trip](MAKERS[make](scan), tmp_path)
    first = echo - (4 * 2.5 if make == "gate-pre" else 0.0)
    assert moved.tzero == first and moved.header.tzero == round(first)
    step = 2.5 * (2 if trip == "downsample" else 1)
    np.testing.assert_allclose(moved.time, first + np.arange(moved.shape[2]) * step, rtol=0, atol=1e-9)
    assert moved.time[np.abs(moved.cube[0, 0]).argmax()] == pytest.approx(echo, abs=1e-9)
    assert (moved.cscan("max", window=(echo - 0.1, echo + 0.1)) == 100).all()
    assert moved.starts is None


@pytest.mark.parametrize("cut", [
    lambda s: s.window(244.0, 600.0),
    lambda s: s.region(lines=(0, 1), window=(244.0, 600.0)),
])
def test_a_window_read_from_a_lazy_file_keeps_the_exact_origin(tmp_path, cut):
    scan = fine_scan(tzero=-7)
    scan.save(tmp_path / "fine.h5sam")
    with ondavex.open(tmp_path / "fine.h5sam") as lazy:
        from_file = cut(lazy)
        assert not lazy.loaded
    in_memory = cut(scan)
    assert from_file.tzero == in_memory.tzero == scan.time[101]
    np.testing.assert_array_equal(from_file.time, in_memory.time)


def test_a_header_whose_tzero_was_set_afresh_is_read_in_whole_ns():
    part = fine_scan().window(251.0, 600.0)  # sample 101 of 2.5 ns
    assert part.tzero == 252.5 and part.header.tzero == 252
    part.header.tzero = 300
    assert part.tzero == 300.0 and part.time[0] == 300.0


def reference_gate(data, threshold, length, pre):
    """Per A-scan window start and samples, written out with NumPy."""
    level = threshold * 127
    out = np.zeros((data.shape[0], length), np.int8)
    starts = np.full(data.shape[0], -1, np.int32)
    for k, row in enumerate(data):
        hits = np.flatnonzero(np.abs(row.astype(np.int16)) >= level)
        if hits.size:
            starts[k] = min(max(hits[0] - pre, 0), data.shape[1] - length)
            out[k] = row[starts[k]:starts[k] + length]
    return out, starts


@pytest.mark.parametrize("pre", [0, 1, 5, 19])
def test_gate_with_pre_matches_numpy_and_counts(pre):
    crossings = [3, 10, 50, -1, 110, 0, 64, -1, 100]
    scan = echo_scan(crossings)
    gated, report = scan.gate(0.5, 20, pre_samples=pre, full_output=True)
    out, starts = reference_gate(scan.data, 0.5, 20, pre)
    np.testing.assert_array_equal(gated.data, out)
    np.testing.assert_array_equal(gated.starts, starts)
    expected_clamped = sum(1 for c in crossings if c >= 0 and (c - pre < 0 or c - pre > 100))
    assert (report.total, report.missed, report.clamped) == (9, 2, expected_clamped)
    assert gated.tzero == scan.tzero


def test_gate_with_pre_folds_a_common_start_and_accumulates_starts():
    scan = echo_scan([30, 30, 30])
    gated = scan.gate(0.5, 20, pre_samples=4)
    assert gated.starts is None and gated.tzero == 260  # 26 samples at 100 MHz
    scan = echo_scan([30, 40, -1, 50])
    first = scan.gate(0.5, 60, pre_samples=10)
    second = first.gate(0.5, 20, pre_samples=2)
    np.testing.assert_array_equal(second.starts, [28, 38, -1, 48])
    np.testing.assert_array_equal(second.data, reference_gate(scan.data, 0.5, 20, 2)[0])


def test_gate_in_place_with_pre_equals_the_copy():
    scan = echo_scan([3, 70, -1, 110])
    expected = scan.gate(0.5, 16, pre_samples=3)
    result, report = scan.gate(0.5, 16, pre_samples=3, inplace=True, full_output=True)
    assert result is None and report.missed == 1
    assert_same_scan(scan, expected)


@pytest.mark.parametrize("pre", [0, 3])
@pytest.mark.parametrize("inplace", [False, True])
@pytest.mark.parametrize("full_output", [False, True])
def test_a_gate_that_misses_every_ascan_warns(pre, inplace, full_output, capfd):
    scan = echo_scan([10, 20, 30], amplitude=90)  # 90 < 0.99 * 127
    with pytest.warns(ondavex.GateWarning, match=r"none of the 3 A-scans reaches the threshold 0.99 \(\|x\| >= 126"
                      ) as caught:
        out = scan.gate(0.99, 20, pre_samples=pre, inplace=inplace, full_output=full_output)
    assert len(caught) == 1 and caught[0].filename == __file__
    gated = scan if inplace else (out[0] if full_output else out)
    assert (gated.starts == -1).all() and not gated.data.any()
    assert capfd.readouterr().out == ""
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # one A-scan that crosses is enough
        echo_scan([10, -1, -1], amplitude=127).gate(0.99, 20, pre_samples=pre, inplace=inplace, full_output=full_output)


# ---- reductions and spectra ----

def test_cscan_modes_and_window_match_numpy(scan):
    d = scan.cube.astype(np.int64)
    np.testing.assert_array_equal(scan.cscan("max"), d.max(axis=2))
    np.testing.assert_array_equal(scan.cscan(), np.minimum(np.abs(d).max(axis=2), 127))
    np.testing.assert_allclose(scan.cscan("power"), (d ** 2).sum(axis=2).astype(np.float32))
    keep = (scan.time >= 300) & (scan.time < 500)
    np.testing.assert_array_equal(scan.cscan("max", window=(300, 500)), d[..., keep].max(axis=2))


def test_spectra_match_scipy(scan):
    fs = scan.samplerate  # MHz: frequencies come in MHz, densities per MHz, times in us
    x = scan.data.astype(np.float64)
    freqs, psd = scan.psd(64)
    f_ref, p_ref = signal.welch(x, fs, nperseg=64, noverlap=32, detrend=False)
    np.testing.assert_allclose(freqs, f_ref, rtol=1e-12)
    np.testing.assert_allclose(psd, p_ref, rtol=2e-4, atol=1e-4 * p_ref.max())
    f, t, sxx = scan.spectrogram(32, 8)
    f_ref, t_ref, s_ref = signal.spectrogram(x, fs, "hann", nperseg=32, noverlap=8, detrend=False)
    np.testing.assert_allclose(f, f_ref, rtol=1e-12)
    np.testing.assert_allclose(t, t_ref * 1000.0, rtol=1e-12)
    np.testing.assert_allclose(sxx, s_ref, rtol=2e-4, atol=1e-4 * s_ref.max())
    f, t, zxx = scan.stft(32)
    f_ref, t_ref, z_ref = signal.stft(x, fs, nperseg=32, noverlap=16, boundary=None, padded=False)
    np.testing.assert_allclose(f, f_ref, rtol=1e-12)
    np.testing.assert_allclose(t, scan.tzero + t_ref * 1000.0, rtol=1e-12)
    np.testing.assert_allclose(zxx, z_ref, rtol=2e-4, atol=1e-4 * np.abs(z_ref).max())
    assert scan.psd()[1].shape == (30, 101)  # nperseg defaults to all 200 samples


# ---- copies, pickling, xarray ----

@pytest.mark.parametrize("duplicate", [copy.copy, copy.deepcopy, Scan.copy,
                                       lambda s: pickle.loads(pickle.dumps(s))],
                         ids=["copy", "deepcopy", "method", "pickle"])
def test_duplicates_are_equal_and_independent(path, duplicate):
    scan = ondavex.open(path).gate(0.3, 100)
    assert scan.starts is not None
    twin = duplicate(scan)
    assert_same_scan(twin, scan)
    assert twin.path == scan.path
    twin.cube[0, 0, 0] = ~scan.cube[0, 0, 0]
    twin.header.cellid = "changed"
    assert twin.cube[0, 0, 0] != scan.cube[0, 0, 0] and scan.header.cellid == ""


def test_pickles_into_spawned_workers(scan):
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        images = pool.map(Scan.cscan, [scan, scan.rotate(90)])
    np.testing.assert_array_equal(images[0], scan.cscan())
    np.testing.assert_array_equal(images[1], scan.rotate(90).cscan())


def test_to_xarray_shares_the_cube(scan):
    pytest.importorskip("xarray")
    gated = scan.gate(0.2, 50)
    array = gated.to_xarray()
    assert array.dims == ("y", "x", "t") and array.shape == gated.shape
    assert np.shares_memory(array.values, gated.raw.data)
    np.testing.assert_allclose(array["t"], gated.time)
    np.testing.assert_allclose(array["x"], gated.x)
    np.testing.assert_array_equal(array["label"].values.ravel(), gated.labels)
    np.testing.assert_array_equal(array["start"].values.ravel(), gated.starts)
    assert array.attrs["samplerate"] == 250.0 and array.attrs["label_names"] == gated.label_names


# ---- labels, starts and sampling rates checked at the door ----

GRID_CASES = [
    (np.zeros((3, 3)), "shape (3, 3)"),        # 9 values for a 2 x 2 grid
    (np.zeros(5), "shape (5,)"),
    (np.zeros((4, 1)), "shape (4, 1)"),         # the right count, the wrong image
    (np.zeros((2, 2, 1)), "shape (2, 2, 1)"),
    (np.int8(0), "shape ()"),
]


@pytest.mark.parametrize("values, text", GRID_CASES)
@pytest.mark.parametrize("what", ["labels", "starts", "set_labels"])
def test_per_ascan_arrays_must_fit_the_grid(values, text, what):
    cube = np.zeros((2, 2, 8), np.int8)
    with pytest.raises(ValueError, match=rf"{'labels' if what == 'set_labels' else what} has {re.escape(text)}"
                                         r".*2 lines x 2 columns.*\(2, 2\).*4 values"):
        if what == "set_labels":
            Scan.from_array(cube, 100.0).set_labels(values)
        else:
            Scan.from_array(cube, 100.0, **{what: values})


def test_a_transposed_mask_is_refused_and_the_labels_stay():
    scan = Scan.from_array(np.zeros((2, 3, 4), np.int8), 100.0, labels=np.zeros((2, 3)))
    mask = np.arange(6).reshape(3, 2) % 2
    with pytest.raises(ValueError, match=r"shape \(3, 2\).*\(2, 3\)"):
        scan.set_labels(mask, ["healthy", "void"])
    assert scan.labels.tolist() == [0] * 6 and scan.label_names == []
    scan.set_labels(mask.T, ["healthy", "void"])  # the (lines, columns) image is the one rule
    assert scan.labels.reshape(2, 3).tolist() == mask.T.tolist()


@pytest.mark.parametrize("labels, names, error, text", [
    ([0, -2, 1, 1], ["healthy", "void"], ValueError, "found -2"),
    ([0, 3, 1, 1], ["healthy", "void"], ValueError, "up to 3"),
    ([0, 1, 2, 1], ["healthy", "void", "Void"], ValueError, "both 'Void'"),
    ([0, 1, 2, 1], ["healthy", "void", "HEALTHY"], ValueError, "reserved"),
    ([0, 1, 2, 1], ["healthy", "void", "unlabeled"], ValueError, "reserved"),
    ([0, 1, 0, 1], ["healthy", ""], ValueError, "empty"),
    ([0, 1, 0, 1], ["healthy", 3], TypeError, "str"),
    ([0, 1, 0, 1], "healthy", TypeError, "sequence"),
])
@pytest.mark.parametrize("road", ["from_array", "set_labels"])
def test_label_values_and_names_are_checked(labels, names, error, text, road):
    cube = np.zeros((2, 2, 4), np.int8)
    with pytest.raises(error, match=text):
        if road == "from_array":
            Scan.from_array(cube, 100.0, labels=labels, label_names=names)
        else:
            Scan.from_array(cube, 100.0).set_labels(labels, names)


@pytest.mark.parametrize("road", ["from_array", "set_labels"])
def test_a_first_name_other_than_healthy_warns_in_python_and_prints_nothing(capfd, road):
    cube = np.zeros((2, 2, 4), np.int8)
    with pytest.warns(ondavex.LabelNameWarning, match="'background' becomes 'healthy'") as caught:
        if road == "from_array":
            scan = Scan.from_array(cube, 100.0, labels=[0, 1, 0, 1], label_names=["background", "void"])
        else:
            scan = Scan.from_array(cube, 100.0)
            scan.set_labels([0, 1, 0, 1], ["background", "void"])
    assert caught[0].filename == __file__  # points at the caller's line
    assert scan.label_names == ["healthy", "void"]
    assert capfd.readouterr().out == ""
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a mere letter case is no renaming
        assert Scan.from_array(cube, 100.0, labels=[0, 1, 0, 1], label_names=["Healthy", "void"]).label_names == [
            "healthy", "void"]


@pytest.mark.parametrize("samplerate, text", [
    (500e6, r"samplerate=500000000\.0 looks like Hz: ondavex takes MHz \(500 MHz"),
    (1e5 + 1, "looks like Hz"),
    (1e-4, "below 0.001 MHz"),
    (0.0, "positive"),
    (-250.0, "positive"),
    (float("nan"), "finite"),
    (float("inf"), "finite"),
])
def test_samplerates_outside_the_mhz_range_are_refused(samplerate, text):
    with pytest.raises(ValueError, match=text):
        Scan.from_array(np.zeros((1, 1, 4), np.int8), samplerate)


@pytest.mark.parametrize("samplerate", [0.001, 1.0, 250.0, 1e5])
def test_samplerates_inside_the_range_are_kept(samplerate):
    assert Scan.from_array(np.zeros((1, 1, 4), np.int8), samplerate).samplerate == samplerate


@pytest.mark.parametrize("starts, error, text", [
    ([0, -2, 1, 1], ValueError, "found values in"),
    ([0, 1.5, 1, 1], ValueError, "whole"),
    ([0, 2**31, 1, 1], ValueError, "found values in"),
    (["a", "b", "c", "d"], TypeError, "whole"),
])
def test_starts_are_sample_indices(starts, error, text):
    with pytest.raises(error, match=text):
        Scan.from_array(np.zeros((2, 2, 4), np.int8), 100.0, starts=starts)
