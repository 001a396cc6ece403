"""Basic front-end checks of submitted orders: enough free cash for a buy, enough units for a sell."""

from __future__ import annotations

import math
from typing import Any

from quorvex.const import SIDE
from quorvex.interface import AbstractFrontendValidator
from quorvex.model.order import Order


class CashValidator(AbstractFrontendValidator):
    """Refuses a buy whose value, fees included, exceeds the free cash.

    An amount order needs its ``cash_amount``. For a unit order the value is taken at the price known when the order was made (``frozen_price``), else at
    the current day's price, the one the order will fill at; without either the order passes.
    """

    def __init__(self, env: Any) -> None:
        self._env = env

    def validate_submission(self, order: Order, account: Any) -> str | None:
        if order.side != SIDE.BUY or account is None:
            return None
        free = account.cash - account.frozen_cash
        amount = getattr(order, "cash_amount", None)
        if amount is not None:
            if amount > free + 1e-6:
                return (
                    f"order {order.order_id} rejected: buying {amount:.2f} of "
                    f"{order.order_book_id} but only {free:.2f} cash is free"
                )
            return None
        price = order.frozen_price
        if not price > 0:
            price = self._env.get_bar(order.order_book_id).last
            if not (
                isinstance(price, (int, float)) and math.isfinite(price) and price > 0
            ):
                return None
        needed = account.buy_cost(order.order_book_id, order.quantity, price)
        if needed > free + 1e-6:
            return (
                f"order {order.order_id} rejected: buying {order.quantity} of {order.order_book_id} "
                f"needs about {needed:.2f} but only {free:.2f} cash is free"
            )
        return None


class PositionValidator(AbstractFrontendValidator):
    """Refuses a sell of more units than can be sold now and are not already being sold."""

    def __init__(self, env: Any) -> None:
        self._env = env

    def validate_submission(self, order: Order, account: Any) -> str | None:
        if order.side != SIDE.SELL or account is None:
            return None
        held = account.positions.get(order.order_book_id)
        quantity = 0.0 if held is None else held.closable_quantity
        selling = sum(
            o.unfilled_quantity
            for o in self._env.get_open_orders(order.order_book_id)
            if o.side == SIDE.SELL
        )
        free = quantity - selling
        if order.quantity > free * (1 + 1e-12) + 1e-9:
            return (
                f"order {order.order_id} rejected: selling {order.quantity} of {order.order_book_id} "
                f"but only {free} units are held and free"
            )
        return None
