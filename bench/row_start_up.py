"""Row 3, start-up with 20,000 funds: loading the mod, registering every instrument and the
stores, up to the first bar."""

from __future__ import annotations

import gc
import time
from pathlib import Path

import benchlib
from benchlib import Memory, clear_memos, fmt_rate, fmt_time, line


def _start_up_once(store: Path, demo: benchlib.DemoStore) -> dict[str, float]:
    from quorvex.data.data_proxy import DataProxy
    from quorvex.environment import Environment
    from quorvex.mod.quorvex_mod_sys_simulation.mod import SimulationMod
    from quorvex.mod_loader import load_mods

    from quorvex_mod_fund.mod import FundMod

    engine = benchlib.engine()
    cfg = engine.build_config(
        {
            "base": {"start_date": demo.start, "end_date": demo.end},
            "extra": {"store": str(store)},
        }
    )
    engine._init_data_client(cfg)
    cfg.base.trading_calendar = engine._load_trading_calendar()
    env = Environment(cfg)
    mod_config = load_mods([("quorvex_mod_fund", cfg.mod.fund)]).mods[0].config
    SimulationMod().start_up(env, cfg.mod.sys_simulation)
    clear_memos()
    gc.collect()

    began = time.perf_counter()
    FundMod().start_up(env, mod_config)
    started = time.perf_counter()
    instruments = env.data_source.get_instruments()
    loaded = time.perf_counter()
    env.data_proxy = DataProxy(env.data_source)
    if len(instruments) != demo.funds:
        raise AssertionError(
            f"{len(instruments)} instruments registered, expected {demo.funds}"
        )
    return {
        "start_up": started - began,
        "loader": loaded - started,
        "total": loaded - began,
    }


def row_start_up() -> dict:
    demo = benchlib.STORES["funds20000"]
    store = benchlib.store_path("funds20000")
    memory = Memory()
    runs = sorted(
        (_start_up_once(store, demo) for _ in range(3)), key=lambda r: r["total"]
    )
    run = runs[1]
    memory.traced(lambda: _start_up_once(store, demo))
    return {
        "lines": [
            line(
                f"start-up, {demo.funds:,} funds: FundMod.start_up + loader consumed",
                fmt_rate(demo.funds / run["total"], "funds"),
                f"{fmt_time(run['total'])} (start_up {fmt_time(run['start_up'])}, "
                f"loader {fmt_time(run['loader'])})",
                "<= 0.3 s",
                run["total"] <= 0.3,
            )
        ],
        "notes": [],
        "figures": {"startup_s_20000": run["total"]},
        **memory.report(),
    }
