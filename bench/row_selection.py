"""Rows of choosing funds: trailing metrics in the core against plain numpy, one fund_metrics call
in a run over 10,000 funds, a panel against a fund_nav loop, and a screening backtest against bt."""

from __future__ import annotations

import time
from typing import Any

import benchlib
import numpy as np
import pandas as pd
from benchlib import Memory, fmt_time, line

#: The study: funds x trading days, a 250-day window at every month-end.
STUDY_FUNDS, STUDY_DAYS, STUDY_WINDOW = 20_000, 2_520, 250
PPY = 244.0


def study_panel(funds: int = STUDY_FUNDS, days: int = STUDY_DAYS) -> np.ndarray:
    """Net values (funds x days): random walks, 2% of days without a value, a tenth of the funds
    launched during the span."""
    rng = np.random.default_rng(250)
    steps = rng.normal(0.0002, 0.01, (funds, days))
    values = np.exp(np.cumsum(steps, axis=1))
    values[rng.random((funds, days)) < 0.02] = np.nan
    launched = rng.integers(0, days, funds)
    late = rng.random(funds) < 0.1
    values[late[:, None] & (np.arange(days)[None, :] < launched[:, None])] = np.nan
    return values


def month_ends(days: int) -> np.ndarray:
    calendar = pd.bdate_range("2015-01-01", periods=days)
    months = calendar.to_period("M").asi8
    return np.flatnonzero(np.append(months[1:] != months[:-1], True)).astype(np.int64)


def numpy_metrics(
    values: np.ndarray, ends: np.ndarray, window: int, ppy: float
) -> np.ndarray:
    """Total return, annual volatility, Sharpe ratio and max drawdown (ends x 4 x funds) with the
    core's rules (a day without a value has no return, the change across it is one return; a full
    window of returns asked), in plain numpy: each window's returns from the last value published
    before each day, then the statistics over the funds at once."""
    funds, days = values.shape
    published = ~np.isnan(values)
    # the position of each fund's last value before each day
    last = np.where(published, np.arange(days, dtype=np.int32), np.int32(-1))
    np.maximum.accumulate(last, axis=1, out=last)
    before = np.empty_like(last)
    before[:, 0] = -1
    before[:, 1:] = last[:, :-1]
    del last
    previous = np.take_along_axis(values, np.maximum(before, 0), axis=1)
    returns = values / previous - 1.0
    del previous
    returns[~published | (before < 0)] = np.nan
    out = np.full((len(ends), 4, funds), np.nan)
    for k, end in enumerate(ends.tolist()):
        lo = max(0, end - window)
        r = returns[:, lo + 1 : end + 1]
        # a return counts when the value it starts from lies in the window too
        r = np.where(before[:, lo + 1 : end + 1] >= lo, r, np.nan)
        n = np.count_nonzero(~np.isnan(r), axis=1)
        full = n >= window
        if not full.any():
            continue
        r = r[full]
        filled = np.nan_to_num(r)
        growth = np.cumprod(1.0 + filled, axis=1)
        mean = filled.sum(axis=1) / window
        std = np.sqrt(((filled - mean[:, None]) ** 2).sum(axis=1) / (window - 1))
        peak = np.maximum(np.maximum.accumulate(growth, axis=1), 1.0)
        out[k, 0, full] = growth[:, -1] - 1.0
        out[k, 1, full] = std * np.sqrt(ppy)
        out[k, 2, full] = mean / std * np.sqrt(ppy)
        out[k, 3, full] = (growth / peak - 1.0).min(axis=1)
    return out


def row_metrics() -> dict:
    from quorvex_mod_fund import _core

    memory = Memory()
    values = study_panel()
    ends = month_ends(STUDY_DAYS)
    ends = ends[ends >= STUDY_WINDOW]
    rows = np.arange(STUDY_FUNDS, dtype=np.int64)

    def core() -> np.ndarray:
        out, bad = _core.trailing_metrics(
            values, rows, ends, STUDY_WINDOW, STUDY_WINDOW, PPY
        )
        assert bad is None
        return np.asarray(out)

    def plain() -> np.ndarray:
        return numpy_metrics(values, ends, STUDY_WINDOW, PPY)

    got, expected = core(), plain()
    picked = got[:, [0, 2, 3, 5]]  # total return, volatility, Sharpe, drawdown
    same = np.allclose(picked, expected, rtol=1e-9, atol=1e-12, equal_nan=True)
    times = benchlib.interleaved({"core": core, "numpy": plain}, repeat=3, target=0.0)
    core_s, numpy_s = times["core"]["median"], times["numpy"]["median"]
    ratio = numpy_s / core_s
    return {
        "lines": [
            line(
                f"trailing metrics, {STUDY_FUNDS:,} funds x {STUDY_DAYS:,} days, "
                f"{STUDY_WINDOW}-day window at {len(ends)} month-ends: core vs plain numpy",
                f"{ratio:,.1f}x",
                f"core {fmt_time(core_s)}, numpy {fmt_time(numpy_s)}",
                ">= 5x",
                ratio >= 5 and same,
            ),
            line(
                "  core seconds (all seven metrics; numpy computes four)",
                f"{core_s:.3f} s, same figures: {same}",
                "",
                "< 0.5 s",
                core_s < 0.5,
            ),
        ],
        "notes": [],
        "figures": {"metrics_vs_numpy": ratio, "metrics_s_20000": core_s},
        **memory.report(),
    }


