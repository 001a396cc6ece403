"""Row 6, a ten-year backtest of the monthly plan over 500 funds."""

from __future__ import annotations

import time

import benchlib
from benchlib import Memory, clear_memos, fmt_rate, fmt_time, line


def row_backtest() -> dict:
    from quorvex_mod_fund.data.navseries_depot import LumeraFundDayBarStore

    benchlib.quiet_logs()
    demo = benchlib.STORES["funds500"]
    store = benchlib.store_path("funds500")
    memory = Memory()
    config = {
        "base": {
            "start_date": demo.start,
            "end_date": demo.end,
            "accounts": {"STOCK": 10_000_000},
        },
        "extra": {"store": str(store)},
    }
    clear_memos()
    began = time.perf_counter()
    result = benchlib.engine().run_file(
        benchlib.BENCH / "strategy_rebalance.py", config
    )
    seconds = time.perf_counter() - began
    days = len(result.daily)
    served = LumeraFundDayBarStore.get_bars.cache_info().misses
    s = result.summary
    orders = (
        s["orders_filled"]
        + s["orders_capped"]
        + s["orders_rejected"]
        + s["orders_cancelled"]
    )
    return {
        "lines": [
            line(
                f"backtest {demo.start[:4]}-{demo.end[:4]}, {demo.funds} funds, 20-50 held, monthly rebalance",
                fmt_rate(days / seconds, "trading days"),
                f"{fmt_time(seconds)} for {days:,} days",
                ">= 1,000 days/s",
                days / seconds >= 1000,
            ),
            line(
                "  funds served, orders",
                f"{served} funds' bars built; {orders:,} orders "
                f"({s['orders_capped']} capped, {s['orders_rejected']} rejected); end value "
                f"{s['end_value']:,.2f}",
            ),
        ],
        "notes": [],
        "figures": {"backtest_days_per_s_500": days / seconds},
        **memory.report(),
    }
