"""Row 7, soak: memory over a long run, the run's own records apart."""

from __future__ import annotations

import gc
import tracemalloc
from pathlib import Path
from typing import Any

import benchlib
import numpy as np
from benchlib import Memory, line

#: Growth per 1,000 days beyond the run's records that still counts as flat (allocator noise).
SOAK_SLACK_KIB = 64


#: Modules whose growth is the run's own record (the research tools' recorder keeps it): daily
#: figures and holdings, order and trade lists, the stale-price share, the rebalancer's decisions (decisions.csv: the rows, and the texts and figures the
#: rebalancer makes for them; its own state is the amounts still owed, one per fund).
_RUN_RECORDS = (
    "quorvex/portfolio/__init__.py",
    "quorvex/run/engine.py",
    "quorvex/model/order.py",
    "quorvex/model/trade.py",
    "quorvex_mod_fund/tools/recorder.py",  # the daily figures, orders and trades of the run
    "quorvex_mod_fund/tools/records.py",  # the holdings of each day, for positions.csv and the report
    "quorvex_mod_fund/tools/decisions.py",  # decisions, and the value held at stale prices each day
    "quorvex_mod_fund/rebalance.py",
)


#: The probe's own: the snapshot taken after the warm-up, kept to compare with the last one.
_PROBE = ("tracemalloc.py",)


def _is_run_record(filename: str) -> bool:
    return Path(filename).as_posix().endswith(_RUN_RECORDS)


def _is_probe(filename: str) -> bool:
    return Path(filename).as_posix().endswith(_PROBE)


def _short(filename: str) -> str:
    path = Path(filename)
    return f"{path.parent.name}/{path.name}"


def _plan_run(
    demo: benchlib.DemoStore, store: Path, warm_up: int, traced: bool
) -> dict[str, Any]:
    """One run of the monthly plan; memory sampled after every settlement into arrays made up front."""
    from quorvex.core.events import EVENT
    from quorvex.environment import Environment

    engine = benchlib.engine()
    load_strategy_file, run_strategy = engine.load_strategy_file, engine.run_strategy

    strategy = load_strategy_file(
        benchlib.BENCH.parent / "examples" / "monthly_plan.py"
    )
    plan_init = strategy.init
    probe: dict[str, Any] = {"day": 0, "snapshots": []}

    def sample(event):
        day = probe["day"]
        probe["rss"][day] = benchlib.rss_mb()
        if traced:
            probe["traced"][day] = tracemalloc.get_traced_memory()[0]
            if day in (warm_up, len(probe["rss"]) - 1):
                probe["snapshots"].append(tracemalloc.take_snapshot())
        probe["day"] = day + 1

    def init(context):
        plan_init(context)
        env = Environment.get_instance()
        calendar = env.config.base.trading_calendar
        start, end = context.run_info.start_date, context.run_info.end_date
        days = int(((calendar >= start) & (calendar <= end)).sum())
        probe["traced"] = np.zeros(days, dtype=np.int64)
        probe["rss"] = np.zeros(days)
        env.event_bus.add_listener(EVENT.POST_SETTLEMENT, sample)

    strategy.init = init
    config = {
        "base": {
            "start_date": demo.start,
            "end_date": demo.end,
            "accounts": {"STOCK": 100_000},
        },
        "extra": {"store": str(store)},
    }
    gc.collect()
    if traced:
        tracemalloc.start(1)
    try:
        probe["result"] = run_strategy(strategy, config)
        if traced:
            probe["peak"] = tracemalloc.get_traced_memory()[1]
    finally:
        if traced:
            tracemalloc.stop()
    return probe


def row_soak() -> dict:
    """The monthly plan over the whole demo window: what memory does between day 250 and the last day."""
    benchlib.quiet_logs()
    demo = benchlib.STORES["funds300"]
    store = benchlib.store_path("funds300")
    memory = Memory()
    warm_up = 250
    plain = _plan_run(demo, store, warm_up, traced=False)
    traced = _plan_run(demo, store, warm_up, traced=True)
    memory.py_peak = traced["peak"] / 2**20

    days = plain["day"]
    span = days - 1 - warm_up
    rss_growth = (plain["rss"][days - 1] - plain["rss"][warm_up]) * 2**10 / span * 1000
    traced_growth = (
        (traced["traced"][days - 1] - traced["traced"][warm_up]) / 2**10 / span * 1000
    )
    start, end = traced["snapshots"]
    per_file = [s for s in end.compare_to(start, "filename") if s.size_diff > 0]
    records = sum(
        s.size_diff for s in per_file if _is_run_record(s.traceback[0].filename)
    )
    other = [
        s
        for s in per_file
        if not _is_run_record(s.traceback[0].filename)
        and not _is_probe(s.traceback[0].filename)
    ]
    per_1000 = 1000 / span / 2**10
    other_growth = sum(s.size_diff for s in other) * per_1000
    other_text = ", ".join(
        f"{_short(s.traceback[0].filename)} {s.size_diff * per_1000:+,.1f} KiB"
        for s in other[:3]
    )
    result = plain["result"]
    return {
        "lines": [
            line(
                f"soak: monthly plan {demo.start[:4]}-{demo.end[:4]} ({days:,} days), growth after day {warm_up}",
                f"{traced_growth:,.0f} KiB traced ({records * per_1000:,.0f} KiB the run's own "
                f"records), {rss_growth:,.0f} KiB RSS per 1,000 days",
                "",
                f"other growth {other_growth:,.1f} KiB per 1,000 days (< {SOAK_SLACK_KIB} KiB)",
                other_growth < SOAK_SLACK_KIB,
            )
        ],
        "notes": [
            "soak: the run's own records are its daily portfolio records and holdings, orders, "
            f"trades and decisions ({len(result.daily):,} days, {len(result.orders):,} orders, "
            f"{len(result.decisions):,} decisions), which grow with the run "
            f"by design; the probe's own snapshot is not counted; other traced growth: "
            f"{other_text or 'none'}"
        ],
        **memory.report(),
    }
