"""One side of a benchmark comparison, run in a fresh interpreter as a user would run it.

    .venv/bin/python bench/fresh_side.py SIDE ARGS...

Each side imports what it needs, then times its work from reading the store to the end value, and
prints one line (``benchlib.FRESH_MARK`` and JSON): the seconds, the end value and the trades as
[day, fund, side, units, price] rows. The sides:

    rebalance-project STORE START END IDS   the monthly rebalance, fund features off, instant, flat fee
    rebalance-bt      STORE START END       the same plan written for bt
    rebalance-project-warm STORE START END IDS  the project's rebalance, its second run in the process
    rebalance-vectorbt STORE START END      the same plan simulated by vectorbt, its second run in the
                                            process (the first compiles vectorbt's simulation)
    screen-project    FUNDS                 the monthly top-20 screen over the screening store
    screen-bt         FUNDS                 the same plan written for bt
    features-on       STORE START END       the monthly rebalance with every fund feature on
    replay-plain      STORE START END TRADES  the same trades on the host alone, plain bars from arrays
"""

from __future__ import annotations

import json
import sys
import time
from pathlib import Path
from typing import Any

sys.path.insert(0, str(Path(__file__).resolve().parent))

import benchlib  # noqa: E402

START_CASH = 10_000_000.0


def _project_rows(result: Any) -> list[list[Any]]:
    frame = result.trades
    return [
        [str(day)[:10], str(oid), str(side), float(units), float(price)]
        for day, oid, side, units, price in zip(
            frame["datetime"],
            frame["order_book_id"],
            frame["side"],
            frame["quantity"],
            frame["price"],
            strict=True,
        )
    ]


def _project_result(result: Any, seconds: float) -> dict[str, Any]:
    return {
        "seconds": seconds,
        "end_value": float(result.summary["end_value"]),
        "days": len(result.daily),
        "trades": _project_rows(result),
    }


def _plugin_imports() -> Any:
    """The host's run and the plug-in imported before the timer, as ``import bt`` is for bt."""
    import quorvex_mod_fund.mod  # noqa: F401

    return benchlib.engine()


def _rebalance_config(
    store: str, start: str, end: str, ids: list[str]
) -> dict[str, Any]:
    return {
        "base": {
            "start_date": start,
            "end_date": end,
            "accounts": {"STOCK": START_CASH},
            "settlement": "instant",
        },
        "mod": {"fund": dict(benchlib.FEATURES_OFF)},
        "extra": {"store": store, "params": {"universe": ids}},
    }


def rebalance_project(
    store: str, start: str, end: str, ids_file: str
) -> dict[str, Any]:
    engine = _plugin_imports()
    ids = json.loads(Path(ids_file).read_text(encoding="utf-8"))
    config = _rebalance_config(store, start, end, ids)
    began = time.perf_counter()
    result = engine.run_file(benchlib.BENCH / "strategy_rebalance.py", config)
    return _project_result(result, time.perf_counter() - began)


def rebalance_project_warm(
    store: str, start: str, end: str, ids_file: str
) -> dict[str, Any]:
    """The rebalance run once untimed, then again timed: the code warm, the data not (the store is
    closed and the bar memos emptied between the runs, so the timed run reads the store, as the
    other side reads its price panel inside its timer)."""
    import lumerac

    engine = _plugin_imports()
    ids = json.loads(Path(ids_file).read_text(encoding="utf-8"))
    path = benchlib.BENCH / "strategy_rebalance.py"
    first = engine.run_file(path, _rebalance_config(store, start, end, ids))
    lumerac.reset()
    benchlib.clear_memos()
    began = time.perf_counter()
    result = engine.run_file(path, _rebalance_config(store, start, end, ids))
    seconds = time.perf_counter() - began
    if float(result.summary["end_value"]) != float(first.summary["end_value"]):
        raise AssertionError("the second run ended at another value than the first")
    return _project_result(result, seconds)


def rebalance_vectorbt(store: str, start: str, end: str) -> dict[str, Any]:
    """The plan simulated by vectorbt once untimed (numba compiles the simulation), then again
    timed, from opening the store to the end value."""
    import lumerac.fund  # noqa: F401  (imported before the timer, as the plug-in is)
    import vectorbt_rebalance

    _, first, _ = vectorbt_rebalance.run(Path(store), start, end)
    began = time.perf_counter()
    portfolio, value, days = vectorbt_rebalance.run(Path(store), start, end)
    seconds = time.perf_counter() - began
    if value != first:
        raise AssertionError("the second run ended at another value than the first")
    return {
        "seconds": seconds,
        "end_value": value,
        "days": days,
        "trades": vectorbt_rebalance.trades(portfolio),
    }


