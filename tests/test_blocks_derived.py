"""Lazy gains, flips and rotations of lazy scans, and the Dask arrays,
spectrograms and STFTs of lazy derived scans: read block by block (blocks
that cut the file's chunks), against the same calls on the loaded scan."""

import os
import pickle
import subprocess
import sys

import numpy as np
import pytest

import ondavex
from ondavex import _blocks

from test_blocks import COLS, LAYOUTS, LINES, SAMPLES, assert_same_scan, flat_echo_scan, make_scan
from test_blocks import long_scan  # noqa: F401 - a fixture

da = pytest.importorskip("dask.array")
xr = pytest.importorskip("xarray")

CHAINS = {
    "flip x": lambda s: s.flip("x"),
    "flip y": lambda s: s.flip("y"),
    "rotate 90": lambda s: s.rotate(90),
    "rotate 180": lambda s: s.rotate(180),
    "rotate 270": lambda s: s.rotate(270),
    "rotate -90 then crop": lambda s: s.rotate(-90).crop(lines=(1, 6), cols=(2, 8)),
    "crop then rotate 90 twice": lambda s: s.crop(lines=(1, 8), cols=(0, 5)).rotate(90).rotate(90),
    "flip both then rotate 450": lambda s: s.flip("y").flip("x").rotate(450),
    "gain": lambda s: s.gain(4.5),
    "gain with a tgc slope": lambda s: s.gain(-2.0, tgc=30.0),
    "gain with tgc points": lambda s: s.gain(tgc=[(100.0, -6.0), (300.0, 9.0)]),
    "window then gain": lambda s: s.window(60.0, 250.0).gain(3.0, tgc=20.0),
    "gate then gain": lambda s: s.gate(0.5, 20, 2).gain(tgc=40.0),
    "flip then gate": lambda s: s.flip("x").gate(0.4, 17, 3),
    "gate then rotate then crop": lambda s: s.gate(0.5, 20, 1).rotate(90).crop(lines=(2, 6), cols=(1, 8)),
    "rotate then window then downsample": lambda s: s.rotate(270).window(33.0, 380.0).downsample(3, "median"),
    "every operation": lambda s: s.crop(cols=(1, 6)).rotate(90).window(33.0, 380.0).gate(0.45, 24, 2)
    .gain(2.0, tgc=10.0).flip("y").downsample(2, "mean"),
}


@pytest.fixture(params=["ours", "odd_chunks_deflate", "one_row_chunks"])
def stored(request, tmp_path):
    path = str(tmp_path / "s.h5sam")
    make_scan(path, LAYOUTS[request.param])
    return path


