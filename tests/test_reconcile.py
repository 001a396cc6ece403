"""Confirmations set against a ticket and applied to the holdings.

The ticket: 10,000 into E1 on Friday 2024-01-05 (``tests/ticket_store.py``), priced at that day's net
value 1.30 with E1's 0.15% subscription fee: the most 0.01 units within 10,000 are 7680.78 (9985.01 of
units and 14.98 of fee, 9999.99 in all), confirmed on Monday 2024-01-08.
"""

from __future__ import annotations

import datetime as dt
import re
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import lumerac
import pytest
import quorvex.api
from quorvex.environment import Environment

from quorvex_mod_fund.tools.day_run import plain_strategy
from quorvex_mod_fund.tools.holdings import holdings_text, parse_holdings, read_holdings
from quorvex_mod_fund.tools.reconcile import (
    parse_confirmations,
    reconcile,
    reconcile_main,
)
from quorvex_mod_fund.tools.ticket import make_ticket

from .ticket_store import DAY, build_store

HEADER = "order_id,order_book_id,side,units,price,fee,trade_date\n"


@pytest.fixture(scope="module")
def store(tmp_path_factory: pytest.TempPathFactory) -> Path:
    return build_store(tmp_path_factory.mktemp("reconcile") / "funds.duckdb")


@pytest.fixture(autouse=True)
def clean_run() -> Iterator[None]:
    yield
    lumerac.reset()
    Environment._env = None


@pytest.fixture
def ticket_holdings(store: Path, tmp_path: Path) -> Path:
    def handle_bar(context: Any, bar_dict: Any) -> None:
        quorvex.api.subscribe("E1", 10_000.0)

    start = parse_holdings("kind,amount\ncash,20000\n", DAY)
    made = make_ticket(
        plain_strategy(handle_bar=handle_bar),
        start,
        DAY,
        store=store,
        mod_config={"fee_model": "schedule"},
    )
    path = tmp_path / "holdings.csv"
    path.write_text(holdings_text(made.holdings))
    return path


CASES = [
    pytest.param(
        "20240105-1,E1,subscribe,7680.78,1.30,14.98,2024-01-05",
        "confirmed",
        "",
        "",
        20_000 - 9999.994,
        id="matches to the cent",
    ),
    pytest.param(
        "20240105-1,E1,subscribe,7680.78,1.30,119.82,2024-01-05",
        "confirmed",
        "fee 119.82 against 14.98; cash 10104.83 against 9999.99",
        "a fee tier or a discount",
        20_000 - 10_104.834,
        id="a fee tier",
    ),
    pytest.param(
        "20240105-1,E1,subscribe,7600.13,1.30,119.82,2024-01-05",
        "confirmed",
        "units 7600.13 against 7680.78; fee 119.82 against 14.98",
        "a fee tier or a discount",
        20_000 - 9999.989,
        id="a fee tier taking units, the amount all used",
    ),
    pytest.param(
        ",E1,subscribe,7988.01,1.25,14.98,2024-01-05",
        "confirmed",
        "net value 1.25 against 1.3; units 7988.01 against 7680.78",
        "the net value of 2024-01-04",
        20_000 - 9999.9925,
        id="the net value of the day before, matched by fund, side and day",
    ),
    pytest.param(
        "20240105-1,E1,subscribe,4000,1.30,7.80,2024-01-05",
        "confirmed",
        "units 4000.00 against 7680.78; fee 7.80 against 14.98; cash 5207.80 against 9999.99",
        "a partial confirmation",
        20_000 - 5207.8,
        id="a partial confirmation",
    ),
]


@pytest.mark.parametrize(
    ("confirmation", "status", "differences", "cause", "cash"), CASES
)
def test_a_confirmation_is_set_against_its_order_and_applied(
    store, ticket_holdings, confirmation, status, differences, cause, cash
):
    done = reconcile(
        read_holdings(ticket_holdings),
        parse_confirmations(HEADER + confirmation),
        store=store,
    )
    [row] = done.report.to_dict(orient="records")
    assert (row["status"], row["differences"], row["likely_cause"]) == (
        status,
        differences,
        cause,
    )
    assert done.holdings.cash == pytest.approx(cash, abs=1e-6)
    [lot] = done.holdings.lots
    assert (lot["order_book_id"], lot["trade_date"], lot["date"]) == (
        "E1",
        DAY,
        dt.date(2024, 1, 8),
    )
    assert done.holdings.orders == [] and done.holdings.unmatched == []


