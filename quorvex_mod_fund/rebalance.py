"""Targets of ``order_target_value`` / ``order_target_weights``: one ``Rebalancer`` per run.

The mod's run object holds the run's rebalancer, made when the fund functions are offered to the
strategy (``start_rebalancer``); each trading day, before the strategy, it subscribes what the targets
still owe. It places orders through the functions it is given, so that it needs nothing of the module
that offers them.
"""

from __future__ import annotations

import math
from collections.abc import Callable, Mapping
from typing import Any

from quorvex.const import SIDE
from quorvex.environment import Environment
from quorvex.model.order import Order

from quorvex_mod_fund.fund_run import FundRun
from quorvex_mod_fund.host_adapter import (
    HOLDING_FIGURES,
    Holding,
    account_of,
    bar_of_day,
    bar_status,
    cash_amount_of,
    closable_units,
    free_cash,
    held_position,
    holding,
    host_offers,
    listen_before_trading,
    open_orders,
    order_is_open,
    order_refused,
    previous_trading_date,
    stock_account,
    trading_day,
    user_note,
    valuation_price,
)
from quorvex_mod_fund.ledger import cash_in_transit
from quorvex_mod_fund.texts import HALT_STATUSES, day_text
from quorvex_mod_fund.transaction import UNIT_STEP

#: Differences from a target smaller than this much cash are left alone.
MIN_TRADE_VALUE = 1.0

#: Why the rebalancer left something undone: the reasons a decision names.
REASON_STATUS = {
    "Suspended": "subscriptions suspended",
    "Close": "subscriptions closed",
}
REASON_LOWER_LIMIT = "below the lower limit"
REASON_NO_NET_VALUE = "no net value"
REASON_NOTHING_REDEEMABLE = "no redeemable units"
REASON_CASH_IN_TRANSIT = "cash in transit"
REASON_NO_CASH = "not enough cash"


def _decision(
    env: Environment,
    order_book_id: str,
    side: str,
    amount: float,
    action: str,
    reason: str,
    message: str,
) -> None:
    """Log what the rebalancer did not place ("not placed") or still owes ("waiting"), and why.

    The message goes to the user log as text; the same facts ride along as the record's
    ``decision`` attribute, for a host that keeps them with the run's results.
    """
    user_note(
        message,
        {
            "date": day_text(trading_day(env)),
            "order_book_id": order_book_id,
            "side": side,
            "amount": round(float(amount), 2),
            "action": action,
            "reason": reason,
            "message": message,
        },
    )


def position_of(env: Environment, order_book_id: str) -> Holding | None:
    """What the fund's account holds of it, or None."""
    position = held_position(env, account_of(env, order_book_id), order_book_id)
    return holding(env, position)


def units_selling(env: Environment, order_book_id: str) -> float:
    """Units of the fund in redemptions placed and not yet matched."""
    return math.fsum(
        o.unfilled_quantity
        for o in open_orders(env, order_book_id)
        if o.side != SIDE.BUY and order_is_open(env, o)
    )


def redeemable_units(position: Holding | None, selling: float) -> float:
    """Units of ``position`` (None: nothing held) that a new redemption may take: those the
    position can close now, less ``selling``, the units of redemptions already placed."""
    held = 0.0 if position is None else position.closable_quantity
    return max(held - selling, 0.0)


def redeemable_now(env: Environment, order_book_id: str) -> tuple[float, Any]:
    """(units of the fund a new redemption may take now, as ``redeemable_units`` counts them
    from ``position_of``; the account's position, None when none): read without the holding's
    other figures."""
    position = held_position(env, account_of(env, order_book_id), order_book_id)
    held = closable_units(env, position)
    selling = units_selling(env, order_book_id)
    return max((0.0 if held is None else held) - selling, 0.0), position


