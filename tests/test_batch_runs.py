"""Batch runs a data engineer can leave alone: outputs published whole or not at all, one job per
output, resume, paths that mean the same on every worker, honest exits and reports, signals."""

import json
import os
import shutil
import signal
import subprocess
import sys

import h5py
import numpy as np
import pytest

pytest.importorskip("pandas")
pytest.importorskip("distributed")

from test_batch import (  # noqa: E402, F401 - the module's files, cluster and separate cluster
    CLUSTER_TIMEOUT,
    check_damaged_reported,
    client,
    convert_or_skip,
    dask_processes,
    files,
    good,
    run_cli,
    scheduler_address,
    synthetic_scan,
)

from ondavex._batch_inputs import group_by_bytes, input_error, resolve_inputs  # noqa: E402
from ondavex._batch_run import OutputLockedError, RunFolder, boot_id, process_start  # noqa: E402


MANY = 120


@pytest.fixture(scope="module")
def many(tmp_path_factory):
    """Enough scans that a run is still working when it is stopped (a few seconds on 2 workers)."""
    folder = tmp_path_factory.mktemp("many")
    for i in range(MANY):
        synthetic_scan(i, nlines=32, cols=32, scanlen=512).to_h5sam(str(folder / f"s{i:03d}.h5sam"))
    return folder


def snapshot(folder):
    return {p.name: p.read_bytes() for p in sorted(folder.iterdir())}


def leftovers(parent):
    """Hidden run folders, moved-aside outputs and lock files next to the outputs."""
    return sorted(p.name for p in parent.iterdir() if p.name.startswith("."))


# ---- 1. a failed re-run leaves the previous output as it was ----

@pytest.mark.timeout(CLUSTER_TIMEOUT)
def test_a_failed_rerun_keeps_the_previous_output(files, client, tmp_path, monkeypatch):
    from ondavex import _batch_cluster
    from ondavex.batch import BatchRunError, features

    out = tmp_path / "f"
    features(files, out, client=client)
    before = snapshot(out)
    monkeypatch.setattr(_batch_cluster, "CONNECT_SECONDS", 1.0)
    with pytest.raises(BatchRunError, match=r"^cannot reach the scheduler at tcp://127.0.0.1:1: ") as caught:
        features(files, out, client="tcp://127.0.0.1:1")
    assert "\n" not in str(caught.value) and caught.value.report.status == "failed"
    assert snapshot(out) == before
    assert leftovers(tmp_path) == []


# ---- 2. one job per output: the lock next to it ----

@pytest.mark.parametrize("holder, refused", [
    ({"host": None, "pid": "self"}, "pid {pid} on {host}"),            # a live job on this machine
    ({"host": "elsewhere", "pid": 1}, "if that job is gone, remove"),   # cannot tell: refuse and say how
    ({"host": None, "pid": "dead"}, None),                              # stale: its process is gone
    ({"host": None, "pid": "self", "start": "own", "boot": "own"}, "pid {pid} on {host}"),
    ({"host": None, "pid": "self", "start": 1, "boot": "own"}, None),   # stale: the pid was reused
    ({"host": None, "pid": "self", "start": "own", "boot": "other"}, None),  # stale: the machine restarted
    (None, None),                                                       # no lock
])
def test_a_second_job_into_one_output_is_refused(tmp_path, holder, refused):
    import socket

    target = str(tmp_path / "out")
    lock = tmp_path / ".out.lock"
    if holder is not None:
        pid = os.getpid()
        if holder["pid"] == "dead":
            process = subprocess.Popen(["true"])
            process.wait()
            pid = process.pid
        elif holder["pid"] != "self":
            pid = holder["pid"]
        host = holder["host"] or socket.gethostname()
        written = {"host": host, "pid": pid, "job": "features", "started": "then"}
        if "start" in holder:
            written["start"] = process_start(pid) if holder["start"] == "own" else holder["start"]
            written["boot"] = boot_id() if holder["boot"] == "own" else "another-boot"
        lock.write_text(json.dumps(written))
    if refused:
        with pytest.raises(OutputLockedError, match=refused.format(pid=pid, host=host)):
            with RunFolder(target, "features", {}, partial=False, resume=False):
                pass
        assert lock.exists() and leftovers(tmp_path) == [".out.lock"]
        return
    with RunFolder(target, "features", {}, partial=False, resume=False) as run:
        owner = json.loads(lock.read_text())
        assert (owner["pid"], owner["start"], owner["boot"]) == (os.getpid(), process_start(os.getpid()), boot_id())
        assert os.path.isdir(run.folder)
    assert leftovers(tmp_path) == []


@pytest.mark.timeout(CLUSTER_TIMEOUT)
def test_a_job_into_an_output_being_written_fails_before_any_work(files, client, tmp_path):
    from ondavex.batch import OutputLockedError, convert_sharded, features

    out = tmp_path / "out"
    features(files, out, client=client)
    before = snapshot(out)
    with RunFolder(str(out), "features", {}, partial=False, resume=False):  # job A, still running
        with pytest.raises(OutputLockedError, match="is being written by another job"):
            features(good(files), out, client=client)
    with RunFolder(str(tmp_path / "new"), "convert", {}, partial=False, resume=False):
        with pytest.raises(OutputLockedError, match="is being written by another job"):
            convert_sharded(good(files), tmp_path / "new", "1MB", client=client)
    assert snapshot(out) == before and leftovers(tmp_path) == []


# ---- 3. paths mean the same on every worker ----

