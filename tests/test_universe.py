"""Choosing funds within a run, on a small hand-made store: the universe of each day, panels,
trailing metrics, and that none of them can see a value published on the day or later.

The store: 30 trading days from 2024-01-02 (weekdays). Funds:
  A  equity, a value every day, always open;           B  bond, no value on days 3-5 and 20;
  C  equity listed on day 10, values from day 10 on;   D  equity, subscriptions suspended from day 15;
  E  money market (daily profits, unit value 1);       F  listed, never publishes a value;
  G  equity, publishes up to day 8 only;               H  equity, de-listed on day 20.
"""

from __future__ import annotations

import math
import re
from collections.abc import Callable
from pathlib import Path
from typing import Any

import lumerac
import numpy as np
import pandas as pd
import pytest
import quorvex.api
from lumerac.store import create_store
from quorvex.environment import Environment

from quorvex_mod_fund import research, universe
from quorvex_mod_fund.data import client_adapter
from quorvex_mod_fund.data.navseries_depot import LumeraFundDayBarStore
from quorvex_mod_fund.universe import METRICS

from . import harness
from .harness import Harness

DAYS = pd.bdate_range("2024-01-02", periods=30)
FUNDS = ["A", "B", "C", "D", "E", "F", "G", "H"]
TYPES = {"B": "Bond", "E": "MoneyMarket"}
LISTED = {"C": DAYS[10]}
DE_LISTED = {"H": DAYS[20]}


def published(fund: str, day: int) -> bool:
    if fund == "B":
        return day not in (3, 4, 5, 20)
    if fund == "C":
        return day >= 10
    if fund == "F":
        return False
    if fund == "G":
        return day <= 8
    return True


def value(fund: str, day: int) -> float:
    """A walk of its own for each fund: steps of a few per cent, up and down."""
    k = [*FUNDS, "N"].index(fund)
    steps = [0.013 * math.sin(1.7 * (k + 1) * d + k) for d in range(day + 1)]
    return round(1.0 + 0.1 * k + sum(steps), 6)


