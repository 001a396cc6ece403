"""Command line: ``python -m quorvex run STRATEGY.py --start D --end D [--cash N] ...``.

A plain run: the strategy over the dates, then a short summary on the terminal; nothing written.
"""

from __future__ import annotations

import argparse
import logging
import sys
from typing import Any, NoReturn

from quorvex.const import DEFAULT_ACCOUNT_TYPE
from quorvex.run.engine import run_file
from quorvex.utils.config import SETTLEMENTS


class _Parser(argparse.ArgumentParser):
    """A mistake on the command line is one ``error: ...`` line and exit status 1."""

    def error(self, message: str) -> NoReturn:
        self.exit(1, f"error: {message}\n")


def _setting(item: str, option: str) -> tuple[str, Any]:
    key, sep, text = item.partition("=")
    if not sep or not key.strip():
        raise ValueError(f"{option} expects KEY=VALUE, got {item!r}")
    value: Any = text
    if text.strip().lower() in ("true", "false"):
        value = text.strip().lower() == "true"
    else:
        for kind in (int, float):
            try:
                value = kind(text)
                break
            except ValueError:
                pass
    return key.strip(), value


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(prog="python -m quorvex", description="Backtest a strategy.")
    commands = parser.add_subparsers(dest="command", required=True)
    run = commands.add_parser("run", help="run a strategy file over a date range")
    run.add_argument("strategy", help="strategy file (.py)")
    run.add_argument("--start", required=True, help="first date, YYYY-MM-DD")
    run.add_argument("--end", required=True, help="last date, YYYY-MM-DD")
    run.add_argument("--cash", type=float, default=None, help="starting cash")
    run.add_argument("--store", help="data store file (default: LUMERAC_STORE)")
    run.add_argument("--settlement", choices=SETTLEMENTS, default=None)
    run.add_argument(
        "--mod-config", action="append", default=[], metavar="[MOD.]KEY=VALUE"
    )
    run.add_argument("--param", action="append", default=[], metavar="NAME=VALUE")
    run.add_argument("--quiet", action="store_true", help="no progress bar")
    return parser


def main(argv: list[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    logging.basicConfig(level=logging.WARNING, format="%(levelname)s %(message)s")
    try:
        mods: dict[str, dict[str, Any]] = {}
        for item in args.mod_config:
            key, value = _setting(item, "--mod-config")
            mod, dot, name = key.rpartition(".")
            mods.setdefault(mod if dot else "fund", {})[name] = value
        config: dict[str, Any] = {
            "base": {"start_date": args.start, "end_date": args.end},
            "mod": mods,
            "extra": {
                "show_progress": not args.quiet,
                "store": args.store,
                "params": dict(_setting(p, "--param") for p in args.param),
            },
        }
        if args.cash is not None:
            config["base"]["accounts"] = {DEFAULT_ACCOUNT_TYPE.STOCK: args.cash}
        if args.settlement is not None:
            config["base"]["settlement"] = args.settlement
        result = run_file(args.strategy, config)
    except Exception as exc:
        text = " ".join(str(exc).split()) or type(exc).__name__
        print(f"error: {text}", file=sys.stderr)
        return 1
    s = result.summary
    orders = ", ".join(f"{n} {status.lower()}" for status, n in s["orders"].items())
    print(
        f"Backtest {s['start_date']} to {s['end_date']} ({s['trading_days']} trading days)\n"
        f"  start value {s['start_value']:>16,.2f}\n"
        f"  end value   {s['end_value']:>16,.2f}\n"
        f"  cash in     {s['cash_in']:>16,.2f}\n"
        f"  fees        {s['fees']:>16,.2f}\n"
        f"  orders: {orders or 'none'}"
    )
    return 0