@pytest.mark.timeout(2 * CLUSTER_TIMEOUT)
def test_relative_paths_on_workers_in_another_folder(files, tmp_path, scheduler_address):
    import pandas as pd

    folder = os.path.dirname(files[0])
    shutil.copytree(folder, tmp_path / "in")
    local = [str(tmp_path / "in" / os.path.basename(p)) for p in files]
    for job, extra in [("features", []), ("cscan", []), ("convert", ["--shard-size", "1MB"])]:
        done = run_cli(job, "in/*.h5sam", "-o", f"runs/{job}", "--scheduler", scheduler_address, *extra,
                       cwd=tmp_path)
        assert done.returncode == 3, done.stderr
        assert [line.split(": ")[1] for line in done.stderr.splitlines() if line.startswith("failed: ")] == [
            p for p in local if "damaged" in p]
        assert (tmp_path / "runs" / job / "_SUCCESS").exists()
    table = pd.read_parquet(tmp_path / "runs" / "features")
    assert sorted(table["file"].unique()) == sorted(good(local))


@pytest.mark.timeout(CLUSTER_TIMEOUT)
def test_patterns_urls_and_folders_among_the_inputs(files, client, tmp_path, monkeypatch):
    from ondavex.batch import cscans

    folder = tmp_path / "in"
    folder.mkdir()
    shutil.copy(files[0], folder / "a.h5sam")
    (folder / "folder.h5sam").mkdir()
    monkeypatch.chdir(tmp_path)
    report = cscans(["in/*.h5sam", f"file://{folder}/a.h5sam"], "out", client=client)
    assert report.paths == (str(folder / "a.h5sam"), str(folder / "folder.h5sam"))
    assert [(e.path, e.type) for e in report.errors] == [(str(folder / "folder.h5sam"), "IsADirectoryError")]
    assert report.exit_status == 3 and (tmp_path / "out" / "a.npy").exists()
    with pytest.raises(FileNotFoundError, match="no such file or no match: in/missing.h5sam"):
        cscans(["in/*.h5sam", "in/missing.h5sam"], "out", client=client)


# ---- 4. one task per file or fewer ----

@pytest.mark.timeout(CLUSTER_TIMEOUT)
def test_features_run_as_few_plain_tasks(files, client, tmp_path):
    from distributed import get_task_stream

    from ondavex.batch import features

    with get_task_stream(client) as stream:
        features(files, tmp_path / "f", client=client)
    names = [task["key"] if isinstance(task["key"], str) else task["key"][0] for task in stream.data]
    kinds = [name.split("-")[0] for name in names]
    assert set(kinds) == {"feature_parts", "relabel_parts"}  # no dataframe graph
    # One task per file at most, and one to bring the labels of a few dozen parts onto the merged names.
    assert kinds.count("feature_parts") <= len(files) and kinds.count("relabel_parts") == 1


@pytest.mark.parametrize("sizes, target, min_groups, expected", [
    ([1] * 10, 100, 1, [10]),          # small files share a task
    ([1] * 10, 100, 4, [3, 3, 3, 1]),  # but every worker gets some
    ([50, 50, 50], 60, 1, [1, 1, 1]),  # a big file is a task of its own
    ([], 10, 4, []),
])
def test_grouping_by_bytes(sizes, target, min_groups, expected):
    from ondavex._batch_inputs import Input, group_by_bytes

    groups = group_by_bytes([Input(f"/f{i}", s, 0) for i, s in enumerate(sizes)], target, min_groups)
    assert [len(g) for g in groups] == expected
    assert [f.path for g in groups for f in g] == [f"/f{i}" for i in range(len(sizes))]


# ---- 5. a marker, stable names, resume, no stale files ----

def interrupt_after(monkeypatch, phase_key, results):
    """Let ``results`` tasks of the phase whose keys start with ``phase_key`` through, then lose the cluster."""
    from ondavex import batch

    real = batch._gather

    def gather(client, futures, sizes, done, progress):
        if not futures or not futures[0].key.startswith(phase_key):
            return real(client, futures, sizes, done, progress)
        seen = []

        def some(i, result, exc):
            if len(seen) == results:
                client.cancel(futures)
                raise batch.BatchRunError("lost the cluster: test")
            seen.append(i)
            done(i, result, exc)

        return real(client, futures, sizes, some, progress)

    monkeypatch.setattr(batch, "_gather", gather)


@pytest.mark.timeout(CLUSTER_TIMEOUT)
def test_an_interrupted_run_publishes_nothing_or_a_partial_run_that_resume_completes(files, client, tmp_path,
                                                                                        monkeypatch):
    import pandas as pd

    from ondavex.batch import BatchRunError, features

    whole = features(files, tmp_path / "whole", client=client)
    with monkeypatch.context() as patch:
        interrupt_after(patch, "feature_parts", 2)
        with pytest.raises(BatchRunError, match="lost the cluster: test"):
            features(files, tmp_path / "out", client=client)
        assert not (tmp_path / "out").exists() and leftovers(tmp_path) == []

        with pytest.raises(BatchRunError) as caught:
            features(files, tmp_path / "out", client=client, partial=True)
    partial = caught.value.report
    assert partial.status == "partial" and len(partial.missing) == len(files) - 2 and partial.exit_status == 1
    assert (tmp_path / "out" / "_PARTIAL").exists() and not (tmp_path / "out" / "_SUCCESS").exists()
    marker = json.loads((tmp_path / "out" / "_PARTIAL").read_text())
    assert marker["missing"] == list(partial.missing)
    assert len(pd.read_parquet(tmp_path / "out")) == partial.done * 30 and partial.done >= 1

    resumed = features(files, tmp_path / "out", client=client, resume=True)
    assert resumed.status == "complete" and resumed.reused == partial.done and (tmp_path / "out" / "_SUCCESS").exists()
    pd.testing.assert_frame_equal(pd.read_parquet(tmp_path / "out"), pd.read_parquet(tmp_path / "whole"))
    assert [os.path.basename(p) for p in resumed.outputs] == [os.path.basename(p) for p in whole.outputs]
    with pytest.raises(ValueError, match="cannot resume .* other parameters"):
        features(files, tmp_path / "out", client=client, resume=True, threshold=0.7)


