"""Loading the folder of real public fund data (nav_daily.csv and the files beside it) into a store.

How each table is made:

- nav (ordinary funds) from nav_daily.csv: unit_net_value = unit_nav, acc_net_value = acc_nav,
  adjusted_net_value chained from the fund's first unit NAV with the published daily growth
  (which already adds dividends back), or with the unit NAV ratio where the growth is empty or
  the row starts the series of another source. A fund may have series from two sources; they are
  kept both. A repeated (fund, date) is kept once when its rows agree and refused when they do not
  (in every file).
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
  book_closure_date is the trading day before the ex date and payable_date the ex date. Cash
  dividends that the net values show and the file does not record are derived from the widening
  of acc_nav - unit_nav and marked `derived` (see `derive_dividends`); other moves of that gap are
  named in a warning per fund.
- split from splits.csv (split_ratio = new units per old unit).
- fee_schedule from an optional fee_schedule.csv beside the other files, in the layout of the CSV
  import (none is published with this data: the funds then follow the defaults of their type).
- instruments: one per fund code of any file; symbol = the fund's name where an optional funds.csv
  gives one, else the code; fund_type by the first rule of TYPE_RULES that matches (a type override
  file, a money-market series, words of the name), else "Unknown"; listed_date (and de_listed_date)
  as funds.csv gives them, else the first NAV date (empty for the funds that only have dividends or
  splits here). The money-market funds confirm subscriptions and pay redemptions on the next trading
  day (confirm_days and redemption_cash_days 1, as their contracts say); for the others no delays
  are published, so those columns are empty and the backtest uses the usual delays of the fund type.
- every row keeps the file and line it came from, so that an error names them (a derived dividend
  is named by its nav_daily.csv line).
"""

from __future__ import annotations

import os
import warnings
from collections.abc import Callable
from pathlib import Path

import numpy as np
import pandas as pd

from ._calendar import exchange_days
from ._checks import Where, normalise_tables
from .csv_import import read_text_csv
from .store import DataWarning, warn_unserved, write_store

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


def _lines(where: Where, n: int) -> np.ndarray:
    """The file line of each of `n` rows (their positions for a frame built in Python)."""
    return np.arange(n, dtype=np.int64) if where.lines is None else where.lines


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


def _first_rows(
    frame: pd.DataFrame, keys: list[str], where: Where, values: dict[str, str]
) -> pd.DataFrame:
    """Rows sorted by `keys` (fund, date; stable), one of each repeated key.

    A key given twice with the same values (the columns of `values`, named by their file columns:
    two sources of one fund agree) is kept once; with other values it is an error naming both
    lines, as the CSV import refuses a repeated key.
    """
    repeated = frame.duplicated(subset=keys, keep="first").to_numpy()
    if repeated.any():
        same = frame.duplicated(subset=keys + list(values), keep="first").to_numpy()
        clash = repeated & ~same
        if clash.any():
            pos = int(np.flatnonzero(clash)[0])
            row = frame.iloc[pos]
            match = np.ones(len(frame), dtype=bool)
            for k in keys:
                match &= (frame[k] == row[k]).to_numpy()
            first_pos = int(np.flatnonzero(match)[0])
            first = frame.iloc[first_pos]
            differ = [
                f"{file_col} {_plain(row[col])!r} (there {_plain(first[col])!r})"
                for col, file_col in values.items()
                if not _same_value(row[col], first[col])
            ]
            day = pd.Timestamp(row[keys[1]]).date().isoformat()
            raise ValueError(
                f"{where.row(pos)}: duplicate row for fund {row[keys[0]]!r} on {day} with "
                f"other values than {where.row(first_pos)}: {', '.join(differ)}"
            )
        frame = frame.loc[~repeated]
    return frame.sort_values(keys, kind="stable").reset_index(drop=True)


def _plain(value: object) -> object:
    return value.item() if isinstance(value, np.generic) else value


