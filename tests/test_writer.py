"""ondavex.create: a scan written block by block of lines reads back as the
same scan saved whole, and an unfinished write leaves no file behind."""

import os

import h5py
import numpy as np
import pytest
from _ondavex import io

import ondavex

# 4096 samples make chunks of 256 A-scans: blocks of 5 lines of 50 columns
# begin and end inside chunks, and the last chunk is partial.
LINES, COLS, SAMPLES = 12, 50, 4096


def cube(seed=0):
    return np.random.default_rng(seed).integers(-128, 128, (LINES, COLS, SAMPLES), dtype=np.int8)


def metadata(rng=np.random.default_rng(1)):
    return dict(labels=rng.integers(-1, 3, (LINES, COLS)), label_names=["healthy", "void", "crack"],
                starts=rng.integers(-1, 900, LINES * COLS), mode="echo", cellid="c7",
                transducer_in="T50", extra={"operator": "ab"})


@pytest.mark.parametrize("block_lines", [1, 5, LINES])
def test_lines_in_blocks_read_back_as_the_scan_saved_whole(tmp_path, block_lines):
    values, meta = cube(), metadata()
    streamed, whole = str(tmp_path / "streamed.h5sam"), str(tmp_path / "whole.h5sam")
    ondavex.Scan.from_array(values, samplerate=250.0, tzero=40, resolution=25.0, **meta).save(whole)
    with ondavex.create(streamed, LINES, COLS, SAMPLES, samplerate=250.0, tzero=40, resolution=25.0,
                        **meta) as out:
        for first in range(0, LINES, block_lines):
            out.write_lines(values[first:first + block_lines])
            assert out.lines_written == min(first + block_lines, LINES)
        assert not os.path.exists(streamed)  # appears only when closed
    got, expected = io.read_h5sam(streamed), io.read_h5sam(whole)
    np.testing.assert_array_equal(got[0], expected[0])
    assert got[1] == expected[1]
    np.testing.assert_array_equal(got[2].labels, expected[2].labels)
    assert got[2].label_names == expected[2].label_names
    np.testing.assert_array_equal(got[3], expected[3])
    with h5py.File(streamed, "r") as f, h5py.File(whole, "r") as g:
        assert sorted(f) == sorted(g) and dict(f["header"].attrs) == dict(g["header"].attrs)
        for name in f:
            if name != "header":
                assert (f[name].chunks, f[name].compression, f[name].dtype) == \
                    (g[name].chunks, g[name].compression, g[name].dtype)
        np.testing.assert_array_equal(f["data"][:], values.reshape(-1, SAMPLES))
    assert sorted(os.listdir(tmp_path)) == ["streamed.h5sam", "whole.h5sam"]


def test_an_origin_between_two_ns_is_kept_exactly(tmp_path):
    path = str(tmp_path / "s.h5sam")
    with ondavex.create(path, 2, 3, 8, samplerate=400.0, tzero=252.5) as out:
        out.write_lines(np.ones((2, 3, 8), np.int8))
    scan = ondavex.open(path)
    assert scan.tzero == 252.5 and scan.header.tzero == 252 and scan.time[1] == 255.0
    assert scan.labels.tolist() == [-1] * 6 and scan.starts is None


@pytest.mark.parametrize("block, message", [
    (np.zeros((2, COLS - 1, SAMPLES), np.int8), r"block of shape \(2, 49, 4096\) does not fit lines of shape "
                                                r"\(2, 50, 4096\)"),
    (np.zeros((1, COLS, 10), np.int8), r"block of shape \(1, 50, 10\) does not fit lines of shape \(1, 50, 4096\)"),
    (np.zeros((LINES - 3, COLS, SAMPLES), np.int8), r"block of shape \(9, 50, 4096\) has more lines than the 8 "
                                                    r"left of 12, at most \(8, 50, 4096\)"),
    (np.zeros((COLS, SAMPLES), np.int8), r"block must be 3-D \(lines, columns, samples\), got shape \(50, 4096\)"),
    (np.full((1, COLS, SAMPLES), 300), r"block must lie in \[-128, 127\]"),
])
def test_a_wrong_block_is_refused_and_the_writer_goes_on(tmp_path, block, message):
    path = str(tmp_path / "s.h5sam")
    values = cube()
    with ondavex.create(path, LINES, COLS, SAMPLES, samplerate=100.0) as out:
        out.write_lines(values[:4])
        with pytest.raises(ValueError, match=message):
            out.write_lines(block)
        assert out.lines_written == 4
        out.write_lines(values[4:])
    np.testing.assert_array_equal(ondavex.open(path, lazy=False).cube, values)


