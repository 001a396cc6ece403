"""The ten-year 500-fund monthly rebalance of ``strategy_rebalance.py`` simulated by vectorbt.

The same plan as ``bt_rebalance.py`` (fund features off: instant settlement, the flat fee on
subscriptions, redemptions free, adjusted net values, no money-market funds): on the first trading day
of a month draw the funds (the seeded draw), redeem what is over target at that day's price, subscribe
the shortfalls on the next trading day; decisions see the previous trading day's prices; a fund
without a price on the trade day refuses the order.

The plan sizes its orders on the books (the month's target is a share of the portfolio's value, a
subscription a share of the cash), so its orders are not known before the run and
``Portfolio.from_order_func`` is vectorbt's way to run it: one group of every fund with shared cash,
vectorbt keeps the books (cash, units, fees, values) and calls the plan on the days it trades
(``segment_mask``). The draw of the funds looks at listings and prices only, never at the books, so it
is made before the simulation, in Python with the plan's seeded ``random.Random``; the sizes are made
inside the simulation from vectorbt's cash and units (``_plan_day``), with the same unit rule as the
project's matcher (0.01 units, the most whose cost with the fee fits the amount). The fee is
vectorbt's percentage fee, given per order: the flat ratio on subscriptions, none on redemptions.

    .venv/bin/python bench/fresh_side.py rebalance-vectorbt STORE START END
"""

from __future__ import annotations

import math
import random
import sys
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd
import vectorbt as vbt
from numba import njit
from vectorbt.portfolio import nb as vbt_nb
from vectorbt.portfolio.enums import Direction, NoOrder

sys.path.insert(0, str(Path(__file__).resolve().parent))

import benchlib  # noqa: E402
import bt_rebalance  # noqa: E402
import strategy_rebalance as plan  # noqa: E402

FEE_RATIO = benchlib.FLAT_FEE
START_CASH = 10_000_000.0
#: What the plan does on a day: draw the month's funds and redeem the excess, or subscribe.
REDEEM, SUBSCRIBE = 1, 2


def draws(funds: pd.DataFrame, prices: pd.DataFrame) -> tuple[np.ndarray, np.ndarray]:
    """The plan's day of action (0, ``REDEEM`` or ``SUBSCRIBE``) for every trading day, and for every
    day the funds drawn that day (a row of flags per day; rows of days without a draw unused).

    The draw is the plan's own: its seeded generator, the same calls in the same order, over the
    funds in the order of ``funds`` (by id, as the plan's universe lists them)."""
    ids = list(funds["order_book_id"])
    if ids != sorted(ids):
        raise ValueError(
            "the universe must be ordered by id, as the plan draws from it"
        )
    column = {oid: i for i, oid in enumerate(ids)}
    listed = dict(zip(ids, funds["listed_date"], strict=True))
    delisted = dict(zip(ids, funds["de_listed_date"], strict=True))
    known = np.isfinite(prices[ids].to_numpy())
    days = prices.index
    action = np.zeros(len(days), dtype=np.int64)
    chosen_rows = np.zeros((len(days), len(ids)), dtype=np.bool_)
    rng = random.Random(plan.SEED)
    targets: list[str] = []
    month = None
    for i, day in enumerate(days):
        now = day.to_pydatetime()
        if (now.year, now.month) == month:
            continue
        month = (now.year, now.month)
        if i > 0 and action[i - 1] == REDEEM:
            raise ValueError(f"{day:%Y-%m-%d}: a month of one trading day")

        def eligible(oid: str, i: int = i, now: Any = now) -> bool:
            if listed[oid] > now or (delisted[oid] - now).days < (
                plan.DELISTING_MARGIN_DAYS
            ):
                return False
            return i > 0 and bool(known[i - 1, column[oid]])

        count = rng.randint(plan.MIN_FUNDS, plan.MAX_FUNDS)
        kept = [oid for oid in targets if eligible(oid)]
        kept = rng.sample(
            kept, min(len(kept), count, int(len(kept) * (1 - plan.TURNOVER)))
        )
        chosen = set(kept)
        others = [oid for oid in ids if oid not in chosen]
        rng.shuffle(others)
        for oid in others:
            if len(chosen) >= count:
                break
            if eligible(oid):
                chosen.add(oid)
        targets = sorted(chosen)
        action[i] = REDEEM
        chosen_rows[i, [column[oid] for oid in targets]] = True
        if i + 1 < len(days):
            action[i + 1] = SUBSCRIBE
    return action, chosen_rows


@njit
def _subscription_units(amount: float, price: float, round_lot: float) -> float:
    """``bt_rebalance.subscription_units``: the most units (0.01 steps; whole lots for a fund listed
    in lots) whose value plus the flat fee fits ``amount``."""
    step = round_lot if round_lot > 1 else 0.01
    steps = max(math.floor(amount / (1.0 + FEE_RATIO) / price / step + 1e-9), 0)
    while steps > 0:
        units = round(steps * step, 2)
        if units * price + units * price * FEE_RATIO <= amount:
            break
        steps -= 1
    while True:
        units = round((steps + 1) * step, 2)
        if units * price + units * price * FEE_RATIO > amount:
            break
        steps += 1
    return round(steps * step, 2)


