"""Functions for strategies. Mods add their own with ``export_as_api``.

The runner puts every exported name into the strategy module's globals before ``init``;
other code can reach an exported name as an attribute of this module (``quorvex.api.NAME``).
On trading day T the strategy's data ends at T-1: the latest published day.
"""

from __future__ import annotations

import math
from typing import Any, TypeVar

import numpy as np
import pandas as pd

from quorvex.const import POSITION_EFFECT, SIDE
from quorvex.data.data_proxy import unknown_instrument
from quorvex.environment import Environment
from quorvex.model.instrument import Instrument
from quorvex.model.order import LimitOrder, MarketOrder, Order
from quorvex.portfolio.position import Position
from quorvex.utils.logger import user_log

_F = TypeVar("_F")

_exported: dict[str, Any] = {}


def export_as_api(func: _F | None = None, *, name: str | None = None) -> Any:
    """Make ``func`` available to strategies under its own name (or ``name``); usable as a decorator."""

    def register(obj: _F) -> _F:
        _exported[name or obj.__name__] = obj  # type: ignore[attr-defined]
        return obj

    return register if func is None else register(func)


def get_exported_apis() -> dict[str, Any]:
    """All exported names and their objects."""
    return dict(_exported)


def __getattr__(name: str) -> Any:
    try:
        return _exported[name]
    except KeyError:
        raise AttributeError(
            f"module 'quorvex.api' has no attribute {name!r}"
        ) from None


logger = export_as_api(user_log, name="logger")


def _env() -> Environment:
    return Environment.get_instance()


def _known_instrument(order_book_id: str) -> Instrument:
    ins = _env().get_instrument(order_book_id)
    if ins is None:
        raise unknown_instrument(order_book_id)
    return ins


def _last_known_price(order_book_id: str) -> float:
    """The latest price the strategy could know: the bar of the previous trading day."""
    env = _env()
    history = env.data_proxy.history_bars(
        order_book_id, 1, "1d", None, env.trading_dt - pd.Timedelta(days=1)
    )
    if history is None or len(history) == 0 or "close" not in history.dtype.names:
        return 0.0
    price = float(history["close"][-1])
    return price if math.isfinite(price) else 0.0


@export_as_api
def submit_order(
    order_book_id: str,
    quantity: float,
    side: SIDE | str,
    price: float | None = None,
    position_effect: POSITION_EFFECT | str = POSITION_EFFECT.OPEN,
) -> Order | None:
    """Submit an order of ``quantity`` units (a limit order when ``price`` is given).

    Returns the order (rejected orders included: see its ``status`` and ``message``), or
    None when ``quantity`` is 0.
    """
    ins = _known_instrument(order_book_id)
    side = SIDE(side)
    position_effect = POSITION_EFFECT(position_effect)
    if not (
        isinstance(quantity, (int, float, np.number))
        and math.isfinite(quantity)
        and quantity >= 0
    ):
        raise ValueError(
            f"{ins.order_book_id}: quantity must be a finite number >= 0, got {quantity!r}"
        )
    if quantity == 0:
        user_log.warning(f"{ins.order_book_id}: order of quantity 0 ignored")
        return None
    style = MarketOrder() if price is None else LimitOrder(price)
    order = Order.__from_create__(
        ins.order_book_id, float(quantity), side, style, position_effect
    )
    if order.frozen_price == 0:
        order.frozen_price = _last_known_price(ins.order_book_id)
    return _env().submit_order(order)


@export_as_api
def order_shares(
    order_book_id: str, amount: float, price: float | None = None
) -> Order | None:
    """Buy ``amount`` units (sell when negative)."""
    if not (isinstance(amount, (int, float, np.number)) and math.isfinite(amount)):
        raise ValueError(
            f"{order_book_id}: amount must be a finite number, got {amount!r}"
        )
    side = SIDE.BUY if amount > 0 else SIDE.SELL
    effect = POSITION_EFFECT.OPEN if amount > 0 else POSITION_EFFECT.CLOSE
    return submit_order(order_book_id, abs(amount), side, price, effect)


@export_as_api
def cancel_order(order: Order) -> None:
    _env().cancel_order(order)


@export_as_api
def get_open_orders() -> list[Order]:
    return _env().get_open_orders()


@export_as_api
def history_bars(
    order_book_id: str,
    bar_count: int,
    frequency: str = "1d",
    fields: str | list[str] | None = None,
) -> np.ndarray | None:
    """Up to ``bar_count`` day records ending on the previous trading day."""
    env = _env()
    _known_instrument(order_book_id)
    return env.data_proxy.history_bars(
        order_book_id,
        bar_count,
        frequency,
        fields,
        env.trading_dt - pd.Timedelta(days=1),
    )


@export_as_api
def instruments(
    order_book_ids: str | list[str],
) -> Instrument | None | list[Instrument]:
    return _env().data_proxy.instruments(order_book_ids)


@export_as_api
def get_position(order_book_id: str) -> Position:
    """The position held (an empty one when nothing is held)."""
    return _env().portfolio.get_position(order_book_id)


@export_as_api
def deposit(amount: float) -> None:
    """Add cash to the stock account; deposits do not count as returns."""
    _env().portfolio.deposit(amount)


@export_as_api
def get_trading_dates(start_date: Any, end_date: Any) -> pd.DatetimeIndex:
    return _env().data_proxy.get_trading_dates(start_date, end_date)


@export_as_api
def get_previous_trading_date(date: Any, n: int = 1) -> pd.Timestamp:
    return _env().data_proxy.get_previous_trading_date(date, n)


@export_as_api
def get_next_trading_date(date: Any, n: int = 1) -> pd.Timestamp:
    return _env().data_proxy.get_next_trading_date(date, n)


__all__ = [
    "export_as_api",
    "get_exported_apis",
    "logger",
    "submit_order",
    "order_shares",
    "cancel_order",
    "get_open_orders",
    "history_bars",
    "instruments",
    "get_position",
    "deposit",
    "get_trading_dates",
    "get_previous_trading_date",
    "get_next_trading_date",
]