def build_store(path: Path, altered_from: int | None = None) -> Path:
    """The store; with ``altered_from`` = T, every value and status from day T on changed, and a
    fund N listed on day T, publishing from then."""
    funds = FUNDS + (["N"] if altered_from is not None else [])
    listed = dict(LISTED)
    if altered_from is not None:
        listed["N"] = DAYS[altered_from]
    instruments = pd.DataFrame(
        {
            "order_book_id": funds,
            "symbol": funds,
            "fund_type": [TYPES.get(f, "Equity") for f in funds],
            "accrued_daily": [f == "E" for f in funds],
            "listed_date": [listed.get(f, pd.Timestamp("2023-01-03")) for f in funds],
            "de_listed_date": [DE_LISTED.get(f, pd.NaT) for f in funds],
        }
    )
    nav, status = [], []
    for f in funds:
        for d, day in enumerate(DAYS):
            late = altered_from is not None and d >= altered_from
            if f == "N" and not late:
                continue
            if f != "N" and not published(f, d):
                continue
            unit = 1.0 if f == "E" else value(f, d) * (1.5 if late else 1.0)
            nav.append(
                {
                    "order_book_id": f,
                    "datetime": day,
                    "unit_net_value": unit,
                    "adjusted_net_value": unit * 1.25 if f != "E" else np.nan,
                    "daily_profit": (0.5 + 0.01 * d) * (2 if late else 1)
                    if f == "E"
                    else np.nan,
                }
            )
            shut = (f == "D" and d >= 15) != late
            status.append(
                {
                    "order_book_id": f,
                    "datetime": day,
                    "subscribe_status": "Suspended" if shut else "Open",
                    "redeem_status": "Open",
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


def run_days(
    store: Path, each_day: Callable[[int], Any], fund: dict[str, Any] | None = None
) -> list[Any]:
    """What ``each_day(day number)`` returns on each trading day of a run over DAYS."""
    answers: list[Any] = []

    def handle_bar(context: Any, bar_dict: Any) -> None:
        answers.append(each_day(int(DAYS.get_loc(pd.Timestamp(context.now)))))

    harness.run(store, {"handle_bar": handle_bar}, DAYS, fund=fund or {})
    return answers


def answers_of_the_day(day: int) -> dict[str, Any]:
    api = quorvex.api
    return {
        "universe": api.fund_universe(),
        "all types": api.fund_universe(tradable=False),
        "bonds": api.fund_universe("Bond"),
        "adjusted": api.fund_history(FUNDS, 6),
        "profits": api.fund_history(["E", "A"], 3, field="daily_profit"),
        "metrics": api.fund_metrics(FUNDS, window=6, min_periods=2),
        "default metrics": api.fund_metrics(window=4, min_periods=1),
    }


@pytest.mark.parametrize(
    ("day", "call", "expected"),
    [
        # the first day: nothing published before it
        (0, lambda: quorvex.api.fund_universe(), []),
        (1, lambda: quorvex.api.fund_universe(), ["A", "B", "D", "E", "G", "H"]),
        # B published nothing on days 3-5, but on day 2: still within the last 10 days
        (6, lambda: quorvex.api.fund_universe("Bond"), ["B"]),
        # C is listed on day 10 and first publishes that day: in the universe from day 11
        (10, lambda: quorvex.api.fund_universe(), ["A", "B", "D", "E", "G", "H"]),
        (11, lambda: quorvex.api.fund_universe(), ["A", "B", "C", "D", "E", "G", "H"]),
        # G's last value is on day 8: it is in the universe on day 18, out on day 19
        (18, lambda: quorvex.api.fund_universe(), ["A", "B", "C", "E", "G", "H"]),
        (19, lambda: quorvex.api.fund_universe(), ["A", "B", "C", "E", "H"]),
        # D's subscriptions are suspended from day 15: out of the tradable universe on day 16
        (15, lambda: quorvex.api.fund_universe(), ["A", "B", "C", "D", "E", "G", "H"]),
        (16, lambda: quorvex.api.fund_universe(tradable=False), list("ABCDEGH")),
        # switch words read as the settings read them: "false" is false
        (16, lambda: quorvex.api.fund_universe(tradable="false"), list("ABCDEGH")),
        (16, lambda: quorvex.api.fund_universe(tradable=" On "), list("ABCEGH")),
        # H is de-listed on day 20: still there that day, gone the next
        (20, lambda: quorvex.api.fund_universe(), ["A", "B", "C", "E", "H"]),
        (21, lambda: quorvex.api.fund_universe(), ["A", "B", "C", "E"]),
        # all_funds: every fund listed by the day (F too, C from day 10)
        (
            9,
            lambda: [f.order_book_id for f in quorvex.api.all_funds()],
            list("ABDEFGH"),
        ),
        (10, lambda: sorted(f.order_book_id for f in quorvex.api.all_funds()), FUNDS),
    ],
)
def test_the_universe_of_a_day(store, day, call, expected):
    assert run_days(store, lambda d: call() if d == day else None)[day] == expected


def test_panels_hold_the_days_before_today_and_nan_where_nothing_was_published(store):
    got = run_days(
        store,
        lambda d: (
            quorvex.api.fund_history(["B", "C", "F"], 8, "unit_net_value")
            if d in (0, 3, 12)
            else None
        ),
    )
    assert got[0].shape == (0, 3)
    assert list(got[3].index) == list(DAYS[:3]) and got[3].index.name == "date"
    panel = got[12]
    assert list(panel.index) == list(DAYS[4:12])
    assert list(panel.columns) == ["B", "C", "F"]
    assert panel["B"].isna().tolist() == [d == 4 or d == 5 for d in range(4, 12)]
    assert panel["C"].isna().tolist() == [d < 10 for d in range(4, 12)]
    assert panel["F"].isna().all()
    assert panel.loc[DAYS[11], "C"] == value("C", 11)


def test_fund_nav_reads_the_same_values_by_the_stores_names(store):
    """In the default unit-value mode too: the adjusted values as published; a fund without a
    value in the window gives an empty series, whatever the reason."""

    def day(d: int) -> Any:
        if d != 12:
            return None
        api = quorvex.api
        loop = {f: api.fund_nav(f, 8, field="adjusted_net_value") for f in FUNDS}
        return (
            loop,
            api.fund_history(FUNDS, 8),
            api.fund_nav("F"),
            api.fund_nav("C", 3, "unit_net_value"),
            api.fund_nav("A", 2),
            api.fund_metrics(("C", "A", "C"), window=3).index.tolist(),
        )

    loop, panel, never, launched, close, asked_twice = run_days(store, day)[12]
    assert asked_twice == ["C", "A"]  # each fund once, where first asked
    assert never.empty
    for fund, series in loop.items():
        # the last 8 published values against the last 8 trading days
        recent = series[series.index >= panel.index[0]]
        assert recent.to_dict() == panel[fund].dropna().to_dict(), fund
    assert len(loop["B"]) == 8 and loop["B"].index[0] == DAYS[1]
    assert loop["A"].iloc[-1] == value("A", 11) * 1.25
    assert launched.tolist() == [value("C", 10), value("C", 11)]
    assert close.tolist() == [value("A", 10), value("A", 11)]


def test_nothing_a_strategy_reads_depends_on_the_day_or_later(store, tmp_path):
    """Every answer of every day, then every value and status from day T on altered and a fund
    listed on T added: the answers up to T (which read T-1) are the same, and later ones differ."""
    T = 15
    before = run_days(store, answers_of_the_day)
    lumerac.reset()
    altered = run_days(
        build_store(tmp_path / "altered.duckdb", altered_from=T), answers_of_the_day
    )
    for day in range(len(DAYS)):
        for name, answer in before[day].items():
            other = altered[day][name]
            same = (
                answer == other
                if isinstance(answer, list)
                else answer.equals(other)  # NaN where NaN, values bit for bit
            )
            assert same == (day <= T), (day, name)


@pytest.mark.parametrize(
    ("span_days", "run_known", "budget"),
    [
        # the run's days unknown to the panels: spans far shorter than the run, moving
        (0, False, universe.PANEL_BUDGET),
        (1, False, universe.PANEL_BUDGET),
        (3, False, universe.PANEL_BUDGET),
        (8, False, universe.PANEL_BUDGET),
        # the run's days known: one span to the run's end, growing only backwards
        (0, True, universe.PANEL_BUDGET),
        # known, but a budget of 4 days of the funds' fields: spans of 4 days, moving
        (0, True, 4 * 8 * len(FUNDS) * 5),
    ],
)
def test_panel_spans_that_move_and_grow_give_the_same_answers(
    store, monkeypatch, span_days, run_known, budget
):
    """Spans far shorter than the run: read again each few days, growing backwards when a call
    reaches further back than the span and forwards as the run goes on, keeping the days held in
    both. Every answer of every day is the one read in a single span over the whole calendar."""

    def answers(day: int) -> dict[str, Any]:
        # asked last, two days further back each day from day 15: the span grows backwards too
        longer = quorvex.api.fund_history(FUNDS, max(1, 2 * day - 18), "unit_net_value")
        return {**answers_of_the_day(day), "longer": longer}

    whole = run_days(store, answers)
    lumerac.reset()
    monkeypatch.setattr(universe, "SPAN_DAYS", span_days)
    monkeypatch.setattr(universe, "PANEL_BUDGET", budget)
    if not run_known:
        monkeypatch.setattr(universe, "run_window", lambda env: None)
    moved = run_days(store, answers)
    for day in range(len(DAYS)):
        for name, answer in whole[day].items():
            other = moved[day][name]
            same = answer == other if isinstance(answer, list) else answer.equals(other)
            assert same, (day, name)


@pytest.mark.parametrize(
    ("each_day", "reads"),
    [
        # the universe's days and the metrics' values: one read of the run's span
        (lambda d: quorvex.api.fund_metrics(window=4, min_periods=1), 1),
        (lambda d: quorvex.api.fund_universe(), 1),
        # a field of its own: one more read, of that field alone
        (
            lambda d: (
                quorvex.api.fund_metrics(window=4, min_periods=1),
                quorvex.api.fund_history(["A"], 3, "daily_profit"),
            ),
            2,
        ),
        # from day 10, reaching further back from day 20: the days before the span, read once
        (
            lambda d: (
                None if d < 10 else quorvex.api.fund_history(["A"], 3 if d < 20 else 15)
            ),
            2,
        ),
    ],
)
def test_a_run_reads_its_panels_once(store, monkeypatch, each_day, reads):
    asked: list[tuple[int, list[str]]] = []

    def counting(read: Any) -> Any:
        def counted(ids: Any, dates: Any, fields: Any) -> Any:
            asked.append((len(dates), list(fields)))
            return read(ids, dates, fields)

        return counted

    # the values alone, or with the days each fund published
    for name in ("nav_panel", "published_panel"):
        monkeypatch.setattr(
            client_adapter, name, counting(getattr(client_adapter, name))
        )
    # the run's span as the days asked make it, not widened to the funds' rows (see below)
    monkeypatch.setattr(client_adapter, "nav_spans", lambda ids: None)
    run_days(store, each_day)
    assert len(asked) == reads, asked


def test_a_runs_span_reaches_back_to_the_funds_first_rows(store, monkeypatch):
    """With a client that tells each fund's rows, the run's span is widened towards its funds'
    first rows (by a tenth of its days at most), so that their bars can be built from it: the days
    asked from day 20 on, before the span first read, are already held."""
    asked: list[pd.DatetimeIndex] = []
    read = client_adapter.nav_panel

    def counted(ids: Any, dates: Any, fields: Any) -> Any:
        asked.append(pd.DatetimeIndex(dates))
        return read(ids, dates, fields)

    monkeypatch.setattr(client_adapter, "nav_panel", counted)
    run_days(
        store,
        lambda d: (
            None if d < 10 else quorvex.api.fund_history(["A"], 3 if d < 20 else 15)
        ),
    )
    assert len(asked) == 1
    # asked first for days 7 to 9: the span starts two days earlier (a tenth of its 23 days)
    assert (asked[0][0], asked[0][-1]) == (DAYS[5], DAYS[-1])


def test_trailing_metrics_at_a_date_are_fund_metrics_of_the_next_trading_day(store):
    in_run = run_days(
        store, lambda d: quorvex.api.fund_metrics(FUNDS, window=5, min_periods=3)
    )
    study = research.trailing_metrics(
        store, DAYS[0], DAYS[-2], window=5, every="D", min_periods=3
    )
    assert set(study["date"]) <= set(DAYS[:-1]) and len(study) > 100
    for (date, fund), row in study.set_index(["date", "order_book_id"]).iterrows():
        expected = in_run[DAYS.get_loc(date) + 1].loc[fund]
        pd.testing.assert_series_equal(row, expected, check_names=False)
    # the funds left out at a date have no metrics in the run either
    for date, group in study.groupby("date"):
        rest = in_run[DAYS.get_loc(date) + 1].drop(index=group["order_book_id"])
        assert rest.isna().all().all(), date


def test_month_ends_and_a_chosen_set_of_metrics(store):
    study = research.trailing_metrics(
        store, "2024-01-01", "2024-12-31", window=10, metrics=["sharpe_ratio"]
    )
    assert list(study.columns) == ["date", "order_book_id", "sharpe_ratio"]
    # January's last trading day is the 31st (day 21); February's run ends on day 29
    assert sorted(set(study["date"])) == [DAYS[21], DAYS[29]]


def test_a_value_that_is_no_positive_number_is_named(tmp_path):
    path = build_store(tmp_path / "funds.duckdb")
    import duckdb

    with duckdb.connect(str(path)) as conn:
        conn.execute(
            "UPDATE nav SET adjusted_net_value = -1.5 WHERE order_book_id = 'B' "
            "AND datetime = ?",
            [DAYS[6].to_pydatetime()],
        )
    # refused as the store is opened, naming the fund, the day, the column and the value
    message = "table 'nav', fund 'B' on 2024-01-10, column adjusted_net_value: -1.5 is not above 0"
    with pytest.raises(ValueError, match=re.escape(message)):
        research.trailing_metrics(path, DAYS[0], DAYS[-1], window=5, every="D")
    lumerac.reset()


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda a: a.fund_history("Z", 3), "unknown fund: 'Z'"),
        (lambda a: a.fund_history(["A", 7], 3), "unknown fund: 7"),
        (
            lambda a: a.fund_history("A", 3, "close"),
            "unknown field 'close'; the fields are unit_net_value, adjusted_net_value, "
            "acc_net_value, daily_profit, weekly_yield",
        ),
        (
            lambda a: a.fund_history("A", 0),
            "count must be a whole number of days, at least 1, got 0",
        ),
        (
            lambda a: a.fund_metrics("A", window=0),
            "window must be at least 1 day, got 0",
        ),
        (
            lambda a: a.fund_metrics("A", window=5, min_periods=6),
            "min_periods must be a whole number from 1 to the window (5), got 6",
        ),
        (
            lambda a: a.fund_metrics("A", metrics=["alpha"]),
            "unknown metric 'alpha'; the metrics are " + ", ".join(METRICS),
        ),
        (
            lambda a: a.fund_metrics("A", field="daily_profit"),
            "unknown field 'daily_profit'; the fields are unit_net_value, "
            "adjusted_net_value, acc_net_value",
        ),
        (
            lambda a: a.fund_metrics("A", window=2**63),
            "window must be at most 1000000 days, got 9223372036854775808",
        ),
        (
            lambda a: a.fund_history("A", 2**63),
            "count must be at most 1000000 days, got 9223372036854775808",
        ),
        (
            lambda a: a.fund_metrics("A", metrics=5),
            "metrics must be a metric name or a list of them, got 5",
        ),
        (
            lambda a: a.fund_metrics("A", metrics=b"sharpe_ratio"),
            "metrics must be a metric name or a list of them, got b'sharpe_ratio'",
        ),
        (
            lambda a: a.fund_universe(tradable="maybe"),
            "tradable must be true or false (true/false, 1/0, yes/no, on/off), not 'maybe'",
        ),
    ],
)
def test_bad_arguments(store, call, message):
    def day(d: int) -> Any:
        if d == 3:
            with pytest.raises(ValueError, match=re.escape(message)):
                call(quorvex.api)
        return None

    run_days(store, day)


