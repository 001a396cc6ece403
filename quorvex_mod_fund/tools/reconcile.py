"""What the fund companies confirmed, set against the ticket and applied to the holdings.

    python -m quorvex_mod_fund reconcile --holdings FILE --confirmations FILE --store FILE [--output DIR]

``--holdings`` is the ``holdings.csv`` a ticket wrote (the holdings with the day's orders). Each
confirmation is matched to its order (by ``order_id``, else the first order of the same fund, side and
trade day), compared with what the order should have given at the net value the fund published for
the day, and applied: the day is run on the holdings through the same runner as a backtest, the
confirmed trades booked as the fund said them, so dividends, cash arriving and money-market income of
the day are booked as a backtest books them. A difference of a cent (or 0.01 units) or more is flagged
with its likely cause. A confirmation no order is found for is reported and kept in the new holdings,
never applied unseen nor dropped; an order without a confirmation stays in them, awaiting one.
"""

from __future__ import annotations

import argparse
import datetime
import math
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import pandas as pd
from quorvex.const import INSTRUMENT_TYPE, POSITION_EFFECT, SIDE
from quorvex.core.events import EVENT, Event
from quorvex.model.trade import Trade

from quorvex_mod_fund.position import instant_settlement
from quorvex_mod_fund.tools.account_bridge import (
    amend_last_cash_due,
    amend_last_lot,
    confirmation_day,
    holdings_from,
    position_of,
)
from quorvex_mod_fund.tools.command import CommandParser
from quorvex_mod_fund.tools.day_run import plain_strategy, run_day, settings_config
from quorvex_mod_fund.tools.holdings import (
    Holdings,
    HoldingsError,
    Row,
    _records,
    parse_date,
    parse_number,
    read_holdings,
)
from quorvex_mod_fund.transaction import fill_cost, subscription_units

CONFIRMATION_COLUMNS = (
    "order_id",
    "order_book_id",
    "side",
    "units",
    "price",
    "fee",
    "amount",
    "trade_date",
    "date",
    "cash_date",
)
_NEEDED = ("order_book_id", "side", "units", "trade_date")
#: What a confirmation of an order the fund refused says: no units.
REFUSED = "refused"
SIDES = ("subscribe", "redeem")
#: Differences this large or larger are flagged: a cent of money, a hundredth of a unit.
CENT = 0.01
#: How many trading days either side of the day a confirmed net value is looked for.
NEAR_DAYS = 5

REPORT_COLUMNS = [
    "order_id",
    "order_book_id",
    "side",
    "status",
    "expected_units",
    "confirmed_units",
    "expected_net_value",
    "confirmed_net_value",
    "expected_fee",
    "confirmed_fee",
    "expected_cash",
    "confirmed_cash",
    "expected_confirmation_date",
    "confirmed_date",
    "expected_cash_date",
    "confirmed_cash_date",
    "differences",
    "likely_cause",
]


def parse_confirmations(text: str, name: str = "confirmations.csv") -> list[Row]:
    """The confirmations of a CSV text, each checked (a bad one names the file and line)."""
    rows: list[Row] = []
    for line, raw in _records(text, name, CONFIRMATION_COLUMNS):
        fund = (raw.get("order_book_id") or "").strip()
        where = "{} line {}".format(name, line) + (
            " (fund {!r})".format(fund) if fund else ""
        )
        for column in _NEEDED:
            if not (raw.get(column) or "").strip():
                raise HoldingsError("{}: column {} is empty".format(where, column))
        side = raw["side"].strip()
        if side not in SIDES:
            raise HoldingsError(
                "{}, column side: {!r} is neither subscribe nor redeem".format(
                    where, side
                )
            )
        row: Row = {"order_book_id": fund, "side": side, "line": line}
        order_id = (raw.get("order_id") or "").strip()
        if order_id:
            row["order_id"] = order_id
        for column in ("units", "price", "fee", "amount"):
            text_value = (raw.get(column) or "").strip()
            if text_value:
                row[column] = parse_number(text_value, where, column)
        if row["units"] > 0:  # 0 units: the fund refused the order
            for column in ("price", "fee"):
                if column not in row:
                    raise HoldingsError("{}: column {} is empty".format(where, column))
            if row["price"] <= 0:
                raise HoldingsError(
                    "{}, column price: {!r} is not above 0".format(where, raw["price"])
                )
        for column in ("trade_date", "date", "cash_date"):
            text_value = (raw.get(column) or "").strip()
            if text_value:
                row[column] = parse_date(text_value, where, column)
        rows.append(row)
    return rows


