"""The ten-year 500-fund monthly rebalance of ``strategy_rebalance.py`` written for bt, and the same plan
run by the project with the fund features off, side by side.

Fund features off: instant settlement (units and redemption cash on the trade day), the flat fee
(``fee_ratio`` on subscriptions, redemptions free), no subscription limits or statuses, adjusted net values
(dividends and splits inside the price) and no money-market funds (whose income arrives as units). What
is left is the plain plan: on the first trading day of a month draw the funds (the seeded draw of
``strategy_rebalance.py``), redeem what is over target at that day's price, subscribe the shortfalls on
the next trading day; decisions see the previous trading day's prices; a fund without a price on the
trade day refuses the order.

bt keeps the books (positions, cash, fees, values): the algo below reads its positions and cash
from bt and places the orders with ``transact``; the units of a subscription follow the same rule as the project's matcher (0.01 units,
the most whose cost with the fee fits the amount). Both runs must end at the same value to the cent
with the same trades, else ``compare`` raises.

    .venv/bin/python bench/bt_rebalance.py
"""

from __future__ import annotations

import datetime
import math
import random
import sys
import time
from pathlib import Path
from typing import Any

import bt
import pandas as pd

sys.path.insert(0, str(Path(__file__).resolve().parent))

import benchlib  # noqa: E402
import strategy_rebalance as plan  # noqa: E402

FEE_RATIO = benchlib.FLAT_FEE
START_CASH = 10_000_000.0
ROUNDS = 3
FEATURES_OFF = benchlib.FEATURES_OFF
_FAR = datetime.datetime(2999, 12, 31)
_NO_LISTING = datetime.datetime(1999, 1, 1)


def universe(store: Path) -> pd.DataFrame:
    """The funds of the comparison (every fund but the money-market ones), ordered by id."""
    import lumerac
    import lumerac.fund

    lumerac.init(str(store))
    funds = lumerac.fund.all_instruments()
    money_market = funds["accrued_daily"].astype(bool) | funds["accrued_type"].notna()
    funds = funds.loc[~money_market]
    return pd.DataFrame(
        {
            "order_book_id": list(funds["order_book_id"]),
            "listed_date": [_day(d, _NO_LISTING) for d in funds["listed_date"]],
            "de_listed_date": [_day(d, _FAR) for d in funds["de_listed_date"]],
            "round_lot": [float(x) for x in funds["round_lot"].fillna(1.0)],
        }
    )


def _day(value: Any, missing: datetime.datetime) -> datetime.datetime:
    return missing if pd.isna(value) else pd.Timestamp(value).to_pydatetime()


def price_frame(
    store: Path, funds: pd.DataFrame, start: str, end: str, open_store: bool = True
) -> pd.DataFrame:
    """Adjusted net values, trading days x funds, NaN where a fund publishes none: one panel read
    through the data client, as the project's run reads its funds in batches (``open_store``:
    open the store first; False when ``universe`` has just opened it)."""
    import lumerac
    import lumerac.fund

    if open_store:
        lumerac.init(str(store))
    days = pd.DatetimeIndex(lumerac.get_trading_dates(start, end))
    ids = list(funds["order_book_id"])
    values = lumerac.fund.get_nav_panel(ids, days, "adjusted_net_value")
    return pd.DataFrame(values["adjusted_net_value"].T, index=days, columns=ids)


def subscription_units(amount: float, price: float, round_lot: float) -> float:
    """The most units (0.01 steps; whole lots for a fund listed in lots) whose value plus the flat
    fee fits ``amount``."""
    step = round_lot if round_lot > 1 else 0.01

    def cost(units: float) -> float:
        return units * price + units * price * FEE_RATIO

    steps = max(math.floor(amount / (1.0 + FEE_RATIO) / price / step + 1e-9), 0)
    while steps > 0 and cost(round(steps * step, 2)) > amount:
        steps -= 1
    while cost(round((steps + 1) * step, 2)) <= amount:
        steps += 1
    return round(steps * step, 2)


