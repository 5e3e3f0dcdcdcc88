"""Path arguments: accepted types and the checks that run before the backend
sees a path, so that users get the usual OSError subclasses with errno text
instead of an HDF5 failure."""

from __future__ import annotations

import errno
import os
import stat
from collections.abc import Callable
from typing import Any, Union

PathLike = Union[str, "os.PathLike[str]"]


def as_path(path: object, what: str = "path") -> str:
    """The path as a str; TypeError for anything but str or os.PathLike[str]."""
    if isinstance(path, (str, os.PathLike)):
        text = os.fspath(path)
        if isinstance(text, str):
            return text
    raise TypeError(f"{what} must be str or os.PathLike[str], not {type(path).__name__}")


def check_readable(path: object) -> str:
    """Raise FileNotFoundError, IsADirectoryError or PermissionError as open()
    would, and OSError for anything but a regular file."""
    text = as_path(path)
    # Opening is the only reliable test: it honours ACLs, mounts and root.
    # Without O_NONBLOCK, opening a FIFO waits for a writer forever.
    fd = os.open(text, os.O_RDONLY | os.O_NONBLOCK)
    try:
        mode = os.fstat(fd).st_mode
    finally:
        os.close(fd)
    if stat.S_ISDIR(mode):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), text)
    if not stat.S_ISREG(mode):
        raise OSError(f"{text}: not a regular file")
    return text


def check_writable(path: object) -> str:
    """Raise IsADirectoryError, FileNotFoundError (missing folder) or PermissionError."""
    text = as_path(path)
    if os.path.isdir(text):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), text)
    folder = os.path.dirname(os.path.abspath(text))
    if not os.path.isdir(folder):
        raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), folder)
    if not os.access(folder, os.W_OK):
        raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), folder)
    return text


def write_atomically(path: str, write: Callable[[str], Any]) -> None:
    """write(partial) to a temporary name beside `path` (same extension, for
    writers that go by it), renamed over `path` once complete: an error or
    Ctrl-C leaves `path` as it was and no temporary behind."""
    folder, name = os.path.split(path)
    root, extension = os.path.splitext(name)
    partial = os.path.join(folder, f".{root}.ondavex-tmp.{os.getpid()}{extension}")
    try:
        write(partial)
        os.replace(partial, path)
    finally:
        if os.path.exists(partial):
            os.remove(partial)
