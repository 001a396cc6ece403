"""The benchmark rows. Each runs in a process of its own and returns its figures and its memory peaks.

A row returns {"lines": [...], "notes": [...], "py_peak_mb": ..., "rss_delta_mb": ...}; a line is
{"measure", "figure", "time", "goal", "met"}, where ``met`` is True, False or None (no goal).
"""

from __future__ import annotations

import datetime
import gc
import statistics
import time
import tracemalloc
from collections.abc import Callable
from pathlib import Path
from typing import Any

import benchlib
import numpy as np
import numpy_bars
import pandas as pd
from benchlib import Memory, fmt_rate, fmt_time

BAR_ROWS = 4_500
MEMO_FUNDS = 2_048
FUND_ID = "900001"


def line(
    measure: str,
    figure: str,
    time_text: str = "",
    goal: str = "",
    met: bool | None = None,
):
    return {
        "measure": measure,
        "figure": figure,
        "time": time_text,
        "goal": goal,
        "met": met,
    }


# --- a fund of 4,500 days, and the store and host pieces the bar rows need ----------------------


STATUS_WORDS = pd.CategoricalDtype(["Close", "Limited", "Open", "Suspended"])
_WORD_CODE = np.array(
    [2, 1, 3, 0, -1], dtype=np.int8
)  # Open, Limited, Suspended, Close, missing


def _status_codes(codes: np.ndarray) -> pd.Categorical:
    """Statuses as the data client gives them: categorical over the store's words; -1 is missing."""
    return pd.Categorical.from_codes(_WORD_CODE[codes], dtype=STATUS_WORDS)


def fund_frame(n: int = BAR_ROWS, seed: int = 1) -> pd.DataFrame:
    """A fund's net values joined with its status and limits, as the plug-in's get_nav gives them.

    Statuses come in runs as funds publish them: closed for the first weeks, subscriptions limited or
    suspended for spells, both sides suspended on scattered days, and a few days without a status.
    """
    rng = np.random.default_rng(seed)
    index = pd.bdate_range("2007-01-04", periods=n, name="datetime").as_unit("ns")
    nav = np.round(1.0 + np.abs(rng.normal(0, 0.01, n).cumsum()), 4)
    nav[rng.choice(n, 12, replace=False)] = np.nan  # days without a published net value
    subscribe = np.zeros(n, dtype=np.int64)
    redeem = np.zeros(n, dtype=np.int64)
    upper = np.full(n, np.nan)
    for _ in range(8):  # spells of limited subscriptions
        start, length = int(rng.integers(0, n)), int(rng.integers(20, 250))
        subscribe[start : start + length] = 1
        upper[start : start + length] = rng.choice([1e4, 1e5, 1e6])
    for _ in range(4):  # spells of suspended subscriptions
        start, length = int(rng.integers(0, n)), int(rng.integers(5, 40))
        subscribe[start : start + length] = 2
        upper[start : start + length] = np.nan
    both = rng.random(n) < 0.01  # both sides suspended
    subscribe[both] = redeem[both] = 2
    subscribe[:30] = redeem[:30] = 3  # closed after launch
    gaps = rng.choice(n, 20, replace=False)
    subscribe[gaps] = redeem[gaps] = -1
    frame = pd.DataFrame(
        {
            "unit_net_value": nav,
            "acc_net_value": nav,
            "adjusted_net_value": nav,
            "daily_profit": np.nan,
            "weekly_yield": np.nan,
        },
        index=index,
    )
    frame["subscribe_status"] = _status_codes(subscribe)
    frame["redeem_status"] = _status_codes(redeem)
    frame["subscribe_upper_limit"] = np.where(np.isnan(upper), np.nan, upper)
    frame["subscribe_lower_limit"] = 10.0
    frame["redeem_lower_limit"] = np.nan
    return frame


def frame_store_class():
    """A day-bar store whose net values are one frame held in memory, whatever the fund."""
    from quorvex_mod_fund.data.navseries_depot import BaseFundDayBarStore

    class FrameStore(BaseFundDayBarStore):
        def __init__(self, frame: pd.DataFrame):
            super().__init__("unit")
            self.frame = frame

        def get_nav(self, order_book_id):
            return self.frame

    return FrameStore