@pytest.mark.parametrize("chain", list(CHAINS))
def test_lazy_derived_scans_equal_the_loaded_ones_in_every_call(stored, tmp_path, monkeypatch, chain):
    monkeypatch.setattr(_blocks, "BLOCK_BYTES", 2 * COLS * 19)  # one or two lines a block
    expected = CHAINS[chain](ondavex.open(stored, lazy=False))
    lazy = ondavex.open(stored)
    part = CHAINS[chain](lazy)
    assert not part.loaded and part.shape == expected.shape
    np.testing.assert_array_equal(part.labels, expected.labels)
    nlines, ncols, _ = expected.shape
    for i, j in [(0, 0), (nlines - 1, 0), (1, ncols - 1), (nlines // 2, ncols // 2)]:
        np.testing.assert_array_equal(part[i, j], expected[i, j])
    window = (float(expected.time[3]), float(expected.time[-4]))
    for lines, cols in [((0, nlines), (0, ncols)), ((1, nlines - 1), (ncols // 2, ncols))]:
        assert_same_scan(part.region(lines, cols, window), expected.region(lines, cols, window))
    for mode in ("absmax", "tof", "peak-to-peak"):
        np.testing.assert_array_equal(part.cscan(mode), expected.cscan(mode))
    for got, want in zip(part.spectrogram(8, 3), expected.spectrogram(8, 3)):
        np.testing.assert_array_equal(got, want)
    for got, want in zip(part.stft(8), expected.stft(8)):
        np.testing.assert_array_equal(got, want)
    array = part.to_dask(chunks=(2, 3, 7))
    np.testing.assert_array_equal(array.compute(scheduler="threads"), expected.cube)
    np.testing.assert_array_equal(pickle.loads(pickle.dumps(array)).compute(scheduler="sync"), expected.cube)
    np.testing.assert_array_equal(array[::-2, 1:, 5:17].compute(), expected.cube[::-2, 1:, 5:17])
    xr.testing.assert_identical(part.to_xarray(chunks=(3, 4, 11)).compute(), expected.to_xarray())
    part.save(tmp_path / "part.h5sam")
    assert not part.loaded and not lazy.loaded
    assert_same_scan(ondavex.open(tmp_path / "part.h5sam", lazy=False), expected)
    assert_same_scan(part, expected)
    assert part.loaded and not lazy.loaded


@pytest.mark.parametrize("chain", [
    lambda s: s.gate(0.5, 20, 2).gain(tgc=[(0.0, 0.0), (60.0, 12.0)]).rotate(90),
    lambda s: s.flip("y").gate(0.5, 20, 2),
    lambda s: s.gate(0.5, 20, 2).window(60.0, 120.0).flip("x"),
], ids=["gate, gain, rotate", "flip, gate", "gate, window, flip"])
def test_a_gate_whose_start_every_ascan_shares_streams_on_the_shifted_axis(tmp_path, monkeypatch, chain):
    # The time curve of a gain, the times of an STFT and of xarray need the
    # origin the gate moved; the dask chunks' values do not.
    monkeypatch.setattr(_blocks, "BLOCK_BYTES", 2 * COLS * SAMPLES)
    path = str(tmp_path / "flat.h5sam")
    flat_echo_scan(path)
    expected = chain(ondavex.open(path, lazy=False))
    assert expected.starts is None and expected.tzero % 1 != 0
    part = chain(ondavex.open(path))
    np.testing.assert_array_equal(part.to_dask(chunks=(4, 2, 5)).compute(), expected.cube)
    xr.testing.assert_identical(part.to_xarray(chunks=(4, 2, 5)).compute(), expected.to_xarray())
    for got, want in zip(part.stft(8, 6), expected.stft(8, 6)):
        np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(part.cscan("tof"), expected.cscan("tof"))
    assert not part.loaded
    assert_same_scan(part, expected)


def test_a_chunk_of_a_derived_scan_reads_only_its_rows_and_samples(stored, monkeypatch):
    reads = []
    real = _blocks.read_rows

    def counting(reader, starts, stops, samples, progress=None):
        reads.append((sum(b - a for a, b in zip(starts, stops)), samples))
        return real(reader, starts, stops, samples, progress)

    monkeypatch.setattr(_blocks, "read_rows", counting)
    whole = ondavex.open(stored, lazy=False)
    for derive in (lambda s: s.crop(lines=(1, 8)).flip("x").window(60.0, 250.0),
                   lambda s: s.crop(lines=(1, 8)).rotate(90).window(60.0, 250.0)):
        part = derive(ondavex.open(stored))
        expected = derive(whole).cube
        reads.clear()
        got = part.to_dask(chunks=(2, 3, 5))[2:4, 3:6, 5:10].compute(scheduler="sync")
        np.testing.assert_array_equal(got, expected[2:4, 3:6, 5:10])
        # One chunk: its 2 x 3 A-scans, and of the window's 19 samples only its 5.
        assert reads == [(6, (11, 16))]
    part = ondavex.open(stored).gate(0.5, 20).gain(3.0)
    reads.clear()
    part.to_dask(chunks=(1, COLS, 20))[4].compute(scheduler="sync")
    assert reads == [(COLS, (0, SAMPLES))]  # a gate reads whole A-scans; no pass over the file first


def test_a_lazy_gain_with_a_report_or_in_place_is_the_loaded_one(stored):
    expected, report = ondavex.open(stored, lazy=False).gain(9.0, tgc=20.0, full_output=True)
    got, got_report = ondavex.open(stored).crop(lines=(0, LINES)).gain(9.0, tgc=20.0, full_output=True)
    assert got_report == report and report.saturated > 0
    assert_same_scan(got, expected)
    lazy = ondavex.open(stored)
    lazy.flip("x", inplace=True)
    lazy.gain(9.0, tgc=20.0, inplace=True)
    np.testing.assert_array_equal(lazy.cube, expected.flip("x").cube)


SAVE_CHILD = """
import sys, ondavex
def peak_mib():
    return int(next(l for l in open("/proc/self/status") if l.startswith("VmHWM")).split()[1]) // 1024
scan = ondavex.open(sys.argv[1])
before = peak_mib()
part = scan.flip("y").gain(6.0, tgc=2.0).rotate(180)
part.save(sys.argv[2])
print(peak_mib() - before, scan.loaded, part.loaded)
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="peak memory under ASan")
def test_a_streamed_save_of_a_gained_and_turned_scan_peaks_far_below_the_scan(long_scan, tmp_path):  # noqa: F811
    target = str(tmp_path / "out.h5sam")
    done = subprocess.run([sys.executable, "-c", SAVE_CHILD, long_scan, target], capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    grown, *loaded = done.stdout.split()
    # The scan is 256 MiB; blocks of 32 MiB and their float32 gain stay well under half of it.
    assert int(grown) < 128 and loaded == ["False", "False"], grown
    with ondavex.open(long_scan) as source, ondavex.open(target) as out:
        assert out.shape == source.shape
        for line in (0, 77, 127):  # a flip of the lines then a half turn: the columns reversed
            np.testing.assert_array_equal(out.bscan(line=line).values,
                                          source.region(lines=(line, line + 1)).gain(6.0, tgc=2.0).cube[0, ::-1])


@pytest.mark.parametrize("chain", [
    lambda s: s.rotate(90), lambda s: s.flip("y").gain(3.0), lambda s: s.rotate(270).crop(lines=(1, 6), cols=(0, 4)),
    lambda s: s.flip("x").window(60.0, 150.0),
], ids=["rotate", "flip, gain", "rotate, crop", "flip, window"])
def test_the_starts_of_a_gated_file_follow_their_ascans_without_a_pass(tmp_path, chain):
    cube = np.random.default_rng(4).integers(-20, 20, (LINES, COLS, 3 * SAMPLES), dtype=np.int8)
    for k, (i, j) in enumerate(np.ndindex(LINES, COLS)):
        cube[i, j, 30 + k % 13] = 100
    path = str(tmp_path / "gated.h5sam")
    ondavex.Scan.from_array(cube, samplerate=100.0).gate(0.5, SAMPLES, 4).save(path)
    expected = chain(ondavex.open(path, lazy=False))
    part = chain(ondavex.open(path))
    assert (part.starts is None) == (expected.starts is None)
    if expected.starts is not None:
        assert len(set(expected.starts.tolist())) > 5
        np.testing.assert_array_equal(part.starts, expected.starts)
    assert not part.loaded and part._view_starts is None  # from the file's starts, no pass
    xr.testing.assert_identical(part.to_xarray(chunks=(2, 2, 9)).compute(), expected.to_xarray())
    assert_same_scan(part, expected)
