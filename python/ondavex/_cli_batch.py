"""``ondavex batch features|cscan|convert``: the batch functions from the command line."""

from __future__ import annotations

import argparse
import sys
from typing import Any

DESCRIPTION = """\
Process many scan files on Dask workers: a local cluster of process workers
by default, or an existing Dask cluster with --scheduler tcp://HOST:8786.
Quote the patterns so that the shell does not expand them ('**' recurses).
Prints a summary; exits with status 1 and lists the files that failed."""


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

    cscan = _job(jobs, "cscan", "a C-scan per file: NAME.npy and NAME.png", "OUT", "output folder")
    cscan.add_argument("--mode", choices=("absmax", "max", "power"), default="absmax",
                       help="reduction of each A-scan (default absmax)")
    cscan.add_argument("--window", type=float, nargs=2, metavar=("T0", "T1"),
                       help="reduce only samples with T0 <= t < T1 ns (after --gate, on the gated axis)")
    cscan.add_argument("--gate", nargs=2, type=float, metavar=("THRESHOLD", "LENGTH"),
                       help="first align every A-scan on its first crossing of THRESHOLD (0..1 of full scale), "
                            "keeping LENGTH samples")
    cscan.add_argument("--pre", type=int, default=0, help="samples kept before the crossing with --gate")

    convert = _job(jobs, "convert", "convert into .h5samd shards with an index", "OUT",
                   "output folder of the shards and index.json")
    convert.add_argument("--shard-size", type=int, required=True, metavar="N", help="files per shard")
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
    job.add_argument("-q", "--quiet", action="store_true", help="no progress bar and no summary")
    return job


def run_batch(args: argparse.Namespace) -> int:
    """Run the parsed ``batch`` command; returns the exit status (1 when a file failed)."""
    from . import batch

    paths = batch.expand_paths(args.patterns)
    if not paths:
        raise ValueError(f"no files match {' '.join(args.patterns)}")
    common: dict[str, Any] = {
        "client": args.scheduler,
        "workers": args.workers,
        # Dask's bar draws on standard output.
        "progress": not args.quiet and sys.stdout.isatty(),
    }
    report: batch.BatchReport
    if args.batch_command == "features":
        report = batch.features(paths, args.output, threshold=args.threshold, band=args.band,
                                nperseg=args.nperseg, **common)
    elif args.batch_command == "cscan":
        gate = None if args.gate is None else (args.gate[0], _samples(args.gate[1]), args.pre)
        report = batch.cscans(paths, args.output, mode=args.mode, window=args.window, gate=gate, **common)
    else:
        report = batch.convert_sharded(paths, args.output, args.shard_size, pad_value=args.pad_value,
                                       unsupervised=args.unsupervised, **common)
    if not args.quiet:
        print(report.summary())
    for error in report.errors:
        print(f"failed: {error}", file=sys.stderr)
    return 0 if report.ok else 1


def _samples(value: float) -> int:
    if not value.is_integer() or value < 1:
        raise ValueError(f"gate LENGTH must be a positive whole number of samples, got {value:g}")
    return int(value)