@pytest.fixture
def old_file(tmp_path):
    path = tmp_path / "s.h5sam"
    ondavex.Scan.from_array(np.ones((1, 2, 3), np.int8), samplerate=100.0).save(path)
    return path


@pytest.mark.parametrize("stop", [ValueError, KeyboardInterrupt])
def test_an_exception_in_the_with_block_abandons_the_file(old_file, stop):
    before = old_file.read_bytes()
    with pytest.raises(stop):
        with ondavex.create(old_file, LINES, COLS, SAMPLES, samplerate=100.0) as out:
            out.write_lines(cube()[:7])
            assert len(os.listdir(old_file.parent)) == 2  # the temporary beside the old file
            raise stop()
    assert old_file.read_bytes() == before and os.listdir(old_file.parent) == ["s.h5sam"]
    assert out.closed


def test_a_writer_dropped_unfinished_leaves_the_old_file_and_no_temporary(old_file):
    import gc

    before = old_file.read_bytes()
    out = ondavex.create(old_file, LINES, COLS, SAMPLES, samplerate=100.0)
    out.write_lines(cube()[:3])
    del out
    gc.collect()
    assert old_file.read_bytes() == before and os.listdir(old_file.parent) == ["s.h5sam"]


@pytest.mark.parametrize("existing", [True, False])
def test_closing_before_every_line_is_an_error_that_leaves_no_new_file(old_file, existing):
    if not existing:
        old_file.unlink()
    before = old_file.read_bytes() if existing else None
    out = ondavex.create(old_file, LINES, COLS, SAMPLES, samplerate=100.0)
    out.write_lines(cube()[:LINES - 1])
    with pytest.raises(ValueError, match="11 of 12 lines were written; the file is made only when every line"):
        out.close()
    assert out.closed and os.listdir(old_file.parent) == (["s.h5sam"] if existing else [])
    if existing:
        assert old_file.read_bytes() == before
    with pytest.raises(ValueError, match="closed"):
        out.write_lines(cube()[:1])
    out.close()  # closing again does nothing


@pytest.mark.parametrize("arguments, error, message", [
    (dict(lines=-1), ValueError, "must not be negative"),
    (dict(samplerate=1e8), ValueError, "samplerate"),
    (dict(resolution=0.0), ValueError, "resolution must be a positive number"),
    (dict(labels=np.zeros((COLS, LINES))), ValueError, r"labels has shape \(50, 12\)"),
    (dict(starts=np.zeros(3)), ValueError, r"starts has shape \(3,\)"),
    (dict(label_names=["healthy"]), ValueError, "label_names given without labels"),
    (dict(tzero=float("nan")), ValueError, "tzero must be a finite time"),
])
def test_bad_arguments_are_refused_before_any_file(tmp_path, arguments, error, message):
    given = dict(lines=LINES, cols=COLS, samples=SAMPLES, samplerate=100.0) | arguments
    with pytest.raises(error, match=message):
        ondavex.create(tmp_path / "s.h5sam", **given)
    with pytest.raises(ValueError, match="must end in .h5sam"):
        ondavex.create(tmp_path / "s.h5", 1, 1, 1, samplerate=100.0)
    assert os.listdir(tmp_path) == []


def test_threads_writing_lines_take_turns(tmp_path):
    import threading

    values = cube()
    path = tmp_path / "s.h5sam"
    with ondavex.create(path, LINES, COLS, SAMPLES, samplerate=100.0) as out:
        def write(count):
            for _ in range(count):
                out.write_lines(values[:1])

        workers = [threading.Thread(target=write, args=(LINES // 2,)) for _ in range(2)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        assert out.lines_written == LINES
    np.testing.assert_array_equal(ondavex.open(path, lazy=False).cube, np.repeat(values[:1], LINES, axis=0))
