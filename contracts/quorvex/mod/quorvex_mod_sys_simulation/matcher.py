"""Matchers: how the simulation broker fills one open order on the current day's bar."""

from __future__ import annotations

import abc
import math
from typing import Any

from quorvex.const import ORDER_TYPE, SIDE
from quorvex.core.events import EVENT, Event
from quorvex.model.order import Order
from quorvex.model.trade import Trade


class AbstractMatcher(abc.ABC):
    """Settles or leaves one open order; registered with the broker per instrument type."""

    @abc.abstractmethod
    def match(self, account: Any, order: Order, open_auction: bool) -> None:
        """Fill, reject or leave the order, publishing a TRADE event for each fill."""

    @abc.abstractmethod
    def update(self, event: Any) -> None:
        """Called at the start of each trading day."""


class DefaultMatcher(AbstractMatcher):
    """Fills the whole order at the bar's ``last``; a limit order only when the price allows it."""

    def __init__(self, env: Any, mod_config: Any) -> None:
        self._env = env
        self._mod_config = mod_config

    def update(self, event: Any) -> None:
        pass

    def match(self, account: Any, order: Order, open_auction: bool) -> None:
        bar = self._env.get_bar(order.order_book_id)
        price = bar.last
        if not (isinstance(price, (int, float)) and math.isfinite(price)):
            day = self._env.trading_dt
            when = f"{day:%Y-%m-%d}" if day is not None else "the current day"
            order.mark_rejected(
                f"order {order.order_id} rejected: {order.order_book_id} has no price on {when}"
            )
            return
        if order.type == ORDER_TYPE.LIMIT:
            limit = order.style.get_limit_price()
            if (order.side == SIDE.BUY and price > limit) or (
                order.side == SIDE.SELL and price < limit
            ):
                return  # stays open; the broker cancels it at the end of the day
        trade = Trade.__from_create__(
            order_id=order.order_id,
            price=price,
            amount=order.unfilled_quantity,
            side=order.side,
            position_effect=order.position_effect,
            frozen_price=order.frozen_price,
            order_book_id=order.order_book_id,
        )
        order.fill(trade)
        self._env.event_bus.publish_event(
            Event(EVENT.TRADE, account=account, trade=trade, order=order)
        )