@njit
def _plan_day(
    c: Any,
    action: np.ndarray,
    chosen: np.ndarray,
    raw: np.ndarray,
    seen: np.ndarray,
    round_lot: np.ndarray,
    targets: np.ndarray,
    sizes: np.ndarray,
) -> tuple[np.ndarray]:
    """The plan's orders of day ``c.i`` (units, + subscribe, - redeem) from vectorbt's books: its
    cash (``c.last_cash``) and units (``c.last_position``), valued at the previous day's last price
    (``seen``)."""
    i = c.i
    cash = c.last_cash[c.group]
    sizes[:] = 0.0
    if action[i] == REDEEM:
        total = cash
        for col in range(c.from_col, c.to_col):
            units = c.last_position[col]
            if units != 0:
                total += units * seen[i, col]
        count = 0
        for col in range(c.from_col, c.to_col):
            count += chosen[i, col]
        each = total * (1 - plan.CASH_BUFFER) / max(count, 1)
        for col in range(c.from_col, c.to_col):
            targets[col] = each if chosen[i, col] else 0.0
        for col in range(c.from_col, c.to_col):
            units = c.last_position[col]
            if units <= 0:
                continue
            aim = targets[col]
            if aim == 0.0:
                sizes[col] = -units
                continue
            price = seen[i, col]
            excess = units * price - aim
            if excess > plan.TOLERANCE * aim and price > 0:
                sell = math.floor(excess / price * 100) / 100
                if sell > 0:
                    sizes[col] = -min(sell, units)
    elif action[i] == SUBSCRIBE:
        wanted = 0.0
        for col in range(c.from_col, c.to_col):
            aim = targets[col]
            if aim == 0.0:
                continue
            units = c.last_position[col]
            shortfall = aim - (units * seen[i, col] if units != 0 else 0.0)
            if shortfall > plan.TOLERANCE * aim:
                sizes[col] = shortfall
                wanted += shortfall
        scale = min(1.0, cash * (1 - plan.CASH_BUFFER) / wanted) if wanted > 0 else 0.0
        for col in range(c.from_col, c.to_col):
            if sizes[col] == 0.0:
                continue
            amount = sizes[col] * scale
            price = raw[i, col]
            units = 0.0
            if amount >= 1.0 and math.isfinite(price):
                units = _subscription_units(amount, price, round_lot[col])
            sizes[col] = units
    return (sizes,)


@njit
def _order(c: Any, sizes: np.ndarray, raw: np.ndarray) -> Any:
    """The day's order of fund ``c.col`` at the day's price; none where the fund has no price."""
    units = sizes[c.col]
    price = raw[c.i, c.col]
    if units == 0.0 or not math.isfinite(price):
        return NoOrder
    return vbt_nb.order_nb(
        size=units,
        price=price,
        fees=FEE_RATIO if units > 0 else 0.0,
        direction=Direction.LongOnly,
    )


def run_vectorbt(funds: pd.DataFrame, prices: pd.DataFrame) -> Any:
    """vectorbt's run of the plan on the price panel: its portfolio."""
    ids = list(funds["order_book_id"])
    prices = prices[ids]
    raw = prices.to_numpy()
    last = prices.ffill()
    # what the plan sees on a day: the latest price known at the previous day's close
    seen = np.full_like(raw, np.nan)
    seen[1:] = last.to_numpy()[:-1]
    action, chosen = draws(funds, prices)
    active = action != 0
    return vbt.Portfolio.from_order_func(
        last,
        _order,
        raw,
        init_cash=START_CASH,
        cash_sharing=True,
        group_by=True,
        segment_mask=active[:, None],
        pre_segment_func_nb=_plan_day,
        pre_segment_args=(
            action,
            chosen,
            raw,
            seen,
            funds["round_lot"].to_numpy(dtype=np.float64),
            np.zeros(len(ids)),
            np.zeros(len(ids)),
        ),
        max_orders=int(active.sum()) * len(ids),
        freq="1D",
    )


def trades(portfolio: Any) -> list[list[Any]]:
    """The portfolio's orders as [day, fund, side, units, price] rows."""
    records = portfolio.orders.values
    days = portfolio.wrapper.index
    columns = portfolio.wrapper.columns
    return [
        [
            str(days[r["idx"]])[:10],
            str(columns[r["col"]]),
            "BUY" if r["side"] == 0 else "SELL",
            float(r["size"]),
            float(r["price"]),
        ]
        for r in records
    ]


def run(store: Path, start: str, end: str) -> tuple[Any, float, int]:
    """One run from the store: the universe and the price panel read, the plan simulated; the
    portfolio, its end value and the number of days."""
    funds = bt_rebalance.universe(store)
    prices = bt_rebalance.price_frame(store, funds, start, end, open_store=False)
    portfolio = run_vectorbt(funds, prices)
    return portfolio, float(portfolio.final_value()), len(prices.index)
