"""What a strategy can do with funds: subscribe by amount, redeem by units, aim at target values or
weights, read a fund's data.

``init_fund_api`` runs on the host's post-initialisation event and offers these functions to strategies.
Net values that a strategy reads end at the previous trading day, the last one published when it decides.
Its orders are priced after the close: a subscription is an order for a cash amount, whose units are worked
out when it is matched, from the net value of that day. Nothing a strategy can read before the day's
matching (what these functions return, every field of the orders, positions, the portfolio's value)
depends on that day's net value or on whether it is published.
"""

from __future__ import annotations

import math
import numbers
from collections.abc import Mapping
from typing import Any

import lumerac.fund
import numpy as np
import pandas as pd
from quorvex.const import INSTRUMENT_TYPE, ORDER_STATUS, POSITION_EFFECT, SIDE
from quorvex.core.events import EVENT
from quorvex.environment import Environment
from quorvex.interface import AbstractTransactionCostDecider, TransactionCostArgs
from quorvex.model.instrument import Instrument
from quorvex.model.order import Order
from quorvex.utils.logger import user_system_log

from quorvex_mod_fund.texts import HALT_STATUSES, day_text
from quorvex_mod_fund.universe import (
    NAV_FIELDS,
    fund_history,
    fund_metrics,
    fund_universe,
)

#: Open-end fund units are kept to two decimal places.
_UNIT_STEP = 0.01
#: Differences from a target smaller than this much cash are left alone.
MIN_TRADE_VALUE = 1.0


def _fund(order_book_id: Any) -> Instrument:
    """The fund's instrument; a clear error for an id that is not a known fund."""
    env = Environment.get_instance()
    instrument = (
        env.get_instrument(order_book_id) if isinstance(order_book_id, str) else None
    )
    if instrument is None or instrument.type != INSTRUMENT_TYPE.PUBLIC_FUND:
        raise ValueError("unknown fund: {!r}".format(order_book_id))
    return instrument


def _is_number(value: Any) -> bool:
    """A finite real number (numpy's included); a bool is no amount."""
    return (
        isinstance(value, numbers.Real)
        and not isinstance(value, bool)
        and math.isfinite(float(value))
    )


# --- units of a subscription ----------------------------------------------------------------------


def _lot(instrument: Instrument) -> float:
    """The unit step: whole round lots for an exchange-listed fund, else 0.01 units."""
    round_lot = getattr(instrument, "round_lot", None)
    return float(round_lot) if round_lot and round_lot > 1 else _UNIT_STEP


def _cost(
    decider: AbstractTransactionCostDecider,
    instrument: Instrument,
    units: float,
    price: float,
) -> float:
    """Cash that ``units`` at ``price`` take, fee included."""
    fee = decider.calc(TransactionCostArgs(instrument, price, units, SIDE.BUY)).total
    return units * price + fee


def subscription_units(
    cash_amount: float,
    price: float,
    instrument: Instrument,
    decider: AbstractTransactionCostDecider,
) -> float:
    """The most units (0.01 steps, whole lots for listed funds) whose cost, fee included, fits the amount.

    The first guess is the cash left for units after the fee, from the decider's
    ``net_subscription_amount(instrument, amount)`` when it has one, else ``amount / (1 + fee_ratio)``;
    then the units step down while their cost exceeds the amount, and up while one more step fits.
    """
    lot = _lot(instrument)
    net = getattr(decider, "net_subscription_amount", None)
    if net is not None:
        guess: float = net(instrument, cash_amount)
    else:
        guess = cash_amount / (1.0 + getattr(decider, "fee_ratio", 0.0))
    steps = max(math.floor(guess / price / lot + 1e-9), 0)
    while (
        steps > 0
        and _cost(decider, instrument, round(steps * lot, 2), price) > cash_amount
    ):
        steps -= 1
    while _cost(decider, instrument, round((steps + 1) * lot, 2), price) <= cash_amount:
        steps += 1
    return round(steps * lot, 2)


# --- orders -----------------------------------------------------------------------------------------


