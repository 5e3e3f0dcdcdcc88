"""The package and the quickstart type-check with the shipped stubs."""

import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
TARGETS = ["python/ondavex", "examples/quickstart.py"]
BIN = pathlib.Path(sys.executable).parent


@pytest.mark.parametrize("checker", [
    [str(BIN / "mypy"), "--cache-dir", "build/mypy-cache"],
    [str(BIN / "pyright")],
], ids=["mypy", "pyright"])
def test_type_checkers_pass(checker):
    if not pathlib.Path(checker[0]).exists():
        pytest.skip(f"{pathlib.Path(checker[0]).name} is not installed")
    done = subprocess.run(checker + TARGETS, cwd=ROOT, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
