"""Command line of the data client: build and inspect stores.

python -m lumerac demo-store --store FILE [--funds N] [--start D] [--end D] [--seed S]
python -m lumerac import CSV_DIR --store FILE
python -m lumerac import-realfunds DIR --store FILE [--funds CODE,CODE,...] [--types FILE]
python -m lumerac info --store FILE
"""

from __future__ import annotations

import argparse
import datetime as dt
import os
import re
import sys
import time
import warnings
from collections.abc import Mapping, Sequence
from typing import NoReturn

import duckdb

from . import _session
from .store import DataWarning, read_meta, table_counts


def _date(text: str) -> dt.date:
    """YYYY-MM-DD or YYYYMMDD, nothing else."""
    value = text.strip()
    for pattern, form in (("%Y%m%d", r"\d{8}"), ("%Y-%m-%d", r"\d{4}-\d{2}-\d{2}")):
        if re.fullmatch(form, value):
            try:
                return dt.datetime.strptime(value, pattern).date()
            except ValueError:
                break
    raise argparse.ArgumentTypeError(f"not a date (YYYY-MM-DD or YYYYMMDD): {text!r}")


class _Parser(argparse.ArgumentParser):
    """A mistake on the command line is one ``error: ...`` line and exit status 1."""

    def error(self, message: str) -> NoReturn:
        self.exit(1, f"error: {message}\n")


def _replaceable(path: str) -> None:
    """Refuse to write over a file that is not a store (a mistyped path must not cost data)."""
    if not os.path.exists(path):
        return
    try:
        _session.open_store(path).close()
    except (ValueError, duckdb.Error) as exc:
        raise ValueError(
            f"will not overwrite {path}: it is not a lumerac store ({_session.first_line(exc)})"
        ) from None


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog="python -m lumerac",
        description="Build and inspect lumerac stores (DuckDB files of fund data read by lumerac.fund). "
        "A query process finds its store through lumerac.init(PATH) or the environment "
        f"variable {_session.ENV_VAR}.",
    )
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    demo = sub.add_parser(
        "demo-store",
        help="write a deterministic synthetic fund universe (labelled synthetic)",
        description="Write a deterministic synthetic fund universe: equity, bond, index, QDII and "
        "money-market funds with dividends, splits, trading status and limits. The same "
        "arguments always give the same data.",
    )
    demo.add_argument(
        "--store", required=True, help="store file to write (replaced if it is a store)"
    )
    demo.add_argument(
        "--funds",
        type=int,
        default=300,
        help="number of funds (default 300, at most 99999)",
    )
    demo.add_argument(
        "--start",
        type=_date,
        default=dt.date(2015, 1, 1),
        help="first date (default 2015-01-01)",
    )
    demo.add_argument(
        "--end",
        type=_date,
        default=dt.date(2024, 12, 31),
        help="last date (default 2024-12-31)",
    )
    demo.add_argument("--seed", type=int, default=7, help="random seed (default 7)")

    imp = sub.add_parser(
        "import",
        help="load your own fund data from a folder of CSV files",
        description="Load a folder of CSV files named after the tables: instruments.csv, nav.csv "
        "(needed), transaction_status.csv, dividend.csv, split.csv, trading_dates.csv, "
        "fee_schedule.csv (optional); "
        "column names as in the answers of lumerac.fund. Any bad cell stops the import with its "
        "file, line and column, and the store is left as it was.",
    )
    imp.add_argument("csv_dir", metavar="CSV_DIR", help="folder holding the CSV files")
    imp.add_argument(
        "--store", required=True, help="store file to write (replaced if it is a store)"
    )

    real = sub.add_parser(
        "import-realfunds",
        help="load the folder of real public fund data (nav_daily.csv, mmf_daily.csv, ...)",
        description="Load the real public fund data folder (see its README) into a store. "
        "Each fund's type is inferred from what the files hold (a money-market series, words of "
        "its name in an optional funds.csv), unless --types gives it; one line says how the types "
        "and listing dates were found.",
    )
    real.add_argument(
        "folder",
        metavar="DIR",
        help="folder holding nav_daily.csv and the files beside it",
    )
    real.add_argument(
        "--store", required=True, help="store file to write (replaced if it is a store)"
    )
    real.add_argument(
        "--funds", help="only these fund codes, comma-separated (default: all)"
    )
    real.add_argument(
        "--types",
        metavar="FILE",
        help="fund types that override the inferred ones (CSV: order_book_id,type)",
    )

    info = sub.add_parser("info", help="print a store's meta data and table row counts")
    info.add_argument("--store", required=True, help="store file to read")
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    """Run one command; returns the process exit status. Warnings on the data are printed."""
    parser = _parser()
    args = parser.parse_args(argv)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", DataWarning)
        status = _run(args)
    for warning in caught:
        if issubclass(warning.category, DataWarning):
            print(f"warning: {warning.message}", file=sys.stderr)
        else:
            warnings.warn_explicit(
                warning.message, warning.category, warning.filename, warning.lineno
            )
    return status


def _run(args: argparse.Namespace) -> int:
    try:
        if args.command == "info":
            return _info(args.store)
        _replaceable(args.store)
        began = time.perf_counter()
        if args.command == "demo-store":
            from .demo import build_demo_store

            rows: Mapping[str, object] = build_demo_store(
                args.store,
                funds=args.funds,
                start=args.start,
                end=args.end,
                seed=args.seed,
            )
            label = f"{args.funds} synthetic funds, {args.start} to {args.end}, seed {args.seed}"
        elif args.command == "import":
            from .csv_import import import_csv_dir

            rows = import_csv_dir(args.csv_dir, args.store)
            label = f"CSV files of {args.csv_dir}"
        else:
            from .realfunds import import_realfunds

            codes = (
                None
                if args.funds is None
                else [c for c in args.funds.split(",") if c.strip()]
            )
            rows = import_realfunds(
                args.folder, args.store, codes, types=args.types, report=print
            )
            label = f"real fund data of {args.folder}"
    except Exception as exc:
        print(f"error: {_one_line(exc)}", file=sys.stderr)
        return 1
    seconds = time.perf_counter() - began
    counts = ", ".join(f"{name} {rows[name]}" for name in _TABLE_ORDER)
    print(f"wrote {args.store} ({label}): {counts} rows in {seconds:.1f} s")
    return 0


_TABLE_ORDER = (
    "instruments",
    "nav",
    "transaction_status",
    "dividend",
    "split",
    "trading_dates",
    "fee_schedule",
)


def _info(path: str) -> int:
    try:
        con = _session.open_store(path)
    except Exception as exc:
        print(f"error: {_one_line(exc)}", file=sys.stderr)
        return 1
    try:
        print(f"store {path}")
        for key, value in read_meta(con).items():
            print(f"  {key}: {value}")
        for table, n in table_counts(con).items():
            print(f"  {table}: {n} rows")
    finally:
        con.close()
    return 0


def _one_line(exc: BaseException) -> str:
    """An error as one line; its kind is named where the message alone would be unclear."""
    text = " ".join(line.strip() for line in str(exc).splitlines() if line.strip())
    if isinstance(exc, KeyError) and exc.args:
        text = str(exc.args[0])
    if not isinstance(exc, (ValueError, KeyError, OSError)) or not text:
        text = f"{type(exc).__name__}: {text}" if text else type(exc).__name__
    return text


if __name__ == "__main__":
    sys.exit(main())
