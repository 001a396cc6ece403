"""Today's ticket on hand-made holdings: each case's lines worked out by hand.

The store is ``tests/ticket_store.py``'s; the ticket's day is Friday 2024-01-05, the last published net
values Thursday's (E1 1.25, B1 1.00, MM 1, SUS and LOW as listed there). Fees follow each fund's schedule
(the type's default): E1 subscriptions 0.15%, redemptions by lot 1.5% under 7 days, 0.5% under a year,
0.25% under two years; B1 subscriptions 0.08%; MM nothing.
"""

from __future__ import annotations

import datetime as dt
import json
import math
import re
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import lumerac
import pytest
import quorvex.api
from quorvex.environment import Environment

from quorvex_mod_fund.tools.day_run import plain_strategy
from quorvex_mod_fund.tools.holdings import (
    HoldingsError,
    holdings_text,
    parse_holdings,
    read_holdings,
)
from quorvex_mod_fund.tools.ticket import make_ticket, ticket, ticket_main
from quorvex_mod_fund.tools.ticket_output import console_text

from .ticket_store import DAY, build_store

SCHEDULE = {"fee_model": "schedule"}
HEADER = "kind,order_book_id,units,amount,trade_date,date\n"


@pytest.fixture(scope="module")
def store(tmp_path_factory: pytest.TempPathFactory) -> Path:
    return build_store(tmp_path_factory.mktemp("ticket") / "funds.duckdb")


@pytest.fixture(autouse=True)
def clean_run() -> Iterator[None]:
    yield
    lumerac.reset()
    Environment._env = None


def placing(*calls: tuple[Any, ...]) -> Any:
    """A strategy that makes ``calls`` (api function name, arguments) on its day."""

    def handle_bar(context: Any, bar_dict: Any) -> None:
        for name, *args in calls:
            getattr(quorvex.api, name)(*args)

    return plain_strategy(handle_bar=handle_bar)


def holdings(*rows: str, cash: float = 100_000.0) -> Any:
    return parse_holdings(
        HEADER + "cash,,,{},,\n".format(cash) + "".join(r + "\n" for r in rows), DAY
    )


def line(**fields: Any) -> dict[str, Any]:
    return fields


E1_LOTS = (
    "lot,E1,400,480,2022-12-20,2022-12-29",  # 372 days on 01-05: a year or longer, 0.25%
    "lot,E1,300,360,2023-01-05,2023-01-06",  # 364 days: 7 days to a year, 0.5%
    "lot,E1,500,600,2023-12-28,2023-12-29",  # 7 days: 7 days to a year, 0.5%
    "lot,E1,200,240,2023-12-29,2023-12-30",  # 6 days: under 7 days, 1.5%
)

