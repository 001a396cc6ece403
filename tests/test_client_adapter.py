"""A data client with only the six fund queries and two errors of the data-service contract: the
plug-in gives the same answers as with the full stand-in client, and says which feature is off.
And the tradable-day rule: a fund offered by ``fund_universe`` is never rejected for a missing net
value it has.

The store: 24 trading days from 2024-01-02 (weekdays, 2024-01-11 a holiday). Funds:
  A  equity, every day;                      B  bond, no value on days 3-5;
  C  equity listed on day 8, values from 8;  D  equity, subscriptions suspended from day 12;
  E  money market (daily profits);           H  equity, de-listed on day 15, values to day 15;
  L  equity, values every day, status rows only from day 10 on and none on days 14 and 15;
  Q  equity, values every day, no status row at all.
"""

from __future__ import annotations

import logging
import math
import re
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
from lumerac.store import create_store
from quorvex.run.engine import load_strategy_file

from quorvex_mod_fund import research
from quorvex_mod_fund.data import client_adapter
from quorvex_mod_fund.data.fee_depot import LumeraFundFeeStore
from quorvex_mod_fund.data.navseries_depot import LumeraFundDayBarStore

from . import harness
from .harness import Harness
from .test_store_batches import bars_or_error, register_funds

HOLIDAY = pd.Timestamp("2024-01-11")
DAYS = pd.bdate_range("2024-01-02", periods=25).drop(HOLIDAY)
FUNDS = ["A", "B", "C", "D", "E", "H", "L", "Q"]
CONTRACT = (
    "all_instruments",
    "instruments",
    "get_nav",
    "get_transaction_status",
    "get_dividend",
    "get_split",
)
FEE_LINE = (
    "quorvex-mod-fund: per-fund fee schedules are not available from this data client: "
    "the fund types' default fees are used"
)


def published(fund: str, day: int) -> bool:
    return not (
        (fund == "B" and day in (3, 4, 5))
        or (fund == "C" and day < 8)
        or (fund == "H" and day > 15)
    )


def has_status(fund: str, day: int) -> bool:
    if fund == "L":
        return day >= 10 and day not in (14, 15)
    return fund != "Q" and published(fund, day)


def value(fund: str, day: int) -> float:
    k = FUNDS.index(fund)
    return round(
        1.0
        + 0.1 * k
        + sum(0.011 * math.sin(1.3 * (k + 1) * d + k) for d in range(day + 1)),
        6,
    )


def build_store(path: Path) -> Path:
    nav, status = [], []
    for f in FUNDS:
        for d, day in enumerate(DAYS):
            if published(f, d):
                unit = 1.0 if f == "E" else value(f, d)
                nav.append(
                    {
                        "order_book_id": f,
                        "datetime": day,
                        "unit_net_value": unit,
                        "adjusted_net_value": np.nan if f == "E" else unit * 1.25,
                        "daily_profit": 0.5 + 0.01 * d if f == "E" else np.nan,
                    }
                )
            if has_status(f, d):
                shut = f == "D" and d >= 12
                status.append(
                    {
                        "order_book_id": f,
                        "datetime": day,
                        "subscribe_status": "Suspended" if shut else "Open",
                        "redeem_status": "Open",
                        "subscribe_upper_limit": 1e6,
                    }
                )
    instruments = pd.DataFrame(
        {
            "order_book_id": FUNDS,
            "symbol": FUNDS,
            "fund_type": [
                "Bond" if f == "B" else "MoneyMarket" if f == "E" else "Equity"
                for f in FUNDS
            ],
            "accrued_daily": [f == "E" for f in FUNDS],
            "listed_date": [
                DAYS[8] if f == "C" else pd.Timestamp("2023-01-03") for f in FUNDS
            ],
            "de_listed_date": [DAYS[15] if f == "H" else pd.NaT for f in FUNDS],
        }
    )
    create_store(
        path,
        instruments=instruments,
        nav=pd.DataFrame(nav),
        transaction_status=pd.DataFrame(status),
        trading_dates=DAYS,
        overwrite=True,
    )
    return path


@pytest.fixture
def store(backtest: Harness) -> Path:
    return build_store(backtest.folder / "funds.duckdb")


def contract_only() -> types.ModuleType:
    """A ``lumerac.fund`` with the contract's six queries and nothing else."""
    fund = types.ModuleType("lumerac.fund")
    for name in CONTRACT:
        setattr(fund, name, getattr(lumerac.fund, name))
    return fund


def run_days(store: Path, each_day: Any) -> list[Any]:
    answers: list[Any] = []

    def handle_bar(context: Any, bar_dict: Any) -> None:
        answers.append(each_day(int(DAYS.get_loc(pd.Timestamp(context.now)))))

    harness.run(store, {"handle_bar": handle_bar}, DAYS, fund={})
    return answers