def start_rebalancer(
    env: Environment,
    subscribe: Callable[[str, float], Order],
    redeem: Callable[[str, float], Order | None],
) -> Rebalancer:
    """The run's one rebalancer, working its targets before each trading day: made on the first
    call for the run, kept in the run object."""
    run = FundRun.of(env)
    if run is None:
        raise RuntimeError(
            "quorvex-mod-fund: fund targets need the fund mod to take part in the run"
        )
    if run.rebalancer is None:
        rebalancer = Rebalancer(subscribe, redeem)
        run.rebalancer = rebalancer
        listen_before_trading(env, lambda event: rebalancer.work(env))
    rebalancer_made: Rebalancer = run.rebalancer
    return rebalancer_made


def rebalancer_of(env: Environment) -> Rebalancer:
    """The run's rebalancer; a clear error when the fund functions were not offered in this run."""
    run = FundRun.of(env)
    rebalancer = None if run is None else run.rebalancer
    if rebalancer is None:
        raise RuntimeError(
            "quorvex-mod-fund: fund targets need the fund mod to take part in the run "
            "(its functions are offered when the run starts)"
        )
    found: Rebalancer = rebalancer
    return found


class Rebalancer:
    """Subscriptions still owed to the targets of ``order_target_value`` / ``order_target_weights``.

    Redemptions over target are placed at once. What is under target is subscribed with the cash that is
    free; the rest waits, and is subscribed on the following trading days as redemption cash arrives,
    until it is all subscribed, a new target replaces it, or no cash is on its way any more.
    """

    def __init__(
        self,
        subscribe: Callable[[str, float], Order],
        redeem: Callable[[str, float], Order | None],
    ) -> None:
        self.pending: dict[str, float] = {}
        self._subscribe = subscribe
        self._redeem = redeem

    def rebalance(self, env: Environment, targets: Mapping[str, float]) -> list[Order]:
        orders: list[Order] = []
        for order_book_id in targets:
            self.pending.pop(order_book_id, None)
        for order_book_id, target in targets.items():
            gap, price, redeemable = self._gap(env, order_book_id, target)
            if gap >= MIN_TRADE_VALUE:
                self.pending[order_book_id] = gap
            elif gap <= -MIN_TRADE_VALUE:
                if target <= 0:
                    units = redeemable
                elif math.isfinite(price) and price > 0:
                    units = round(
                        min(
                            math.floor(-gap / price / UNIT_STEP) * UNIT_STEP,
                            redeemable,
                        ),
                        2,
                    )
                else:
                    units = 0.0
                if units > 0:
                    order = self._redeem(order_book_id, units)
                    if order is not None:
                        orders.append(order)
                else:
                    _decision(
                        env,
                        order_book_id,
                        "redeem",
                        -gap,
                        "not placed",
                        REASON_NO_NET_VALUE
                        if redeemable > 0 and not (math.isfinite(price) and price > 0)
                        else REASON_NOTHING_REDEEMABLE,
                        "基金{} 高于目标 {:.2f}，但在 {} 没有可赎回份额".format(
                            order_book_id, -gap, day_text(trading_day(env))
                        ),
                    )
        orders.extend(self.work(env))
        return orders

    @staticmethod
    def _gap(
        env: Environment, order_book_id: str, target: float
    ) -> tuple[float, float, float]:
        """(target minus what is held or on order, the last known price, units redeemable now)."""
        position = position_of(env, order_book_id)
        buying = math.fsum(
            _order_cash(env, o)
            for o in open_orders(env, order_book_id)
            if o.side == SIDE.BUY and order_is_open(env, o)
        )
        if position is None or position.quantity == 0:
            return target - buying, math.nan, 0.0
        selling = units_selling(env, order_book_id)
        price = position.price
        held = position.market_value + position.unconfirmed_value - selling * price
        redeemable = redeemable_units(position, selling)
        return target - held - buying, price, redeemable

    def work(self, env: Environment) -> list[Order]:
        """Subscribe what is owed with the cash that is free; log what still waits."""
        if not self.pending:
            return []
        account = stock_account(env)
        if account is None:
            return []  # no portfolio to take free cash from: nothing is subscribed
        free = free_cash(env, account)
        owed = math.fsum(self.pending.values())
        scale = min(1.0, free / owed) if owed > 0 else 0.0
        orders: list[Order] = []
        left: dict[str, float] = {}
        day = day_text(trading_day(env))
        previous = _last_published(env)
        for order_book_id, amount in self.pending.items():
            spend = math.floor(amount * scale * 100) / 100
            bar = None if previous is None else bar_of_day(env, order_book_id, previous)
            refusal = _known_refusal(env, bar, amount)
            if refusal is None and _known_refusal(env, bar, spend):
                # only today's share of the free cash is under the lower limit: the whole
                # amount waits for the cash on its way
                spend = 0.0
            elif refusal:
                reason, why = refusal
                _decision(
                    env,
                    order_book_id,
                    "subscribe",
                    amount,
                    "not placed",
                    reason,
                    "{}: 基金{} 的 {:.2f} 不申购：{}".format(
                        day, order_book_id, amount, why
                    ),
                )
                continue
            if spend >= MIN_TRADE_VALUE:
                order = self._subscribe(order_book_id, spend)
                orders.append(order)
                if order_refused(env, order):
                    continue
            else:
                spend = 0.0
            if amount - spend >= MIN_TRADE_VALUE:
                left[order_book_id] = amount - spend
        coming = cash_in_transit(env, account) + math.fsum(
            o.unfilled_quantity * _last_price(env, o.order_book_id)
            for o in open_orders(env)
            if o.side != SIDE.BUY and order_is_open(env, o)
        )
        if left and coming > 0:
            for order_book_id, amount in left.items():
                _decision(
                    env,
                    order_book_id,
                    "subscribe",
                    amount,
                    "waiting",
                    REASON_CASH_IN_TRANSIT,
                    "{}: 基金{} 尚待申购 {:.2f}，等待在途资金 {:.2f}".format(
                        day, order_book_id, amount, coming
                    ),
                )
            self.pending = left
        else:
            for order_book_id, amount in left.items():
                _decision(
                    env,
                    order_book_id,
                    "subscribe",
                    amount,
                    "not placed",
                    REASON_NO_CASH,
                    "{}: 基金{} 的 {:.2f} 未能申购：可用资金不足，且没有在途资金".format(
                        day, order_book_id, amount
                    ),
                )
            self.pending = {}
        return orders


