"""The test windows of a walk-forward stitched together into one out-of-sample run: its daily
record chains the windows' unit values (time-weighted returns), its cash paid in counts each
window's own deposits once, and its report is the report of a single run.
"""

from __future__ import annotations

import types
from typing import Any, cast

import pandas as pd


def stitch(
    tests: list[dict[str, Any]], windows: pd.DataFrame
) -> tuple[Any, pd.DataFrame]:
    """The test windows as one run: a BacktestResult built by the report of a single run."""
    from quorvex_mod_fund.tools.backtest import RunResult
    from quorvex_mod_fund.tools.notebook import BacktestResult
    from quorvex_mod_fund.tools.report import summarize
    from quorvex_mod_fund.tools.tearsheet import build_tear_sheet

    parts = []
    carry_unit, carry_cash_in = 1.0, 0.0
    for k, test in enumerate(tests):
        daily = test["daily"].copy()
        start_value = float(test["summary"]["start_value"])
        daily["unit_value"] = daily["unit_value"] * carry_unit
        if k:  # the window's starting cash is the value carried in, not new money
            daily["cash_in"] = daily["cash_in"] - start_value + carry_cash_in
        carry_unit = float(daily["unit_value"].iloc[-1])
        carry_cash_in = float(daily["cash_in"].iloc[-1])
        parts.append(daily)
    daily = pd.concat(parts)
    summaries = [t["summary"] for t in tests]
    book = types.SimpleNamespace(
        transaction_cost=sum(s["fees"] for s in summaries),
        dividends_received=sum(s["dividends"] for s in summaries),
    )
    summary = summarize(daily, [], book, start_value=summaries[0]["start_value"])
    for key in (
        "orders_filled",
        "orders_capped",
        "orders_rejected",
        "orders_cancelled",
    ):
        summary[key] = sum(int(s[key]) for s in summaries)
    positions = pd.concat([t["positions"] for t in tests], ignore_index=True)
    funds = _stitched_funds([t["funds"] for t in tests])
    prices = [t["benchmark_price"] for t in tests if t["benchmark_price"] is not None]
    sheet = build_tear_sheet(
        daily,
        summary,
        positions,
        funds,
        tests[0]["periods"],
        tests[0]["benchmark_id"],
        pd.concat(prices) if len(prices) == len(tests) else None,
    )
    summary.update(sheet.metrics)
    sheet.tables["Parameters chosen per window"] = _shown_windows(windows)
    trades = pd.concat([t["trades"] for t in tests], ignore_index=True)
    orders = pd.concat([t["orders"] for t in tests], ignore_index=True)
    run = RunResult(
        daily,
        trades,
        [],
        summary,
        cast(Any, None),
        cast(Any, None),
        sheet.positions,
        sheet.funds,
        sheet,
    )
    return BacktestResult(run), orders


def _stitched_funds(frames: list[pd.DataFrame]) -> pd.DataFrame:
    """Money per fund over the windows: flows summed; a holding at a window's end other than the
    last counted as taken out at its value (the next window starts from cash)."""
    if not frames or all(f.empty for f in frames):
        return frames[-1] if frames else pd.DataFrame()
    closed = []
    for k, frame in enumerate(frames):
        frame = frame.copy()
        if k < len(frames) - 1:
            frame["cash_out"] = frame["cash_out"] + frame["market_value"]
            frame["realized_gain"] = frame["realized_gain"] + frame["unrealized_gain"]
            frame[["unrealized_gain", "quantity", "market_value"]] = 0.0
        closed.append(frame)
    joined = pd.concat(closed, ignore_index=True)
    sums = ["cash_in", "cash_out", "dividends", "fees", "realized_gain"]
    sums += [c for c in ("dividends_owed",) if c in joined]
    held = ["unrealized_gain", "quantity", "market_value"]
    table = joined.groupby("order_book_id", sort=False).agg(
        {
            "symbol": "first",
            "fund_type": "first",
            **dict.fromkeys(sums, "sum"),
            **dict.fromkeys(held, "sum"),
        }
    )
    return table.reset_index()[list(frames[0].columns)]


def _shown_windows(windows: pd.DataFrame) -> pd.DataFrame:
    shown = windows.copy()
    for column in ("train_start", "train_end", "test_start", "test_end"):
        shown[column] = pd.to_datetime(shown[column]).dt.strftime("%Y-%m-%d")
    return shown