def _reject(env: Environment, order: Order, reason: str) -> Order:
    """Record ``order`` as placed and rejected with ``reason``, as the host does for a refused order."""
    account = env.get_account(order.order_book_id)
    env.event_bus.publish_event(_event(EVENT.ORDER_PENDING_NEW, account, order))
    order.mark_rejected(reason)
    env.event_bus.publish_event(_event(EVENT.ORDER_CREATION_REJECT, account, order))
    return order


def _event(kind: EVENT, account: Any, order: Order) -> Any:
    from quorvex.core.events import Event

    return Event(kind, account=account, order=order)


def subscribe(order_book_id: str, cash_amount: float) -> Order:
    """Subscribe ``cash_amount`` of the fund, fee included: the order.

    The host holds exactly that amount for the order until it is matched. The units are worked out at
    matching, from that day's net value: the cash spent never exceeds the amount. An order placed after
    the day's matching (in ``after_trading``) is matched on the next trading day. A day without a net
    value, a suspended subscription or the fund's limits reject or cap the order at matching.
    """
    _fund(order_book_id)
    if not (_is_number(cash_amount) and cash_amount > 0):
        raise ValueError(
            "subscription amount of fund {} must be a positive number, got {!r}".format(
                order_book_id, cash_amount
            )
        )
    env = Environment.get_instance()
    order = Order.__from_create__(
        order_book_id, 0.0, SIDE.BUY, cash_amount=float(cash_amount)
    )
    return env.submit_order(order)


def _position(env: Environment, order_book_id: str) -> Any:
    account = env.get_account(order_book_id)
    return account.positions.get(order_book_id) if account is not None else None


def _selling(env: Environment, order_book_id: str) -> float:
    """Units of the fund in redemptions placed and not yet matched."""
    return math.fsum(
        o.unfilled_quantity
        for o in env.get_open_orders(order_book_id)
        if o.side != SIDE.BUY and not o.is_final()
    )


def redeem(
    order_book_id: str,
    units: float | None = None,
    *,
    quantity: float | None = None,
) -> Order | None:
    """Redeem ``units`` of the fund, or every redeemable unit when None: the order.

    ``quantity=`` is the same argument under its earlier name. Only confirmed units not already
    being redeemed can be redeemed; asking for more gives a rejected order whose reason names the
    units asked and the units redeemable. None when nothing is asked.
    """
    if quantity is not None:
        if units is not None:
            raise TypeError(
                "redemption of fund {}: give the units once, as units= (or quantity=), "
                "not both ({!r} and {!r})".format(order_book_id, units, quantity)
            )
        units = quantity
    quantity = units
    _fund(order_book_id)
    env = Environment.get_instance()
    position = _position(env, order_book_id)
    held = (
        0.0
        if position is None
        else getattr(position, "closable_quantity", position.quantity)
    )
    redeemable = max(held - _selling(env, order_book_id), 0.0)
    if quantity is None:
        if redeemable == 0:
            unconfirmed = (
                getattr(position, "unconfirmed_quantity", 0.0) if position else 0.0
            )
            if unconfirmed > 0:
                user_system_log.warn(
                    "基金{} 在 {} 没有可赎回份额：{} 份待确认".format(
                        order_book_id, day_text(env.trading_dt), unconfirmed
                    )
                )
            return None
        quantity = redeemable
    if not (_is_number(quantity) and quantity >= 0):
        raise ValueError(
            "redemption of fund {} must be a non-negative number of units, got {!r}".format(
                order_book_id, quantity
            )
        )
    quantity = float(quantity)
    if quantity == 0:
        return None
    order = Order.__from_create__(
        order_book_id, quantity, SIDE.SELL, position_effect=POSITION_EFFECT.CLOSE
    )
    if quantity > redeemable * (1 + 1e-12) + 1e-9:
        return _reject(
            env,
            order,
            "赎回失败：基金{} 在 {} 申请赎回 {} 份，可赎回份额 {} 份".format(
                order_book_id, day_text(env.trading_dt), quantity, redeemable
            ),
        )
    return env.submit_order(order)


# --- targets ----------------------------------------------------------------------------------------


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