def _same_value(a: object, b: object) -> bool:
    if isinstance(a, float) and isinstance(b, float) and np.isnan(a) and np.isnan(b):
        return True
    return bool(a == b)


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
            "decimals": np.maximum(
                _decimals(raw["unit_nav"]), _decimals(raw["acc_nav"])
            ),
            "line": np.arange(len(raw)) if where.lines is None else where.lines,
        }
    )
    frame = _first_rows(
        frame,
        ["order_book_id", "datetime"],
        where,
        {
            "unit_net_value": "unit_nav",
            "acc_net_value": "acc_nav",
            "growth": "daily_growth_pct",
        },
    )
    unit = frame["unit_net_value"].to_numpy()
    fund = frame["order_book_id"].to_numpy()
    source = frame["source"].to_numpy()
    n = len(frame)
    starts_fund = np.r_[True, fund[1:] != fund[:-1]][:n]
    starts_source = np.r_[True, source[1:] != source[:-1]][:n]
    with np.errstate(
        divide="ignore", invalid="ignore"
    ):  # a unit value of 0 is refused later
        ratio = np.r_[1.0, unit[1:] / unit[:-1]][:n]
    growth = frame["growth"].to_numpy()
    step = np.where(np.isnan(growth) | starts_source, ratio, 1.0 + growth / 100.0)
    step[starts_fund] = 1.0
    chain = pd.Series(step).groupby(fund).cumprod().to_numpy()
    first_unit = pd.Series(unit).groupby(fund).transform("first").to_numpy()
    frame["adjusted_net_value"] = first_unit * chain
    # the precision a series is published to: the most digits any of its numbers shows
    series = np.cumsum(starts_fund | starts_source)
    frame["decimals"] = frame.groupby(series)["decimals"].transform("max").to_numpy()
    return frame


def _decimals(text: pd.Series) -> np.ndarray:
    """The digits after the decimal point of each published number, trailing zeros left out."""
    digits = text.str.strip().str.replace(r"^[^.]*\.?", "", regex=True).str.rstrip("0")
    return digits.str.len().to_numpy(dtype=np.int64)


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
            "line": _lines(where, len(raw)),
        }
    )
    return _first_rows(
        frame,
        ["order_book_id", "date"],
        where,
        {"profit": "daily_profit_per_10k", "weekly_yield": "yield_7d_pct"},
    )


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
                "line",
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
        ["order_book_id", "date", "weekly_yield", "line"],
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
            "line": out["line"].to_numpy(np.int64),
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
        "line": _lines(where, len(raw)),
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
    return _first_rows(
        pd.DataFrame(out),
        ["order_book_id", "datetime"],
        where,
        {"subscribe_status": "subscribe_status", "redeem_status": "redeem_status"},
    )


def _dividend_rows(folder: Path, codes: _Codes | None) -> tuple[pd.DataFrame, Where]:
    raw, where = _read(
        folder, "dividends.csv", ["fund_code", "ex_date", "cash_per_unit"]
    )
    return _select(raw, where, codes)


def _book_closure(ex: np.ndarray, calendar: np.ndarray) -> np.ndarray:
    """The trading day before each ex date (a weekday when the calendar starts later)."""
    ex_day = ex.astype("datetime64[D]")
    before = np.searchsorted(calendar, ex_day, side="left") - 1
    weekday_before = np.busday_offset(ex_day, -1, roll="forward")
    closure = np.where(before >= 0, calendar[np.maximum(before, 0)], weekday_before)
    return closure.astype("datetime64[ns]")


def _dividends(raw: pd.DataFrame, where: Where, calendar: np.ndarray) -> pd.DataFrame:
    ex = _dates(raw, "ex_date", where)
    frame = pd.DataFrame(
        {
            "order_book_id": raw["fund_code"].str.strip(),
            "ex_dividend_date": ex,
            "book_closure_date": _book_closure(ex, calendar),
            "payable_date": ex,
            "dividend_before_tax": _numbers(raw, "cash_per_unit", where),
            "line": _lines(where, len(raw)),
        }
    )
    return _first_rows(
        frame,
        ["order_book_id", "ex_dividend_date"],
        where,
        {"dividend_before_tax": "cash_per_unit"},
    )