def read_confirmations(path: str | Path) -> list[Row]:
    path = Path(path)
    try:
        text = path.read_text(encoding="utf-8")
    except FileNotFoundError:
        raise FileNotFoundError(
            "confirmations file not found: {!r}".format(str(path))
        ) from None
    return parse_confirmations(text, path.name)


@dataclass
class Reconciliation:
    """The new holdings and the report, one line per order and per confirmation left over."""

    holdings: Holdings
    report: pd.DataFrame


def match(
    orders: list[Row], confirmations: list[Row]
) -> tuple[list[tuple[Row, Row | None]], list[Row]]:
    """Each order with its confirmation (or None), and the confirmations left over."""
    by_id = {o["order_id"]: o for o in orders}
    taken: dict[int, Row] = {}
    left: list[Row] = []
    for confirmation in confirmations:
        order = by_id.get(confirmation.get("order_id", ""))
        if order is None or id(order) in taken or not _same(order, confirmation):
            order = next(
                (o for o in orders if id(o) not in taken and _same(o, confirmation)),
                None,
            )
        if order is None:
            left.append(confirmation)
        else:
            taken[id(order)] = confirmation
    return [(o, taken.get(id(o))) for o in orders], left


def _same(order: Row, confirmation: Row) -> bool:
    return bool(
        order["order_book_id"] == confirmation["order_book_id"]
        and order["side"] == confirmation["side"]
        and order["trade_date"] == confirmation.get("trade_date")
    )


def _date(value: Any) -> datetime.date:
    return value.date() if isinstance(value, datetime.datetime) else value


def _nav(env: Any, fund: str, day: datetime.date) -> float:
    try:
        return float(env.data_proxy.get_bar(fund, day).last)
    except (ValueError, KeyError):
        return math.nan


def _nav_day(
    env: Any, fund: str, day: datetime.date, price: float
) -> datetime.date | None:
    """A trading day near ``day`` whose net value is ``price``, if any."""
    for step in range(1, NEAR_DAYS + 1):
        for n in (-step - 1, step):  # n=-1 is the day itself
            try:
                other = _date(env.data_proxy.get_next_trading_date(day, n))
            except ValueError:
                continue
            if abs(_nav(env, fund, other) - price) < 1e-9:
                return other
    return None


def _expected(env: Any, order: Row, day: datetime.date) -> Row:
    """What the order gives at the fund's own net value of the day, by its fee model and delays."""
    fund = order["order_book_id"]
    instrument = env.get_instrument(fund)
    decider = env.get_transaction_cost_decider(INSTRUMENT_TYPE.PUBLIC_FUND)
    nav = _nav(env, fund, day)
    account = env.portfolio.stock_account
    realistic = not instant_settlement(env)
    out: Row = {"net_value": nav}
    if order["side"] == "subscribe":
        units = (
            subscription_units(order["amount"], nav, instrument, decider)
            if nav > 0
            else math.nan
        )
        fee = (
            fill_cost(
                decider,
                instrument,
                None,
                day,
                nav,
                units,
                SIDE.BUY,
            ).total
            if nav > 0
            else math.nan
        )
        confirm = confirmation_day(env, fund, day) if realistic else day
        out.update(
            units=units,
            fee=fee,
            cash=units * nav + fee,
            confirmation=confirm,
            cash_date=day,
        )
    else:
        units = order["units"]
        position = position_of(account, fund)
        fee = (
            fill_cost(
                decider,
                instrument,
                position,
                day,
                nav,
                units,
                SIDE.SELL,
            ).total
            if nav > 0
            else math.nan
        )
        days = int(getattr(instrument, "redemption_cash_days", 0)) if realistic else 0
        try:
            cash_date = (
                _date(env.data_proxy.get_next_trading_date(day, days))
                if days > 0
                else day
            )
        except ValueError:
            cash_date = None
        out.update(
            units=units,
            fee=fee,
            cash=units * nav - fee,
            confirmation=day,
            cash_date=cash_date,
        )
    return out


