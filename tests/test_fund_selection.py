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
from quorvex.run.engine import load_strategy_file

from quorvex_mod_fund import research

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

    def handle_bar(context: Any, bar_dict: Any) -> None:
        before = context.month
        parking = set(quorvex.api.fund_universe("MoneyMarket"))
        open_funds = [f for f in quorvex.api.fund_universe() if f not in parking]
        chosen(context, bar_dict)
        if context.month != before:
            months[pd.Timestamp(context.now)] = (open_funds, context.picks)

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