# --- dividends the net values show and the files do not record ------------------------------
#
# The accumulated net value is the unit net value plus every cash dividend paid per unit so far,
# so on a day with no event the gap acc_nav - unit_nav stays put (within the rounding of the two
# published numbers), and on the ex date of a cash dividend it widens by the dividend per unit.
# A unit conversion moves it too, in ways a dividend does not: it narrows the gap, or leaves it
# moving with the unit net value on the days after (the accumulated value then counts units of
# another size). Such days are named in a warning, and no dividend is derived for them.

#: Rows looked at before and after a widening: a gap that moves on more than ...
DRIFT_WINDOW = 20
#: ... this many of them is no dividend's.
DRIFT_DAYS = 2
#: A recorded dividend or split this close to a widening accounts for it.
RECORD_NEAR = np.timedelta64(7, "D")


def _near_record(
    fund: np.ndarray, day: np.ndarray, records: list[pd.DataFrame]
) -> np.ndarray:
    """Whether a recorded event of the same fund lies within RECORD_NEAR of each (fund, day)."""
    near = np.zeros(len(fund), dtype=bool)
    for record in records:
        by_fund = record.groupby("order_book_id")["date"].apply(
            lambda d: np.sort(d.to_numpy("datetime64[ns]"))
        )
        for i, (f, d) in enumerate(zip(fund, day, strict=True)):
            dates = by_fund.get(f)
            if dates is None or near[i]:
                continue
            k = np.searchsorted(dates, d)
            close = [dates[j] for j in (k - 1, k) if 0 <= j < len(dates)]
            near[i] = any(abs(c - d) <= RECORD_NEAR for c in close)
    return near


def _day(value: np.datetime64) -> str:
    return str(np.datetime_as_string(value, unit="D"))