class RebalancePlan(bt.Algo):
    """The plan as one bt algo: its decisions on the previous day's prices, its trades on the day's.

    Positions, cash and values are bt's own (``target.children``, ``target.capital``); the algo
    keeps only the plan's state (the month, the targets, the draw) and the trades it placed."""

    def __init__(self, funds: pd.DataFrame, prices: pd.DataFrame) -> None:
        super().__init__("RebalancePlan")
        self.ids = list(funds["order_book_id"])
        self.listed = dict(zip(self.ids, funds["listed_date"], strict=True))
        self.delisted = dict(zip(self.ids, funds["de_listed_date"], strict=True))
        self.round_lot = dict(zip(self.ids, funds["round_lot"], strict=True))
        self.column = {oid: i for i, oid in enumerate(self.ids)}
        self.raw = prices[self.ids].to_numpy()
        # the latest price known at each day's close (a day without one keeps the last)
        self.last = prices[self.ids].ffill().to_numpy()
        self.dates = prices.index
        self.index = {day: i for i, day in enumerate(prices.index)}
        self.random = random.Random(plan.SEED)
        self.month: tuple[int, int] | None = None
        self.targets: dict[str, float] = {}
        self.to_subscribe = False
        self.trades: list[tuple[pd.Timestamp, str, str, float, float]] = []

    @staticmethod
    def _units(target: Any, oid: str) -> float:
        child = target.children.get(oid)
        return float(child.position) if child is not None else 0.0

    # what the plan sees: the previous day's close
    def _price(self, i: int, oid: str) -> float:
        return float(self.last[i - 1, self.column[oid]]) if i > 0 else math.nan

    def _value(self, target: Any, i: int, oid: str) -> float:
        units = self._units(target, oid)
        return units * self._price(i, oid) if units != 0 else 0.0

    def _total(self, target: Any, i: int) -> float:
        value = 0.0
        for oid, child in target.children.items():
            if child.position != 0:
                value += child.position * self._price(i, oid)
        return float(target.capital) + value

    def _eligible(self, i: int, now: pd.Timestamp, oid: str) -> bool:
        if (
            self.listed[oid] > now
            or (self.delisted[oid] - now).days < plan.DELISTING_MARGIN_DAYS
        ):
            return False
        return i > 0 and math.isfinite(self.raw[i - 1, self.column[oid]])

    def _draw(self, target: Any, i: int, now: pd.Timestamp) -> dict[str, float]:
        rng = self.random
        count = rng.randint(plan.MIN_FUNDS, plan.MAX_FUNDS)
        kept = [oid for oid in self.targets if self._eligible(i, now, oid)]
        kept = rng.sample(
            kept, min(len(kept), count, int(len(kept) * (1 - plan.TURNOVER)))
        )
        chosen = set(kept)
        others = [oid for oid in self.ids if oid not in chosen]
        rng.shuffle(others)
        for oid in others:
            if len(chosen) >= count:
                break
            if self._eligible(i, now, oid):
                chosen.add(oid)
        each = self._total(target, i) * (1 - plan.CASH_BUFFER) / max(len(chosen), 1)
        return dict.fromkeys(sorted(chosen), each)

    # trades at the day's price; none on a day the fund has no price
    def _trade(self, target: Any, i: int, oid: str, units: float) -> None:
        price = self.raw[i, self.column[oid]]
        if not math.isfinite(price) or units == 0:
            return
        target.transact(units, oid)
        self.trades.append(
            (
                self.dates[i],
                oid,
                "BUY" if units > 0 else "SELL",
                abs(units),
                float(price),
            )
        )

    def _redeem_excess(self, target: Any, i: int) -> None:
        for oid, child in list(target.children.items()):
            units = float(child.position)
            if units <= 0:
                continue
            aim = self.targets.get(oid, 0.0)
            if aim == 0.0:
                self._trade(target, i, oid, -units)
                continue
            price = self._price(i, oid)
            excess = units * price - aim
            if excess > plan.TOLERANCE * aim and price > 0:
                sell = math.floor(excess / price * 100) / 100
                if sell > 0:
                    self._trade(target, i, oid, -min(sell, units))

    def _subscribe_shortfalls(self, target: Any, i: int) -> None:
        wanted = {}
        for oid, aim in self.targets.items():
            shortfall = aim - self._value(target, i, oid)
            if shortfall > plan.TOLERANCE * aim:
                wanted[oid] = shortfall
        cash = float(target.capital) * (1 - plan.CASH_BUFFER)
        scale = min(1.0, cash / sum(wanted.values())) if wanted else 0.0
        for oid, shortfall in wanted.items():
            amount = shortfall * scale
            price = self.raw[i, self.column[oid]]
            if amount >= 1.0 and math.isfinite(price):
                units = subscription_units(amount, float(price), self.round_lot[oid])
                if units > 0:
                    self._trade(target, i, oid, units)

    def __call__(self, target: Any) -> bool:
        i = self.index.get(target.now)
        if i is None:  # the day bt adds before the first one
            return True
        now = target.now.to_pydatetime()
        if self.to_subscribe:
            self.to_subscribe = False
            self._subscribe_shortfalls(target, i)
        month = (now.year, now.month)
        if month != self.month:
            self.month = month
            self.targets = self._draw(target, i, now)
            self._redeem_excess(target, i)
            self.to_subscribe = True
        return True


