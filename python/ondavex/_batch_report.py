"""Records of a batch: per-file failures, per-file outcomes and the report of the whole run."""

from __future__ import annotations

from dataclasses import dataclass


@dataclass(frozen=True)
class FileError:
    """A file the batch could not process.

    Attributes
    ----------
    path : str
        The file, as given.
    type : str
        Name of the exception class, e.g. ``"RuntimeError"``.
    message : str
        The exception's message.
    """

    path: str
    type: str
    message: str

    @classmethod
    def from_exception(cls, path: str, exc: BaseException) -> FileError:
        return cls(path, type(exc).__name__, str(exc))

    def __str__(self) -> str:
        return f"{self.path}: {self.type}: {self.message}"


@dataclass(frozen=True)
class Outcome:
    """What one per-file task did: A-scans processed, files written, or why it failed."""

    path: str
    signals: int = 0
    outputs: tuple[str, ...] = ()
    error: FileError | None = None


@dataclass(frozen=True)
class BatchReport:
    """Summary of a batch run.

    Attributes
    ----------
    task : str
        ``"features"``, ``"cscan"`` or ``"convert"``.
    paths : tuple of str
        Every input file, in input order.
    errors : tuple of FileError
        The files that failed, in input order; the others were done.
    signals : int
        A-scans processed in the files that were done.
    seconds : float
        Wall-clock time of the run.
    outputs : tuple of str
        Files written (Parquet parts, C-scans, shards and the index).
    """

    task: str
    paths: tuple[str, ...]
    errors: tuple[FileError, ...]
    signals: int
    seconds: float
    outputs: tuple[str, ...]

    @property
    def ok(self) -> bool:
        """True when no file failed."""
        return not self.errors

    @property
    def done(self) -> int:
        """Number of files processed."""
        return len(self.paths) - len(self.errors)

    def summary(self) -> str:
        """One line: files, A-scans, failures and throughput."""
        rate = self.done / self.seconds if self.seconds > 0 else float("inf")
        return (
            f"{self.task}: {self.done}/{len(self.paths)} files, {self.signals} A-scans, "
            f"{len(self.errors)} failed, {self.seconds:.1f} s ({rate:.2f} files/s)"
        )

    @classmethod
    def from_outcomes(cls, task: str, outcomes: list[Outcome], seconds: float, extra_outputs: tuple[str, ...] = ()) -> BatchReport:
        return cls(
            task=task,
            paths=tuple(o.path for o in outcomes),
            errors=tuple(o.error for o in outcomes if o.error is not None),
            signals=sum(o.signals for o in outcomes if o.error is None),
            seconds=seconds,
            outputs=tuple(out for o in outcomes if o.error is None for out in o.outputs) + extra_outputs,
        )
