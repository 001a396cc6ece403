"""The ten-year 500-fund backtest of row 6 under both settlement models, side by side in one process.

    .venv/bin/python bench/settlement.py

``run()`` gives the trading days per second of each model (best of three) (instant: units and redemption cash on the
trade day; realistic: each fund's confirmation and cash delays), alternating the two so that both see
the same machine state, and their ratio. Each run starts with the bar memo cleared.
"""

from __future__ import annotations

import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import benchlib  # noqa: E402

ROUNDS = 3


def _one(settlement: str) -> tuple[float, dict]:
    run_file = benchlib.engine().run_file

    from quorvex_mod_fund.data.navseries_depot import LumeraFundDayBarStore

    demo = benchlib.STORES["funds500"]
    config = {
        "base": {
            "start_date": demo.start,
            "end_date": demo.end,
            "accounts": {"STOCK": 10_000_000},
            "settlement": settlement,
        },
        "extra": {"store": str(benchlib.store_path("funds500"))},
    }
    LumeraFundDayBarStore.get_bars.cache_clear()
    began = time.perf_counter()
    result = run_file(benchlib.BENCH / "strategy_rebalance.py", config)
    seconds = time.perf_counter() - began
    return len(result.daily) / seconds, result.summary


def run() -> dict[str, float]:
    """Trading days per second of each model (best of ``ROUNDS``) and realistic / instant."""
    benchlib.quiet_logs()
    benchlib.ensure_stores(["funds500"])
    rates: dict[str, list[float]] = {"instant": [], "realistic": []}
    for _ in range(ROUNDS):
        for settlement in rates:
            rate, _ = _one(settlement)
            rates[settlement].append(rate)
    instant, realistic = max(rates["instant"]), max(rates["realistic"])
    return {
        "backtest_instant_days_per_s": instant,
        "backtest_realistic_days_per_s": realistic,
        "realistic_over_instant": realistic / instant,
    }


if __name__ == "__main__":
    for name, value in run().items():
        print(f"{name}: {value:.3f}")
