"""Today's ticket: what a backtested plan subscribes and redeems today, on the saver's holdings.

The strategy runs its day exactly as in a backtest (the same code, the same functions, the same reads
up to the last published net values) on the holdings, and stops before anything is matched. Each
order it places becomes a line of the ticket: the amount to subscribe or the units to redeem (with the
lots a redemption takes, first in first out), the fee expected by the fund's fee model at the last
published net value, the net-value day it is priced at, the expected confirmation and cash days.
What the plan could not place, or leaves waiting, is listed with the reason.

    python -m quorvex_mod_fund ticket STRATEGY.py --store FILE --holdings FILE [--date D] [--output DIR]

From a notebook, ``ticket(strategy, holdings, date, store=...)`` returns the ticket as a frame.
"""

from __future__ import annotations

import argparse
import datetime
import math
import types
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import pandas as pd
from quorvex.const import INSTRUMENT_TYPE, ORDER_STATUS, SIDE
from quorvex.core.events import EVENT

from quorvex_mod_fund.position import instant_settlement
from quorvex_mod_fund.tools.account_bridge import (
    confirmation_day,
    held_lots,
    position_of,
)
from quorvex_mod_fund.tools.command import CommandParser
from quorvex_mod_fund.tools.day_run import (
    load_strategy,
    run_day,
    settings_of,
    state_of,
)
from quorvex_mod_fund.tools.holdings import (
    Holdings,
    HoldingsError,
    Row,
    read_holdings,
)
from quorvex_mod_fund.tools.ticket_output import write_ticket
from quorvex_mod_fund.transaction import (
    SHORT_HOLDING_DAYS,
    fill_cost,
    subscription_units,
)

TICKET_COLUMNS = [
    "order_id",
    "order_book_id",
    "symbol",
    "side",
    "amount",
    "units",
    "last_net_value",
    "last_net_value_date",
    "expected_fee",
    "fee_note",
    "expected_cash",
    "priced_on",
    "confirmation_date",
    "cash_date",
    "lots",
    "action",
    "reason",
]


@dataclass
class Ticket:
    """A ticket: its day, its lines (``frame``), the deposits the plan made and the holdings to
    reconcile against (the day's orders and the strategy's state added)."""

    day: datetime.date
    frame: pd.DataFrame
    deposits: list[float] = field(default_factory=list)
    holdings: Holdings = field(default_factory=Holdings)
    cash: float = 0.0
    #: context attributes not carried to the next day (not plain values)
    skipped: list[str] = field(default_factory=list)


def band_of(days: int) -> str:
    """The holding band of a lot held ``days`` calendar days."""
    if days < SHORT_HOLDING_DAYS:
        return "under 7 days"
    if days < 365:
        return "7 days to a year"
    return "a year or longer"


def _date(value: Any) -> datetime.date:
    return value.date() if isinstance(value, datetime.datetime) else value


def _next_trading(env: Any, day: datetime.date, n: int) -> datetime.date | None:
    if n <= 0:
        return day
    try:
        return _date(env.data_proxy.get_next_trading_date(day, n))
    except ValueError:
        return None


def _lots_taken(
    position: Any, day: datetime.date, units: float
) -> tuple[list[str], list[Row]]:
    """The lots a redemption of ``units`` takes, oldest confirmed first: a text each, and rows."""
    texts: list[str] = []
    rows: list[Row] = []
    left = units
    for lot in held_lots(position):
        if left <= 1e-9:
            break
        if lot.confirmed_on > day:
            continue
        take = min(lot.units, left)
        held = (day - lot.confirmed_on).days
        texts.append(
            "{:.2f} of {} (confirmed {}, {} days, {})".format(
                take, lot.trade_date, lot.confirmed_on, held, band_of(held)
            )
        )
        rows.append(
            {
                "units": take,
                "trade_date": lot.trade_date,
                "confirmed_on": lot.confirmed_on,
                "days_held": held,
                "band": band_of(held),
            }
        )
        left -= take
    return texts, rows


def _status_note(bar: Any, side: SIDE, amount: float | None) -> str:
    """What the fund's last published status and limits say against the order, if anything."""
    if bar is None:
        return ""
    if side == SIDE.BUY:
        status = str(getattr(bar, "subscribe_status", "") or "")
        if status in ("Suspended", "Close"):
            return "subscriptions {} on the last published day".format(status.lower())
        lower = getattr(bar, "subscribe_lower_limit", math.nan)
        upper = getattr(bar, "subscribe_upper_limit", math.nan)
        if amount is not None and math.isfinite(lower) and amount < lower:
            return "under the lower limit {:.2f}".format(lower)
        if amount is not None and math.isfinite(upper) and amount > upper:
            return "over the upper limit {:.2f}: the rest is cancelled".format(upper)
        return ""
    status = str(getattr(bar, "redeem_status", "") or "")
    if status in ("Suspended", "Close"):
        return "redemptions {} on the last published day".format(status.lower())
    return ""


