"""The fund matcher's decision written in plain Python: the yardstick for the compiled one.

The same steps as the plug-in's matcher (no net value: reject; subscription over the upper limit: fill the
whole lots under it; under the lower limit: reject; else fill), with the amount rounded by Python's
``round(x + 0.00005, 4)`` instead of the compiled core.
"""

from __future__ import annotations

import math
from typing import Any

from quorvex.const import SIDE
from quorvex.core.events import EVENT, Event
from quorvex.model.trade import Trade
from quorvex.utils.logger import user_system_log


class PlainFundMatcher:
    def __init__(self, env: Any, subscription_limit: bool):
        self._env = env
        self._subscription_limit = subscription_limit

    def match(self, account: Any, order: Any, open_auction: bool) -> None:
        fill = order.unfilled_quantity
        bar = self._env.get_bar(order.order_book_id)
        if math.isnan(bar.last):
            trading_dt = getattr(self._env, "trading_dt", None)
            order.mark_rejected(
                "委托失败：基金{} 在 {} 没有净值".format(
                    order.order_book_id,
                    trading_dt.strftime("%Y-%m-%d")
                    if trading_dt is not None
                    else "当日",
                )
            )
            return

        if self._subscription_limit:
            is_buy = order.side == SIDE.BUY
            upper = bar.subscribe_upper_limit if is_buy else math.nan
            lower = bar.subscribe_lower_limit if is_buy else math.nan
            total_cost = round(bar.last * order.unfilled_quantity + 0.00005, 4)
            if not math.isnan(upper) and upper < total_cost:
                round_lot = self._env.data_proxy.instruments(
                    order.order_book_id
                ).round_lot
                fill = int(upper / bar.last / round_lot) * round_lot
                user_system_log.warn(
                    f"申购金额 {total_cost} 超过上限 {upper}，实际成交数量：{fill}"
                )
            elif not math.isnan(lower) and lower > total_cost:
                order.mark_rejected(
                    f"申购失败：申购金额{total_cost}低于申购下限{lower}"
                )
                return

        trade = Trade.__from_create__(
            order_id=order.order_id,
            price=bar.last,
            amount=fill,
            side=order.side,
            position_effect=order.position_effect,
            frozen_price=order.frozen_price,
            order_book_id=order.order_book_id,
        )
        order.fill(trade)
        self._env.event_bus.publish_event(
            Event(EVENT.TRADE, account=account, trade=trade, order=order)
        )
        if order.unfilled_quantity != 0:
            order.mark_cancelled(None, user_warn=False)

    def update(self, event: Any) -> None:
        pass
