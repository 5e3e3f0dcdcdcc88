"""Parts of lazy scans read from the file: A-scans, B-scans, regions and
streaming C-scans, against the same parts of the whole loaded scan."""

import os
import signal

import h5py
import numpy as np
import pytest

import ondavex
from ondavex import _blocks

LINES, COLS, SAMPLES = 9, 7, 40

# Layouts of `data` as h5py or other tools may store it: odd chunk shapes
# that regions and windows cut, edge chunks, no filter, other filters.
LAYOUTS = {
    "ours": None,
    "odd_chunks_deflate": dict(chunks=(5, 13), compression="gzip"),
    "one_row_chunks": dict(chunks=(1, SAMPLES), compression="gzip"),
    "unfiltered_chunks": dict(chunks=(4, 7)),
    "contiguous": dict(),
    "shuffle_deflate": dict(chunks=(6, 9), shuffle=True, compression="gzip"),
}


def make_scan(path, layout=None, seed=0):
    rng = np.random.default_rng(seed)
    cube = rng.integers(-128, 128, (LINES, COLS, SAMPLES), dtype=np.int8)
    labels = rng.integers(0, 3, (LINES, COLS))
    ondavex.Scan.from_array(cube, samplerate=100.0, tzero=3, labels=labels).save(path)
    if layout is not None:
        with h5py.File(path, "r+") as f:
            del f["data"]
            f.create_dataset("data", data=cube.reshape(-1, SAMPLES), **layout)
    return cube


@pytest.fixture(params=list(LAYOUTS))
def stored(request, tmp_path):
    path = str(tmp_path / "s.h5sam")
    make_scan(path, LAYOUTS[request.param])
    return path


def test_ascans_and_bscans_equal_the_loaded_cube(stored):
    whole = ondavex.open(stored, lazy=False)
    with ondavex.open(stored) as lazy:
        for i, j in [(0, 0), (4, 3), (8, 6), (-1, -2)]:
            np.testing.assert_array_equal(lazy[i, j], whole.cube[i, j])
        for i in range(LINES):
            np.testing.assert_array_equal(lazy.bscan(line=i).values, whole.cube[i])
        for j in range(COLS):
            np.testing.assert_array_equal(lazy.bscan(col=j).values, whole.cube[:, j])
        assert not lazy.loaded


@pytest.mark.parametrize("lines, cols, window", [
    ((0, LINES), (0, COLS), None), ((2, 7), (1, 6), None), ((8, 9), (0, COLS), (50.0, 200.0)),
    ((1, 6), (6, 7), (33.0, 34.0)), (slice(-3, None), (0, 3), (0.0, 1e9)),
])
def test_regions_equal_crop_and_window_of_the_loaded_scan(stored, lines, cols, window):
    whole = ondavex.open(stored, lazy=False)
    expected = whole.crop(lines=lines, cols=cols)
    if window is not None:
        expected = expected.window(*window)
    with ondavex.open(stored) as lazy:
        part = lazy.region(lines=lines, cols=cols, window=window)
        assert not lazy.loaded and part.loaded
    np.testing.assert_array_equal(part.cube, expected.cube)
    np.testing.assert_array_equal(part.labels, expected.labels)
    assert part.header.tzero == expected.header.tzero and part.shape == expected.shape
    lazy_crop = ondavex.open(stored).crop(lines=lines, cols=cols)
    np.testing.assert_array_equal(lazy_crop.cube, whole.crop(lines=lines, cols=cols).cube)


@pytest.mark.parametrize("mode", ["absmax", "max", "power"])
@pytest.mark.parametrize("window", [None, (60.0, 250.0)])
def test_streaming_cscan_equals_the_in_memory_one(stored, monkeypatch, mode, window):
    monkeypatch.setattr(_blocks, "BLOCK_BYTES", 2 * COLS * SAMPLES)  # two lines a block
    expected = ondavex.open(stored, lazy=False).cscan(mode, window=window)
    calls = []
    lazy = ondavex.open(stored)
    got = lazy.cscan(mode, window=window, progress=lambda done, total: calls.append((done, total)))
    np.testing.assert_array_equal(got, expected)
    assert got.dtype == expected.dtype and not lazy.loaded
    done = [d for d, _ in calls]
    assert calls[-1] == (LINES * COLS, LINES * COLS) and len(calls) > 1 and done == sorted(set(done))


