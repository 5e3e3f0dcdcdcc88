"""Shared check: a file is refused by each of its readers in one error that
names the operation and the file, then says what is wrong."""

import pytest

from _ondavex import SAMDataset, SAMScan, io

# (reader, the operation its messages name)
SCAN_READERS = [(io.read_h5sam, "read_h5sam"), (SAMScan, "read_h5sam"),
                (lambda p: SAMScan(p, mmap=True), "read_h5sam_lazy")]
DATASET_READERS = [(SAMDataset.load, "read_h5samd"), (io.read_h5samd, "read_h5samd")]


def check_refused(path, message, readers, error=RuntimeError, whole=True):
    """Each reader raises `error` reading `path`, with the message
    "operation(path): " + `message` (or beginning so when not `whole`)."""
    for read, operation in readers:
        with pytest.raises(error) as info:
            read(path)
        expected = f"{operation}({path}): {message}"
        text = str(info.value)
        assert text == expected if whole else text.startswith(expected), text