@pytest.mark.parametrize(
    ("arguments", "message"),
    [
        ({"order_book_ids": ["A", "Z"]}, "unknown fund: 'Z'"),
        ({"order_book_ids": ["A", 7]}, "unknown fund: 7"),
        (
            {"order_book_ids": 7},
            "order_book_ids must be a fund id or a list of them, got 7",
        ),
        (
            {"window": 2**63},
            "window must be at most 1000000 days, got 9223372036854775808",
        ),
        ({"metrics": 5}, "metrics must be a metric name or a list of them, got 5"),
        ({"every": "fortnight"}, "every must be one of D, W, M, Q, Y, got 'fortnight'"),
        ({"every": 5}, "every must be one of D, W, M, Q, Y, got 5"),
        ({"window": True}, "window must be a whole number of days, got True"),
        (
            {"min_periods": 2**63},
            "min_periods must be a whole number from 1 to the window (250), got "
            "9223372036854775808",
        ),
        (
            {"metrics": b"sharpe_ratio"},
            "metrics must be a metric name or a list of them, got b'sharpe_ratio'",
        ),
        # dates: once a parser's error naming no argument, or no rows and no word of why
        ({"start": "junk"}, "start is not a date: 'junk'"),
        ({"end": None}, "end is not a date: None"),
        (  # the words a run refuses the same period with
            {"start": DAYS[-1], "end": DAYS[0]},
            "start date {:%Y-%m-%d} is after end date {:%Y-%m-%d}".format(
                DAYS[-1], DAYS[0]
            ),
        ),
    ],
)
def test_bad_arguments_of_the_study_outside_a_run(store, arguments, message):
    period = {"start": DAYS[0], "end": DAYS[-1]}
    with pytest.raises(ValueError, match=re.escape(message)):
        research.trailing_metrics(store, **{**period, **arguments})


