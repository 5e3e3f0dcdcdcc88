"""``ondavex batch features|cscan|convert``: the batch functions from the command line."""

from __future__ import annotations

import argparse
import sys
from typing import Any

from ._cscan_modes import MODES

EXIT_TERMINATED = 143

DESCRIPTION = """\
Process many scan files on Dask workers: a local cluster of process workers
by default, or an existing Dask cluster with --scheduler tcp://HOST:8786.
Quote the patterns so that the shell does not expand them ('**' recurses).

Each job writes into a fresh folder next to OUT and renames it into place
once complete, with _report.json and _SUCCESS; until then OUT keeps the
previous run. --partial publishes an unfinished run (marker _PARTIAL),
--resume keeps the complete outputs of the run in OUT.

Exit status: 0 all files done; 3 some input files failed (listed, and in
the report); 1 the run failed or could not start (inputs, output folder,
cluster, scheduler: nothing published unless --partial); 2 bad usage;
130 interrupted, 143 terminated."""


def add_batch_parser(commands: Any) -> argparse.ArgumentParser:
    """Register ``batch`` and its subcommands on the main parser's subparsers."""
    batch: argparse.ArgumentParser = commands.add_parser("batch", help="process many files on Dask workers", description=DESCRIPTION,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    jobs = batch.add_subparsers(dest="batch_command", metavar="JOB", required=True)

    features = _job(jobs, "features", "per-A-scan features of every file, as Parquet", "OUT",
                    "output folder of the Parquet dataset (one part per file)")
    features.add_argument("--threshold", type=float, default=0.5,
                          help="surface-echo threshold, fraction of full scale (default 0.5)")
    features.add_argument("--band", type=float, nargs=2, metavar=("LOW", "HIGH"),
                          help="band of the energy ratio in MHz (default: 0 to samplerate/4)")
    features.add_argument("--nperseg", type=int, default=256, help="Welch segment length (default 256)")
    add_split_size(features)

    cscan = _job(jobs, "cscan", "a C-scan per file: NAME.npy and NAME.png", "OUT", "output folder")
    add_cscan_options(cscan)
    add_split_size(cscan)

    convert = _job(jobs, "convert", "convert into .h5samd shards with an index", "OUT",
                   "output folder of the shards and index.json")
    convert.add_argument("--shard-size", required=True, metavar="SIZE",
                         help="bytes of X (float32) per shard, e.g. 256MB or 1GiB")
    convert.add_argument("--pad-value", type=float, default=0.0, help="value padding shorter scans (default 0)")
    supervision = convert.add_mutually_exclusive_group()
    supervision.add_argument("--unsupervised", dest="unsupervised", action="store_true", default=None,
                             help="store no labels")
    supervision.add_argument("--supervised", dest="unsupervised", action="store_false",
                             help="require labels in every file")
    batch.set_defaults(run=run_batch)
    return batch


def _job(jobs: Any, name: str, summary: str, out: str, out_help: str) -> argparse.ArgumentParser:
    job: argparse.ArgumentParser = jobs.add_parser(name, help=summary, description=summary)
    job.add_argument("patterns", nargs="+", metavar="GLOB", help="input .h5sam files or quoted patterns")
    job.add_argument("-o", "--output", required=True, metavar=out, help=out_help)
    where = job.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS", help="Dask scheduler to use, e.g. tcp://HOST:8786")
    where.add_argument("--workers", type=int, metavar="N", help="local worker processes (default: one per core)")
    job.add_argument("--partial", action="store_true",
                     help="publish an unfinished run too, with a _PARTIAL marker listing what is missing")
    job.add_argument("--resume", action="store_true",
                     help="keep the complete outputs of the run in OUT and process only the rest")
    job.add_argument("--report-json", metavar="PATH",
                     help="also write the run report to PATH, even for a failed or interrupted run")
    job.add_argument("-q", "--quiet", action="store_true", help="no progress and no summary")
    return job


class Terminated(KeyboardInterrupt):
    """SIGTERM, handled as Ctrl-C is: stop the work, remove the run folder, exit."""


def _terminate(signum: int, frame: Any) -> None:
    raise Terminated


def run_batch(args: argparse.Namespace) -> int:
    """Run the parsed ``batch`` command; returns the exit status (see DESCRIPTION)."""
    import signal

    previous = signal.signal(signal.SIGTERM, _terminate)
    try:
        return _run(args)
    except Terminated:
        print("ondavex batch: terminated", file=sys.stderr)
        return EXIT_TERMINATED
    finally:
        signal.signal(signal.SIGTERM, previous)


def add_split_size(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--split-size", default="1GiB", metavar="SIZE",
                        help="split a local file larger than SIZE into tasks of ranges of lines, SIZE of file "
                             "each (default 1GiB); a URL stays one task (each would fetch the whole file)")


def _run(args: argparse.Namespace) -> int:
    from . import batch

    common: dict[str, Any] = {
        "client": args.scheduler,
        "workers": args.workers,
        "progress": not args.quiet,
        "partial": args.partial,
        "resume": args.resume,
    }
    parameters = {k: v for k, v in vars(args).items() if k not in ("run", "patterns", "output", "quiet")}
    report: batch.BatchReport
    try:
        if args.batch_command == "features":
            report = batch.features(args.patterns, args.output, threshold=args.threshold, band=args.band,
                                    nperseg=args.nperseg, split_size=args.split_size, **common)
        elif args.batch_command == "cscan":
            gate = None if args.gate is None else (args.gate[0], _samples(args.gate[1]), args.pre)
            frequency = args.frequency
            if frequency is not None and len(frequency) == 1:
                frequency = frequency[0]
            report = batch.cscans(args.patterns, args.output, mode=args.mode, window=args.window, gate=gate,
                                  threshold=args.threshold, timing=args.timing, velocity=args.velocity,
                                  frequency=frequency, spectrum=args.spectrum, second=args.second,
                                  scale=args.scale, split_size=args.split_size, **common)
        else:
            report = batch.convert_sharded(args.patterns, args.output, args.shard_size, pad_value=args.pad_value,
                                           unsupervised=args.unsupervised, **common)
    except batch.BatchRunError as err:
        if args.report_json and err.report is not None:
            _write_report(args.report_json, err.report, parameters)
        print(f"ondavex batch {args.batch_command}: error: {err}", file=sys.stderr)
        return batch.EXIT_RUN_FAILED
    except KeyboardInterrupt as stop:  # Ctrl-C or SIGTERM: still say what was done, then exit as asked
        stopped = getattr(stop, "report", None)
        if args.report_json and stopped is not None:
            _write_report(args.report_json, stopped, parameters)
        raise
    if args.report_json:
        _write_report(args.report_json, report, parameters)
    if not args.quiet:
        print(report.summary())
    for error in report.errors:
        print(f"failed: {error}", file=sys.stderr)
    return report.exit_status


def _write_report(path: str, report: Any, parameters: dict[str, Any]) -> None:
    from ._batch_run import write_report_json

    write_report_json(path, report, parameters)


def add_cscan_options(parser: argparse.ArgumentParser) -> None:
    """The C-scan mode and its options, the same for ``ondavex cscan`` and ``ondavex batch cscan``."""
    parser.add_argument("--mode", choices=MODES, default="absmax", metavar="MODE",
                        help="reduction of each A-scan: " + ", ".join(MODES) + " (default absmax)")
    parser.add_argument("--window", type=float, nargs=2, metavar=("T0", "T1"),
                        help="reduce only samples with T0 <= t < T1 ns (after --gate, on the gated axis)")
    parser.add_argument("--gate", nargs=2, type=float, metavar=("THRESHOLD", "LENGTH"),
                        help="first align every A-scan on its first crossing of THRESHOLD (0..1 of full scale), "
                             "keeping LENGTH samples")
    parser.add_argument("--pre", type=int, default=0, help="samples kept before the crossing with --gate")
    parser.add_argument("--threshold", type=float, metavar="FRACTION",
                        help="level (0..1 of full scale) of polarity (default 0.1) and of --timing crossing")
    parser.add_argument("--timing", choices=("peak", "crossing"), default="peak",
                        help="time of an echo for tof, depth, thickness: envelope peak or first crossing")
    parser.add_argument("--velocity", type=float, metavar="M/S",
                        help="sound velocity for depth and thickness, m/s")
    parser.add_argument("--frequency", type=float, nargs="+", metavar="MHZ",
                        help="frequency (or LOW HIGH band) of the frequency mode, MHz")
    parser.add_argument("--spectrum", choices=("amplitude", "phase"), default="amplitude",
                        help="what the frequency mode shows (default amplitude)")
    parser.add_argument("--second", nargs=2, type=float, metavar=("T0", "T1"),
                        help="window of the second echo for thickness, ns")
    parser.add_argument("--scale", choices=("counts", "percent", "db"), default="counts",
                        help="amplitudes in the picture as counts, %% of full scale or dB re full scale")


def _samples(value: float) -> int:
    if not value.is_integer() or value < 1:
        raise ValueError(f"gate LENGTH must be a positive whole number of samples, got {value:g}")
    return int(value)
