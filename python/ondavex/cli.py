"""The ``ondavex`` command: look at SAM files and make pictures of them.

Run ``ondavex --help`` or ``ondavex COMMAND --help``.
"""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import sys
import warnings
from collections.abc import Iterator, Sequence
from typing import TYPE_CHECKING, Any

from ._cli_batch import add_batch_parser, add_cscan_options
from ._gating import GateWarning
from ._paths import check_readable, check_writable, write_atomically
from .dataset import Dataset
from .scan import Scan, open as open_scan

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure

PROG = "ondavex"
FIGURE_INCHES = (6.4, 4.8)


class CommandError(Exception):
    """Bad input the user can fix; reported as one line."""


# ---- shared pieces ----

def _bars(args: argparse.Namespace) -> bool:
    """Whether to draw progress bars (on stderr): on a terminal or when asked
    with --progress; never with --no-progress or --quiet."""
    if getattr(args, "quiet", False) or args.progress is False:
        return False
    return args.progress is True or sys.stderr.isatty()


def _progress(paths: Sequence[str], show: bool, what: str) -> Iterator[str]:
    """Yield `paths`, with a bar (files, MB/s, time left) when `show`."""
    from tqdm import tqdm

    if not show:
        yield from paths
        return
    sizes = [os.path.getsize(p) if os.path.isfile(p) else 0 for p in paths]
    with tqdm(total=sum(sizes), unit="B", unit_scale=True, unit_divisor=1024, desc=what,
              file=sys.stderr, leave=False) as bar:
        for done, (path, size) in enumerate(zip(paths, sizes)):
            bar.set_postfix_str(f"{done}/{len(paths)} files")
            yield path
            bar.update(size)


def _figure(dpi: float) -> tuple[Figure, Axes]:
    try:
        from matplotlib.figure import Figure
    except ImportError as err:
        raise CommandError("pictures need matplotlib: pip install 'ondavex[plot]'") from err
    # A bare Figure needs no GUI backend and leaves pyplot's state alone.
    figure = Figure(figsize=FIGURE_INCHES, dpi=dpi)
    return figure, figure.add_subplot()


def _save_figure(figure: Figure, out: str) -> None:
    target = check_writable(out)
    extension = os.path.splitext(target)[1].lstrip(".").lower()
    if extension not in figure.canvas.get_supported_filetypes():
        raise CommandError(f"cannot write a picture as '.{extension}': use .png, .pdf or .svg")
    write_atomically(target, lambda partial: figure.savefig(partial, dpi=figure.dpi))


def _open(path: str) -> Scan:
    return open_scan(check_readable(path), lazy=True)


def _megabytes(n: float) -> str:
    return f"{n / 1e6:.1f} MB"


# ---- info ----

def _scan_info(path: str) -> dict[str, Any]:
    with _open(path) as scan:
        nlines, cols, scanlen = scan.shape
        time = scan.time
        return {
            "path": path,
            "kind": "scan",
            "lines": nlines,
            "columns": cols,
            "samples": scanlen,
            "samplerate_mhz": scan.samplerate,
            "time_ns": [float(time[0]), float(time[-1])] if scanlen else [],
            "resolution_um": scan.resolution,
            "extent_mm": [nlines * scan.resolution / 1000.0, cols * scan.resolution / 1000.0],
            "gated": scan.starts is not None,
            "labels": scan.class_distribution(),
            "bytes_on_disk": os.path.getsize(path),
            "bytes_in_memory": scan.nbytes,
        }


def _dataset_info(path: str) -> dict[str, Any]:
    dataset = Dataset.load(path)
    extra = sum(m.nbytes for m in (dataset.Z, dataset.V) if m is not None)
    return {
        "path": path,
        "kind": "dataset",
        "ascans": dataset.n_samples,
        "samples": int(dataset.X.shape[1]),
        "cubes": [list(shape) for shape in dataset.cube_shapes],
        "scanlens": dataset.scanlens,
        "resolutions_um": dataset.cube_resolutions,
        "labels": {} if dataset.unsupervised else dataset.class_distribution(),
        "unsupervised": dataset.unsupervised,
        "bytes_on_disk": os.path.getsize(path),
        "bytes_in_memory": int(dataset.X.nbytes) + extra,
    }