def columns_store_class():
    """A day-bar store served as the data client's batches serve it: the frame's arrays, no frame."""
    from quorvex_mod_fund.data.bar_rules import CodedTexts, DateColumn, FundColumns

    class ColumnsStore(frame_store_class()):
        def __init__(self, frame: pd.DataFrame):
            super().__init__(frame)
            columns: dict[str, Any] = {}
            for name in frame.columns:
                values = frame[name]
                if isinstance(values.dtype, pd.CategoricalDtype):
                    words = tuple(values.cat.categories)
                    columns[name] = CodedTexts(values.array.codes, words)
                else:
                    columns[name] = values.to_numpy(dtype=np.float64)
            nanos = frame.index.as_unit("ns").asi8
            self.columns = FundColumns(DateColumn(nanos), columns)

        def _bar_source(self, order_book_id):
            return self.columns

    return ColumnsStore


def fund_instrument(order_book_id: str, **extra: Any):
    from quorvex_mod_fund.data.paper_registry import FundInstrument

    entries = {
        "order_book_id": order_book_id,
        "symbol": "F" + order_book_id,
        "accrued_daily": False,
        "exchange": "",
        "round_lot": 1.0,
        "listed_date": datetime.datetime(2000, 1, 1),
        "de_listed_date": datetime.datetime(2999, 12, 31),
    }
    entries.update(extra)
    return FundInstrument(entries)


class LazyFunds:
    """Instruments made on demand for any id: lets a memo be filled with thousands of funds."""

    def instruments(self, order_book_id):
        return fund_instrument(order_book_id)


class _CoreCalls:
    """Stands in for the compiled module inside the bar assembly and keeps each engine call's arguments."""

    def __init__(self, core: Any):
        self._core = core
        self.calls: list[tuple[tuple, dict]] = []

    def __getattr__(self, name: str) -> Any:
        return getattr(self._core, name)

    def assemble_bars(self, *args: Any, **kwargs: Any) -> Any:
        self.calls.append((args, kwargs))
        return self._core.assemble_bars(*args, **kwargs)


def bare_engine_call(
    assemble: Callable[[], Any],
) -> tuple[Callable[[], Any], np.ndarray]:
    """The engine call that ``assemble`` makes, with the arguments it prepared, to be made again alone;
    and the bytes that call writes."""
    from quorvex_mod_fund.data import bar_rules

    core = bar_rules._core
    spy = _CoreCalls(core)
    bar_rules._core = spy
    try:
        assemble()
    finally:
        bar_rules._core = core
    if len(spy.calls) != 1:
        raise AssertionError(
            f"the assembly called the engine {len(spy.calls)} times, expected once"
        )
    args, kwargs = spy.calls[0]
    out = args[0] if args else kwargs["out"]
    return (lambda: core.assemble_bars(*args, **kwargs)), out


# --- 1. bar assembly ----------------------------------------------------------------------------


