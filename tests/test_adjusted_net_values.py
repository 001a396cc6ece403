"""Adjusted net values count dividends and splits once.

A buy-and-hold on adjusted net values must end where the same holding ends on unit net values with every
dividend reinvested and every split applied: the adjusted value is the unit value times the units one unit
has become. Both reinvest a dividend at the ex date's net value; they differ in when the units bought count:
the adjusted value from the ex date, the host from the payable date (the demo store pays two trading days
after the ex date, so a second dividend with its book closure before then is not paid on them; the real
data pays on the ex date, and its adjusted value is chained from the published daily growth, rounded to
0.01%).
"""

from __future__ import annotations

import datetime as dt
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import lumerac
import pytest
import quorvex.api
from lumerac.demo import build_demo_store
from lumerac.realfunds import import_realfunds
from quorvex.environment import Environment

from quorvex_mod_fund.tools.backtest import RunResult, run_strategy

REALFUNDS = Path(__file__).resolve().parents[2] / "shared" / "realfunds"
CASH = 100_000.0


@pytest.fixture(autouse=True)
def clean_run() -> Iterator[None]:
    yield
    lumerac.reset()
    Environment._env = None


def buy_and_hold(
    store: Path, funds: list[str], start: str, end: str, nav_type: str
) -> RunResult:
    """An equal share of the cash into each fund on its first day with a net value; dividends reinvested."""
    budget = CASH * 0.99 / len(funds)

    def init(context: Any) -> None:
        context.dividend_reinvestment = True

    def handle_bar(context: Any, bar_dict: Any) -> None:
        for fund in funds:
            held = context.portfolio.positions.get(fund)
            if (held is None or held.quantity == 0) and not bar_dict[fund].isnan:
                quorvex.api.subscribe(fund, budget)

    config = {
        "base": {"start_date": start, "end_date": end, "accounts": {"STOCK": CASH}},
        "mod": {
            "fund": {"fund_nav_type": nav_type, "fee_ratio": 0.0, "status_limit": False}
        },
        "extra": {"store": str(store)},
    }
    result = run_strategy({"init": init, "handle_bar": handle_bar}, config)
    lumerac.reset()
    Environment._env = None
    return result


def compare(
    store: Path, funds: list[str], start: str, end: str
) -> tuple[RunResult, RunResult]:
    adjusted = buy_and_hold(store, funds, start, end, "adjusted")
    unit = buy_and_hold(store, funds, start, end, "unit")
    assert (
        set(adjusted.portfolio.positions) == set(funds) == set(unit.portfolio.positions)
    )
    # the prices hold the dividends: none is paid on top of them
    assert adjusted.portfolio.dividends_received == 0
    return adjusted, unit


def end_value(result: RunResult) -> float:
    return float(result.daily["total_value"].iloc[-1])


@pytest.fixture(scope="module")
def demo_store(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """The demo universe's first 37 funds, with the demo's dates: the same data as the demo store's."""
    path = tmp_path_factory.mktemp("demo") / "demo.duckdb"
    build_demo_store(
        path, funds=37, start=dt.date(2015, 1, 1), end=dt.date(2024, 12, 31)
    )
    return path


@pytest.mark.parametrize(
    "fund, tolerance",
    [
        # a bond fund paying monthly dividends: 138,641 against 138,571 (units reinvested at
        # the ex date's net value count from the payable date)
        ("900030", 6e-4),
        ("900027", 5e-3),  # an equity fund paying dividends of 1% to 4%, twice a year
        ("900012", 1e-9),  # unit splits and no dividend: the same to the cent
    ],
)
def test_demo_store(demo_store, fund, tolerance):
    adjusted, unit = compare(demo_store, [fund], "2016-01-04", "2024-12-31")
    assert end_value(adjusted) == pytest.approx(end_value(unit), rel=tolerance)


needs_real = pytest.mark.skipif(
    not (REALFUNDS / "nav_daily.csv").is_file(),
    reason=f"no real fund data at {REALFUNDS}",
)


@pytest.fixture(scope="module")
def real_store(tmp_path_factory: pytest.TempPathFactory) -> Path:
    path = tmp_path_factory.mktemp("realfunds") / "realfunds.duckdb"
    import_realfunds(REALFUNDS, path, codes=["007467", "008163", "161725"])
    return path


@needs_real
@pytest.mark.parametrize(
    "funds, start, end",
    [
        (
            ["007467", "008163"],
            "2020-01-02",
            "2025-06-30",
        ),  # 39 monthly dividends between them
        (["161725"], "2018-09-03", "2019-09-20"),  # units converted twice
    ],
)
def test_real_funds(real_store, funds, start, end):
    adjusted, unit = compare(real_store, funds, start, end)
    assert end_value(adjusted) == pytest.approx(end_value(unit), rel=2e-3)
