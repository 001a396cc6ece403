"""Targets of ``order_target_value`` / ``order_target_weights``: one ``Rebalancer`` per run.

The run's rebalancer is made when the fund functions are offered to the strategy and kept on the
run's environment; each trading day, before the strategy, it subscribes what the targets still owe.
"""

from __future__ import annotations

import math
from collections.abc import Mapping
from typing import Any

from quorvex.const import ORDER_STATUS, SIDE
from quorvex.core.events import EVENT
from quorvex.environment import Environment
from quorvex.model.order import Order
from quorvex.utils.logger import user_system_log

from quorvex_mod_fund import api
from quorvex_mod_fund.texts import HALT_STATUSES, day_text
from quorvex_mod_fund.transaction import UNIT_STEP

#: Differences from a target smaller than this much cash are left alone.
MIN_TRADE_VALUE = 1.0
#: The attribute of the environment that holds the run's rebalancer.
_ATTRIBUTE = "fund_rebalancer"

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
    user_system_log.info(
        message,
        extra={
            "decision": {
                "date": day_text(env.trading_dt),
                "order_book_id": order_book_id,
                "side": side,
                "amount": round(float(amount), 2),
                "action": action,
                "reason": reason,
                "message": message,
            }
        },
    )


def start_rebalancer(env: Environment) -> Rebalancer:
    """A new rebalancer for the run of ``env``, working its targets before each trading day."""
    rebalancer = Rebalancer()
    setattr(env, _ATTRIBUTE, rebalancer)
    env.event_bus.add_listener(EVENT.BEFORE_TRADING, lambda event: rebalancer.work(env))
    return rebalancer


def rebalancer_of(env: Environment) -> Rebalancer:
    """The run's rebalancer (made on first use when the run started without one)."""
    rebalancer = getattr(env, _ATTRIBUTE, None)
    if rebalancer is None:
        rebalancer = Rebalancer()
        setattr(env, _ATTRIBUTE, rebalancer)
    return rebalancer


class Rebalancer:
    """Subscriptions still owed to the targets of ``order_target_value`` / ``order_target_weights``.

    Redemptions over target are placed at once. What is under target is subscribed with the cash that is
    free; the rest waits, and is subscribed on the following trading days as redemption cash arrives,
    until it is all subscribed, a new target replaces it, or no cash is on its way any more.
    """

    def __init__(self) -> None:
        self.pending: dict[str, float] = {}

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
                    order = api.redeem(order_book_id, units)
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
                            order_book_id, -gap, day_text(env.trading_dt)
                        ),
                    )
        orders.extend(self.work(env))
        return orders

    @staticmethod
    def _gap(
        env: Environment, order_book_id: str, target: float
    ) -> tuple[float, float, float]:
        """(target minus what is held or on order, the last known price, units redeemable now)."""
        position = api.position_of(env, order_book_id)
        buying = math.fsum(
            o.cash_amount
            if o.cash_amount is not None
            else o.unfilled_quantity * o.frozen_price
            for o in env.get_open_orders(order_book_id)
            if o.side == SIDE.BUY and not o.is_final()
        )
        if position is None or position.quantity == 0:
            return target - buying, math.nan, 0.0
        selling = api.units_selling(env, order_book_id)
        price = position.valuation_price
        held = position.market_value + position.unconfirmed_value - selling * price
        redeemable = api.redeemable_units(position, selling)
        return target - held - buying, price, redeemable

    def work(self, env: Environment) -> list[Order]:
        """Subscribe what is owed with the cash that is free; log what still waits."""
        if not self.pending:
            return []
        account = env.portfolio.stock_account
        free = max(account.cash - account.frozen_cash, 0.0)
        owed = math.fsum(self.pending.values())
        scale = min(1.0, free / owed) if owed > 0 else 0.0
        orders: list[Order] = []
        left: dict[str, float] = {}
        day = day_text(env.trading_dt)
        previous = _last_published(env)
        for order_book_id, amount in self.pending.items():
            spend = math.floor(amount * scale * 100) / 100
            bar = (
                None
                if previous is None
                else env.data_proxy.get_bar(order_book_id, previous)
            )
            refusal = _known_refusal(bar, amount)
            if refusal is None and _known_refusal(bar, spend):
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
                order = api.subscribe(order_book_id, spend)
                orders.append(order)
                if order.status == ORDER_STATUS.REJECTED:
                    continue
            else:
                spend = 0.0
            if amount - spend >= MIN_TRADE_VALUE:
                left[order_book_id] = amount - spend
        coming = account.cash_in_transit + math.fsum(
            o.unfilled_quantity * _last_price(env, o.order_book_id)
            for o in env.get_open_orders()
            if o.side != SIDE.BUY and not o.is_final()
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
    try:
        return env.data_proxy.get_previous_trading_date(env.trading_dt)
    except ValueError:
        return None


def _known_refusal(bar: Any, amount: float) -> tuple[str, str] | None:
    """Why the fund would refuse a subscription of ``amount``, by the status and lower limit of
    its last published ``bar`` (None: nothing published): (reason, the log's text); None when
    nothing is known against it."""
    if bar is None:
        return None
    status = getattr(bar, "subscribe_status", None)
    if status in HALT_STATUSES:
        return REASON_STATUS[status], "上一交易日申购状态为 {}".format(status)
    lower = getattr(bar, "subscribe_lower_limit", math.nan)
    if isinstance(lower, float) and math.isfinite(lower) and amount < lower:
        return REASON_LOWER_LIMIT, "金额低于上一交易日的申购下限 {}".format(lower)
    return None


def _last_price(env: Environment, order_book_id: str) -> float:
    position = api.position_of(env, order_book_id)
    if position is None:
        return 0.0
    price = position.valuation_price
    return price if math.isfinite(price) else 0.0