def _last_published(env: Environment) -> Any:
    """The previous trading day, whose status and lower limit a subscription placed today is
    judged by; None on the first day of the calendar (nothing published yet)."""
    today = trading_day(env)
    if today is None:
        return None
    try:
        return previous_trading_date(env, today)
    except ValueError:
        return None


def _known_refusal(env: Environment, bar: Any, amount: float) -> tuple[str, str] | None:
    """Why the fund would refuse a subscription of ``amount``, by the status and lower limit of
    its last published ``bar`` (None: nothing published): (reason, the log's text); None when
    nothing is known against it."""
    if bar is None:
        return None
    status = bar_status(env, bar, "subscribe_status")
    if status in HALT_STATUSES:
        return REASON_STATUS[status], "上一交易日申购状态为 {}".format(status)
    lower = getattr(bar, "subscribe_lower_limit", math.nan)
    if isinstance(lower, float) and math.isfinite(lower) and amount < lower:
        return REASON_LOWER_LIMIT, "金额低于上一交易日的申购下限 {}".format(lower)
    return None


def _order_cash(env: Environment, order: Any) -> float:
    """Cash an open subscription holds: its amount, else its units at the price it was made at."""
    amount = cash_amount_of(env, order)
    if amount is not None:
        return float(amount)
    return float(order.unfilled_quantity * order.frozen_price)


def _last_price(env: Environment, order_book_id: str) -> float:
    """The price the fund's holding is valued at, as ``position_of`` gives it (0: none known)."""
    position = held_position(env, account_of(env, order_book_id), order_book_id)
    if position is None or not host_offers(env, HOLDING_FIGURES):
        return 0.0
    price = valuation_price(env, position)
    return price if math.isfinite(price) else 0.0
