"""Every snippet of the README runs as written.

The Python blocks run in README order in one scratch folder, then the shell
blocks made only of ``ondavex`` commands run in the same folder (they read
what the Python blocks wrote). A block after a ``<!-- readme-test: skip
(reason) -->`` line is only compiled (Python) or left out (shell): it needs
a cluster, a network or a folder of scans. Shell blocks of other programs
(set-up, benchmarks, the fuzzer) are not run here.
"""

import os
import pathlib
import re
import stat
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
BLOCK = re.compile(r"(<!-- readme-test: skip[^\n]*-->\n)?```(\w+)\n(.*?)^```", re.S | re.M)


def blocks():
    """(language, code, skipped) of every fenced block, in order."""
    return [(m.group(2), m.group(3), m.group(1) is not None)
            for m in BLOCK.finditer((ROOT / "README.md").read_text())]


def commands(code):
    return [line.strip() for line in code.splitlines() if line.strip() and not line.strip().startswith("#")]


def is_ondavex_block(language, code):
    return language == "bash" and all(line.startswith("ondavex ") for line in commands(code))


def test_the_readme_has_blocks_of_every_kind():
    found = blocks()
    assert any(lang == "python" and not skipped for lang, _, skipped in found)
    assert any(is_ondavex_block(lang, code) and not skipped for lang, code, skipped in found)
    assert any(skipped for _, _, skipped in found)


@pytest.mark.parametrize("code", [code for lang, code, skipped in blocks() if lang == "python" and skipped])
def test_skipped_python_blocks_compile(code):
    compile(code, "README.md", "exec")


def test_readme_snippets_run_as_written(tmp_path):
    pytest.importorskip("matplotlib")
    work = tmp_path / "work"
    work.mkdir()
    shim = tmp_path / "bin" / "ondavex"  # this interpreter's ondavex, whatever is installed
    shim.parent.mkdir()
    shim.write_text(f'#!/bin/sh\nexec "{sys.executable}" -m ondavex "$@"\n')
    shim.chmod(shim.stat().st_mode | stat.S_IXUSR)
    env = {**os.environ, "MPLBACKEND": "Agg", "PATH": f"{shim.parent}{os.pathsep}{os.environ['PATH']}"}
    found = blocks()
    runs = [([sys.executable, "-c", code], code) for lang, code, skipped in found if not skipped and lang == "python"]
    runs += [(["bash", "-e", "-c", code], code)
             for lang, code, skipped in found if not skipped and is_ondavex_block(lang, code)]
    for argv, code in runs:
        done = subprocess.run(argv, cwd=work, env=env, capture_output=True, text=True, timeout=600)
        assert done.returncode == 0, f"{code}\n{done.stdout}\n{done.stderr}"
        assert "Warning" not in done.stdout and "Traceback" not in done.stderr
    for made in ("part_a.h5sam", "part_a_gated.h5sam", "parts.h5samd", "part_a.png", "ascan.png"):
        assert (work / made).stat().st_size > 0