def derive_dividends(
    nav: pd.DataFrame,
    dividend: pd.DataFrame,
    split: pd.DataFrame,
    calendar: np.ndarray,
    source: str = "nav_daily.csv",
) -> pd.DataFrame:
    """Cash dividends that the gap acc_nav - unit_nav shows and `dividend` does not record.

    `nav` holds the ordinary funds' rows sorted by fund and date, with their `source`, published
    `growth` (percent), `decimals` and file `line`. Each day whose gap widens by more than the
    rounding of the published numbers (2 units of their last digit), with no recorded dividend or
    split of the fund within a week, is a cash dividend of the widening (rounded to the published
    digits) when the gap then stays put and the published growth, where there is one, agrees with
    it. A widening above the unit value of the day before is named in a warning of its own and
    taken as nothing. Every other move of the gap is named in one warning per fund. Rows of another source
    than the day before are not compared.
    """
    fund = nav["order_book_id"].to_numpy(dtype=object)
    src = nav["source"].to_numpy(dtype=object)
    day = nav["datetime"].to_numpy("datetime64[ns]")
    unit = nav["unit_net_value"].to_numpy(dtype=float)
    acc = nav["acc_net_value"].to_numpy(dtype=float)
    growth = nav["growth"].to_numpy(dtype=float) / 100.0
    ulp = 10.0 ** -nav["decimals"].to_numpy(dtype=float)
    n = len(nav)
    if n == 0:
        return dividend.iloc[:0]
    paired = np.r_[False, (fund[1:] == fund[:-1]) & (src[1:] == src[:-1])]
    prev = np.r_[0, np.arange(n - 1)]
    gap = acc - unit
    moved_by = np.where(paired, gap - gap[prev], 0.0)
    tol = 2.0 * np.maximum(ulp, ulp[prev]) + 1e-9
    moved = paired & (np.abs(moved_by) > tol)
    idx = np.flatnonzero(moved)
    records = [
        dividend.rename(columns={"ex_dividend_date": "date"}),
        split.rename(columns={"ex_dividend_date": "date"}),
    ]
    unrecorded = np.zeros(n, dtype=bool)
    unrecorded[idx] = ~_near_record(fund[idx], day[idx], records)
    # other moves of the gap in the DRIFT_WINDOW rows before and after each row, in its series
    series = np.cumsum(~paired)
    ends = np.flatnonzero(np.r_[series[1:] != series[:-1], True])
    starts = np.r_[0, ends[:-1] + 1]
    at = np.arange(n)
    count = np.r_[0, np.cumsum(unrecorded)]
    ahead = np.minimum(at + DRIFT_WINDOW, ends[series - 1])
    behind = np.maximum(at - DRIFT_WINDOW, starts[series - 1])
    drift = count[ahead + 1] - count[behind] - unrecorded
    # the day's return with the widening paid out, against the published growth (2 decimals of
    # a percent) where there is one
    with np.errstate(
        divide="ignore", invalid="ignore"
    ):  # a unit value of 0 is refused later
        implied = (unit + moved_by) / unit[prev] - 1.0
        agrees = np.isnan(growth) | (
            np.abs(implied - growth) <= tol / unit[prev] + 0.00006
        )
    cash = unrecorded & (moved_by > 0) & (drift <= DRIFT_DAYS) & agrees
    # A fund pays a dividend out of what a unit is worth: a widening above the unit value of the
    # day before is no dividend (a slip in acc_nav), and is named, not taken.
    implausible = cash & (moved_by > unit[prev])
    for i in np.flatnonzero(implausible):
        warnings.warn(
            f"{source} line {int(nav['line'].iloc[i])}: fund {fund[i]!r}: the gap between "
            f"acc_nav and unit_nav widens by {moved_by[i]:.4f} on {_day(day[i])}, more than "
            f"the unit value of the day before ({unit[prev[i]]:.4f}); no dividend is derived "
            "(a dividend is at most what a unit is worth)",
            DataWarning,
            stacklevel=2,
        )
    cash &= ~implausible
    odd = unrecorded & ~cash & ~implausible
    # Moves within the rounding add up where the accumulated value counts units of another size:
    # the gap then creeps away from where it stood after the last event (rounded, it stays
    # within a unit of the last digit of that).
    event = moved & ~odd
    segment = np.cumsum(~paired | event)
    creep = (
        pd.Series(np.where(event, 0.0, moved_by)).groupby(segment).cumsum().to_numpy()
    )
    crept = paired & (np.abs(creep) > 2.0 * ulp + 1e-9)
    for f in pd.unique(fund[odd | crept]):
        rows = np.flatnonzero(odd & (fund == f))
        if len(rows):
            first = rows[0]
            what = (
                f"moves on {len(rows)} day(s) as no cash dividend does (a unit conversion, or "
                f"an error in the data), first on {_day(day[first])} by {moved_by[first]:+.4f}"
            )
        else:
            first = int(np.flatnonzero(crept & (fund == f))[0])
            what = (
                f"creeps by {creep[first]:+.4f} by {_day(day[first])} in steps within the "
                "rounding (the accumulated value counts units of another size, as after a "
                "unit conversion)"
            )
        warnings.warn(
            f"{source}: fund {f!r}: the gap between acc_nav and unit_nav {what} (line "
            f"{int(nav['line'].iloc[first])}); no dividend is derived for those days, and "
            "unit values with cash dividends do not follow the accumulated value",
            DataWarning,
            stacklevel=2,
        )
    at = np.flatnonzero(cash)
    digits = nav["decimals"].to_numpy()[at]
    amount = np.array(
        [round(float(v), int(d)) for v, d in zip(moved_by[at], digits, strict=True)]
    )
    ex = day[at]
    return pd.DataFrame(
        {
            "order_book_id": pd.Series(fund[at], dtype=object),
            "ex_dividend_date": ex,
            "book_closure_date": _book_closure(ex, calendar),
            "payable_date": ex,
            "dividend_before_tax": amount,
            "derived": np.ones(len(at), dtype=bool),
            "line": nav["line"].to_numpy(np.int64)[at],
            "file": source,
        }
    )