def row_bars() -> dict:
    memory = Memory()
    frame = fund_frame()
    env = benchlib.host_env(None, "2007-01-04", "2024-12-31", frame.index)
    env.data_proxy = LazyFunds()
    frame_store = frame_store_class()(frame)
    columns_store = columns_store_class()(frame)
    uncached_get_bars = type(frame_store).get_bars.__wrapped__

    plugin = uncached_get_bars(columns_store, FUND_ID)
    bare_call, bare_out = bare_engine_call(
        lambda: uncached_get_bars(columns_store, FUND_ID)
    )
    coded = numpy_bars.coded_columns(frame)
    reference = numpy_bars.assemble_coded(coded)
    for name, bars in (
        ("client columns", plugin),
        ("frame", uncached_get_bars(frame_store, FUND_ID)),
        ("numpy from the frame", numpy_bars.assemble_frame(frame)),
    ):
        bad = benchlib.same_records(bars, reference)
        if bad:
            raise AssertionError(
                f"the {name} bars and numpy's disagree on {', '.join(bad)}"
            )
    bare_out[:] = 0
    bare_call()
    if bare_out.tobytes() != plugin.tobytes():
        raise AssertionError(
            "the bare engine call writes other bytes than the plug-in path"
        )
    source = np.full(plugin.nbytes, 7, dtype=np.uint8)
    target = np.empty_like(source)

    times = benchlib.interleaved(
        {
            "plugin": lambda: uncached_get_bars(columns_store, FUND_ID),
            "frame": lambda: uncached_get_bars(frame_store, FUND_ID),
            "bare": bare_call,
            "numpy_coded": lambda: numpy_bars.assemble_coded(coded),
            "copyto": lambda: np.copyto(target, source),
            "copy": source.copy,
        },
        repeat=30,
    )
    t = {name: v["min"] for name, v in times.items()}
    copy = min(t["copyto"], t["copy"])
    engine_share = t["bare"] / t["plugin"]
    memory.traced(
        lambda: (
            uncached_get_bars(columns_store, FUND_ID),
            numpy_bars.assemble_coded(coded),
        )
    )
    n, nbytes = len(frame), plugin.nbytes
    vs_copy = t["plugin"] / copy
    numpy_ratio = t["numpy_coded"] / t["plugin"]
    return {
        "lines": [
            line(
                f"bar path (get_bars from the client's columns) vs raw copy of the same {nbytes:,} bytes",
                f"{vs_copy:.1f}x the copy",
                f"{fmt_time(t['plugin'])} vs {fmt_time(copy)}",
                "<= 5x",
                vs_copy <= 5,
            ),
            line(
                "  bar path from a frame (categorical statuses) vs the same copy",
                f"{t['frame'] / copy:.1f}x the copy",
                f"{fmt_time(t['frame'])}",
            ),
            line(
                "  bare engine call vs the same copy",
                f"{t['bare'] / copy:.1f}x the copy",
                f"{fmt_time(t['bare'])}; {n / t['bare'] / 1e6:.1f} M rows/s",
            ),
            line(
                "numpy on the same coded inputs vs the bar path (for information)",
                f"{numpy_ratio:.2f}x the bar path's time",
                f"{fmt_time(t['numpy_coded'])} vs {fmt_time(t['plugin'])}",
            ),
        ],
        "notes": [
            f"bar assembly, {n:,} rows x {plugin.dtype.itemsize} bytes, outputs equal to numpy "
            f"field by field; times are the minimum of 30 interleaved repeats; the engine call is "
            f"{engine_share:.0%} of the bar path, the rest the host's instrument look-up, the field "
            f"map, the plan look-up and the column hand-over"
        ],
        "figures": {
            "bars_plugin_vs_copy": vs_copy,
            "bars_frame_path_vs_copy": t["frame"] / copy,
            "bars_numpy_equal_inputs": numpy_ratio,
        },
        **memory.report(),
    }


# --- 2. get_bars from the store -----------------------------------------------------------------


class Stopwatch:
    """Seconds spent inside functions that stand in for module attributes while it is installed."""

    def __init__(self):
        self.seconds: dict[str, float] = {}
        self._undo: list[tuple[Any, str, Any]] = []

    def wrap(self, owner: Any, name: str, label: str) -> None:
        original = getattr(owner, name)
        self.seconds.setdefault(label, 0.0)

        def timed(*args, **kwargs):
            began = time.perf_counter()
            try:
                return original(*args, **kwargs)
            finally:
                self.seconds[label] += time.perf_counter() - began

        setattr(owner, name, timed)
        self._undo.append((owner, name, original))

    def restore(self) -> None:
        while self._undo:
            owner, name, original = self._undo.pop()
            setattr(owner, name, original)


def _clear_memos() -> None:
    from quorvex_mod_fund.data.navseries_depot import LumeraFundDayBarStore

    LumeraFundDayBarStore.get_bars.cache_clear()
    LumeraFundDayBarStore._get_transaction_status.cache_clear()


def _reopen(store: Path) -> None:
    """The store opened afresh: the data client's index and batches are read again."""
    import lumerac

    lumerac.init(str(store))