@pytest.mark.timeout(CLUSTER_TIMEOUT)
@pytest.mark.parametrize("partial", [False, True])
def test_ctrl_c_lets_the_interrupt_through_with_the_report(files, client, tmp_path, monkeypatch, partial):
    from ondavex import batch

    real = batch._gather

    def gather(client, futures, sizes, done, progress):
        def first_then_stop(i, result, exc):
            done(i, result, exc)
            raise KeyboardInterrupt

        return real(client, futures, sizes, first_then_stop, progress)

    monkeypatch.setattr(batch, "_gather", gather)
    with pytest.raises(KeyboardInterrupt) as caught:
        batch.features(good(files), tmp_path / "out", client=client, partial=partial)
    report = caught.value.report
    assert (report.status, report.cause) == ("partial" if partial else "failed", "interrupted")
    assert report.done == 1 and len(report.missing) == len(good(files)) - 1
    assert (tmp_path / "out").exists() == partial and leftovers(tmp_path) == []


@pytest.mark.timeout(CLUSTER_TIMEOUT)
def test_names_are_stable_and_reruns_leave_nothing_stale(files, client, tmp_path):
    from ondavex.batch import convert_sharded, cscans

    other = tmp_path / "other"
    other.mkdir()
    shutil.copy(files[0], other / "scan0.h5sam")  # the same name in another folder
    inputs = [*files, str(other / "scan0.h5sam")]
    first = cscans(inputs, tmp_path / "c", client=client).outputs
    second = cscans(inputs[::-1], tmp_path / "c2", client=client).outputs
    assert [os.path.basename(p) for p in first] == [os.path.basename(p) for p in second]
    names = sorted(os.path.basename(p) for p in first)
    assert len([n for n in names if n.startswith("scan0_")]) == 4  # both scan0 keyed, npy and png

    # Stale temporaries of a job that died, and its lock, are gone after the next run.
    stale = tmp_path / ".s.run-vm-1-0"
    stale.mkdir()
    (stale / ".shard-x.1.tmp.h5samd").write_bytes(b"x" * 1000)
    dead = subprocess.Popen(["true"])
    dead.wait()
    import socket

    (tmp_path / ".s.lock").write_text(json.dumps({"host": socket.gethostname(), "pid": dead.pid}))
    convert_sharded(files, tmp_path / "s", "31kB", client=client)
    shards = sorted(p.name for p in (tmp_path / "s").glob("shard-*"))
    assert len(shards) == 2
    convert_sharded(files, tmp_path / "s", "1MB", client=client)
    index = json.loads((tmp_path / "s" / "index.json").read_text())
    assert sorted(p.name for p in (tmp_path / "s").glob("shard-*")) == [s["path"] for s in index["shards"]]
    assert len(index["shards"]) == 1 and leftovers(tmp_path) == []


# ---- 6. reports and exits ----

