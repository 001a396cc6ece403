"""Matching of fund orders, after the strategy's day, at the day's net value.

A subscription by amount gets its units here, from the day's net value with the fee included; then the
subscription limits cap or reject it. A redemption fills in full. Whatever is left is cancelled at once.
The matcher finds the rest of the plug-in's run (the fee model, the status check, the bar store) through
the run object; without one it does only what any host's matcher of public funds does.

The matcher keeps nothing between orders: each ``match`` reads the run's parts and the fund's bar,
instrument and status check afresh, each once within the call.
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
    held_position,
    order_cash_amount,
    takes_amount_orders,
    trading_day,
)
from quorvex_mod_fund.texts import (
    NO_NET_VALUE,
    NO_UNITS,
    OVER_UPPER_LIMIT,
    UNDER_LOWER_LIMIT,
    day_text,
)
from quorvex_mod_fund.transaction import (
    fill_cost,
    fill_needs_position,
    notes_fills,
    subscription_units,
)
from quorvex_mod_fund.validator import FundStatusValidator

#: the plug-in's own status check, whose answer depends only on the fund, the side and the day
_OWN_CHECK = FundStatusValidator.validate_matching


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


class _FundDay:
    """The order's fund within one ``match`` call: its bar, its instrument (looked up when first
    needed) and the status check's answer for each side (when first asked)."""

    __slots__ = ("bar", "instrument", "refusals")

    def __init__(self, bar: Any) -> None:
        self.bar = bar
        self.instrument: Any = None
        self.refusals: dict[Any, str | None] = {}


class _Day:
    """What one ``match`` call reads once: the run's parts and what the host offers, the day and
    its text, and the fund of the order."""

    __slots__ = (
        "day",
        "run",
        "decider",
        "validator",
        "day_status",
        "amounts",
        "funds",
        "text",
    )

    def __init__(self, env: Any, day: Any) -> None:
        self.day = day
        run = self.run = FundRun.of(env)
        if run is None:
            self.decider: Any = None
            self.validator: Any = None
        else:
            self.decider = run.decider
            self.validator = run.status_validator
        #: the status check asked once per fund and side: the plug-in's own check, whose answer
        #: depends on nothing else of the order (another check is asked about each order)
        validator = self.validator
        self.day_status = (
            validator is not None and type(validator).validate_matching is _OWN_CHECK
        )
        self.amounts = self.decider is not None and takes_amount_orders(env)
        self.funds: dict[str, _FundDay] = {}
        self.text: str | None = None

    def day_text(self) -> str:
        if self.text is None:
            self.text = day_text(self.day)
        return self.text


class FundMatcher(AbstractMatcher):
    def __init__(self, env: Environment, subscription_limit: Any):
        self._env = env
        self._subscription_limit = subscription_limit

    def _day(self) -> _Day:
        """What one ``match`` call reads of the run and the trading day (kept for that call only)."""
        return _Day(self._env, trading_day(self._env))

    def _prefetch(self, run: FundRun, order: Order) -> None:
        """Read the bars of the day's open orders' funds in one batch, before the first is matched."""
        bars = run.bars
        if bars is None or bars.has_bars(order.order_book_id):
            return
        others = broker_open_orders(self._env)
        if others is not None:
            bars.prefetch([order.order_book_id] + [o.order_book_id for o in others])

    def _fund(self, today: _Day, order_book_id: str) -> _FundDay:
        fund = today.funds.get(order_book_id)
        if fund is None:
            fund = today.funds[order_book_id] = _FundDay(
                self._env.get_bar(order_book_id)
            )
        return fund

    def _instrument(self, fund: _FundDay, order_book_id: str) -> Any:
        if fund.instrument is None:
            fund.instrument = self._env.data_proxy.instruments(order_book_id)
        return fund.instrument

    def _refusal(
        self, today: _Day, fund: _FundDay, order: Order, account: Account
    ) -> str | None:
        """The status check's reason to refuse ``order``, or None."""
        validator = today.validator
        if not today.day_status:
            reason: str | None = validator.validate_matching(order, account)
            return reason
        side = order.side
        refusals = fund.refusals
        if side not in refusals:
            refusals[side] = validator.refusal(
                order.order_book_id, side, fund.bar, today.day
            )
        return refusals[side]

    def match(self, account: Account, order: Order, open_auction: bool) -> None:
        env = self._env
        today = self._day()
        run = today.run
        order_book_id = order.order_book_id
        if run is not None:
            self._prefetch(run, order)
        fund = self._fund(today, order_book_id)
        bar = fund.bar
        last = bar.last
        if isnan(last):
            # No net value published for the day: a trade at that price would corrupt the account.
            order.mark_rejected(NO_NET_VALUE.format(order_book_id, today.day_text()))
            return
        if today.validator is not None:
            reason = self._refusal(today, fund, order, account)
            if reason:
                order.mark_rejected(reason)
                return
        side = order.side
        is_buy = side == SIDE.BUY
        decider = today.decider
        if is_buy and today.amounts:
            cash_amount = order_cash_amount(order)
            if cash_amount is not None and order.quantity == 0:
                # a subscription by amount: its units, fee included, at the day's net value
                units = subscription_units(
                    cash_amount, last, self._instrument(fund, order_book_id), decider
                )
                if units <= 0:
                    order.mark_rejected(
                        NO_UNITS.format(
                            cash_amount, today.day_text(), last, order_book_id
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
            if is_buy:
                upper = bar.subscribe_upper_limit
                lower = bar.subscribe_lower_limit
                # the order's cost, worked out only when a limit is published to compare with
                total_cost = (
                    round(last * fill + 0.00005, 4)
                    if not (isnan(upper) and isnan(lower))
                    else math.nan
                )
                if not isnan(upper) and upper < total_cost:
                    round_lot = self._instrument(fund, order_book_id).round_lot
                    fill = _capped_lots(upper, last, round_lot) * round_lot
                    user_system_log.warn(
                        OVER_UPPER_LIMIT.format(total_cost, upper, fill)
                    )
                elif not isnan(lower) and lower > total_cost:
                    order.mark_rejected(UNDER_LOWER_LIMIT.format(total_cost, lower))
                    return

        trade = Trade.__from_create__(
            order_id=order.order_id,
            price=last,
            amount=fill,
            side=side,
            position_effect=order.position_effect,
            frozen_price=order.frozen_price,
            order_book_id=order_book_id,
        )
        if decider is None or not notes_fills(decider):
            # no fee model of the run, or the flat one, which prices the trade from the host's
            # arguments alone when the host asks
            order.fill(trade)
            env.event_bus.publish_event(
                Event(EVENT.TRADE, account=account, trade=trade, order=order)
            )
        else:
            # The run's fee model prices the fill (a redemption from the lots it takes); the host
            # asks the decider for the trade's cost while the trade is published, and gets this.
            position = (
                held_position(env, account, order_book_id)
                if fill_needs_position(decider, side)
                else None
            )
            run.priced_fill = PricedFill(  # type: ignore[union-attr]
                order_book_id,
                side,
                fill,
                last,
                fill_cost(
                    decider,
                    self._instrument(fund, order_book_id),
                    position,
                    today.day,
                    last,
                    fill,
                    side,
                ),
            )
            try:
                order.fill(trade)
                env.event_bus.publish_event(
                    Event(EVENT.TRADE, account=account, trade=trade, order=order)
                )
            finally:
                run.priced_fill = None  # type: ignore[union-attr]
        if order.unfilled_quantity != 0:
            order.mark_cancelled(None, user_warn=False)

    def update(self, event: Any) -> None:
        pass
