"""A deterministic synthetic fund universe, labelled synthetic, for demos, tests and benchmarks.

Fund k (1-based) has the id "9" + five digits (e.g. "900001": never a real fund code) and a
symbol such as "合成债券基金00001" (合成 = synthetic). Its data depends only on (seed, k), so
a universe of N funds is the first N funds of any larger one with the same seed, and the
output does not depend on how funds are grouped into chunks.

The calendar is every weekday minus fixed holidays (1 Jan, 1-3 May, 1-7 Oct). Types repeat
in a cycle of 20 (7 equity, 5 bond, 4 index, 2 QDII, 2 money-market); one fund in 20 is
exchange-listed (round lot 100), one in 25 has unit splits, one in 33 is delisted early.
Confirmation and redemption-cash delays are those usual for the fund's kind (`_DELAYS`).

Non-money-market NAVs are geometric random walks driven by two common factors and a part of
their own: an equity market factor (16% a year) that equity, index and, less, QDII funds load on,
and a bond factor (2% a year) that bond funds load on (`_LOADINGS`). Both factors depend only on
the seed and the calendar, so funds move together as funds of one market do: equity funds against
an index fund correlate at about 0.7-0.9. On an ex-dividend date the unit NAV drops
by the cash; `acc_net_value` = unit NAV + cash paid so far; `adjusted_net_value` = unit NAV
times the units one original unit has become with dividends reinvested and splits applied.
On a split's ex date the unit NAV is divided by the ratio (new units per old unit).

Every tenth fund (k = 10, 20, ...) that is not a money-market fund has a fee schedule of its own
(`_FEES`: subscription tiers with a platform discount of 90%, redemption tiers by days held); the
others have none and follow the defaults of their type.

Money-market funds keep unit NAV 1.0. Income accrues every calendar day; `daily_profit` is the
income per 10,000 units since the previous trading day (weekend and holiday income compounded
into the next trading day) and `weekly_yield` the annualised 7-calendar-day yield in percent:
((product of (1 + income/10,000) over the last 7 days) ** (365/7) - 1) * 100.
"""

from __future__ import annotations

import datetime as dt
import os
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field

import numpy as np
import pandas as pd

from ._layouts import STATUS_WORDS
from .store import StoreWriter

DEFAULT_FUNDS = 300
DEFAULT_START = dt.date(2015, 1, 1)
DEFAULT_END = dt.date(2024, 12, 31)
DEFAULT_SEED = 7
MAX_FUNDS = 99_999
CHUNK_FUNDS = 500

_EQUITY, _BOND, _INDEX, _QDII, _MMF = "Equity", "Bond", "Index", "QDII", "MoneyMarket"
_CYCLE = (
    _EQUITY, _BOND, _INDEX, _EQUITY, _QDII, _BOND, _EQUITY, _MMF, _INDEX, _BOND,
    _EQUITY, _INDEX, _BOND, _EQUITY, _QDII, _MMF, _EQUITY, _BOND, _INDEX, _EQUITY,
)  # fmt: skip
_CN = {_EQUITY: "股票", _BOND: "债券", _INDEX: "指数", _QDII: "QDII", _MMF: "货币"}
_BENCHMARK = {
    _EQUITY: "合成股票指数收益率*80%+合成债券指数收益率*20%",
    _BOND: "合成债券指数收益率",
    _INDEX: "合成宽基指数收益率*95%+银行活期存款利率*5%",
    _QDII: "合成海外股票指数收益率(人民币计价)",
    _MMF: "七天通知存款利率(税后)",
}


@dataclass(frozen=True)
class _Kind:
    drift: float  # yearly
    vol: float  # yearly, of the fund's own part (its idiosyncratic risk), before the draw
    dividend_share: float  # share of funds of the kind that pay dividends
    per_year: tuple[int, ...]  # choices of dividends per year
    cash_share: tuple[float, float]  # dividend as a share of the NAV


