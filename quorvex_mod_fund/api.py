"""What a strategy can do with funds: subscribe by amount, redeem by units, read a fund's data.

``init_fund_api`` runs on the host's post-initialisation event and offers these functions to strategies.
Net values that a strategy reads end at the previous trading day, the last one published when it decides;
its orders are priced at the net value of the day they are placed on, as a fund prices them after the close.
"""

import math
import numbers

import pandas as pd
from quorvex.const import INSTRUMENT_TYPE, POSITION_EFFECT, SIDE
from quorvex.environment import Environment
from quorvex.interface import TransactionCostArgs
from quorvex.model.order import Order
from quorvex.utils.logger import user_system_log

#: Open-end fund units are kept to two decimal places.
_UNIT_STEP = 0.01


def _fund(order_book_id):
    """The fund's instrument; a clear error for an id that is not a known fund."""
    env = Environment.get_instance()
    instrument = env.get_instrument(order_book_id)
    if instrument is None or instrument.type != INSTRUMENT_TYPE.PUBLIC_FUND:
        raise ValueError("unknown fund: {!r}".format(order_book_id))
    return instrument


def _is_number(value):
    """A finite real number (numpy's included); a bool is no amount."""
    return (
        isinstance(value, numbers.Real)
        and not isinstance(value, bool)
        and math.isfinite(float(value))
    )


def _trading_day(env):
    return env.trading_dt.strftime("%Y-%m-%d") if env.trading_dt is not None else "today"


def _purchase_cost(env, instrument, quantity, price):
    """Cash a subscription of ``quantity`` units at ``price`` takes, fee included."""
    decider = env.get_transaction_cost_decider(INSTRUMENT_TYPE.PUBLIC_FUND)
    args = TransactionCostArgs(instrument, price, quantity, SIDE.BUY)
    return quantity * price + decider.calc(args).total


def _units_for(env, instrument, cash_amount, price):
    """The most units whose cost, fee included, stays within ``cash_amount``."""
    lot = instrument.round_lot if instrument.round_lot and instrument.round_lot > 1 else _UNIT_STEP
    decider = env.get_transaction_cost_decider(INSTRUMENT_TYPE.PUBLIC_FUND)
    net = getattr(decider, "net_subscription_amount", None)
    if net is not None:
        net_amount = net(instrument, cash_amount)
    else:
        net_amount = cash_amount / (1.0 + getattr(decider, "fee_ratio", 0.0))
    steps = math.floor(net_amount / price / lot + 1e-9)
    while steps > 0 and _purchase_cost(env, instrument, round(steps * lot, 2), price) > cash_amount:
        steps -= 1
    return round(steps * lot, 2)


def subscribe(order_book_id, cash_amount):
    """Subscribe ``cash_amount`` of the fund, fee included; the order, or None when nothing can be bought."""
    instrument = _fund(order_book_id)
    if not (_is_number(cash_amount) and cash_amount > 0):
        raise ValueError(
            "subscription amount of fund {} must be a positive number, got {!r}".format(
                order_book_id, cash_amount
            )
        )
    env = Environment.get_instance()
    price = env.get_bar(order_book_id).last
    if not math.isfinite(price):
        user_system_log.warn(
            "基金{} 在 {} 没有净值，无法申购".format(order_book_id, _trading_day(env))
        )
        return None
    quantity = _units_for(env, instrument, float(cash_amount), price)
    if quantity <= 0:
        user_system_log.warn(
            "申购金额 {} 不足以申购基金{} 的最小份额".format(cash_amount, order_book_id)
        )
        return None
    order = Order.__from_create__(order_book_id, quantity, SIDE.BUY)
    # The price the units were sized at: the host holds that much cash for the order until it is matched,
    # so later subscriptions of the same day are checked against what is still free.
    order.frozen_price = price
    return env.submit_order(order)


def redeem(order_book_id, quantity=None):
    """Redeem ``quantity`` units of the fund, or every unit held when None; the order, or None."""
    _fund(order_book_id)
    env = Environment.get_instance()
    account = env.get_account(order_book_id)
    position = account.positions.get(order_book_id) if account is not None else None
    held = position.quantity if position is not None else 0.0
    if quantity is None:
        quantity = held
    if not (_is_number(quantity) and quantity >= 0):
        raise ValueError(
            "redemption of fund {} must be a non-negative number of units, got {!r}".format(
                order_book_id, quantity
            )
        )
    quantity = float(quantity)
    if quantity == 0:
        return None
    if quantity > held * (1 + 1e-12):
        raise ValueError(
            "cannot redeem {} units of fund {}: {} held".format(quantity, order_book_id, held)
        )
    return env.submit_order(
        Order.__from_create__(
            order_book_id, quantity, SIDE.SELL, position_effect=POSITION_EFFECT.CLOSE
        )
    )


def fund_info(order_book_id):
    """The fund's instrument: type, money-market flag, listing dates and the data service's details."""
    return _fund(order_book_id)


def fund_nav(order_book_id, count=1, field="close"):
    """The fund's last ``count`` published net values (to the previous trading day), by date."""
    _fund(order_book_id)
    env = Environment.get_instance()
    try:
        previous = env.data_proxy.get_previous_trading_date(env.trading_dt)
    except ValueError:  # the first day of the calendar: nothing published before it
        bars = None
    else:
        bars = env.data_proxy.history_bars(order_book_id, count, "1d", None, previous)
    if bars is None or len(bars) == 0:
        return pd.Series([], dtype="float64", name=field, index=pd.DatetimeIndex([], name="date"))
    dates = pd.to_datetime((bars["datetime"] // 1000000).astype(str), format="%Y%m%d")
    return pd.Series(bars[field], index=pd.DatetimeIndex(dates, name="date"), name=field)


def all_funds(fund_type=None):
    """Every fund of the run's universe, or those of one ``fund_type`` (as the data service names it)."""
    env = Environment.get_instance()
    funds = env.data_proxy.all_instruments([INSTRUMENT_TYPE.PUBLIC_FUND])
    return [fund for fund in funds if fund_type is None or fund.fund_type == fund_type]


def init_fund_api(event=None):
    """Offer the fund functions to strategies."""
    from quorvex.api import export_as_api

    for function in (subscribe, redeem, fund_info, fund_nav, all_funds):
        export_as_api(function)
