"""The run folder: every job writes into a fresh hidden folder next to its target and
publishes it with a rename only at the end, so the target always holds one whole run (or
nothing), never a mix. A lock file next to the target keeps a second job out."""

from __future__ import annotations

import contextlib
import errno
import json
import os
import shutil
import socket
import sys
import time
from typing import Any

from ._batch_inputs import Input, Inputs
from ._batch_report import BatchReport, Outcome

REPORT_NAME = "_report.json"
SUCCESS_NAME = "_SUCCESS"
PARTIAL_NAME = "_PARTIAL"
REPORT_FORMAT = "ondavex-batch-report"
REPORT_VERSION = 1
# A lock file left empty (its writer died between creating and filling it) is stale after this.
_EMPTY_LOCK_SECONDS = 30.0


class OutputLockedError(RuntimeError):
    """The output folder is being written by another job."""


def versions() -> dict[str, str]:
    from importlib.metadata import PackageNotFoundError, version

    found = {"python": sys.version.split()[0]}
    for name in ("ondavex", "numpy", "dask", "distributed", "pandas", "pyarrow", "h5py"):
        try:
            found[name] = version(name)
        except PackageNotFoundError:
            module = sys.modules.get(name)
            found[name] = str(getattr(module, "__version__", "unknown"))
    return found