_KINDS = {
    _EQUITY: _Kind(0.07, 0.105, 0.30, (1, 2), (0.01, 0.04)),
    _BOND: _Kind(0.035, 0.0085, 0.60, (1, 2, 4, 12), (0.002, 0.01)),
    _INDEX: _Kind(0.06, 0.03, 0.25, (1,), (0.01, 0.03)),
    _QDII: _Kind(0.06, 0.14, 0.20, (1,), (0.01, 0.03)),
}
#: Yearly volatility of the common factors: the equity market and the bond market.
_MARKET_VOL, _BOND_VOL = 0.16, 0.02
#: Ranges the loadings of a fund of each kind are drawn from: (market, bond).
_LOADINGS = {
    _EQUITY: ((0.85, 1.10), (0.0, 0.2)),
    _BOND: ((0.0, 0.08), (0.8, 1.2)),
    _INDEX: ((0.95, 1.05), (0.0, 0.0)),
    _QDII: ((0.2, 0.5), (0.0, 0.0)),
}
# Fee tiers of the funds that have their own: (side, lower, upper, rate, fixed fee, discount).
_OPEN_END_FEES = (
    ("subscribe", 0.0, 1e6, 0.012, None, 0.1),
    ("subscribe", 1e6, 5e6, 0.008, None, 0.1),
    ("subscribe", 5e6, None, None, 1000.0, 1.0),
    ("redeem", 0.0, 7.0, 0.015, None, 1.0),
    ("redeem", 7.0, 30.0, 0.0075, None, 1.0),
    ("redeem", 30.0, 365.0, 0.005, None, 1.0),
    ("redeem", 365.0, 730.0, 0.0025, None, 1.0),
)
_FEES = {
    _EQUITY: _OPEN_END_FEES,
    _INDEX: _OPEN_END_FEES,
    _QDII: _OPEN_END_FEES,
    _BOND: (
        ("subscribe", 0.0, 1e6, 0.006, None, 0.1),
        ("subscribe", 1e6, 5e6, 0.003, None, 0.1),
        ("subscribe", 5e6, None, None, 1000.0, 1.0),
        ("redeem", 0.0, 7.0, 0.015, None, 1.0),
        ("redeem", 7.0, 30.0, 0.001, None, 1.0),
    ),
}
# Trading days from a subscription to its confirmation, and from a redemption to its cash,
# as funds of each kind usually publish them.
_DELAYS = {_EQUITY: (1, 3), _BOND: (1, 2), _INDEX: (1, 3), _QDII: (2, 7), _MMF: (1, 1)}
_HOLIDAYS = {(1, 1), (5, 1), (5, 2), (5, 3)} | {(10, d) for d in range(1, 8)}
# Status codes of the generator: each word's position among the store's status words.
_OPEN, _SUSPENDED, _LIMITED, _CLOSE = (
    STATUS_WORDS.index(word) for word in ("Open", "Suspended", "Limited", "Close")
)
_EPOCH = dt.date(1970, 1, 1)


# Traits that depend on the fund number k alone, so that a universe of N funds is the first N of
# any larger one. Each picks one fund in a fixed number; the offsets say which one.


def _exchange_listed(k: int) -> bool:
    """Listed on an exchange and traded in lots of 100: funds 14, 34, 54, ...

    Position 13 of each cycle of types, an equity fund: exchange-listed open-end funds are mostly
    equity funds.
    """
    return (k - 1) % len(_CYCLE) == 13


def _has_unit_splits(k: int) -> bool:
    """Unit splits on one or two days: funds 12, 37, 62, 87, ... (one in 25).

    A step of 25 against the cycle of 20 puts them on index, equity and bond funds in turn, never on a
    money-market fund, whose unit net value stays 1.
    """
    return (k - 1) % 25 == 11


def _delisted_early(k: int) -> bool:
    """Delisted before the store ends: funds 21, 54, 87, ... (one in 33).

    33 shares no factor with the cycle of 20, so every type has delisted funds over a large universe,
    while the first 20 funds (one of each place in the cycle, all a small store holds) run to the end.
    """
    return (k - 1) % 33 == 20


def _own_fee_schedule(k: int) -> bool:
    """Fee tiers of its own (``_FEES``): every tenth fund, a bond or an equity fund in the cycle."""
    return k % 10 == 0