def test_a_confirmation_for_an_order_never_placed_is_kept_not_applied(
    store, ticket_holdings
):
    done = reconcile(
        read_holdings(ticket_holdings),
        parse_confirmations(HEADER + ",B1,subscribe,1000,1.00,0.80,2024-01-05"),
        store=store,
    )
    assert list(done.report["status"]) == ["not confirmed", "unmatched"]
    assert done.holdings.cash == 20_000.0 and done.holdings.lots == []
    [kept] = done.holdings.unmatched
    assert (kept["order_book_id"], kept["units"], kept["fee"]) == ("B1", 1000.0, 0.8)
    [order] = done.holdings.orders  # the E1 order still awaits its confirmation
    assert order["order_id"] == "20240105-1"
    again = parse_holdings(holdings_text(done.holdings))
    assert again.unmatched[0]["order_book_id"] == "B1" and again.ticket_day == DAY


def test_the_command_prints_the_comparison_and_writes_the_new_holdings(
    store, ticket_holdings, tmp_path, capsys
):
    confirmations = tmp_path / "confirmations.csv"
    confirmations.write_text(
        HEADER + "20240105-1,E1,subscribe,7680.78,1.30,119.82,2024-01-05\n"
    )
    out = tmp_path / "new"
    argv = [
        "--holdings",
        str(ticket_holdings),
        "--confirmations",
        str(confirmations),
        "--store",
        str(store),
        "--output",
        str(out),
    ]
    assert reconcile_main(argv) == 0
    assert capsys.readouterr().out == (
        "20240105-1 E1 subscribe confirmed: 7680.78 units at 1.3 fee 119.82\n"
        "    differs: fee 119.82 against 14.98; cash 10104.83 against 9999.99\n"
        "    likely cause: a fee tier or a discount\n"
        "1 confirmed, 1 flagged, 0 not confirmed, 0 unmatched\n"
        "new holdings written to {}\n".format(out / "holdings.csv")
    )
    assert sorted(p.name for p in out.iterdir()) == [
        "holdings.csv",
        "manifest.json",
        "reconcile.csv",
    ]
    assert read_holdings(out / "holdings.csv").lots[0]["units"] == 7680.78


BAD = [
    (
        "20240105-1,E1,buy,100,1.30,0.2,2024-01-05",
        "confirmations.csv line 2 (fund 'E1'), column side: 'buy' is neither subscribe nor redeem",
    ),
    (
        "20240105-1,E1,subscribe,-100,1.30,0.2,2024-01-05",
        "confirmations.csv line 2 (fund 'E1'), column units: '-100' is negative",
    ),
    (
        "20240105-1,E1,subscribe,100,0,0.2,2024-01-05",
        "confirmations.csv line 2 (fund 'E1'), column price: '0' is not above 0",
    ),
    (
        "20240105-1,E1,subscribe,100,1.30,,2024-01-05",
        "confirmations.csv line 2 (fund 'E1'): column fee is empty",
    ),
    (
        "20240105-1,E1,subscribe,100,1.30,0.2,2024-01-05,x",
        "confirmations.csv line 2: 8 fields, but the header names 7",
    ),
    (
        "20240105-1,E1,subscribe,100,1.30,0.2,05/01/2024",
        "confirmations.csv line 2 (fund 'E1'), column trade_date: '05/01/2024' is not a date (YYYY-MM-DD)",
    ),
]


@pytest.mark.parametrize(("row", "message"), BAD)
def test_a_bad_confirmations_file_is_one_error_and_nothing_is_written(
    store, ticket_holdings, tmp_path, capsys, row, message
):
    confirmations = tmp_path / "confirmations.csv"
    confirmations.write_text(HEADER + row + "\n")
    out = tmp_path / "new"
    argv = [
        "--holdings",
        str(ticket_holdings),
        "--confirmations",
        str(confirmations),
        "--store",
        str(store),
        "--output",
        str(out),
    ]
    assert reconcile_main(argv) == 1
    assert capsys.readouterr().err == "error: {}\n".format(message)
    assert not out.exists()


def test_bad_holdings_to_reconcile_are_one_error_and_nothing_is_written(
    store, tmp_path, capsys
):
    holdings = tmp_path / "holdings.csv"
    holdings.write_text(
        "kind,order_book_id,units,amount,trade_date,date\ncash,,,20000,,\n"
        "lot,E1,100,-5,2023-01-02,2023-01-03\n"
    )
    confirmations = tmp_path / "confirmations.csv"
    confirmations.write_text(HEADER)
    out = tmp_path / "new"
    argv = [
        "--holdings",
        str(holdings),
        "--confirmations",
        str(confirmations),
        "--store",
        str(store),
        "--output",
        str(out),
    ]
    assert reconcile_main(argv) == 1
    assert capsys.readouterr().err == (
        "error: holdings.csv line 3 (lot of fund 'E1'), column amount: '-5' is negative\n"
    )
    assert not out.exists()


def test_a_day_is_needed(store):
    with pytest.raises(
        ValueError,
        match=re.escape(
            "holdings.csv: no ticket day (a 'ticket' line), and the confirmations are not all of one day"
        ),
    ):
        reconcile(parse_holdings("kind,amount\ncash,1\n"), [], store=store)


