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

import numpy as np
import pandas as pd
from quorvex.const import INSTRUMENT_TYPE
from quorvex.environment import Environment
from quorvex.model.instrument import Instrument
from quorvex.model.order import Order
from quorvex.utils.logger import user_system_log

from quorvex_mod_fund.data import client_adapter
from quorvex_mod_fund.fund_run import FundRun
from quorvex_mod_fund.host_adapter import (
    account_of,
    amount_order,
    bar_history,
    export_function,
    fund_instruments,
    holding,
    portfolio_value,
    previous_trading_date,
    publish_rejection,
    running_env,
    submit,
    takes_amount_orders,
    today,
    trading_day,
    unit_order,
)
from quorvex_mod_fund.rebalance import (
    rebalancer_of,
    redeemable_now,
    start_rebalancer,
)
from quorvex_mod_fund.texts import day_text
from quorvex_mod_fund.universe import (
    NAV_FIELDS,
    fund_history,
    fund_metrics,
    fund_universe,
)


def _fund(order_book_id: Any, env: Environment | None = None) -> Instrument:
    """The fund's instrument (in ``env``, the running environment when None); a clear error for
    an id that is not a known fund."""
    if env is None:
        env = Environment.get_instance()
    instrument = (
        env.get_instrument(order_book_id) if isinstance(order_book_id, str) else None
    )
    if instrument is None or getattr(instrument, "type", None) != (
        INSTRUMENT_TYPE.PUBLIC_FUND
    ):
        raise ValueError("unknown fund: {!r}".format(order_book_id))
    return instrument


def _is_number(value: Any) -> bool:
    """A finite real number (numpy's included); a bool is no amount."""
    if type(value) is float:  # the usual case, told at once
        return math.isfinite(value)
    return (
        isinstance(value, numbers.Real)
        and not isinstance(value, bool)
        and math.isfinite(float(value))
    )


# --- orders -----------------------------------------------------------------------------------------


def subscribe(order_book_id: str, cash_amount: float) -> Order:
    """Subscribe ``cash_amount`` of the fund, fee included: the order.

    The host holds exactly that amount for the order until it is matched. The units are worked out at
    matching, from that day's net value: the cash spent never exceeds the amount. An order placed after
    the day's matching (in ``after_trading``) is matched on the next trading day. A day without a net
    value, a suspended subscription or the fund's limits reject or cap the order at matching.
    """
    env = Environment.get_instance()
    _fund(order_book_id, env)
    if not (_is_number(cash_amount) and cash_amount > 0):
        raise ValueError(
            "subscription amount of fund {} must be a positive number, got {!r}".format(
                order_book_id, cash_amount
            )
        )
    if not takes_amount_orders(env):
        raise RuntimeError(
            "quorvex-mod-fund: subscription of fund {} by the amount {}: this host's orders "
            "carry no cash amount, so subscriptions by amount are off".format(
                order_book_id, cash_amount
            )
        )
    order: Order = submit(
        env, amount_order(env, order_book_id, cash_amount), "subscribe"
    )
    return order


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
    env = Environment.get_instance()
    _fund(order_book_id, env)
    redeemable, position = redeemable_now(env, order_book_id)
    if quantity is None:
        if redeemable == 0:
            held = holding(env, position)
            unconfirmed = 0.0 if held is None else held.unconfirmed_quantity
            if unconfirmed > 0:
                user_system_log.warn(
                    "基金{} 在 {} 没有可赎回份额：{} 份待确认".format(
                        order_book_id, day_text(trading_day(env)), unconfirmed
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
    order = unit_order(env, order_book_id, quantity, "redeem")
    if quantity > redeemable * (1 + 1e-12) + 1e-9:
        rejected: Order = publish_rejection(
            env,
            account_of(env, order_book_id),
            order,
            "赎回失败：基金{} 在 {} 申请赎回 {} 份，可赎回份额 {} 份".format(
                order_book_id, day_text(trading_day(env)), quantity, redeemable
            ),
        )
        return rejected
    placed: Order = submit(env, order, "redeem")
    return placed


# --- targets ----------------------------------------------------------------------------------------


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
    env = Environment.get_instance()
    return rebalancer_of(env).rebalance(env, {order_book_id: target})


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
    value = portfolio_value(env, "order_target_weights")
    targets = {
        order_book_id: weight * value for order_book_id, weight in checked.items()
    }
    return rebalancer_of(env).rebalance(env, targets)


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
        previous = previous_trading_date(env, today(env, "fund_nav"))
    except ValueError:  # the first day of the calendar: nothing published before it
        return _no_values(field)
    if field in NAV_FIELDS:
        if isinstance(count, bool) or not isinstance(count, int) or count < 1:
            raise ValueError("count must be at least 1, got {!r}".format(count))
        nav = client_adapter.nav_columns(order_book_id, None, previous)
        if nav is None:
            return _no_values(field)
        values = nav.values[nav.names.index(field)]
        published = np.flatnonzero(~np.isnan(values))[-int(count) :]
        return pd.Series(
            values[published],
            index=pd.DatetimeIndex(nav.dates[published], name="date"),
            name=field,
        )
    if client_adapter.nav_columns(order_book_id, None, previous) is None:
        return _no_values(field)
    bars = bar_history(
        env,
        order_book_id,
        count,
        previous,
        "fund_nav of the bar field {}".format(field),
    )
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
    day = pd.Timestamp(today(env, "all_funds")).normalize()
    return [
        fund
        for fund in fund_instruments(env)
        if (fund_type is None or fund.fund_type == fund_type) and _listed_by(fund, day)
    ]


def _listed_by(fund: Instrument, today: pd.Timestamp) -> bool:
    listed = getattr(fund, "listed_date", None)
    return listed is None or listed != listed or pd.Timestamp(listed) <= today


def init_fund_api(event: Any = None) -> None:
    """Offer the fund functions to strategies and make the run's one rebalancer."""
    env = running_env()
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
        export_function(env, function)
    if env is not None and FundRun.of(env) is not None:
        start_rebalancer(env, subscribe, redeem)