class _Rebalancer:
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
                            math.floor(-gap / price / _UNIT_STEP) * _UNIT_STEP,
                            redeemable,
                        ),
                        2,
                    )
                else:
                    units = 0.0
                if units > 0:
                    order = redeem(order_book_id, units)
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
        position = _position(env, order_book_id)
        buying = math.fsum(
            o.cash_amount
            if o.cash_amount is not None
            else o.unfilled_quantity * o.frozen_price
            for o in env.get_open_orders(order_book_id)
            if o.side == SIDE.BUY and not o.is_final()
        )
        if position is None or position.quantity == 0:
            return target - buying, math.nan, 0.0
        selling = _selling(env, order_book_id)
        price = (
            position.last_price
            if math.isfinite(position.last_price)
            else position.avg_price
        )
        held = position.market_value + position.unconfirmed_value - selling * price
        redeemable = max(position.closable_quantity - selling, 0.0)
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
        for order_book_id, amount in self.pending.items():
            spend = math.floor(amount * scale * 100) / 100
            refusal = _known_refusal(env, order_book_id, spend)
            if refusal:
                reason, why = refusal
                _decision(
                    env,
                    order_book_id,
                    "subscribe",
                    amount,
                    "not placed",
                    reason,
                    "{}: 基金{} 的 {:.2f} 不申购：{}".format(
                        day_text(env.trading_dt), order_book_id, amount, why
                    ),
                )
                continue
            if spend >= MIN_TRADE_VALUE:
                order = subscribe(order_book_id, spend)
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
        day = day_text(env.trading_dt)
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


def _known_refusal(
    env: Environment, order_book_id: str, amount: float
) -> tuple[str, str] | None:
    """Why the fund would refuse a subscription of ``amount``, by its last published status and lower
    limit (those of the previous trading day): (reason, the log's text); None when nothing is known
    against it."""
    try:
        previous = env.data_proxy.get_previous_trading_date(env.trading_dt)
    except ValueError:  # the first day of the calendar: nothing published yet
        return None
    bar = env.data_proxy.get_bar(order_book_id, previous)
    status = getattr(bar, "subscribe_status", None)
    if status in HALT_STATUSES:
        return REASON_STATUS[status], "上一交易日申购状态为 {}".format(status)
    lower = getattr(bar, "subscribe_lower_limit", math.nan)
    if isinstance(lower, float) and math.isfinite(lower) and amount < lower:
        return REASON_LOWER_LIMIT, "金额低于上一交易日的申购下限 {}".format(lower)
    return None


def _last_price(env: Environment, order_book_id: str) -> float:
    position = _position(env, order_book_id)
    if position is None:
        return 0.0
    price = (
        position.last_price
        if math.isfinite(position.last_price)
        else position.avg_price
    )
    return price if math.isfinite(price) else 0.0


_rebalancer = _Rebalancer()


def _target_value(order_book_id: Any, value: Any, what: str) -> float:
    _fund(order_book_id)
    if not (_is_number(value) and value >= 0):
        raise ValueError(
            "{} of fund {} must be a non-negative number, got {!r}".format(
                what, order_book_id, value
            )
        )
    return float(value)


def order_target_value(order_book_id: str, value: float) -> list[Order]:
    """Bring the fund's holding to ``value`` in cash terms: the orders placed today.

    Over target, the units beyond it (at the last published net value) are redeemed at once, as far as
    they are redeemable; 0 redeems every redeemable unit. Under target, the shortfall is subscribed as
    free cash allows, and the rest on the following trading days as redemption cash arrives.
    """
    target = _target_value(order_book_id, value, "target value")
    return _rebalancer.rebalance(Environment.get_instance(), {order_book_id: target})


def order_target_weights(weights: Mapping[str, float]) -> list[Order]:
    """Bring each named fund to its weight of the portfolio's total value: the orders placed today.

    Funds left out are left alone (give a weight of 0 to redeem one). Weights are fractions that add up
    to at most 1; the rest stays in cash. Redemptions come first and at once; subscriptions follow as
    cash is free, over several days while redemption cash is in transit (see ``order_target_value``).
    """
    if not isinstance(weights, Mapping):
        raise ValueError(
            "weights must be a mapping of fund ids to weights, got {!r}".format(weights)
        )
    checked = {
        order_book_id: _target_value(order_book_id, weight, "weight")
        for order_book_id, weight in weights.items()
    }
    total_weight = math.fsum(checked.values())
    if total_weight > 1 + 1e-9:
        raise ValueError("weights add up to {}, more than 1".format(total_weight))
    env = Environment.get_instance()
    value = env.portfolio.stock_account.total_value
    targets = {
        order_book_id: weight * value for order_book_id, weight in checked.items()
    }
    return _rebalancer.rebalance(env, targets)


