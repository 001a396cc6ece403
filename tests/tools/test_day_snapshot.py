"""The tools read each settled day's holdings once and share the reading: the daily record, the
holdings record and the stale-price check hold what a walk over the positions finds that day.

A small run holds the hard days: a dividend owed from its ex date, a fund redeemed to nothing with
its cash in transit, a fund held at a stale price, a deposit. A listener after the tools' own walks
the positions of every settled day, one by one, and the run's tables must hold the same figures, to
the last digit.
"""

from __future__ import annotations

import math
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import lumerac
import pandas as pd
import pytest
import quorvex.api
from lumerac.store import create_store
from quorvex.core.events import EVENT
from quorvex.environment import Environment

from quorvex_mod_fund import ledger
from quorvex_mod_fund.tools.backtest import run_strategy
from quorvex_mod_fund.tools.decisions import STALE_ACTION
from quorvex_mod_fund.tools.records import POSITION_COLUMNS

DAYS = pd.to_datetime(
    [
        "2024-01-02",
        "2024-01-03",
        "2024-01-04",
        "2024-01-05",
        "2024-01-08",
        "2024-01-09",
        "2024-01-10",
        "2024-01-11",
    ]
)
#: S publishes on the first two days only: with a stale count of 2 its price is stale from 01-08
STALE_DAYS = 2
STALE_FROM = pd.Timestamp("2024-01-08")


@pytest.fixture
def store(tmp_path: Path) -> Iterator[Path]:
    """D (a dividend ex 01-04, paid 01-09), S (no net value after 01-03) and X."""
    navs = []
    for oid, step in (("D", 0.01), ("S", 0.02), ("X", -0.015)):
        days = DAYS[:2] if oid == "S" else DAYS
        values = [1.0 + step * k for k in range(len(days))]
        navs.append(
            pd.DataFrame(
                {"order_book_id": oid, "datetime": days, "unit_net_value": values}
            )
        )
    status = pd.DataFrame(
        [
            {
                "order_book_id": oid,
                "datetime": day,
                "subscribe_status": "Open",
                "redeem_status": "Open",
            }
            for oid in ("D", "S", "X")
            for day in DAYS
        ]
    )
    path = tmp_path / "funds.duckdb"
    create_store(
        path,
        instruments=pd.DataFrame(
            [
                {"order_book_id": oid, "symbol": oid, "fund_type": "Bond"}
                for oid in ("D", "S", "X")
            ]
        ),
        nav=pd.concat(navs, ignore_index=True),
        transaction_status=status,
        dividend=pd.DataFrame(
            {
                "order_book_id": ["D"],
                "ex_dividend_date": pd.to_datetime(["2024-01-04"]),
                "book_closure_date": pd.to_datetime(["2024-01-03"]),
                "payable_date": pd.to_datetime(["2024-01-09"]),
                "dividend_before_tax": [0.05],
            }
        ),
        trading_dates=DAYS,
    )
    yield path
    lumerac.reset()
    Environment._env = None


class _Walk:
    """Each settled day's figures found by walking the positions one by one."""

    def __init__(self) -> None:
        self.days: list[dict[str, Any]] = []
        self.positions: list[tuple[Any, ...]] = []
        self.stale: list[float] = []

    def __call__(self, event: Any) -> None:
        env = Environment.get_instance()
        day = pd.Timestamp(event.trading_dt).normalize()
        portfolio = env.portfolio
        (account,) = portfolio.accounts.values()
        sums: list[Any] = [0, 0, 0, 0]
        for k, position in enumerate(account.positions.values()):
            assert ledger.keeps_own_cash(position)
            parts = position.value_parts()
            sums = (
                list(parts)
                if k == 0
                else [s + p for s, p in zip(sums, parts, strict=True)]
            )
        cash = float(account.cash)
        self.days.append(
            {
                "date": day,
                "cash": cash,
                "market_value": sums[0],
                "unconfirmed_value": sums[1],
                "cash_in_transit": sums[2],
                "dividends_owed": sums[3],
                "total_value": cash + sums[0] + sums[1] + sums[2] + sums[3],
                "cash_in": portfolio.cash_in,
                "unit_value": portfolio.unit_value,
            }
        )
        valued = account.position_values
        stale = 0.0
        for oid, position in account.positions.items():
            if position.quantity > 0:
                value = valued.get(oid, position.market_value)
                self.positions.append(
                    (day, oid, "Bond", position.quantity, position.last_price, value)
                )
                if oid == "S" and day >= STALE_FROM:
                    stale += value
        self.stale.append(stale / portfolio.total_value if stale else 0.0)


def test_the_shared_reading_holds_what_a_walk_over_the_positions_finds(store):
    walk = _Walk()

    def init(context: Any) -> None:
        Environment.get_instance().event_bus.add_listener(EVENT.POST_SETTLEMENT, walk)

    def handle_bar(context: Any, bar_dict: Any) -> None:
        day = f"{context.now:%m-%d}"
        if day == "01-02":
            for oid in ("D", "S", "X"):
                quorvex.api.subscribe(oid, 20_000)
        elif day == "01-05":
            quorvex.api.redeem("X")  # to nothing; its cash arrives a trading day later
        elif day == "01-08":
            ledger.deposit(5_000.0)

    config = {
        "base": {
            "start_date": "2024-01-02",
            "end_date": "2024-01-11",
            "accounts": {"STOCK": 100_000.0},
        },
        "mod": {"fund": {"fee_ratio": 0.001}},
        "extra": {"store": str(store), "stale_days": STALE_DAYS},
    }
    result = run_strategy({"init": init, "handle_bar": handle_bar}, config)

    expected = pd.DataFrame(walk.days).set_index("date")
    pd.testing.assert_frame_equal(result.daily, expected, check_exact=True)
    daily = result.daily
    # the hard days are there: a dividend owed, cash in transit, units awaiting confirmation,
    # a deposit (the unit value is no longer the total over the starting cash)
    assert (daily["dividends_owed"] > 0).any()
    assert (daily["cash_in_transit"] > 0).any()
    assert (daily["unconfirmed_value"] > 0).any()
    assert daily["cash_in"].iloc[-1] == 105_000.0
    assert not math.isclose(
        daily["unit_value"].iloc[-1], daily["total_value"].iloc[-1] / 100_000.0
    )

    positions = pd.DataFrame(walk.positions, columns=POSITION_COLUMNS)
    pd.testing.assert_frame_equal(result.positions, positions, check_exact=True)
    assert "X" in set(positions["order_book_id"])
    assert positions["order_book_id"].iloc[-1] != "X"  # redeemed to nothing

    share = result.tear_sheet.stale_share
    assert share.tolist() == walk.stale
    assert (share > 0).sum() == (DAYS >= STALE_FROM).sum()
    stale = result.decisions[result.decisions["action"] == STALE_ACTION]
    assert stale["order_book_id"].tolist() == ["S"]
