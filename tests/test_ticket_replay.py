"""Ticket and reconcile day after day reproduce the backtest's ledger byte for byte.

Each trading day the ticket runs the strategy on the holdings of the day before, its holdings file is
written and read back, the day's confirmations are the backtest's own trades of that day, and the
reconciled holdings, written and read back, must hold exactly what the backtest's account holds at that
day's close: every lot (units, cost, dates), units awaiting confirmation, cash, cash in transit,
dividends due, and each fund's fees, dividends and totals, to the last bit of every float. Realistic
settlement: units confirmed and redemption cash paid on the funds' own later days.
"""

from __future__ import annotations

import datetime as dt
import difflib
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import lumerac
import pytest
from lumerac.demo import build_demo_store
from quorvex.const import ORDER_STATUS, SIDE
from quorvex.core.events import EVENT
from quorvex.environment import Environment
from quorvex.run.engine import load_strategy_file, run_strategy

from quorvex_mod_fund.tools.account_bridge import holdings_from
from quorvex_mod_fund.tools.holdings import (
    Holdings,
    holdings_text,
    ledger_text,
    parse_holdings,
)
from quorvex_mod_fund.tools.reconcile import reconcile
from quorvex_mod_fund.tools.ticket import make_ticket

EXAMPLES = Path(__file__).resolve().parents[1] / "examples"
DAYS = 250
START = "2023-06-01"
CASH = 100_000.0


@pytest.fixture(scope="module")
def store(tmp_path_factory: pytest.TempPathFactory) -> Path:
    path = tmp_path_factory.mktemp("replay") / "demo.duckdb"
    build_demo_store(
        path
    )  # the demo store: the plan's bond fund pays monthly dividends
    return path


@pytest.fixture(autouse=True)
def clean_run() -> Iterator[None]:
    yield
    lumerac.reset()
    Environment._env = None


def backtest(
    path: Path, store: Path
) -> tuple[dict[dt.date, str], dict[dt.date, list[dict[str, Any]]]]:
    """The ledger at each day's close, and each day's trades as confirmations."""
    lumerac.keep_open(str(store))
    calendar = [d.date() for d in lumerac.get_trading_dates(START, "2024-12-31")]
    end = calendar[DAYS - 1]
    module = load_strategy_file(path)
    init = getattr(module, "init", None)
    ledgers: dict[dt.date, str] = {}
    trades: dict[dt.date, list[dict[str, Any]]] = {}

    def wrapped(context: Any) -> None:
        env = Environment.get_instance()

        def settled(event: Any) -> None:
            day = env.trading_dt.date()
            following = env.data_proxy.get_next_trading_date(day, 1).date()
            ledgers[day] = ledger_text(
                holdings_from(env.portfolio.stock_account, following)
            )

        def traded(event: Any) -> None:
            trade = event.trade
            trades.setdefault(env.trading_dt.date(), []).append(
                {
                    "order_book_id": trade.order_book_id,
                    "side": "subscribe" if trade.side == SIDE.BUY else "redeem",
                    "units": trade.last_quantity,
                    "price": trade.last_price,
                    "fee": trade.transaction_cost,
                    "trade_date": env.trading_dt.date(),
                }
            )

        placed: list[Any] = []
        refused_at_once: set[int] = set()

        def refusals(
            event: Any,
        ) -> None:  # orders refused at matching: confirmed as 0 units
            day = env.trading_dt.date()
            for order in placed:
                if (
                    order.status == ORDER_STATUS.REJECTED
                    and id(order) not in refused_at_once
                ):
                    trades.setdefault(day, []).append(
                        {
                            "order_book_id": order.order_book_id,
                            "side": "subscribe" if order.side == SIDE.BUY else "redeem",
                            "units": 0.0,
                            "trade_date": day,
                        }
                    )
            placed.clear()

        env.event_bus.add_listener(
            EVENT.ORDER_PENDING_NEW, lambda e: placed.append(e.order)
        )
        env.event_bus.add_listener(
            EVENT.ORDER_CREATION_REJECT, lambda e: refused_at_once.add(id(e.order))
        )
        env.event_bus.add_listener(EVENT.AFTER_TRADING, refusals)
        env.event_bus.add_listener(EVENT.POST_SETTLEMENT, settled)
        env.event_bus.add_listener(EVENT.TRADE, traded)
        if init is not None:
            init(context)

    module.init = wrapped
    run_strategy(
        module,
        {
            "base": {
                "start_date": START,
                "end_date": end.isoformat(),
                "accounts": {"STOCK": CASH},
            },
            "extra": {"store": str(store), "show_progress": False},
        },
    )
    return ledgers, trades


@pytest.mark.parametrize("example", ["monthly_plan.py", "fund_selection.py"])
def test_ticket_and_reconcile_day_after_day_reproduce_the_backtest(store, example):
    path = EXAMPLES / example
    ledgers, trades = backtest(path, store)
    assert len(ledgers) == DAYS
    holdings = Holdings(cash=CASH)
    sides = set()
    refused = 0
    for day, expected in ledgers.items():
        made = make_ticket(path, holdings, day, store=store)
        to_reconcile = parse_holdings(holdings_text(made.holdings), day)
        done = reconcile(to_reconcile, trades.get(day, []), store=store)
        assert set(done.report["status"]) <= {"confirmed", "refused"}, day
        refused += int((done.report["status"] == "refused").sum())
        assert (done.report["differences"] == "").all(), done.report.to_string()
        holdings = parse_holdings(holdings_text(done.holdings))
        got = ledger_text(holdings)
        assert got == expected, "\n".join(
            difflib.unified_diff(
                expected.splitlines(), got.splitlines(), str(day), "replay", lineterm=""
            )
        )
        sides.update(done.report["side"])
    # the period exercises what the ledger holds: every kind of fact on some day, both sides,
    # dividends, money-market income
    kinds = {
        line.split(",", 1)[0] for text in ledgers.values() for line in text.splitlines()
    }
    assert kinds >= {"cash", "lot", "transit", "dividend", "fund"}
    assert ("earning" in kinds, "awaiting" in kinds) == {
        "monthly_plan.py": (True, False),
        "fund_selection.py": (False, True),
    }[example]
    # (the selection parks nothing while five funds rank)
    assert sides == {"subscribe", "redeem"}
    totals = holdings.funds.values()
    assert sum(t.get("dividends_received", 0.0) for t in totals) > 0
    income = sum(t.get("accrued_income", 0.0) for t in totals)
    assert (income > 0) == (example == "monthly_plan.py")
    # orders the funds refused on the day (a status changed overnight) are confirmed as refused
    assert refused == {"monthly_plan.py": 0, "fund_selection.py": 3}[example]