@pytest.mark.parametrize("content, message", [
    (b"", "empty file (0 bytes)"),
    (b"not a scan at all\n", "not an HDF5 file"),
    ("truncated", "truncated file: "),
])
def test_damaged_inputs_say_what_is_wrong(files, tmp_path, content, message):
    import ondavex

    path = tmp_path / "bad.h5sam"
    if content == "truncated":
        whole = open(files[0], "rb").read()
        content = whole[: len(whole) // 2]
    path.write_bytes(content)
    with pytest.raises(OSError) as caught:
        ondavex.open(path)
    error = input_error(str(path), caught.value)
    assert (error.type, error.path) == ("OSError", str(path)) and message in error.message


@pytest.mark.timeout(CLUSTER_TIMEOUT)
def test_every_job_words_a_damaged_file_alike(files, client, tmp_path):
    import operator

    from ondavex.batch import FileError, convert_sharded, cscans, features, map_scans

    errors = [
        features(files, tmp_path / "f", client=client).errors,
        cscans(files, tmp_path / "c", client=client).errors,
        convert_sharded(files, tmp_path / "s", "1MB", client=client).errors,
        tuple(r for r in map_scans(operator.attrgetter("shape"), files, client=client) if isinstance(r, FileError)),
    ]
    check_damaged_reported(errors[0], files)
    assert all(e == errors[0] for e in errors)


@pytest.mark.parametrize("make_out, error", [
    (lambda t: t / "file" / "out", "cannot create the output's folder"),
    (lambda t: t / "file", "exists and is not a folder"),
    (lambda t: t / "foreign", "holds files other than a batch output"),
])
def test_an_unusable_output_is_refused_before_any_work(files, tmp_path, make_out, error):
    from ondavex.batch import features

    (tmp_path / "file").write_text("x")
    (tmp_path / "foreign").mkdir()
    (tmp_path / "foreign" / "notes.txt").write_text("mine")
    # An unreachable scheduler: reaching it would be the first work, and fail otherwise.
    with pytest.raises(OSError, match=error):
        features(files, make_out(tmp_path), client="tcp://127.0.0.1:1")


@pytest.mark.timeout(CLUSTER_TIMEOUT)
def test_cli_exit_codes_report_json_and_progress(files, tmp_path):
    folder = os.path.dirname(files[0])
    done = run_cli("features", f"{folder}/*.h5sam", "-o", tmp_path / "f", "--workers", "1",
                   "--report-json", tmp_path / "r.json")
    assert done.returncode == 3, done.stderr
    lines = done.stderr.splitlines()
    assert lines[0] == "starting a local cluster ..." and lines[1].startswith("starting a local cluster: ready in ")
    # Phases counted in files: every input, then the parts whose labels differ from the merged names.
    assert lines[2].startswith("features: 5/5 files (100%)") and lines[3].startswith("merging labels: 2/2 files")
    assert lines[4:] == [f"failed: {files[2]}: OSError: truncated file: " + lines[4].split("truncated file: ")[1]]
    report = json.loads((tmp_path / "r.json").read_text())
    published = json.loads((tmp_path / "f" / "_report.json").read_text())
    assert report["status"] == published["status"] == "complete"
    assert report["failures"] == published["failures"] == [
        {"path": files[2], "type": "OSError", "message": lines[4].split(": OSError: ")[1]}]
    assert set(published["versions"]) >= {"ondavex", "dask", "pandas", "pyarrow"}
    assert published["parameters"] == {"threshold": 0.5, "band": None, "nperseg": 256}
    assert [f["status"] for f in published["files"]].count("done") == 4
    assert published["timings"]["work_s"] < published["timings"]["total_s"]

    done = run_cli("features", f"{folder}/*.h5sam", "-o", tmp_path / "f", "--scheduler", "tcp://127.0.0.1:1",
                   "--report-json", tmp_path / "r2.json")
    assert done.returncode == 1
    assert done.stderr.splitlines()[0] == "connecting to tcp://127.0.0.1:1 ..."
    assert done.stderr.splitlines()[1].startswith(
        "ondavex batch features: error: cannot reach the scheduler at tcp://127.0.0.1:1: ")
    assert len(done.stderr.splitlines()) == 2
    assert json.loads((tmp_path / "r2.json").read_text())["status"] == "failed"
    assert (tmp_path / "f" / "_SUCCESS").exists()


@pytest.mark.timeout(CLUSTER_TIMEOUT)
def test_a_lost_scheduler_is_one_line_and_publishes_nothing(tmp_path, dask_processes, many):
    import time

    address, processes = dask_processes
    process = subprocess.Popen([sys.executable, "-m", "ondavex", "batch", "features", f"{many}/*.h5sam", "-o", "out",
                                "--scheduler", address, "--report-json", "run.json"], cwd=tmp_path,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines = []
    for line in process.stderr:
        lines.append(line)
        if "ready in" in line:
            break
    time.sleep(0.5)
    processes[0].kill()
    _, rest = process.communicate(timeout=120)
    assert process.returncode == 1
    last = rest.strip().splitlines()
    assert last[-1].startswith(f"ondavex batch features: error: lost the scheduler at {address} (the client is ")
    assert "Traceback" not in rest and "ERROR" not in rest and len(rest) < 500
    report = json.loads((tmp_path / "run.json").read_text())
    assert report["status"] == "failed" and report["cause"].startswith("lost the scheduler")
    assert len(report["missing"]) + report["done"] == MANY
    assert sorted(p.name for p in tmp_path.iterdir()) == ["elsewhere", "run.json", "scheduler.json"]


# ---- 7. processes: signals, the default client, the main guard ----

def live_processes(group):
    """Processes of a process group that have not exited (zombies excluded)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == group and fields[0] != "Z":
            found.append(int(pid))
    return found


@pytest.mark.timeout(CLUSTER_TIMEOUT)
@pytest.mark.parametrize("sig, when, whom, status", [
    (signal.SIGINT, "starting a local cluster", "group", 130),   # Ctrl-C on a terminal, during the start
    (signal.SIGINT, "ready in", "group", 130),                   # Ctrl-C during the work
    (signal.SIGTERM, "ready in", "pid", 143),                    # a job scheduler stopping the run
])
def test_signals_stop_the_run_cleanly(many, tmp_path, sig, when, whom, status):
    import time

    from ondavex._batch_run import REPORT_FORMAT, REPORT_NAME

    previous = tmp_path / "out"  # the output of an earlier run, which a stopped run must leave as it was
    previous.mkdir()
    (previous / REPORT_NAME).write_text(json.dumps({"format": REPORT_FORMAT, "job": "features"}))
    (previous / "part.parquet").write_bytes(b"earlier")
    before = snapshot(previous)
    process = subprocess.Popen([sys.executable, "-m", "ondavex", "batch", "features", f"{many}/*.h5sam", "-o", "out",
                                "--workers", "2", "--report-json", "run.json"], cwd=tmp_path,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    lines = []
    for line in process.stderr:
        lines.append(line)
        if when in line:
            break
    time.sleep(0.3)
    (os.killpg if whom == "group" else os.kill)(process.pid, sig)
    _, rest = process.communicate(timeout=60)
    stderr = "".join(lines) + rest
    assert process.returncode == status, stderr
    assert "Traceback" not in stderr and "ERROR" not in stderr and "WARNING" not in stderr
    assert stderr.splitlines()[-1] in ("ondavex: interrupted", "ondavex batch: terminated")
    deadline = time.monotonic() + 30
    while live_processes(process.pid) and time.monotonic() < deadline:
        time.sleep(0.2)
    assert live_processes(process.pid) == []
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out", "run.json"]
    assert snapshot(previous) == before
    report = json.loads((tmp_path / "run.json").read_text())
    assert report["status"] == "failed" and report["cause"] == "interrupted"
    assert report["inputs"] == MANY and len(report["missing"]) + report["done"] == MANY


@pytest.mark.timeout(CLUSTER_TIMEOUT)
def test_the_default_client_is_used(files, client, tmp_path, monkeypatch):
    from ondavex import _batch_cluster
    from ondavex.batch import cscans

    def refuse(*args, **kwargs):
        raise AssertionError("started a second cluster")

    monkeypatch.setattr(_batch_cluster, "local_client", refuse)
    with client.as_current():
        report = cscans(files, tmp_path / "c", client=None)
    assert report.done == 4


@pytest.mark.timeout(CLUSTER_TIMEOUT)
@pytest.mark.parametrize("guarded", [False, True])
def test_a_script_without_main_guard_is_named_in_one_line(files, tmp_path, guarded):
    call = f"report = batch.cscans([{files[0]!r}], 'out', workers=1)\nprint(report.summary())\n"
    script = "from ondavex import batch\n" + (
        "if __name__ == '__main__':\n" + "".join("    " + line + "\n" for line in call.splitlines())
        if guarded else call)
    (tmp_path / "job.py").write_text(script)
    done = subprocess.run([sys.executable, "job.py"], cwd=tmp_path, capture_output=True, text=True,
                          timeout=CLUSTER_TIMEOUT)
    if guarded:
        assert done.returncode == 0 and done.stdout.startswith("cscan: 1/1 files"), done.stderr
        return
    assert done.returncode == 1
    last = done.stderr.strip().splitlines()[-1]
    assert last.endswith('put the batch call under `if __name__ == "__main__":`')
    assert done.stderr.count("__main__") == 1
    assert sorted(p.name for p in tmp_path.iterdir()) == ["job.py"]


def test_a_spawned_child_reimporting_the_script_stops_in_one_line(tmp_path):
    # As the worker's start does: the script is run again while the child inherits its parent's state.
    code = ("import multiprocessing, runpy, sys\n"
            "multiprocessing.current_process()._inheriting = True\n"
            f"runpy.run_path({str(tmp_path / 'job.py')!r}, run_name='__mp_main__')\n")
    (tmp_path / "job.py").write_text("from ondavex import batch\nbatch.cscans(['x.h5sam'], 'out', workers=1)\n")
    done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 1 and "Traceback" not in done.stderr
    assert done.stderr.strip().endswith('`if __name__ == "__main__":`') and len(done.stderr.splitlines()) == 1


def test_resolved_inputs_are_absolute_sorted_and_unique(tmp_path, monkeypatch):
    for name in ("b.h5sam", "a.h5sam"):
        synthetic_scan(0).to_h5sam(str(tmp_path / name))
    monkeypatch.chdir(tmp_path)
    found = resolve_inputs(["b.h5sam", "*.h5sam", "./a.h5sam"])
    assert found.paths == [str(tmp_path / "a.h5sam"), str(tmp_path / "b.h5sam")] and found.errors == ()
    with pytest.raises(ValueError, match="^nosuchfs://x/a.h5sam: "):  # no file system of that name
        resolve_inputs(["nosuchfs://x/a.h5sam"])
    assert np.all([os.path.isabs(p) for p in found.paths])


@pytest.mark.timeout(CLUSTER_TIMEOUT)
def test_inputs_on_another_file_system_through_fsspec(files, tmp_path):
    """memory:// lives in one process: a cluster of threads here stands for workers that
    reach an object store."""
    fsspec = pytest.importorskip("fsspec")
    import pandas as pd
    from distributed import Client

    from ondavex.batch import convert_sharded, cscans, features

    memory = fsspec.filesystem("memory")
    for path in files:
        memory.pipe(f"/store/{os.path.basename(path)}", open(path, "rb").read())
    try:
        with Client(processes=False, n_workers=1, threads_per_worker=1, dashboard_address=None) as client:
            remote = features(["memory://store/*.h5sam"], tmp_path / "remote", client=client)
            local = features(files, tmp_path / "local", client=client)
            shown = cscans(["memory://store/scan0.h5sam"], tmp_path / "c", client=client)
            sharded = convert_sharded(["memory://store/*.h5sam"], tmp_path / "s", "31kB", client=client)
            local_sharded = convert_sharded(files, tmp_path / "ls", "31kB", client=client)
    finally:
        memory.rm("/store", recursive=True)
    url = memory.unstrip_protocol  # the file system's own spelling of its URLs
    assert [e.path for e in remote.errors] == [url("/store/damaged.h5sam")]
    # A damaged download is worded as the damaged local file, in one line naming the URL.
    assert [(e.type, e.message) for e in remote.errors] == [(e.type, e.message) for e in local.errors]
    assert remote.errors[0].message.startswith("truncated file: ")
    got, expected = pd.read_parquet(tmp_path / "remote"), pd.read_parquet(tmp_path / "local")
    assert list(got["file"].unique()) == [url(f"/store/scan{i}.h5sam") for i in range(4)]
    pd.testing.assert_frame_equal(got.drop(columns="file"), expected.drop(columns="file"))
    assert shown.ok and (tmp_path / "c" / "scan0.npy").exists()
    # Convert: the same shards as from the local files, the URLs in the index and the report.
    assert [e.path for e in sharded.errors] == [url("/store/damaged.h5sam")]
    assert [(e.type, e.message) for e in sharded.errors] == [(e.type, e.message) for e in local_sharded.errors]
    index, local_index = (json.loads((tmp_path / d / "index.json").read_text()) for d in ("s", "ls"))
    assert [s["files"] for s in index["shards"]] == [[url(f"/store/scan{i}.h5sam") for i in pair]
                                                     for pair in ((0, 1), (2, 3))]
    for shard, local_shard in zip(index["shards"], local_index["shards"]):
        with h5py.File(tmp_path / "s" / shard["path"], "r") as f, h5py.File(tmp_path / "ls" / local_shard["path"]) as g:
            assert sorted(f) == sorted(g)
            for name in f:
                np.testing.assert_array_equal(f[name][...], g[name][...], err_msg=name)


# ---- a worker that dies on one file fails that file, not its whole group ----

class CrashOn:
    """Installed on every worker (new ones too): a call of ``target`` (module, function) on
    paths of which one's name holds ``word`` kills the worker process, as a segfault in the
    reader would. By default the reading of any input; the converter for a shard's crash."""

    name = "crash-on"

    def __init__(self, word, target=("ondavex._batch_tasks", "local_files")):
        self.word = word
        self.target = target

    def setup(self, worker):
        import importlib

        module = importlib.import_module(self.target[0])
        real, word = getattr(module, self.target[1]), self.word

        def crashing(paths, *args):
            if any(word in os.path.basename(path) for path in paths):
                os._exit(11)
            return real(paths, *args)

        setattr(module, self.target[1], crashing)

    def teardown(self, worker):
        pass


def crash_plugin(word, *target):
    from distributed import WorkerPlugin

    return type("CrashOnPlugin", (CrashOn, WorkerPlugin), {})(word, *target)


@pytest.mark.timeout(2 * CLUSTER_TIMEOUT)
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="eight worker restarts under AddressSanitizer; the retries are Python only")
@pytest.mark.parametrize("job", ["features", "cscan"])
def test_a_worker_crash_fails_only_the_file_that_crashes(files, tmp_path, monkeypatch, job):
    from ondavex import batch

    crash = tmp_path / "in" / "crash.h5sam"
    crash.parent.mkdir()
    shutil.copy(good(files)[0], crash)
    inputs = [*good(files), str(crash)]
    plugin = crash_plugin("crash")
    # Dask's default: a task whose worker dies is tried on 4 workers in turn, so that a task
    # that merely waited on a dying worker is not taken for the culprit.
    with batch.local_client(2) as c:
        c.register_plugin(plugin)
        # One group holds every file, the crashing one included.
        monkeypatch.setattr(batch, "TASKS_PER_WORKER", 0)
        planned = []
        monkeypatch.setattr(batch, "group_by_bytes", lambda *a: planned.append(group_by_bytes(*a)) or planned[-1])
        run = batch.features if job == "features" else batch.cscans
        report = run(inputs, tmp_path / "out", client=c)
    assert [[len(g) for g in groups] for groups in planned] == [[len(inputs)]]
    assert report.status == "complete" and report.done == len(inputs) - 1
    assert [e.path for e in report.errors] == [str(crash)]
    assert report.errors[0].type == "KilledWorker" and "worker processing this file died" in report.errors[0].message
    written = json.loads((tmp_path / "out" / "_report.json").read_text())
    failed = [f for f in written["files"] if f["status"] == "failed"]
    assert failed == [{"path": str(crash), "size": crash.stat().st_size, "mtime_ns": crash.stat().st_mtime_ns,
                       "status": "failed", "type": "KilledWorker", "message": report.errors[0].message}]


@pytest.mark.timeout(2 * CLUSTER_TIMEOUT)
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="eight worker restarts under AddressSanitizer; the retries are Python only")
def test_a_worker_crash_in_a_shard_fails_only_the_file_that_crashes(files, tmp_path):
    """The shard's files are converted again one per shard: the others land in the output, and
    the index lists exactly the shards there are."""
    from ondavex import batch

    convert_or_skip()
    crash = tmp_path / "in" / "crash.h5sam"
    crash.parent.mkdir()
    shutil.copy(good(files)[0], crash)
    inputs = sorted([*good(files), str(crash)])
    with batch.local_client(2) as c:
        c.register_plugin(crash_plugin("crash", ("_ondavex.io", "convert_h5sam_to_h5samd")))
        report = batch.convert_sharded(inputs, tmp_path / "out", "1GB", client=c)  # one shard of all
        # Each file in a shard of its own (the crash file, a copy, adds no label name).
        alone = batch.convert_sharded(good(files), tmp_path / "alone", 1, client=c)
    assert alone.ok and report.status == "complete" and report.done == len(inputs) - 1
    assert [e.path for e in report.errors] == [str(crash)]
    assert report.errors[0].type == "KilledWorker" and "worker processing this file died" in report.errors[0].message
    index = json.loads((tmp_path / "out" / "index.json").read_text())
    expected = json.loads((tmp_path / "alone" / "index.json").read_text())
    assert [s["files"] for s in index["shards"]] == [[p] for p in sorted(good(files))]
    assert index["shards"] == expected["shards"] and index["label_names"] == expected["label_names"]
    assert index["failed"] == [{"path": str(crash), "type": "KilledWorker", "message": report.errors[0].message}]
    on_disk = sorted(p.name for p in (tmp_path / "out").iterdir() if p.suffix == ".h5samd")
    assert on_disk == sorted(s["path"] for s in index["shards"])
    for shard in index["shards"]:
        with h5py.File(tmp_path / "out" / shard["path"], "r") as f, h5py.File(tmp_path / "alone" / shard["path"]) as g:
            assert sorted(f) == sorted(g)
            for name in f:
                np.testing.assert_array_equal(f[name][...], g[name][...], err_msg=name)