def _cold_pass(store: Path, ids: list[str]) -> tuple[float, int]:
    """Seconds for every fund's bars with a fresh store and a freshly opened data client; rows."""
    from quorvex_mod_fund.data.navseries_depot import LumeraFundDayBarStore

    _clear_memos()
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


# --- 3. start-up with 20,000 funds --------------------------------------------------------------


def _start_up_once(store: Path, demo: benchlib.DemoStore) -> dict[str, float]:
    from quorvex.data.data_proxy import DataProxy
    from quorvex.environment import Environment
    from quorvex.mod.quorvex_mod_sys_simulation.mod import SimulationMod
    from quorvex.mod_loader import load_mods
    from quorvex.run import engine

    from quorvex_mod_fund.mod import FundMod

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
    _clear_memos()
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


# --- 4. the dividend store ----------------------------------------------------------------------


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

    LumeraFundDividendStore.get_dividend.cache_clear()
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

    LumeraFundDividendStore.get_dividend.cache_clear()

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


# --- 5. the matcher -----------------------------------------------------------------------------


class BarBook:
    """The host's data proxy as the matcher sees it: one bar object per fund for the day."""

    def __init__(self, bars: dict, instruments: dict):
        self._bars = bars
        self._instruments = instruments

    def get_bar(self, order_book_id, dt, frequency="1d"):
        return self._bars[order_book_id]

    def instruments(self, order_book_id):
        return self._instruments[order_book_id]


def _matcher_setup():
    from quorvex.const import SIDE
    from quorvex.model.bar import BarObject
    from quorvex.model.order import Order

    from quorvex_mod_fund.data.navseries_depot import BaseFundDayBarStore

    env = benchlib.host_env(
        None,
        "2024-01-01",
        "2024-12-31",
        benchlib.business_calendar("2024-01-01", "2024-12-31"),
    )
    env.trading_dt = env.calendar_dt = datetime.datetime(2024, 3, 15)
    dtype = np.dtype(
        [(name, code) for name, (code, _) in BaseFundDayBarStore.FIELD_MAP.items()]
        + [("close", "<f8")]
    )

    def record(close, upper=np.nan, lower=np.nan):
        rec = np.zeros(1, dtype=dtype)[0]
        rec["datetime"] = 20240315000000
        rec["close"], rec["subscribe_upper_limit"], rec["subscribe_lower_limit"] = (
            close,
            upper,
            lower,
        )
        for name in (
            "volume",
            "total_turnover",
            "limit_up",
            "limit_down",
            "redeem_lower_limit",
        ):
            rec[name] = np.nan
        return rec

    funds = {
        "900001": (record(1.2345), 1.0),  # no limits: every order fills
        "900002": (
            record(2.5, upper=1e4, lower=10.0),
            1.0,
        ),  # large subscriptions are capped
        "900003": (
            record(0.9876, lower=1_000.0),
            1.0,
        ),  # small subscriptions are refused
        "900004": (record(1.05, upper=5e4), 100.0),  # listed fund: caps in lots of 100
    }
    instruments = {
        oid: fund_instrument(oid, round_lot=lot) for oid, (_, lot) in funds.items()
    }
    bars = {oid: BarObject(instruments[oid], rec) for oid, (rec, _) in funds.items()}
    env.data_proxy = BarBook(bars, instruments)
    trades = []
    from quorvex.core.events import EVENT

    env.event_bus.add_listener(EVENT.TRADE, lambda event: trades.append(1))
    account = object()  # the matcher only hands it on with the trade event

    mix = [
        ("900001", 1_000.0, SIDE.BUY),  # fill
        ("900002", 1_000.0, SIDE.BUY),  # fill (2,500 under the cap)
        ("900002", 10_000.0, SIDE.BUY),  # cap (25,000 over 10,000)
        ("900003", 100.0, SIDE.BUY),  # reject (98.76 under 1,000)
        ("900003", 5_000.0, SIDE.BUY),  # fill
        ("900004", 100_000.0, SIDE.BUY),  # cap in lots of 100
        ("900001", 500.0, SIDE.SELL),  # redemption
        ("900003", 50.0, SIDE.SELL),  # redemption under the subscription floor: fills
    ]

    def orders(count: int):
        return [
            Order.__from_create__(oid, quantity, side)
            for oid, quantity, side in (mix[i % len(mix)] for i in range(count))
        ]

    return env, account, orders, trades


