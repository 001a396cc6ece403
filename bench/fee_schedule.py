"""Cost of pricing one fund trade: the flat model against each fund's schedule.

``run()`` gives seconds per ``calc`` call (medians, timed in turn in one run) and the schedule's cost as a
multiple of the flat model's: a subscription, and a redemption taking three lots of different ages.
"""

from __future__ import annotations

import datetime
import sys
import types
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import benchlib  # noqa: E402
from quorvex.const import SIDE  # noqa: E402
from quorvex.environment import Environment  # noqa: E402
from quorvex.interface import TransactionCostArgs  # noqa: E402

from quorvex_mod_fund.transaction import (  # noqa: E402
    FundScheduleTransactionDecider,
    FundTransactionDecider,
)

TODAY = datetime.datetime(2024, 3, 15, 15, 0)


def run() -> dict[str, float]:
    fund = types.SimpleNamespace(
        order_book_id="E", fund_type="Equity", accrued_daily=False
    )
    lots = [
        types.SimpleNamespace(units=1000.0, confirmed_on=datetime.date(2023, 1, 5)),
        types.SimpleNamespace(units=1000.0, confirmed_on=datetime.date(2024, 1, 5)),
        types.SimpleNamespace(units=1000.0, confirmed_on=datetime.date(2024, 3, 12)),
    ]
    account = types.SimpleNamespace(positions={"E": types.SimpleNamespace(lots=lots)})
    env = types.SimpleNamespace(
        trading_dt=TODAY, get_account=lambda order_book_id: account
    )
    saved = Environment.get_instance
    Environment.get_instance = classmethod(lambda cls: env)
    try:
        flat = FundTransactionDecider(0.0015)
        schedule = FundScheduleTransactionDecider(lambda order_book_id: None)
        buy = TransactionCostArgs(fund, 1.2345, 10_000.0, SIDE.BUY)
        sell = TransactionCostArgs(fund, 1.2345, 2_500.0, SIDE.SELL)
        times = benchlib.interleaved(
            {
                "flat_buy": lambda: flat.calc(buy),
                "schedule_buy": lambda: schedule.calc(buy),
                "schedule_sell_3_lots": lambda: schedule.calc(sell),
            },
            repeat=15,
        )
    finally:
        Environment.get_instance = saved
    out = {f"{name}_s": t["median"] for name, t in times.items()}
    out["schedule_buy_vs_flat"] = out["schedule_buy_s"] / out["flat_buy_s"]
    out["schedule_sell_vs_flat_buy"] = out["schedule_sell_3_lots_s"] / out["flat_buy_s"]
    return out


if __name__ == "__main__":
    for key, value in run().items():
        print(f"{key:28s} {value:.3g}")
