"""Quickstart: find a delamination in a synthetic SAM acquisition with ondavex.

A 128 x 128 grid (50 um step), 1024 samples per A-scan at 250 MHz. Every
A-scan holds a surface echo from a slightly tilted part, an interface echo
600 ns later and noise; inside a planted patch the interface is delaminated,
so its echo is stronger and inverted (reflection at a solid/air boundary).

The script writes the scan, reopens it lazily, gates every A-scan on its
surface echo, cuts the interface window, compares C-scans before and after
gating, maps the surface's time of flight and depth, compares the striped
absmax image of the tilted surface with its envelope image, separates the
delamination by the polarity of the interface echo, makes a frequency
C-scan, labels the patch and measures it (area, contrast, SNR) against the
planted one. It then pools two such parts into a
learning dataset, saves it, builds the same dataset from the files with the
streaming converter, reloads and compares them. Pictures go into the output
folder.

    python examples/quickstart.py [--size 128] [--out quickstart-output]
"""

from __future__ import annotations

import argparse
import json
import pathlib
import time
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from typing import Any

import numpy as np
import numpy.typing as npt

import ondavex

SAMPLERATE_MHZ = 250.0
SCANLEN = 1024
STEP_UM = 50.0
CENTRE_MHZ = 50.0  # transducer centre frequency
SURFACE_NS = 400.0  # surface echo at the first corner
LAYER_NS = 600.0  # two-way travel time from the surface to the interface

timings: dict[str, float] = {}


@contextmanager
def timed(step: str) -> Iterator[None]:
    start = time.perf_counter()
    yield
    timings[step] = time.perf_counter() - start


def pulse(t_ns: np.ndarray, at_ns: np.ndarray) -> np.ndarray:
    """A Gaussian-windowed 50 MHz tone burst centred on `at_ns`."""
    dt = t_ns - at_ns
    burst: np.ndarray = np.exp(-0.5 * (dt / 12.0) ** 2) * np.cos(2 * np.pi * CENTRE_MHZ * 1e-3 * dt)
    return burst


def patch_mask(size: int, centre: tuple[float, float], radii: tuple[float, float]) -> npt.NDArray[np.bool_]:
    """An elliptic patch on a size x size grid, given in fractions of the grid."""
    lines, cols = np.mgrid[0:size, 0:size] / size
    inside = ((lines - centre[0]) / radii[0]) ** 2 + ((cols - centre[1]) / radii[1]) ** 2 <= 1.0
    return np.asarray(inside, dtype=np.bool_)


def synthetic_cube(size: int, defect: npt.NDArray[np.bool_], seed: int) -> npt.NDArray[np.int8]:
    """(size, size, SCANLEN) int8 counts: tilted surface, interface, delamination, noise."""
    rng = np.random.default_rng(seed)
    t = np.arange(SCANLEN) / SAMPLERATE_MHZ * 1000.0
    cube = np.empty((size, size, SCANLEN), np.int8)
    tilt_x, tilt_y = 160.0 / size, 60.0 / size  # ns per position: 160 ns and 60 ns over the part
    for line in range(size):  # one line at a time keeps the float work small
        surface = SURFACE_NS + tilt_x * np.arange(size) + tilt_y * line
        interface_gain = np.where(defect[line], -95.0, 30.0)  # delaminated: stronger and inverted
        signal = 100.0 * pulse(t[None, :], surface[:, None])
        signal += interface_gain[:, None] * pulse(t[None, :], surface[:, None] + LAYER_NS)
        signal += rng.normal(0.0, 3.0, signal.shape)
        cube[line] = np.clip(np.rint(signal), -128, 127).astype(np.int8)
    return cube


def make_scan(size: int, defect: npt.NDArray[np.bool_], seed: int, cellid: str) -> ondavex.Scan:
    return ondavex.Scan.from_array(synthetic_cube(size, defect, seed), SAMPLERATE_MHZ,
                                   resolution=STEP_UM, mode="echo", cellid=cellid)