def trading_days(start: dt.date, end: dt.date) -> np.ndarray:
    """Trading days in [start, end] as int64 day numbers since 1970-01-01."""
    days = np.arange((start - _EPOCH).days, (end - _EPOCH).days + 1, dtype=np.int64)
    weekday = (days + 3) % 7  # 1970-01-01 was a Thursday; Monday = 0
    d64 = days.astype("datetime64[D]")
    month = d64.astype("datetime64[M]").astype(np.int64) % 12 + 1
    mday = (d64 - d64.astype("datetime64[M]")).astype(np.int64) + 1
    holiday = np.zeros(len(days), dtype=bool)
    for m, d in _HOLIDAYS:
        holiday |= (month == m) & (mday == d)
    return days[(weekday < 5) & ~holiday]


@dataclass
class _Chunk:
    instruments: list[dict[str, object]] = field(default_factory=list)
    ids: list[str] = field(default_factory=list)
    lengths: list[int] = field(default_factory=list)
    days: list[np.ndarray] = field(default_factory=list)
    nav: dict[str, list[np.ndarray]] = field(default_factory=dict)
    status: dict[str, list[np.ndarray]] = field(default_factory=dict)
    dividends: list[tuple[str, int, int, int, float]] = field(default_factory=list)
    splits: list[tuple[str, int, float]] = field(default_factory=list)
    fees: list[tuple[object, ...]] = field(default_factory=list)

    def add(
        self, name: str, target: dict[str, list[np.ndarray]], values: np.ndarray
    ) -> None:
        target.setdefault(name, []).append(values)