def _splits(folder: Path, codes: _Codes | None) -> pd.DataFrame:
    raw, where = _read(folder, "splits.csv", ["fund_code", "date", "split_ratio"])
    raw, where = _select(raw, where, codes)
    frame = pd.DataFrame(
        {
            "order_book_id": raw["fund_code"].str.strip(),
            "ex_dividend_date": _dates(raw, "date", where),
            "split_ratio": _numbers(raw, "split_ratio", where),
            "line": _lines(where, len(raw)),
        }
    )
    return _first_rows(
        frame,
        ["order_book_id", "ex_dividend_date"],
        where,
        {"split_ratio": "split_ratio"},
    )


#: The fund types a store names (the settlement and fee defaults of the plug-in go by them).
FUND_TYPES = ("MoneyMarket", "Bond", "Equity", "Mixed", "Index", "QDII", "Unknown")

#: How a fund's type is read from what the files hold, first rule first: (what is looked at, the
#: words or rows that match, the type). A name is matched by whether it holds one of the words
#: (letters in any case). A fund no rule matches is "Unknown": it settles as an equity fund.
TYPE_RULES: tuple[tuple[str, tuple[str, ...], str], ...] = (
    ("override", ("a row of the --types file",), "the type of that row"),
    (
        "money-market series",
        ("rows in mmf_daily.csv (daily profit, 7-day yield)",),
        "MoneyMarket",
    ),
    (
        "name",
        ("QDII", "全球", "海外", "美国", "纳斯达克", "标普", "恒生", "港股"),
        "QDII",
    ),
    ("name", ("货币", "现金", "余额宝"), "MoneyMarket"),
    ("name", ("债",), "Bond"),
    ("name", ("指数", "ETF", "联接", "LOF"), "Index"),
    ("name", ("混合", "配置", "灵活"), "Mixed"),
    ("name", ("股票", "成长", "精选", "价值"), "Equity"),
)


def type_of_name(name: str) -> str | None:
    """The fund type a fund's name shows by the name rules of TYPE_RULES, or None."""
    upper = name.upper()
    for kind, words, fund_type in TYPE_RULES:
        if kind == "name" and any(word.upper() in upper for word in words):
            return fund_type
    return None


def _fund_details(folder: Path, codes: _Codes | None) -> pd.DataFrame:
    """funds.csv, when the folder has one: fund_code and any of name, listed_date, de_listed_date."""
    out = pd.DataFrame(
        {
            "order_book_id": pd.Series([], dtype=object),
            "name": pd.Series([], dtype=object),
            "listed_date": np.array([], dtype="datetime64[ns]"),
            "de_listed_date": np.array([], dtype="datetime64[ns]"),
        }
    )
    if not (folder / "funds.csv").is_file():
        return out
    raw, where = _read(folder, "funds.csv", ["fund_code"])
    raw, where = _select(raw, where, codes)
    ids = raw["fund_code"].str.strip()
    repeated = ids.duplicated().to_numpy()
    if repeated.any():
        pos = int(np.flatnonzero(repeated)[0])
        first = int(np.flatnonzero((ids == ids.iloc[pos]).to_numpy())[0])
        raise ValueError(
            f"{where.row(pos)}: fund {ids.iloc[pos]!r} is given twice (first at "
            f"{where.row(first)})"
        )
    frame: dict[str, object] = {"order_book_id": ids.astype(object)}
    frame["name"] = (
        raw["name"].str.strip().where(raw["name"].str.strip() != "", None)
        if "name" in raw.columns
        else pd.Series([None] * len(raw), dtype=object)
    )
    for col in ("listed_date", "de_listed_date"):
        if col not in raw.columns:
            frame[col] = np.full(len(raw), np.datetime64("NaT"), dtype="datetime64[ns]")
            continue
        given = (raw[col].str.strip() != "").to_numpy()
        parsed = np.full(len(raw), np.datetime64("NaT"), dtype="datetime64[ns]")
        if given.any():
            parsed[given] = _dates(raw.loc[given], col, _subset(where, given))
        frame[col] = parsed
    return pd.DataFrame(frame)


def _subset(where: Where, keep: np.ndarray) -> Where:
    return Where(where.source, None if where.lines is None else where.lines[keep])


