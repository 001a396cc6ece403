"""Command line of the research tools: ``python -m quorvex_mod_fund run STRATEGY.py --start D
--end D --cash N ...`` (a full run with its report and saved result), ``report`` (the report of a
saved result), ``sweep`` and ``compare``."""

from __future__ import annotations

import argparse
import datetime as dt
import logging
import re
import sys
import traceback
from typing import Any, NoReturn

from quorvex.const import DEFAULT_ACCOUNT_TYPE

from quorvex_mod_fund.host_adapter import FeatureOff
from quorvex_mod_fund.tools.backtest import STRATEGY_MODULE_PREFIX, run_file
from quorvex_mod_fund.tools.compare import add_compare_parser
from quorvex_mod_fund.tools.metrics import format_metrics
from quorvex_mod_fund.tools.report import format_summary
from quorvex_mod_fund.tools.sweep_cli import add_sweep_parser, sweep_main
from quorvex_mod_fund.tools.sweep_grid import parse_params

#: The settlement modes a run is configured with (``base.settlement``).
SETTLEMENTS = ("realistic", "instant")
NOT_A_DATE = "not a date: {!r} (use YYYYMMDD or YYYY-MM-DD)"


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


_DATE_FORMS = (
    (re.compile(r"\d{8}"), "%Y%m%d"),
    (re.compile(r"\d{4}-\d{2}-\d{2}"), "%Y-%m-%d"),
)


def cli_date(text: str) -> dt.date:
    """A date of the command line: YYYYMMDD or YYYY-MM-DD and nothing else (03-02-2016 is refused)."""
    for pattern, form in _DATE_FORMS:
        if pattern.fullmatch(text.strip()):
            try:
                return dt.datetime.strptime(text.strip(), form).date()
            except ValueError:
                break
    raise argparse.ArgumentTypeError(NOT_A_DATE.format(text))


class _Parser(argparse.ArgumentParser):
    """A mistake on the command line is one ``error: ...`` line and exit status 1."""

    def error(self, message: str) -> NoReturn:
        self.exit(1, f"error: {message}\n")


def add_run_arguments(parser: argparse.ArgumentParser) -> None:
    """The options a single run and a sweep share: dates, cash, settings, store."""
    parser.add_argument(
        "--start",
        required=True,
        type=cli_date,
        help="first date, YYYYMMDD or YYYY-MM-DD",
    )
    parser.add_argument(
        "--end", required=True, type=cli_date, help="last date, YYYYMMDD or YYYY-MM-DD"
    )
    parser.add_argument(
        "--cash", type=float, default=None, help="starting cash of the stock account"
    )
    parser.add_argument(
        "--mod-config",
        action="append",
        default=[],
        metavar="KEY=VALUE",
        help="a setting of the fund mod (repeatable)",
    )
    parser.add_argument(
        "--store",
        help="data store file (default: the LUMERAC_STORE environment variable)",
    )
    parser.add_argument(
        "--dividend-reinvestment", action="store_true", help="reinvest fund dividends"
    )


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
        if args.cash is not None:
            config["base"]["accounts"] = {DEFAULT_ACCOUNT_TYPE.STOCK: args.cash}
        if args.dividend_reinvestment:
            config["base"]["dividend_reinvestment"] = True
        if args.settlement is not None:
            config["base"]["settlement"] = args.settlement
        result = run_file(args.strategy, config)
    except Exception as exc:
        report_error(exc)
        return 1
    print(format_summary(result.summary, result.decisions))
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


def report_error(exc: BaseException) -> None:
    """Print a failed run's cause to stderr: one ``error: ...`` line, or the strategy's own traceback.

    An exception raised while the strategy's code runs (its own error, or a call it made with a
    bad argument) shows the strategy's frames, file and line, then the exception; a syntax error
    in the strategy file shows the file, line and the place. Everything else is one line.
    """
    frames = [
        (frame, line)
        for frame, line in traceback.walk_tb(exc.__traceback__)
        if str(frame.f_globals.get("__name__", "")).startswith(STRATEGY_MODULE_PREFIX)
    ]
    if frames:
        shown = traceback.StackSummary.extract(iter(frames))
        print("Traceback of the strategy (most recent call last):", file=sys.stderr)
        print("".join(shown.format()), end="", file=sys.stderr)
        print("".join(traceback.format_exception_only(exc)), end="", file=sys.stderr)
        return
    if isinstance(exc, SyntaxError) and exc.filename:
        print("".join(traceback.format_exception_only(exc)), end="", file=sys.stderr)
        return
    print(f"error: {one_line(exc)}", file=sys.stderr)


def one_line(exc: BaseException) -> str:
    """The exception's message on one line; its type is named where the message alone is unclear."""
    if isinstance(exc, KeyError) and exc.args:
        text = str(exc.args[0])
    else:
        text = str(exc)
    text = " ".join(part.strip() for part in text.splitlines() if part.strip())
    if not isinstance(exc, (ValueError, KeyError, OSError, FeatureOff)) or not text:
        text = f"{type(exc).__name__}: {text}" if text else type(exc).__name__
    return text


def _run_params(items: list[str]) -> dict[str, Any]:
    """``--param NAME=VALUE`` of one run: one value each."""
    params = {}
    for name, values in parse_params(items).items():
        if len(values) != 1:
            raise ValueError(
                f"--param {name}: a run takes one value, got {len(values)}"
            )
        params[name] = values[0]
    return params
