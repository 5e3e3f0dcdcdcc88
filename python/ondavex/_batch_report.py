"""Records of a batch: per-file failures, per-file outcomes and the report of the whole run."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

# Exit statuses of ``ondavex batch``.
EXIT_OK = 0
EXIT_RUN_FAILED = 1
EXIT_INPUTS_FAILED = 3
EXIT_INTERRUPTED = 130


@dataclass(frozen=True)
class FileError:
    """A file the batch could not process.

    Attributes
    ----------
    path : str
        The file, as an absolute path.
    type : str
        Name of the exception class, e.g. ``"OSError"``.
    message : str
        The exception's message.
    """

    path: str
    type: str
    message: str

    @classmethod
    def from_exception(cls, path: str, exc: BaseException) -> FileError:
        return cls(path, type(exc).__name__, one_line(exc))

    def __str__(self) -> str:
        return f"{self.path}: {self.type}: {self.message}"


def one_line(exc: BaseException, limit: int = 300) -> str:
    """The first line of an exception's message, shortened: never a page of task keys."""
    text = str(exc).strip().splitlines()[0] if str(exc).strip() else type(exc).__name__
    return text if len(text) <= limit else text[: limit - 3] + "..."


@dataclass(frozen=True)
class Outcome:
    """What one file's work did: A-scans processed, files written (relative to the run
    folder), or why it failed."""

    path: str
    signals: int = 0
    outputs: tuple[str, ...] = ()
    error: FileError | None = None
    reused: bool = False


@dataclass(frozen=True)
class BatchReport:
    """Summary of a batch run; the same facts as the run folder's ``_report.json``.

    Attributes
    ----------
    task : str
        ``"features"``, ``"cscan"`` or ``"convert"``.
    paths : tuple of str
        Every input file (absolute, sorted), including those that failed.
    errors : tuple of FileError
        The files that failed; the others were done (or are ``missing``).
    signals : int
        A-scans processed in the files that were done.
    seconds : float
        Wall-clock time of the work, without preparation and cluster start.
    outputs : tuple of str
        Files written, absolute paths in the published folder.
    status : str
        ``"complete"``, ``"partial"`` (published with ``missing`` inputs) or ``"failed"``.
    missing : tuple of str
        Inputs the run did not get to (a partial run).
    folder : str
        The output folder.
    reused : int
        Files whose outputs were taken over from the previous run (``resume``).
    timings : dict
        Seconds spent preparing, starting the cluster, working and in total.
    cause : str
        Why a run failed; empty otherwise.
    """

    task: str
    paths: tuple[str, ...]
    errors: tuple[FileError, ...]
    signals: int
    seconds: float
    outputs: tuple[str, ...]
    status: str = "complete"
    missing: tuple[str, ...] = ()
    folder: str = ""
    reused: int = 0
    timings: dict[str, float] = field(default_factory=dict)
    cause: str = ""

    @property
    def ok(self) -> bool:
        """True when the run completed and no file failed."""
        return not self.errors and self.status == "complete"

    @property
    def done(self) -> int:
        """Number of files processed (or reused)."""
        return len(self.paths) - len(self.errors) - len(self.missing)

    @property
    def exit_status(self) -> int:
        """0 all done, 3 some inputs failed, 1 the run failed or is partial."""
        if self.status != "complete":
            return EXIT_RUN_FAILED
        return EXIT_INPUTS_FAILED if self.errors else EXIT_OK

    def summary(self) -> str:
        """One line: files, A-scans, failures and throughput (work time only)."""
        rate = (self.done - self.reused) / self.seconds if self.seconds > 0 else float("inf")
        extra = f", {self.reused} reused" if self.reused else ""
        extra += f", {len(self.missing)} missing ({self.status})" if self.missing or self.status != "complete" else ""
        return (
            f"{self.task}: {self.done}/{len(self.paths)} files, {self.signals} A-scans, "
            f"{len(self.errors)} failed{extra}, {self.seconds:.1f} s ({rate:.2f} files/s)"
        )

    def to_dict(self) -> dict[str, Any]:
        return {
            "job": self.task,
            "status": self.status,
            "cause": self.cause,
            "folder": self.folder,
            "inputs": len(self.paths),
            "done": self.done,
            "reused": self.reused,
            "signals": self.signals,
            "failures": [{"path": e.path, "type": e.type, "message": e.message} for e in self.errors],
            "missing": list(self.missing),
            "outputs": list(self.outputs),
            "timings": dict(self.timings),
        }


class BatchRunError(RuntimeError):
    """The run itself failed (cluster, scheduler, output folder), not one of its inputs.

    ``report`` holds what is known of the run (status ``"failed"``, or ``"partial"``
    when it was published with the inputs it did not get to listed as missing).
    """

    def __init__(self, message: str, report: BatchReport | None = None) -> None:
        super().__init__(message)
        self.report = report