def read_type_overrides(
    path: str | os.PathLike[str],
    known: set[str],
    money_market: set[str],
    asked: set[str] | None = None,
) -> dict[str, str]:
    """The fund types of an override file (CSV: order_book_id,type), checked line by line.

    A fund not among `known`, a type not in FUND_TYPES, a fund given twice, or another type for a
    fund of `money_market` (its prices come from its daily profit) is an error naming the file
    and the line. With `asked` (the funds imported), rows of other funds are passed over.
    """
    file = Path(path)
    if not file.is_file():
        raise FileNotFoundError(f"type override file not found: {file}")
    raw, lines = read_text_csv(file)
    where = Where(file.name, lines)
    missing = [c for c in ("order_book_id", "type") if c not in raw.columns]
    if missing:
        raise ValueError(
            f"{file.name}: missing column {missing[0]!r} (columns: order_book_id,type)"
        )
    spelled = {t.lower(): t for t in FUND_TYPES}
    out: dict[str, str] = {}
    first: dict[str, int] = {}
    for pos, (fund_id, given) in enumerate(
        zip(raw["order_book_id"].str.strip(), raw["type"].str.strip(), strict=True)
    ):
        if asked is not None and fund_id not in asked:
            continue
        if fund_id not in known:
            raise ValueError(
                f"{where.row(pos)}: unknown fund {fund_id!r} (in none of the files)"
            )
        fund_type = spelled.get(given.lower())
        if fund_type is None:
            raise ValueError(
                f"{where.row(pos)}: unknown type {given!r} for fund {fund_id!r} (known: "
                f"{', '.join(FUND_TYPES)})"
            )
        if fund_id in first:
            raise ValueError(
                f"{where.row(pos)}: fund {fund_id!r} is given twice (first at "
                f"{where.row(first[fund_id])})"
            )
        if fund_id in money_market and fund_type != "MoneyMarket":
            raise ValueError(
                f"{where.row(pos)}: fund {fund_id!r} has a money-market series in mmf_daily.csv "
                f"(priced by its daily profit): its type is MoneyMarket, not {given!r}"
            )
        first[fund_id] = pos
        out[fund_id] = fund_type
    return out


def _fund_types(
    codes: list[str],
    money_market: set[str],
    names: dict[str, str],
    overrides: dict[str, str],
) -> tuple[list[str], list[str]]:
    """Each fund's type and the rule that gave it ("override", "money-market series", ...)."""
    types, rules = [], []
    for code in codes:
        by_name = type_of_name(names[code]) if code in names else None
        if code in overrides:
            types.append(overrides[code])
            rules.append("override")
        elif code in money_market:
            types.append("MoneyMarket")
            rules.append("money-market series")
        elif by_name is not None:
            types.append(by_name)
            rules.append("name")
        else:
            types.append("Unknown")
            rules.append("no rule")
    return types, rules


def _summary(types: list[str], rules: list[str], dated_by: list[str]) -> str:
    kinds = ", ".join(
        f"{n} {t}"
        for t, n in pd.Series(types).value_counts(sort=False).sort_index().items()
    )
    by_rule = ", ".join(
        f"{n} by {r}" for r, n in pd.Series(rules).value_counts().sort_index().items()
    )
    dates = ", ".join(
        f"{n} {d}" for d, n in pd.Series(dated_by).value_counts().sort_index().items()
    )
    return f"fund types: {kinds} ({by_rule}); listing dates: {dates}"


def _where(frame: pd.DataFrame, file: str) -> tuple[pd.DataFrame, Where]:
    """The rows without their line columns, and where each came from (file and line)."""
    files = frame["file"].to_numpy(dtype=object) if "file" in frame.columns else None
    where = Where(file, frame["line"].to_numpy(np.int64), files)
    return frame.drop(
        columns=[c for c in ("line", "file") if c in frame.columns]
    ), where


