"""Rows measured as a user meets them: every side in a fresh process, reading the same store.

Against bt and vectorbt, each side runs in its own interpreter (``fresh_side.py``), reads the store inside its
timer (one panel read for bt, the data client's batches for the project) and prints its end value and
trades; the rounds take turns (A B A B ...), the minimum and the median of each side are reported, and
a row whose sides differ by a cent or a trade fails.
"""

from __future__ import annotations

import json
import statistics
import sys
import tempfile
from pathlib import Path
from typing import Any

import benchlib
from benchlib import fmt_time, fresh_command, fresh_rounds, line

ROUNDS = 5
COLD_RUNS = 5


def _vs(project: benchlib.FreshSide, bt: benchlib.FreshSide) -> str:
    return (
        f"best {fmt_time(project.best)} vs {fmt_time(bt.best)}; median "
        f"{fmt_time(project.median)} vs {fmt_time(bt.median)}; whole process (imports "
        f"included) best {fmt_time(project.best_wall)} vs {fmt_time(bt.best_wall)}; "
        f"peak RSS {project.peak_mb:,.0f} vs {bt.peak_mb:,.0f} MiB"
    )


def _no_memory() -> dict[str, float | None]:
    """The row's own process does no work: its sides' memory peaks are in the time column."""
    return {"py_peak_mb": None, "rss_delta_mb": None}


def _checked(project: benchlib.FreshSide, bt: benchlib.FreshSide, what: str) -> int:
    trades = benchlib.same_trades(project.last["trades"], bt.last["trades"], what)
    benchlib.same_value(project.last["end_value"], bt.last["end_value"], what)
    return trades


def row_backtest_vs_bt_fresh() -> dict[str, Any]:
    import bt_rebalance

    demo = benchlib.STORES["funds500"]
    store = benchlib.store_path("funds500")
    ids = list(bt_rebalance.universe(store)["order_book_id"])
    with tempfile.TemporaryDirectory() as tmp:
        ids_file = Path(tmp) / "ids.json"
        ids_file.write_text(json.dumps(ids), encoding="utf-8")
        sides = fresh_rounds(
            {
                "project": fresh_command(
                    "rebalance-project", str(store), demo.start, demo.end, str(ids_file)
                ),
                "bt": fresh_command("rebalance-bt", str(store), demo.start, demo.end),
            },
            ROUNDS,
        )
    project, bt = sides["project"], sides["bt"]
    trades = _checked(project, bt, "the 500-fund rebalance against bt")
    ratio = bt.best / project.best
    days = project.last["days"]
    return {
        "lines": [
            line(
                f"backtest vs bt, fresh processes: the {demo.funds}-fund store ({len(ids)} funds "
                f"without the money-market ones), {demo.start[:4]}-{demo.end[:4]}, monthly "
                "rebalance, fund features off, instant, flat fee (store read inside both timers)",
                f"{ratio:.2f}x bt's speed (median {bt.median / project.median:.2f}x)",
                f"{days / project.best:,.0f} vs {days / bt.best:,.0f} days/s; {_vs(project, bt)}",
                ">= 1.5x",
                ratio >= 1.5,
            ),
            line(
                "  both end at the same value to the cent with the same trades",
                f"{trades:,} trades alike; end value {project.last['end_value']:,.2f}",
                f"{ROUNDS} interleaved rounds",
            ),
        ],
        "notes": [],
        "figures": {
            "backtest_vs_bt_fresh": ratio,
            "backtest_vs_bt_fresh_median": bt.median / project.median,
            "backtest_fresh_days_per_s": days / project.best,
            "bt_fresh_days_per_s": days / bt.best,
            "backtest_fresh_wall_s": project.best_wall,
            "bt_fresh_wall_s": bt.best_wall,
        },
        **_no_memory(),
    }