@pytest.mark.timeout(CLUSTER_TIMEOUT)
def test_a_local_cluster_whose_nannies_gave_up_is_started_again(files, monkeypatch):
    """As when a worker dies while its nanny is still starting it: no worker comes back by itself."""
    import operator

    from test_viewer import wait_until

    from ondavex import batch

    monkeypatch.setattr(batch, "WORKER_CHECK_SECONDS", 0.2)
    monkeypatch.setattr(batch, "RESTORE_SECONDS", 0.5)
    with batch.local_client(1) as c:
        cluster = c._own_cluster
        for nanny in list(cluster.workers.values()):
            cluster.sync(nanny.close)
        wait_until(lambda: not c.scheduler_info(n_workers=-1)["workers"], "the workers to go")
        results = batch.map_scans(operator.attrgetter("shape"), good(files), client=c)
        assert c.scheduler_info(n_workers=-1)["workers"]
    assert results == [ondavex_shape(p) for p in good(files)]


@pytest.mark.timeout(CLUSTER_TIMEOUT)
def test_a_cluster_left_without_workers_fails_the_run_in_one_line(files, tmp_path, monkeypatch):
    from distributed import Client
    from test_viewer import wait_until

    from ondavex import batch

    monkeypatch.setattr(batch, "WORKER_CHECK_SECONDS", 0.2)
    monkeypatch.setattr(batch, "WORKERLESS_SECONDS", 1.0)
    with Client(processes=False, n_workers=1, threads_per_worker=1, dashboard_address=None) as c:
        c.cluster.scale(0)
        wait_until(lambda: not c.scheduler_info(n_workers=-1)["workers"], "the worker to go")
        with pytest.raises(batch.BatchRunError, match=r"^lost every worker: none for 1 s, with 1 tasks not done$"):
            batch.features(good(files)[:1], tmp_path / "out", client=c)
    assert not (tmp_path / "out").exists()