# --- in a run -------------------------------------------------------------------------------------


def _in_run(store: str, start: str, end: str, each_day: Any) -> None:
    run_strategy = benchlib.engine().run_strategy

    def handle_bar(context: Any, bar_dict: Any) -> None:
        each_day(context)

    config = {
        "base": {"start_date": start, "end_date": end, "accounts": {"STOCK": 1e6}},
        "extra": {"store": store},
    }
    run_strategy({"handle_bar": handle_bar}, config)


def row_fund_metrics() -> dict:
    import quorvex.api

    benchlib.quiet_logs()
    memory = Memory()
    store = str(benchlib.store_path("funds10000"))
    first: list[float] = []
    steady: list[float] = []
    universe: list[float] = []
    counted: list[int] = []

    def each_day(context: Any) -> None:
        api = quorvex.api
        ids = [f.order_book_id for f in api.all_funds()]
        for k in range(8):
            began = time.perf_counter()
            frame = api.fund_metrics(ids, window=250, min_periods=200)
            (first if not first else steady).append(time.perf_counter() - began)
            del k
        began = time.perf_counter()
        frame = api.fund_metrics(window=250, min_periods=200)
        universe.append(time.perf_counter() - began)
        counted.append(len(ids))
        del frame

    _in_run(store, "2024-11-01", "2024-12-31", each_day)
    ms = float(np.median(steady)) * 1e3
    return {
        "lines": [
            line(
                f"fund_metrics in a run: {counted[-1]:,} funds, 250-day window, all metrics",
                f"{ms:.2f} ms a call",
                f"median of {len(steady)} calls over {len(counted)} days; the run's first "
                f"call (reads the panel) {first[0] * 1e3:,.0f} ms",
                "<= 5 ms",
                ms <= 5,
            ),
            line(
                "  with the default ids (fund_universe() of the day, then the metrics)",
                f"{np.median(universe) * 1e3:.2f} ms a call",
            ),
        ],
        "notes": [],
        "figures": {
            "fund_metrics_ms_10000": ms,
            "fund_metrics_universe_ms_10000": float(np.median(universe)) * 1e3,
        },
        **memory.report(),
    }


def row_fund_history() -> dict:
    import quorvex.api

    benchlib.quiet_logs()
    memory = Memory()
    store = str(benchlib.store_path("funds2000"))
    found: dict[str, Any] = {}

    def each_day(context: Any) -> None:
        if found:
            return
        api = quorvex.api
        ids = [f.order_book_id for f in api.all_funds()]

        def panel() -> pd.DataFrame:
            return api.fund_history(ids, 250)

        def loop() -> dict[str, pd.Series]:
            return {f: api.fund_nav(f, 250, field="adjusted_net_value") for f in ids}

        frame, series = panel(), loop()
        same = all(
            frame[f].dropna().to_dict() == s[s.index >= frame.index[0]].to_dict()
            for f, s in series.items()
        )
        found.update(
            funds=len(ids),
            same=same,
            times=benchlib.interleaved({"panel": panel, "loop": loop}, repeat=5),
        )

    _in_run(store, "2024-12-02", "2024-12-06", each_day)
    panel_s = found["times"]["panel"]["median"]
    loop_s = found["times"]["loop"]["median"]
    ratio = loop_s / panel_s
    return {
        "lines": [
            line(
                f"fund_history: {found['funds']:,} funds x 250 days against a fund_nav loop",
                f"{ratio:,.0f}x",
                f"panel {fmt_time(panel_s)}, loop {fmt_time(loop_s)}; same values: "
                f"{found['same']}",
                ">= 20x",
                ratio >= 20 and found["same"],
            )
        ],
        "notes": [],
        "figures": {"fund_history_vs_loop": ratio},
        **memory.report(),
    }


# --- screening backtest against bt -------------------------------------------------------------

SCREEN_CASH = 10_000_000.0
SCREEN_FEE = 0.0015