class _Universe:
    """Shared calendar of one generation run and the per-fund generator."""

    def __init__(self, start: dt.date, end: dt.date, seed: int) -> None:
        self.seed = seed
        # The calendar starts a month early so every in-window day has a previous trading day.
        self.cal = trading_days(start - dt.timedelta(days=31), end)
        self.first = int(np.searchsorted(self.cal, (start - _EPOCH).days))
        if self.first >= len(self.cal):
            raise ValueError(f"no trading day between {start} and {end}")
        self.start_day = (start - _EPOCH).days
        self.end_day = (end - _EPOCH).days
        # Funds launched inside the window start at least 90 days before its end.
        self.last_launch = int(np.searchsorted(self.cal, self.end_day - 90))
        # The common factors' daily log returns (mean 0) over the whole calendar, from the seed
        # alone (fund k draws from the stream (seed, k), k >= 1).
        factors = np.random.default_rng([seed, 0]).normal(
            0.0, 1.0 / np.sqrt(252), (2, len(self.cal))
        )
        self.market = factors[0] * _MARKET_VOL
        self.bond = factors[1] * _BOND_VOL

    def fund(self, k: int, chunk: _Chunk) -> None:
        rng = np.random.default_rng([self.seed, k])
        kind = _CYCLE[(k - 1) % len(_CYCLE)]
        oid = f"9{k:05d}"
        cal = self.cal
        inside = self.last_launch > self.first and rng.random() < 0.4
        if inside:
            a = int(rng.integers(self.first, self.last_launch))
            listed = int(cal[a])
        else:
            a = self.first
            listed = self.start_day - int(rng.integers(180, 6 * 365))
        b = len(cal)
        delisted = None
        # A delisted fund keeps at least 120 trading days of net values and stops at least 10
        # days before the calendar ends (a fund launched too late for that is not delisted).
        if _delisted_early(k) and a + 140 < len(cal) - 10:
            b = int(rng.integers(a + 120, len(cal) - 10))
            delisted = int(cal[b])  # first day without a NAV
        n = b - a
        days = cal[a:b]
        if kind == _MMF:
            nav = self._money_market(rng, a, b, listed)
        else:
            nav = self._priced(rng, kind, k, oid, a, n, days, inside, chunk)
        status = self._status(rng, kind, n, inside)

        exchange = ""
        round_lot = 1.0
        if _exchange_listed(k):
            exchange = "XSHG" if rng.random() < 0.5 else "XSHE"
            round_lot = 100.0
        amc_no = int(rng.integers(1, 21))
        chunk.instruments.append(
            {
                "order_book_id": oid,
                "symbol": f"合成{_CN[kind]}基金{k:05d}",
                "fund_type": kind,
                "exchange": exchange,
                "listed_date": _day(listed),
                "de_listed_date": _day(delisted),
                "accrued_daily": kind == _MMF,
                "accrued_type": "daily" if kind == _MMF else None,
                "amc": f"合成基金管理有限公司{amc_no:02d}",
                "amc_id": f"SYN{amc_no:02d}",
                "benchmark": _BENCHMARK[kind],
                "establishment_date": _day(listed),
                "fund_manager": f"合成经理{int(rng.integers(1, 400)):03d}",
                "investment_scope": f"合成{_CN[kind]}类资产(虚构数据,仅供测试)",
                "issuer": f"合成基金管理有限公司{amc_no:02d}",
                "latest_size": round(float(rng.uniform(1e8, 5e10)), 2),
                "min_investment": 10.0 if rng.random() < 0.6 else 100.0,
                "stop_date": _day(delisted),
                "transition_time": 0,
                "trustee": f"合成托管银行{int(rng.integers(1, 13)):02d}",
                "round_lot": round_lot,
                "confirm_days": _DELAYS[kind][0],
                "redemption_cash_days": _DELAYS[kind][1],
            }
        )
        if _own_fee_schedule(k) and kind in _FEES:
            chunk.fees.extend((oid, *tier) for tier in _FEES[kind])
        chunk.ids.append(oid)
        chunk.lengths.append(n)
        chunk.days.append(days)
        for name, values in nav.items():
            chunk.add(name, chunk.nav, values)
        for name, values in status.items():
            chunk.add(name, chunk.status, values)

    def _priced(
        self,
        rng: np.random.Generator,
        kind: str,
        k: int,
        oid: str,
        a: int,
        n: int,
        days: np.ndarray,
        inside: bool,
        chunk: _Chunk,
    ) -> dict[str, np.ndarray]:
        p = _KINDS[kind]
        own = p.vol * rng.uniform(0.85, 1.15)
        (m_low, m_high), (b_low, b_high) = _LOADINGS[kind]
        market, bond = rng.uniform(m_low, m_high), rng.uniform(b_low, b_high)
        vol2 = own * own + (market * _MARKET_VOL) ** 2 + (bond * _BOND_VOL) ** 2
        steps = rng.normal(p.drift / 252 - vol2 / 504, own / np.sqrt(252), n)
        steps += market * self.market[a : a + n] + bond * self.bond[a : a + n]
        steps[0] = 0.0
        growth = np.exp(steps)
        start_nav = 1.0 if inside else round(float(rng.uniform(0.8, 2.5)), 4)

        share = np.zeros(n)  # dividend as a share of the day's pre-dividend NAV
        if n > 40 and rng.random() < p.dividend_share:
            count = max(1, round(n / 244 * int(rng.choice(p.per_year))))
            pos = rng.choice(np.arange(20, n), size=min(count, n - 20), replace=False)
            share[pos] = rng.uniform(*p.cash_share, size=len(pos))
        ratio = np.ones(n)
        if _has_unit_splits(k) and n > 60:
            pos = rng.choice(
                np.arange(30, n), size=int(rng.integers(1, 3)), replace=False
            )
            ratio[pos] = rng.choice([2.0, 1.5, 1.25, 0.5], size=len(pos))
            share[pos] = 0.0

        exact = start_nav * np.cumprod(growth * (1.0 - share) / ratio)
        before = np.empty(n)  # the NAV of the day before its dividend is taken off
        before[0] = start_nav
        before[1:] = exact[:-1] * growth[1:]
        cash = np.where(share > 0, np.maximum(np.round(share * before, 4), 1e-4), 0.0)
        unit = np.round(exact, 4)
        units_held = np.cumprod((1.0 + cash / unit) * ratio)
        paid_before = (
            round(float(rng.uniform(0.0, 0.3)), 4)
            if (not inside and cash.any())
            else 0.0
        )

        for row in np.flatnonzero(cash).tolist():
            ex = int(days[row])
            closure = int(days[row - 1])
            payable = int(days[min(row + 2, n - 1)]) if row + 2 < n else ex + 3
            chunk.dividends.append((oid, ex, closure, payable, float(cash[row])))
        for row in np.flatnonzero(ratio != 1.0).tolist():
            chunk.splits.append((oid, int(days[row]), float(ratio[row])))
        nan = np.full(n, np.nan)
        return {
            "unit_net_value": unit,
            "acc_net_value": np.round(unit + paid_before + np.cumsum(cash), 4),
            "adjusted_net_value": np.round(unit * units_held, 6),
            "daily_profit": nan,
            "weekly_yield": nan,
        }

    def _money_market(
        self, rng: np.random.Generator, a: int, b: int, listed: int
    ) -> dict[str, np.ndarray]:
        cal = self.cal
        first_day = (
            int(cal[a]) - 14
        )  # reaches back past the previous trading day and a week
        days = np.arange(first_day, int(cal[b - 1]) + 1)
        level = rng.uniform(0.015, 0.04)
        period = 365.0 * rng.uniform(1.5, 4.0)
        phase = rng.uniform(0, 2 * np.pi)
        yearly = level * (
            1 + 0.35 * np.sin(2 * np.pi * (days - first_day) / period + phase)
        )
        yearly = np.clip(yearly + rng.normal(0, 0.0008, len(days)), 0.002, None)
        income = np.where(
            days >= listed, np.power(1 + yearly, 1 / 365) - 1, 0.0
        )  # per unit
        total = np.concatenate(
            [[0.0], np.cumsum(np.log1p(income))]
        )  # total[j]: first j days

        rows = cal[a:b] - first_day  # day position of each trading row
        prev = np.concatenate([[cal[a - 1] - first_day], rows[:-1]])
        profit = np.round(10_000 * np.expm1(total[rows + 1] - total[prev + 1]), 4)
        weekly = np.round(
            100 * np.expm1((total[rows + 1] - total[rows - 6]) * 365 / 7), 3
        )
        ones = np.ones(len(rows))
        return {
            "unit_net_value": ones,
            "acc_net_value": ones,
            "adjusted_net_value": np.round(np.cumprod(1 + profit / 10_000), 6),
            "daily_profit": profit,
            "weekly_yield": weekly,
        }

    @staticmethod
    def _status(
        rng: np.random.Generator, kind: str, n: int, inside: bool
    ) -> dict[str, np.ndarray]:
        sub = np.zeros(n, dtype=np.int8)
        red = np.zeros(n, dtype=np.int8)
        upper = np.full(n, np.nan)
        if rng.random() < 0.25:
            for _ in range(int(rng.integers(1, 4))):
                s, length = int(rng.integers(0, n)), int(rng.integers(20, 250))
                sub[s : s + length] = _LIMITED
                upper[s : s + length] = rng.choice([1e4, 1e5, 1e6])
        if rng.random() < 0.12:
            for _ in range(int(rng.integers(1, 3))):
                s, length = int(rng.integers(0, n)), int(rng.integers(5, 40))
                sub[s : s + length] = _SUSPENDED
                upper[s : s + length] = np.nan
        both = rng.random(n) < (0.03 if kind == _QDII else 0.002)
        sub[both] = red[both] = _SUSPENDED
        upper[both] = np.nan
        if inside and rng.random() < 0.5:
            length = int(rng.integers(10, 60))
            sub[:length] = red[:length] = _CLOSE
            upper[:length] = np.nan
        lower = float(rng.choice([10.0, 100.0, np.nan], p=[0.45, 0.35, 0.2]))
        redeem_lower = float(rng.choice([10.0, np.nan], p=[0.4, 0.6]))
        return {
            "subscribe_status": sub,
            "redeem_status": red,
            "subscribe_upper_limit": upper,
            "subscribe_lower_limit": np.full(n, lower),
            "redeem_lower_limit": np.full(n, redeem_lower),
        }


