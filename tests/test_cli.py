"""The ondavex command through subprocess: exit codes, output, pictures and
one-line errors."""

import json
import os
import pathlib
import struct
import subprocess
import sys

import numpy as np
import pytest

from _ondavex import SAMDataset
from ondavex import Dataset, Scan

SCRIPT = pathlib.Path(sys.executable).parent / "ondavex"


def run(*args, cwd=None):
    return subprocess.run([sys.executable, "-m", "ondavex", *map(str, args)], capture_output=True, text=True,
                          timeout=120, cwd=cwd)


def png_size(path):
    """(width, height) from the PNG header; fails for anything that is not a PNG."""
    head = pathlib.Path(path).read_bytes()[:24]
    assert head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR"
    return struct.unpack(">II", head[16:24])


def assert_one_line_error(done, *fragments):
    assert done.returncode == 1, done
    assert "Traceback" not in done.stderr
    lines = done.stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("ondavex"), done.stderr
    for fragment in fragments:
        assert fragment in lines[0]


@pytest.fixture(scope="module")
def scan_file(tmp_path_factory):
    rng = np.random.default_rng(3)
    cube = rng.integers(-10, 10, size=(12, 16, 200)).astype(np.int8)
    cube[..., 50] = 90
    labels = np.zeros((12, 16), np.int8)
    labels[2:5, 3:7] = 1
    path = tmp_path_factory.mktemp("cli") / "part.h5sam"
    Scan.from_array(cube, 250.0, tzero=100, resolution=40.0, labels=labels,
                    label_names=["healthy", "void"]).save(path)
    return path


@pytest.mark.parametrize("command", [[], ["info"], ["cscan"], ["ascan"], ["convert"]])
def test_help_everywhere(command):
    done = run(*command, "--help")
    assert done.returncode == 0 and "usage: ondavex" in done.stdout