def project_screen() -> tuple[float, Any, pd.DataFrame]:
    """The plan run by the host with the plug-in: (seconds, result, trades)."""
    import screen_store

    config = {
        "base": {
            "start_date": screen_store.RUN_START,
            "end_date": screen_store.RUN_END,
            "accounts": {"STOCK": SCREEN_CASH},
            "settlement": "instant",
        },
        "mod": {
            "fund": {
                "fee_model": "flat",
                "fee_ratio": SCREEN_FEE,
                "fund_nav_type": "adjusted",
                "subscription_limit": False,
                "status_limit": False,
            }
        },
        "extra": {"store": screen_store.ensure()},
    }
    began = time.perf_counter()
    result = benchlib.engine().run_file(benchlib.BENCH / "strategy_screen.py", config)
    seconds = time.perf_counter() - began
    trades = pd.DataFrame(
        {
            "date": pd.to_datetime(result.trades["datetime"]).dt.normalize(),
            "fund": result.trades["order_book_id"].astype(str),
            "quantity": np.where(
                result.trades["side"].astype(str).str.contains("BUY"), 1.0, -1.0
            )
            * result.trades["quantity"].astype(float),
            "price": result.trades["price"].astype(float),
        }
    )
    return seconds, result, trades


def bt_screen() -> tuple[float, float, pd.DataFrame]:
    """The same plan run by bt on the store's values, read in one panel: (seconds, the read
    included; end value; trades)."""
    import lumerac
    import lumerac.fund
    import screen_bt
    import screen_store

    store = screen_store.ensure()
    began = time.perf_counter()  # from the store, as the plug-in's run
    lumerac.init(store)
    ids = screen_store.fund_ids()
    days = pd.DatetimeIndex(
        lumerac.get_trading_dates(screen_store.FIRST, screen_store.LAST)
    )
    values = lumerac.fund.get_nav_panel(ids, days, "adjusted_net_value")[
        "adjusted_net_value"
    ]
    history = pd.DataFrame(values.T, index=days, columns=ids)
    result = screen_bt.run_bt(history, screen_store.RUN_START, SCREEN_CASH, SCREEN_FEE)
    seconds = time.perf_counter() - began
    done = result.get_transactions().reset_index()
    trades = pd.DataFrame(
        {
            "date": pd.to_datetime(done["Date"]),
            "fund": done["Security"].astype(str),
            "quantity": done["quantity"].astype(float),
            "price": done["price"].astype(float),
        }
    )
    value = float(result.backtests["screen"].strategy.values.iloc[-1])
    return seconds, value, trades


def _same_trades(a: pd.DataFrame, b: pd.DataFrame) -> bool:
    def key(t: pd.DataFrame) -> list[tuple]:
        return sorted(
            zip(
                t["date"],
                t["fund"],
                t["quantity"].round(2),
                t["price"].round(6),
                strict=True,
            )
        )

    return key(a) == key(b)


#: A batch budget of the data client that holds the whole screening store (MiB).
WHOLE_STORE_MB = 4096


def row_screen() -> dict:
    import lumerac.fund

    benchlib.quiet_logs()
    memory = Memory()
    project_s, result, project_trades = project_screen()
    bt_s, bt_value, bt_trades = bt_screen()
    # the same run with the client's memory budget raised to hold every fund's rows
    lumerac.fund.set_batch_budget(WHOLE_STORE_MB)
    try:
        held_s, held, _ = project_screen()
    finally:
        lumerac.fund.set_batch_budget(None)
    end_value = float(result.summary["end_value"])
    same_value = abs(end_value - bt_value) < 0.005
    same = _same_trades(project_trades, bt_trades)
    ratio = bt_s / project_s
    return {
        "lines": [
            line(
                "screening backtest, warm process, 5,000 funds, ten years, monthly top 20 by 126-day "
                "total return: plug-in speed over bt's",
                f"{ratio:.3g}x",
                f"plug-in {fmt_time(project_s)}, bt {fmt_time(bt_s)}",
                ">= 1.5x",
                ratio >= 1.5 and same and same_value,
            ),
            line(
                "  the same end value and trades",
                f"end value {end_value:,.2f} against bt's {bt_value:,.2f}; "
                f"{len(project_trades):,} trades, the same: {same}",
            ),
            line(
                f"  the plug-in with a batch budget of {WHOLE_STORE_MB:,} MiB (the whole "
                "store held): speed over bt's",
                f"{bt_s / held_s:,.2f}x",
                f"plug-in {fmt_time(held_s)}; end value "
                f"{float(held.summary['end_value']):,.2f}",
            ),
        ],
        "notes": [],
        "figures": {
            "screen_backtest_vs_bt_warm": ratio,
            "screen_backtest_s_warm": project_s,
            "screen_bt_s_warm": bt_s,
            "screen_backtest_whole_store_s_warm": held_s,
            "screen_backtest_whole_store_vs_bt_warm": bt_s / held_s,
        },
        **memory.report(),
    }