def _confirmed_cash(confirmation: Row) -> float:
    value = float(confirmation["units"] * confirmation["price"])
    fee = float(confirmation["fee"])
    return value + fee if confirmation["side"] == "subscribe" else value - fee


def _compare(
    env: Any, order: Row, expected: Row, confirmation: Row, day: datetime.date
) -> tuple[list[str], list[str]]:
    """The differences of a cent or more, and their likely causes."""
    differences: list[str] = []
    causes: list[str] = []
    fund = order["order_book_id"]
    nav_differs = not abs(confirmation["price"] - expected["net_value"]) < 1e-9
    if nav_differs:
        differences.append(
            "net value {} against {}".format(
                confirmation["price"], expected["net_value"]
            )
        )
        other = _nav_day(env, fund, day, confirmation["price"])
        causes.append(
            "the net value of {}".format(other)
            if other
            else "a net value of another day"
        )
    units_gap = confirmation["units"] - expected["units"]
    cash = confirmation.get("amount", _confirmed_cash(confirmation))
    if order["side"] == "subscribe":
        # part of the amount left unspent, beyond what one more 0.01 units would have taken
        unspent = order["amount"] - _confirmed_cash(confirmation)
        short = unspent > order["amount"] - expected["cash"] + (
            confirmation["price"] * 0.01 + CENT
        )
    else:
        short = confirmation["units"] < order["units"] - CENT / 2
    if abs(units_gap) >= CENT - 1e-9:
        differences.append(
            "units {:.2f} against {:.2f}".format(
                confirmation["units"], expected["units"]
            )
        )
        if not nav_differs and short:
            causes.append("a partial confirmation")
    fee_gap = confirmation["fee"] - expected["fee"]
    if abs(fee_gap) >= CENT - 1e-9:
        differences.append(
            "fee {:.2f} against {:.2f}".format(confirmation["fee"], expected["fee"])
        )
        if not nav_differs and not short:
            causes.append("a fee tier or a discount")
    if abs(cash - expected["cash"]) >= CENT - 1e-9:
        differences.append("cash {:.2f} against {:.2f}".format(cash, expected["cash"]))
        if not causes:
            causes.append("cash other than units and fee give")
    for key, column, what in (
        ("confirmation", "date", "confirmation day"),
        ("cash_date", "cash_date", "cash day"),
    ):
        said = confirmation.get(column)
        if said is not None and expected[key] is not None and said != expected[key]:
            differences.append("{} {} against {}".format(what, said, expected[key]))
            causes.append("a {} other than the fund's usual".format(what))
    return differences, causes