def import_realfunds(
    folder: str | os.PathLike[str],
    store: str | os.PathLike[str],
    codes: list[str] | None = None,
    types: str | os.PathLike[str] | None = None,
    report: Callable[[str], object] | None = None,
) -> dict[str, int]:
    """Write the real-data store; `codes` limits it to those funds. Returns row counts.

    `types` names an override file of fund types (CSV: order_book_id,type); `report` is handed
    one line that says how the funds' types and listing dates were found.
    """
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
    details = _fund_details(src, wanted)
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
    money = _roll_money_market(mmf, calendar).assign(file="mmf_daily.csv")
    recorded = _dividends(*dividend_rows, calendar).assign(derived=False)
    derived = derive_dividends(ordinary, recorded, split, calendar)
    dividend = pd.concat(
        [recorded.assign(file="dividends.csv"), derived], ignore_index=True
    ).sort_values(
        ["order_book_id", "ex_dividend_date"], kind="stable", ignore_index=True
    )
    ordinary = ordinary.drop(columns=["source", "growth", "decimals"]).assign(
        file="nav_daily.csv"
    )
    nav = pd.concat([ordinary, money], ignore_index=True)

    first = nav.groupby("order_book_id", sort=True)["datetime"].min()
    codes_all = sorted(
        set(first.index)
        | set(status["order_book_id"])
        | set(dividend["order_book_id"])
        | set(split["order_book_id"])
        | set(details["order_book_id"])
    )
    money_market = set(money["order_book_id"]) | set(mmf["order_book_id"])
    overrides = (
        {}
        if types is None
        else read_type_overrides(
            types,
            set(codes_all),
            money_market,
            None if wanted is None else wanted.wanted,
        )
    )
    names = {
        code: name
        for code, name in zip(details["order_book_id"], details["name"], strict=True)
        if isinstance(name, str)
    }
    fund_types, rules = _fund_types(codes_all, money_market, names, overrides)
    given = details.set_index("order_book_id")
    from_file = given["listed_date"].reindex(codes_all).to_numpy("datetime64[ns]")
    from_rows = first.reindex(codes_all).to_numpy("datetime64[ns]")
    listed = np.where(np.isnat(from_file), from_rows, from_file)
    dated_by = np.where(
        ~np.isnat(from_file),
        "from funds.csv",
        np.where(~np.isnat(from_rows), "from the first row", "unknown (no net value)"),
    ).tolist()
    is_mmf = np.isin(codes_all, list(money_market))
    instruments = pd.DataFrame(
        {
            "order_book_id": pd.Series(codes_all, dtype=object),
            "symbol": pd.Series([names.get(c, c) for c in codes_all], dtype=object),
            "fund_type": pd.Series(fund_types, dtype=object),
            "listed_date": listed,
            "de_listed_date": given["de_listed_date"]
            .reindex(codes_all)
            .to_numpy("datetime64[ns]"),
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
    wheres: dict[str, Where] = {}
    tables = {"instruments": instruments}
    for table, frame, file in (
        ("nav", nav, "nav_daily.csv"),
        ("transaction_status", status, "fund_status_daily.csv"),
        ("dividend", dividend, "dividends.csv"),
        ("split", split, "splits.csv"),
    ):
        tables[table], wheres[table] = _where(frame, file)
    tables["trading_dates"] = pd.DataFrame({"date": calendar.astype("datetime64[ns]")})
    if (src / "fee_schedule.csv").is_file():
        fees, lines = read_text_csv(src / "fee_schedule.csv")
        if wanted is not None and "order_book_id" in fees.columns:
            keep = fees["order_book_id"].str.strip().isin(wanted.wanted).to_numpy()
            fees, lines = fees.loc[keep].reset_index(drop=True), lines[keep]
        tables["fee_schedule"] = fees
        wheres["fee_schedule"] = Where("fee_schedule.csv", lines)
    checked = normalise_tables(tables, wheres)
    warn_unserved(checked["nav"], "nav_daily.csv and mmf_daily.csv")
    counts = write_store(
        os.fspath(store),
        checked,
        {"synthetic": False, "description": DESCRIPTION},
        overwrite=True,
    )
    if report is not None:
        report(_summary(fund_types, rules, dated_by))
    return counts