def _pid_alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def process_start(pid: int) -> int | None:
    """When the process ``pid`` started, in clock ticks since boot (None when unknown): with
    the boot id it tells the lock's owner from a later process that got the same pid."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read()
        # The name in parentheses may hold spaces; field 22 is the 20th after it.
        return int(stat[stat.rindex(b")") + 2:].split()[19])
    except (OSError, ValueError, IndexError):
        return None


def boot_id() -> str | None:
    try:
        with open("/proc/sys/kernel/random/boot_id", encoding="ascii") as f:
            return f.read().strip() or None
    except OSError:
        return None


def _owner_gone(holder: dict[str, Any]) -> bool:
    """Whether the process that wrote a lock on this machine is gone: its pid is free, or it
    belongs to another process now (another start time, or the machine was restarted)."""
    pid = int(holder.get("pid", 0))
    if not _pid_alive(pid):
        return True
    boot = holder.get("boot")
    if boot is not None and boot_id() not in (None, boot):
        return True
    start = holder.get("start")
    return start is not None and process_start(pid) not in (None, start)


def _normal(value: Any) -> Any:
    """Parameters as they read back from JSON (tuples become lists)."""
    return json.loads(json.dumps(value))


def check_target(out: Any, job: str) -> str:
    """The absolute output folder, refused now (before any work) when it cannot be ours."""
    target: str = os.path.abspath(os.path.expanduser(os.fspath(out)))
    parent = os.path.dirname(target)
    if not os.path.basename(target):
        raise ValueError(f"{out!r} is not a usable output folder")
    try:
        os.makedirs(parent, exist_ok=True)
    except OSError as err:
        raise type(err)(err.errno, f"cannot create the output's folder: {err.strerror}", parent) from None
    if not os.access(parent, os.W_OK | os.X_OK):
        raise PermissionError(errno.EACCES, "the output's parent folder is not writable", parent)
    if os.path.lexists(target):
        if not os.path.isdir(target):
            raise FileExistsError(f"{target} exists and is not a folder")
        previous = _read_report(target)
        if previous is None and os.listdir(target):
            raise FileExistsError(f"{target} holds files other than a batch output; choose a new folder")
        if previous is not None and previous.get("job") != job:
            raise FileExistsError(f"{target} holds a {previous.get('job')} output, not {job}; choose another folder")
    return target


def _read_report(folder: str) -> dict[str, Any] | None:
    try:
        with open(os.path.join(folder, REPORT_NAME), encoding="utf-8") as f:
            document: dict[str, Any] = json.load(f)
    except (OSError, ValueError):
        return None
    return document if document.get("format") == REPORT_FORMAT else None


class RunFolder:
    """Lock, fresh folder, resume and publication of one job's output."""

    def __init__(self, target: str, job: str, parameters: dict[str, Any], *, partial: bool, resume: bool) -> None:
        self.target = target
        self.job = job
        self.parameters = _normal(parameters)
        self.partial = partial
        self.resume = resume
        parent, name = os.path.split(target)
        self._hidden = os.path.join(parent, "." + name)
        self.lock_path = self._hidden + ".lock"
        tag = f"{socket.gethostname()}-{os.getpid()}-{time.time_ns():x}"
        self.folder = f"{self._hidden}.run-{tag}"
        # Tasks write here; an output enters the run folder only once the client has recorded
        # it, so a task still running when a run stops cannot add to what gets published.
        self.incoming = os.path.join(self.folder, ".incoming")
        self._old = f"{self._hidden}.old-{tag}"
        self._owned = False
        self.published = False
        self.previous: dict[str, Any] | None = None
        self._previous_files: dict[str, dict[str, Any]] = {}

    def accept(self, name: str) -> None:
        """Move the output ``name`` that a task wrote from the incoming folder into the run."""
        os.replace(os.path.join(self.incoming, name), self.path(name))

    # -- lock ---------------------------------------------------------------

    def __enter__(self) -> RunFolder:
        self._lock()
        try:
            self._recover()
            if self.resume:
                self._load_previous()
            os.mkdir(self.folder)
            os.mkdir(self.incoming)
        except BaseException:
            self._unlock()
            raise
        return self

    def __exit__(self, *exc: object) -> None:
        try:
            if not self.published:
                shutil.rmtree(self.folder, ignore_errors=True)
        finally:
            self._unlock()

    def _lock(self) -> None:
        owner = {"host": socket.gethostname(), "pid": os.getpid(), "start": process_start(os.getpid()),
                 "boot": boot_id(), "job": self.job,
                 "started": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())}
        for _ in range(2):
            try:
                fd = os.open(self.lock_path, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644)
            except FileExistsError:
                if self._stale_lock():
                    try:
                        os.remove(self.lock_path)
                    except FileNotFoundError:
                        pass
                    continue
                raise
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                json.dump(owner, f)
            self._owned = True
            self._owner = owner
            return
        raise OutputLockedError(f"cannot take the lock {self.lock_path}")

    def _stale_lock(self) -> bool:
        try:
            with open(self.lock_path, encoding="utf-8") as f:
                text = f.read()
            age = time.time() - os.path.getmtime(self.lock_path)
        except FileNotFoundError:
            return True
        try:
            holder = json.loads(text)
        except ValueError:
            if age > _EMPTY_LOCK_SECONDS:
                return True
            raise OutputLockedError(f"{self.target} is being written by another job (lock {self.lock_path})") from None
        host, pid = holder.get("host"), int(holder.get("pid", 0))
        if host == socket.gethostname() and _owner_gone(holder):
            return True
        hint = "" if host == socket.gethostname() else "; if that job is gone, remove the lock file"
        raise OutputLockedError(
            f"{self.target} is being written by another job ({holder.get('job')}, pid {pid} on {host}, "
            f"since {holder.get('started')}): lock {self.lock_path}{hint}"
        )

    def _unlock(self) -> None:
        if not self._owned:
            return
        self._owned = False
        try:
            with open(self.lock_path, encoding="utf-8") as f:
                mine = json.load(f) == self._owner
        except (OSError, ValueError):
            mine = False
        if mine:
            os.remove(self.lock_path)

    def _recover(self) -> None:
        """Under the lock: put back an output a crash left moved aside, remove stale temporaries."""
        parent = os.path.dirname(self.target)
        prefix = os.path.basename(self._hidden)
        leftovers = sorted(e for e in os.listdir(parent) if e.startswith(prefix + ".run-") or e.startswith(prefix + ".old-"))
        for entry in leftovers:
            path = os.path.join(parent, entry)
            if entry.startswith(prefix + ".old-") and not os.path.lexists(self.target):
                os.rename(path, self.target)
            else:
                shutil.rmtree(path, ignore_errors=True)

    # -- resume -------------------------------------------------------------

    def _load_previous(self) -> None:
        previous = _read_report(self.target) if os.path.isdir(self.target) else None
        if previous is None:
            return
        if previous.get("parameters") != self.parameters:
            raise ValueError(
                f"cannot resume {self.target}: it was made with other parameters "
                f"({previous.get('parameters')} against {self.parameters}); choose a new folder or drop resume"
            )
        self.previous = previous
        self._previous_files = {f["path"]: f for f in previous.get("files", []) if f.get("status") == "done"}

    def reuse(self, item: Input, outputs: tuple[str, ...]) -> Outcome | None:
        """Take over ``item``'s outputs from the previous run when they are complete and the
        file is unchanged; None when it has to be processed."""
        old = self._previous_files.get(item.path)
        if old is None or (old.get("size"), old.get("mtime_ns")) != (item.size, item.mtime_ns):
            return None
        if tuple(old.get("outputs", ())) != outputs:
            return None
        if not all(self.take_over(name) for name in outputs):
            return None
        return Outcome(item.path, signals=int(old.get("signals", 0)), outputs=outputs, reused=True)

    def take_over(self, name: str) -> bool:
        """Link the previous run's output ``name`` into this run's folder."""
        source, destination = os.path.join(self.target, name), os.path.join(self.folder, name)
        if not os.path.isfile(source):
            return False
        if os.path.lexists(destination):
            return True
        try:
            os.link(source, destination)
        except OSError:
            shutil.copy2(source, destination)
        return True

    # -- publication --------------------------------------------------------

    def path(self, name: str) -> str:
        return os.path.join(self.folder, name)

    def publish(self, report: BatchReport, inputs: Inputs, outcomes: list[Outcome],
                extra: dict[str, Any] | None = None) -> None:
        """Write the report, then the marker, then swap the run folder in for the target."""
        shutil.rmtree(self.incoming, ignore_errors=True)
        by_path = {o.path: o for o in outcomes}
        missing = set(report.missing)
        files = []
        for item in inputs.files:
            o = by_path.get(item.path)
            entry: dict[str, Any] = {"path": item.path, "size": item.size, "mtime_ns": item.mtime_ns}
            if item.path in missing or o is None:
                entry["status"] = "missing"
            elif o.error is not None:
                entry.update(status="failed", type=o.error.type, message=o.error.message)
            else:
                entry.update(status="done", signals=o.signals, outputs=list(o.outputs), reused=o.reused)
            files.append(entry)
        for error in inputs.errors:
            files.append({"path": error.path, "status": "failed", "type": error.type, "message": error.message})
        document = {
            "format": REPORT_FORMAT,
            "version": REPORT_VERSION,
            **report.to_dict(),
            "parameters": self.parameters,
            "versions": versions(),
            "host": socket.gethostname(),
            "pid": os.getpid(),
            **(extra or {}),
            "files": files,
        }
        with open(self.path(REPORT_NAME), "w", encoding="utf-8") as f:
            json.dump(document, f, indent=1)
            f.write("\n")
        marker = SUCCESS_NAME if report.status == "complete" else PARTIAL_NAME
        with open(self.path(marker), "w", encoding="utf-8") as f:
            json.dump({"status": report.status, "missing": list(report.missing)}, f)
            f.write("\n")
        moved = False
        if os.path.lexists(self.target):
            os.rename(self.target, self._old)
            moved = True
        os.rename(self.folder, self.target)
        self.published = True
        if moved:
            shutil.rmtree(self._old, ignore_errors=True)


def write_report_json(path: str, report: BatchReport, parameters: dict[str, Any]) -> None:
    """The run report also at a path of the caller's choice (``--report-json``), even for a failed run."""
    document = {"format": REPORT_FORMAT, "version": REPORT_VERSION, **report.to_dict(),
                "parameters": _normal(parameters), "versions": versions()}
    partial = path + ".partial"
    try:
        with open(partial, "w", encoding="utf-8") as f:
            json.dump(document, f, indent=1)
            f.write("\n")
        os.replace(partial, path)
    except BaseException:  # a second Ctrl-C included: leave no half-written report behind
        with contextlib.suppress(OSError):
            os.remove(partial)
        raise