def answers_of_the_day(day: int) -> dict[str, Any]:
    api = quorvex.api
    return {
        "universe": api.fund_universe(),
        "all statuses": api.fund_universe(tradable=False),
        "bonds": api.fund_universe("Bond"),
        "adjusted": api.fund_history(FUNDS, 6),
        "profits": api.fund_history(["E", "A"], 3, field="daily_profit"),
        "metrics": api.fund_metrics(FUNDS, window=5, min_periods=2),
        "default metrics": api.fund_metrics(window=4, min_periods=1),
    }


def same(a: Any, b: Any) -> bool:
    return a == b if isinstance(a, list) else bool(a.equals(b))


def test_choosing_funds_in_a_run_gives_the_same_answers(store, monkeypatch):
    full = run_days(store, answers_of_the_day)
    lumerac.reset()
    monkeypatch.setattr(lumerac, "fund", contract_only())
    plain = run_days(store, answers_of_the_day)
    for day in range(len(DAYS)):
        for name, answer in full[day].items():
            assert same(answer, plain[day][name]), (day, name)
    # the store's holes, launches, de-listings and status changes are in these answers
    assert full[13]["universe"] == ["A", "B", "C", "E", "H", "L", "Q"]
    assert full[13]["all statuses"] == ["A", "B", "C", "D", "E", "H", "L", "Q"]


def test_bars_are_the_same_bytes(store, fake_env, monkeypatch):
    lumerac.init(store)
    register_funds(fake_env)
    full = {f: bars_or_error(LumeraFundDayBarStore("unit"), f) for f in FUNDS}
    monkeypatch.setattr(lumerac, "fund", contract_only())
    plain = {f: bars_or_error(LumeraFundDayBarStore("unit"), f) for f in FUNDS}
    assert plain == full
    assert all(isinstance(b, bytes) for b in full.values())


@pytest.mark.parametrize(
    ("fund", "start", "end"),
    [
        ("A", None, None),
        ("B", None, DAYS[6]),  # a hole at the end of the window's values
        ("C", DAYS[2], DAYS[9]),  # launched in the window
        ("E", None, DAYS[4]),  # daily profits, no net value of its own
        ("H", DAYS[16], None),  # nothing after its de-listing
        ("Q", "20240103", "20240110"),
    ],
)
def test_net_value_columns_are_the_same(store, monkeypatch, fund, start, end):
    lumerac.init(store)
    full = client_adapter.nav_columns(fund, start, end)
    monkeypatch.setattr(lumerac, "fund", contract_only())
    plain = client_adapter.nav_columns(fund, start, end)
    if full is None:
        assert plain is None
        return
    np.testing.assert_array_equal(np.asarray(plain.dates), np.asarray(full.dates))
    for k, name in enumerate(full.names):
        np.testing.assert_array_equal(
            plain.values[plain.names.index(name)], full.values[k]
        )


def test_panels_are_the_same(store, monkeypatch):
    lumerac.init(store)
    days = DAYS[2:20]
    fields = ["unit_net_value", "daily_profit"]
    full = client_adapter.nav_panel(FUNDS, days, fields)
    codes, words = client_adapter.status_panel(FUNDS, days)
    spans = client_adapter.status_spans(FUNDS)
    with_days = client_adapter.published_panel(FUNDS, days, ["adjusted_net_value"])
    monkeypatch.setattr(lumerac, "fund", contract_only())
    plain = client_adapter.nav_panel(FUNDS, days, fields)
    plain_published = client_adapter.published_panel(
        FUNDS, days, ["adjusted_net_value"]
    )
    assert list(with_days) == list(plain_published)
    for name, values in with_days.items():
        np.testing.assert_array_equal(plain_published[name], values)
    # B's hole, C's launch, H's de-listing; E publishes daily profits only
    assert with_days["published"].sum() == sum(
        published(fund, DAYS.get_loc(day)) for fund in FUNDS for day in days
    )
    plain_codes, plain_words = client_adapter.status_panel(FUNDS, days)
    plain_spans = client_adapter.status_spans(FUNDS)
    for got, expected in zip(plain_spans, spans, strict=True):
        np.testing.assert_array_equal(got, expected)
    # Q has no status row; L's rows run from day 10 to the end
    rows, starts, ends = spans
    assert [FUNDS[k] for k in rows] == ["A", "B", "C", "D", "E", "H", "L"]
    at_l = FUNDS.index("L")
    assert (starts[at_l], ends[at_l]) == (DAYS[10].value, DAYS[-1].value)
    for name in fields:
        np.testing.assert_array_equal(plain[name], full[name])
    as_words = np.vectorize(lambda c, w: w[c] if c >= 0 else "", excluded={1})
    assert (as_words(codes, words) == as_words(plain_codes, plain_words)).all()


