"""The inputs of a batch: patterns and URLs made absolute on the client, checked before any
work, grouped into tasks of similar size; and one wording for every damaged input."""

from __future__ import annotations

import glob
import hashlib
import os
import stat
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

from ._batch_report import FileError

_MAGIC = b"\x89HDF\r\n\x1a\n"


@dataclass(frozen=True)
class Input:
    """One input file as the workers see it: its absolute path, size and modification time."""

    path: str
    size: int
    mtime_ns: int


@dataclass(frozen=True)
class Inputs:
    """The files to process, sorted by path, and the matches that are not files."""

    files: tuple[Input, ...]
    errors: tuple[FileError, ...]

    @property
    def paths(self) -> list[str]:
        return [f.path for f in self.files]


def is_url(path: str) -> bool:
    """A path on another file system (``s3://``, ``memory://``, ...), read through fsspec."""
    return "://" in path and not path.lower().startswith("file://")


def _local(entry: str) -> str:
    """A local absolute path for ``entry`` (``file://`` URLs accepted); other URLs as they are."""
    if "://" not in entry:
        return os.path.abspath(os.path.expanduser(entry))
    if is_url(entry):
        return entry
    from urllib.parse import unquote, urlsplit

    return os.path.abspath(unquote(urlsplit(entry).path))


def _remote_matches(entry: str) -> list[tuple[str, os.stat_result | dict[str, Any] | None]]:
    """The files an fsspec URL or pattern names, with what their file system says of them."""
    try:
        import fsspec
    except ImportError:
        raise ValueError(f"{entry}: reading URLs needs fsspec (and the package of its file system)") from None
    try:
        fs, root = fsspec.core.url_to_fs(entry)
    except (ImportError, ValueError) as err:
        raise ValueError(f"{entry}: {err}") from None
    paths = sorted(fs.glob(root)) if glob.has_magic(root) else ([root] if fs.exists(root) else [])
    return [(fs.unstrip_protocol(p), fs.info(p)) for p in paths]


def resolve_inputs(entries: Sequence[Any]) -> Inputs:
    """Expand patterns (``**`` recurses), make every path absolute, sort and drop duplicates.

    ``file://`` URLs are local paths; other URLs (``s3://...``) are listed through fsspec
    when it and the file system's package are installed, and stay URLs.

    A pattern that matches nothing and a named path that does not exist are
    errors now, before any work; a folder among the matches becomes a failed
    input.
    """
    if isinstance(entries, (str, bytes, os.PathLike)):
        raise TypeError("paths must be a sequence of paths, not a single path; wrap it in a list")
    found: dict[str, os.stat_result | dict[str, Any] | None] = {}
    missing: list[str] = []
    for entry in entries:
        text = os.fspath(entry)
        if not isinstance(text, str):
            raise TypeError(f"paths must be str or os.PathLike[str], not {type(entry).__name__}")
        local = _local(text)
        if is_url(local):
            remote = _remote_matches(local)
            if not remote:
                missing.append(text)
            for path, info in remote:
                found.setdefault(path, info)
            continue
        matches = sorted(glob.glob(local, recursive=True)) if glob.has_magic(local) else [local]
        if not matches or not glob.has_magic(local) and not os.path.lexists(local):
            missing.append(text)
            continue
        for path in matches:
            try:
                found.setdefault(path, os.stat(path))
            except OSError:
                found.setdefault(path, None)
    if missing:
        raise FileNotFoundError(f"no such file or no match: {', '.join(missing)}")
    files, errors = [], []
    for path in sorted(found):
        info = found[path]
        if isinstance(info, dict):  # an fsspec file system's description
            if info.get("type") == "directory":
                errors.append(FileError(path, "IsADirectoryError", "is a folder, not a scan file"))
            else:
                files.append(Input(path, int(info.get("size") or 0), _mtime_ns(info)))
        elif info is None:
            errors.append(FileError(path, "FileNotFoundError", "cannot read the file's status (broken link?)"))
        elif stat.S_ISDIR(info.st_mode):
            errors.append(FileError(path, "IsADirectoryError", "is a folder, not a scan file"))
        else:
            files.append(Input(path, int(info.st_size), int(info.st_mtime_ns)))
    return Inputs(tuple(files), tuple(errors))


def _mtime_ns(info: dict[str, Any]) -> int:
    """Modification time of an fsspec entry, in ns (0 when the file system keeps none)."""
    value: Any = info.get("mtime", info.get("LastModified", info.get("created")))
    if hasattr(value, "timestamp"):
        value = value.timestamp()
    try:
        return int(float(value) * 1e9)
    except (TypeError, ValueError):
        return 0


def path_key(path: str) -> str:
    """A short name derived from the absolute path alone: the same in every run and input order."""
    return hashlib.sha1(path.encode("utf-8", "surrogateescape")).hexdigest()[:10]


def stem(path: str) -> str:
    return os.path.basename(path).removesuffix(".h5sam")


def group_by_bytes(files: Sequence[Input], target_bytes: int, min_groups: int) -> list[list[Input]]:
    """Consecutive groups of files of about ``target_bytes`` each, at least ``min_groups`` when
    there are that many files, so that each task carries enough work to be worth its overhead
    and every worker still gets some."""
    if not files:
        return []
    total = sum(max(f.size, 1) for f in files)
    target = max(1, min(target_bytes, -(-total // max(1, min(min_groups, len(files))))))
    groups: list[list[Input]] = [[]]
    filled = 0
    for f in files:
        if groups[-1] and filled + f.size > target:
            groups.append([])
            filled = 0
        groups[-1].append(f)
        filled += max(f.size, 1)
    return groups


def input_error(path: str, exc: BaseException) -> FileError:
    """The failure of one input, worded the same way by every job: the cause read from the file
    itself when it is empty, not HDF5 or cut short, else the exception as raised."""
    if is_url(path):
        return FileError.from_exception(path, exc)
    if isinstance(exc, (OSError, RuntimeError)) and not isinstance(exc, (FileNotFoundError, PermissionError,
                                                                          IsADirectoryError)):
        problem = damage(path)
        if problem:
            return FileError(path, "OSError", problem)
        return FileError(path, "OSError", str(exc) or type(exc).__name__)
    return FileError.from_exception(path, exc)


def damage(path: str) -> str | None:
    """What is wrong with a local file that is empty, not HDF5 or cut short; None otherwise."""
    try:
        size = os.path.getsize(path)
        with open(path, "rb") as f:
            head = f.read(64)
    except OSError:
        return None
    if size == 0:
        return "empty file (0 bytes)"
    if not head.startswith(_MAGIC):
        return "not an HDF5 file (no HDF5 signature at its start)"
    end = _end_of_file(head)
    if end is not None and end > size:
        return f"truncated file: {size} of {end} bytes"
    return None


def _end_of_file(head: bytes) -> int | None:
    """The file size the HDF5 superblock records (8-byte addresses only)."""
    version = head[8] if len(head) > 8 else -1
    offsets = {0: (13, 40), 1: (13, 44), 2: (9, 28), 3: (9, 28)}.get(version)
    if offsets is None or len(head) < offsets[1] + 8 or head[offsets[0]] != 8:
        return None
    base = int.from_bytes(head[offsets[1] - 16 if version < 2 else 12: (offsets[1] - 8 if version < 2 else 20)],
                          "little")
    return base + int.from_bytes(head[offsets[1]: offsets[1] + 8], "little")