def _day(day: int | None) -> int | None:
    return None if day is None else int(day)


def _dates(days: np.ndarray) -> np.ndarray:
    return (
        np.asarray(days, dtype=np.int64).astype("datetime64[D]").astype("datetime64[s]")
    )


def _frames(chunk: _Chunk) -> dict[str, pd.DataFrame]:
    codes = np.repeat(np.arange(len(chunk.ids), dtype=np.int32), chunk.lengths)
    ids = pd.Categorical.from_codes(codes, dtype=pd.CategoricalDtype(chunk.ids))
    dates = _dates(np.concatenate(chunk.days))
    nav = pd.DataFrame({"order_book_id": ids, "datetime": dates})
    for name, parts in chunk.nav.items():
        nav[name] = np.concatenate(parts)
    status = pd.DataFrame({"order_book_id": ids, "datetime": dates})
    for name, parts in chunk.status.items():
        values = np.concatenate(parts)
        if name.endswith("_status"):
            words = pd.CategoricalDtype(list(STATUS_WORDS))
            status[name] = pd.Categorical.from_codes(values, dtype=words)
        else:
            status[name] = values
    div = pd.DataFrame(
        chunk.dividends,
        columns=["order_book_id", "ex", "closure", "payable", "dividend_before_tax"],
    )
    dividend = pd.DataFrame(
        {
            "order_book_id": div["order_book_id"].astype(object),
            "ex_dividend_date": _dates(div["ex"].to_numpy()),
            "book_closure_date": _dates(div["closure"].to_numpy()),
            "payable_date": _dates(div["payable"].to_numpy()),
            "dividend_before_tax": div["dividend_before_tax"].to_numpy(dtype=float),
        }
    )
    sp = pd.DataFrame(chunk.splits, columns=["order_book_id", "ex", "split_ratio"])
    split = pd.DataFrame(
        {
            "order_book_id": sp["order_book_id"].astype(object),
            "ex_dividend_date": _dates(sp["ex"].to_numpy()),
            "split_ratio": sp["split_ratio"].to_numpy(dtype=float),
        }
    )
    instruments = pd.DataFrame(chunk.instruments)
    for name in ("listed_date", "de_listed_date", "establishment_date", "stop_date"):
        days = [row[name] for row in chunk.instruments]
        values = _dates(np.array([0 if d is None else d for d in days], dtype=np.int64))
        values[np.array([d is None for d in days], dtype=bool)] = np.datetime64("NaT")
        instruments[name] = values
    fee_schedule = pd.DataFrame(
        chunk.fees,
        columns=[
            "order_book_id",
            "side",
            "lower_bound",
            "upper_bound",
            "rate",
            "fixed_fee",
            "discount",
        ],
    ).astype(
        {
            c: float
            for c in ("lower_bound", "upper_bound", "rate", "fixed_fee", "discount")
        }
    )
    return {
        "instruments": instruments,
        "nav": nav,
        "transaction_status": status,
        "dividend": dividend,
        "split": split,
        "fee_schedule": fee_schedule,
    }


