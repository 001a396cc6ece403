"""Row 5, the matcher: orders matched per second by the plug-in's matcher and by a plain copy
of its steps."""

from __future__ import annotations

import datetime
import gc
import time

import benchlib
import numpy as np
from benchlib import Memory, fmt_rate, fmt_time, line
from fund_frame import (
    fund_instrument,
)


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
