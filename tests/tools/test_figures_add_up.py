"""Every figure of a run's report adds up: each day's total value is its cash, market value, units
awaiting confirmation, cash in transit and dividends owed; the funds' total P&L is the profit.

A dividend counts from its ex date (in the value, and in its fund's P&L as owed) until it is paid on
its payable date (then in cash, and in the fund's dividends paid)."""

from __future__ import annotations

import datetime as dt
import logging
from collections.abc import Callable, Iterator, Mapping
from pathlib import Path
from types import SimpleNamespace
from typing import Any

import lumerac
import pandas as pd
import pytest
import quorvex.api
from lumerac.demo import build_demo_store
from lumerac.store import create_store
from quorvex.environment import Environment
from quorvex.portfolio import Portfolio

from quorvex_mod_fund.tools import metrics, run_backtest
from quorvex_mod_fund.tools.backtest import run_strategy
from quorvex_mod_fund.tools.report import format_summary

PARTS = [
    "cash",
    "market_value",
    "unconfirmed_value",
    "cash_in_transit",
    "dividends_owed",
]
EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


def money(value: float) -> Any:
    """Equal to the cent."""
    return pytest.approx(value, abs=0.005)


def assert_reconciles(
    daily: pd.DataFrame, funds: pd.DataFrame, summary: Mapping[str, Any]
) -> None:
    """Each day's parts sum to its total value; the funds' total P&L sums to the profit; the
    summary's dividends owed are the last day's."""
    gap = daily["total_value"] - daily[PARTS].sum(axis=1)
    assert gap.abs().max() < 0.005, gap[gap.abs() >= 0.005]
    assert metrics.fund_pnl(funds)["total_pnl"].sum() == money(summary["profit"])
    assert summary["dividends_owed"] == daily["dividends_owed"].iloc[-1]


# --- a fund whose dividend goes ex on 01-04 and is paid on 01-09 ------------------------------------

DAYS = [
    "2024-01-02",
    "2024-01-03",
    "2024-01-04",
    "2024-01-05",
    "2024-01-08",
    "2024-01-09",
]
NAV = [1.00, 1.02, 0.98, 0.99, 1.00, 1.01]
DIVIDEND = pd.DataFrame(
    {
        "order_book_id": ["D"],
        "ex_dividend_date": pd.to_datetime(["2024-01-04"]),
        "book_closure_date": pd.to_datetime(["2024-01-03"]),
        "payable_date": pd.to_datetime(["2024-01-09"]),
        "dividend_before_tax": [0.05],
    }
)
# 10,000 subscribed at 1.00 on 01-02, confirmed on 01-03 (the book closure): 10,000 units, 500 owed
OWED = 10_000 * 0.05


@pytest.fixture
def store(tmp_path: Path) -> Iterator[Path]:
    """One bond fund D over ``DAYS``, open every day, with the dividend above."""
    dates = pd.to_datetime(DAYS)
    path = tmp_path / "funds.duckdb"
    create_store(
        path,
        instruments=pd.DataFrame(
            [{"order_book_id": "D", "symbol": "D", "fund_type": "Bond"}]
        ),
        nav=pd.DataFrame(
            {"order_book_id": "D", "datetime": dates, "unit_net_value": NAV}
        ),
        transaction_status=pd.DataFrame(
            {
                "order_book_id": "D",
                "datetime": dates,
                "subscribe_status": "Open",
                "redeem_status": "Open",
            }
        ),
        dividend=DIVIDEND,
        trading_dates=dates,
    )
    yield path
    lumerac.reset()
    Environment._env = None


def on(orders: Mapping[str, list[tuple[Any, ...]]]) -> Callable[[Any, Any], None]:
    """handle_bar placing ``orders`` ("MM-DD" -> [(api function name, *args)])."""

    def handle_bar(context: Any, bar_dict: Any) -> None:
        for name, *args in orders.get(f"{context.now:%m-%d}", []):
            getattr(quorvex.api, name)(*args)

    return handle_bar


SUBSCRIBE = {"01-02": [("subscribe", "D", 10_000)]}