def save_pictures(out: pathlib.Path, scan: ondavex.Scan, gated: ondavex.Scan, before: npt.ArrayLike,
                  after: npt.ArrayLike, spectrum: tuple[npt.ArrayLike, npt.ArrayLike],
                  defect_line: int, defect_col: int, modes: dict[str, npt.ArrayLike],
                  interface: tuple[float, float]) -> list[str]:
    try:
        import matplotlib
    except ImportError:
        print("  (matplotlib is not installed: no pictures; pip install 'ondavex[plot]')")
        return []
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    surface = (SURFACE_NS - 60.0, SURFACE_NS + 300.0)
    pictures: dict[str, Callable[[Any], object]] = {
        "cscan_raw.png": lambda ax: ondavex.plot.cscan(before, ax, resolution=STEP_UM, mode="absmax",
                                                         title="C-scan of the interface window, not gated"),
        "cscan_gated.png": lambda ax: ondavex.plot.cscan(after, ax, resolution=STEP_UM, mode="absmax",
                                                           window=interface, scale="percent",
                                                           title="C-scan of the interface, gated on the surface"),
        "cscan_tof.png": lambda ax: ondavex.plot.cscan(modes["tof"], ax, resolution=STEP_UM, mode="tof",
                                                         window=surface, title="Time of flight of the surface"),
        "cscan_depth.png": lambda ax: ondavex.plot.cscan(modes["depth"], ax, resolution=STEP_UM, mode="depth",
                                                           window=surface, title="Depth of the surface in water"),
        "cscan_surface_absmax.png": lambda ax: ondavex.plot.cscan(
            modes["absmax"], ax, resolution=STEP_UM, mode="absmax", window=surface,
            title="Surface, absmax: stripes from sampling"),
        "cscan_surface_envelope.png": lambda ax: ondavex.plot.cscan(
            modes["envelope"], ax, resolution=STEP_UM, mode="envelope", window=surface,
            title="Surface, envelope peak: no stripes"),
        "cscan_polarity.png": lambda ax: ondavex.plot.cscan(modes["polarity"], ax, resolution=STEP_UM,
                                                              mode="polarity", window=interface,
                                                              title="Polarity of the interface echo"),
        "cscan_frequency.png": lambda ax: ondavex.plot.cscan(modes["frequency"], ax, resolution=STEP_UM,
                                                               mode="frequency", frequency=CENTRE_MHZ,
                                                               window=(0.0, 128.0),
                                                               title="Surface echo at 50 MHz"),
        "bscan.png": lambda ax: ondavex.plot.bscan(scan, defect_line, ax),
        "bscan_envelope.png": lambda ax: ondavex.plot.bscan(scan, ax=ax, col=defect_col, kind="db"),
        "ascan.png": lambda ax: ondavex.plot.ascan(scan, defect_line, defect_col, ax, gate=(0.5, 256, 16)),
        "spectrum.png": lambda ax: ondavex.plot.spectrum(*spectrum, ax, title="Mean spectrum of the surface echo"),
        "labels.png": lambda ax: ondavex.plot.labels(gated, ax, over=after, title="Labelled delamination"),
    }
    for name, draw in pictures.items():
        figure = plt.figure(figsize=(6.4, 4.8))
        draw(figure.add_subplot())
        figure.savefig(out / name, dpi=100)
        plt.close(figure)
    return list(pictures)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size", type=int, default=128, help="positions per side (default 128)")
    parser.add_argument("--out", type=pathlib.Path, default=pathlib.Path("quickstart-output"),
                        help="folder for the files and pictures (default ./quickstart-output)")
    args = parser.parse_args()
    out: pathlib.Path = args.out
    out.mkdir(parents=True, exist_ok=True)
    size = args.size

    # 1. A synthetic acquisition with a planted delamination, written to a file.
    planted = patch_mask(size, centre=(0.55, 0.4), radii=(0.18, 0.12))
    with timed("synthesise"):
        scan = make_scan(size, planted, seed=1, cellid="part-A")
    path = out / "part_a.h5sam"
    with timed("write .h5sam"):
        scan.save(path)

    # 2. Reopen lazily: header and labels now, signals when first needed.
    with ondavex.open(path) as lazy:
        print(lazy)
        print()
        with timed("C-scan (lazy read + absmax)"):
            surface_image = lazy.cscan("absmax")

        # 3. Gate every A-scan on its surface echo: 256 samples, 16 before the
        #    crossing. Times on the gated axis count from each gate's start.
        with timed("gate on the surface echo"):
            gated, report = lazy.gate(0.5, 256, pre_samples=16, full_output=True)

    # The interface echo comes LAYER_NS after the surface echo, which now sits
    # 16 samples (64 ns) into every A-scan.
    surface_at = 16 * 1000.0 / SAMPLERATE_MHZ
    interface = (surface_at + LAYER_NS - 60.0, surface_at + LAYER_NS + 60.0)
    # Without gating, the tilt moves the interface across any fixed window.
    fixed = (SURFACE_NS + LAYER_NS - 60.0, SURFACE_NS + LAYER_NS + 60.0)
    with timed("C-scans before/after gate"):
        before = scan.cscan("absmax", window=fixed)
        after = gated.cscan("absmax", window=interface)
    
    # 4. The spectrum of the surface echo (first 32 samples of every gate).
    with timed("Welch PSD"):
        freqs, psd = gated.window(0.0, 128.0).psd(32)
    peak_mhz = float(freqs[np.argmax(psd.mean(axis=0))])

    # 5. What the engineer looks at. Time of flight and depth of the tilted
    #    surface (the velocity of the coupling water, m/s), the surface as
    #    absmax and as envelope peak, the interface echo's polarity and the
    #    surface echo's amplitude at the transducer's 50 MHz.
    surface_window = (SURFACE_NS - 60.0, SURFACE_NS + 300.0)
    with timed("C-scan modes"):
        tof = scan.cscan("tof", window=surface_window)
        depth = scan.cscan("depth", window=surface_window, velocity=1480.0)
        surface_absmax = scan.cscan("absmax", window=surface_window).astype(np.float64)
        surface_envelope = scan.cscan("envelope", window=surface_window)
        sign = gated.cscan("polarity", window=interface, threshold=0.3)
        at_50mhz = gated.cscan("frequency", window=(0.0, 128.0), frequency=CENTRE_MHZ)
    # The tilt is a plane: what a plane does not explain is measurement noise.
    lines, cols = np.mgrid[0:size, 0:size]
    design = np.column_stack([np.ones(size * size), lines.ravel(), cols.ravel()])
    coefficients, *_ = np.linalg.lstsq(design, tof.ravel(), rcond=None)
    tof_residual_ns = float(np.std(tof.ravel() - design @ coefficients))

    def ripple(image: npt.NDArray[Any]) -> float:
        """Spread of a uniform surface's image relative to its mean: the stripes."""
        return float(np.std(image) / np.mean(image))

    # 6. Label the patch: the interface echo is strong and inverted.
    labelled = sign < 0
    statistics = ondavex.regions.statistics(after.astype(np.float64), {"delamination": labelled},
                                            resolution=STEP_UM, band=0.3)["delamination"]
    gated.set_labels(labelled.astype(np.int8), ["healthy", "delamination"])
    scan.set_labels(labelled.astype(np.int8), ["healthy", "delamination"])

    # 7. Pictures.
    line, col = (int(v) for v in np.argwhere(planted)[len(np.argwhere(planted)) // 2])
    with timed("pictures"):
        pictures = save_pictures(out, scan, gated, before, after, (freqs, psd), line, col,
                                 {"tof": tof, "depth": depth, "absmax": surface_absmax, "envelope": surface_envelope,
                                  "polarity": sign, "frequency": at_50mhz}, interface)

    # 8. A learning dataset from two parts: the second has its defect elsewhere.
    with timed("second part"):
        other_planted = patch_mask(size, centre=(0.3, 0.7), radii=(0.1, 0.15))
        other = make_scan(size, other_planted, seed=2, cellid="part-B")
        other_gated = other.gate(0.5, 256, pre_samples=16)
        other_labels = (other_gated.cscan("absmax", window=interface) > 60).astype(np.int8)
        other_gated.set_labels(other_labels, ["healthy", "delamination"])
    with timed("dataset from two scans"):
        dataset = ondavex.Dataset.from_scans([gated, other_gated])
    with timed("write .h5samd"):
        dataset.save(out / "parts.h5samd")

    # The same dataset straight from the files, one scan in memory at a time.
    files = [out / "part_a_gated.h5sam", out / "part_b_gated.h5sam"]
    gated.save(files[0])
    other_gated.save(files[1])
    with timed("streaming conversion"):
        ondavex.Dataset.convert(files, out / "parts_streamed.h5samd")
    with timed("read .h5samd"):
        streamed = ondavex.Dataset.load(out / "parts_streamed.h5samd")
    labels_in_memory, labels_streamed = dataset.labels, streamed.labels
    same = (labels_in_memory is not None and labels_streamed is not None
            and bool(np.array_equal(streamed.X, dataset.X)) and bool(np.array_equal(labels_streamed, labels_in_memory)))

    train, test = streamed.split(0.2, seed=0)
    with timed("band-pass the dataset"):
        streamed.preprocess("bp", cutoff_low=20.0, cutoff_high=80.0, fs=SAMPLERATE_MHZ, inplace=True)
    print(streamed)
    print()

    pixel_mm2 = (STEP_UM / 1000.0) ** 2
    overlap = float((labelled & planted).sum() / max((labelled | planted).sum(), 1))
    summary = {
        "grid": [size, size, SCANLEN],
        "gate": {"missed": report.missed, "clamped": report.clamped, "total": report.total},
        "surface_echo_peak_mhz": peak_mhz,
        "planted_area_mm2": float(planted.sum() * pixel_mm2),
        "labelled_area_mm2": float(labelled.sum() * pixel_mm2),
        "intersection_over_union": overlap,
        "surface_tof_ns": [float(np.nanmin(tof)), float(np.nanmax(tof))],
        "surface_tof_residual_ns": tof_residual_ns,
        "surface_depth_mm": [float(np.nanmin(depth)), float(np.nanmax(depth))],
        "surface_ripple": {"absmax": ripple(surface_absmax), "envelope": ripple(surface_envelope)},
        "amplitude_at_50mhz": float(np.mean(at_50mhz)),
        "delamination": {key: statistics[key] for key in ("area_mm2", "area_percent", "mean", "band_mean",
                                                           "contrast", "snr_db")},
        "labels": gated.class_distribution(),
        "dataset": {"rows": streamed.n_samples, "samples": streamed.X.shape[1], "train": len(train),
                    "test": len(test), "labels": streamed.class_distribution(),
                    "streamed_equals_in_memory": same},
        "seconds": timings,
        "pictures": pictures,
    }
    (out / "summary.json").write_text(json.dumps(summary, indent=2))

    print("Summary")
    print(f"  surface C-scan      : peak {int(surface_image.max())}, uniform: the defect hides below the surface")
    print(f"  gate                : {report.total} A-scans, {report.missed} without a crossing, "
          f"{report.clamped} clamped")
    print(f"  interface contrast  : not gated {np.ptp(before):.0f}, gated {np.ptp(after):.0f} (absmax counts)")
    print(f"  surface echo        : strongest at {peak_mhz:.1f} MHz, {np.mean(at_50mhz):.0f} counts at 50 MHz")
    print(f"  surface tilt        : time of flight {np.nanmin(tof):.0f} .. {np.nanmax(tof):.0f} ns "
          f"(depth {np.nanmin(depth):.3f} .. {np.nanmax(depth):.3f} mm in water), "
          f"{tof_residual_ns:.2f} ns off a plane")
    print(f"  surface stripes     : absmax spread {100 * ripple(surface_absmax):.1f}%, "
          f"envelope spread {100 * ripple(surface_envelope):.1f}%")
    print(f"  defect statistics   : polarity -1 over {statistics['area_mm2']:.2f} mm2 "
          f"({statistics['area_percent']:.1f}% of the part), contrast {statistics['contrast']:.0f} counts, "
          f"SNR {statistics['snr_db']:.0f} dB")
    print(f"  delamination        : labelled {summary['labelled_area_mm2']:.2f} mm2, "
          f"planted {summary['planted_area_mm2']:.2f} mm2, overlap (IoU) {overlap:.3f}")
    print(f"  labels              : {summary['labels']}")
    print(f"  dataset             : {streamed.n_samples} A-scans of two parts, {len(train)} train / "
          f"{len(test)} test, {streamed.class_distribution()}")
    print(f"  streamed conversion : {'identical to' if same else 'DIFFERS from'} the dataset built in memory")
    for step, seconds in timings.items():
        print(f"  {step:<28}: {seconds * 1000:8.1f} ms")
    print(f"  output              : {out}/ ({', '.join(pictures) or 'no pictures'})")


if __name__ == "__main__":
    main()
