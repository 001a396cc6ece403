"""The fund matcher's decision on unit orders in its plainest form: the yardstick the
plug-in's matcher is timed against.

The same steps as the plug-in's matcher (no net value: reject; subscription over the upper
limit: fill the whole lots under it; under the lower limit: reject; else fill), with the
amount rounded by ``round(x + 0.00005, 4)``, and the fill's fee priced by the run's cost decider
(it travels on the trade for the account to book), and none of its other work (the day's status
check, amount orders, argument checks, fees priced by lots).
"""

from __future__ import annotations

import math
from typing import Any

from quorvex.const import INSTRUMENT_TYPE, SIDE
from quorvex.core.events import EVENT, Event
from quorvex.interface import TransactionCostArgs
from quorvex.model.trade import Trade
from quorvex.utils.logger import user_system_log

from quorvex_mod_fund.texts import (
    NO_NET_VALUE,
    OVER_UPPER_LIMIT,
    UNDER_LOWER_LIMIT,
    day_text,
)


class PlainFundMatcher:
    def __init__(self, env: Any, subscription_limit: bool):
        self._env = env
        self._subscription_limit = subscription_limit

    def match(self, account: Any, order: Any, open_auction: bool) -> None:
        fill = order.unfilled_quantity
        bar = self._env.get_bar(order.order_book_id)
        if math.isnan(bar.last):
            day = day_text(getattr(self._env, "trading_dt", None))
            order.mark_rejected(NO_NET_VALUE.format(order.order_book_id, day))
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
                user_system_log.warn(OVER_UPPER_LIMIT.format(total_cost, upper, fill))
            elif not math.isnan(lower) and lower > total_cost:
                order.mark_rejected(UNDER_LOWER_LIMIT.format(total_cost, lower))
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
        decider = self._env.get_transaction_cost_decider(INSTRUMENT_TYPE.PUBLIC_FUND)
        cost = decider.calc(
            TransactionCostArgs(
                instrument=self._env.get_instrument(order.order_book_id),
                price=bar.last,
                quantity=fill,
                side=order.side,
                position_effect=order.position_effect,
                order_book_id=order.order_book_id,
            )
        )
        trade.set_cost(cost.commission, cost.tax, cost.total)
        order.fill(trade)
        self._env.event_bus.publish_event(
            Event(EVENT.TRADE, account=account, trade=trade, order=order)
        )
        if order.unfilled_quantity != 0:
            order.mark_cancelled(None, user_warn=False)

    def update(self, event: Any) -> None:
        pass