# Every other mode with its options: (mode, window, options).
MODE_CASES = [
    ("min", None, {}),
    ("envelope", (60.0, 250.0), {}),
    ("peak-to-peak", (60.0, 250.0), {}),
    ("polarity", None, dict(threshold=0.5)),
    ("tof", (60.0, 250.0), {}),
    ("tof", None, dict(timing="crossing", threshold=0.6)),
    ("depth", (60.0, 250.0), dict(velocity=6000.0)),
    ("thickness", (40.0, 150.0), dict(second=(200.0, 390.0), timing="crossing", threshold=0.5)),
    ("thickness", (200.0, 390.0), dict(second=(40.0, 150.0), velocity=1480.0)),
    ("frequency", (60.0, 250.0), dict(frequency=20.0)),
    ("frequency", None, dict(frequency=20.0, spectrum="phase")),
    ("frequency", None, dict(frequency=(10.0, 30.0))),
]


@pytest.mark.parametrize("mode, window, options", MODE_CASES, ids=lambda case: str(case))
def test_every_mode_streams_to_the_in_memory_result(stored, monkeypatch, mode, window, options):
    monkeypatch.setattr(_blocks, "BLOCK_BYTES", 2 * COLS * 19)  # one or two lines a block
    expected = ondavex.open(stored, lazy=False).cscan(mode, window=window, **options)
    calls = []
    lazy = ondavex.open(stored)
    got = lazy.cscan(mode, window=window, progress=lambda done, total: calls.append((done, total)), **options)
    np.testing.assert_array_equal(got, expected)
    assert got.dtype == expected.dtype and got.shape == (LINES, COLS) and not lazy.loaded
    done = [d for d, _ in calls]
    assert len(calls) >= 5 and calls[-1] == (LINES * COLS, LINES * COLS) and done == sorted(set(done))


@pytest.mark.parametrize("mode, options", [("tof", {}), ("depth", dict(velocity=1480.0)),
                                           ("tof", dict(timing="crossing", threshold=0.3))])
@pytest.mark.parametrize("saved", ["gated", "windowed"])
def test_streamed_times_keep_each_ascan_start_and_the_exact_origin(tmp_path, monkeypatch, mode, options, saved):
    # Saved and reopened: a gated scan has its own start per A-scan (-1 where
    # the gate found nothing), a windowed one a time origin between two ns.
    monkeypatch.setattr(_blocks, "BLOCK_BYTES", 2 * COLS * SAMPLES)
    rng = np.random.default_rng(3)
    cube = rng.normal(0, 4, (LINES, COLS, 3 * SAMPLES)).astype(np.int8)
    for k, (i, j) in enumerate(np.ndindex(LINES, COLS)):
        cube[i, j, 50 + k % 11:54 + k % 11] = 100
    cube[2, 3, :] = 0
    scan = ondavex.Scan.from_array(cube, samplerate=300.0, tzero=3)
    if saved == "gated":
        part = scan.gate(0.5, SAMPLES, 5)
        assert len(set(part.starts.tolist())) > 5 and (part.starts < 0).any()
    else:
        part = scan.window(14.0, 390.0)
        assert part.tzero % 1 != 0
    path = str(tmp_path / "part.h5sam")
    part.save(path)
    expected = ondavex.open(path, lazy=False).cscan(mode, **options)
    np.testing.assert_array_equal(expected, part.cscan(mode, **options))
    lazy = ondavex.open(path)
    np.testing.assert_array_equal(lazy.cscan(mode, **options), expected)
    assert not lazy.loaded and np.isfinite(expected).sum() > LINES * COLS // 2


