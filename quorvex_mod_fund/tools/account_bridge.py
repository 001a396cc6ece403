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

from quorvex_mod_fund.ledger import FundLedger, ledger_of
from quorvex_mod_fund.lots import Lot
from quorvex_mod_fund.position import FundPosition
from quorvex_mod_fund.tools.holdings import FUND_TOTALS, NEVER, Holdings, Row


def _date_int(day: datetime.date) -> int:
    if day >= NEVER:
        return 99991231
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


def _ledger(env: Any) -> FundLedger | None:
    return None if env is None else ledger_of(env)


def install_holdings(
    env: Any, account: Any, holdings: Holdings, day: datetime.date
) -> None:
    """Give ``account`` the cash, lots, awaiting units, cash in transit, dividends due and totals
    of ``holdings``, before the first trading day ``day`` of a run starts."""
    account.cash = holdings.cash
    lots: dict[str, list[Lot]] = {}
    transit: dict[str, list[tuple[int, float]]] = {}

    def of(rows: dict[str, list[Any]], fund: str) -> list[Any]:
        found = rows.get(fund)
        if found is None:
            found = rows[fund] = []
        return found

    for fund in holdings.funds:  # the account's order of its positions, as read out
        of(lots, fund)
    for row in holdings.lots:
        of(lots, row["order_book_id"]).append(
            Lot(row["units"], row["trade_date"], row["date"], row["amount"])
        )
    for row in holdings.awaiting:
        fund = row["order_book_id"]
        units = row.get("units")
        if (
            units is None
        ):  # not said yet: the amount at the trade day's net value, fee aside
            price = _last_close(env, fund, row["trade_date"] + datetime.timedelta(1))
            units = (row["amount"] - row.get("fee", 0.0)) / price if price > 0 else 0.0
        confirmed = row.get("date")
        if confirmed is None:
            confirmed = confirmation_day(env, fund, row["trade_date"])
        of(lots, fund).append(Lot(units, row["trade_date"], confirmed, row["amount"]))
    for row in holdings.transit:
        of(transit, row["order_book_id"]).append(
            (_date_int(row["date"]), row["amount"])
        )
    for row in holdings.transit + holdings.earning + holdings.dividends:
        of(lots, row["order_book_id"])
    positions = {
        fund: FundPosition.from_values(fund, units, transit.get(fund, ()))
        for fund, units in lots.items()
    }
    for row in holdings.earning:
        positions[row["order_book_id"]].keep_earning(
            row["cash_date"], row["units"], row["trade_date"], row["date"]
        )
    for row in holdings.dividends:
        positions[row["order_book_id"]].book_dividend(
            row["amount"], _date_int(row["date"]), _date_int(row["trade_date"])
        )
    ledger = _ledger(env)
    for fund, held in positions.items():
        totals = holdings.funds.get(fund, {})
        for total in FUND_TOTALS:
            if total in totals:
                setattr(held, total, totals[total])
        if "last_price" not in totals:
            held.last_price = _last_close(env, fund, day)
        if not held.finished():
            account.positions[fund] = held
        if ledger is not None:  # an emptied holding the ledger keeps for the next trade
            ledger.add_holding(account, held)


def holdings_from(
    account: Any, next_day: datetime.date | None = None, env: Any = None
) -> Holdings:
    """The ledger of ``account`` as holdings: lots confirmed by ``next_day`` (the next ticket's
    day; None: every lot) as lots, later ones as awaiting confirmation. ``env`` is the account's
    run (None: the running one); its ledger keeps the holdings the account let go."""
    if env is None:
        from quorvex.environment import Environment

        env = Environment.get_instance_or_none()
    holdings = Holdings(cash=float(account.cash))
    ledger = _ledger(env)
    everyone = dict(account.positions) if ledger is None else ledger.holdings(account)
    for fund, held in everyone.items():
        if not isinstance(held, FundPosition):
            continue
        for lot in held.lots:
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
        for cash_date, units, trade_date, confirmed_on in held.still_earning():
            holdings.earning.append(
                {
                    "order_book_id": fund,
                    "units": units,
                    "trade_date": trade_date,
                    "date": confirmed_on,
                    "cash_date": cash_date,
                }
            )
        for due in held.dividends_due:
            holdings.dividends.append(
                {
                    "order_book_id": fund,
                    "amount": due.amount,
                    "trade_date": _int_date(due.ex_date),
                    "date": _int_date(due.payable),
                }
            )
        for cash_due in held.cash_due:
            holdings.transit.append(
                {
                    "order_book_id": fund,
                    "amount": cash_due.amount,
                    "date": _int_date(cash_due.arrival),
                }
            )
        totals = {}
        for key in FUND_TOTALS:
            value = getattr(held, key, None)
            if isinstance(value, float) and math.isfinite(value):
                totals[key] = value
        holdings.funds[fund] = totals
    return holdings


def confirmation_day(env: Any, fund: str, day: datetime.date) -> datetime.date:
    """The day units of ``fund`` subscribed on ``day`` are confirmed, by the position model."""
    return FundPosition(fund).confirmation_date(env, day)


def held_lots(position: Any) -> list[Any]:
    """A position's lots, oldest first (each with ``units``, ``trade_date``, ``confirmed_on``)."""
    return list(getattr(position, "lots", ()) or ())


def position_of(account: Any, fund: str) -> Any:
    """The fund's position in the account, or None."""
    return account.positions.get(fund)


def amend_last_lot(account: Any, fund: str, confirmed_on: datetime.date) -> None:
    """Give the newest lot of ``fund`` the confirmation day a company said."""
    held = account.positions.get(fund)
    if isinstance(held, FundPosition) and len(held.lots):
        held.lots[-1].confirmed_on = confirmed_on
        held.recount()


def amend_last_cash_due(account: Any, fund: str, due: datetime.date) -> None:
    """Give the newest redemption cash of ``fund`` on its way the day a company said."""
    held = account.positions.get(fund)
    if isinstance(held, FundPosition) and held.cash_due:
        held.cash_due[-1].arrival = _date_int(due)
