"""Table layouts of a store: the columns of each table, their kinds and bounds, and the keys.

Every table is written sorted by its key (fund, then date), so the min/max statistics DuckDB
keeps per block let a one-fund query skip the rest of the table without any index. The checks
that turn input frames into rows of these tables are in `_checks`.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np

SCHEMA_VERSION = "1"
STATUS_WORDS = ("Open", "Suspended", "Limited", "Close")
# Dates must fit pandas' nanosecond timestamps, the unit of every date the client returns.
FIRST_DATE = np.datetime64("1900-01-01", "ns")
LAST_DATE = np.datetime64("2261-12-31", "ns")
# Whole numbers are read through a 64-bit float: beyond 2**53 they would not read back as given
# (and beyond 2**63 they would not fit the column at all).
INT_LIMIT = 2**53
# A cash dividend per unit, or new units per old unit, of this much or more is a data error and
# no fund event: a run could not value what it would pay or make.
EVENT_LIMIT = 10_000.0


@dataclass(frozen=True)
class Col:
    """One column of a table: its kind, whether it must be given and whether it may be empty."""

    name: str
    kind: str  # "id", "text", "status", "date", "float", "int" or "bool"
    required: bool = False  # the input must have this column
    non_empty: bool = False  # every row must have a value
    default: Any = None  # value of a column the input lacks (and of empty bool cells)
    minimum: float | None = None  # lowest allowed number
    positive: bool = False  # numbers must be above `minimum`, not merely at least it
    below: float | None = None  # numbers must be below this


SQL_TYPES = {
    "id": "VARCHAR",
    "text": "VARCHAR",
    "status": "VARCHAR",
    "date": "DATE",
    "float": "DOUBLE",
    "int": "BIGINT",
    "bool": "BOOLEAN",
}

_ID = Col("order_book_id", "id", required=True, non_empty=True)

TABLES: dict[str, tuple[Col, ...]] = {
    "instruments": (
        _ID,
        Col("symbol", "text", required=True, non_empty=True),
        Col("fund_type", "text"),
        Col("exchange", "text", default=""),
        Col("listed_date", "date"),
        Col("de_listed_date", "date"),
        Col("accrued_daily", "bool", default=False),
        Col("accrued_type", "text"),
        Col("amc", "text"),
        Col("amc_id", "text"),
        Col("benchmark", "text"),
        Col("establishment_date", "date"),
        Col("fund_manager", "text"),
        Col("investment_scope", "text"),
        Col("issuer", "text"),
        Col("latest_size", "float", minimum=0.0),
        Col("min_investment", "float", minimum=0.0),
        Col("stop_date", "date"),
        Col("transition_time", "int"),
        Col("trustee", "text"),
        Col("round_lot", "float", default=1.0, minimum=0.0, positive=True),
        # trading days from a subscription to the confirmation of its units, and from a
        # redemption to the arrival of its cash; empty: the fund type's usual delays
        Col("confirm_days", "int", minimum=0.0),
        Col("redemption_cash_days", "int", minimum=0.0),
    ),
    "nav": (
        _ID,
        Col("datetime", "date", required=True, non_empty=True),
        Col("unit_net_value", "float", required=True, minimum=0.0, positive=True),
        Col("acc_net_value", "float", minimum=0.0, positive=True),
        Col("adjusted_net_value", "float", minimum=0.0, positive=True),
        Col("daily_profit", "float"),
        Col("weekly_yield", "float"),
    ),
    "transaction_status": (
        _ID,
        Col("datetime", "date", required=True, non_empty=True),
        Col("subscribe_status", "status", required=True, non_empty=True),
        Col("redeem_status", "status", required=True, non_empty=True),
        Col("subscribe_upper_limit", "float", minimum=0.0),
        Col("subscribe_lower_limit", "float", minimum=0.0),
        Col("redeem_lower_limit", "float", minimum=0.0),
    ),
    "dividend": (
        _ID,
        Col("ex_dividend_date", "date", required=True, non_empty=True),
        Col("book_closure_date", "date", required=True, non_empty=True),
        Col("payable_date", "date", required=True, non_empty=True),
        Col(
            "dividend_before_tax",
            "float",
            required=True,
            non_empty=True,
            minimum=0.0,
            below=EVENT_LIMIT,
        ),
        # true for a dividend derived from the net values (the real-data import), not recorded
        Col("derived", "bool", default=False),
    ),
    "split": (
        _ID,
        Col("ex_dividend_date", "date", required=True, non_empty=True),
        Col(
            "split_ratio",
            "float",
            required=True,
            non_empty=True,
            minimum=0.0,
            positive=True,
            below=EVENT_LIMIT,
        ),
    ),
    "trading_dates": (Col("date", "date", required=True, non_empty=True),),
    # A fund's fee tiers, one row each: side "subscribe" (bounds are the amount paid, fee included) or
    # "redeem" (bounds are calendar days held); lower_bound <= x < upper_bound. A tier takes a rate
    # or (subscriptions) a fixed fee; discount scales subscription rates (a platform's discount).
    "fee_schedule": (
        _ID,
        Col("side", "text", required=True, non_empty=True),
        Col("lower_bound", "float", required=True, non_empty=True, minimum=0.0),
        Col("upper_bound", "float", minimum=0.0),
        Col("rate", "float", minimum=0.0, below=1.0),
        Col("fixed_fee", "float", minimum=0.0),
        Col("discount", "float", minimum=0.0, positive=True),
    ),
}

KEYS: dict[str, tuple[str, ...]] = {
    "instruments": ("order_book_id",),
    "nav": ("order_book_id", "datetime"),
    "transaction_status": ("order_book_id", "datetime"),
    "dividend": ("order_book_id", "ex_dividend_date"),
    "split": ("order_book_id", "ex_dividend_date"),
    "trading_dates": ("date",),
    "fee_schedule": ("order_book_id", "side", "lower_bound"),
}

# Every table a store holds; `meta` is key/value text (schema version, synthetic flag, description).
TABLE_NAMES = (*TABLES, "meta")
# Tables a store may lack (stores written before they existed): queries then find no rows.
OPTIONAL_TABLES = ("fee_schedule",)
# Columns that close a table's layout and that stores written before them lack: they read as empty.
OPTIONAL_COLUMNS = {
    "instruments": ("confirm_days", "redemption_cash_days"),
    "dividend": ("derived",),
}
FEE_SIDES = ("subscribe", "redeem")


def column_names(table: str) -> list[str]:
    """The column names of `table`, in stored order."""
    return [c.name for c in TABLES[table]]


def column_types(table: str) -> list[tuple[str, str]]:
    """(name, SQL type) of each column of `table`, in stored order."""
    if table == "meta":
        return [("key", "VARCHAR"), ("value", "VARCHAR")]
    return [(c.name, SQL_TYPES[c.kind]) for c in TABLES[table]]


def create_sql(table: str) -> str:
    """The CREATE TABLE statement of `table` (names come from the layouts above only)."""
    if table == "meta":
        return "CREATE TABLE meta (key VARCHAR PRIMARY KEY, value VARCHAR)"
    cols = ", ".join(f"{c.name} {SQL_TYPES[c.kind]}" for c in TABLES[table])
    return f"CREATE TABLE {table} ({cols})"
