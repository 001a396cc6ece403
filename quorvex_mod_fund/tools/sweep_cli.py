"""``python -m quorvex_mod_fund sweep ...``: the options of a sweep and its run from the command
line."""

from __future__ import annotations

import argparse
import sys
from pathlib import Path
from typing import Any

import pandas as pd

from quorvex_mod_fund.tools import overfitting
from quorvex_mod_fund.tools.sweep import run_sweep
from quorvex_mod_fund.tools.sweep_cluster import DEFAULT_DASHBOARD, SweepInterrupted
from quorvex_mod_fund.tools.sweep_figures import format_sweep_summary
from quorvex_mod_fund.tools.sweep_grid import parse_params


def add_sweep_parser(commands: Any) -> None:
    from quorvex_mod_fund.tools.cli_arguments import SETTLEMENTS, add_run_arguments

    sweep = commands.add_parser(
        "sweep", help="run a strategy once per combination of parameters"
    )
    sweep.add_argument(
        "strategy", help="strategy file (.py); reads its values from context.params"
    )
    sweep.add_argument(
        "--param",
        action="append",
        required=True,
        metavar="NAME=V1,V2,...",
        help="values of one parameter (repeatable); every combination is run",
    )
    add_run_arguments(sweep)
    sweep.add_argument(
        "--settlement",
        choices=SETTLEMENTS,
        default=None,
        help="realistic (default) or instant, as for run",
    )
    sweep.add_argument(
        "--benchmark",
        metavar="ID",
        help="fund or index series of the store to compare against (adds alpha, beta, ...)",
    )
    where = sweep.add_mutually_exclusive_group()
    where.add_argument(
        "--workers",
        type=int,
        help="worker processes of the local cluster (default: one per core; at most one per "
        "core and one per combination)",
    )
    where.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        help="run on an existing cluster: tcp://HOST:PORT or tls://...",
    )
    sweep.add_argument(
        "--dashboard",
        nargs="?",
        const=DEFAULT_DASHBOARD,
        metavar="ADDRESS",
        help=f"serve dask's dashboard of the local cluster (at {DEFAULT_DASHBOARD})",
    )
    sweep.add_argument(
        "--timeout",
        type=float,
        metavar="SECONDS",
        help="stop a combination that runs longer, and report it as timed out",
    )
    sweep.add_argument(
        "--walk-forward",
        metavar="TRAIN:TEST",
        help="choose the best combination on each training window (e.g. 36M:12M) and run it "
        "on the test window after it; report the stitched test windows",
    )
    sweep.add_argument(
        "--pbo-blocks",
        type=int,
        default=None,
        metavar="S",
        help=f"blocks of days for the probability of backtest overfitting ({overfitting.DEFAULT_BLOCKS})",
    )
    sweep.add_argument(
        "--output", default="out/sweep", help="directory for sweep.csv (out/sweep)"
    )
    sweep.add_argument(
        "--metric",
        default="sharpe_ratio",
        help="figure that picks the best combination and fills the heatmap (sharpe_ratio)",
    )
    sweep.add_argument("--quiet", action="store_true", help="no progress bar")


def sweep_main(args: argparse.Namespace) -> int:
    from quorvex_mod_fund.tools.cli_arguments import parse_mod_config
    from quorvex_mod_fund.tools.cli_errors import one_line

    try:
        table = run_sweep(
            args.strategy,
            parse_params(args.param),
            start=args.start,
            end=args.end,
            cash=args.cash,
            store=args.store,
            mod_config=parse_mod_config(args.mod_config),
            dividend_reinvestment=args.dividend_reinvestment,
            benchmark=args.benchmark,
            settlement=args.settlement,
            workers=args.workers,
            scheduler=args.scheduler,
            dashboard=args.dashboard,
            output=args.output,
            metric=args.metric,
            timeout=args.timeout,
            walk_forward=args.walk_forward,
            pbo_blocks=args.pbo_blocks,
            progress=not args.quiet,
        )
    except SweepInterrupted as stop:
        print(
            f"interrupted: {len(stop.table)} of {stop.total} combinations finished, "
            f"written to {Path(args.output) / 'sweep.csv'}",
            file=sys.stderr,
        )
        return 130
    except KeyboardInterrupt:
        print("interrupted; nothing written", file=sys.stderr)
        return 130
    except Exception as exc:
        print(f"error: {one_line(exc)}", file=sys.stderr)
        return 1
    names = list(parse_params(args.param))
    failed = table[table["error"] != ""]
    shown = table.drop(columns=["error", "seconds"])
    with pd.option_context("display.width", 200, "display.max_columns", 30):
        print(shown.to_string(index=False, float_format=lambda v: f"{v:.4g}"))
    for _, row in failed.iterrows():
        combo = ", ".join(f"{k}={row[k]}" for k in names)
        print(f"combination {combo} failed: {row['error']}", file=sys.stderr)
    print(format_sweep_summary(table.attrs["sweep"]))
    walk = table.attrs.get("walk_forward")
    if walk is not None:
        print(walk.format())
    print(
        f"{len(table) - len(failed)} of {len(table)} combinations ran; written to {args.output}"
    )
    return 1 if len(failed) == len(table) else 0