@pytest.mark.parametrize(
    ("end", "orders", "reinvest", "owed_days", "paid"),
    [
        # the run ends between the ex and the payable date: owed at the end, in the profit
        ("2024-01-05", SUBSCRIBE, False, ["01-04", "01-05"], 0.0),
        # it ends on the payable date: paid in cash that morning, nothing owed
        ("2024-01-09", SUBSCRIBE, False, ["01-04", "01-05", "01-08"], OWED),
        # every unit redeemed on the ex date: nothing held, the dividend still owed
        (
            "2024-01-05",
            {**SUBSCRIBE, "01-04": [("redeem", "D")]},
            False,
            ["01-04", "01-05"],
            0.0,
        ),
        # reinvested on the payable date (at the ex date's net value): owed until then
        ("2024-01-09", SUBSCRIBE, True, ["01-04", "01-05", "01-08"], OWED),
    ],
    ids=["ends-owed", "ends-paid", "redeemed-owed", "reinvested"],
)
def test_dividends_owed_from_ex_date_to_payment(
    store, end, orders, reinvest, owed_days, paid
):
    config = {
        "base": {
            "start_date": DAYS[0],
            "end_date": end,
            "accounts": {"STOCK": 100_000.0},
            "dividend_reinvestment": reinvest,
        },
        "mod": {"fund": {"fee_ratio": 0.0}},
        "extra": {"store": str(store)},
    }
    result = run_strategy({"handle_bar": on(orders)}, config)
    daily = result.daily
    owed = daily["dividends_owed"]
    assert {f"{d:%m-%d}" for d in owed[owed != 0].index} == set(owed_days)
    assert owed[owed != 0].tolist() == [money(OWED)] * len(owed_days)
    assert_reconciles(daily, result.funds, result.summary)

    fund = result.funds.set_index("order_book_id").loc["D"]
    owed_at_end = OWED if owed_days and owed_days[-1] == end[5:] else 0.0
    assert (fund["dividends"], fund["dividends_owed"]) == (
        money(paid),
        money(owed_at_end),
    )
    assert (result.summary["dividends"], result.summary["dividends_owed"]) == (
        money(paid),
        money(owed_at_end),
    )
    # the profit is what the fund brought: its net value's move and its dividend, paid or owed
    assert result.summary["profit"] == money(
        metrics.fund_pnl(result.funds)["total_pnl"].sum()
    )
    line = [s for s in format_summary(result.summary).splitlines() if "owed" in s]
    assert line == [f"  dividends owed     {owed_at_end:>16,.2f}"]


def test_a_host_without_cash_in_and_unit_value_records_the_same(
    store, monkeypatch, caplog
):
    """Without deposits, the starting cash is the cash paid in and the unit value follows it."""
    config = {
        "base": {
            "start_date": DAYS[0],
            "end_date": DAYS[-1],
            "accounts": {"STOCK": 50_000.0},
        },
        "extra": {"store": str(store)},
    }
    strategy = {"handle_bar": on(SUBSCRIBE)}
    told = run_strategy(strategy, config).daily
    lumerac.reset()
    Environment._env = None
    monkeypatch.delattr(Portfolio, "unit_value")
    caplog.set_level(logging.INFO)
    own = run_strategy(strategy, config).daily
    pd.testing.assert_frame_equal(own, told)
    assert [m for m in caplog.messages if "deposits are not told apart" in m] == [
        "quorvex-mod-fund: deposits are not told apart in the research tools' record: the "
        "cash paid in is the starting cash (base.accounts) and the unit value the total "
        "value over it"
    ]


def test_a_run_the_host_values_itself_shows_its_dividends_owed():
    """The fund mod off: the host books the dividend (ex 01-04, paid 01-05) on its own holding."""
    from tests.tools.test_report import fake_run

    result = fake_run(end="2024-01-04")
    summary = result.summary["value"].to_dict()
    assert result.daily["dividends_owed"].tolist() == [0.0, 0.0, money(60.0)]
    assert result.funds.set_index("order_book_id").loc["A", "dividends_owed"] == money(
        60.0
    )
    assert_reconciles(result.daily, result.funds, summary)


# --- the demo plan ----------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def demo_store(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """The demo universe's first 37 funds over the demo's dates: the demo store's data."""
    path = tmp_path_factory.mktemp("demo") / "demo.duckdb"
    build_demo_store(
        path, funds=37, start=dt.date(2015, 1, 1), end=dt.date(2024, 12, 31)
    )
    return path


def test_the_demo_plan_reconciles_every_day_and_fund(demo_store):
    result = run_backtest(
        EXAMPLES / "monthly_plan.py",
        start="2016-01-01",
        end="2024-12-31",
        cash=100_000,
        store=demo_store,
        progress=False,
    )
    summary = result.summary["value"].to_dict()
    daily = result.daily
    assert_reconciles(daily, result.funds, summary)
    # the bond fund's last dividend: 231,901.61 units x 0.0093, ex 2024-12-30, paid after the run
    assert summary["profit"] == money(93_942.75)
    assert summary["dividends_owed"] == money(2_156.68)
    funds = metrics.fund_pnl(result.funds).set_index("order_book_id")
    assert funds.loc["900030", "dividends_owed"] == money(2_156.68)
    assert funds["total_pnl"].sum() == money(93_942.75)
    # every day a dividend was owed, the day's total held it and only that column showed it
    assert (daily["dividends_owed"] > 0).sum() == 215