def _info_of(path: str) -> dict[str, Any]:
    check_readable(path)
    if path.endswith(".h5sam"):
        return _scan_info(path)
    if path.endswith(".h5samd"):
        return _dataset_info(path)
    raise CommandError(f"{path}: not a .h5sam or .h5samd file")


def _format_info(info: dict[str, Any]) -> str:
    if info["kind"] == "dataset":
        return _format_dataset_info(info)
    counts = ", ".join(f"{name} {n}" for name, n in info["labels"].items()) or "none"
    lines = [info["path"]]
    height, width = info["extent_mm"]
    lines.append(f"  grid      {info['lines']} lines x {info['columns']} columns, "
                 f"{info['resolution_um']:g} um step ({height:g} x {width:g} mm)")
    span = info["time_ns"]
    lines.append(f"  sampling  {info['samples']} samples at {info['samplerate_mhz']:g} MHz"
                 + (f", t = {span[0]:g} .. {span[1]:g} ns" if span else "")
                 + (", gated (per A-scan starts)" if info["gated"] else ""))
    lines.append(f"  labels    {counts}")
    lines.append(f"  size      {_megabytes(info['bytes_on_disk'])} on disk, "
                 f"{_megabytes(info['bytes_in_memory'])} in memory")
    return "\n".join(lines)


def _format_dataset_info(info: dict[str, Any]) -> str:
    counts = "unsupervised" if info["unsupervised"] else ", ".join(
        f"{name} {n}" for name, n in info["labels"].items())
    cubes = ", ".join(f"{a} x {b}" for a, b in info["cubes"])
    return "\n".join([
        info["path"],
        f"  dataset   {info['ascans']} A-scans x {info['samples']} samples (float32) from "
        f"{len(info['cubes'])} scans: {cubes}",
        f"  labels    {counts}",
        f"  size      {_megabytes(info['bytes_on_disk'])} on disk, {_megabytes(info['bytes_in_memory'])} in memory",
    ])


def _run_info(args: argparse.Namespace) -> int:
    from tqdm import tqdm

    results, failed = [], 0
    for path in _progress(args.files, _bars(args), "info"):
        try:
            info = _info_of(path)
        except Exception as err:  # noqa: BLE001 - one line per bad file, go on
            failed += 1
            _report(args.command, err)
            continue
        results.append(info)
        if not args.json:
            tqdm.write(_format_info(info), file=sys.stdout)
    if args.json:
        json.dump(results, sys.stdout, indent=2)
        sys.stdout.write("\n")
    return 1 if failed else 0


# ---- pictures ----

def _run_cscan(args: argparse.Namespace) -> int:
    from . import plot

    gate = None
    if args.gate is not None:
        gate = (args.gate[0], _whole(args.gate[1], "--gate LENGTH"), args.pre)
    frequency = None
    if args.frequency is not None:
        frequency = args.frequency[0] if len(args.frequency) == 1 else tuple(args.frequency)
        if len(args.frequency) > 2:
            raise CommandError("--frequency takes one frequency or a LOW HIGH band in MHz")
    window = None if args.window is None else tuple(args.window)
    options: dict[str, Any] = {"threshold": args.threshold, "timing": args.timing, "velocity": args.velocity,
                               "frequency": frequency, "spectrum": args.spectrum,
                               "second": None if args.second is None else tuple(args.second)}
    with _open(args.file) as scan, _refusing_empty_gates(scan.path):
        figure, ax = _figure(args.dpi)
        image = scan.cscan(args.mode, window, gate=gate, progress=_bars(args), **options)
        plot.cscan(image, ax, mode=args.mode, window=window, gate=gate, **options, scale=args.scale,
                   resolution=scan.resolution, title=f"{os.path.basename(args.file)}: C-scan ({args.mode})")
    _save_figure(figure, args.output)
    return 0


@contextlib.contextmanager
def _refusing_empty_gates(path: str) -> Iterator[None]:
    # A picture of a gate that found nothing would be a flat image that
    # looks like a result.
    with warnings.catch_warnings():
        warnings.simplefilter("error", GateWarning)
        try:
            yield
        except GateWarning as warning:
            raise CommandError(f"{path}: {warning}") from None


