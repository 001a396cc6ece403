"""Matching of fund orders, after the strategy's day, at the day's net value.

A subscription by amount gets its units here, from the day's net value with the fee included; then the
subscription limits cap or reject it. A redemption fills in full. Whatever is left is cancelled at once.
The matcher finds the rest of the plug-in's run (the fee model, the status check, the bar store) through
the run object; without one it does only what any host's matcher of public funds does.
"""

from __future__ import annotations

import math
from math import isnan
from typing import Any

from quorvex.const import SIDE
from quorvex.core.events import EVENT, Event
from quorvex.environment import Environment
from quorvex.mod.quorvex_mod_sys_simulation.matcher import AbstractMatcher
from quorvex.model.order import Order
from quorvex.model.trade import Trade
from quorvex.portfolio.account import Account
from quorvex.utils.logger import user_system_log

from quorvex_mod_fund.fund_run import FundRun, PricedFill
from quorvex_mod_fund.host_adapter import (
    broker_open_orders,
    cash_amount_of,
    held_position,
    trading_day,
)
from quorvex_mod_fund.texts import (
    NO_NET_VALUE,
    NO_UNITS,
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
    def __init__(self, env: Environment, subscription_limit: Any):
        self._env = env
        self._subscription_limit = subscription_limit

    def _day(self) -> str:
        return day_text(trading_day(self._env))

    def _prefetch(self, run: FundRun, order: Order) -> None:
        """Read the bars of the day's open orders' funds in one batch, before the first is matched."""
        bars = run.bars
        if bars is None or bars.has_bars(order.order_book_id):
            return
        others = broker_open_orders(self._env)
        if others is not None:
            bars.prefetch([order.order_book_id] + [o.order_book_id for o in others])

    def match(self, account: Account, order: Order, open_auction: bool) -> None:
        run = FundRun.of(self._env)
        if run is not None:
            self._prefetch(run, order)
        bar = self._env.get_bar(order.order_book_id)
        if isnan(bar.last):
            # No net value published for the day: a trade at that price would corrupt the account.
            order.mark_rejected(NO_NET_VALUE.format(order.order_book_id, self._day()))
            return
        if run is not None and run.status_validator is not None:
            reason = run.status_validator.validate_matching(order, account)
            if reason:
                order.mark_rejected(reason)
                return
        is_buy = order.side == SIDE.BUY
        decider = None if run is None else run.decider
        cash_amount = None if decider is None else cash_amount_of(self._env, order)
        if (
            is_buy
            and decider is not None
            and cash_amount is not None
            and order.quantity == 0
        ):
            # a subscription by amount: its units, fee included, at the day's net value
            instrument = self._env.data_proxy.instruments(order.order_book_id)
            units = subscription_units(cash_amount, bar.last, instrument, decider)
            if units <= 0:
                order.mark_rejected(
                    NO_UNITS.format(
                        cash_amount, self._day(), bar.last, order.order_book_id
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
        if run is not None and decider is not None:
            # The run's fee model prices the fill (a redemption from the lots it takes); the host
            # asks the decider for the trade's cost while the trade is published, and gets this.
            run.priced_fill = PricedFill(
                order.order_book_id,
                order.side,
                fill,
                bar.last,
                fill_cost(
                    decider,
                    self._env.get_instrument(order.order_book_id),
                    held_position(self._env, account, order.order_book_id),
                    trading_day(self._env),
                    bar.last,
                    fill,
                    order.side,
                ),
            )
        try:
            order.fill(trade)
            self._env.event_bus.publish_event(
                Event(EVENT.TRADE, account=account, trade=trade, order=order)
            )
        finally:
            if run is not None:
                run.priced_fill = None
        if order.unfilled_quantity != 0:
            order.mark_cancelled(None, user_warn=False)

    def update(self, event: Any) -> None:
        pass
