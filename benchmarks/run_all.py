"""Runs every benchmark script in this folder, one after the other, then prints their
comparisons with a peer as one table (and the threads' missed aims).

Run: .venv/bin/python benchmarks/run_all.py
"""

import pathlib
import subprocess
import sys

here = pathlib.Path(__file__).resolve().parent
COMPARISON_HEADER = "| case | ours (ms) | peer | peer (ms) | speed-up |"


def run(script: pathlib.Path) -> list[str]:
    """Runs one script, echoing its output; returns the lines it printed."""
    lines = []
    with subprocess.Popen([sys.executable, str(script)], stdout=subprocess.PIPE, text=True) as process:
        assert process.stdout is not None
        for line in process.stdout:
            print(line, end="", flush=True)
            lines.append(line.rstrip("\n"))
    if process.returncode != 0:
        raise SystemExit(f"{script.name} failed with exit status {process.returncode}")
    return lines


def comparison_rows(lines: list[str]) -> list[tuple[str, str]]:
    """(title, row) for every row of a comparison table in a script's output."""
    rows, title, inside = [], "", False
    for line in lines:
        if line.startswith("### "):
            title, inside = line[4:], False
        elif line == COMPARISON_HEADER:
            inside = True
        elif inside and line.startswith("|") and not line.startswith("|---"):
            rows.append((title, line))
        elif not line.startswith("|"):
            inside = False
    return rows


def main() -> None:
    rows, notes = [], []
    for script in sorted(here.glob("bench_*.py")):
        print(f"== {script.name}", flush=True)
        lines = run(script)
        rows += comparison_rows(lines)
        notes += [f"{script.name}: {line.strip()}" for line in lines
                  if line.lstrip().startswith(("aims missed", "quiet,", "two at once", "cells below 1x"))]
    print("\n## Every comparison with a peer\n")
    print("| table | case | ours (ms) | peer | peer (ms) | speed-up |")
    print("|---|---|---:|---|---:|---:|")
    for title, row in rows:
        print(f"| {title} {row}")
    if notes:
        print()
        print("\n".join(notes))


if __name__ == "__main__":
    main()
