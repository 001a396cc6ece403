"""Holdings into a run's account and back: the one place that builds positions from a holdings file
and reads them out again.

``install_holdings`` gives the account of a run that starts on the ticket's day what the holdings say
(as at the close of the trading day before); ``holdings_from`` reads an account's ledger back as
holdings. Every detail of how the account and the fund positions keep their facts is met here and
nowhere else in the tools.
"""

from __future__ import annotations

import datetime
import math
from typing import Any

from quorvex.portfolio.account import _CashDue, _DividendDue

from quorvex_mod_fund.position import FundPosition, Lot, _Redeemed
from quorvex_mod_fund.tools.holdings import FUND_TOTALS, NEVER, Holdings, Row


def _date_int(day: datetime.date) -> int:
    return day.year * 10000 + day.month * 100 + day.day


def _int_date(value: int) -> datetime.date:
    if value >= 99991231:
        return NEVER
    return datetime.date(value // 10000, value // 100 % 100, value % 100)


def _last_close(env: Any, fund: str, day: datetime.date) -> float:
    try:
        previous = env.data_proxy.get_previous_trading_date(day)
        price = float(env.data_proxy.get_bar(fund, previous).last)
    except (ValueError, KeyError):
        return math.nan
    return price


def install_holdings(
    env: Any, account: Any, holdings: Holdings, day: datetime.date
) -> None:
    """Give ``account`` the cash, lots, awaiting units, cash in transit, dividends due and totals
    of ``holdings``, before the first trading day ``day`` of a run starts."""
    account.cash = holdings.cash
    positions: dict[str, FundPosition] = {}

    def position(fund: str) -> FundPosition:
        held = positions.get(fund)
        if held is None:
            held = positions[fund] = FundPosition(fund)
        return held

    for fund in holdings.funds:  # the account's order of its positions, as read out
        position(fund)
    for row in holdings.lots:
        position(row["order_book_id"]).lots.append(
            Lot(row["units"], row["trade_date"], row["date"], row["amount"])
        )
    for row in holdings.awaiting:
        fund = row["order_book_id"]
        held = position(fund)
        units = row.get("units")
        if (
            units is None
        ):  # not said yet: the amount at the trade day's net value, fee aside
            price = _last_close(env, fund, row["trade_date"] + datetime.timedelta(1))
            units = (row["amount"] - row.get("fee", 0.0)) / price if price > 0 else 0.0
        confirmed = row.get("date")
        if confirmed is None:
            confirmed = held._confirmation(env, row["trade_date"])
        held.lots.append(Lot(units, row["trade_date"], confirmed, row["amount"]))
    by_day: dict[tuple[str, datetime.date], _Redeemed] = {}
    for row in holdings.earning:
        key = (row["order_book_id"], row["cash_date"])
        redeemed = by_day.get(key)
        if redeemed is None:
            redeemed = by_day[key] = _Redeemed(row["cash_date"], [])
            position(row["order_book_id"])._redeemed.append(redeemed)
        redeemed.portions.append((row["units"], row["trade_date"], row["date"]))
    for row in holdings.dividends:
        fund = row["order_book_id"]
        position(fund).dividend_receivable += row["amount"]
        account._dividends_due.append(
            _DividendDue(
                fund,
                _date_int(row["date"]),
                row["amount"],
                _date_int(row["trade_date"]),
            )
        )
    for row in holdings.transit:
        account._cash_due.append(
            _CashDue(row["order_book_id"], _date_int(row["date"]), row["amount"])
        )
    for fund, held in positions.items():
        totals = holdings.funds.get(fund, {})
        held._count()
        for total in FUND_TOTALS:
            if total in totals:
                setattr(held, total, totals[total])
        if "avg_price" not in totals and held.quantity > 0:
            held.avg_price = held.held_cost() / held.quantity
        if "last_price" not in totals:
            held.last_price = _last_close(env, fund, day)
        owed = held.dividend_receivable != 0 or bool(held._redeemed)
        if held.quantity > 0 or owed:
            account.positions[fund] = held
        else:
            account._emptied[fund] = held
    account.dividends_received = math.fsum(
        p.dividends_received for p in positions.values()
    )
    account._transaction_cost = math.fsum(p.fees_paid for p in positions.values())


def holdings_from(account: Any, next_day: datetime.date | None = None) -> Holdings:
    """The ledger of ``account`` as holdings: lots confirmed by ``next_day`` (the next ticket's
    day; None: every lot) as lots, later ones as awaiting confirmation."""
    holdings = Holdings(cash=float(account.cash))
    everyone: dict[str, Any] = dict(account.positions)
    for fund, emptied in account._emptied.items():
        everyone.setdefault(fund, emptied)
    for fund, held in everyone.items():
        for lot in getattr(held, "lots", ()):
            row: Row = {
                "order_book_id": fund,
                "units": lot.units,
                "amount": lot.cost,
                "trade_date": lot.trade_date,
                "date": lot.confirmed_on,
            }
            if next_day is None or lot.confirmed_on <= next_day:
                holdings.lots.append(row)
            else:
                holdings.awaiting.append(row)
        for redeemed in getattr(held, "_redeemed", ()):
            for units, trade_date, confirmed_on in redeemed.portions:
                holdings.earning.append(
                    {
                        "order_book_id": fund,
                        "units": units,
                        "trade_date": trade_date,
                        "date": confirmed_on,
                        "cash_date": redeemed.day,
                    }
                )
        totals = {}
        for key in FUND_TOTALS:
            value = getattr(held, key, None)
            if isinstance(value, float) and math.isfinite(value):
                totals[key] = value
        holdings.funds[fund] = totals
    for due in account._dividends_due:
        holdings.dividends.append(
            {
                "order_book_id": due.order_book_id,
                "amount": due.amount,
                "trade_date": _int_date(due.ex_date),
                "date": _int_date(due.payable_date),
            }
        )
    for cash_due in account._cash_due:
        holdings.transit.append(
            {
                "order_book_id": cash_due.order_book_id,
                "amount": cash_due.amount,
                "date": _int_date(cash_due.arrival_date),
            }
        )
    return holdings


def confirmation_day(env: Any, fund: str, day: datetime.date) -> datetime.date:
    """The day units of ``fund`` subscribed on ``day`` are confirmed, by the position model."""
    confirmed: datetime.date = FundPosition(fund)._confirmation(env, day)
    return confirmed


def held_lots(position: Any) -> list[Any]:
    """A position's lots, oldest first (each with ``units``, ``trade_date``, ``confirmed_on``)."""
    return list(getattr(position, "lots", ()) or ())


def position_of(account: Any, fund: str) -> Any:
    """The fund's position in the account, or None."""
    return account.positions.get(fund)


def amend_last_lot(account: Any, fund: str, confirmed_on: datetime.date) -> None:
    """Give the newest lot of ``fund`` the confirmation day a company said."""
    held = account.positions.get(fund)
    if held is not None and held.lots:
        held.lots[-1].confirmed_on = confirmed_on
        held._count()


def amend_last_cash_due(account: Any, fund: str, due: datetime.date) -> None:
    """Give the newest redemption cash of ``fund`` on its way the day a company said."""
    for cash_due in reversed(account._cash_due):
        if cash_due.order_book_id == fund:
            cash_due.arrival_date = _date_int(due)
            return