def row_backtest_vs_vectorbt_warm() -> dict[str, Any]:
    """The 500-fund rebalance against vectorbt, both warm: each side in a fresh process runs the
    plan once untimed (vectorbt's numba compiles its simulation) and times the second run, the store
    read inside the timer on both sides."""
    import bt_rebalance

    demo = benchlib.STORES["funds500"]
    store = benchlib.store_path("funds500")
    ids = list(bt_rebalance.universe(store)["order_book_id"])
    with tempfile.TemporaryDirectory() as tmp:
        ids_file = Path(tmp) / "ids.json"
        ids_file.write_text(json.dumps(ids), encoding="utf-8")
        sides = fresh_rounds(
            {
                "project": fresh_command(
                    "rebalance-project-warm",
                    str(store),
                    demo.start,
                    demo.end,
                    str(ids_file),
                ),
                "vectorbt": fresh_command(
                    "rebalance-vectorbt", str(store), demo.start, demo.end
                ),
            },
            ROUNDS,
        )
    project, vbt = sides["project"], sides["vectorbt"]
    trades = _checked(project, vbt, "the 500-fund rebalance against vectorbt")
    ratio = vbt.best / project.best
    days = project.last["days"]
    return {
        "lines": [
            line(
                f"backtest vs vectorbt, warm (each side's second run in a fresh process; "
                f"vectorbt's simulation compiled by the first): the {demo.funds}-fund store "
                f"({len(ids)} funds), {demo.start[:4]}-{demo.end[:4]}, the same monthly "
                "rebalance, its orders sized on vectorbt's books (Portfolio.from_order_func, "
                "shared cash), fund features off, instant, flat fee (store read inside both timers)",
                f"{ratio:.2f}x vectorbt's speed (median {vbt.median / project.median:.2f}x)",
                f"{days / project.best:,.0f} vs {days / vbt.best:,.0f} days/s; best "
                f"{fmt_time(project.best)} vs {fmt_time(vbt.best)}; median "
                f"{fmt_time(project.median)} vs {fmt_time(vbt.median)}; whole process (imports "
                f"and the untimed first run included) best {fmt_time(project.best_wall)} vs "
                f"{fmt_time(vbt.best_wall)}; peak RSS {project.peak_mb:,.0f} vs "
                f"{vbt.peak_mb:,.0f} MiB",
            ),
            line(
                "  both end at the same value to the cent with the same trades",
                f"{trades:,} trades alike; end value {project.last['end_value']:,.2f}",
                f"{ROUNDS} interleaved rounds",
            ),
        ],
        "notes": [],
        "figures": {
            "backtest_vs_vectorbt_warm": ratio,
            "backtest_vs_vectorbt_warm_median": vbt.median / project.median,
            "backtest_warm_days_per_s": days / project.best,
            "vectorbt_warm_days_per_s": days / vbt.best,
        },
        **_no_memory(),
    }


SCREEN_SIZES = (500, 5000)


def row_screen_vs_bt_fresh() -> dict[str, Any]:
    import screen_store

    lines = []
    figures: dict[str, float] = {}
    seconds: dict[int, tuple[float, float]] = {}
    for funds in SCREEN_SIZES:
        screen_store.ensure(funds)
        sides = fresh_rounds(
            {
                "project": fresh_command("screen-project", str(funds)),
                "bt": fresh_command("screen-bt", str(funds)),
            },
            ROUNDS if funds < 5000 else 3,
        )
        project, bt = sides["project"], sides["bt"]
        trades = _checked(project, bt, f"the {funds:,}-fund screen against bt")
        ratio = bt.best / project.best
        seconds[funds] = (project.best, bt.best)
        suffix = "" if funds == 5000 else f"_{funds}"
        figures[f"screen_backtest_vs_bt_fresh{suffix}"] = ratio
        figures[f"screen_backtest_fresh_s{suffix}"] = project.best
        figures[f"screen_bt_fresh_s{suffix}"] = bt.best
        lines.append(
            line(
                f"screening backtest vs bt, fresh processes: {funds:,} funds, ten years, "
                "monthly top 20 by 126-day return",
                f"{ratio:.2f}x bt's speed (median {bt.median / project.median:.2f}x)",
                _vs(project, bt),
                ">= 1.5x" if funds == 5000 else "",
                ratio >= 1.5 if funds == 5000 else None,
            )
        )
        lines.append(
            line(
                "  both end at the same value to the cent with the same trades",
                f"{trades:,} trades alike; end value {project.last['end_value']:,.2f}",
            )
        )
    small, large = SCREEN_SIZES
    grow_p = seconds[large][0] / seconds[small][0]
    grow_b = seconds[large][1] / seconds[small][1]
    figures["screen_fresh_growth_500_to_5000"] = grow_p
    figures["screen_bt_fresh_growth_500_to_5000"] = grow_b
    lines.append(
        line(
            f"  cost from {small:,} to {large:,} funds (10x the funds)",
            f"project {grow_p:.2f}x the time, bt {grow_b:.2f}x",
        )
    )
    return {
        "lines": lines,
        "notes": [],
        "figures": figures,
        **_no_memory(),
    }


def cold_command(store: Path, demo: benchlib.DemoStore, list_funds: bool) -> list[str]:
    return [
        sys.executable,
        "-m",
        "quorvex",
        "run",
        str(benchlib.BENCH / "strategy_nothing.py"),
        "--store",
        str(store),
        "--start",
        demo.start,
        "--end",
        demo.end,
        "--cash",
        "100000",
        "--quiet",
        "--param",
        f"list_funds={'true' if list_funds else 'false'}",
    ]


def _wall(command: list[str]) -> float:
    return benchlib.run_fresh(" ".join(command[2:5]), command)[0]