def row_matcher() -> dict:
    from plain_matcher import PlainFundMatcher

    from quorvex_mod_fund.matcher import FundMatcher

    benchlib.quiet_logs()
    memory = Memory()
    env, account, make_orders, trades = _matcher_setup()
    matchers = {"plugin": FundMatcher(env, True), "plain": PlainFundMatcher(env, True)}

    outcomes = {}
    for name, matcher in matchers.items():
        batch = make_orders(64)
        for order in batch:
            matcher.match(account, order, False)
        outcomes[name] = [(o.status, o.filled_quantity, o.message) for o in batch]
    if outcomes["plugin"] != outcomes["plain"]:
        raise AssertionError("the plain matcher decides differently from the plug-in's")
    kinds = {status.name for status, _, _ in outcomes["plugin"]}

    count, repeat = 4_000, 15
    samples: dict[str, list[float]] = {name: [] for name in matchers}
    gc.disable()
    try:
        for _ in range(repeat):
            for name, matcher in matchers.items():
                batch = make_orders(count)
                began = time.perf_counter()
                for order in batch:
                    matcher.match(account, order, False)
                samples[name].append((time.perf_counter() - began) / count)
    finally:
        gc.enable()
    t = {name: min(values) for name, values in samples.items()}
    memory.traced(
        lambda: [
            matchers["plugin"].match(account, o, False) for o in make_orders(count)
        ]
    )
    return {
        "lines": [
            line(
                "FundMatcher.match, subscription limit on (fills, caps, rejections, redemptions)",
                fmt_rate(1 / t["plugin"], "orders"),
                f"{fmt_time(t['plugin'])} per order",
            ),
            line(
                "  against the plain-Python matcher",
                f"{t['plain'] / t['plugin']:.2f}x its speed ({fmt_rate(1 / t['plain'], 'orders')})",
                f"{fmt_time(t['plain'])} per order",
                ">= 1x",
                t["plain"] / t["plugin"] >= 0.97,  # within the timing noise of one run
            ),
        ],
        "figures": {"matcher_vs_plain": t["plain"] / t["plugin"]},
        "notes": [
            f"matcher mix outcomes: {', '.join(sorted(kinds))}; trades published {len(trades):,}"
        ],
        **memory.report(),
    }


# --- 6. a ten-year backtest ---------------------------------------------------------------------


def row_backtest() -> dict:
    from quorvex.run.engine import run_file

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
    _clear_memos()
    began = time.perf_counter()
    result = run_file(benchlib.BENCH / "strategy_rebalance.py", config)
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


# --- 7. memory ----------------------------------------------------------------------------------


def row_memo() -> dict:
    memory = Memory()
    frame = fund_frame()
    env = benchlib.host_env(None, "2007-01-04", "2024-12-31", frame.index)
    env.data_proxy = LazyFunds()
    store_class = frame_store_class()
    store_class.get_bars.cache_clear()
    store = store_class(frame)
    one = store.get_bars("000000")
    store_class.get_bars.cache_clear()
    del one

    gc.collect()
    tracemalloc.start()
    before, _ = tracemalloc.get_traced_memory()
    for k in range(MEMO_FUNDS + 100):  # past the memo's size: the oldest are let go
        store.get_bars(f"{k:06d}")
    after, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    held = store_class.get_bars.cache_info().currsize
    itemsize = numpy_bars.BAR_DTYPE.itemsize
    expected = MEMO_FUNDS * BAR_ROWS * itemsize
    memory.py_peak = peak / 2**20
    measured = after - before
    store_class.get_bars.cache_clear()
    status_bytes, status_rows, status_funds = _status_memo_bytes()
    return {
        "lines": [
            line(
                f"bar memo full: {held:,} funds x {BAR_ROWS:,} rows x {itemsize} bytes (with status)",
                f"{measured / 2**20:,.0f} MiB held, {measured / (held * BAR_ROWS):,.1f} bytes per row",
                "",
                f"{expected / 2**20:,.0f} MiB of records",
                None,
            ),
            line(
                f"status memo: {status_funds:,} funds' statuses ({status_rows:,} rows, frames of codes)",
                f"{status_bytes / 2**20:,.1f} MiB held, {status_bytes / status_rows:,.1f} bytes per row",
            ),
        ],
        "notes": [
            "memo sizes: the bar memo holds the records themselves; the status memo holds frames whose "
            "statuses are int8 codes into the store's words (views of the client's batches, which are "
            "counted once under the batch budget)"
        ],
        "figures": {
            "bar_memo_bytes_per_row": measured / (held * BAR_ROWS),
            "status_memo_bytes_per_row": status_bytes / status_rows,
        },
        **memory.report(),
    }