@pytest.mark.parametrize(
    ("funds", "days"),
    [
        (FUNDS, DAYS),  # every fund, every day
        (FUNDS, DAYS[3:6]),  # B's hole
        (["H", "A"], DAYS[14:]),  # H de-listed within the days
        (["C"], DAYS[7:8]),  # one day: C's first value is the day after
        # the holiday, on which nothing is published, and a weekend day
        (["A", "E"], pd.DatetimeIndex([DAYS[6], HOLIDAY, DAYS[7], "2024-01-13"])),
        (["Q", "A", "Q", "nobody"], DAYS[:4]),  # a fund twice, an unknown fund
        (["A"], pd.bdate_range("2023-12-01", periods=5)),  # days before every value
    ],
)
def test_a_panel_of_any_days_is_the_per_fund_values(store, monkeypatch, funds, days):
    lumerac.init(store)
    fields = ["unit_net_value", "adjusted_net_value", "daily_profit"]
    full = client_adapter.nav_panel(funds, days, fields)
    monkeypatch.setattr(lumerac, "fund", contract_only())
    plain = client_adapter.nav_panel(funds, days, fields)
    for name in fields:
        assert full[name].shape == (len(funds), len(days))
        np.testing.assert_array_equal(full[name], plain[name])


def test_a_panel_reads_a_day_given_twice_by_two_times_of_it(store):
    lumerac.init(store)
    days = pd.DatetimeIndex([DAYS[2], DAYS[2] + pd.Timedelta(hours=15), DAYS[3]])
    panel = lumerac.fund.get_nav_panel(["D", "A"], days, "unit_net_value")
    once = lumerac.fund.get_nav_panel(["D", "A"], DAYS[2:4], "unit_net_value")
    expected = once["unit_net_value"][:, [0, 0, 1]]
    np.testing.assert_array_equal(panel["unit_net_value"], expected)
    assert not np.isnan(expected).any()


def test_research_gives_the_same_metrics(store, monkeypatch):
    args = {"window": 4, "every": "D", "min_periods": 2}
    full = research.trailing_metrics(store, DAYS[0], DAYS[-1], **args)
    monkeypatch.setattr(lumerac, "fund", contract_only())
    monkeypatch.delattr(lumerac, "get_trading_dates")
    monkeypatch.delattr(lumerac, "init")
    message = "the data client offers no trading calendar: the days on which the funds"
    with pytest.warns(UserWarning, match=re.escape(message)):
        plain = research.trailing_metrics(None, DAYS[0], DAYS[-1], **args)
    pd.testing.assert_frame_equal(plain, full)
    assert len(full) > 50
    refused = "this data client opens no store by path (it has no lumerac.init)"
    with pytest.raises(ValueError, match=re.escape(refused)):
        research.trailing_metrics(store, DAYS[0], DAYS[-1], **args)


def test_the_fee_schedule_line_appears_when_the_client_has_no_schedules(monkeypatch):
    assert client_adapter.client_startup_lines() == []
    monkeypatch.setattr(lumerac, "fund", contract_only())
    assert client_adapter.client_startup_lines() == [FEE_LINE]
    assert LumeraFundFeeStore().get_fee_schedule("A") is None


def test_an_undeclared_extra_is_an_error():
    with pytest.raises(
        KeyError, match=re.escape("not a declared client extra: lumerac.x")
    ):
        client_adapter.has("lumerac.x")


# --- the tradable-day rule ------------------------------------------------------------------------


@pytest.mark.parametrize("client", ["full", "contract"])
def test_a_fund_in_the_universe_is_never_rejected_for_a_net_value_it_has(
    store, monkeypatch, client
):
    """Each day every fund of the universe is subscribed: no order is rejected for a missing net
    value on a day the fund has one. L is offered from the day after its first status row; its
    days without a status row inside that span are bar days, with an empty status."""
    if client == "contract":
        monkeypatch.setattr(lumerac, "fund", contract_only())
    orders: list[tuple[int, str, Any]] = []

    def day(d: int) -> list[str]:
        funds = quorvex.api.fund_universe()
        orders.extend((d, f, quorvex.api.subscribe(f, 100.0)) for f in funds)
        return funds

    universes = run_days(store, day)
    rejected = [
        (d, f, o.message) for d, f, o in orders if "没有净值" in (o.message or "")
    ]
    assert all(not published(f, d) for d, f, _ in rejected), rejected
    offered_l = [d for d, funds in enumerate(universes) if "L" in funds]
    assert offered_l == list(range(11, len(DAYS)))
    filled_l = [d for d, f, o in orders if f == "L" and o.filled_quantity > 0]
    assert filled_l == offered_l  # days 14 and 15 included