def test_streaming_psd_equals_the_in_memory_one(stored, monkeypatch):
    monkeypatch.setattr(_blocks, "BLOCK_BYTES", 3 * COLS * SAMPLES)
    freqs, expected = ondavex.open(stored, lazy=False).psd(16, 4)
    lazy = ondavex.open(stored)
    got_freqs, got = lazy.psd(16, 4)
    np.testing.assert_array_equal(got_freqs, freqs)
    np.testing.assert_array_equal(got, expected)
    assert not lazy.loaded


@pytest.mark.parametrize("derive", [lambda s: s, lambda s: s.crop(lines=(1, 8)).gate(0.5, 20)],
                         ids=["whole", "cropped and gated"])
def test_streaming_mean_psd_is_the_mean_of_the_ascans_densities(stored, monkeypatch, derive):
    monkeypatch.setattr(_blocks, "BLOCK_BYTES", 2 * COLS * SAMPLES)
    loaded = derive(ondavex.open(stored, lazy=False))
    freqs, each = loaded.psd(16, 4)
    calls = []
    lazy = derive(ondavex.open(stored))
    got_freqs, mean = lazy.psd(16, 4, mean=True, progress=lambda done, total: calls.append(done))
    np.testing.assert_array_equal(got_freqs, freqs)
    assert mean.shape == freqs.shape and mean.dtype == np.float64
    np.testing.assert_allclose(mean, each.astype(np.float64).mean(axis=0), rtol=1e-6)  # float32 densities
    np.testing.assert_allclose(loaded.psd(16, 4, mean=True)[1], mean, rtol=1e-12)
    assert len(calls) >= 3 and not lazy.loaded


# Lazy derived scans: chains of operations on a lazy scan, each against the
# same chain on the loaded scan.
DERIVED = {
    "crop": lambda s: s.crop(lines=(1, 8), cols=(2, 7)),
    "window": lambda s: s.window(60.0, 250.0),
    "two windows": lambda s: s.window(14.0, 390.0).window(101.0, 333.0),
    "gate": lambda s: s.gate(0.5, 20),
    "gate with pre": lambda s: s.gate(0.4, 17, 3),
    "crop then downsample": lambda s: s.crop(lines=(2, 9), cols=(0, 5)).downsample(2),
    "downsample then gate": lambda s: s.downsample(2, "mean").gate(0.3, 9, 2),
    "gate then crop": lambda s: s.gate(0.5, 20, 1).crop(lines=(3, 7), cols=(1, 4)),
    "gate then window": lambda s: s.gate(0.5, 25, 4).window(30.0, 200.0),
    "every operation": lambda s: s.crop(cols=(1, 6)).window(33.0, 380.0).gate(0.45, 24, 2).downsample(3, "median"),
}


def assert_same_scan(got, expected):
    assert got.shape == expected.shape
    np.testing.assert_array_equal(got.cube, expected.cube)
    np.testing.assert_array_equal(got.labels, expected.labels)
    assert got.label_names == expected.label_names
    assert (got.starts is None) == (expected.starts is None)
    if expected.starts is not None:
        np.testing.assert_array_equal(got.starts, expected.starts)
    assert got.header == expected.header and got.tzero == expected.tzero


@pytest.mark.parametrize("chain", list(DERIVED))
def test_lazy_derived_scans_read_nothing_until_asked_and_equal_the_loaded_ones(stored, monkeypatch, chain):
    monkeypatch.setattr(_blocks, "BLOCK_BYTES", 2 * COLS * 19)  # one or two lines a block
    expected = DERIVED[chain](ondavex.open(stored, lazy=False))
    lazy = ondavex.open(stored)
    part = DERIVED[chain](lazy)
    assert not part.loaded and part.shape == expected.shape  # nothing read yet
    np.testing.assert_array_equal(part.labels, expected.labels)
    np.testing.assert_array_equal(part[2, 1], expected[2, 1])
    assert not part.loaded and not lazy.loaded
    assert_same_scan(part, expected)
    assert part.loaded and not lazy.loaded