def _append_all(writer: StoreWriter, frames: dict[str, pd.DataFrame]) -> None:
    for table, frame in frames.items():
        if len(frame):
            writer.append(table, frame)


def build_demo_store(
    path: str | os.PathLike[str],
    *,
    funds: int = DEFAULT_FUNDS,
    start: dt.date = DEFAULT_START,
    end: dt.date = DEFAULT_END,
    seed: int = DEFAULT_SEED,
    overwrite: bool = True,
) -> dict[str, object]:
    """Write the synthetic universe to `path`; returns row counts and the seconds taken."""
    if not 1 <= funds <= MAX_FUNDS:
        raise ValueError(f"funds must be between 1 and {MAX_FUNDS}, got {funds}")
    if end < start:
        raise ValueError(f"end {end} is before start {start}")
    began = time.perf_counter()
    universe = _Universe(start, end, seed)
    with (
        StoreWriter(path, overwrite=overwrite, memory_limit="3GB") as writer,
        ThreadPoolExecutor(1) as pool,
    ):
        # DuckDB inserts one chunk (without the GIL) while the next one is generated.
        pending = None
        for first in range(1, funds + 1, CHUNK_FUNDS):
            chunk = _Chunk()
            for k in range(first, min(first + CHUNK_FUNDS, funds + 1)):
                universe.fund(k, chunk)
            frames = _frames(chunk)
            if pending is not None:
                pending.result()
            pending = pool.submit(_append_all, writer, frames)
        if pending is not None:
            pending.result()
        in_window = universe.cal[universe.first :]
        writer.append("trading_dates", pd.DataFrame({"date": _dates(in_window)}))
        writer.commit(
            {
                "synthetic": True,
                "description": "synthetic fund universe made by 'python -m lumerac demo-store'; "
                "not market data",
                "generator": "lumerac.demo",
                "seed": seed,
                "funds": funds,
                "start": start.isoformat(),
                "end": end.isoformat(),
            }
        )
    result: dict[str, object] = {"path": os.fspath(path), "funds": funds}
    result.update(writer.rows)
    result["seconds"] = time.perf_counter() - began
    return result
