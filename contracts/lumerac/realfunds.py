"""Loading the folder of real public fund data (nav_daily.csv and the files beside it) into a store.

How each table is made:

- nav (ordinary funds) from nav_daily.csv: unit_net_value = unit_nav, acc_net_value = acc_nav,
  adjusted_net_value chained from the fund's first unit NAV with the published daily growth
  (which already adds dividends back), or with the unit NAV ratio where the growth is empty or
  the row starts the series of another source. A fund may have series from two sources; they are
  kept both, and of a repeated (fund, date) the first row is kept.
- nav (money-market funds) from mmf_daily.csv: unit and accumulated NAV 1.0, no adjusted NAV
  (none is published), weekly_yield = the 7-day yield of the day, daily_profit = the income per
  10,000 units of the day compounded with that of the calendar days since the previous row, so
  weekend and holiday income lands on the next trading day. Only trading days that have their
  own published row get a NAV row.
- trading_dates: the Shanghai exchange's trading days (exchange_calendars, XSHG) from the first
  NAV date to the last. Funds also publish a NAV on some quarter-end weekends and holidays;
  those rows stay, but the days are not trading days.
- transaction_status from fund_status_daily.csv, with the status words translated; no limit
  amounts are published, so the limit columns are empty. Funds without rows there get none, and
  the client answers a status request for them as a bad request (net values are then used alone).
- dividend from dividends.csv. The record and payment dates are not published, so
  book_closure_date is the trading day before the ex date and payable_date the ex date.
- split from splits.csv (split_ratio = new units per old unit).
- fee_schedule from an optional fee_schedule.csv beside the other files, in the layout of the CSV
  import (none is published with this data: the funds then follow the defaults of their type).
- instruments: one per fund code of any file; symbol = the code, fund_type "MoneyMarket" for
  the money-market funds (accrued daily) and "Unknown" otherwise, listed_date = the first NAV
  date (empty for the funds that only have dividends or splits here). The money-market funds
  confirm subscriptions and pay redemptions on the next trading day (confirm_days and
  redemption_cash_days 1, as their contracts say); for the others no delays are published, so
  those columns are empty and the backtest uses the usual delays of the fund type.
"""

from __future__ import annotations

import os
from pathlib import Path

import numpy as np
import pandas as pd

from ._calendar import exchange_days
from ._checks import Where, normalise_tables
from .csv_import import read_text_csv
from .store import warn_unserved, write_store

SUBSCRIBE_WORDS = {
    "开放申购": "Open",
    "限制大额申购": "Limited",
    "暂停申购": "Suspended",
    "封闭期": "Close",
}
REDEEM_WORDS = {
    "开放赎回": "Open",
    "暂停赎回": "Suspended",
    "限制大额赎回": "Limited",
    "封闭期": "Close",
}
DESCRIPTION = "real public data, see realfunds README"


def _read(folder: Path, file: str, columns: list[str]) -> tuple[pd.DataFrame, Where]:
    path = folder / file
    if not path.is_file():
        raise FileNotFoundError(f"{file} is missing in {folder}")
    frame, lines = read_text_csv(path)
    missing = [c for c in columns if c not in frame.columns]
    if missing:
        raise ValueError(f"{file}: missing column {missing[0]!r}")
    return frame, Where(file, lines)


def _dates(frame: pd.DataFrame, col: str, where: Where) -> np.ndarray:
    parsed = pd.to_datetime(frame[col], format="%Y-%m-%d", errors="coerce").to_numpy(
        "datetime64[ns]"
    )
    bad = np.isnat(parsed)
    if bad.any():
        pos = int(np.flatnonzero(bad)[0])
        raise ValueError(
            f"{where.row(pos)}, column {col}: {frame[col].iloc[pos]!r} is not a date (YYYY-MM-DD) "
            f"(fund {frame['fund_code'].iloc[pos]!r})"
        )
    return parsed