CASES = [
    pytest.param(
        holdings(*E1_LOTS),
        [("redeem", "E1", 1400.0)],
        # 1.25 x (400 x 0.25% + 300 x 0.5% + 500 x 0.5% + 200 x 1.5%) = 1.25 x 8 = 10.00;
        # cash 1400 x 1.25 - 10 = 1740.00, three trading days later (Mon, Tue, Wed)
        [
            line(
                side="redeem",
                units=1400.0,
                expected_fee=10.00,
                expected_cash=1740.00,
                confirmation_date=DAY,
                cash_date=dt.date(2024, 1, 10),
                action="place",
                bands=[
                    "a year or longer",
                    "7 days to a year",
                    "7 days to a year",
                    "under 7 days",
                ],
            )
        ],
        id="lots on either side of 7 days and a year",
    ),
    pytest.param(
        holdings(E1_LOTS[0], "awaiting,E1,,500,2024-01-04,2024-01-08"),
        [("redeem", "E1")],
        # only the confirmed lot is redeemable: 400 x 1.25 x 0.25% = 1.25
        [
            line(
                side="redeem",
                units=400.0,
                expected_fee=1.25,
                expected_cash=498.75,
                action="place",
                bands=["a year or longer"],
            )
        ],
        id="units awaiting confirmation are not redeemed",
    ),
    pytest.param(
        holdings(cash=0.0),
        [("subscribe", "E1", 10_000.0)],
        # the most 0.01 units with units x 1.25 x 1.0015 within 10,000: 7988.01 (fee 14.98,
        # 9999.99 in all); units confirmed on the next trading day, Monday
        [
            line(
                side="subscribe",
                amount=10_000.0,
                units=7988.01,
                expected_fee=14.98,
                confirmation_date=dt.date(2024, 1, 8),
                cash_date=DAY,
                action="not placed",
            )
        ],
        id="no cash: the subscription is refused",
    ),
    pytest.param(
        holdings(),
        [("subscribe", "E1", 10_000.0)],
        [
            line(
                side="subscribe",
                amount=10_000.0,
                units=7988.01,
                expected_fee=14.98,
                expected_cash=-9999.99,
                confirmation_date=dt.date(2024, 1, 8),
                cash_date=DAY,
                action="place",
                reason="",
            )
        ],
        id="a subscription pays its tier",
    ),
    pytest.param(
        holdings("transit,B1,,5000,,2024-01-09", cash=1000.0),
        [("order_target_value", "B1", 3000.0)],
        # 1,000 free now (999.20 of units and 0.80 of fee), 2,000 waits for the cash on its way
        [
            line(
                side="subscribe",
                amount=1000.0,
                units=999.2,
                expected_fee=0.80,
                action="place",
            ),
            line(
                side="subscribe",
                amount=2000.0,
                action="waiting",
                reason="cash in transit",
            ),
        ],
        id="cash in transit",
    ),
    pytest.param(
        holdings(),
        [("order_target_value", "SUS", 3000.0)],
        [
            line(
                side="subscribe",
                amount=3000.0,
                action="not placed",
                reason="subscriptions suspended",
            )
        ],
        id="a suspended fund",
    ),
    pytest.param(
        holdings(),
        [("order_target_value", "LOW", 2000.0)],
        [
            line(
                side="subscribe",
                amount=2000.0,
                action="not placed",
                reason="below the lower limit",
            )
        ],
        id="an amount under the lower limit",
    ),
    pytest.param(
        holdings(),
        [("subscribe", "SUS", 3000.0)],
        # placed by hand: the ticket says what the last published status says against it
        # (3000 / 1.0015 / 2.00 = 1497.75 units)
        [
            line(
                side="subscribe",
                amount=3000.0,
                units=1497.75,
                action="place",
                reason="subscriptions suspended on the last published day",
            )
        ],
        id="a subscription placed by hand into a suspended fund is flagged",
    ),
    pytest.param(
        holdings(),
        [("subscribe", "MM", 2500.0)],
        [
            line(
                side="subscribe",
                amount=2500.0,
                units=2500.0,
                expected_fee=0.0,
                expected_cash=-2500.0,
                confirmation_date=dt.date(2024, 1, 8),
                cash_date=DAY,
                action="place",
            )
        ],
        id="money-market parking is free",
    ),
]


@pytest.mark.parametrize(("given", "calls", "expected"), CASES)
def test_hand_made_holdings_give_the_ticket_worked_out_by_hand(
    store, given, calls, expected
):
    made = make_ticket(placing(*calls), given, DAY, store=store, mod_config=SCHEDULE)
    rows = made.frame.to_dict(orient="records")
    assert len(rows) == len(expected)
    for row, want in zip(rows, expected, strict=True):
        bands = want.get("bands")
        for key, value in want.items():
            if key == "bands":
                continue
            if isinstance(value, float):
                assert row[key] == pytest.approx(value, abs=0.005), key
            else:
                assert row[key] == value, key
        if bands is not None:
            assert re.findall(r"days, ([^)]*)\)", row["lots"]) == bands


def test_the_strategy_state_and_deposits_ride_with_the_orders(store):
    def handle_bar(context: Any, bar_dict: Any) -> None:
        if getattr(context, "month", None) == (2024, 1):
            return
        context.month = (2024, 1)
        quorvex.api.deposit(2000.0)
        quorvex.api.subscribe("B1", 2000.0)

    made = make_ticket(
        plain_strategy(handle_bar=handle_bar),
        holdings(cash=0.0),
        DAY,
        store=store,
        mod_config=SCHEDULE,
    )
    assert made.deposits == [2000.0]
    assert list(made.frame["action"]) == ["place"]
    again = parse_holdings(holdings_text(made.holdings), DAY)
    assert again.state["month"] == "(2024, 1)"
    assert [(o["order_book_id"], o["amount"]) for o in again.orders] == [("B1", 2000.0)]
    assert again.settings["fee_model"] == "'schedule'"
    # the next day, the state says the month is done: nothing to place
    later = make_ticket(
        plain_strategy(handle_bar=handle_bar), again, dt.date(2024, 1, 8), store=store
    )
    assert later.deposits == [] and len(later.frame) == 0


def test_the_notebook_function_returns_the_frame(store, tmp_path):
    path = tmp_path / "holdings.csv"
    path.write_text(HEADER + "cash,,,5000,,\n")
    frame = ticket(
        placing(("subscribe", "MM", 2500.0)), path, "2024-01-05", store=store
    )
    assert list(frame["order_book_id"]) == ["MM"] and frame.attrs["day"] == "2024-01-05"