@pytest.mark.parametrize("chain", list(DERIVED))
def test_lazy_derived_scans_stream_their_images_spectra_and_saves(stored, tmp_path, monkeypatch, chain):
    monkeypatch.setattr(_blocks, "BLOCK_BYTES", 2 * COLS * 19)
    expected = DERIVED[chain](ondavex.open(stored, lazy=False))
    part = DERIVED[chain](ondavex.open(stored))
    for mode, window, options in [("absmax", None, {}), ("power", (80.0, 200.0), {}), ("tof", None, {}),
                                  ("peak-to-peak", (60.0, 150.0), {})]:
        window = window if window is None or expected.time[0] < window[0] < expected.time[-1] else None
        np.testing.assert_array_equal(part.cscan(mode, window=window, **options),
                                      expected.cscan(mode, window=window, **options))
    size = min(16, expected.shape[2])
    for got, want in zip(part.psd(size), expected.psd(size)):
        np.testing.assert_array_equal(got, want)
    calls, out = [], tmp_path / "out"
    out.mkdir()
    part.save(out / "part.h5sam", progress=lambda done, total: calls.append((done, total)))
    expected.save(out / "expected.h5sam")
    assert not part.loaded and calls[-1] == (expected.n_ascans,) * 2 and len(calls) > 1
    assert_same_scan(ondavex.open(out / "part.h5sam", lazy=False), ondavex.open(out / "expected.h5sam", lazy=False))
    assert sorted(os.listdir(out)) == ["expected.h5sam", "part.h5sam"]


@pytest.mark.parametrize("mode, window, options", [("absmax", None, {}), ("tof", (20.0, 200.0), {}),
                                                   ("depth", None, dict(velocity=1480.0)),
                                                   ("frequency", None, dict(frequency=20.0))])
@pytest.mark.parametrize("gate", [(0.5, 20), (0.3, 30, 5)])
def test_a_gated_cscan_streams(stored, monkeypatch, mode, window, options, gate):
    monkeypatch.setattr(_blocks, "BLOCK_BYTES", 3 * COLS * SAMPLES)
    expected = ondavex.open(stored, lazy=False).cscan(mode, window, gate=gate, **options)
    calls = []
    lazy = ondavex.open(stored)
    got = lazy.cscan(mode, window, gate=gate, progress=lambda done, total: calls.append(done), **options)
    np.testing.assert_array_equal(got, expected)
    assert not lazy.loaded and calls[-1] == LINES * COLS and len(calls) >= 3


def test_a_derived_scan_keeps_what_its_scan_was_when_derived(stored):
    expected = ondavex.open(stored, lazy=False).crop(lines=(1, 5)).window(50.0, 300.0)
    lazy = ondavex.open(stored)
    part = lazy.crop(lines=(1, 5)).window(50.0, 300.0)
    lazy.set_labels(np.zeros(LINES * COLS, np.int8), ["healthy"])
    lazy.header.resolution = 7.0
    lazy.rotate(90, inplace=True)
    assert not part.loaded and part.shape == expected.shape
    assert_same_scan(part, expected)


def flat_echo_scan(path):
    # Every A-scan crosses at the same sample: the gate moves that common
    # start into the time origin (between two ns at 300 MHz), which the
    # stream learns only at its end and so runs once more.
    cube = np.random.default_rng(5).normal(0, 3, (LINES, COLS, SAMPLES)).astype(np.int8)
    cube[..., 13] = 100
    ondavex.Scan.from_array(cube, samplerate=300.0, tzero=7).save(path)


