"""Bars read straight from the data client's batches against bars built from the client's frames.

The day-bar store reads a fund's columns through the client adapter: the client's own columns when it
offers them, else the columns of the frames a plain client answers. The bytes must be the same either way,
and those of the net-value frame (net values joined with statuses over the span of the status rows, the
same errors), and the pandas reference's.
"""

from __future__ import annotations

import datetime as dt
import logging
import types
from pathlib import Path
from typing import Any

import lumerac
import lumerac.fund
import numpy as np
import pandas as pd
import pytest
import quorvex.api
from lumerac.demo import build_demo_store
from lumerac.realfunds import import_realfunds
from lumerac.store import DataWarning, create_store
from quorvex.environment import Environment

from quorvex_mod_fund import universe
from quorvex_mod_fund.data import bar_rules
from quorvex_mod_fund.data.navseries_depot import LumeraFundDayBarStore
from quorvex_mod_fund.fund_run import FundRun

from .conftest import FakeInstrument
from .test_navseries_depot import assert_same_bars, reference_bars

REALFUNDS = Path(__file__).resolve().parents[2] / "shared" / "realfunds"


#: The data client's fund queries of the data-service contract.
CONTRACT = (
    "all_instruments",
    "instruments",
    "get_nav",
    "get_transaction_status",
    "get_dividend",
    "get_split",
)


def contract_only() -> types.ModuleType:
    """A ``lumerac.fund`` with the contract's queries and nothing else: a plain client."""
    fund = types.ModuleType("lumerac.fund")
    for name in CONTRACT:
        setattr(fund, name, getattr(lumerac.fund, name))
    return fund


class FramePathStore(LumeraFundDayBarStore):
    """The same store with a net-value frame of its own: its bars are built from that frame."""

    def get_nav(self, order_book_id):
        return super().get_nav(order_book_id)


def bars_or_error(store, order_book_id):
    try:
        return type(store).get_bars.__wrapped__(store, order_book_id).tobytes()
    except ValueError as exc:
        return "error: {}".format(exc)


def register_funds(fake_env):
    for record in lumerac.fund.instruments(
        lumerac.fund.all_instruments()["order_book_id"]
    ):
        fake_env.instruments[record.order_book_id] = FakeInstrument(
            record.order_book_id,
            accrued_daily=bool(record.accrued_daily or record.accrued_type),
            exchange=record.exchange or "",
        )
    return list(fake_env.instruments)


@pytest.fixture(scope="module")
def demo_store(tmp_path_factory):
    path = tmp_path_factory.mktemp("batches") / "demo.duckdb"
    build_demo_store(
        path, funds=60, start=dt.date(2021, 1, 1), end=dt.date(2023, 12, 31), seed=3
    )
    return path


@pytest.fixture(scope="module")
def real_store(tmp_path_factory):
    if not (REALFUNDS / "nav_daily.csv").is_file():
        pytest.skip(f"no real fund data at {REALFUNDS}")
    path = tmp_path_factory.mktemp("batches") / "real.duckdb"
    with pytest.warns(
        DataWarning
    ):  # funds whose dividends cannot be read off the net values
        import_realfunds(REALFUNDS, path)
    return path


@pytest.fixture
def opened(request):
    client = lumerac.fund  # the stock client, whatever a test puts in its place
    yield lambda path: lumerac.init(path)
    lumerac.reset()
    client.set_batch_budget(None)


@pytest.mark.parametrize("nav_type", ["unit", "adjusted"])
@pytest.mark.parametrize("budget", [None, 0.01], ids=["one-block", "tiny-blocks"])
@pytest.mark.parametrize("which", ["demo", "real"])
def test_batch_bars_are_the_frame_bars(
    fake_env, opened, request, monkeypatch, which, nav_type, budget
):
    """Every fund of a synthetic store (statuses on every day) and of the real-data store (funds
    without status, statuses on some days only, net values before the window): the client's
    columns, a plain client's frames and a store's own frame give the same bytes, those of the
    pandas reference over the net-value frame."""
    opened(request.getfixturevalue(which + "_store"))
    lumerac.fund.set_batch_budget(budget)
    ids = register_funds(fake_env)
    fast, framed = LumeraFundDayBarStore(nav_type), FramePathStore(nav_type)
    column = {"unit": "unit_net_value", "adjusted": "adjusted_net_value"}[nav_type]
    expected = {}
    for order_book_id in ids:
        expected[order_book_id] = bars_or_error(fast, order_book_id)
        assert bars_or_error(framed, order_book_id) == expected[order_book_id]
        if isinstance(expected[order_book_id], str):  # an error
            continue
        instrument = fake_env.instruments[order_book_id]
        reference = reference_bars(
            framed.get_nav(order_book_id),
            accrued=instrument.accrued_daily,
            exchange=instrument.exchange,
            nav_type=column,
        )
        assert_same_bars(
            type(fast).get_bars.__wrapped__(fast, order_book_id), reference
        )
    monkeypatch.setattr(lumerac, "fund", contract_only())
    plain = LumeraFundDayBarStore(nav_type)
    assert {oid: bars_or_error(plain, oid) for oid in ids} == expected
    assert sum(isinstance(bars, bytes) for bars in expected.values()) > len(ids) // 2