# --- data -------------------------------------------------------------------------------------------


def fund_info(order_book_id: str) -> Instrument:
    """The fund's instrument: type, money-market flag, listing dates, settlement delays and the data
    service's details."""
    return _fund(order_book_id)


def fund_nav(order_book_id: str, count: int = 1, field: str = "close") -> pd.Series:
    """The fund's last ``count`` published values (to the previous trading day), by date.

    ``field``: a field of the fund's day bars (``close`` by default: the net value the run trades
    on), or a published value by the data service's name (``unit_net_value``,
    ``adjusted_net_value``, ``acc_net_value``, ``daily_profit``, ``weekly_yield``), whatever net
    value the run trades on. A fund with no value in the window gives an empty series.
    """
    _fund(order_book_id)
    env = Environment.get_instance()
    try:
        previous = env.data_proxy.get_previous_trading_date(env.trading_dt)
    except ValueError:  # the first day of the calendar: nothing published before it
        return _no_values(field)
    if field in NAV_FIELDS:
        if isinstance(count, bool) or not isinstance(count, int) or count < 1:
            raise ValueError("count must be at least 1, got {!r}".format(count))
        nav = lumerac.fund.get_nav_columns(order_book_id, None, previous)
        if nav is None:
            return _no_values(field)
        values = nav.values[nav.names.index(field)]
        published = np.flatnonzero(~np.isnan(values))[-int(count) :]
        return pd.Series(
            values[published],
            index=pd.DatetimeIndex(nav.dates[published], name="date"),
            name=field,
        )
    if lumerac.fund.get_nav_columns(order_book_id, None, previous) is None:
        return _no_values(field)
    bars = env.data_proxy.history_bars(order_book_id, count, "1d", None, previous)
    if bars is None or len(bars) == 0:
        return _no_values(field)
    dates = pd.to_datetime((bars["datetime"] // 1000000).astype(str), format="%Y%m%d")
    return pd.Series(
        bars[field], index=pd.DatetimeIndex(dates, name="date"), name=field
    )


def _no_values(field: str) -> pd.Series:
    return pd.Series(
        [], dtype="float64", name=field, index=pd.DatetimeIndex([], name="date")
    )


def all_funds(fund_type: str | None = None) -> list[Instrument]:
    """The funds listed on or before today (of one ``fund_type``, as the data service names it,
    when given): a strategy never sees a fund before its listing."""
    env = Environment.get_instance()
    today = pd.Timestamp(env.trading_dt).normalize()
    funds = env.data_proxy.all_instruments([INSTRUMENT_TYPE.PUBLIC_FUND])
    return [
        fund
        for fund in funds
        if (fund_type is None or fund.fund_type == fund_type)
        and _listed_by(fund, today)
    ]


def _listed_by(fund: Instrument, today: pd.Timestamp) -> bool:
    listed = getattr(fund, "listed_date", None)
    return listed is None or listed != listed or pd.Timestamp(listed) <= today


def _work_targets(event: Any = None) -> None:
    """Each trading day, before the strategy: subscribe what the targets still owe."""
    _rebalancer.work(Environment.get_instance())


def init_fund_api(event: Any = None) -> None:
    """Offer the fund functions to strategies; targets start empty for the run."""
    from quorvex.api import export_as_api

    global _rebalancer
    _rebalancer = _Rebalancer()
    for function in (
        subscribe,
        redeem,
        order_target_value,
        order_target_weights,
        fund_info,
        fund_nav,
        all_funds,
        fund_universe,
        fund_history,
        fund_metrics,
    ):
        export_as_api(function)
    env = Environment.get_instance_or_none()
    if env is not None and hasattr(env, "event_bus"):
        env.event_bus.add_listener(EVENT.BEFORE_TRADING, _work_targets)