def test_console_script_is_installed():
    if not SCRIPT.exists():
        pytest.skip("console script not installed in this environment")
    done = subprocess.run([str(SCRIPT), "--version"], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0 and "ondavex" in done.stdout


def test_info_human_and_json(scan_file):
    done = run("info", scan_file)
    assert done.returncode == 0 and done.stderr == ""  # no progress bar when piped
    for part in ("12 lines x 16 columns", "200 samples at 250 MHz", "t = 100 .. 896 ns", "healthy 180, void 12"):
        assert part in done.stdout
    done = run("info", "--json", scan_file, scan_file)
    records = json.loads(done.stdout)
    assert len(records) == 2
    assert records[0]["labels"] == {"healthy": 180, "void": 12}
    assert (records[0]["lines"], records[0]["columns"], records[0]["samples"]) == (12, 16, 200)
    assert records[0]["bytes_in_memory"] == 12 * 16 * 200
    assert records[0]["bytes_on_disk"] == scan_file.stat().st_size


def test_progress_bar_on_a_terminal_only(scan_file):
    import fcntl
    import pty
    import termios

    leader, follower = pty.openpty()
    fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
    try:
        done = subprocess.run([sys.executable, "-m", "ondavex", "info", str(scan_file), str(scan_file)],
                              stdout=subprocess.PIPE, stderr=follower, text=True, timeout=120)
        os.close(follower)
        shown = b""
        while True:
            try:
                chunk = os.read(leader, 4096)
            except OSError:  # the terminal closed
                break
            if not chunk:
                break
            shown += chunk
    finally:
        os.close(leader)
    assert done.returncode == 0
    assert b"2 files" in shown and b"B/s" in shown  # the bar, on the terminal
    assert done.stdout.count(str(scan_file)) == 2
    quiet = run("info", "--quiet", scan_file)
    assert quiet.stderr == ""


@pytest.mark.parametrize("command, what", [("cscan", "cscan"), ("convert", "convert")])
def test_progress_bars_advance_to_the_end_on_stderr_only(scan_file, tmp_path, command, what):
    out = tmp_path / ("o.png" if command == "cscan" else "o.h5samd")
    done = run(command, scan_file, "-o", out, "--progress")
    assert done.returncode == 0, done.stderr
    assert f"{what}: 100%" in done.stderr and "192/192" in done.stderr  # 12 x 16 A-scans
    assert "%" not in done.stdout and "\r" not in done.stdout
    assert done.stdout == ("" if command == "cscan" else f"{out}: 1 scans, {os.path.getsize(out) / 1e6:.1f} MB\n")
    for off in (["--no-progress"], ["--progress", "--quiet"]):
        assert run(command, scan_file, "-o", out, *off).stderr == ""


def test_info_reports_bad_files_and_goes_on(scan_file, tmp_path):
    done = run("info", tmp_path / "missing.h5sam", scan_file)
    assert done.returncode == 1
    assert "No such file or directory" in done.stderr and "Traceback" not in done.stderr
    assert str(scan_file) in done.stdout


@pytest.mark.parametrize("options, size", [
    ([], (640, 480)),
    (["--dpi", "50", "--mode", "power"], (320, 240)),
    (["--gate", "0.5", "64", "--pre", "4", "--window", "290", "350"], (640, 480)),
])
def test_cscan_writes_a_picture_of_the_expected_size(scan_file, tmp_path, options, size):
    out = tmp_path / "c.png"
    done = run("cscan", scan_file, "-o", out, *options)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    assert png_size(out) == size


def test_ascan_writes_a_picture(scan_file, tmp_path):
    out = tmp_path / "a.png"
    done = run("ascan", scan_file, 3, -1, "-o", out, "--gate", "0.5", "64")
    assert done.returncode == 0, done.stderr
    assert png_size(out) == (640, 480)


@pytest.mark.parametrize("make_args, fragments", [
    (lambda f, d: ["cscan", d / "missing.h5sam", "-o", d / "x.png"], ["No such file or directory"]),
    (lambda f, d: ["cscan", d, "-o", d / "x.png"], ["Is a directory"]),
    (lambda f, d: ["cscan", d / "bad.h5sam", "-o", d / "x.png"], ["bad.h5sam"]),
    (lambda f, d: ["cscan", f, "-o", d / "x.txt"], ["cannot write a picture"]),
    (lambda f, d: ["cscan", f, "-o", d / "no" / "x.png"], ["No such file or directory"]),
    (lambda f, d: ["cscan", f, "-o", d / "x.png", "--gate", "1.5", "10"], ["threshold"]),
    (lambda f, d: ["cscan", f, "-o", d / "x.png", "--gate", "0.5", "10.5"], ["LENGTH"]),
    (lambda f, d: ["cscan", f, "-o", d / "x.png", "--window", "5000", "6000"], ["no sample"]),
    (lambda f, d: ["cscan", f, "-o", d / "x.png", "--gate", "0.99", "100"], ["part.h5sam", "none of the 192"]),
    (lambda f, d: ["ascan", f, "12", "0", "-o", d / "x.png"], ["outside"]),
    (lambda f, d: ["info", d / "x.h5"], ["not a .h5sam"]),
], ids=["missing", "directory", "damaged", "format", "out-folder", "threshold", "length", "window",
        "gate-misses-all", "position", "info-kind"])
def test_bad_input_gives_one_line_and_status_1(scan_file, tmp_path, make_args, fragments):
    (tmp_path / "bad.h5sam").write_bytes(b"garbage")
    (tmp_path / "x.h5").write_bytes(b"")
    done = run(*make_args(scan_file, tmp_path))
    assert_one_line_error(done, *fragments)
    assert not (tmp_path / "x.png").exists()


def test_usage_errors_exit_2(scan_file):
    done = run("cscan", scan_file)  # no -o
    assert done.returncode == 2 and "required" in done.stderr


has_files = pytest.mark.skipif(not hasattr(SAMDataset, "load"), reason="the backend reads no .h5samd yet")


@has_files
def test_convert_then_info_on_the_dataset(scan_file, tmp_path):
    out = tmp_path / "pooled.h5samd"
    done = run("convert", scan_file, scan_file, "-o", out, "--pad-value", "-1")
    assert done.returncode == 0, done.stderr
    assert done.stderr == "" and str(out) in done.stdout
    pooled = Dataset.load(out)
    assert pooled.X.shape == (2 * 12 * 16, 200) and pooled.class_distribution() == {"healthy": 360, "void": 24}
    record = json.loads(run("info", "--json", out).stdout)[0]
    assert record["kind"] == "dataset" and record["ascans"] == 384 and record["cubes"] == [[12, 16], [12, 16]]
    assert "384 A-scans x 200 samples" in run("info", out).stdout
    assert run("convert", "-q", scan_file, "-o", tmp_path / "quiet.h5samd", "--unsupervised").stdout == ""
    small = tmp_path / "small.h5samd"
    assert run("convert", "-q", scan_file, scan_file, "-o", small, "--pad-value", "-1", "--storage", "int8").stdout == ""
    np.testing.assert_array_equal(Dataset.load(small).X, pooled.X)
    assert small.stat().st_size < out.stat().st_size


@has_files
@pytest.mark.parametrize("make_args, fragments", [
    (lambda f, d: ["convert", d / "missing.h5sam", "-o", d / "o.h5samd"], ["No such file or directory"]),
    (lambda f, d: ["convert", f, "-o", d / "o.h5sam"], [".h5samd"]),
    (lambda f, d: ["convert", d / "plain.h5sam", "-o", d / "o.h5samd", "--supervised"], ["unlabeled"]),
    (lambda f, d: ["convert", f, "-o", d / "o.h5samd", "--storage", "int8", "--pad-value", "0.5"],
     ["integer pad value"]),
], ids=["missing", "output-name", "supervised-without-labels", "int8-fractional-pad"])
def test_convert_bad_input_gives_one_line(scan_file, tmp_path, make_args, fragments):
    Scan.from_array(np.zeros((2, 2, 8)), 100.0).save(tmp_path / "plain.h5sam")
    assert_one_line_error(run(*make_args(scan_file, tmp_path)), *fragments)


@has_files
@pytest.mark.parametrize("writes", [True, False], ids=["after-the-output", "before-the-output"])
def test_ctrl_c_is_status_130_only_when_the_work_stopped(scan_file, tmp_path, monkeypatch, capsys, writes):
    from ondavex import cli

    out = tmp_path / "o.h5samd"
    out.write_bytes(b"old")

    def convert(inputs, output, **options):
        if writes:  # the new file is in place when the Ctrl-C lands
            pathlib.Path(output).write_bytes(b"the new dataset")
        raise KeyboardInterrupt

    monkeypatch.setattr(cli.Dataset, "convert", staticmethod(convert))
    status = cli.main(["convert", str(scan_file), "-o", str(out)])
    err = capsys.readouterr().err
    assert (status, err) == ((0, "") if writes else (130, "ondavex: interrupted\n"))


@pytest.mark.parametrize("fails", [KeyboardInterrupt, RuntimeError])
def test_a_picture_is_written_whole_or_not_at_all(scan_file, tmp_path, monkeypatch, fails):
    from matplotlib.figure import Figure

    out = tmp_path / "c.png"
    out.write_bytes(b"the previous picture")

    def savefig(self, path, **options):
        pathlib.Path(path).write_bytes(b"half a pic")
        raise fails

    monkeypatch.setattr(Figure, "savefig", savefig)
    from ondavex import cli

    assert cli.main(["cscan", str(scan_file), "-o", str(out)]) == (130 if fails is KeyboardInterrupt else 1)
    assert out.read_bytes() == b"the previous picture"
    assert os.listdir(tmp_path) == ["c.png"]