D = pd.to_datetime(
    ["2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05", "2024-01-08"]
)


@pytest.fixture
def gappy_store(tmp_path):
    """F1 has net values on five days and a status on the last two only; F2 on every day."""
    path = tmp_path / "gaps.duckdb"
    create_store(
        path,
        instruments=pd.DataFrame(
            {"order_book_id": ["F1", "F2"], "symbol": ["One", "Two"]}
        ),
        nav=pd.DataFrame(
            {
                "order_book_id": ["F1"] * 5 + ["F2"] * 5,
                "datetime": list(D) * 2,
                "unit_net_value": 1.0,
            }
        ),
        transaction_status=pd.DataFrame(
            {
                "order_book_id": ["F1"] * 2 + ["F2"] * 5,
                "datetime": list(D[3:]) + list(D),
                "subscribe_status": "Open",
                "redeem_status": "Open",
            }
        ),
    )
    return path


@pytest.mark.parametrize("store_class", [LumeraFundDayBarStore, FramePathStore])
@pytest.mark.parametrize(
    ("start", "end", "days", "span"),
    [
        ("2024-01-01", "2024-12-31", 3, "2024-01-02 to 2024-01-04"),
        ("2024-01-03", "2024-12-31", 2, "2024-01-03 to 2024-01-04"),
        (
            "2024-01-05",
            "2024-12-31",
            0,
            None,
        ),  # none of the left-out days is in the run
    ],
)
def test_days_left_out_by_the_join_are_told_once_per_fund(
    fake_env, opened, gappy_store, caplog, store_class, start, end, days, span
):
    opened(gappy_store)
    register_funds(fake_env)
    fake_env.config = types.SimpleNamespace(
        base=types.SimpleNamespace(
            start_date=pd.Timestamp(start), end_date=pd.Timestamp(end)
        )
    )
    store = store_class("unit")
    with caplog.at_level(logging.WARNING):
        assert len(store.get_bars("F1")) == 2
        store.get_date_range("F1")
        store.get_bars("F2")
    told = [
        r.getMessage() for r in caplog.records if "no trading status" in r.getMessage()
    ]
    if days:
        assert told == [
            "quorvex-mod-fund: fund F1 has no trading status on {} of its net-value days from "
            "{} to {} ({}); they are left out of its bars".format(
                days, start, end, span
            )
        ]
    else:
        assert told == []


def test_plans_are_reused_and_follow_the_net_value_column(fake_env, opened, demo_store):
    opened(demo_store)
    ids = [
        i for i in register_funds(fake_env) if not fake_env.instruments[i].accrued_daily
    ]
    store = LumeraFundDayBarStore("unit")
    unit = [bars_or_error(store, i) for i in ids[:5]]
    (recipe,) = [recipe for _, recipe in store._recipes.values()]
    assert len(recipe._plans) == 1  # one shape for all five funds
    store._nav_type = "adjusted_net_value"
    adjusted = [bars_or_error(store, i) for i in ids[:5]]
    assert len(store._recipes) == 2
    assert adjusted == [bars_or_error(FramePathStore("adjusted"), i) for i in ids[:5]]
    assert unit != adjusted
    assert np.frombuffer(unit[0], dtype=np.uint8).any()


def test_a_changed_class_field_map_is_followed(fake_env, opened, demo_store):
    """A field map the class holds, changed between two funds, is the one the next fund's bars
    follow."""
    opened(demo_store)
    ids = [
        i for i in register_funds(fake_env) if not fake_env.instruments[i].accrued_daily
    ]
    store = LumeraFundDayBarStore("unit")
    before = store.get_bars(ids[0])
    assert np.isnan(before["volume"]).all()
    entry = LumeraFundDayBarStore.FIELD_MAP["volume"]
    LumeraFundDayBarStore.FIELD_MAP["volume"] = ("<f8", bar_rules.Constant(7))
    try:
        after = store.get_bars(ids[1])
    finally:
        LumeraFundDayBarStore.FIELD_MAP["volume"] = entry
    assert (after["volume"] == 7).all()
    again = store.get_bars(ids[2])
    assert np.isnan(again["volume"]).all()