def _numbers(
    frame: pd.DataFrame, col: str, where: Where, allow_empty: bool = False
) -> np.ndarray:
    text = frame[col].str.strip()
    values = pd.to_numeric(text.where(text != "", None), errors="coerce").to_numpy(
        float, na_value=np.nan
    )
    bad = ~np.isfinite(values) & ((text != "").to_numpy() | (not allow_empty))
    if bad.any():
        pos = int(np.flatnonzero(bad)[0])
        raise ValueError(
            f"{where.row(pos)}, column {col}: {frame[col].iloc[pos]!r} is not a number "
            f"(fund {frame['fund_code'].iloc[pos]!r})"
        )
    return values


def _first_rows(frame: pd.DataFrame, keys: list[str]) -> pd.DataFrame:
    """Rows sorted by `keys` (stable), the first of each repeated key kept."""
    frame = frame.loc[~frame.duplicated(subset=keys, keep="first")]
    return frame.sort_values(keys, kind="stable").reset_index(drop=True)


class _Codes:
    """The fund codes asked for, and those of them met in the files read so far."""

    def __init__(self, codes: list[str]) -> None:
        self.wanted = {c.strip() for c in codes if c.strip()}
        self.found: set[str] = set()


def _select(
    frame: pd.DataFrame, where: Where, codes: _Codes | None
) -> tuple[pd.DataFrame, Where]:
    if codes is None:
        return frame, where
    ids = frame["fund_code"].str.strip()
    keep = ids.isin(codes.wanted).to_numpy()
    codes.found.update(ids[keep])
    lines = None if where.lines is None else where.lines[keep]
    return frame.loc[keep].reset_index(drop=True), Where(where.source, lines)


def _ordinary_nav(folder: Path, codes: _Codes | None) -> pd.DataFrame:
    raw, where = _read(
        folder,
        "nav_daily.csv",
        ["source", "fund_code", "date", "unit_nav", "acc_nav", "daily_growth_pct"],
    )
    raw, where = _select(raw, where, codes)
    frame = pd.DataFrame(
        {
            "order_book_id": raw["fund_code"].str.strip(),
            "source": raw["source"],
            "datetime": _dates(raw, "date", where),
            "unit_net_value": _numbers(raw, "unit_nav", where),
            "acc_net_value": _numbers(raw, "acc_nav", where),
            "growth": _numbers(raw, "daily_growth_pct", where, allow_empty=True),
        }
    )
    frame = _first_rows(frame, ["order_book_id", "datetime"])
    unit = frame["unit_net_value"].to_numpy()
    fund = frame["order_book_id"].to_numpy()
    source = frame["source"].to_numpy()
    n = len(frame)
    starts_fund = np.r_[True, fund[1:] != fund[:-1]][:n]
    starts_source = np.r_[True, source[1:] != source[:-1]][:n]
    ratio = np.r_[1.0, unit[1:] / unit[:-1]][:n]
    growth = frame["growth"].to_numpy()
    step = np.where(np.isnan(growth) | starts_source, ratio, 1.0 + growth / 100.0)
    step[starts_fund] = 1.0
    chain = pd.Series(step).groupby(fund).cumprod().to_numpy()
    first_unit = pd.Series(unit).groupby(fund).transform("first").to_numpy()
    frame["adjusted_net_value"] = first_unit * chain
    return frame.drop(columns=["source", "growth"])


def _calendar(lo: np.datetime64, hi: np.datetime64) -> np.ndarray:
    """The exchange's trading days from the first date of the data to the last."""
    return exchange_days(
        lo,
        hi,
        "the net values",
        "a newer exchange_calendars may know more years",
    )


def _money_market(folder: Path, codes: _Codes | None) -> pd.DataFrame:
    raw, where = _read(
        folder,
        "mmf_daily.csv",
        ["fund_code", "date", "daily_profit_per_10k", "yield_7d_pct"],
    )
    raw, where = _select(raw, where, codes)
    frame = pd.DataFrame(
        {
            "order_book_id": raw["fund_code"].str.strip(),
            "date": _dates(raw, "date", where),
            "profit": _numbers(raw, "daily_profit_per_10k", where),
            "weekly_yield": _numbers(raw, "yield_7d_pct", where),
        }
    )
    return _first_rows(frame, ["order_book_id", "date"])