def test_a_days_subscriptions_read_the_funds_without_bars_in_one_batch(
    store, monkeypatch
):
    """The first order matched of a fund without bars reads the rows of every open order's fund
    without bars at once; the orders fill at the day's values as they would one by one."""
    batches: list[list[str]] = []
    prefetch = lumerac.fund.prefetch

    def recorded(order_book_ids: list[str]) -> None:
        batches.append(list(order_book_ids))
        prefetch(order_book_ids)

    monkeypatch.setattr(lumerac.fund, "prefetch", recorded)

    def day(d: int) -> Any:
        if d == 2:
            for fund in ("D", "A", "B"):
                quorvex.api.subscribe(fund, 1000.0)
        if d == 3:
            quorvex.api.subscribe("A", 1000.0)  # bars built: nothing more read
        positions = Environment.get_instance().portfolio.positions
        return {f: p.quantity for f, p in positions.items() if p.quantity}

    held = run_days(store, day)
    assert batches == [["D", "A", "B"]]
    lumerac.reset()
    monkeypatch.setattr(LumeraFundDayBarStore, "prefetch", lambda self, ids: None)
    assert run_days(store, day) == held  # one fund at a time
    assert batches == [["D", "A", "B"]] and set(held[-1]) == {"A", "B", "D"}


def test_max_drawdown_is_a_positive_depth_as_in_every_report(store):
    """One sign for the whole project: the depth of the fall below the running peak, a positive
    share (empyrical's max drawdown negated), 0.0 where a window has no fall."""
    import empyrical

    study = research.trailing_metrics(
        store, DAYS[0], DAYS[-2], window=5, every="D", min_periods=5,
        order_book_ids=["A"], metrics=["max_drawdown"],
    )  # fmt: skip
    assert len(study) > 10
    for date, got in zip(study["date"], study["max_drawdown"], strict=True):
        end = DAYS.get_loc(date)
        values = pd.Series([value("A", d) for d in range(end - 5, end + 1)])
        expected = -empyrical.max_drawdown(values.pct_change().dropna())
        assert got >= 0.0 and math.copysign(1.0, got) == 1.0
        assert got == pytest.approx(expected, abs=1e-12), date