def test_a_gate_whose_start_every_ascan_shares_moves_it_into_the_origin(tmp_path, monkeypatch):
    monkeypatch.setattr(_blocks, "BLOCK_BYTES", 2 * COLS * SAMPLES)
    path = str(tmp_path / "flat.h5sam")
    flat_echo_scan(path)
    loaded = ondavex.open(path, lazy=False)
    expected = loaded.gate(0.5, 20, 2).downsample(2, "sample")
    part = ondavex.open(path).gate(0.5, 20, 2).downsample(2, "sample")
    assert expected.starts is None and expected.tzero % 1 != 0
    for mode, window in [("tof", None), ("absmax", (expected.tzero + 7.0, expected.tzero + 40.0))]:
        np.testing.assert_array_equal(part.cscan(mode, window), expected.cscan(mode, window))
    part.save(tmp_path / "part.h5sam")
    assert_same_scan(ondavex.open(tmp_path / "part.h5sam", lazy=False), expected)
    np.testing.assert_array_equal(ondavex.open(path).cscan("tof", gate=(0.5, 20)),
                                  loaded.cscan("tof", gate=(0.5, 20)))
    assert_same_scan(part, expected)


def test_the_starts_of_a_lazy_gate_are_read_without_loading_it(stored, tmp_path, monkeypatch):
    monkeypatch.setattr(_blocks, "BLOCK_BYTES", 2 * COLS * SAMPLES)
    flat = str(tmp_path / "flat.h5sam")
    flat_echo_scan(flat)
    for path in (stored, flat):
        part = ondavex.open(path).crop(cols=(1, COLS)).gate(0.4, 17, 3)
        expected = ondavex.open(path, lazy=False).crop(cols=(1, COLS)).gate(0.4, 17, 3).starts
        got = part.starts
        assert (got is None) == (expected is None) and not part.loaded
        if expected is not None:
            np.testing.assert_array_equal(got, expected)
        assert part.starts is got  # read once
        # A scan loaded meanwhile (another thread) leaves a stream running on it intact.
        reader = part._part_reader()
        part.load()
        assert reader.read([0], [1], 0, 1, None).shape == (1, 1)


def test_a_lazy_gate_that_no_ascan_crosses_warns_when_read(tmp_path):
    path = tmp_path / "quiet.h5sam"
    ondavex.Scan.from_array(np.ones((LINES, COLS, SAMPLES), np.int8), samplerate=100.0).save(path)
    part = ondavex.open(path).gate(0.5, 10)
    with pytest.warns(ondavex.GateWarning, match="none of the 63 A-scans"):
        image = part.cscan()
    assert (image == 0).all()


@pytest.mark.parametrize("lazy", [False, True])
def test_save_reports_progress_block_by_block(stored, tmp_path, monkeypatch, capsys, lazy):
    monkeypatch.setattr(_blocks, "BLOCK_BYTES", 2 * COLS * SAMPLES)
    scan = ondavex.open(stored, lazy=lazy)
    calls = []
    scan.save(tmp_path / "a.h5sam", progress=lambda done, total: calls.append((done, total)))
    assert calls == [(min(k, LINES) * COLS, LINES * COLS) for k in (2, 4, 6, 8, 10)]
    scan.save(tmp_path / "b.h5sam", progress=True)
    assert "save" in capsys.readouterr().err and scan.loaded == (not lazy)
    for name in ("a.h5sam", "b.h5sam"):
        assert_same_scan(ondavex.open(tmp_path / name, lazy=False), ondavex.open(stored, lazy=False))


def test_parts_outside_the_grid_or_time_axis_are_refused(tmp_path):
    path = str(tmp_path / "s.h5sam")
    make_scan(path)
    lazy = ondavex.open(path)
    with pytest.raises(IndexError, match="line 9 is outside the grid of 9 lines"):
        lazy.ascan(9, 0)
    with pytest.raises(IndexError, match=r"cols \(5, 8\) is outside the grid of 7 cols"):
        lazy.region(cols=(5, 8))
    with pytest.raises(ValueError, match="no sample in"):
        lazy.region(window=(1e6, 2e6))
    with pytest.raises(ValueError, match="exactly one"):
        lazy.bscan(line=1, col=2)
    assert not lazy.loaded


