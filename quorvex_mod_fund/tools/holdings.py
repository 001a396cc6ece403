"""A saver's holdings as a file: cash, lots, units awaiting confirmation, cash in transit.

One CSV file, one fact a line, the line's ``kind`` first. Columns (a cell a kind does not use is left
empty; numbers are written in full so that a file read and written again is the same)::

    kind,order_id,order_book_id,side,units,amount,price,fee,trade_date,date,cash_date,key,value

============  =====================================================================================
kind          what, in which columns
============  =====================================================================================
ticket        the day of the ticket whose orders follow (``date``); written by the ticket
cash          the cash that can be spent: ``amount``
lot           units held: ``order_book_id``, ``units``, ``amount`` (what they cost, fee included),
              ``fee`` (optional, the fee paid), ``trade_date``, ``date`` (confirmation: redeemable
              from that trading day)
awaiting      a subscription not yet confirmed: ``order_book_id``, ``amount`` (cash paid, fee
              included), ``trade_date``; optionally ``units``, ``fee`` and ``date`` (the
              confirmation day) once the fund has said them
transit       redemption cash on its way: ``order_book_id``, ``amount``, ``date`` (the day it arrives)
dividend      a cash dividend booked and not paid: ``order_book_id``, ``amount``, ``trade_date`` (ex
              date), ``date`` (payable)
earning       money-market units redeemed that still earn their last income: ``order_book_id``,
              ``units``, ``trade_date`` and ``date`` of the lot they came from, ``cash_date`` (the
              redemption day)
fund          a total of a fund's holding over its life: ``order_book_id``, ``key`` (``cash_in``,
              ``cash_out``, ``fees_paid``, ``dividends_received``, ``realized_gain``,
              ``accrued_income``, ``avg_price``, ``last_price``), ``value``
state         what the strategy keeps from one day to the next: ``key``, ``value`` (a Python literal)
setting       a setting the ticket ran with (the fund mod's, and ``settlement``): ``key``, ``value``
deposit       cash paid in on a ticket's day: ``amount``, ``date``
order         an order of a ticket, awaiting its confirmation (see ``tools.ticket``)
unmatched     a confirmation no order was found for, kept as the company sent it
============  =====================================================================================

Dates are YYYY-MM-DD. Holdings describe the account at the close of the trading day before the
ticket's day.
"""

from __future__ import annotations

import ast
import csv
import datetime
import io
import math
from collections.abc import Iterable, Mapping
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from quorvex_mod_fund.tools.outputs import verify_output

COLUMNS = (
    "kind",
    "order_id",
    "order_book_id",
    "side",
    "units",
    "amount",
    "price",
    "fee",
    "trade_date",
    "date",
    "cash_date",
    "key",
    "value",
)
KINDS = (
    "ticket",
    "cash",
    "lot",
    "awaiting",
    "transit",
    "dividend",
    "earning",
    "fund",
    "state",
    "setting",
    "deposit",
    "order",
    "unmatched",
)
FUND_TOTALS = (
    "cash_in",
    "cash_out",
    "fees_paid",
    "dividends_received",
    "realized_gain",
    "accrued_income",
    "avg_price",
    "last_price",
)
#: A date beyond every calendar: units not confirmed, cash not due within the store's days.
NEVER = datetime.date.max

Row = dict[str, Any]


class HoldingsError(ValueError):
    """A holdings or confirmations file that cannot be used, naming the line and the value."""