def test_a_run_saved_before_dividends_owed_were_kept_still_reports():
    """Its funds table has no dividends_owed column and its summary no such figure: the page and
    the console show the funds and figures it has, and its total P&L is what it was."""
    import dataclasses

    from quorvex_mod_fund.tools import html
    from tests.tools.test_report import fake_run

    sheet = fake_run()._sheet
    summary = {k: v for k, v in sheet.summary.items() if k != "dividends_owed"}
    funds = sheet.funds.drop(columns="dividends_owed")
    old = dataclasses.replace(sheet, funds=funds, summary=summary, charts={})
    page = html.render(old)
    assert "Dividends paid" in page and "Dividends owed" not in page
    assert "dividends owed" not in format_summary(summary)
    pnl = metrics.fund_pnl(funds)
    assert (
        pnl["total_pnl"].tolist()
        == (pnl["realized_gain"] + pnl["unrealized_gain"] + pnl["dividends"]).tolist()
    )


class _FundHolding:
    """A holding that keeps its own rules: its parts are what it says."""

    def __init__(self, parts):
        self.parts = parts

    def trade_cash(self, trade):
        return 0.0

    def released_cash(self):
        return []

    def value_parts(self):
        return self.parts

    def finished(self):
        return False


def _host_holding(value, waiting=0.0, owed=0.0):
    """A holding the host keeps itself (not the plug-in's)."""
    return SimpleNamespace(
        market_value=value, unconfirmed_value=waiting, dividend_receivable=owed
    )


@pytest.mark.parametrize(
    ("positions", "expected"),
    [
        # funds only: the ledger's figures as they are
        (
            {"F": _FundHolding((900.0, 50.0, 30.0, 20.0))},
            (100.0, 900.0, 50.0, 30.0, 20.0),
        ),
        # a holding the host keeps beside the funds: its dividend owed and units awaiting delivery
        # count, as the host's own valuation counts them
        (
            {
                "F": _FundHolding((900.0, 0.0, 0.0, 20.0)),
                "S": _host_holding(400.0, waiting=70.0, owed=12.5),
            },
            (100.0, 1300.0, 70.0, 0.0, 32.5),
        ),
        ({"S": _host_holding(400.0, owed=12.5)}, (100.0, 400.0, 0.0, 0.0, 12.5)),
        # a holding keeping its own cash rules whose class does not say so (its instance
        # does), beside one of the same class that does not keep them
        (
            {
                "S": _host_holding(400.0, owed=12.5),
                "G": SimpleNamespace(
                    trade_cash=lambda trade: 0.0,
                    released_cash=list,
                    value_parts=lambda: (900.0, 50.0, 30.0, 20.0),
                    finished=lambda: False,
                    unconfirmed_value=1e6,
                    dividend_receivable=1e6,
                ),
            },
            (100.0, 1300.0, 50.0, 30.0, 32.5),
        ),
        # no holdings: the cash alone
        ({}, (100.0, 0.0, 0.0, 0.0, 0.0)),
    ],
    ids=["funds", "funds-and-host-holding", "host-holding", "same-class", "empty"],
)
def test_day_figures_count_every_holding(monkeypatch, positions, expected):
    from quorvex_mod_fund.host_adapter import HostAdapter
    from quorvex_mod_fund.tools import recorder

    monkeypatch.setattr(recorder, "_ledger_keeps", lambda env: True)
    account = SimpleNamespace(cash=100.0, positions=positions)
    portfolio = SimpleNamespace(
        accounts={"STOCK": account}, cash_in=1000.0, unit_value=1.25
    )
    env = SimpleNamespace(portfolio=portfolio)
    day = pd.Timestamp("2024-01-04")
    figures = recorder.day_figures(env, HostAdapter(env), 1000.0, day)
    assert tuple(figures[c] for c in PARTS) == pytest.approx(expected)
    assert figures["total_value"] == pytest.approx(sum(expected))
    assert (figures["date"], figures["cash_in"], figures["unit_value"]) == (
        day,
        1000.0,
        1.25,
    )
