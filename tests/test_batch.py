"""Batch processing on Dask: per-scan features, shard label merging, and the batch
functions on a loopback cluster of process workers with a damaged file among good ones."""

import numpy as np
import pytest
import scipy.signal
import scipy.stats

from _ondavex import SAMHeader, SAMLabels, SAMScan

h5py = pytest.importorskip("h5py")
pytest.importorskip("pandas")
pytest.importorskip("distributed")

from ondavex._batch_features import FEATURE_COLUMNS, FeatureParams, scan_features  # noqa: E402
from ondavex._batch_shards import fold, merged_names, plan_shards, relabel_shard  # noqa: E402

SAMPLERATE = 250.0
TZERO = 100


def synthetic_scan(seed, nlines=6, cols=5, scanlen=128, names=("healthy", "void", "crack"), echo_at=30):
    """Noise plus a surface echo at ``echo_at`` (later towards the right: a tilted surface)."""
    rng = np.random.default_rng(seed)
    data = rng.integers(-12, 13, size=(nlines * cols, scanlen), dtype=np.int8)
    for i in range(nlines * cols):
        data[i, echo_at + i % cols] = 90
    labels = rng.integers(-1, len(names), nlines * cols)
    header = SAMHeader(scanspline=cols, nlines=nlines, scanlen=scanlen, samplerate=SAMPLERATE,
                       tzero=TZERO, resolution=20.0)
    return SAMScan.from_data(data, header, samlabels=SAMLabels(labels.tolist(), list(names)))


# ---- features of one scan ----