def _roll_money_market(mmf: pd.DataFrame, calendar: np.ndarray) -> pd.DataFrame:
    """One NAV row per trading day that has its own row, with the income since the last one."""
    if mmf.empty:
        return pd.DataFrame(
            columns=[
                "order_book_id",
                "datetime",
                "unit_net_value",
                "acc_net_value",
                "daily_profit",
                "weekly_yield",
            ]
        )
    dates = mmf["date"].to_numpy("datetime64[ns]")
    cal = calendar.astype("datetime64[ns]")
    # The trading day each calendar day's income is paid on: that day or the next trading day.
    pay = cal[np.minimum(np.searchsorted(cal, dates, side="left"), len(cal) - 1)]
    frame = mmf.assign(pay=pay, growth=np.log1p(mmf["profit"].to_numpy() / 10_000))
    frame = frame.loc[
        frame["pay"].to_numpy() >= dates
    ]  # days after the calendar's end are dropped
    rolled = frame.groupby(["order_book_id", "pay"], sort=True)["growth"].sum()
    own = frame.loc[
        frame["date"].to_numpy() == frame["pay"].to_numpy(),
        ["order_book_id", "date", "weekly_yield"],
    ]
    own = own.set_index(["order_book_id", "date"])
    rolled.index = rolled.index.set_names(["order_book_id", "date"])
    out = own.join(rolled, how="inner").reset_index()
    n = len(out)
    return pd.DataFrame(
        {
            "order_book_id": out["order_book_id"],
            "datetime": out["date"].to_numpy("datetime64[ns]"),
            "unit_net_value": np.ones(n),
            "acc_net_value": np.ones(n),
            "daily_profit": 10_000 * np.expm1(out["growth"].to_numpy()),
            "weekly_yield": out["weekly_yield"].to_numpy(),
        }
    )


def _status(folder: Path, codes: _Codes | None) -> pd.DataFrame:
    raw, where = _read(
        folder,
        "fund_status_daily.csv",
        ["fund_code", "date", "subscribe_status", "redeem_status"],
    )
    raw, where = _select(raw, where, codes)
    out = {
        "order_book_id": raw["fund_code"].str.strip(),
        "datetime": _dates(raw, "date", where),
    }
    for col, words in (
        ("subscribe_status", SUBSCRIBE_WORDS),
        ("redeem_status", REDEEM_WORDS),
    ):
        text = raw[col].str.strip()
        mapped = text.map(words)
        bad = mapped.isna().to_numpy()
        if bad.any():
            pos = int(np.flatnonzero(bad)[0])
            raise ValueError(
                f"{where.row(pos)}, column {col}: unknown status {raw[col].iloc[pos]!r} "
                f"(fund {raw['fund_code'].iloc[pos]!r}; known: {', '.join(words)})"
            )
        out[col] = mapped.astype(object)
    return _first_rows(pd.DataFrame(out), ["order_book_id", "datetime"])


def _dividend_rows(folder: Path, codes: _Codes | None) -> tuple[pd.DataFrame, Where]:
    raw, where = _read(
        folder, "dividends.csv", ["fund_code", "ex_date", "cash_per_unit"]
    )
    return _select(raw, where, codes)


def _dividends(raw: pd.DataFrame, where: Where, calendar: np.ndarray) -> pd.DataFrame:
    ex = _dates(raw, "ex_date", where)
    ex_day = ex.astype("datetime64[D]")
    before = np.searchsorted(calendar, ex_day, side="left") - 1
    weekday_before = np.busday_offset(ex_day, -1, roll="forward")
    closure = np.where(before >= 0, calendar[np.maximum(before, 0)], weekday_before)
    frame = pd.DataFrame(
        {
            "order_book_id": raw["fund_code"].str.strip(),
            "ex_dividend_date": ex,
            "book_closure_date": closure.astype("datetime64[ns]"),
            "payable_date": ex,
            "dividend_before_tax": _numbers(raw, "cash_per_unit", where),
        }
    )
    return _first_rows(frame, ["order_book_id", "ex_dividend_date"])


