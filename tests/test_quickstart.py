"""The README's quickstart runs on a small grid and finds the planted defect."""

import json
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]


def test_quickstart_labels_the_planted_delamination(tmp_path):
    done = subprocess.run([sys.executable, str(ROOT / "examples" / "quickstart.py"), "--size", "32",
                           "--out", str(tmp_path)], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    summary = json.loads((tmp_path / "summary.json").read_text())
    assert summary["intersection_over_union"] > 0.9
    planted, labelled = summary["planted_area_mm2"], summary["labelled_area_mm2"]
    assert abs(labelled - planted) <= 0.1 * planted
    assert summary["gate"]["missed"] == 0
    assert 40 <= summary["surface_echo_peak_mhz"] <= 60
    assert summary["dataset"]["streamed_equals_in_memory"]
    assert summary["dataset"]["rows"] == 2 * 32 * 32
    for name in summary["pictures"]:
        assert (tmp_path / name).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert "Summary" in done.stdout
