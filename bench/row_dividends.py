"""Row 4, the dividend store: every fund's dividends found and moved to trading dates."""

from __future__ import annotations

import gc
import statistics
import time

import benchlib
import numpy as np
import pandas as pd
from benchlib import Memory, fmt_rate, fmt_time, line


def dividend_frame(
    funds: int, per_fund: int, seed: int = 3
) -> tuple[list[str], pd.DataFrame]:
    """``per_fund`` cash dividends of each fund, shaped as the data service gives them."""
    rng = np.random.default_rng(seed)
    ids = [f"9{k:05d}" for k in range(1, funds + 1)]
    days = pd.bdate_range("2010-01-04", "2024-12-31").to_numpy()
    ex = np.sort(rng.choice(days, (funds, per_fund), replace=True), axis=1).reshape(-1)
    ex = ex.astype("datetime64[ns]")
    closure = ex - np.timedelta64(1, "D")  # falls on a weekend now and then
    index = pd.MultiIndex.from_arrays(
        [np.repeat(np.array(ids, dtype=object), per_fund), ex],
        names=["order_book_id", "ex_dividend_date"],
    )
    frame = pd.DataFrame(
        {
            "book_closure_date": closure,
            "payable_date": ex + np.timedelta64(3, "D"),
            "dividend_before_tax": np.round(rng.uniform(0.005, 0.05, len(ex)), 4),
        },
        index=index,
    )
    return ids, frame


def row_dividends() -> dict:
    import lumerac.fund

    from quorvex_mod_fund.data.payout_depot import LumeraFundDividendStore

    funds, per_fund = 20_000, 10
    memory = Memory()
    ids, frame = dividend_frame(funds, per_fund)
    env = benchlib.host_env(
        None,
        "2009-01-01",
        "2025-12-31",
        benchlib.business_calendar("2009-01-01", "2025-12-31"),
    )
    instruments = pd.DataFrame({"order_book_id": ids})
    lumerac.fund.all_instruments = lambda: instruments
    lumerac.fund.get_dividend = lambda order_book_ids: frame
    assert env.data_proxy is not None

    builds = []
    for _ in range(3):
        gc.collect()
        began = time.perf_counter()
        store = LumeraFundDividendStore()
        builds.append(time.perf_counter() - began)
    build = statistics.median(builds)

    # a new store: its memo of answers starts empty, so every call is cold
    store = LumeraFundDividendStore()
    gc.collect()
    began = time.perf_counter()
    for order_book_id in ids:
        store.get_dividend(order_book_id)
    calls = time.perf_counter() - began

    sample = store.get_dividend(ids[0])
    closure = frame.loc[ids[0], "book_closure_date"].to_numpy()
    if len(sample) != per_fund or not all(
        int(got) <= int(pd.Timestamp(want).strftime("%Y%m%d"))
        for got, want in zip(sample["book_closure_date"], closure, strict=True)
    ):
        raise AssertionError(f"dividends of {ids[0]} are not as given: {sample}")

    def build_and_serve():
        traced = LumeraFundDividendStore()
        for order_book_id in ids[:2_000]:
            traced.get_dividend(order_book_id)

    memory.traced(build_and_serve)
    return {
        "lines": [
            line(
                f"dividend store construction, {funds:,} funds x {per_fund} dividends",
                fmt_rate(funds / build, "funds"),
                fmt_time(build),
            ),
            line(
                "get_dividend per fund, cold (each a new fund)",
                fmt_rate(funds / calls, "calls"),
                f"{fmt_time(calls / funds)} per call",
            ),
        ],
        "notes": [],
        **memory.report(),
    }