def test_the_command_prints_and_writes_the_ticket_whole(store, tmp_path, capsys):
    strategy = tmp_path / "plan.py"
    strategy.write_text(
        "def handle_bar(context, bar_dict):\n    subscribe('E1', 10000.0)\n"
    )
    path = tmp_path / "holdings.csv"
    path.write_text(HEADER + "cash,,,20000,,\n")
    out = tmp_path / "out"
    argv = [
        str(strategy),
        "--store",
        str(store),
        "--holdings",
        str(path),
        "--date",
        "2024-01-05",
        "--output",
        str(out),
        "--mod-config",
        "fee_model=schedule",
    ]
    assert ticket_main(argv) == 0
    assert capsys.readouterr().out == (
        "Ticket for 2024-01-05 (cut-off 15:00)\n"
        "  order       fund  side          amount     units    fee  priced on   confirmed   cash"
        "        action  reason\n"
        "  20240105-1  E1    subscribe  10,000.00  7,988.01  14.98  2024-01-05  2024-01-08"
        "  2024-01-05  place\n"
        "ticket written to {}\n".format(out)
    )
    assert sorted(p.name for p in out.iterdir()) == [
        "holdings.csv",
        "manifest.json",
        "ticket.csv",
        "ticket.html",
        "ticket.json",
    ]
    data = json.loads((out / "ticket.json").read_text())
    assert data["orders"][0]["units"] == 7988.01
    page = (out / "ticket.html").read_text()
    assert (
        "<td>E1</td><td>Fund E1</td><td>1.2500</td><td>2024-01-04</td><td>subscribe</td>"
        in page
    )
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".")] == []
    # the folder is read back only while it is whole: a holdings file changed after the ticket
    # was written is refused by the next reader, naming the folder
    whole = (out / "holdings.csv").read_text()
    (out / "holdings.csv").write_text(whole + "cash,,,1,,\n")
    with pytest.raises(ValueError, match=re.escape("holdings.csv does not match")):
        read_holdings(out / "holdings.csv", dt.date(2024, 1, 8))


BAD_HOLDINGS = [
    (
        "lot,XX,100,100,2023-01-02,2023-01-03",
        "holdings.csv line 3 (lot of fund 'XX'): unknown fund 'XX'",
    ),
    (
        "lot,E1,-100,100,2023-01-02,2023-01-03",
        "holdings.csv line 3 (lot of fund 'E1'), column units: '-100' is negative",
    ),
    (
        "lot,E1,nan,100,2023-01-02,2023-01-03",
        "holdings.csv line 3 (lot of fund 'E1'), column units: 'nan' is not a finite number",
    ),
    (
        "transit,E1,,inf,,2024-01-09",
        "holdings.csv line 3 (transit of fund 'E1'), column amount: 'inf' is not a finite number",
    ),
    (
        "lot,E1,100,100,2024-01-08,2024-01-09",
        "holdings.csv line 3 (lot of fund 'E1'), column trade_date: 2024-01-08 is after the ticket's day 2024-01-05",
    ),
    (
        "awaiting,E1,,100,2024-01-06,",
        "holdings.csv line 3 (awaiting of fund 'E1'), column trade_date: 2024-01-06 is after the ticket's day 2024-01-05",
    ),
    (
        "lot,E1,100,100,2019-12-30,2019-12-31",
        "holdings.csv line 3 (lot of fund 'E1'): confirmed on 2019-12-31 before the fund was listed on 2020-01-02",
    ),
    (
        "lot,E1,100,100,2023-01-02,",
        "holdings.csv line 3 (lot of fund 'E1'): column date is empty",
    ),
    (
        "bond,E1,100,100,2023-01-02,2023-01-03",
        "holdings.csv line 3: kind 'bond' is none of ticket, cash, lot, awaiting, transit, dividend, earning, fund, state, setting, deposit, order, unmatched",
    ),
    (
        "lot,E1,100,100,2023-01-02,2023-13-03",
        "holdings.csv line 3 (lot of fund 'E1'), column date: '2023-13-03' is not a date (YYYY-MM-DD)",
    ),
]


@pytest.mark.parametrize(("row", "message"), BAD_HOLDINGS)
def test_bad_holdings_are_one_error_naming_the_row_and_nothing_is_written(
    store, tmp_path, capsys, row, message
):
    strategy = tmp_path / "plan.py"
    strategy.write_text("def handle_bar(context, bar_dict):\n    pass\n")
    path = tmp_path / "holdings.csv"
    path.write_text(HEADER + "cash,,,20000,,\n" + row + "\n")
    out = tmp_path / "out"
    argv = [
        str(strategy),
        "--store",
        str(store),
        "--holdings",
        str(path),
        "--date",
        "2024-01-05",
        "--output",
        str(out),
    ]
    assert ticket_main(argv) == 1
    assert capsys.readouterr().err == "error: {}\n".format(message)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["holdings.csv", "plan.py"]


