"""A trade: one fill of an order."""

from __future__ import annotations

import itertools
from datetime import datetime
from typing import Any

from quorvex.const import POSITION_EFFECT, SIDE

_exec_ids = itertools.count(1)


class Trade:
    """One execution. Its ``commission``, ``tax`` and ``transaction_cost`` are set by the matcher
    that priced it (``priced`` True), else by the account when it books it."""

    exec_id: Any
    order_id: int
    last_price: float
    last_quantity: float
    side: SIDE
    position_effect: POSITION_EFFECT
    order_book_id: str
    frozen_price: float
    commission: float
    tax: float
    transaction_cost: float
    priced: bool
    close_today_amount: float
    calendar_dt: datetime | None
    trading_datetime: datetime | None

    @classmethod
    def __from_create__(
        cls,
        order_id: int,
        price: float,
        amount: float,
        side: SIDE,
        position_effect: POSITION_EFFECT,
        order_book_id: str,
        commission: float = 0.0,
        tax: float = 0.0,
        trade_id: Any = None,
        close_today_amount: float = 0,
        frozen_price: float = 0,
        calendar_dt: datetime | None = None,
        trading_dt: datetime | None = None,
    ) -> Trade:
        trade = cls()
        trade.exec_id = next(_exec_ids) if trade_id is None else trade_id
        trade.order_id = order_id
        trade.last_price = price
        trade.last_quantity = amount
        trade.side = side
        trade.position_effect = position_effect
        trade.order_book_id = order_book_id
        trade.frozen_price = frozen_price
        trade.commission = commission
        trade.tax = tax
        trade.transaction_cost = commission + tax
        trade.priced = False
        trade.close_today_amount = close_today_amount
        if calendar_dt is None or trading_dt is None:
            from quorvex.environment import Environment

            env = Environment.get_instance_or_none()
            if calendar_dt is None:
                calendar_dt = getattr(env, "calendar_dt", None)
            if trading_dt is None:
                trading_dt = getattr(env, "trading_dt", None)
        trade.calendar_dt = calendar_dt
        trade.trading_datetime = trading_dt
        return trade

    def set_cost(self, commission: float, tax: float, total: float) -> None:
        """The trade's cost as priced at matching: the account books it as it is."""
        self.commission, self.tax, self.transaction_cost = commission, tax, total
        self.priced = True

    def __repr__(self) -> str:
        return (
            f"Trade(exec_id={self.exec_id}, order_id={self.order_id}, "
            f"order_book_id={self.order_book_id!r}, side={self.side!r}, "
            f"price={self.last_price}, quantity={self.last_quantity})"
        )
