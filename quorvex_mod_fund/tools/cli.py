"""Command line of the research tools: ``python -m quorvex_mod_fund run STRATEGY.py --start D
--end D --cash N ...`` (a full run with its report and saved result), ``report`` (the report of a
saved result), ``sweep`` and ``compare``."""

from __future__ import annotations

import argparse
import logging
import sys
from typing import Any

import pandas as pd
from quorvex.const import DEFAULT_ACCOUNT_TYPE

from quorvex_mod_fund.tools import bounds
from quorvex_mod_fund.tools.backtest import run_file
from quorvex_mod_fund.tools.cli_arguments import (
    SETTLEMENTS,
    _Parser,
    _run_params,
    add_run_arguments,
    parse_mod_config,
    parse_value,
)
from quorvex_mod_fund.tools.cli_errors import one_line, report_error
from quorvex_mod_fund.tools.compare import add_compare_parser
from quorvex_mod_fund.tools.metrics import format_metrics
from quorvex_mod_fund.tools.report import format_summary
from quorvex_mod_fund.tools.sweep_cli import add_sweep_parser, sweep_main

__all__ = [
    "SETTLEMENTS",
    "add_run_arguments",
    "build_parser",
    "main",
    "one_line",
    "parse_mod_config",
    "parse_value",
    "report_error",
]


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog="python -m quorvex_mod_fund",
        description="Backtest fund strategies, report, sweep and compare.",
    )
    commands = parser.add_subparsers(dest="command", required=True)
    run = commands.add_parser("run", help="run a strategy file over a date range")
    run.add_argument("strategy", help="strategy file (.py)")
    add_run_arguments(run)
    run.add_argument(
        "--output",
        help="directory for trades.csv, daily.csv, orders.csv, summary.json, value.png",
    )
    run.add_argument(
        "--settlement",
        choices=SETTLEMENTS,
        default=None,
        help="realistic (default): units delivered and redemption cash paid on later trading "
        "days, per fund; instant: both at once, on the trade day",
    )
    run.add_argument("--quiet", action="store_true", help="no progress bar")
    run.add_argument(
        "--verbose",
        action="store_true",
        help="also show the host's and the mods' log (what was not placed, and why, day by day)",
    )
    run.add_argument(
        "--param",
        action="append",
        default=[],
        metavar="NAME=VALUE",
        help="a strategy parameter, read as context.params.NAME (repeatable)",
    )
    run.add_argument(
        "--benchmark",
        metavar="ID",
        help="fund or index series of the store to compare against",
    )
    run.add_argument(
        "--risk-free",
        metavar="RATE",
        type=float,
        default=None,
        help="annual risk-free rate of the Sharpe and Sortino ratios (0.02 for 2%%; default 0)",
    )
    run.add_argument(
        "--stale-days",
        metavar="N",
        type=int,
        default=None,
        help="name holdings whose fund published no net value for more than N trading days "
        "(default 20)",
    )
    report = commands.add_parser(
        "report", help="write the report of a saved result into a directory"
    )
    report.add_argument("result", help="directory of a saved result (a run's output)")
    report.add_argument("--output", required=True, help="directory for the report")
    add_sweep_parser(commands)
    add_compare_parser(commands)
    return parser


def _quiet_mods(record: logging.LogRecord) -> bool:
    """Without --verbose: warnings and the strategy's own log; the mods' notes stay in the files."""
    return record.levelno >= logging.WARNING or record.name == "quorvex.user"


def _setup_logging(verbose: bool = False) -> None:
    root = logging.getLogger("quorvex")
    handler = next(
        (h for h in root.handlers if getattr(h, "_quorvex_cli", False)), None
    )
    if handler is None:
        handler = logging.StreamHandler(sys.stderr)
        handler.setFormatter(logging.Formatter("%(levelname)s %(message)s"))
        handler._quorvex_cli = True  # type: ignore[attr-defined]
        root.addHandler(handler)
    handler.removeFilter(_quiet_mods)
    if not verbose:
        handler.addFilter(_quiet_mods)
    root.setLevel(logging.INFO if verbose else logging.WARNING)
    logging.getLogger("quorvex.user").setLevel(logging.INFO)


def main(argv: list[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    _setup_logging(getattr(args, "verbose", False))
    if args.command == "sweep":
        return sweep_main(args)
    if args.command == "compare":
        from quorvex_mod_fund.tools.compare import compare_main

        return compare_main(args)
    if args.command == "report":
        return _report_main(args)
    try:
        config: dict[str, Any] = {
            "base": {"start_date": args.start, "end_date": args.end},
            "mod": {"fund": parse_mod_config(args.mod_config)},
            "extra": {
                "show_progress": not args.quiet,
                "output": args.output,
                "store": args.store,
            },
        }
        config["extra"]["params"] = _run_params(args.param)
        config["extra"]["benchmark"] = args.benchmark
        config["extra"]["risk_free"] = args.risk_free
        config["extra"]["stale_days"] = args.stale_days
        if args.cash is not None:
            config["base"]["accounts"] = {
                DEFAULT_ACCOUNT_TYPE.STOCK: bounds.cash("--cash", args.cash)
            }
        if args.dividend_reinvestment:
            config["base"]["dividend_reinvestment"] = True
        if args.settlement is not None:
            config["base"]["settlement"] = args.settlement
        result = run_file(args.strategy, config)
    except Exception as exc:
        report_error(exc)
        return 1
    print(
        format_summary(
            result.summary, result.decisions, pd.DatetimeIndex(result.daily.index)
        )
    )
    print(format_metrics(result.summary))
    if args.output:
        print(f"results written to {args.output}")
    return 0


def _report_main(args: argparse.Namespace) -> int:
    """``report RESULT --output DIR``: the saved result's report, figures and tables."""
    from quorvex_mod_fund.tools.notebook import load_result

    try:
        result = load_result(args.result)
        page = result.report(args.output)
    except Exception as exc:
        report_error(exc)
        return 1
    figures = result.tear_sheet.summary
    print(format_summary(figures, result.decisions))
    print(format_metrics(figures))
    print(f"report: {page}")
    return 0