def _import_wall() -> float:
    return _wall([sys.executable, "-c", "import " + ", ".join(benchlib.RUN_IMPORTS)])


def row_cold_run() -> dict[str, Any]:
    demo = benchlib.STORES["funds20000"]
    store = benchlib.store_path("funds20000")
    walls: dict[str, list[float]] = {"nothing": [], "all_funds": [], "imports": []}
    for _ in range(COLD_RUNS):
        walls["nothing"].append(_wall(cold_command(store, demo, False)))
        walls["all_funds"].append(_wall(cold_command(store, demo, True)))
        walls["imports"].append(_import_wall())
    best = {k: min(v) for k, v in walls.items()}
    med = {k: statistics.median(v) for k, v in walls.items()}
    return {
        "lines": [
            line(
                f"cold run: `python -m quorvex run` of a do-nothing strategy, {demo.funds:,} funds, "
                f"{demo.start[:4]}, in a fresh process",
                f"{best['nothing']:.2f} s (median {med['nothing']:.2f} s)",
                f"best of {COLD_RUNS}; a process that only imports the host's command line "
                f"and the plug-in: {best['imports']:.2f} s",
                "<= 1.0 s",
                best["nothing"] <= 1.0,
            ),
            line(
                "  the same with `all_funds()` in init",
                f"{best['all_funds']:.2f} s (median {med['all_funds']:.2f} s)",
            ),
        ],
        "notes": [],
        "figures": {
            "cold_run_s_20000": best["nothing"],
            "cold_run_all_funds_s_20000": best["all_funds"],
            "cold_imports_s": best["imports"],
        },
        **_no_memory(),
    }


def _replayed(ours: list[list[Any]], plain: list[list[Any]]) -> tuple[int, int]:
    """Raise unless the plain host made every trade on the same day, fund, side and price, each
    purchase of the same units and each sale of no more; the trades and the sales cut."""

    def key(trades: list[list[Any]]) -> list[tuple[str, str, str, float, float]]:
        return sorted(
            (str(d)[:10], str(f), str(s), round(float(p), 6), round(float(u), 2))
            for d, f, s, u, p in trades
        )

    a, b = key(ours), key(plain)
    if len(a) != len(b):
        raise AssertionError(
            f"the plain host made {len(b)} trades, the plug-in {len(a)}"
        )
    cut = 0
    for x, y in zip(a, b, strict=True):
        if x[:4] != y[:4] or (x[2] == "BUY" and x[4] != y[4]) or y[4] > x[4]:
            raise AssertionError(f"first different trade: plug-in {x}, plain host {y}")
        cut += x[4] != y[4]
    return len(a), cut


def row_plugin_overhead() -> dict[str, Any]:
    demo = benchlib.STORES["funds500"]
    store = str(benchlib.store_path("funds500"))
    with tempfile.TemporaryDirectory() as tmp:
        _, _, first = benchlib.run_fresh(
            "features-on", fresh_command("features-on", store, demo.start, demo.end)
        )
        trades_file = Path(tmp) / "trades.json"
        trades_file.write_text(json.dumps(first["trades"]), encoding="utf-8")
        sides = fresh_rounds(
            {
                "plugin": fresh_command("features-on", store, demo.start, demo.end),
                "plain": fresh_command(
                    "replay-plain", store, demo.start, demo.end, str(trades_file)
                ),
            },
            ROUNDS,
        )
    plugin, plain = sides["plugin"], sides["plain"]
    trades, cut = _replayed(plugin.last["trades"], plain.last["trades"])
    ratio = plugin.best / plain.best
    return {
        "lines": [
            line(
                "plug-in overhead: the 500-fund rebalance with every fund feature on (realistic "
                "settlement, limits, statuses, fee schedules, unit values with dividends and splits) "
                "against its trades on the host alone (plain position, plain bars from arrays)",
                f"{ratio:.2f}x the plain host's time (median {plugin.median / plain.median:.2f}x)",
                f"best {fmt_time(plugin.best)} vs {fmt_time(plain.best)}; fresh processes, "
                f"{ROUNDS} interleaved rounds; peak RSS {plugin.peak_mb:,.0f} vs "
                f"{plain.peak_mb:,.0f} MiB",
                "<= 1.3x",
                ratio <= 1.3,
            ),
            line(
                "  the same trades on both",
                f"{trades:,} trades on the same days, funds, sides and prices; every purchase "
                f"of the same units; {cut} sales cut to the units a plain position holds (the "
                "rest came from dividends, splits or money-market income)",
                "the plug-in's time includes the plan's own decisions, which the replay does "
                "not make",
            ),
        ],
        "notes": [],
        "figures": {
            "plugin_overhead": ratio,
            "plugin_full_s": plugin.best,
            "plain_host_s": plain.best,
        },
        **_no_memory(),
    }