@pytest.mark.parametrize(
    ("cash_date", "differences", "cause", "due"),
    [
        ("", "", "", dt.date(2024, 1, 10)),
        (
            "2024-01-11",
            "cash day 2024-01-11 against 2024-01-10",
            "a cash day other than the fund's usual",
            dt.date(2024, 1, 11),
        ),
    ],
    ids=["to the cent", "cash a day later than the fund's usual"],
)
def test_a_redemption_confirmed_takes_the_oldest_lots(
    store, tmp_path, cash_date, differences, cause, due
):
    def handle_bar(context: Any, bar_dict: Any) -> None:
        quorvex.api.redeem("E1", 1000.0)

    start = parse_holdings(
        "kind,order_book_id,units,amount,trade_date,date\ncash,,,0,,\n"
        "lot,E1,400,480,2022-12-20,2022-12-29\n"  # 372 days held: 0.25%
        "lot,E1,300,360,2023-01-05,2023-01-06\n"  # 364 days: 0.5%
        "lot,E1,500,600,2023-12-28,2023-12-29\n",  # 7 days: 0.5%, 300 of its units taken
        DAY,
    )
    made = make_ticket(
        plain_strategy(handle_bar=handle_bar),
        start,
        DAY,
        store=store,
        mod_config={"fee_model": "schedule"},
    )
    # at Friday's 1.30: 1.30 x (400 x 0.25% + 300 x 0.5% + 300 x 0.5%) = 5.20; 1300 - 5.20 = 1294.80
    confirmation = "20240105-1,E1,redeem,1000,1.30,5.20,2024-01-05," + cash_date
    done = reconcile(
        parse_holdings(holdings_text(made.holdings)),
        parse_confirmations(HEADER.replace("\n", ",cash_date\n") + confirmation),
        store=store,
    )
    [row] = done.report.to_dict(orient="records")
    assert (row["status"], row["differences"], row["likely_cause"]) == (
        "confirmed",
        differences,
        cause,
    )
    assert row["expected_cash"] == pytest.approx(1294.80, abs=1e-9)
    assert row["expected_cash_date"] == dt.date(2024, 1, 10)
    [lot] = done.holdings.lots
    assert (lot["units"], lot["amount"], lot["trade_date"]) == pytest.approx(
        (200.0, 240.0, dt.date(2023, 12, 28))
    )
    [transit] = done.holdings.transit
    assert (transit["amount"], transit["date"]) == (pytest.approx(1294.80), due)


def test_without_a_store_reconcile_is_one_error_line(
    ticket_holdings, tmp_path, capsys, monkeypatch
):
    monkeypatch.delenv("LUMERAC_STORE", raising=False)
    confirmations = tmp_path / "confirmations.csv"
    confirmations.write_text(HEADER)
    argv = ["--holdings", str(ticket_holdings), "--confirmations", str(confirmations)]
    assert reconcile_main(argv) == 1
    assert capsys.readouterr().err == (
        "error: no data store: give --store FILE (or set LUMERAC_STORE)\n"
    )


def test_funds_no_longer_held_keep_their_totals_and_a_new_subscription_carries_them_on(
    store, tmp_path
):
    # E1 and B1 were held once and sold out: only their totals are left; the ticket subscribes
    # 10,000 into E1 again (9985.01 of units and 14.98 of fee)
    totals = {"cash_in": 5000.0, "cash_out": 5100.0, "fees_paid": 7.5}
    lines = ["kind,order_book_id,amount,key,value", "cash,,20000,,"]
    lines += [
        f"fund,{fund},,{key},{value}"
        for fund in ("B1", "E1")
        for key, value in totals.items()
    ]

    def handle_bar(context: Any, bar_dict: Any) -> None:
        quorvex.api.subscribe("E1", 10_000.0)

    made = make_ticket(
        plain_strategy(handle_bar=handle_bar),
        parse_holdings("\n".join(lines) + "\n", DAY),
        DAY,
        store=store,
        mod_config={"fee_model": "schedule"},
    )
    assert made.holdings.funds["E1"] == made.holdings.funds["B1"] == totals  # as given
    done = reconcile(
        parse_holdings(holdings_text(made.holdings)),
        parse_confirmations(
            HEADER + "20240105-1,E1,subscribe,7680.78,1.30,14.98,2024-01-05"
        ),
        store=store,
    )
    assert list(done.holdings.funds) == [
        "E1",
        "B1",
    ]  # held first, then those no longer held
    assert {key: done.holdings.funds["B1"][key] for key in totals} == totals
    again = done.holdings.funds["E1"]
    assert (again["cash_in"], again["cash_out"], again["fees_paid"]) == pytest.approx(
        (5000.0 + 9999.994, 5100.0, 7.5 + 14.98), abs=1e-6
    )
    [lot] = done.holdings.lots
    assert (lot["order_book_id"], lot["units"]) == ("E1", 7680.78)
