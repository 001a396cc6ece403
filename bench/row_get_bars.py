"""Row 2, get_bars from the store: every fund's bars at 2,000 and 20,000 funds, against the
same bars from per-fund queries."""

from __future__ import annotations

import gc
import time
from pathlib import Path

import benchlib
from benchlib import Memory, clear_memos, fmt_time, line


def _reopen(store: Path) -> None:
    """The store opened afresh: the data client's index and batches are read again."""
    import lumerac

    lumerac.init(str(store))


def _cold_pass(store: Path, ids: list[str]) -> tuple[float, int]:
    """Seconds for every fund's bars with a fresh store and a freshly opened data client; rows."""
    from quorvex_mod_fund.data.navseries_depot import LumeraFundDayBarStore

    clear_memos()
    _reopen(store)
    gc.collect()
    bars = LumeraFundDayBarStore("unit")
    began = time.perf_counter()
    rows = 0
    for order_book_id in ids:
        rows += len(bars.get_bars(order_book_id))
    return time.perf_counter() - began, rows


def _per_fund_pass(store: Path, ids: list[str]) -> float:
    """Seconds for the same funds' bars through the per-fund queries (one query per fund and table)."""
    import lumerac.fund
    import per_fund_client

    undo = per_fund_client.install(lumerac.fund)
    try:
        seconds, _ = _cold_pass(store, ids)
    finally:
        for name, value in undo:
            setattr(lumerac.fund, name, value)
    return seconds


def _get_bars_row(store_name: str, passes: int, per_fund_sample: int) -> dict:
    import lumerac.fund
    from lumerac import _batch

    from quorvex_mod_fund.data import get_instruments

    demo = benchlib.STORES[store_name]
    store = benchlib.store_path(store_name)
    memory = Memory()
    env = benchlib.host_env(store, demo.start, demo.end)
    env.data_source.register_instruments(get_instruments())
    ids = [ins.order_book_id for ins in env.data_source.get_instruments()]
    runs = sorted(_cold_pass(store, ids) for _ in range(passes))
    total, rows = runs[len(runs) // 2]
    held = sum(
        array.nbytes
        for block in _batch._blocks.values()
        for table in (block.nav, block.status)
        for array in (table.dates, *table.columns.values())
    )
    budget = _batch.budget_bytes()
    sample = ids[:: max(1, len(ids) // per_fund_sample)][:per_fund_sample]
    batch_sample, _ = _cold_pass(store, sample)
    per_fund = _per_fund_pass(store, sample)
    funds = len(ids)
    per_fund_ms = total / funds * 1e3
    speedup = per_fund / len(sample) / (total / funds)
    goal = 1.0 if funds <= 2000 else 0.3
    memory.traced(lambda: _cold_pass(store, ids[:50]))
    lumerac.fund.set_batch_budget(None)
    key = f"get_bars_ms_per_fund_{funds}"
    return {
        "lines": [
            line(
                f"get_bars cold, {funds:,} funds {demo.start[:4]}-{demo.end[:4]} "
                f"({rows / funds:,.0f} rows each), store opened afresh",
                f"{per_fund_ms:.3f} ms per fund",
                f"{fmt_time(total)} for all",
                f"<= {goal} ms",
                per_fund_ms <= goal,
            ),
            line(
                f"  against one query per fund and table ({len(sample)} funds spread over the store)",
                f"{speedup:.1f}x faster",
                f"{per_fund / len(sample) * 1e3:.2f} ms per fund "
                f"(batches on the same funds: {batch_sample / len(sample) * 1e3:.2f} ms)",
                ">= 8x",
                speedup >= 8,
            ),
            line(
                "  batch rows held at the end vs the memory budget",
                f"{held / 2**20:,.0f} MiB held",
                "",
                f"<= {budget / 2**20:,.0f} MiB",
                held <= budget,
            ),
        ],
        "notes": [],
        "figures": {key: per_fund_ms, f"get_bars_speedup_vs_per_fund_{funds}": speedup},
        **memory.report(),
    }


def row_get_bars_2000() -> dict:
    result = _get_bars_row("funds2000", passes=1, per_fund_sample=200)
    result["figures"]["get_bars_speedup_vs_per_fund"] = result["figures"][
        "get_bars_speedup_vs_per_fund_2000"
    ]
    return result


def row_get_bars_20000() -> dict:
    return _get_bars_row("funds20000", passes=1, per_fund_sample=500)