def reconcile(
    holdings: Holdings,
    confirmations: list[Row],
    *,
    store: str | Path | None,
    holdings_name: str = "holdings.csv",
) -> Reconciliation:
    """Apply ``confirmations`` to ``holdings`` (a ticket's) and set them against its orders."""
    day: datetime.date | None = holdings.ticket_day
    if day is None:
        days = {c.get("trade_date") for c in confirmations}
        if len(days) != 1:
            raise HoldingsError(
                "{}: no ticket day (a 'ticket' line), and the confirmations are not all of one day".format(
                    holdings_name
                )
            )
        day = days.pop()
    if day is None:
        raise HoldingsError("{}: no ticket day".format(holdings_name))
    todays = [o for o in holdings.orders if o["trade_date"] == day]
    earlier = [o for o in holdings.orders if o["trade_date"] != day]
    pairs, left = match(todays, confirmations)
    lines: list[Row] = []
    reinvest = holdings.state.get("dividend_reinvestment", "False") == "True"

    def init(context: Any) -> None:
        context.dividend_reinvestment = reinvest

    def handle_bar(context: Any, bar_dict: Any) -> None:
        from quorvex.environment import Environment

        env = Environment.get_instance()
        account = env.portfolio.stock_account
        for deposit in holdings.deposits:
            if deposit["date"] == day:
                env.portfolio.deposit(deposit["amount"])
        for order, confirmation in pairs:
            if confirmation is None:
                lines.append(_line(order, None, None, [], [], "not confirmed"))
                continue
            if confirmation["units"] == 0:
                lines.append(
                    _line(order, None, None, [], ["the fund refused it"], REFUSED)
                )
                continue
            expected = _expected(env, order, day)
            differences, causes = _compare(env, order, expected, confirmation, day)
            _book(env, account, confirmation)
            lines.append(
                _line(order, expected, confirmation, differences, causes, "confirmed")
            )

    mod_config, settlement = settings_config(holdings.settings)
    result, env, _ = run_day(
        plain_strategy(init=init, handle_bar=handle_bar),
        day,
        holdings,
        store=store,
        restore=False,
        mod_config=mod_config,
        settlement=settlement,
        holdings_name=holdings_name,
    )
    account = result.portfolio.stock_account
    try:
        next_day: datetime.date | None = _date(
            env.data_proxy.get_next_trading_date(day, 1)
        )
    except ValueError:
        next_day = None
    new = holdings_from(account, next_day, env)
    new.state = dict(holdings.state)
    new.settings = dict(holdings.settings)
    new.orders = earlier + [o for o, c in pairs if c is None]
    new.ticket_day = day if new.orders else None
    new.unmatched = list(holdings.unmatched) + [
        {k: v for k, v in c.items() if k != "line"} for c in left
    ]
    for confirmation in left:
        lines.append(
            _line(
                {
                    "order_id": confirmation.get("order_id", ""),
                    "order_book_id": confirmation["order_book_id"],
                    "side": confirmation["side"],
                },
                None,
                confirmation,
                [],
                ["no order of the ticket matches it: kept, not applied"],
                "unmatched",
            )
        )
    report = pd.DataFrame(lines, columns=REPORT_COLUMNS)
    return Reconciliation(new, report)


def _book(env: Any, account: Any, confirmation: Row) -> None:
    """Book a confirmed trade as the fund said it: units, net value, fee, and its days."""
    buy = confirmation["side"] == "subscribe"
    trade = Trade.__from_create__(
        order_id=0,
        price=confirmation["price"],
        amount=confirmation["units"],
        side=SIDE.BUY if buy else SIDE.SELL,
        position_effect=POSITION_EFFECT.OPEN if buy else POSITION_EFFECT.CLOSE,
        order_book_id=confirmation["order_book_id"],
    )
    trade.set_cost(confirmation["fee"], 0.0, confirmation["fee"])
    env.event_bus.publish_event(
        Event(EVENT.TRADE, account=account, trade=trade, order=None)
    )
    if buy and confirmation.get("date") is not None:
        amend_last_lot(account, confirmation["order_book_id"], confirmation["date"])
    if not buy and confirmation.get("cash_date") is not None:
        amend_last_cash_due(
            account, confirmation["order_book_id"], confirmation["cash_date"]
        )