@dataclass
class Holdings:
    """The facts of a holdings file, by kind; each row a mapping of the columns it uses."""

    cash: float = 0.0
    lots: list[Row] = field(default_factory=list)
    awaiting: list[Row] = field(default_factory=list)
    transit: list[Row] = field(default_factory=list)
    dividends: list[Row] = field(default_factory=list)
    earning: list[Row] = field(default_factory=list)
    #: fund -> total name -> value
    funds: dict[str, dict[str, float]] = field(default_factory=dict)
    #: name -> Python literal text
    state: dict[str, str] = field(default_factory=dict)
    deposits: list[Row] = field(default_factory=list)
    orders: list[Row] = field(default_factory=list)
    unmatched: list[Row] = field(default_factory=list)
    #: the run's settings the ticket was made with (the fund mod's, and ``settlement``), as literals
    settings: dict[str, str] = field(default_factory=dict)
    #: the day of the ticket whose orders the holdings carry (None: no ticket yet)
    ticket_day: datetime.date | None = None

    def fund_ids(self) -> list[str]:
        """Every fund the holdings name, in order of first mention."""
        seen: dict[str, None] = {}
        for rows in (
            self.lots,
            self.awaiting,
            self.transit,
            self.dividends,
            self.earning,
            self.orders,
        ):
            for row in rows:
                seen.setdefault(row["order_book_id"], None)
        for fund in self.funds:
            seen.setdefault(fund, None)
        return list(seen)


# --- cells ------------------------------------------------------------------------------------------


def date_text(day: datetime.date | None) -> str:
    return "" if day is None else day.isoformat()


def number_text(value: float | None) -> str:
    """Full precision: the text reads back to the same float."""
    return "" if value is None else repr(float(value))


def parse_date(text: str, where: str, column: str) -> datetime.date:
    try:
        return datetime.date.fromisoformat(text.strip())
    except ValueError:
        raise HoldingsError(
            "{}, column {}: {!r} is not a date (YYYY-MM-DD)".format(where, column, text)
        ) from None


def parse_number(
    text: str, where: str, column: str, *, negative: bool = False
) -> float:
    try:
        value = float(text)
    except ValueError:
        raise HoldingsError(
            "{}, column {}: {!r} is not a number".format(where, column, text)
        ) from None
    if not math.isfinite(value):
        raise HoldingsError(
            "{}, column {}: {!r} is not a finite number".format(where, column, text)
        )
    if value < 0 and not negative:
        raise HoldingsError(
            "{}, column {}: {!r} is negative".format(where, column, text)
        )
    return value


# what each kind needs, and which of its cells are numbers and dates
_NEEDS: dict[str, tuple[str, ...]] = {
    "ticket": ("date",),
    "cash": ("amount",),
    "lot": ("order_book_id", "units", "amount", "trade_date", "date"),
    "awaiting": ("order_book_id", "amount", "trade_date"),
    "transit": ("order_book_id", "amount", "date"),
    "dividend": ("order_book_id", "amount", "trade_date", "date"),
    "earning": ("order_book_id", "units", "trade_date", "date", "cash_date"),
    "fund": ("order_book_id", "key", "value"),
    "state": ("key", "value"),
    "setting": ("key", "value"),
    "deposit": ("amount", "date"),
    "order": ("order_id", "order_book_id", "side", "trade_date"),
    "unmatched": ("order_book_id",),
}
NUMBERS = ("units", "amount", "price", "fee")
DATES = ("trade_date", "date", "cash_date")
#: dates that are facts of the past: none of them may lie after the ticket's day
_PAST_DATES: dict[str, tuple[str, ...]] = {
    "lot": ("trade_date", "date"),
    "awaiting": ("trade_date",),
    "dividend": ("trade_date",),
    "earning": ("trade_date", "date", "cash_date"),
}