def test_features_match_numpy_and_scipy():
    scan = synthetic_scan(0)
    scan.data[3] = 0  # silent A-scan: no crossing, constant
    params = FeatureParams(threshold=0.5, band=(20.0, 80.0), nperseg=64)
    frame = scan_features(scan, "a.h5sam", params)
    assert list(frame.columns) == list(FEATURE_COLUMNS)
    assert {c: str(t) for c, t in frame.dtypes.items()} == FEATURE_COLUMNS

    data = scan.data.astype(np.float64)
    n = len(scan)
    np.testing.assert_array_equal(frame["line"], np.arange(n) // 5)
    np.testing.assert_array_equal(frame["col"], np.arange(n) % 5)
    np.testing.assert_allclose(frame["x_mm"], (np.arange(n) % 5) * 0.02)
    np.testing.assert_allclose(frame["y_mm"], (np.arange(n) // 5) * 0.02)
    np.testing.assert_array_equal(frame["label"], scan.labels)
    assert list(frame["label_name"]) == [scan.samlabels.label_name_val(int(v)) for v in scan.labels]
    np.testing.assert_allclose(frame["peak_amplitude"], np.minimum(np.abs(data).max(1), 127) / 127, rtol=1e-6)

    expected_tof = TZERO + (30 + np.arange(n) % 5) * 1000.0 / SAMPLERATE
    expected_tof[3] = np.nan
    np.testing.assert_allclose(frame["tof_ns"], expected_tof)

    np.testing.assert_allclose(frame["kurtosis"], scipy.stats.kurtosis(data, axis=1, fisher=False), rtol=1e-9)
    freqs, psd = scipy.signal.welch(data, fs=SAMPLERATE * 1e6, nperseg=64, noverlap=32, detrend=False)
    total = psd.sum(1)
    safe = np.where(total > 0, total, 1)
    np.testing.assert_allclose(frame["centroid_mhz"], (psd * freqs).sum(1) / safe * 1e-6, rtol=1e-4, atol=1e-6)
    band = (freqs >= 20e6) & (freqs < 80e6)
    np.testing.assert_allclose(frame["energy_ratio"], psd[:, band].sum(1) / safe, rtol=1e-4, atol=1e-7)
    assert frame.loc[3, ["centroid_mhz", "energy_ratio"]].tolist() == [0.0, 0.0]


def test_time_of_flight_of_gated_scan_counts_from_each_start():
    scan = synthetic_scan(1)
    gated = scan._zgate_copy(0.5, 64)  # every A-scan now starts at its echo
    assert gated.starts is not None
    frame = scan_features(gated, "g.h5sam", FeatureParams(threshold=0.5))
    expected = scan_features(scan, "s.h5sam", FeatureParams(threshold=0.5))["tof_ns"]
    np.testing.assert_allclose(frame["tof_ns"], expected)


@pytest.mark.parametrize("block_bytes", [1, 3 * 7 * 64, 1 << 30])  # a line per block, blocks of 3 lines, one block
def test_features_of_a_lazy_scan_read_by_blocks_equal_the_loaded_ones(tmp_path, monkeypatch, block_bytes):
    import pandas as pd

    import ondavex
    from ondavex import _blocks
    from ondavex._batch_features import features_of

    path = str(tmp_path / "s.h5sam")
    scan = synthetic_scan(3, nlines=10, cols=7, scanlen=64)
    scan.starts = np.random.default_rng(3).integers(-1, 20, len(scan)).astype(np.int32)
    scan.to_h5sam(path)
    monkeypatch.setattr(_blocks, "BLOCK_BYTES", block_bytes)
    params = FeatureParams(band=(10.0, 60.0), nperseg=32)
    lazy = ondavex.open(path, lazy=True)
    streamed = features_of(lazy, path, params)
    assert lazy.raw.loaded == (block_bytes > 10 * 7 * 64)  # read by blocks, unless it is one
    expected = scan_features(ondavex.open(path, lazy=False).raw, path, params)
    pd.testing.assert_frame_equal(streamed, expected)


@pytest.mark.parametrize("threshold, expected_index", [(0.0, 0), (90 / 127, 30), (91 / 127, None), (1.0, None)])
def test_crossing_threshold_edges(threshold, expected_index):
    data = np.zeros((9, 64), dtype=np.int8)
    data[:, 30] = 90
    header = SAMHeader(scanspline=9, nlines=1, scanlen=64, samplerate=SAMPLERATE, tzero=0, resolution=1.0)
    frame = scan_features(SAMScan.from_data(data, header), "t.h5sam", FeatureParams(threshold=threshold))
    tof = frame["tof_ns"].to_numpy()
    if expected_index is None:
        assert np.isnan(tof).all()
    else:
        np.testing.assert_array_equal(tof, expected_index * 4.0)


def test_negative_full_scale_sample_crosses_any_threshold():
    data = np.zeros((1, 16), dtype=np.int8)
    data[0, 5] = -128
    header = SAMHeader(scanspline=1, nlines=1, scanlen=16, samplerate=1000.0, tzero=0, resolution=1.0)
    frame = scan_features(SAMScan.from_data(data, header), "n.h5sam", FeatureParams(threshold=1.0))
    assert frame["tof_ns"].tolist() == [5.0] and frame["peak_amplitude"].tolist() == [1.0]


@pytest.mark.parametrize("kwargs, message", [
    ({"threshold": -0.1}, "threshold must be within"),
    ({"threshold": 1.5}, "threshold must be within"),
    ({"band": (50.0, 10.0)}, "band must be"),
    ({"band": (-1.0, 10.0)}, "band must be"),
    ({"nperseg": 1}, "nperseg must be at least 2"),
])
def test_feature_params_are_checked(kwargs, message):
    with pytest.raises(ValueError, match=message):
        FeatureParams(**kwargs)


# ---- label names shared by all shards ----

def summary(values, names):
    from ondavex._batch_shards import LabelSummary

    return LabelSummary(values=tuple(values), names=tuple(names), labeled=any(v >= 0 for v in values),
                        signals=len(values))


def test_merged_names_follow_first_appearance_and_fold_case():
    names = merged_names([
        summary([0, 1], ["healthy", "Void"]),
        summary([-1, 0, 2], ["healthy", "unused", "crack"]),
        summary([1, 2], ["healthy", "crack", "VOID"]),
    ])
    assert names == ["healthy", "Void", "crack"]
    assert merged_names([summary([0, 2], ["healthy", "unused", "crack"])]) == ["healthy", "crack"]
    assert merged_names([summary([-1], ["healthy"])]) == ["healthy"]


@pytest.mark.parametrize("sizes, limit, expected", [
    ([10, 10, 10, 10, 10], 20, [["a", "b"], ["c", "d"], ["e"]]),
    ([10, 10, 10, 10, 10], "20B", [["a", "b"], ["c", "d"], ["e"]]),
    ([5, 30, 5, 5, 5], 20, [["a"], ["b"], ["c", "d", "e"]]),  # a big file is a shard of its own
    ([1, 1, 1, 1, 1], "1kB", [["a", "b", "c", "d", "e"]]),
])
def test_plan_shards_by_bytes_keeps_order(sizes, limit, expected):
    assert plan_shards(list("abcde"), sizes, limit) == expected


@pytest.mark.parametrize("bad", [0, -1, 1.5, True, "12 parsecs", "MB"])
def test_shard_size_is_checked(bad):
    with pytest.raises(ValueError, match="shard_size must be"):
        plan_shards(["a"], [1], bad)


def test_shard_size_units():
    from ondavex._batch_shards import shard_bytes

    assert [shard_bytes(s) for s in ("256MB", "1GiB", "2 kib", 7)] == [256 * 10**6, 2**30, 2048, 7]


def write_shard_labels(path, values, names):
    width = max(len(n) for n in names)
    with h5py.File(path, "w") as f:
        f.create_dataset("X", data=np.zeros((len(values), 4), dtype=np.float32))
        f.create_dataset("labels", data=np.array(values, dtype=np.int8), chunks=(len(values),), compression="gzip")
        f.create_dataset("label_names", data=np.array([n.encode() for n in names], dtype=f"S{width}"))


def test_relabel_shard_maps_values_by_name(tmp_path):
    path = str(tmp_path / "s.h5samd")
    # The shard's own merge put "crack" first; the merged names put "void" first.
    write_shard_labels(path, [0, 1, 2, -1, 3], ["healthy", "CRACK", "void", "label3"])
    relabel_shard(path, ["healthy", "void", "crack", "label3", "spare"])
    with h5py.File(path, "r") as f:
        assert f["labels"][...].tolist() == [0, 2, 1, -1, 3]
        assert [bytes(n).rstrip(b"\0").decode() for n in f["label_names"][...]] == [
            "healthy", "void", "crack", "label3", "spare"]
    with pytest.raises(RuntimeError, match="'other' is missing from the merged names"):
        write_shard_labels(path, [1], ["healthy", "other"])
        relabel_shard(path, ["healthy"])


def test_fold_is_ascii_only():
    assert fold("VoId-Ä") == "void-Ä"


# ---- the batch functions on a loopback cluster ----
# Every test that starts processes is bounded by a timeout.

CLUSTER_TIMEOUT = 180


def write_files(folder):
    """Four small scans (label names in different orders, one 96 samples long) and a damaged one."""
    names = [("healthy", "void", "crack"), ("healthy", "crack"), ("healthy", "VOID", "delamination"),
             ("healthy", "void", "crack")]
    paths = []
    for i, label_names in enumerate(names):
        path = folder / f"scan{i}.h5sam"
        synthetic_scan(10 + i, names=label_names, scanlen=96 if i == 1 else 128).to_h5sam(str(path))
        paths.append(str(path))
    damaged = folder / "damaged.h5sam"
    whole = (folder / "scan0.h5sam").read_bytes()
    damaged.write_bytes(whole[: len(whole) // 3])
    paths.insert(2, str(damaged))
    return paths


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    return write_files(tmp_path_factory.mktemp("scans"))


@pytest.fixture(scope="module")
def client():
    from ondavex.batch import local_client

    with local_client(2) as c:
        yield c


def good(paths):
    return [p for p in paths if "damaged" not in p]


def check_damaged_reported(errors, paths):
    assert [e.path for e in errors] == [p for p in paths if "damaged" in p]
    assert errors[0].type and errors[0].message


def peak_sum(scan):
    return int(scan.cscan("absmax").astype(np.int64).sum())


@pytest.mark.timeout(CLUSTER_TIMEOUT)
def test_map_scans_equals_the_sequential_loop(files, client):
    import ondavex
    from ondavex.batch import FileError, map_scans

    results = map_scans(peak_sum, files, client=client)
    expected = [peak_sum(ondavex.open(p)) for p in good(files)]
    assert [r for r in results if not isinstance(r, FileError)] == expected
    check_damaged_reported([r for r in results if isinstance(r, FileError)], files)
    assert isinstance(results[2], FileError)

    completed = dict(map_scans(peak_sum, files, client=client, lazy=False, ordered=False))
    assert sorted(completed) == sorted(files)
    assert [completed[p] for p in good(files)] == expected


def merged_label_names(paths):
    from ondavex._batch_shards import label_summary

    return merged_names([label_summary(p) for p in paths])


@pytest.mark.timeout(CLUSTER_TIMEOUT)
def test_features_parquet_equals_the_sequential_loop(files, client, tmp_path):
    import pandas as pd
    import pyarrow.parquet as pq

    import ondavex
    from ondavex.batch import features

    out = tmp_path / "features"
    report = features(files, out, client=client, band=(10.0, 60.0))
    check_damaged_reported(report.errors, files)
    table = pd.read_parquet(out)
    assert {c: str(t) for c, t in table.dtypes.items()} == FEATURE_COLUMNS
    params = FeatureParams(band=(10.0, 60.0))
    names = merged_label_names(good(files))
    expected = pd.concat([scan_features(ondavex.open(p).raw, p, params, names) for p in good(files)],
                         ignore_index=True)
    pd.testing.assert_frame_equal(table.reset_index(drop=True), expected, check_dtype=False)
    assert report.signals == len(expected) and report.done == 4
    parts = sorted(p.name for p in out.glob("*.parquet"))
    assert [p.split("-")[0] for p in parts] == ["scan0", "scan1", "scan2", "scan3"]
    assert pq.read_metadata(out / "_metadata").num_rows == len(expected)
    assert sorted(p.name for p in out.iterdir()) == sorted(
        [*parts, "_SUCCESS", "_common_metadata", "_metadata", "_report.json"])

    # Labels mean one class in every file: "VOID" in scan2 is "void" elsewhere.
    pairs = table[table["label"] >= 0].groupby("label")["label_name"].unique()
    assert all(len(v) == 1 for v in pairs) and len(set(pairs.str[0])) == len(pairs)
    assert list(pairs.str[0]) == [names[i] for i in pairs.index]

    again = features(good(files), out, client=client, band=(10.0, 60.0))  # a re-run replaces the whole output
    assert again.ok and len(pd.read_parquet(out)) == len(expected)
    assert sorted(p.name for p in out.glob("*.parquet")) == parts


@pytest.mark.timeout(CLUSTER_TIMEOUT)
def test_cscans_equal_the_sequential_loop(files, client, tmp_path):
    import matplotlib.image

    import ondavex
    from ondavex.batch import cscans

    report = cscans(files, tmp_path, mode="power", window=(150.0, 300.0), gate=(0.5, 64), client=client)
    check_damaged_reported(report.errors, files)
    for path in good(files):
        name = tmp_path / path.rsplit("/", 1)[1].replace(".h5sam", "")
        expected = ondavex.open(path).gate(0.5, 64).cscan("power", window=(150.0, 300.0))
        np.testing.assert_array_equal(np.load(f"{name}.npy"), expected)
        picture = matplotlib.image.imread(f"{name}.png")
        assert picture.shape[:2] == (480, 640) and picture[..., :3].std() > 0.05  # the annotated figure
    assert len(report.outputs) == 8


@pytest.mark.timeout(CLUSTER_TIMEOUT)
def test_cscans_in_any_mode_equal_scan_cscan_and_keep_their_options(files, client, tmp_path):
    import json

    import ondavex
    from ondavex.batch import cscans

    options = dict(timing="crossing", threshold=0.5, velocity=6000.0)
    report = cscans(good(files), tmp_path / "d", mode="depth", window=(150.0, 600.0), client=client, **options)
    assert report.ok and len(report.outputs) == 8
    for path in good(files):
        name = tmp_path / "d" / path.rsplit("/", 1)[1].replace(".h5sam", "")
        expected = ondavex.open(path, lazy=False).cscan("depth", window=(150.0, 600.0), **options)
        assert np.isfinite(expected).all()
        np.testing.assert_array_equal(np.load(f"{name}.npy"), expected)
    kept = json.loads((tmp_path / "d" / "_report.json").read_text())["parameters"]
    assert kept["mode"] == "depth" and kept["velocity"] == 6000.0 and kept["timing"] == "crossing"
    with pytest.raises(ValueError, match="cannot resume .* other parameters"):
        cscans(good(files), tmp_path / "d", mode="depth", window=(150.0, 600.0), client=client, resume=True,
               **{**options, "velocity": 1480.0})


@pytest.mark.parametrize("mode, options, scale, label", [
    ("depth", dict(velocity=6000.0, timing="crossing", threshold=0.5), "counts", "depth (mm)"),
    ("frequency", dict(frequency=(10.0, 30.0)), "counts", "spectral amplitude (counts)"),
    ("frequency", dict(frequency=(10.0, 30.0)), "percent", "spectral amplitude (% full scale)"),
    ("absmax", {}, "db", "peak amplitude (dB re full scale)"),
    ("polarity", dict(threshold=0.2), "counts", "polarity"),
])
def test_batch_cscan_figure_is_the_annotated_one(mode, options, scale, label):
    from ondavex._batch_tasks import cscan_figure

    image = np.random.default_rng(0).normal(size=(6, 5))
    figure = cscan_figure(image, "part.h5sam", 20.0, mode, (150.0, 300.0), (0.5, 64, 2), options, scale)
    ax, bar = figure.axes
    assert bar.get_ylabel() == label and ax.get_title() == f"part.h5sam: C-scan ({mode})"
    assert ax.get_xlabel() == "x (mm)" and ax.get_ylabel() == "y (mm)"
    settings = [t.get_text() for t in ax.texts if t.get_gid() == "settings"]
    assert len(settings) == 1 and f"mode {mode}" in settings[0] and "window 150-300 ns" in settings[0]
    assert "gate 0.5 FS, 64 samples, 2 before" in settings[0]


def test_a_reused_figure_draws_the_same_pictures_as_new_ones():
    """A worker draws every file's picture in one figure, cleared each time: nothing of an
    earlier file (colour bar, texts, limits, scale) may remain in a later one."""
    import io

    from ondavex._batch_tasks import cscan_figure

    rng = np.random.default_rng(1)
    drawings = [
        (rng.normal(size=(6, 5)), "absmax", (150.0, 300.0), (0.5, 64, 2), {}, "db"),
        (rng.normal(size=(40, 3)), "depth", None, None, dict(velocity=6000.0, timing="crossing", threshold=0.5), "counts"),
        (rng.normal(size=(6, 5)), "absmax", (150.0, 300.0), (0.5, 64, 2), {}, "percent"),
        (rng.integers(-1, 2, size=(9, 30)), "polarity", None, None, dict(threshold=0.2), "counts"),
    ]

    def png(figure):
        buffer = io.BytesIO()
        figure.savefig(buffer, format="png")
        return buffer.getvalue()

    reused = None
    for image, mode, window, gate, options, scale in drawings:
        fresh = png(cscan_figure(image, "part.h5sam", 20.0, mode, window, gate, options, scale))
        reused = cscan_figure(image, "part.h5sam", 20.0, mode, window, gate, options, scale, figure=reused)
        assert png(reused) == fresh, mode


@pytest.mark.parametrize("mode, options, message", [
    ("thick", {}, "valid modes"),
    ("depth", {}, "needs velocity"),
    ("depth", dict(velocity=6.0), "km/s"),
    ("thickness", {}, "needs second"),
    ("frequency", {}, "needs frequency"),
    ("tof", dict(timing="crossing"), "needs threshold"),
    ("tof", dict(scale="db"), "scale='db' applies to amplitudes; time of flight is in ns"),
    ("absmax", dict(scale="bels"), "scale must be 'counts', 'percent' or 'db'"),
])
def test_batch_cscan_options_are_refused_before_any_work(tmp_path, mode, options, message):
    from ondavex.batch import cscans

    with pytest.raises(ValueError, match=message):
        cscans(["nothing.h5sam"], tmp_path / "out", mode=mode, workers=1, **options)
    assert not (tmp_path / "out").exists()


def convert_or_skip():
    import _ondavex

    convert = getattr(_ondavex.io, "convert_h5sam_to_h5samd", None)
    if convert is None:
        pytest.skip("this build of _ondavex has no streaming converter (io.convert_h5sam_to_h5samd)")
    return convert


@pytest.mark.timeout(CLUSTER_TIMEOUT)
def test_shards_hold_the_rows_of_one_big_conversion(files, client, tmp_path):
    import json

    from ondavex.batch import convert_sharded

    convert = convert_or_skip()
    # 4-byte samples: scan0 + scan1 (96 samples) fit 31 kB, scan2 + scan3 too, not three files.
    report = convert_sharded(files, tmp_path / "shards", "31kB", client=client, pad_value=-1.0)
    check_damaged_reported(report.errors, files)
    whole = str(tmp_path / "whole.h5samd")
    convert(good(files), whole, -1.0, None)
    index = json.loads((tmp_path / "shards" / "index.json").read_text())
    assert [s["files"] for s in index["shards"]] == [good(files)[:2], good(files)[2:]]
    assert index["failed"][0]["path"] == files[2]

    with h5py.File(whole, "r") as f:
        x, labels = f["X"][...], f["labels"][...]
        names = [bytes(n).rstrip(b"\0").decode() for n in f["label_names"][...]]
    assert index["label_names"] == names
    rows = 0
    for shard in index["shards"]:
        with h5py.File(tmp_path / "shards" / shard["path"], "r") as f:
            part = f["X"][...]
            assert [bytes(n).rstrip(b"\0").decode() for n in f["label_names"][...]] == names
            np.testing.assert_array_equal(f["labels"][...], labels[rows: rows + len(part)])
        width = part.shape[1]
        np.testing.assert_array_equal(part, x[rows: rows + len(part), :width])
        assert (x[rows: rows + len(part), width:] == -1.0).all()
        assert (shard["rows"], shard["width"]) == part.shape
        rows += len(part)
    assert rows == len(x) == report.signals


@pytest.mark.timeout(CLUSTER_TIMEOUT)
@pytest.mark.parametrize("start_method", ["fork", "spawn"])
def test_workers_start_by_fork_and_spawn_after_openmp_ran_here(files, start_method):
    import os

    import ondavex
    from ondavex.batch import local_client, map_scans

    # A parallel region in this process first: a forked child inherits its runtime state.
    ondavex.open(files[0], lazy=False).raw.normalized_data()
    environment = dict(os.environ)
    with local_client(2, start_method=start_method) as c:
        assert dict(os.environ) == environment  # the workers' variables stay out of this process
        results = map_scans(peak_sum, good(files), client=c)
        assert results == [peak_sum(ondavex.open(p)) for p in good(files)]
        threads = c.run(lambda: os.environ.get("OMP_NUM_THREADS"))
        trim = c.run(lambda: os.environ.get("MALLOC_TRIM_THRESHOLD_"))
    from ondavex._batch_cluster import usable_cores

    assert set(threads.values()) == {str(max(1, usable_cores() // 2))}
    # Set at all, it turns off glibc's adaptive mmap threshold: every file's arrays are mapped afresh.
    assert set(trim.values()) == {environment.get("MALLOC_TRIM_THRESHOLD_")}


def exit_on_second_file(scan):
    import os

    if scan.path.endswith("scan1.h5sam"):
        os._exit(3)  # as a crash in native code would
    return scan.path


@pytest.mark.timeout(CLUSTER_TIMEOUT)
def test_a_worker_that_dies_fails_its_file_only(files):
    import os

    import dask.config

    from ondavex.batch import FileError, local_client, map_scans

    # No retries, to keep it quick; one worker, whose nanny starts it again after the crash.
    environment = dict(os.environ)
    with dask.config.set({"distributed.scheduler.allowed-failures": 0}), local_client(1) as c:
        results = map_scans(exit_on_second_file, good(files), client=c)
    assert dict(os.environ) == environment  # the restart's variables are gone on close
    assert results[0] == good(files)[0] and results[2:] == good(files)[2:]
    assert isinstance(results[1], FileError) and results[1].type == "KilledWorker"


def test_client_argument_is_checked():
    from ondavex.batch import map_scans

    with pytest.raises(TypeError, match="client must be a distributed.Client"):
        map_scans(len, ["a.h5sam"], client=8786)
    with pytest.raises(ValueError, match="workers sets the size of the local cluster"):
        map_scans(len, ["a.h5sam"], client="tcp://127.0.0.1:1", workers=2)
    with pytest.raises(TypeError, match="not a single path"):
        map_scans(len, "a.h5sam")
    with pytest.raises(ValueError, match="workers sets the size"):  # before the first result is asked for
        map_scans(len, ["a.h5sam"], client="tcp://127.0.0.1:1", workers=2, ordered=False)


# ---- the command, and a cluster started as separate processes ----

def run_cli(*args, cwd=None, timeout=CLUSTER_TIMEOUT):
    import subprocess
    import sys

    return subprocess.run([sys.executable, "-m", "ondavex", "batch", *map(str, args)], capture_output=True,
                          text=True, timeout=timeout, cwd=cwd)


@pytest.mark.timeout(CLUSTER_TIMEOUT)
def test_cli_cscan_takes_every_mode_and_its_options(files, tmp_path):
    import json

    import ondavex

    path = good(files)[0]
    done = run_cli("cscan", path, "-o", tmp_path / "f", "--mode", "frequency", "--frequency", "10", "30",
                   "--window", "150", "400", "--scale", "db", "--workers", "1", "-q")
    assert done.returncode == 0, done.stderr
    expected = ondavex.open(path, lazy=False).cscan("frequency", window=(150.0, 400.0), frequency=(10.0, 30.0))
    np.testing.assert_array_equal(np.load(tmp_path / "f" / "scan0.npy"), expected)
    kept = json.loads((tmp_path / "f" / "_report.json").read_text())["parameters"]
    assert kept["mode"] == "frequency" and kept["frequency"] == [10.0, 30.0] and kept["scale"] == "db"


def check_failed_run(done, files):
    assert done.returncode == 3, done
    assert "Traceback" not in done.stderr
    # Only the failure list; see test_failed_open_in_a_thread_leaves_no_hdf5_records for other lines.
    failed = [line for line in done.stderr.splitlines() if line.startswith("failed: ")]
    assert [line.split(": ")[1] for line in failed] == [p for p in files if "damaged" in p]


@pytest.mark.timeout(CLUSTER_TIMEOUT)
def test_cli_features_summary_and_failed_files(files, tmp_path):
    import pandas as pd

    folder = files[0].rsplit("/", 1)[0]
    done = run_cli("features", f"{folder}/*.h5sam", "-o", tmp_path / "f", "--workers", "2", "--band", "10", "60")
    check_failed_run(done, files)
    assert done.stdout.startswith("features: 4/5 files, ") and " 1 failed, " in done.stdout
    assert len(pd.read_parquet(tmp_path / "f")) == 4 * 30


@pytest.mark.parametrize("args, message", [
    (["features", "/nonexistent/*.h5sam", "-o", "out"], "no such file or no match: /nonexistent/*.h5sam"),
    (["cscan", __file__, "-o", "out", "--gate", "0.5", "6.5"], "gate LENGTH must be a positive whole number"),
])
def test_cli_bad_input_is_one_line(args, message):
    done = run_cli(*args)
    assert done.returncode == 1 and "Traceback" not in done.stderr
    assert done.stderr.strip() == f"ondavex batch: error: {message}" or message in done.stderr.strip()
    assert len(done.stderr.strip().splitlines()) == 1


@pytest.fixture
def dask_processes(tmp_path):
    """``dask scheduler`` and ``dask worker`` as separate processes on 127.0.0.1, working in a
    folder of their own (relative paths there mean something else than here): the scheduler's
    address and the processes."""
    import json
    import subprocess
    import sys
    import time

    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    info = tmp_path / "scheduler.json"
    common = ["--no-dashboard"]
    processes = [subprocess.Popen([sys.executable, "-m", "dask", "scheduler", "--host", "127.0.0.1", "--port", "0",
                                   "--scheduler-file", str(info), *common], cwd=elsewhere,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
    try:
        deadline = time.monotonic() + 60
        while not info.exists() or not info.read_text().strip():
            assert time.monotonic() < deadline, "the scheduler did not start"
            time.sleep(0.2)
        address = json.loads(info.read_text())["address"]
        assert address.startswith("tcp://127.0.0.1:")
        processes.append(subprocess.Popen([sys.executable, "-m", "dask", "worker", address, "--host", "127.0.0.1",
                                           "--nworkers", "2", "--nthreads", "1", *common], cwd=elsewhere,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        yield address, processes
    finally:
        for process in reversed(processes):
            process.terminate()
        for process in reversed(processes):
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait(timeout=10)


@pytest.fixture
def scheduler_address(dask_processes):
    return dask_processes[0]


@pytest.mark.timeout(CLUSTER_TIMEOUT)
def test_scheduler_and_workers_as_separate_processes(files, tmp_path, scheduler_address):
    import operator

    import ondavex
    from ondavex.batch import FileError, map_scans

    # These workers cannot import this test module: send a function they can import.
    image = operator.methodcaller("cscan", "power")
    results = map_scans(image, files, client=scheduler_address)
    check_damaged_reported([r for r in results if isinstance(r, FileError)], files)
    for got, path in zip([r for r in results if not isinstance(r, FileError)], good(files)):
        np.testing.assert_array_equal(got, image(ondavex.open(path)))

    folder = files[0].rsplit("/", 1)[0]
    done = run_cli("cscan", f"{folder}/*.h5sam", "-o", tmp_path / "c", "--scheduler", scheduler_address)
    check_failed_run(done, files)
    assert sorted(p.name for p in (tmp_path / "c").iterdir()) == sorted(
        ["_SUCCESS", "_report.json", *(f"scan{i}.{ext}" for i in range(4) for ext in ("npy", "png"))])

    convert_or_skip()
    done = run_cli("convert", *files, "-o", tmp_path / "s", "--shard-size", "45kB", "--scheduler", scheduler_address)
    check_failed_run(done, files)
    assert done.stdout.startswith("convert: 4/5 files, 120 A-scans, 1 failed")
    names = sorted(p.name for p in (tmp_path / "s").iterdir())
    assert names[:3] == ["_SUCCESS", "_report.json", "index.json"]
    assert len(names) == 5 and all(n.startswith("shard-") for n in names[3:])


# Dask runs tasks in worker threads: a failed open there must leave nothing
# that keeps HDF5 from shutting down quietly at exit.
def test_failed_open_in_a_thread_leaves_no_hdf5_records(files):
    import subprocess
    import sys

    code = ("import threading, _ondavex\n"
            "def open_damaged():\n"
            "    try:\n"
            f"        _ondavex.SAMScan({files[2]!r}, mmap=True)\n"
            "    except RuntimeError:\n"
            "        pass\n"
            "t = threading.Thread(target=open_damaged); t.start(); t.join()\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0 and done.stderr == ""
