"""The screening plan of ``strategy_screen.py`` written for bt: the same decisions, trades and fees.

On the first trading day of a month: sell every position at the day's price, and rank the funds by
their total return over the 126 returns up to the previous day (each return from one day's value to
the next, compounded one after the other, as the plug-in's core does; ties keep the order of the fund
ids). On the next day: buy the 20 best, each for an equal amount of the capital cut to the cent, in
the most units of 0.01 whose cost with the fee (``fee`` times the value bought) fits the amount.
"""

from __future__ import annotations

import math

import bt
import numpy as np
import pandas as pd

TOP = 20
WINDOW = 126


def units_for(amount: float, price: float, fee: float) -> float:
    """The most units, in steps of 0.01, that ``amount`` buys at ``price`` with the fee."""

    def cost(units: float) -> float:
        return units * price + units * price * fee

    steps = max(math.floor(amount / (1.0 + fee) / price / 0.01 + 1e-9), 0)
    while steps > 0 and cost(round(steps * 0.01, 2)) > amount:
        steps -= 1
    while cost(round((steps + 1) * 0.01, 2)) <= amount:
        steps += 1
    return round(steps * 0.01, 2)


class MonthlyScreen(bt.Algo):
    """Sells all on a month's first day and buys the best of the previous day's ranking the next."""

    def __init__(self, history: pd.DataFrame, fee: float) -> None:
        super().__init__("MonthlyScreen")
        self.ids = list(history.columns)
        self.values = np.ascontiguousarray(history.to_numpy().T)  # funds x days
        self.days = history.index
        self.fee = fee
        self.month: tuple[int, int] | None = None
        self.picks: list[str] | None = None

    def _ranking(self, last: int) -> list[str]:
        growth = np.ones(len(self.ids))
        for k in range(last - WINDOW + 1, last + 1):
            growth *= 1.0 + (self.values[:, k] / self.values[:, k - 1] - 1.0)
        order = np.argsort(-(growth - 1.0), kind="stable")
        return [self.ids[i] for i in order[:TOP]]

    def __call__(self, target: bt.Strategy) -> bool:
        now = target.now
        if now not in self.days:  # bt's own day before the first
            return True
        if self.picks is not None:
            amount = math.floor(target.capital / len(self.picks) * 100) / 100
            for fund in self.picks:
                price = target.universe.loc[now, fund]
                target.transact(units_for(amount, price, self.fee), fund)
            self.picks = None
        month = (now.year, now.month)
        if month == self.month:
            return True
        self.month = month
        for child in list(target.children.values()):
            if child.position != 0:
                child.transact(-child.position)
        self.picks = self._ranking(int(self.days.get_loc(now)) - 1)
        return True


def run_bt(
    history: pd.DataFrame, start: str, cash: float, fee: float
) -> bt.backtest.Result:
    """The plan over the days of ``history`` from ``start`` on (the days before feed the ranking)."""
    prices = history.loc[start:]
    strategy = bt.Strategy("screen", [MonthlyScreen(history, fee)])
    test = bt.Backtest(
        strategy,
        prices,
        initial_capital=cash,
        commissions=lambda q, p: fee * q * p if q > 0 else 0.0,
        integer_positions=False,
        progress_bar=False,
    )
    return bt.run(test)
