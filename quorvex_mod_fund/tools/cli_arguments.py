"""What the command line reads: values of settings and parameters, dates, and the options a
single run and a sweep share; a mistake is one ``error: ...`` line and exit status 1."""

from __future__ import annotations

import argparse
import datetime as dt
import re
from typing import Any, NoReturn

from quorvex_mod_fund.settings import FALSE_WORDS, TRUE_WORDS
from quorvex_mod_fund.tools.sweep_grid import parse_params

#: The words of a switch that are not numbers.
SWITCH_WORDS = (TRUE_WORDS | FALSE_WORDS) - {"1", "0"}

#: The settlement modes a run is configured with (``base.settlement``).
SETTLEMENTS = ("realistic", "instant")

NOT_A_DATE = "not a date: {!r} (use YYYYMMDD or YYYY-MM-DD)"


def parse_value(text: str) -> Any:
    """A switch word (true/false, yes/no, on/off, as the settings read them), a number, or the
    text itself; 1 and 0 are numbers, true and false as switches."""
    lowered = text.strip().lower()
    if lowered in SWITCH_WORDS:
        return lowered in TRUE_WORDS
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