def test_the_universe_counts_a_value_only_on_a_day_the_bars_have(
    fake_env, opened, real_store
):
    """Every fund of the real data: the trading days on which the universe counts a published
    value are exactly those of its bars with a value (e.g. fund 161725, whose net values start
    years before its first status row on 2018-09-03)."""
    opened(real_store)
    ids = register_funds(fake_env)
    calendar = pd.DatetimeIndex(lumerac.get_trading_dates("2005-01-04", "2999-12-31"))
    funds = [
        types.SimpleNamespace(
            order_book_id=i, listed_date=None, de_listed_date=None, fund_type=None
        )
        for i in ids
    ]
    panels = universe.Panels(calendar, funds)
    first, last = panels.bar_days()
    unit, _ = panels.values("unit_net_value", 0, len(calendar) - 1, "daily_profit")
    profit, _ = panels.values("daily_profit", 0, len(calendar) - 1)
    store = LumeraFundDayBarStore("unit")
    for row, oid in enumerate(panels.ids):
        days = np.arange(len(calendar))
        inside = (days >= first[row]) & (days <= last[row])
        counted = inside & (~np.isnan(unit[row]) | ~np.isnan(profit[row]))
        try:
            bars = store.get_bars(oid)
        except ValueError:
            bars = np.empty(0, dtype=[("datetime", "<u8"), ("isnan", "<f8")])
        dates = pd.to_datetime((bars["datetime"] // 1000000).astype(str))
        with_value = dates[(bars["isnan"] == 0) & dates.isin(calendar)]
        assert list(calendar[counted]) == list(with_value), oid
    row = panels.position["161725"]
    assert calendar[first[row]] == pd.Timestamp("2018-09-03")


# --- bars built from the run's panels -------------------------------------------------------------

#: 24 trading days, 2024-01-11 a holiday.
PANEL_HOLIDAY = pd.Timestamp("2024-01-11")
PANEL_DAYS = pd.bdate_range("2024-01-02", periods=25).drop(PANEL_HOLIDAY)

#: Each fund of the panel store: (its net-value rows as (day, unit, adjusted, profit), its status
#: rows as (day, subscription status), money market, whether the run's panels serve its bars).
PANEL_FUNDS: dict[
    str, tuple[list[tuple[Any, ...]], list[tuple[Any, str]], bool, bool]
] = {}


def _daily(k: int, days: Any, skip: Any = ()) -> list[tuple[Any, ...]]:
    return [
        (day, 1.0 + 0.01 * k + 0.003 * d, 1.2 + 0.01 * k + 0.004 * d, np.nan)
        for d, day in enumerate(days)
        if d not in skip
    ]


PANEL_FUNDS.update(
    {
        # every day, no status rows: served
        "A": (_daily(0, PANEL_DAYS), [], False, True),
        # a hole on days 3 to 5: served
        "B": (_daily(1, PANEL_DAYS, skip=(3, 4, 5)), [], False, True),
        # launched on day 8: served
        "C": (_daily(2, PANEL_DAYS[8:]), [], False, True),
        # de-listed after day 15: served
        "H": (_daily(3, PANEL_DAYS[:16]), [], False, True),
        # no adjusted value on day 6, a unit value that day: served, the bar's value missing
        "N": (
            [
                (day, u, np.nan if day == PANEL_DAYS[6] else a, p)
                for day, u, a, p in _daily(4, PANEL_DAYS)
            ],
            [],
            False,
            True,
        ),
        # a row without any value on day 6: the panels cannot see it, read for the fund
        "V": (
            [
                (day, *((np.nan,) * 3 if day == PANEL_DAYS[6] else (u, a, p)))
                for day, u, a, p in _daily(5, PANEL_DAYS)
            ],
            [],
            False,
            False,
        ),
        # a value published on the holiday: not a calendar day, read for the fund
        "W": (
            sorted(_daily(6, PANEL_DAYS) + [(PANEL_HOLIDAY, 1.5, 1.6, np.nan)]),
            [],
            False,
            False,
        ),
        # a value before the calendar's first day: read for the fund
        "R": (
            [(pd.Timestamp("2023-12-29"), 1.1, 1.3, np.nan), *_daily(7, PANEL_DAYS)],
            [],
            False,
            False,
        ),
        # status rows, subscriptions suspended from day 12: joined, read for the fund
        "S": (
            _daily(8, PANEL_DAYS),
            [
                (day, "Suspended" if d >= 12 else "Open")
                for d, day in enumerate(PANEL_DAYS)
            ],
            False,
            False,
        ),
        # status rows from day 10 only: its bars start there, read for the fund
        "L": (
            _daily(9, PANEL_DAYS),
            [(day, "Open") for day in PANEL_DAYS[10:]],
            False,
            False,
        ),
        # a money-market fund: its bars read weekly yields, which no panel holds
        "E": (
            [(day, 1.0, np.nan, 0.5 + 0.01 * d) for d, day in enumerate(PANEL_DAYS)],
            [],
            True,
            False,
        ),
    }
)


@pytest.fixture(scope="module")
def panel_store(tmp_path_factory):
    path = tmp_path_factory.mktemp("panels") / "panels.duckdb"
    nav, status = [], []
    for fund, (rows, statuses, _, _) in PANEL_FUNDS.items():
        for day, unit, adjusted, profit in rows:
            nav.append(
                {
                    "order_book_id": fund,
                    "datetime": day,
                    "unit_net_value": unit,
                    "adjusted_net_value": adjusted,
                    "daily_profit": profit,
                }
            )
        for day, word in statuses:
            status.append(
                {
                    "order_book_id": fund,
                    "datetime": day,
                    "subscribe_status": word,
                    "redeem_status": "Open",
                }
            )
    funds = list(PANEL_FUNDS)
    instruments = pd.DataFrame(
        {
            "order_book_id": funds,
            "symbol": funds,
            "fund_type": [
                "MoneyMarket" if PANEL_FUNDS[f][2] else "Equity" for f in funds
            ],
            "accrued_daily": [PANEL_FUNDS[f][2] for f in funds],
            "listed_date": pd.Timestamp("2023-01-03"),
        }
    )
    create_store(
        path,
        instruments=instruments,
        nav=pd.DataFrame(nav),
        transaction_status=pd.DataFrame(status),
        trading_dates=PANEL_DAYS,
        overwrite=True,
    )
    return path


def bars_in_a_run(path, nav_type):
    """On the run's last day, after the strategy read its panels: each fund's bars from the run's
    store, whether the panels served them, and its bars read for the fund alone."""
    from . import harness

    found = {}

    def handle_bar(context, bar_dict):
        quorvex.api.fund_metrics(window=3, min_periods=1)
        quorvex.api.fund_history(list(PANEL_FUNDS), 2, field="unit_net_value")
        if pd.Timestamp(context.now).normalize() != PANEL_DAYS[-1]:
            return
        store = FundRun.of(Environment.get_instance()).bars
        alone = FramePathStore(
            nav_type
        )  # a store of its own class: never served from panels
        for fund in PANEL_FUNDS:
            served = store._held_columns(fund) is not None
            found[fund] = (
                served,
                bars_or_error(store, fund),
                bars_or_error(alone, fund),
            )

    harness.run(
        path,
        {"handle_bar": handle_bar},
        PANEL_DAYS[5:],  # the panels reach back to the calendar's first day
        fund={"fund_nav_type": nav_type},
    )
    return found


@pytest.fixture(
    scope="module",
    params=[("unit", True), ("adjusted", True), ("adjusted", False)],
    ids=["unit", "adjusted", "plain-client"],
)
def run_bars(request, panel_store):
    nav_type, full = request.param
    with pytest.MonkeyPatch.context() as patch:
        if not full:
            patch.setattr(lumerac, "fund", contract_only())
        found = bars_in_a_run(panel_store, nav_type)
    lumerac.reset()
    Environment._env = None
    return full, found


@pytest.mark.parametrize("fund", list(PANEL_FUNDS))
def test_bars_served_from_the_panels_are_the_fund_reads(run_bars, fund):
    """The bars of a fund whose rows the run's panels hold are built from them (with a client
    that can tell how many rows each fund has); the bytes are those of the fund's own read, and
    any fund the panels cannot vouch for is read for itself."""
    full, found = run_bars
    served, bars, alone = found[fund]
    assert served == (full and PANEL_FUNDS[fund][3])
    assert isinstance(alone, bytes)
    assert bars == alone