def test_damaged_chunk_met_in_a_read_names_the_file(tmp_path):
    path = str(tmp_path / "s.h5sam")
    make_scan(path, dict(chunks=(9, SAMPLES), compression="gzip"))
    with h5py.File(path, "r") as f:
        info = f["data"].id.get_chunk_info(3)
    with open(path, "r+b") as f:  # garble the middle of the fourth chunk's stream
        f.seek(info.byte_offset + info.size // 2)
        f.write(b"\xff" * 8)
    lazy = ondavex.open(path)
    np.testing.assert_array_equal(lazy.bscan(line=0).values.shape, (COLS, SAMPLES))  # chunk 0 is intact
    with pytest.raises(RuntimeError, match=f"{path}.*damaged chunk storage of dataset /data"):
        lazy.cscan()


def test_a_file_changed_while_open_is_an_error_not_its_new_bytes(tmp_path):
    path = str(tmp_path / "s.h5sam")
    make_scan(path)
    lazy = ondavex.open(path)
    lazy.ascan(0, 0)
    size = os.path.getsize(path)
    with open(path, "r+b") as f:
        f.truncate(size // 2)
    with pytest.raises(RuntimeError, match="changed since it was opened"):
        lazy.ascan(8, 6)


def test_ctrl_c_between_blocks_stops_a_streaming_cscan(tmp_path, monkeypatch):
    path = str(tmp_path / "s.h5sam")
    make_scan(path)
    monkeypatch.setattr(_blocks, "BLOCK_BYTES", COLS * SAMPLES)
    seen = []

    def interrupt(done, total):
        seen.append(done)
        if len(seen) == 2:
            signal.raise_signal(signal.SIGINT)

    lazy = ondavex.open(path)
    with pytest.raises(KeyboardInterrupt):
        lazy.cscan(progress=interrupt)
    assert len(seen) == 2
    np.testing.assert_array_equal(lazy.cscan(), ondavex.open(path, lazy=False).cscan())  # usable afterwards


CHILD = """
import sys, ondavex
path, target, call = sys.argv[1:]
blocks = []
try:
    scan = ondavex.open(path, lazy=call != "save")
    print("ready", flush=True)
    if call == "load":
        scan.load()
    elif call == "save":
        scan.save(target)
    elif call == "gated save":
        scan.gate(0.15, 512, 8).save(target, progress=lambda done, total: blocks.append(done < total))
    else:
        scan.cscan(progress=lambda done, total: blocks.append(done < total))
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", scan.loaded, all(blocks), flush=True)
"""


@pytest.fixture(scope="module")
def long_scan(tmp_path_factory):
    # 256 MiB that compress about as real scans do: a call on one thread
    # takes seconds, so the signal arrives in the middle of it.
    path = str(tmp_path_factory.mktemp("long") / "long.h5sam")
    rng = np.random.default_rng(1)
    cube = rng.integers(-24, 25, (128, 1024, 2048), dtype=np.int8)
    ondavex.Scan.from_array(cube, samplerate=100.0).save(path)
    return path


@pytest.mark.parametrize("call", ["load", "save", "cscan", "gated save"])
def test_sigint_stops_a_long_call_and_leaves_the_target(long_scan, tmp_path, call):
    import subprocess
    import sys
    import time

    target = tmp_path / "out.h5sam"
    make_scan(str(target))
    before = target.read_bytes()
    env = dict(os.environ, OMP_NUM_THREADS="1")
    child = subprocess.Popen([sys.executable, "-c", CHILD, long_scan, str(target), call], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert child.stdout.readline().strip() == "ready"
    time.sleep(0.3)
    child.send_signal(signal.SIGINT)
    out, err = child.communicate(timeout=60)  # a generous deadline, not a measure
    word, loaded, unfinished = out.rsplit(maxsplit=2)
    assert word == "interrupted", err
    # Stopped inside the call: a lazy scan stays unloaded, a stream ends
    # before its last block.
    assert loaded == str(call == "save") and unfinished == "True"
    assert target.read_bytes() == before
    assert sorted(os.listdir(tmp_path)) == ["out.h5sam"]


MEMORY_CHILD = """
import sys, ondavex
def peak_mib():
    return int(next(l for l in open("/proc/self/status") if l.startswith("VmHWM")).split()[1]) // 1024
scan = ondavex.open(sys.argv[1])
before = peak_mib()
image = scan.cscan(sys.argv[2], velocity=1480.0)
print(peak_mib() - before, scan.loaded, image.shape)
"""


# AddressSanitizer keeps freed blocks in quarantine, so peak memory says nothing about blocks there.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="peak memory under ASan")
@pytest.mark.parametrize("mode", ["peak-to-peak", "depth"])
def test_a_streaming_cscan_peaks_far_below_the_scan(long_scan, mode):
    import subprocess
    import sys

    done = subprocess.run([sys.executable, "-c", MEMORY_CHILD, long_scan, mode], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    grown, loaded, *shape = done.stdout.split()
    # The scan is 256 MiB; blocks of 32 MiB and the image stay well under half of it.
    assert int(grown) < 128 and loaded == "False" and " ".join(shape) == "(128, 1024)"


SAVE_CHILD = """
import sys, ondavex
def peak_mib():
    return int(next(l for l in open("/proc/self/status") if l.startswith("VmHWM")).split()[1]) // 1024
scan = ondavex.open(sys.argv[1])
before = peak_mib()
part = scan.gate(0.15, 1024, 8) if sys.argv[3] == "gate" else scan.crop(cols=(0, 1000)).downsample(2)
part.save(sys.argv[2])
print(peak_mib() - before, scan.loaded, part.loaded)
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="peak memory under ASan")
@pytest.mark.parametrize("chain", ["gate", "crop and downsample"])
def test_a_streaming_save_of_a_derived_scan_peaks_far_below_the_scan(long_scan, tmp_path, chain):
    import subprocess
    import sys

    target = str(tmp_path / "out.h5sam")
    done = subprocess.run([sys.executable, "-c", SAVE_CHILD, long_scan, target, chain], capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    grown, *loaded = done.stdout.split()
    # The scan is 256 MiB and the result 128 MiB; blocks of 32 MiB stay well under half of the scan.
    assert int(grown) < 128 and loaded == ["False", "False"], grown
    assert ondavex.open(target).shape[2] == 1024


def write_by_blocks(cube, path):
    with ondavex.create(path, *cube.shape, samplerate=100.0) as out:
        for first in range(0, cube.shape[0], 16):
            out.write_lines(cube[first:first + 16])


@pytest.mark.parametrize("read", ["read_h5sam", "eager open", "region", "create"])
def test_other_threads_run_while_blocks_decode(long_scan, tmp_path, read):
    import threading

    from _ondavex import SAMScan, io

    cube = io.read_h5sam(long_scan)[0].reshape(128, 1024, 2048) if read == "create" else None
    ticks = []
    reading = threading.Event()
    done = threading.Event()

    def tick():
        reading.wait()
        while not done.is_set():
            ticks.append(1)
            threading.Event().wait(0.001)

    other = threading.Thread(target=tick)
    other.start()
    calls = {"read_h5sam": lambda: io.read_h5sam(long_scan),
             "eager open": lambda: SAMScan(long_scan, mmap=False),
             "region": lambda: ondavex.open(long_scan).region(lines=(0, 128)),
             "create": lambda: write_by_blocks(cube, tmp_path / "written.h5sam")}
    try:
        reading.set()
        while len(ticks) < 3:  # the other thread is ticking
            threading.Event().wait(0.001)
        before = len(ticks)
        calls[read]()
        during = len(ticks) - before
    finally:
        done.set()
        other.join()
    assert during > 5  # the other thread ran inside the call, not only around it