def test_bars_keep_the_days_inside_the_status_span(store, fake_env):
    lumerac.init(store)
    register_funds(fake_env)
    bars = LumeraFundDayBarStore("unit").get_bars("L")
    assert list(bars["datetime"] // 1000000) == [
        int(d.strftime("%Y%m%d")) for d in DAYS[10:]
    ]
    empty = [int(d.strftime("%Y%m%d")) for d in DAYS[14:16]]
    hole = np.isin(bars["datetime"] // 1000000, empty)
    assert (bars["subscribe_status"][hole] == b"").all()
    assert (bars["subscribe_status"][~hole] == b"Open").all()
    assert np.isnan(bars["subscribe_upper_limit"][hole]).all()
    assert not bars["suspended"].any()
    assert bars["close"].tolist() == [value("L", d) for d in range(10, len(DAYS))]


# --- the examples on a client cut to the six queries ----------------------------------------------

EXAMPLES = Path(__file__).resolve().parents[1] / "examples"


@pytest.fixture(scope="module")
def demo_store(tmp_path_factory: pytest.TempPathFactory) -> Path:
    path = tmp_path_factory.mktemp("demo") / "demo.duckdb"
    build_demo_store(path)
    lumerac.reset()
    return path


def run_example(
    backtest: Harness,
    store: Path,
    name: str,
    start: str,
    end: str,
    caplog: pytest.LogCaptureFixture,
) -> tuple[Any, list[str]]:
    """The example's run and the plug-in's start-up lines (info lines naming it)."""
    caplog.clear()
    with caplog.at_level(logging.INFO):
        result = backtest.run(
            store, load_strategy_file(EXAMPLES / name), [start, end], cash=100_000.0
        )
    lumerac.reset()
    lines = [
        r.getMessage()
        for r in caplog.records
        if r.levelno == logging.INFO and r.getMessage().startswith("quorvex-mod-fund: ")
    ]
    return result, lines


@pytest.mark.parametrize(
    ("example", "start", "end", "fees"),
    [
        # the demo: its funds' own fee tiers, or, without them, the fund types' defaults
        ("monthly_plan.py", "2016-01-01", "2024-12-31", (437.32, 553.43)),
        ("fund_selection.py", "2016-01-01", "2017-12-31", None),
    ],
)
def test_the_examples_on_the_contracts_six_queries(
    backtest, demo_store, monkeypatch, caplog, example, start, end, fees
):
    """With the six queries alone the only feature off is the funds' own fee schedules: its line
    appears at start-up, and the run is the one of the full client without fee schedules, trade
    for trade."""
    full, full_lines = run_example(backtest, demo_store, example, start, end, caplog)
    with monkeypatch.context() as without:
        without.delattr(lumerac.fund, "get_fee_schedule")
        default_fees, _ = run_example(backtest, demo_store, example, start, end, caplog)
    monkeypatch.setattr(lumerac, "fund", contract_only())
    plain, plain_lines = run_example(backtest, demo_store, example, start, end, caplog)

    assert FEE_LINE not in full_lines
    assert [line for line in plain_lines if line not in full_lines] == [FEE_LINE]
    ids = ["exec_id", "order_id"]  # numbered on from the runs before
    pd.testing.assert_frame_equal(
        plain.trades.drop(columns=ids), default_fees.trades.drop(columns=ids)
    )
    assert plain.summary["end_value"] == default_fees.summary["end_value"]
    assert len(plain.trades) > 20
    if fees is not None:
        assert (round(full.summary["fees"], 2), round(plain.summary["fees"], 2)) == fees


@pytest.mark.parametrize(
    ("start", "end"),
    [
        (None, None),  # every row: served from the store's index
        (DAYS[2], DAYS[9]),  # C's launch inside, H and B's hole partly
        (DAYS[16], None),  # after H's de-listing: H left out
        ("20231201", "20231231"),  # before every value: nobody
    ],
)
def test_net_value_spans_count_the_rows_a_fund_read_gives(store, start, end):
    """``nav_spans`` (the client's row spans, for bars built from a run's panels) against each
    fund's own read in the same window: the first and last day and the number of rows."""
    lumerac.init(store)
    frame = lumerac.fund.get_nav_spans(FUNDS + ["nobody", "A"], start, end)
    expected = {}
    for fund in FUNDS:
        nav = client_adapter.nav_columns(fund, start, end)
        if nav is not None:
            dates = pd.DatetimeIndex(nav.dates)
            expected[fund] = (dates[0], dates[-1], len(dates))
    assert list(frame.index) == list(expected)
    got = {
        fund: (row.first_date, row.last_date, row.rows)
        for fund, row in frame.iterrows()
    }
    assert got == expected


def test_net_value_spans_are_unknown_to_a_plain_client(store, monkeypatch):
    lumerac.init(store)
    assert client_adapter.nav_spans(FUNDS) is not None
    monkeypatch.setattr(lumerac, "fund", contract_only())
    assert client_adapter.nav_spans(FUNDS) is None