def _run_ascan(args: argparse.Namespace) -> int:
    from . import plot

    gate = None
    if args.gate is not None:
        gate = (args.gate[0], _whole(args.gate[1], "--gate LENGTH"))
    with _open(args.file) as scan:
        figure, ax = _figure(args.dpi)
        plot.ascan(scan, args.line, args.col, ax, envelope=not args.no_envelope, gate=gate)
    _save_figure(figure, args.output)
    return 0


# ---- in the browser ----

def _run_view(args: argparse.Namespace) -> int:
    from .viewer import server

    return server.main(args.files, port=args.port, host=args.host, open_browser=args.open,
                       export_dir=args.export_dir)


def _run_report(args: argparse.Namespace) -> int:
    from .viewer import report

    windows = [tuple(w) for w in args.window or ()]
    with _open(args.file) as scan:
        report.write_report(scan, args.output, windows=windows)
    return 0


# ---- convert ----

def _run_convert(args: argparse.Namespace) -> int:
    inputs = [check_readable(p) for p in args.files]
    unsupervised = {"auto": None, "unsupervised": True, "supervised": False}[args.labels]
    Dataset.convert(inputs, args.output, pad_value=args.pad_value, unsupervised=unsupervised,
                    storage=args.storage, allow_mixed_rates=args.allow_mixed_rates, progress=_bars(args))
    if not args.quiet:
        print(f"{args.output}: {len(inputs)} scans, {_megabytes(os.path.getsize(args.output))}")
    return 0


def _whole(value: float, what: str) -> int:
    if value != int(value) or value < 1:
        raise CommandError(f"{what} must be a positive whole number of samples, got {value:g}")
    return int(value)


# ---- the parser ----

