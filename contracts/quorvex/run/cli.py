"""Command line: ``python -m quorvex run STRATEGY.py --start D --end D --cash N ...``."""

from __future__ import annotations

import argparse
import logging
import sys
from typing import Any

from quorvex.const import DEFAULT_ACCOUNT_TYPE
from quorvex.run.engine import run_file
from quorvex.run.metrics import format_metrics
from quorvex.run.report import format_summary
from quorvex.run.sweep import add_sweep_parser, parse_params, sweep_main


def parse_value(text: str) -> Any:
    """true/false, a number, or the text itself."""
    lowered = text.strip().lower()
    if lowered in ("true", "false"):
        return lowered == "true"
    for kind in (int, float):
        try:
            return kind(text)
        except ValueError:
            pass
    return text


def parse_mod_config(items: list[str]) -> dict[str, Any]:
    settings = {}
    for item in items:
        key, sep, value = item.partition("=")
        if not sep or not key.strip():
            raise ValueError(f"--mod-config expects KEY=VALUE, got {item!r}")
        settings[key.strip()] = parse_value(value)
    return settings


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="python -m quorvex", description="Backtest a strategy.")
    commands = parser.add_subparsers(dest="command", required=True)
    run = commands.add_parser("run", help="run a strategy file over a date range")
    run.add_argument("strategy", help="strategy file (.py)")
    run.add_argument("--start", required=True, help="first date, YYYYMMDD or YYYY-MM-DD")
    run.add_argument("--end", required=True, help="last date, YYYYMMDD or YYYY-MM-DD")
    run.add_argument("--cash", type=float, default=None, help="starting cash of the stock account")
    run.add_argument(
        "--mod-config",
        action="append",
        default=[],
        metavar="KEY=VALUE",
        help="a setting of the fund mod (repeatable)",
    )
    run.add_argument(
        "--output", help="directory for trades.csv, daily.csv, orders.csv, summary.json, value.png"
    )
    run.add_argument(
        "--store", help="data store file (default: the LUMERAC_STORE environment variable)"
    )
    run.add_argument("--dividend-reinvestment", action="store_true", help="reinvest fund dividends")
    run.add_argument("--quiet", action="store_true", help="no progress bar")
    run.add_argument(
        "--param",
        action="append",
        default=[],
        metavar="NAME=VALUE",
        help="a strategy parameter, read as context.params.NAME (repeatable)",
    )
    run.add_argument(
        "--benchmark", metavar="ID", help="fund or index series of the store to compare against"
    )
    add_sweep_parser(commands)
    return parser


def _setup_logging() -> None:
    root = logging.getLogger("quorvex")
    if not any(getattr(h, "_quorvex_cli", False) for h in root.handlers):
        handler = logging.StreamHandler(sys.stderr)
        handler.setFormatter(logging.Formatter("%(levelname)s %(message)s"))
        handler._quorvex_cli = True  # type: ignore[attr-defined]
        root.addHandler(handler)
    root.setLevel(logging.WARNING)
    logging.getLogger("quorvex.user").setLevel(logging.INFO)


def main(argv: list[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    _setup_logging()
    if args.command == "sweep":
        return sweep_main(args)
    try:
        config: dict[str, Any] = {
            "base": {"start_date": args.start, "end_date": args.end},
            "mod": {"fund": parse_mod_config(args.mod_config)},
            "extra": {"show_progress": not args.quiet, "output": args.output, "store": args.store},
        }
        config["extra"]["params"] = _run_params(args.param)
        config["extra"]["benchmark"] = args.benchmark
        if args.cash is not None:
            config["base"]["accounts"] = {DEFAULT_ACCOUNT_TYPE.STOCK: args.cash}
        if args.dividend_reinvestment:
            config["base"]["dividend_reinvestment"] = True
        result = run_file(args.strategy, config)
    except (ValueError, KeyError, OSError) as exc:
        message = exc.args[0] if isinstance(exc, KeyError) and exc.args else exc
        print(f"error: {message}", file=sys.stderr)
        return 1
    print(format_summary(result.summary))
    print(format_metrics(result.summary))
    if args.output:
        print(f"results written to {args.output}")
    return 0


def _run_params(items: list[str]) -> dict[str, Any]:
    """``--param NAME=VALUE`` of one run: one value each."""
    params = {}
    for name, values in parse_params(items).items():
        if len(values) != 1:
            raise ValueError(f"--param {name}: a run takes one value, got {len(values)}")
        params[name] = values[0]
    return params
