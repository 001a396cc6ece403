"""The portfolio: the accounts of a run, its value and a daily record of it."""

from __future__ import annotations

from typing import Any

from quorvex.const import DEFAULT_ACCOUNT_TYPE
from quorvex.core.events import EventBus
from quorvex.portfolio.account import Account
from quorvex.portfolio.position import Position


class Portfolio:
    """Accounts keyed by account type.

    The unit value measures performance without counting deposits as gains: the starting
    money buys units at 1.0, and each deposit buys units at the unit value of that moment.
    """

    def __init__(self, accounts: dict[DEFAULT_ACCOUNT_TYPE, Account]) -> None:
        self.accounts = accounts
        start = self.total_value
        self._units = start
        self._units_cash_in = self.cash_in
        self._unit_value = 1.0
        self.daily_records: list[dict[str, Any]] = []

    @classmethod
    def from_config(cls, accounts_config: dict[Any, float]) -> Portfolio:
        """One account per entry of ``base.accounts`` (account type or its name -> starting cash)."""
        accounts = {}
        for key, cash in accounts_config.items():
            account_type = DEFAULT_ACCOUNT_TYPE(key)
            accounts[account_type] = Account(account_type, cash)
        return cls(accounts)

    def register_event(self, event_bus: EventBus) -> None:
        for account in self.accounts.values():
            account.register_event(event_bus)

    @property
    def stock_account(self) -> Account:
        return self.accounts[DEFAULT_ACCOUNT_TYPE.STOCK]

    @property
    def cash(self) -> float:
        return sum(a.cash for a in self.accounts.values())

    @property
    def market_value(self) -> float:
        return sum(a.market_value for a in self.accounts.values())

    @property
    def total_value(self) -> float:
        return sum(a.total_value for a in self.accounts.values())

    @property
    def unconfirmed_value(self) -> float:
        return sum(a.unconfirmed_value for a in self.accounts.values())

    @property
    def cash_in_transit(self) -> float:
        return sum(a.cash_in_transit for a in self.accounts.values())

    @property
    def cash_in(self) -> float:
        return sum(a.cash_in for a in self.accounts.values())

    @property
    def transaction_cost(self) -> float:
        return sum(a.transaction_cost for a in self.accounts.values())

    @property
    def dividends_received(self) -> float:
        return sum(a.dividends_received for a in self.accounts.values())

    @property
    def positions(self) -> dict[str, Position]:
        merged: dict[str, Position] = {}
        for account in self.accounts.values():
            merged.update(account.positions)
        return merged

    def get_position(self, order_book_id: str) -> Position:
        for account in self.accounts.values():
            if order_book_id in account.positions:
                return account.positions[order_book_id]
        return next(iter(self.accounts.values())).get_position(order_book_id)

    def set_dividend_reinvestment(self, on: bool) -> None:
        for account in self.accounts.values():
            account.dividend_reinvestment = bool(on)

    # deposits and the unit value
    def deposit(
        self,
        amount: float,
        account_type: DEFAULT_ACCOUNT_TYPE = DEFAULT_ACCOUNT_TYPE.STOCK,
    ) -> None:
        self._sync_units()
        self.accounts[account_type].deposit(amount)
        self._sync_units()

    def _sync_units(self) -> None:
        """Turn money deposited since the last look into units at the unit value before it came in."""
        added = self.cash_in - self._units_cash_in
        if added:
            before = self.total_value - added
            price = (
                before / self._units
                if self._units > 0 and before > 0
                else self._unit_value
            )
            self._units += added / price
            self._units_cash_in = self.cash_in

    @property
    def units(self) -> float:
        self._sync_units()
        return self._units

    @property
    def unit_value(self) -> float:
        self._sync_units()
        if self._units > 0:
            self._unit_value = self.total_value / self._units
        return self._unit_value

    # the day
    def start_of_day(
        self, env: Any, trading_date: Any, previous_trading_date: Any | None
    ) -> None:
        for account in self.accounts.values():
            account.start_of_day(env, trading_date, previous_trading_date)

    def settle(self, env: Any, trading_date: Any) -> dict[str, Any]:
        """Settle every account, then record the day."""
        for account in self.accounts.values():
            account.settle(env, trading_date)
        self._sync_units()
        # the day valued once: each account's parts, summed as the properties sum them
        parts = [account.valuation() for account in self.accounts.values()]
        total = sum(c + m + u + t + r for c, m, u, t, r in parts)
        if self._units > 0:
            self._unit_value = total / self._units
        record = {
            "date": trading_date,
            "cash": sum(p[0] for p in parts),
            "market_value": sum(p[1] for p in parts),
            "unconfirmed_value": sum(p[2] for p in parts),
            "cash_in_transit": sum(p[3] for p in parts),
            "total_value": total,
            "cash_in": self.cash_in,
            "unit_value": self._unit_value,
        }
        self.daily_records.append(record)
        return record
