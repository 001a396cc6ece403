"""The fund-selection example on the demo store and, when the folder is there, on the real funds:
each month's picks are the best Sharpe ratios of the study outside the run (at the previous
trading day) among the funds the run could subscribe to, and no fund is bought before its listing."""

from __future__ import annotations

import datetime as dt
import math
from pathlib import Path
from typing import Any

import lumerac
import pandas as pd
import pytest
import quorvex.api
from lumerac.demo import build_demo_store
from lumerac.realfunds import import_realfunds
from lumerac.store import DataWarning

from quorvex_mod_fund import research
from quorvex_mod_fund.tools.backtest import load_strategy_file, run_strategy

EXAMPLE = Path(__file__).resolve().parents[1] / "examples" / "fund_selection.py"
REALFUNDS = Path(__file__).resolve().parents[2] / "shared" / "realfunds"


def demo(path: Path) -> None:
    build_demo_store(
        path, funds=60, start=dt.date(2015, 1, 1), end=dt.date(2018, 12, 31)
    )


def real(path: Path) -> None:
    # the whole folder: a few funds' accumulated values move as no cash dividend does,
    # and the import names each of them
    with pytest.warns(DataWarning):
        import_realfunds(REALFUNDS, path)


@pytest.mark.parametrize(
    ("build", "start", "end"),
    [
        pytest.param(demo, "2016-01-04", "2018-12-31", id="demo store"),
        pytest.param(
            real,
            "2014-01-02",
            "2025-06-30",
            id="real funds",
            marks=pytest.mark.skipif(
                not (REALFUNDS / "nav_daily.csv").is_file(),
                reason=f"no real fund data at {REALFUNDS}",
            ),
        ),
    ],
)
def test_monthly_picks_are_the_best_sharpe_ratios_of_the_funds_open(
    backtest, build, start, end
):
    store = backtest.folder / "funds.duckdb"
    build(store)
    strategy = load_strategy_file(EXAMPLE)
    chosen = strategy.handle_bar
    months: dict[pd.Timestamp, tuple[list[str], list[str]]] = {}
    parked: dict[pd.Timestamp, tuple[str | None, list[str]]] = {}

    def handle_bar(context: Any, bar_dict: Any) -> None:
        before = context.month
        parking = set(quorvex.api.fund_universe("MoneyMarket", tradable=False))
        open_funds = [f for f in quorvex.api.fund_universe() if f not in parking]
        held = context.parking
        chosen(context, bar_dict)
        if context.month != before:
            months[pd.Timestamp(context.now)] = (open_funds, context.picks)
            open_parking = quorvex.api.fund_universe("MoneyMarket")
            kept = held if held in open_parking else None
            parked[pd.Timestamp(context.now)] = (context.parking, open_parking)
            assert context.parking == (kept or (open_parking or [None])[0])

    strategy.handle_bar = handle_bar
    result = backtest.run(store, strategy, [start, end])

    params = strategy.PARAMS
    study = research.trailing_metrics(
        store,
        pd.Timestamp(start) - pd.Timedelta(days=10),
        end,
        window=params["window"],
        metrics=["sharpe_ratio"],
        min_periods=params["min_periods"],
        every="D",
    ).set_index(["date", "order_book_id"])["sharpe_ratio"]
    by_date = {day: s.droplevel(0) for day, s in study.groupby(level=0)}
    calendar = pd.DatetimeIndex(lumerac.get_trading_dates("1990-01-01", "2999-12-31"))
    picked = 0
    for day, (open_funds, picks) in months.items():
        previous = calendar[calendar.searchsorted(day) - 1]
        ranked = by_date.get(previous, pd.Series(dtype=float)).reindex(open_funds)
        ranked = ranked.dropna()
        ranked = ranked[ranked.map(math.isfinite)].sort_values(
            ascending=False, kind="stable"
        )
        assert picks == ranked.index[: params["top"]].tolist(), day
        picked += len(picks)
    assert len(months) >= 30 and picked >= 5 * len(months) - 10

    listed = {
        f.order_book_id: pd.Timestamp(f.listed_date)
        for f in result.env.data_proxy.all_instruments()
    }
    bought = result.trades[result.trades["side"].astype(str).str.contains("BUY")]
    assert len(bought) > 0
    for fund, day in zip(bought["order_book_id"], bought["datetime"], strict=True):
        assert listed[fund] <= pd.Timestamp(day), fund
    # nothing is asked for that the fund cannot take: a top-up under a whole lot or the lower limit
    orders = result.orders_frame
    rejected = orders[orders["status"].astype(str).str.contains("REJECT")]
    assert not rejected["message"].str.contains("最小份额|下限").any()
    # (a remainder of a top-up paid in parts may fall under it later: the rebalancer leaves it)
    asked = result.decisions[
        pd.to_datetime(result.decisions["date"]).isin(pd.DatetimeIndex(list(months)))
    ]
    assert "below the lower limit" not in set(asked["reason"])
    # the parking fund is one publishing and open on the day (none when none is)
    for day, (parking, open_parking) in parked.items():
        assert (parking in open_parking) if open_parking else parking is None, day


PLAN = Path(__file__).resolve().parents[1] / "examples" / "monthly_plan.py"


def test_the_monthly_plan_chooses_its_funds_point_in_time(tmp_path):
    """A fund that will be de-listed is chosen while it publishes, and replaced when it stops:
    the plan never looks at a de-listing date still to come."""
    store = tmp_path / "demo.duckdb"
    build_demo_store(
        store, funds=40, start=dt.date(2015, 1, 1), end=dt.date(2024, 12, 31)
    )
    lumerac.init(store)
    funds = lumerac.fund.all_instruments()
    records = lumerac.fund.instruments(funds["order_book_id"])
    leaving = next(
        r for r in records if r.fund_type == "Equity" and r.de_listed_date is not None
    )
    strategy = load_strategy_file(PLAN)
    strategy.PREFERRED = {"Equity": leaving.order_book_id}
    chosen = strategy.handle_bar
    plans: dict[pd.Timestamp, str] = {}
    listed: dict[pd.Timestamp, set[str]] = {}

    def handle_bar(context: Any, bar_dict: Any) -> None:
        before = context.month
        chosen(context, bar_dict)
        if context.month != before:  # the plan's choices are made once a month
            day = pd.Timestamp(context.now).normalize()
            plans[day] = context.plan["Equity"]
            listed[day] = set(quorvex.api.fund_universe("Equity", tradable=False))

    strategy.handle_bar = handle_bar
    start = pd.Timestamp(leaving.listed_date) + pd.Timedelta(days=40)
    end = pd.Timestamp(leaving.de_listed_date) + pd.Timedelta(days=90)
    config = {
        "base": {
            "start_date": start.date().isoformat(),
            "end_date": end.date().isoformat(),
            "accounts": {"STOCK": 100_000.0},
        },
        "extra": {"store": str(store)},
    }
    run_strategy(strategy, config)
    days = sorted(plans)
    assert plans[days[0]] == leaving.order_book_id
    assert plans[days[-1]] != leaving.order_book_id
    for day in days:  # what is chosen is listed and publishing on the day
        assert plans[day] in listed[day], day