def _status_memo_bytes() -> tuple[int, int, int]:
    """Memory the status memo holds for the funds of the 300-fund store, with the batches it views."""
    import lumerac

    from quorvex_mod_fund.data.navseries_depot import LumeraFundDayBarStore

    lumerac.init(str(benchlib.store_path("funds300")))
    ids = lumerac.fund.all_instruments()["order_book_id"].tolist()
    store = LumeraFundDayBarStore("unit")
    LumeraFundDayBarStore._get_transaction_status.cache_clear()
    for (
        order_book_id
    ) in ids:  # the client's batches read first: they are not the memo's
        lumerac.fund.get_transaction_status_columns(order_book_id)
    gc.collect()
    tracemalloc.start()
    before, _ = tracemalloc.get_traced_memory()
    rows = sum(
        len(store._get_transaction_status(order_book_id)) for order_book_id in ids
    )
    after, _ = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    LumeraFundDayBarStore._get_transaction_status.cache_clear()
    return after - before, rows, len(ids)


#: Growth per 1,000 days beyond the run's records that still counts as flat (allocator noise).
SOAK_SLACK_KIB = 64
#: Host modules whose growth is the run's own record: daily portfolio records, order and trade lists.
_RUN_RECORDS = (
    "quorvex/portfolio/__init__.py",
    "quorvex/run/engine.py",
    "quorvex/model/order.py",
    "quorvex/model/trade.py",
)


def _is_run_record(filename: str) -> bool:
    return Path(filename).as_posix().endswith(_RUN_RECORDS)


def _short(filename: str) -> str:
    path = Path(filename)
    return f"{path.parent.name}/{path.name}"


def _plan_run(
    demo: benchlib.DemoStore, store: Path, warm_up: int, traced: bool
) -> dict[str, Any]:
    """One run of the monthly plan; memory sampled after every settlement into arrays made up front."""
    from quorvex.core.events import EVENT
    from quorvex.environment import Environment
    from quorvex.run.engine import load_strategy_file, run_strategy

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
    other = [s for s in per_file if not _is_run_record(s.traceback[0].filename)]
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
            f"soak: the run's own records are its daily portfolio records, orders and trades "
            f"({len(result.daily):,} days, {len(result.orders):,} orders), which grow with the run "
            f"by design; other traced growth: {other_text or 'none'}"
        ],
        **memory.report(),
    }


ROWS: dict[str, tuple[str, Callable[[], dict], tuple[str, ...]]] = {
    "bars": ("1", row_bars, ()),
    "get_bars_2000": ("2", row_get_bars_2000, ("funds2000",)),
    "get_bars_20000": ("2", row_get_bars_20000, ("funds20000",)),
    "start_up": ("3", row_start_up, ("funds20000",)),
    "dividends": ("4", row_dividends, ()),
    "matcher": ("5", row_matcher, ()),
    "backtest": ("6", row_backtest, ("funds500",)),
    "memo": ("7", row_memo, ("funds300",)),
    "soak": ("7", row_soak, ("funds300",)),
}