def _splits(folder: Path, codes: _Codes | None) -> pd.DataFrame:
    raw, where = _read(folder, "splits.csv", ["fund_code", "date", "split_ratio"])
    raw, where = _select(raw, where, codes)
    frame = pd.DataFrame(
        {
            "order_book_id": raw["fund_code"].str.strip(),
            "ex_dividend_date": _dates(raw, "date", where),
            "split_ratio": _numbers(raw, "split_ratio", where),
        }
    )
    return _first_rows(frame, ["order_book_id", "ex_dividend_date"])


def import_realfunds(
    folder: str | os.PathLike[str],
    store: str | os.PathLike[str],
    codes: list[str] | None = None,
) -> dict[str, int]:
    """Write the real-data store; `codes` limits it to those funds. Returns row counts."""
    src = Path(folder)
    if not src.is_dir():
        raise FileNotFoundError(f"real fund data folder not found: {src}")
    wanted = None if codes is None else _Codes(codes)
    if wanted is not None and not wanted.wanted:
        raise ValueError("no fund code given (--funds takes codes separated by commas)")
    ordinary = _ordinary_nav(src, wanted)
    mmf = _money_market(src, wanted)
    status = _status(src, wanted)
    split = _splits(src, wanted)
    dividend_rows = _dividend_rows(src, wanted)
    if wanted is not None and wanted.wanted - wanted.found:
        unknown = sorted(wanted.wanted - wanted.found)
        named = ", ".join(repr(c) for c in unknown)
        raise ValueError(
            f"unknown fund code{'s' if len(unknown) > 1 else ''} {named}: "
            f"in none of the files of {src}"
        )
    nav_days = ordinary["datetime"].to_numpy("datetime64[ns]")
    every_day = np.concatenate(
        [nav_days, mmf["date"].to_numpy("datetime64[ns]")]
    ).astype("datetime64[D]")
    if len(every_day) == 0:
        raise ValueError(
            f"no NAV rows in {src}"
            + (f" for funds {sorted(wanted.wanted)}" if wanted is not None else "")
        )
    calendar = _calendar(every_day.min(), every_day.max())
    money = _roll_money_market(mmf, calendar)
    nav = pd.concat([ordinary, money], ignore_index=True)

    dividend = _dividends(*dividend_rows, calendar)
    first = nav.groupby("order_book_id", sort=True)["datetime"].min()
    codes_all = sorted(
        set(first.index)
        | set(status["order_book_id"])
        | set(dividend["order_book_id"])
        | set(split["order_book_id"])
    )
    listed = first.reindex(codes_all).to_numpy("datetime64[ns]")
    is_mmf = np.isin(codes_all, money["order_book_id"].unique())
    instruments = pd.DataFrame(
        {
            "order_book_id": pd.Series(codes_all, dtype=object),
            "symbol": pd.Series(codes_all, dtype=object),
            "fund_type": np.where(is_mmf, "MoneyMarket", "Unknown").astype(object),
            "listed_date": listed,
            "accrued_daily": is_mmf,
            "accrued_type": np.where(is_mmf, "daily", np.array(None, dtype=object)),
            "confirm_days": pd.Series(np.where(is_mmf, 1, 0), dtype="Int64").where(
                is_mmf
            ),
            "redemption_cash_days": pd.Series(
                np.where(is_mmf, 1, 0), dtype="Int64"
            ).where(is_mmf),
        }
    )
    tables = {
        "instruments": instruments,
        "nav": nav,
        "transaction_status": status,
        "dividend": dividend,
        "split": split,
    }
    tables["trading_dates"] = pd.DataFrame({"date": calendar.astype("datetime64[ns]")})
    wheres = {}
    if (src / "fee_schedule.csv").is_file():
        fees, lines = read_text_csv(src / "fee_schedule.csv")
        if wanted is not None and "order_book_id" in fees.columns:
            keep = fees["order_book_id"].str.strip().isin(wanted.wanted).to_numpy()
            fees, lines = fees.loc[keep].reset_index(drop=True), lines[keep]
        tables["fee_schedule"] = fees
        wheres["fee_schedule"] = Where("fee_schedule.csv", lines)
    checked = normalise_tables(tables, wheres)
    warn_unserved(checked["nav"], "nav_daily.csv and mmf_daily.csv")
    return write_store(
        os.fspath(store),
        checked,
        {"synthetic": False, "description": DESCRIPTION},
        overwrite=True,
    )
