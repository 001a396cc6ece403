"""Matching of fund orders, after the strategy's day, at the day's net value.

A subscription by amount gets its units here, from the day's net value with the fee included; then the
subscription limits cap or reject it. A redemption fills in full. Whatever is left is cancelled at once.
"""

from __future__ import annotations

import math
from math import isnan
from typing import Any

from quorvex.const import INSTRUMENT_TYPE, SIDE
from quorvex.core.events import EVENT, Event
from quorvex.environment import Environment
from quorvex.mod.quorvex_mod_sys_simulation.matcher import AbstractMatcher
from quorvex.model.order import Order
from quorvex.model.trade import Trade
from quorvex.portfolio.account import Account
from quorvex.utils.logger import user_system_log

from quorvex_mod_fund.texts import (
    NO_NET_VALUE,
    OVER_UPPER_LIMIT,
    UNDER_LOWER_LIMIT,
    day_text,
)
from quorvex_mod_fund.transaction import fill_cost, subscription_units


def _capped_lots(upper: float, last: float, round_lot: float) -> int:
    """Whole lots within the upper limit: the integer part of upper / last / round_lot."""
    if not (math.isfinite(round_lot) and round_lot > 0):
        raise ValueError(
            "round_lot must be a finite positive number, got {}".format(round_lot)
        )
    lots = upper / last / round_lot
    if not math.isfinite(lots):
        raise ValueError(
            "capped lots are not finite: upper limit {} / last {} / round_lot {}".format(
                upper, last, round_lot
            )
        )
    return int(lots)


class FundMatcher(AbstractMatcher):
    def __init__(
        self,
        env: Environment,
        subscription_limit: Any,
        status_validator: Any = None,
        bars: Any = None,
    ):
        self._env = env
        # the fund bar store: the open orders' funds without bars are read in one batch
        self._bars = bars
        self._subscription_limit = subscription_limit
        # the status check of the day, made at matching (None: off)
        self._status_validator = status_validator

    def _day(self) -> str:
        return day_text(getattr(self._env, "trading_dt", None))

    def match(self, account: Account, order: Order, open_auction: bool) -> None:
        if self._bars is not None and not self._bars.has_bars(order.order_book_id):
            broker = self._env.broker
            if broker is not None and hasattr(broker, "get_open_orders"):
                self._bars.prefetch(
                    [order.order_book_id]
                    + [o.order_book_id for o in broker.get_open_orders()]
                )
        bar = self._env.get_bar(order.order_book_id)
        if isnan(bar.last):
            # No net value published for the day: a trade at that price would corrupt the account.
            order.mark_rejected(NO_NET_VALUE.format(order.order_book_id, self._day()))
            return
        if self._status_validator is not None:
            reason = self._status_validator.validate_matching(order, account)
            if reason:
                order.mark_rejected(reason)
                return
        is_buy = order.side == SIDE.BUY
        cash_amount = getattr(order, "cash_amount", None)
        decider = self._env.get_transaction_cost_decider(INSTRUMENT_TYPE.PUBLIC_FUND)
        if is_buy and cash_amount is not None and order.quantity == 0:
            instrument = self._env.data_proxy.instruments(order.order_book_id)
            units = subscription_units(cash_amount, bar.last, instrument, decider)
            if units <= 0:
                order.mark_rejected(
                    "申购失败：申购金额{}不足以按 {} 的净值{}申购基金{}的最小份额".format(
                        order.cash_amount, self._day(), bar.last, order.order_book_id
                    )
                )
                return
            order.quantity = units

        fill = order.unfilled_quantity
        if self._subscription_limit:
            if is_buy and not fill >= 0:
                raise ValueError(
                    "subscription quantity must be a non-negative number, got {}".format(
                        fill
                    )
                )
            total_cost = round(bar.last * order.unfilled_quantity + 0.00005, 4)
            if is_buy:
                upper = bar.subscribe_upper_limit
                lower = bar.subscribe_lower_limit
                if not isnan(upper) and upper < total_cost:
                    round_lot = self._env.data_proxy.instruments(
                        order.order_book_id
                    ).round_lot
                    fill = _capped_lots(upper, bar.last, round_lot) * round_lot
                    user_system_log.warn(
                        OVER_UPPER_LIMIT.format(total_cost, upper, fill)
                    )
                elif not isnan(lower) and lower > total_cost:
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
        cost = fill_cost(
            decider,
            order.order_book_id,
            self._env.get_instrument(order.order_book_id),
            getattr(account, "positions", {}).get(order.order_book_id),
            self._env.trading_dt,
            bar.last,
            fill,
            order.side,
            order.position_effect,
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