def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG, description="Look at scanning acoustic microscopy (SAM) files and make pictures of them.",
        epilog="Example: ondavex cscan part.h5sam -o part.png --gate 0.5 256")
    parser.add_argument("--version", action="version", version="%(prog)s 0.1.0")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    bars = argparse.ArgumentParser(add_help=False)
    shown = bars.add_mutually_exclusive_group()
    shown.add_argument("--progress", action="store_const", const=True, default=None,
                       help="progress bars on stderr even when it is not a terminal")
    shown.add_argument("--no-progress", dest="progress", action="store_const", const=False,
                       help="no progress bars (default: bars when stderr is a terminal)")
    quiet = argparse.ArgumentParser(add_help=False, parents=[bars])
    quiet.add_argument("-q", "--quiet", action="store_true", help="no progress bar and no summary")
    picture = argparse.ArgumentParser(add_help=False)
    picture.add_argument("-o", "--output", required=True, metavar="OUT.png",
                         help="picture to write (.png, .pdf, .svg)")
    picture.add_argument("--dpi", type=float, default=100.0,
                         help="dots per inch; the picture is 6.4 x 4.8 inches (default 100: 640 x 480 pixels)")

    info = commands.add_parser("info", parents=[quiet], help="geometry, sampling, labels and sizes of files",
                               description="Print the geometry, sampling, time span, label distribution "
                                           "and sizes of .h5sam scans and .h5samd datasets.")
    info.add_argument("files", nargs="+", metavar="FILE")
    info.add_argument("--json", action="store_true", help="print one JSON list for machines")
    info.set_defaults(run=_run_info)

    cscan = commands.add_parser("cscan", parents=[picture, quiet], help="C-scan picture of a .h5sam file",
                                description="Draw the C-scan of a .h5sam file with mm axes and a colour bar.")
    cscan.add_argument("file", metavar="FILE")
    add_cscan_options(cscan)
    cscan.set_defaults(run=_run_cscan)

    ascan = commands.add_parser("ascan", parents=[picture], help="one A-scan with envelope and gate",
                                description="Draw the A-scan at grid position LINE, COL with its envelope.")
    ascan.add_argument("file", metavar="FILE")
    ascan.add_argument("line", type=int, metavar="LINE")
    ascan.add_argument("col", type=int, metavar="COL")
    ascan.add_argument("--gate", nargs=2, type=float, metavar=("THRESHOLD", "LENGTH"),
                       help="shade the window a gate would keep")
    ascan.add_argument("--no-envelope", action="store_true", help="leave out the envelope")
    ascan.set_defaults(run=_run_ascan)

    view = commands.add_parser("view", help="look at scans in the browser (interactive)",
                               description="Serve an interactive page over .h5sam files on this machine "
                                           "(127.0.0.1) and print its address; Ctrl-C stops it.")
    view.add_argument("files", nargs="+", metavar="FILE")
    view.add_argument("--port", type=int, default=0, help="port to listen on (default: a free one)")
    view.add_argument("--host", default="127.0.0.1",
                      help="address to listen on; anything but 127.0.0.1 exposes the files to the network")
    view.add_argument("--open", action="store_true", help="open the page in the default browser")
    view.add_argument("--export-dir", metavar="DIR", help="folder for the page's exports (default: here)")
    view.set_defaults(run=_run_view)

    report = commands.add_parser("report", help="one self-contained HTML page about a .h5sam file",
                                 description="Write an HTML report (summary, C-scans, B-scan, A-scans, "
                                             "spectrum, labels) that opens without network access.")
    report.add_argument("file", metavar="FILE")
    report.add_argument("-o", "--output", required=True, metavar="OUT.html")
    report.add_argument("--window", nargs=2, type=float, action="append", metavar=("T0", "T1"),
                        help="also draw the C-scans over T0 <= t < T1 ns (repeatable)")
    report.set_defaults(run=_run_report)

    convert = commands.add_parser("convert", parents=[quiet], help="pool .h5sam files into one .h5samd dataset",
                                  description="Convert .h5sam files into one .h5samd dataset, one file in "
                                              "memory at a time; labels are merged by name.")
    convert.add_argument("files", nargs="+", metavar="IN")
    convert.add_argument("-o", "--output", required=True, metavar="OUT.h5samd")
    convert.add_argument("--pad-value", type=float, default=0.0,
                         help="value after the samples of shorter scans (default 0)")
    labels = convert.add_mutually_exclusive_group()
    labels.add_argument("--unsupervised", dest="labels", action="store_const", const="unsupervised",
                        help="drop the labels")
    labels.add_argument("--supervised", dest="labels", action="store_const", const="supervised",
                        help="require labels in every file")
    convert.add_argument("--storage", choices=("float32", "int8"), default="float32",
                         help="store the signals as float32 or as their int8 counts, a quarter of the size "
                              "(needs a whole --pad-value)")
    convert.add_argument("--allow-mixed-rates", action="store_true",
                         help="pool scans sampled at different rates (refused otherwise)")
    convert.set_defaults(run=_run_convert, labels="auto")

    add_batch_parser(commands)
    return parser


def _report(command: str | None, err: BaseException) -> None:
    where = f"{PROG} {command}" if command else PROG
    message = str(err) or type(err).__name__
    if isinstance(err, ImportError) or not isinstance(err, (CommandError, OSError, ValueError, KeyError,
                                                            IndexError, TypeError, RuntimeError)):
        message = f"{type(err).__name__}: {message}"
    print(f"{where}: error: {message}", file=sys.stderr)


# Commands whose one output file, replaced whole, is the last thing they write.
_FILE_OUTPUTS = ("cscan", "ascan", "convert")


def _identity(path: str | None) -> tuple[int, ...] | None:
    try:
        found = os.stat(path) if path else None
    except OSError:
        return None
    return None if found is None else (found.st_dev, found.st_ino, found.st_size, found.st_mtime_ns)


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line; returns the exit status."""
    args = _parser().parse_args(argv)
    output = getattr(args, "output", None) if args.command in _FILE_OUTPUTS else None
    before = _identity(output)
    try:
        status: int = args.run(args)
    except KeyboardInterrupt:
        # The work checks for Ctrl-C between its blocks and stops, leaving
        # its output as it was. One that lands once the new output is in
        # place stopped nothing: the command succeeded.
        if output is not None and _identity(output) != before:
            return 0
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # The reader went away (`ondavex info ... | head`): stop quietly, and
        # keep the interpreter from complaining while it flushes stdout.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 1
    except Exception as err:  # noqa: BLE001 - never a traceback for the user
        _report(args.command, err)
        return 1
    return status


if __name__ == "__main__":
    sys.exit(main())