def _line(
    order: Mapping[str, Any],
    expected: Row | None,
    confirmation: Row | None,
    differences: list[str],
    causes: list[str],
    status: str,
) -> Row:
    expected = expected or {}
    confirmation = confirmation or {}
    return {
        "order_id": order.get("order_id", ""),
        "order_book_id": order["order_book_id"],
        "side": order["side"],
        "status": status,
        "expected_units": expected.get("units"),
        "confirmed_units": confirmation.get("units"),
        "expected_net_value": expected.get("net_value"),
        "confirmed_net_value": confirmation.get("price"),
        "expected_fee": expected.get("fee"),
        "confirmed_fee": confirmation.get("fee"),
        "expected_cash": expected.get("cash"),
        "confirmed_cash": confirmation.get("amount", _confirmed_cash(confirmation))
        if confirmation and confirmation["units"] > 0
        else None,
        "expected_confirmation_date": expected.get("confirmation"),
        "confirmed_date": confirmation.get("date"),
        "expected_cash_date": expected.get("cash_date"),
        "confirmed_cash_date": confirmation.get("cash_date"),
        "differences": "; ".join(differences),
        "likely_cause": "; ".join(causes),
    }


# --- the command -----------------------------------------------------------------------------------


def console_text(reconciliation: Reconciliation) -> str:
    report = reconciliation.report
    lines = []
    for _, row in report.iterrows():
        head = "{} {} {} {}".format(
            row["order_id"] or "-", row["order_book_id"], row["side"], row["status"]
        )
        if row["status"] == "confirmed":
            head += ": {:.2f} units at {} fee {:.2f}".format(
                row["confirmed_units"], row["confirmed_net_value"], row["confirmed_fee"]
            )
        lines.append(head)
        if row["differences"]:
            lines.append("    differs: {}".format(row["differences"]))
        if row["likely_cause"]:
            lines.append("    likely cause: {}".format(row["likely_cause"]))
        elif row["status"] == "confirmed":
            lines.append("    as expected, to the cent")
    flagged = int((report["differences"] != "").sum()) if len(report) else 0
    lines.append(
        "{} confirmed, {} flagged, {} not confirmed, {} unmatched".format(
            int((report["status"] == "confirmed").sum()),
            flagged,
            int((report["status"] == "not confirmed").sum()),
            int((report["status"] == "unmatched").sum()),
        )
    )
    return "\n".join(lines)


def reconcile_parser() -> argparse.ArgumentParser:
    parser = CommandParser(
        prog="python -m quorvex_mod_fund reconcile",
        description="Apply the companies' confirmations to the holdings and check them against the ticket.",
    )
    parser.add_argument("--holdings", required=True, help="the ticket's holdings.csv")
    parser.add_argument(
        "--confirmations", required=True, help="the confirmations file (CSV)"
    )
    parser.add_argument("--store", help="the data store (default: LUMERAC_STORE)")
    parser.add_argument("--output", help="folder for holdings.csv and reconcile.csv")
    return parser


def reconcile_main(argv: Sequence[str] | None = None) -> int:
    """The ``reconcile`` command: prints the comparison, writes the new holdings whole or not at all."""
    import os

    from quorvex_mod_fund.tools.command import (
        check_folder,
        one_line_errors,
        whole_folder,
    )
    from quorvex_mod_fund.tools.holdings import holdings_text

    args = reconcile_parser().parse_args(argv)
    with one_line_errors():
        store = args.store or os.environ.get("LUMERAC_STORE")
        if not store:
            raise ValueError("no data store: give --store FILE (or set LUMERAC_STORE)")
        if not Path(store).is_file():
            raise FileNotFoundError("data store not found: {!r}".format(str(store)))
        if args.output:
            check_folder(Path(args.output))
        holdings_path = Path(args.holdings)
        holdings = read_holdings(holdings_path)
        confirmations = read_confirmations(args.confirmations)
        done = reconcile(
            holdings, confirmations, store=store, holdings_name=holdings_path.name
        )
        print(console_text(done))
        if args.output:
            with whole_folder(Path(args.output)) as folder:
                (folder / "holdings.csv").write_text(
                    holdings_text(done.holdings), encoding="utf-8"
                )
                done.report.to_csv(folder / "reconcile.csv", index=False)
            print(
                "new holdings written to {}".format(Path(args.output) / "holdings.csv")
            )
        return 0
    return 1