def _row(
    raw: Mapping[str, str], where: str, day: datetime.date | None
) -> tuple[str, Row]:
    kind = (raw.get("kind") or "").strip()
    if kind not in KINDS:
        raise HoldingsError(
            "{}: kind {!r} is none of {}".format(where, kind, ", ".join(KINDS))
        )
    fund = (raw.get("order_book_id") or "").strip()
    if fund:
        where = "{} ({} of fund {!r})".format(where, kind, fund)
    row: Row = {"order_book_id": fund} if fund else {}
    for column in _NEEDS[kind]:
        if not (raw.get(column) or "").strip():
            raise HoldingsError("{}: column {} is empty".format(where, column))
    for column in COLUMNS[1:]:
        text = (raw.get(column) or "").strip()
        if not text or column == "order_book_id":
            continue
        if column in NUMBERS:
            row[column] = parse_number(
                text, where, column, negative=kind == "unmatched"
            )
        elif column in DATES:
            row[column] = parse_date(text, where, column)
        else:
            row[column] = text
    if kind == "fund":
        if row["key"] not in FUND_TOTALS:
            raise HoldingsError(
                "{}: key {!r} is none of {}".format(
                    where, row["key"], ", ".join(FUND_TOTALS)
                )
            )
        row["value"] = parse_number(raw["value"], where, "value", negative=True)
    if kind in ("state", "setting"):
        try:
            ast.literal_eval(row["value"])
        except (ValueError, SyntaxError):
            raise HoldingsError(
                "{}: value {!r} of {!r} is not a Python literal".format(
                    where, row["value"], row["key"]
                )
            ) from None
    if kind in ("lot", "awaiting", "earning") and row.get("units") == 0:
        raise HoldingsError("{}, column units: a lot of 0 units".format(where))
    if day is not None:
        for column in _PAST_DATES.get(kind, ()):
            if column in row and row[column] > day:
                raise HoldingsError(
                    "{}, column {}: {} is after the ticket's day {}".format(
                        where, column, row[column], day
                    )
                )
    if kind == "lot" and row["date"] < row["trade_date"]:
        raise HoldingsError(
            "{}: confirmed on {} before its trade date {}".format(
                where, row["date"], row["trade_date"]
            )
        )
    return kind, row


def read_holdings(
    path: str | Path, day: datetime.date | None = None, *, name: str | None = None
) -> Holdings:
    """The holdings of the file at ``path``; every row checked (``day``: the ticket's day, which no
    fact of the past may lie after). A bad row is a ``HoldingsError`` naming the file and line;
    a holdings file in a folder the tools wrote is read only when that folder is whole."""
    path = Path(path)
    if path.parent.is_dir():
        verify_output(path.parent)
    try:
        text = path.read_text(encoding="utf-8")
    except FileNotFoundError:
        raise FileNotFoundError(
            "holdings file not found: {!r}".format(str(path))
        ) from None
    return parse_holdings(text, day, name=name or path.name)


def parse_holdings(
    text: str, day: datetime.date | None = None, *, name: str = "holdings.csv"
) -> Holdings:
    holdings = Holdings()
    cash_seen = False
    for line, raw in _records(text, name, COLUMNS):
        where = "{} line {}".format(name, line)
        kind, row = _row(raw, where, day)
        if kind == "ticket":
            holdings.ticket_day = row["date"]
        elif kind == "cash":
            if cash_seen:
                raise HoldingsError("{}: a second cash line".format(where))
            cash_seen = True
            holdings.cash = row["amount"]
        elif kind == "fund":
            holdings.funds.setdefault(row["order_book_id"], {})[row["key"]] = row[
                "value"
            ]
        elif kind == "state":
            holdings.state[row["key"]] = row["value"]
        elif kind == "setting":
            holdings.settings[row["key"]] = row["value"]
        else:
            row["line"] = line
            _list_of(holdings, kind).append(row)
    return holdings


def _list_of(holdings: Holdings, kind: str) -> list[Row]:
    lists = {
        "lot": holdings.lots,
        "awaiting": holdings.awaiting,
        "transit": holdings.transit,
        "dividend": holdings.dividends,
        "earning": holdings.earning,
        "deposit": holdings.deposits,
        "order": holdings.orders,
        "unmatched": holdings.unmatched,
    }
    return lists[kind]