def test_a_holdings_file_reads_back_to_the_same_text():
    text = (
        "kind,order_id,order_book_id,side,units,amount,price,fee,trade_date,date,cash_date,key,value\n"
        "ticket,,,,,,,,,2024-01-05,,,\n"
        "cash,,,,,1234.5678901234567,,,,,,,\n"
        "lot,,E1,,100.01,120.00000000000001,,,2023-01-02,2023-01-03,,,\n"
        "transit,,B1,,,10.1,,,,2024-01-09,,,\n"
        "fund,,E1,,,,,,,,,fees_paid,0.1\n"
        'state,,,,,,,,,,,month,"(2024, 1)"\n'
    )
    assert holdings_text(parse_holdings(text)) == text
    with pytest.raises(
        HoldingsError, match=re.escape("holdings.csv line 3: a second cash line")
    ):
        parse_holdings(HEADER + "cash,,,1,,\ncash,,,2,,\n")
    assert math.isclose(parse_holdings(text).cash, 1234.5678901234567)


@pytest.mark.parametrize(
    ("argv", "message"),
    [
        (
            ["--date", "05-01-2024"],
            "error: argument --date: not a date: '05-01-2024' (use YYYYMMDD or YYYY-MM-DD)\n",
        ),
        (
            ["--date", "2024-01-06"],
            "error: no trading dates from 2024-01-06 to 2024-01-06\n",
        ),
    ],
)
def test_command_line_mistakes_are_one_error_line(
    store, tmp_path, capsys, argv, message
):
    strategy = tmp_path / "plan.py"
    strategy.write_text("def handle_bar(context, bar_dict):\n    pass\n")
    path = tmp_path / "holdings.csv"
    path.write_text(HEADER + "cash,,,20000,,\n")
    base = [str(strategy), "--store", str(store), "--holdings", str(path)]
    try:
        code = ticket_main(base + argv)
    except SystemExit as stop:
        code = stop.code
    assert code == 1
    assert capsys.readouterr().err == message


def test_state_that_is_not_a_plain_value_is_named_not_carried(store):
    def handle_bar(context: Any, bar_dict: Any) -> None:
        context.count = 3
        context.table = {"a": object()}

    made = make_ticket(
        plain_strategy(handle_bar=handle_bar), holdings(), DAY, store=store
    )
    assert made.holdings.state == {"dividend_reinvestment": "False", "count": "3"}
    assert console_text(made).splitlines()[-1] == (
        "  not carried to the next day (not plain values): context.table"
    )


def test_an_output_path_that_is_a_file_is_refused_before_the_run(
    store, tmp_path, capsys
):
    strategy = tmp_path / "plan.py"
    strategy.write_text(
        "def handle_bar(context, bar_dict):\n    raise AssertionError\n"
    )
    path = tmp_path / "holdings.csv"
    path.write_text(HEADER + "cash,,,20000,,\n")
    taken = tmp_path / "taken"
    taken.write_text("mine")
    argv = [
        str(strategy),
        "--store",
        str(store),
        "--holdings",
        str(path),
        "--date",
        "2024-01-05",
        "--output",
        str(taken / "out"),
    ]
    assert ticket_main(argv) == 1
    assert (
        capsys.readouterr().err
        == "error: output path is not a directory: {!r}\n".format(str(taken / "out"))
    )
    assert taken.read_text() == "mine"


def test_an_error_in_the_strategy_shows_its_file_and_line(store, tmp_path, capsys):
    strategy = tmp_path / "plan.py"
    strategy.write_text("def handle_bar(context, bar_dict):\n    subscribe('E1', -5)\n")
    path = tmp_path / "holdings.csv"
    path.write_text(HEADER + "cash,,,20000,,\n")
    argv = [
        str(strategy),
        "--store",
        str(store),
        "--holdings",
        str(path),
        "--date",
        "2024-01-05",
    ]
    assert ticket_main(argv) == 1
    assert capsys.readouterr().err == (
        "Traceback of the strategy (most recent call last):\n"
        '  File "{}", line 2, in handle_bar\n'
        "    subscribe('E1', -5)\n"
        "ValueError: subscription amount of fund E1 must be a positive number, got -5\n"
    ).format(strategy)