def rebalance_bt(store: str, start: str, end: str) -> dict[str, Any]:
    import bt_rebalance
    import lumerac.fund  # noqa: F401  (imported before the timer, as the plug-in is)

    began = time.perf_counter()
    funds = bt_rebalance.universe(Path(store))
    prices = bt_rebalance.price_frame(Path(store), funds, start, end, open_store=False)
    value, algo = bt_rebalance.run_bt(funds, prices)
    seconds = time.perf_counter() - began
    return {
        "seconds": seconds,
        "end_value": value,
        "days": len(prices.index),
        "trades": [
            [str(d)[:10], oid, side, float(u), float(p)]
            for d, oid, side, u, p in algo.trades
        ],
    }


SCREEN_FEE = benchlib.FLAT_FEE


def screen_project(funds: str) -> dict[str, Any]:
    import screen_store

    engine = _plugin_imports()
    config = {
        "base": {
            "start_date": screen_store.RUN_START,
            "end_date": screen_store.RUN_END,
            "accounts": {"STOCK": START_CASH},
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
        "extra": {"store": str(screen_store.path(int(funds)))},
    }
    began = time.perf_counter()
    result = engine.run_file(benchlib.BENCH / "strategy_screen.py", config)
    return _project_result(result, time.perf_counter() - began)


def screen_bt(funds: str) -> dict[str, Any]:
    import lumerac
    import lumerac.fund
    import pandas as pd
    import screen_bt as plan
    import screen_store

    count = int(funds)
    store = str(screen_store.path(count))
    began = time.perf_counter()
    lumerac.init(store)
    ids = [str(x) for x in lumerac.fund.all_instruments()["order_book_id"]]
    days = pd.DatetimeIndex(
        lumerac.get_trading_dates(screen_store.FIRST, screen_store.LAST)
    )
    values = lumerac.fund.get_nav_panel(ids, days, "adjusted_net_value")
    history = pd.DataFrame(values["adjusted_net_value"].T, index=days, columns=ids)
    result = plan.run_bt(history, screen_store.RUN_START, START_CASH, SCREEN_FEE)
    seconds = time.perf_counter() - began
    done = result.get_transactions().reset_index()
    trades = [
        [str(d)[:10], str(f), "BUY" if q > 0 else "SELL", abs(float(q)), float(p)]
        for d, f, q, p in zip(
            done["Date"], done["Security"], done["quantity"], done["price"], strict=True
        )
    ]
    return {
        "seconds": seconds,
        "end_value": float(result.backtests["screen"].strategy.values.iloc[-1]),
        "days": len(history.loc[screen_store.RUN_START :].index),
        "trades": trades,
    }


def features_on(store: str, start: str, end: str) -> dict[str, Any]:
    engine = _plugin_imports()
    config = {
        "base": {
            "start_date": start,
            "end_date": end,
            "accounts": {"STOCK": START_CASH},
            "settlement": "realistic",
        },
        "mod": {
            "fund": {
                "fund_nav_type": "unit",
                "subscription_limit": True,
                "status_limit": True,
                "fee_model": "schedule",
            }
        },
        "extra": {"store": store},
    }
    began = time.perf_counter()
    result = engine.run_file(benchlib.BENCH / "strategy_rebalance.py", config)
    return _project_result(result, time.perf_counter() - began)


def replay_plain(store: str, start: str, end: str, trades: str) -> dict[str, Any]:
    import plain_host_mod  # noqa: F401

    engine = benchlib.engine()
    config = {
        "base": {
            "start_date": start,
            "end_date": end,
            "accounts": {"STOCK": 10 * START_CASH},
            "settlement": "instant",
        },
        "mod": {"fund": {"enabled": False}, "plain": {"lib": "plain_host_mod"}},
        # more cash than the plug-in's run had: the plain position receives no dividends, so
        # cash never decides whether a replayed purchase is made
        "extra": {"store": store, "params": {"trades": trades}},
    }
    began = time.perf_counter()
    result = engine.run_file(benchlib.BENCH / "strategy_replay.py", config)
    return _project_result(result, time.perf_counter() - began)


SIDES = {
    "rebalance-project": rebalance_project,
    "rebalance-bt": rebalance_bt,
    "rebalance-project-warm": rebalance_project_warm,
    "rebalance-vectorbt": rebalance_vectorbt,
    "screen-project": screen_project,
    "screen-bt": screen_bt,
    "features-on": features_on,
    "replay-plain": replay_plain,
}


def main(argv: list[str]) -> int:
    if not argv or argv[0] not in SIDES:
        print(__doc__, file=sys.stderr)
        return 2
    benchlib.quiet_logs()
    benchlib.print_fresh(SIDES[argv[0]](*argv[1:]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