def _order_line(env: Any, order: Any, day: datetime.date, number: int) -> Row:
    """The ticket's line of one order placed today."""
    fund = order.order_book_id
    instrument = env.get_instrument(fund)
    account = env.portfolio.stock_account
    try:
        previous = _date(env.data_proxy.get_previous_trading_date(day))
        bar = env.data_proxy.get_bar(fund, previous)
        nav = float(bar.last)
    except ValueError:
        previous, bar, nav = None, None, math.nan
    decider = env.get_transaction_cost_decider(INSTRUMENT_TYPE.PUBLIC_FUND)
    buy = order.side == SIDE.BUY
    amount = getattr(order, "cash_amount", None)
    line: Row = {
        "order_id": "{:%Y%m%d}-{}".format(day, number),
        "order_book_id": fund,
        "symbol": getattr(instrument, "symbol", ""),
        "side": "subscribe" if buy else "redeem",
        "amount": amount,
        "units": None,
        "last_net_value": nav,
        "last_net_value_date": previous,
        "expected_fee": math.nan,
        "fee_note": "",
        "expected_cash": math.nan,
        "priced_on": day,
        "confirmation_date": None,
        "cash_date": None,
        "lots": "",
        "action": "place",
        "reason": "",
        "lot_rows": [],
    }
    if order.status == ORDER_STATUS.REJECTED:
        line["action"] = "not placed"
        line["reason"] = str(getattr(order, "message", "") or "")
    priced = math.isfinite(nav) and nav > 0
    realistic = not instant_settlement(env)
    if buy:
        if amount is None:
            amount = order.quantity * nav if priced else math.nan
            line["amount"] = amount
        if priced:
            units = subscription_units(amount, nav, instrument, decider)
            cost = fill_cost(
                decider,
                instrument,
                None,
                day,
                nav,
                units,
                SIDE.BUY,
            )
            line["units"] = units
            line["expected_fee"] = cost.total
            line["expected_cash"] = -(units * nav + cost.total)
            line["fee_note"] = "estimated at the last published net value"
        confirm = confirmation_day(env, fund, day) if realistic else day
        line["confirmation_date"] = None if confirm == datetime.date.max else confirm
        line["cash_date"] = day
    else:
        units = float(order.quantity)
        line["units"] = units
        position = position_of(account, fund)
        texts, rows = _lots_taken(position, day, units)
        line["lots"] = "; ".join(texts)
        line["lot_rows"] = rows
        if priced:
            cost = fill_cost(
                decider,
                instrument,
                position,
                day,
                nav,
                units,
                SIDE.SELL,
            )
            line["expected_fee"] = cost.total
            line["expected_cash"] = units * nav - cost.total
            bands = sorted({r["band"] for r in rows})
            line["fee_note"] = (
                "by holding band: {}".format(", ".join(bands)) if bands else ""
            )
        days = int(getattr(instrument, "redemption_cash_days", 0)) if realistic else 0
        line["confirmation_date"] = day
        line["cash_date"] = _next_trading(env, day, days)
    note = _status_note(bar, order.side, amount)
    if note and line["action"] == "place":
        line["reason"] = note
    return line


def _decision_line(row: Mapping[str, Any], day: datetime.date) -> Row:
    return {
        "order_id": "",
        "order_book_id": row.get("order_book_id"),
        "symbol": "",
        "side": row.get("side"),
        "amount": row.get("amount"),
        "units": None,
        "last_net_value": math.nan,
        "last_net_value_date": None,
        "expected_fee": math.nan,
        "fee_note": "",
        "expected_cash": math.nan,
        "priced_on": None,
        "confirmation_date": None,
        "cash_date": None,
        "lots": "",
        "action": row.get("action"),
        "reason": row.get("reason"),
        "lot_rows": [],
    }


