"""Backtests on real public fund data, checked against the published figures read straight from the files.

The data lives beside the repository (``shared/realfunds``); without it these tests are skipped.
"""

from __future__ import annotations

import csv
import math
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import lumerac
import lumerac.fund
import pandas as pd
import pytest
import quorvex.api
from lumerac.realfunds import import_realfunds
from lumerac.share.errors import BadRequest
from quorvex.environment import Environment

from quorvex_mod_fund.tools.backtest import RunResult, run_file, run_strategy

REALFUNDS = Path(__file__).resolve().parents[2] / "shared" / "realfunds"
EXAMPLE = Path(__file__).resolve().parents[1] / "examples" / "real_funds.py"
CODES = ["007467", "008163", "161725", "000198"]
CASH = 100_000.0
FEE = 0.0015

pytestmark = pytest.mark.skipif(
    not (REALFUNDS / "nav_daily.csv").is_file(),
    reason=f"no real fund data at {REALFUNDS}",
)


def read_rows(name: str) -> list[dict[str, str]]:
    """The rows of one of the published files that concern our funds."""
    with open(REALFUNDS / name, encoding="utf-8", newline="") as handle:
        return [row for row in csv.DictReader(handle) if row["fund_code"] in CODES]


@pytest.fixture(scope="module")
def published() -> dict[str, Any]:
    """Net values by (fund, day), dividends and splits by fund, money-market income by day."""
    nav: dict[tuple[str, str], float] = {}
    for row in read_rows("nav_daily.csv"):
        nav.setdefault((row["fund_code"], row["date"]), float(row["unit_nav"]))
    dividends: dict[str, list[tuple[str, float]]] = {}
    for row in read_rows("dividends.csv"):
        dividends.setdefault(row["fund_code"], []).append(
            (row["ex_date"], float(row["cash_per_unit"]))
        )
    splits: dict[str, list[tuple[str, float]]] = {}
    for row in read_rows("splits.csv"):
        splits.setdefault(row["fund_code"], []).append(
            (row["date"], float(row["split_ratio"]))
        )
    income = {
        row["date"]: float(row["daily_profit_per_10k"])
        for row in read_rows("mmf_daily.csv")
        if row["fund_code"] == "000198"
    }
    return {"nav": nav, "dividends": dividends, "splits": splits, "income": income}


@pytest.fixture(scope="module")
def store(tmp_path_factory: pytest.TempPathFactory) -> Path:
    path = tmp_path_factory.mktemp("realfunds") / "realfunds.duckdb"
    import_realfunds(REALFUNDS, path, codes=CODES)
    return path


@pytest.fixture(autouse=True)
def clean_run() -> Iterator[None]:
    yield
    lumerac.reset()
    Environment._env = None


def config(store: Path, start: str, end: str, **fund: Any) -> dict[str, Any]:
    return {
        "base": {"start_date": start, "end_date": end, "accounts": {"STOCK": CASH}},
        "mod": {"fund": {"fee_ratio": FEE, **fund}},
        "extra": {"store": str(store)},
    }


def money(value: float) -> Any:
    return pytest.approx(value, abs=0.005)


def bought(result: RunResult, fund: str) -> tuple[str, float, float]:
    """(day, price, units) of the fund's one subscription."""
    trade = result.trades.loc[result.trades["order_book_id"] == fund].iloc[0]
    return f"{trade['datetime']:%Y-%m-%d}", trade["price"], trade["quantity"]


def test_monthly_dividends_of_a_year_held(store, published):
    result = run_file(EXAMPLE, config(store, "2024-01-02", "2024-12-31"))

    budget = CASH * 0.99 / 3
    # 161725 publishes nothing in 2024: its share stays in cash
    assert set(result.portfolio.positions) == {"007467", "008163"}
    cash = CASH
    dividends = 0.0
    value = 0.0
    for fund in ("007467", "008163"):
        day, price, units = bought(result, fund)
        assert day == "2024-01-02"
        assert price == published["nav"][(fund, day)]
        # the most units, to 0.01, whose cost with the fee stays within the budget; the example charges
        # each fund's schedule, and these funds (no schedule published) pay the open-end default, 0.15%
        # under 1 million, to the cent
        assert units == pytest.approx(
            math.floor(budget / (price * (1 + FEE)) * 100) / 100
        )
        cash -= units * price + math.floor(units * price * FEE * 100 + 0.5) / 100
        cash_per_unit = sum(
            c
            for ex, c in published["dividends"][fund]
            if "2024-01-02" < ex <= "2024-12-31"
        )
        dividends += units * cash_per_unit
        value += units * published["nav"][(fund, "2024-12-31")]
    assert result.portfolio.dividends_received == money(dividends)
    assert result.portfolio.cash == money(cash + dividends)
    assert result.daily["total_value"].iloc[-1] == money(cash + dividends + value)


