"""What the public layer checks of a file before the backend reads it, and
how the backend's complaints about a file's content reach the user: as
OSError naming the file, whatever the type the backend raised."""

from __future__ import annotations

import os
from collections.abc import Iterator
from contextlib import contextmanager

from ._paths import as_path, check_readable

# HDF5 looks for its signature at 0, 512, 1024, 2048, ... (after a user block).
_HDF5_SIGNATURE = b"\x89HDF\r\n\x1a\n"
_FIRST_USER_BLOCK = 512


def is_hdf5(path: str) -> bool:
    with open(path, "rb") as file:
        size = os.fstat(file.fileno()).st_size
        offset = 0
        while offset + len(_HDF5_SIGNATURE) <= size:
            file.seek(offset)
            if file.read(len(_HDF5_SIGNATURE)) == _HDF5_SIGNATURE:
                return True
            offset = _FIRST_USER_BLOCK if offset == 0 else 2 * offset
    return False


def require_hdf5(path: str) -> None:
    """OSError "PATH: not an HDF5 file" for a file the backend could only fail on."""
    if not is_hdf5(path):
        raise OSError(f"{path}: not an HDF5 file")


# What each reader reads, for the hint when a file goes to the wrong one.
_READERS = {".h5sam": ("scan", "ondavex.open"), ".h5samd": ("dataset", "ondavex.Dataset.load")}


def check_file(path: object, extension: str) -> str:
    """The path of a readable HDF5 file whose name ends in `extension`.

    A name of the other kind is refused before the file is touched, naming
    the reader to use; then the usual OSError subclasses for paths that
    cannot be read, ValueError for other names, OSError for files that are
    not HDF5.
    """
    text = as_path(path)
    for other, (kind, reader) in _READERS.items():
        if other != extension and text.endswith(other):
            raise ValueError(f"{text} is a {kind} file: use {reader}")
    check_readable(text)
    if not text.endswith(extension):
        kind, reader = _READERS[extension]
        raise ValueError(f"File format not supported: {text}: the name must end in {extension} "
                         f"({reader} reads {kind} files)")
    require_hdf5(text)
    return text


def _named(path: str, err: BaseException) -> str:
    message = str(err) or type(err).__name__
    return message if path in message or os.path.basename(path) in message else f"{path}: {message}"


@contextmanager
def reading(path: str) -> Iterator[None]:
    """Turn the backend's errors while reading `path` into OSError (MemoryError
    stays one) with the file's name in the message."""
    try:
        yield
    except OSError as err:
        if str(err) and _named(path, err) != str(err):
            raise type(err)(_named(path, err)) from err
        raise
    except MemoryError as err:
        raise MemoryError(f"{_named(path, err)} (reading the file needs more memory than there is)") from err
    except (RuntimeError, ValueError, OverflowError, IndexError, KeyError, TypeError) as err:
        # UnicodeDecodeError is a ValueError: text in the file that is not UTF-8.
        raise OSError(_named(path, err)) from err