def make_ticket(
    strategy: str | Path | types.ModuleType,
    holdings: Holdings,
    day: datetime.date,
    *,
    store: str | Path | None,
    mod_config: Mapping[str, Any] | None = None,
    holdings_name: str = "holdings.csv",
) -> Ticket:
    """Run ``strategy``'s ``day`` on ``holdings`` and make its ticket."""
    module = (
        load_strategy(strategy)
        if not isinstance(strategy, types.ModuleType)
        else strategy
    )
    placed: list[Any] = []
    seen: dict[str, Any] = {}

    def on_start(env: Any, context: Any) -> None:
        env.event_bus.add_listener(
            EVENT.ORDER_PENDING_NEW, lambda e: placed.append(e.order)
        )
        seen["cash_in"] = env.portfolio.stock_account.cash_in

    def on_bar(env: Any, context: Any) -> None:
        account = env.portfolio.stock_account
        seen["deposited"] = account.cash_in - seen["cash_in"]
        seen["lines"] = [
            _order_line(env, order, day, number)
            for number, order in enumerate(placed, start=1)
        ]
        skipped: list[str] = []
        seen["skipped"] = skipped
        seen["state"] = state_of(context, env, skipped)
        seen["settings"] = settings_of(env)
        seen["cash"] = account.cash

    _, _, decisions = run_day(
        module,
        day,
        holdings,
        store=store,
        on_start=on_start,
        on_bar=on_bar,
        stop_after_bar=True,
        mod_config=mod_config,
        holdings_name=holdings_name,
    )
    if "lines" not in seen:
        raise RuntimeError("the strategy's day {} did not run".format(day))
    today = day.isoformat()
    lines = list(seen["lines"]) + [
        _decision_line(row, day) for row in decisions if str(row.get("date")) == today
    ]
    frame = pd.DataFrame(
        [{c: line.get(c) for c in TICKET_COLUMNS} for line in lines],
        columns=TICKET_COLUMNS,
    )
    frame["amount"] = frame["amount"].astype("float64")
    frame["units"] = frame["units"].astype("float64")
    out = Holdings(
        cash=holdings.cash,
        lots=holdings.lots,
        awaiting=holdings.awaiting,
        transit=holdings.transit,
        dividends=holdings.dividends,
        earning=holdings.earning,
        funds=holdings.funds,
        state=seen["state"],
        settings=seen["settings"],
        unmatched=holdings.unmatched,
    )
    out.orders = list(holdings.orders)
    out.deposits = (
        [{"amount": seen["deposited"], "date": day}] if seen["deposited"] else []
    )
    out.ticket_day = day
    for line in seen["lines"]:
        if line["action"] != "place":
            continue
        out.orders.append(
            {
                "order_id": line["order_id"],
                "order_book_id": line["order_book_id"],
                "side": line["side"],
                "units": line["units"] if line["side"] == "redeem" else None,
                "amount": line["amount"] if line["side"] == "subscribe" else None,
                "trade_date": day,
            }
        )
    ticket = Ticket(
        day, frame, [seen["deposited"]] if seen["deposited"] else [], out, seen["cash"]
    )
    ticket.skipped = list(seen["skipped"])
    frame.attrs["day"] = today
    frame.attrs["deposits"] = ticket.deposits
    return ticket


def ticket(
    strategy: str | Path | types.ModuleType,
    holdings: str | Path | Holdings,
    date: Any,
    *,
    store: str | Path | None = None,
    mod_config: Mapping[str, Any] | None = None,
) -> pd.DataFrame:
    """The ticket of ``strategy`` for ``date`` on ``holdings`` (a file or ``Holdings``), as a frame
    (one line per order, then what was not placed or waits; ``attrs`` hold the day and deposits)."""
    day = pd.Timestamp(date).date()
    if not isinstance(holdings, Holdings):
        holdings = read_holdings(holdings, day)
    return make_ticket(
        strategy, holdings, day, store=store, mod_config=mod_config
    ).frame


# --- the command -----------------------------------------------------------------------------------


def parse_day(text: str) -> datetime.date:
    for form in ("%Y-%m-%d", "%Y%m%d"):
        try:
            return datetime.datetime.strptime(text, form).date()
        except ValueError:
            continue
    raise argparse.ArgumentTypeError(
        "not a date: {!r} (use YYYYMMDD or YYYY-MM-DD)".format(text)
    )


def _mod_setting(text: str) -> tuple[str, str]:
    key, sep, value = text.partition("=")
    if not sep or not key.strip():
        raise argparse.ArgumentTypeError("expected KEY=VALUE, got {!r}".format(text))
    return key.strip(), value.strip()


def ticket_parser() -> argparse.ArgumentParser:
    parser = CommandParser(
        prog="python -m quorvex_mod_fund ticket",
        description="Today's orders of a backtested plan, on your holdings.",
    )
    parser.add_argument("strategy", help="the strategy file")
    parser.add_argument(
        "--store", required=True, help="the data store (a lumerac store file)"
    )
    parser.add_argument("--holdings", required=True, help="the holdings file (CSV)")
    parser.add_argument(
        "--date", type=parse_day, help="the ticket's day (default: today)"
    )
    parser.add_argument(
        "--output", help="folder for ticket.csv, ticket.json, ticket.html, holdings.csv"
    )
    parser.add_argument(
        "--mod-config",
        action="append",
        type=_mod_setting,
        default=[],
        metavar="KEY=VALUE",
        help="a setting of the fund mod",
    )
    return parser


def ticket_main(argv: Sequence[str] | None = None) -> int:
    """The ``ticket`` command: prints the ticket, writes the output folder whole or not at all."""
    from quorvex_mod_fund.tools.command import check_folder, one_line_errors

    parser = ticket_parser()
    args = parser.parse_args(argv)
    with one_line_errors(args.strategy):
        store = Path(args.store)
        if not store.is_file():
            raise FileNotFoundError("data store not found: {!r}".format(str(store)))
        if args.output:
            check_folder(Path(args.output))
        day = args.date or datetime.date.today()
        holdings_path = Path(args.holdings)
        holdings = read_holdings(holdings_path, day)
        made = make_ticket(
            args.strategy,
            holdings,
            day,
            store=store,
            mod_config=dict(args.mod_config),
            holdings_name=holdings_path.name,
        )
        from quorvex_mod_fund.tools.ticket_output import console_text

        print(console_text(made))
        if args.output:
            write_ticket(Path(args.output), made)
            print("ticket written to {}".format(args.output))
        return 0
    return 1


__all__ = ["Ticket", "HoldingsError", "make_ticket", "ticket", "ticket_main"]