def run_bt(funds: pd.DataFrame, prices: pd.DataFrame) -> tuple[float, RebalancePlan]:
    """bt's run of the plan: its end value and the algo (with its trades)."""
    algo = RebalancePlan(funds, prices)
    strategy = bt.Strategy("rebalance", [algo])
    test = bt.Backtest(
        strategy,
        prices.ffill(),
        initial_capital=START_CASH,
        commissions=lambda q, p: q * p * FEE_RATIO if q > 0 else 0.0,
        integer_positions=False,
        progress_bar=False,
    )
    bt.run(test)
    ran = test.strategy  # the backtest runs a copy of the strategy given
    return float(ran.values.iloc[-1]), ran.stack.algos[0]


def run_project(store: Path, funds: pd.DataFrame, start: str, end: str) -> Any:
    from quorvex_mod_fund.data.navseries_depot import LumeraFundDayBarStore

    LumeraFundDayBarStore.get_bars.cache_clear()
    config = {
        "base": {
            "start_date": start,
            "end_date": end,
            "accounts": {"STOCK": START_CASH},
            "settlement": "instant",
        },
        "mod": {"fund": dict(FEATURES_OFF)},
        "extra": {
            "store": str(store),
            "params": {"universe": list(funds["order_book_id"])},
        },
    }
    return benchlib.engine().run_file(benchlib.BENCH / "strategy_rebalance.py", config)


def compare(bt_value: float, algo: RebalancePlan, result: Any) -> int:
    """Raise unless both runs end at the same value to the cent with the same trades (within a day
    in any order: bt keeps a sold-out fund among its children); the number of trades."""
    ours = sorted(_project_trades(result))
    theirs = sorted((d, oid, side, units) for d, oid, side, units, _ in algo.trades)
    if len(ours) != len(theirs):
        raise AssertionError(f"bt made {len(theirs)} trades, the project {len(ours)}")
    for a, b in zip(ours, theirs, strict=True):
        if a[:3] != b[:3] or abs(a[3] - b[3]) > 1e-6:
            raise AssertionError(f"first different trade: project {a}, bt {b}")
    ours_value = float(result.summary["end_value"])
    if round(ours_value, 2) != round(bt_value, 2):
        raise AssertionError(
            f"end values differ: project {ours_value:.2f}, bt {bt_value:.2f}"
        )
    return len(ours)


def _project_trades(result: Any) -> list[tuple[pd.Timestamp, str, str, float]]:
    frame = result.trades
    return [
        (pd.Timestamp(day).normalize(), str(oid), str(side), float(units))
        for day, oid, side, units in zip(
            frame["datetime"],
            frame["order_book_id"],
            frame["side"],
            frame["quantity"],
            strict=True,
        )
    ]


def measure() -> dict[str, float]:
    """Both runs alternated ``ROUNDS`` times (best of each), checked equal; the project's speed over bt's.

    bt's time counts its price frame read from the store, as the project's counts its reads."""
    benchlib.quiet_logs()
    demo = benchlib.STORES["funds500"]
    store = benchlib.store_path("funds500")
    funds = universe(store)
    times: dict[str, list[float]] = {"bt": [], "project": []}
    days = 0
    for _ in range(ROUNDS):
        began = time.perf_counter()
        prices = price_frame(store, funds, demo.start, demo.end)
        bt_value, algo = run_bt(funds, prices)
        times["bt"].append(time.perf_counter() - began)
        began = time.perf_counter()
        result = run_project(store, funds, demo.start, demo.end)
        times["project"].append(time.perf_counter() - began)
        trades = compare(bt_value, algo, result)
        days = len(result.daily)
        end_value = float(result.summary["end_value"])
    bt_s, ours_s = min(times["bt"]), min(times["project"])
    return {
        "backtest_vs_bt_warm": bt_s / ours_s,
        "bt_days_per_s_warm": days / bt_s,
        "instant_flat_days_per_s_warm": days / ours_s,
        "bt_trades_equal": float(trades),
        "bt_end_value": end_value,
    }


def row_backtest_vs_bt() -> dict[str, Any]:
    """The benchmark row: the ratio against its goal, and both rates."""
    memory = benchlib.Memory()
    figures = measure()
    ratio = figures["backtest_vs_bt_warm"]
    return {
        "lines": [
            benchlib.line(
                "backtest vs bt, warm process (both sides in one interpreter): the 500-fund monthly rebalance, fund features off, instant, flat fee",
                f"{ratio:.2f}x bt's speed",
                f"{figures['instant_flat_days_per_s_warm']:,.0f} vs {figures['bt_days_per_s_warm']:,.0f} days/s",
                ">= 1.5x",
                ratio >= 1.5,
            ),
            benchlib.line(
                "  both end at the same value to the cent with the same trades",
                f"{int(figures['bt_trades_equal']):,} trades alike; end value "
                f"{figures['bt_end_value']:,.2f}",
            ),
        ],
        "notes": [],
        "figures": figures,
        **memory.report(),
    }


if __name__ == "__main__":
    for name, value in measure().items():
        print(f"{name}: {value:.3f}")