def _records(
    text: str, name: str, columns: Iterable[str]
) -> Iterable[tuple[int, dict[str, str]]]:
    """(line number, row by column) of a CSV text whose header names only known columns."""
    reader = csv.reader(io.StringIO(text, newline=""))
    try:
        header = [h.strip() for h in next(reader)]
    except StopIteration:
        raise HoldingsError("{}: the file is empty".format(name)) from None
    known = set(columns)
    for column in header:
        if column not in known:
            raise HoldingsError(
                "{}: unknown column {!r} (known: {})".format(
                    name, column, ", ".join(columns)
                )
            )
    if "kind" in known and "kind" not in header:
        raise HoldingsError("{}: no column 'kind' in the header".format(name))
    for cells in reader:
        line = reader.line_num
        if not any(c.strip() for c in cells):
            continue
        if len(cells) != len(header):
            raise HoldingsError(
                "{} line {}: {} fields, but the header names {}".format(
                    name, line, len(cells), len(header)
                )
            )
        yield line, dict(zip(header, cells, strict=True))


def check_funds(
    holdings: Holdings, instrument_of: Any, name: str = "holdings.csv"
) -> None:
    """Every fund named is known (``instrument_of(id)`` not None) and no lot is confirmed before
    its fund was listed."""
    for kind in ("lot", "awaiting", "transit", "dividend", "earning", "order"):
        for row in _list_of(holdings, kind):
            fund = row["order_book_id"]
            instrument = instrument_of(fund)
            where = "{} line {} ({} of fund {!r})".format(name, row["line"], kind, fund)
            if instrument is None:
                raise HoldingsError("{}: unknown fund {!r}".format(where, fund))
            listed = _day_of(getattr(instrument, "listed_date", None))
            if kind == "lot" and listed is not None and row["date"] < listed:
                raise HoldingsError(
                    "{}: confirmed on {} before the fund was listed on {}".format(
                        where, row["date"], listed
                    )
                )
    for fund in holdings.funds:
        if instrument_of(fund) is None:
            raise HoldingsError(
                "{} (fund totals): unknown fund {!r}".format(name, fund)
            )


def _day_of(value: Any) -> datetime.date | None:
    if isinstance(value, datetime.datetime):
        return value.date()
    if isinstance(value, datetime.date):
        return value
    if isinstance(value, str) and value:
        try:
            return datetime.date.fromisoformat(value[:10])
        except ValueError:
            return None
    return None


# --- writing ----------------------------------------------------------------------------------------


def _cell(column: str, value: Any) -> str:
    if value is None:
        return ""
    if column in NUMBERS:
        return number_text(value)
    if column in DATES:
        return date_text(value)
    return str(value)


def holdings_text(holdings: Holdings) -> str:
    """The holdings as the file's text (the inverse of ``parse_holdings``)."""
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(COLUMNS)

    def write(kind: str, row: Mapping[str, Any]) -> None:
        writer.writerow(
            [kind] + [_cell(c, row.get(c)) for c in COLUMNS[1:] if c != "kind"]
        )

    if holdings.ticket_day is not None:
        write("ticket", {"date": holdings.ticket_day})
    write("cash", {"amount": holdings.cash})
    for kind in ("lot", "awaiting", "transit", "dividend", "earning"):
        for row in _list_of(holdings, kind):
            write(kind, row)
    for fund, totals in holdings.funds.items():
        for key in FUND_TOTALS:
            if key in totals:
                write(
                    "fund",
                    {
                        "order_book_id": fund,
                        "key": key,
                        "value": number_text(totals[key]),
                    },
                )
    for key, value in holdings.state.items():
        write("state", {"key": key, "value": value})
    for key, value in holdings.settings.items():
        write("setting", {"key": key, "value": value})
    for kind in ("deposit", "order", "unmatched"):
        for row in _list_of(holdings, kind):
            write(kind, row)
    return out.getvalue()


def ledger_text(holdings: Holdings) -> str:
    """The holdings' money and units only (no strategy state, orders or deposits): what two
    ledgers agree on when they hold the same."""
    bare = Holdings(
        cash=holdings.cash,
        lots=holdings.lots,
        awaiting=holdings.awaiting,
        transit=holdings.transit,
        dividends=holdings.dividends,
        earning=holdings.earning,
        funds=holdings.funds,
    )
    return holdings_text(bare)
