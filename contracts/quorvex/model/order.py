"""Orders and their life: pending, active, then filled, rejected or cancelled."""

from __future__ import annotations

import itertools
import math
from datetime import datetime
from typing import TYPE_CHECKING

from quorvex.const import ORDER_STATUS, ORDER_TYPE, POSITION_EFFECT, SIDE
from quorvex.utils.logger import user_system_log

if TYPE_CHECKING:
    from quorvex.model.trade import Trade

_order_ids = itertools.count(1)

_FINAL = frozenset({ORDER_STATUS.FILLED, ORDER_STATUS.REJECTED, ORDER_STATUS.CANCELLED})


class MarketOrder:
    """Fill at the day's price."""

    type = ORDER_TYPE.MARKET

    def get_limit_price(self) -> float:
        return 0.0


class LimitOrder:
    """Fill only at ``limit_price`` or better."""

    type = ORDER_TYPE.LIMIT

    def __init__(self, limit_price: float) -> None:
        if not (
            isinstance(limit_price, (int, float))
            and math.isfinite(limit_price)
            and limit_price > 0
        ):
            raise ValueError(
                f"limit price must be a positive number, got {limit_price!r}"
            )
        self.limit_price = float(limit_price)

    def get_limit_price(self) -> float:
        return self.limit_price


class Order:
    """A request to buy or sell ``quantity`` units of one instrument.

    An amount order (``cash_amount`` set) buys for that much cash, costs included: the account
    holds exactly ``cash_amount`` for it while it is open, and its ``quantity`` is 0 until the
    matcher works the units out from the price of the day it is matched on.
    """

    order_id: int
    order_book_id: str
    side: SIDE
    position_effect: POSITION_EFFECT
    style: MarketOrder | LimitOrder
    quantity: float
    filled_quantity: float
    status: ORDER_STATUS
    avg_price: float
    fee: float
    frozen_price: float
    cash_amount: float | None
    message: str
    datetime: datetime | None

    @classmethod
    def __from_create__(
        cls,
        order_book_id: str,
        quantity: float,
        side: SIDE,
        style: MarketOrder | LimitOrder | None = None,
        position_effect: POSITION_EFFECT = POSITION_EFFECT.OPEN,
        cash_amount: float | None = None,
    ) -> Order:
        order = cls()
        order.order_id = next(_order_ids)
        order.order_book_id = order_book_id
        order.quantity = quantity
        order.side = side
        order.position_effect = position_effect
        order.style = MarketOrder() if style is None else style
        order.filled_quantity = 0.0
        order.status = ORDER_STATUS.PENDING_NEW
        order.avg_price = 0.0
        order.fee = 0.0
        order.frozen_price = order.style.get_limit_price()
        order.cash_amount = None if cash_amount is None else float(cash_amount)
        order.message = ""
        from quorvex.environment import Environment

        env = Environment.get_instance_or_none()
        order.datetime = getattr(env, "trading_dt", None)
        return order

    @property
    def type(self) -> ORDER_TYPE:
        return self.style.type

    @property
    def unfilled_quantity(self) -> float:
        return self.quantity - self.filled_quantity

    def is_final(self) -> bool:
        return self.status in _FINAL

    def active(self) -> None:
        """Accepted by the broker."""
        if self.status == ORDER_STATUS.PENDING_NEW:
            self.status = ORDER_STATUS.ACTIVE

    def fill(self, trade: Trade) -> None:
        """Book one trade of this order: filled quantity, average price and status."""
        amount = trade.last_quantity
        if self.is_final():
            raise ValueError(
                f"order {self.order_id} ({self.order_book_id}) is {self.status.name}: cannot fill {amount}"
            )
        if not (amount >= 0) or amount > self.unfilled_quantity * (1 + 1e-12):
            raise ValueError(
                f"order {self.order_id} ({self.order_book_id}): fill of {amount} does not fit "
                f"the unfilled quantity {self.unfilled_quantity}"
            )
        if amount == 0:
            return
        filled = self.filled_quantity + amount
        self.avg_price = (
            self.avg_price * self.filled_quantity + trade.last_price * amount
        ) / filled
        self.filled_quantity = filled
        # fractional units may leave a rounding residue: a fill within it completes the order
        if abs(self.quantity - filled) <= 1e-9 * max(1.0, abs(self.quantity)):
            self.filled_quantity = self.quantity
            self.status = ORDER_STATUS.FILLED
        else:
            self.status = ORDER_STATUS.ACTIVE

    def mark_rejected(self, reject_reason: str) -> None:
        """End the order as rejected; the reason is kept as its message and shown to the user."""
        if self.is_final():
            return
        self.status = ORDER_STATUS.REJECTED
        self.message = reject_reason
        user_system_log.warn(reject_reason)

    def mark_cancelled(
        self, cancelled_reason: str | None, user_warn: bool = True
    ) -> None:
        """End the order as cancelled for its unfilled rest."""
        if self.is_final():
            return
        self.status = ORDER_STATUS.CANCELLED
        self.message = cancelled_reason or ""
        if user_warn and cancelled_reason:
            user_system_log.warn(cancelled_reason)

    def __repr__(self) -> str:
        return (
            f"Order(order_id={self.order_id}, order_book_id={self.order_book_id!r}, side={self.side!r}, "
            f"quantity={self.quantity}, filled_quantity={self.filled_quantity}, status={self.status!r})"
        )