def ondavex_shape(path):
    import ondavex

    with ondavex.open(path) as scan:
        return scan.shape


# ---- resume per file inside convert shards ----

@pytest.mark.timeout(CLUSTER_TIMEOUT)
def test_resume_converts_only_the_inputs_that_changed(files, tmp_path, monkeypatch):
    """A thread cluster, so that the converter seen here is the one the tasks call."""
    import _ondavex
    from distributed import Client

    from ondavex.batch import convert_sharded

    convert_or_skip()
    folder = tmp_path / "in"
    folder.mkdir()
    for path in good(files):
        shutil.copy(path, folder)
    inputs = sorted(str(p) for p in folder.iterdir())
    converted = []
    real = _ondavex.io.convert_h5sam_to_h5samd
    monkeypatch.setattr(_ondavex.io, "convert_h5sam_to_h5samd",
                        lambda paths, *args: converted.append(list(paths)) or real(paths, *args))
    out = tmp_path / "out"

    def shards(folder):
        index = json.loads((folder / "index.json").read_text())
        found = []
        for entry in index["shards"]:
            with h5py.File(folder / entry["path"], "r") as f:
                found.append((entry["files"], {name: f[name][...] for name in f}))
        return index["label_names"], found

    with Client(processes=False, n_workers=1, threads_per_worker=1, dashboard_address=None) as c:
        # 4-byte samples: scan0 + scan1 (96 samples) fit 31 kB, scan2 + scan3 too, not three files.
        first = convert_sharded(inputs, out, "31kB", client=c)
        assert sorted(converted) == [inputs[:2], inputs[2:]] and first.reused == 0
        # scan1 changes (its shard-mate scan0 does not); a file is added after scan3.
        synthetic_scan(99, names=("healthy", "crack"), scanlen=100).to_h5sam(inputs[1])
        added = str(folder / "scan9.h5sam")
        synthetic_scan(98).to_h5sam(added)
        converted.clear()
        resumed = convert_sharded([*inputs, added], out, "31kB", client=c, resume=True)
        assert sorted(converted) == [[inputs[1]], [added]]  # scan0 copied, scan2 + scan3 kept whole
        assert resumed.ok and resumed.reused == 3 and resumed.done == 5
        again = convert_sharded([*inputs, added], out, "31kB", client=c, resume=True)
        assert again.reused == 5 and len(converted) == 2
        convert_sharded([*inputs, added], tmp_path / "fresh", "31kB", client=c)
    names, got = shards(out)
    fresh_names, expected = shards(tmp_path / "fresh")
    assert names == fresh_names and [f for f, _ in got] == [f for f, _ in expected] == [inputs[:2], inputs[2:], [added]]
    for (_, mine), (_, theirs) in zip(got, expected):
        assert mine.keys() == theirs.keys()
        for name in mine:
            np.testing.assert_array_equal(mine[name], theirs[name], err_msg=name)