def test_units_converted_twice(store, published):
    # before 007467's first net value (2019-07-15), so 161725 is the only fund bought
    result = run_file(EXAMPLE, config(store, "2018-09-03", "2019-07-12"))

    day, price, units = bought(result, "161725")
    assert price == published["nav"][("161725", day)]
    ratios = [r for d, r in published["splits"]["161725"] if day < d <= "2019-07-12"]
    assert len(ratios) == 2
    held = units * math.prod(ratios)
    assert result.portfolio.positions["161725"].quantity == pytest.approx(
        held, rel=1e-12
    )
    last_nav = published["nav"][("161725", "2019-07-12")]
    assert result.daily["market_value"].iloc[-1] == money(held * last_nav)
    # from its ex day each conversion multiplies the units, against a net value already converted
    values = result.daily["market_value"]
    for ex_day, ratio in published["splits"]["161725"]:
        if ex_day <= "2019-07-12":
            units *= ratio
            nav = published["nav"][("161725", ex_day)]
            assert values.loc[pd.Timestamp(ex_day)] == money(units * nav)


def test_money_market_income_of_two_months(store, published, monkeypatch):
    # The money-market funds come with no trading status in this data, and the day-bar store refuses a
    # fund whose status query answers nothing. Answering "bad request" instead makes the store use the
    # net values alone, as it does for a data service that does not serve status.
    status = lumerac.fund.get_transaction_status

    def status_or_refusal(order_book_id, **window):
        frame = status(order_book_id, **window)
        if frame is None:
            raise BadRequest(f"no trading status of {order_book_id}")
        return frame

    monkeypatch.setattr(lumerac.fund, "get_transaction_status", status_or_refusal)

    def handle_bar(context, bar_dict):
        if not context.portfolio.positions:
            quorvex.api.subscribe("000198", 10_000)

    result = run_strategy(
        {"handle_bar": handle_bar},
        config(store, "2025-05-06", "2025-06-30", fee_ratio=0.0),
    )

    day, price, units = bought(result, "000198")
    assert (day, price, units) == ("2025-05-06", 1.0, 10_000.0)
    # every calendar day's published income after the day of purchase, weekends and holidays included
    growth = math.prod(
        1 + profit / 10_000
        for date, profit in published["income"].items()
        if "2025-05-06" < date <= "2025-06-30"
    )
    assert result.portfolio.positions["000198"].quantity == money(10_000 * growth)
    assert result.daily["total_value"].iloc[-1] == money(
        CASH - 10_000 + 10_000 * growth
    )


@pytest.mark.parametrize(
    ("fund", "start", "end", "derived"),
    [
        (
            "070032",
            "2014-12-01",
            "2015-12-31",
            3,
        ),  # three dividends in 2015, none on file
        ("486001", "2013-08-01", "2017-07-25", 5),
    ],
)
def test_dividends_the_files_do_not_record_follow_the_accumulated_value(
    tmp_path, fund, start, end, derived
):
    store = tmp_path / "derived.duckdb"
    import_realfunds(REALFUNDS, store, codes=[fund])
    lumerac.init(store)
    found = lumerac.fund.get_dividend(fund)
    assert len(found) == derived
    lumerac.reset()
    acc: dict[str, float] = {}
    with open(REALFUNDS / "nav_daily.csv", encoding="utf-8", newline="") as handle:
        for row in csv.DictReader(handle):
            if row["fund_code"] == fund and start <= row["date"] <= end:
                acc[row["date"]] = float(row["acc_nav"])

    def handle_bar(context, bar_dict):
        if not context.portfolio.positions:
            quorvex.api.subscribe(fund, 10_000)

    result = run_strategy(
        {"handle_bar": handle_bar}, config(store, start, end, fee_ratio=0.0)
    )
    day, price, units = bought(result, fund)
    last = max(acc)
    # unit values with the cash dividends paid: the units times the accumulated value's growth,
    # within the rounding of the published values (3 decimals: half a unit of the last digit of
    # each of the two numbers the gap is read from, at each dividend and at both ends)
    grown = units * (price + acc[last] - acc[day])
    received = result.portfolio.dividends_received
    assert received == money(units * found["dividend_before_tax"].sum())
    held = result.daily["market_value"].iloc[-1] + received
    assert held == pytest.approx(grown, abs=units * 0.001 * (derived + 1))


TYPES = Path(__file__).resolve().parents[1] / "examples" / "realfunds_types.csv"


@pytest.mark.parametrize(
    ("types", "fund", "fund_type", "delays"),
    [
        (TYPES, "270042", "QDII", (2, 7)),  # priced off foreign markets: paid in a week
        (
            None,
            "270042",
            "Unknown",
            (1, 3),
        ),  # the files alone do not say: as an equity fund
        (TYPES, "161725", "Index", (1, 3)),
        (
            None,
            "000198",
            "MoneyMarket",
            (1, 1),
        ),  # a money-market series, whatever the file
    ],
)
def test_real_funds_settle_by_their_type(tmp_path, types, fund, fund_type, delays):
    from quorvex_mod_fund.data import get_instruments

    store = tmp_path / "typed.duckdb"
    import_realfunds(REALFUNDS, store, codes=[fund], types=types)
    lumerac.init(store)
    (instrument,) = get_instruments([fund])
    assert instrument.fund_type == fund_type
    assert (instrument.confirm_days, instrument.redemption_cash_days) == delays