# ---- one huge scan spread over the cluster in row-block tasks ----

@pytest.mark.timeout(CLUSTER_TIMEOUT)
@pytest.mark.parametrize("mode, window, gate", [("absmax", None, None), ("power", (150.0, 300.0), (0.5, 64))])
def test_a_huge_scan_is_split_into_row_block_tasks(files, client, tmp_path, mode, window, gate):
    from distributed import get_task_stream

    import ondavex
    from ondavex.batch import cscans

    huge = tmp_path / "huge.h5sam"
    synthetic_scan(5, nlines=37, cols=30, scanlen=128).to_h5sam(str(huge))
    size = huge.stat().st_size
    small = good(files)[0]
    with get_task_stream(client) as stream:
        report = cscans([str(huge), small], tmp_path / "out", mode=mode, window=window, gate=gate, client=client,
                        split_size=size // 4)
    assert report.ok and report.done == 2 and report.signals == 37 * 30 + 30
    blocks = [t for t in stream.data if t["key"].startswith("cscan_lines-")]
    assert len(blocks) == 4 and len([t for t in stream.data if t["key"].startswith("cscan_files-")]) == 1
    for path in (str(huge), small):
        loaded = ondavex.open(path, lazy=False)
        expected = (loaded if gate is None else loaded.gate(*gate)).cscan(mode, window=window)
        got = np.load(tmp_path / "out" / (os.path.basename(path)[:-6] + ".npy"))
        assert got.dtype == expected.dtype
        np.testing.assert_array_equal(got, expected)


@pytest.mark.timeout(CLUSTER_TIMEOUT)
@pytest.mark.parametrize("labeled", [False, True])
def test_features_of_a_huge_scan_split_into_row_blocks_equal_the_unsplit_ones(files, client, tmp_path, labeled):
    """Row-block tasks, several blocks of lines each, put together: the same part as one task
    over the file, labels merged with the other inputs' the same way."""
    import pandas as pd
    from distributed import get_task_stream

    from ondavex import _blocks
    from ondavex.batch import features

    huge = tmp_path / "in" / "huge.h5sam"
    huge.parent.mkdir()
    names = ("crack", "HEALTHY") if labeled else ()
    synthetic_scan(7, nlines=37, cols=30, scanlen=128, names=names).to_h5sam(str(huge))
    inputs = [str(huge), *good(files)]
    size = huge.stat().st_size

    def set_blocks(rows_bytes):
        _blocks.BLOCK_BYTES = rows_bytes

    client.run(set_blocks, 3 * 30 * 128)  # three lines per block: blocks inside every row-block task
    try:
        with get_task_stream(client) as stream:
            split = features(inputs, tmp_path / "split", client=client, split_size=size // 4)
    finally:
        client.run(set_blocks, _blocks.BLOCK_BYTES)
    whole = features(inputs, tmp_path / "whole", client=client)
    assert split.ok and whole.ok and split.done == whole.done == len(inputs) and split.signals == whole.signals
    assert len([t for t in stream.data if t["key"].startswith("feature_lines-")]) == 4
    pd.testing.assert_frame_equal(pd.read_parquet(tmp_path / "split"), pd.read_parquet(tmp_path / "whole"))
    split_report, whole_report = (json.loads((tmp_path / d / "_report.json").read_text()) for d in ("split", "whole"))
    assert split_report["label_names"] == whole_report["label_names"]
    assert split_report["part_labels"] == whole_report["part_labels"]


@pytest.mark.timeout(CLUSTER_TIMEOUT)
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="ASan's quarantine keeps freed blocks")
@pytest.mark.parametrize("split_size", ["1GiB", "8MiB"])
def test_a_worker_reads_a_huge_gated_scan_in_bounded_memory(files, tmp_path, split_size):
    from _ondavex import SAMHeader, SAMScan

    from ondavex import batch

    lines, cols, samples = 128, 256, 1024  # 32 MiB of signal, 32 blocks of 1 MiB
    data = np.random.default_rng(0).integers(-12, 13, size=(lines * cols, samples), dtype=np.int8)
    data[:, 100] = 90
    header = SAMHeader(scanspline=cols, nlines=lines, scanlen=samples, samplerate=250.0, tzero=0, resolution=20.0)
    SAMScan.from_data(data, header).to_h5sam(str(tmp_path / "huge.h5sam"))
    del data

    def set_blocks():
        from ondavex import _blocks

        _blocks.BLOCK_BYTES = 1 << 20

    def reset_peak():
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")

    def memory():
        fields = dict(line.split(":", 1) for line in open("/proc/self/status"))
        return {name: int(fields[name].split()[0]) << 10 for name in ("VmHWM", "VmRSS")}

    with batch.local_client(1) as c:
        c.run(set_blocks)
        batch.cscans(good(files), tmp_path / "warm", gate=(0.5, 64), client=c)  # imports and figures done once
        before = next(iter(c.run(memory).values()))
        c.run(reset_peak)
        report = batch.cscans([str(tmp_path / "huge.h5sam")], tmp_path / "out", gate=(0.5, 64), client=c,
                              split_size=split_size)
        after = next(iter(c.run(memory).values()))
    assert report.ok
    assert after["VmHWM"] - before["VmRSS"] < 16 << 20  # the scan is 32 MiB, its gated copy as much again


# ---- a result lost with its worker is computed again ----

_LOST_ONCE: set[str] = set()


def _outcomes_lost_once(names):
    """A task whose first result for a group is nothing, as when the worker holding it died."""
    key = ",".join(names)
    if key not in _LOST_ONCE:
        _LOST_ONCE.add(key)
        return None
    return [name.upper() for name in names]


def test_a_result_lost_with_its_worker_is_computed_again():
    from types import SimpleNamespace

    from distributed import Client

    from ondavex import batch
    from ondavex._batch_progress import Progress

    _LOST_ONCE.clear()
    kept = []
    groups = [[SimpleNamespace(path="a"), SimpleNamespace(path="b")], [SimpleNamespace(path="c")]]
    with Client(processes=False, n_workers=1, threads_per_worker=1, dashboard_address=None) as client:
        job = SimpleNamespace(client=client, progress=Progress(False), outcomes={})
        batch._Job._map(job, "test", groups, _outcomes_lost_once, lambda group, result: kept.append(result),
                        lambda group: [item.path for item in group])
    assert sorted(kept) == [["A", "B"], ["C"]] and not job.outcomes
