"""Tests of the host's orders (ids, fills, rejection, cancellation) and of its event bus."""

import logging
import re

import pytest
from quorvex.const import ORDER_STATUS, POSITION_EFFECT, SIDE
from quorvex.core.events import EVENT, Event, EventBus
from quorvex.model.order import Order
from quorvex.model.trade import Trade


def trade_for(order, amount, price=2.0):
    return Trade.__from_create__(
        order_id=order.order_id,
        price=price,
        amount=amount,
        side=order.side,
        position_effect=order.position_effect,
        order_book_id=order.order_book_id,
    )


@pytest.fixture
def order():
    return Order.__from_create__("F1", 100.0, SIDE.BUY)


def test_new_orders_have_increasing_ids_and_start_pending(order):
    later = Order.__from_create__(
        "F1", 5, SIDE.SELL, position_effect=POSITION_EFFECT.CLOSE
    )
    assert later.order_id > order.order_id
    assert (
        order.status,
        order.filled_quantity,
        order.unfilled_quantity,
        order.fee,
        order.frozen_price,
    ) == (ORDER_STATUS.PENDING_NEW, 0.0, 100.0, 0.0, 0.0)
    assert not order.is_final()


def test_fills_update_quantities_average_price_and_status(order):
    order.fill(trade_for(order, 0))  # an empty fill is accepted and changes nothing
    assert (order.status, order.filled_quantity, order.avg_price) == (
        ORDER_STATUS.PENDING_NEW,
        0.0,
        0.0,
    )
    order.fill(trade_for(order, 40, price=1.0))
    assert (order.status, order.unfilled_quantity) == (ORDER_STATUS.ACTIVE, 60.0)
    order.fill(trade_for(order, 60, price=2.0))
    assert (order.status, order.filled_quantity, order.unfilled_quantity) == (
        ORDER_STATUS.FILLED,
        100.0,
        0.0,
    )
    assert order.avg_price == pytest.approx(1.6)
    assert order.is_final()


def test_fractional_fills_complete_the_order_exactly():
    order = Order.__from_create__("F1", 0.3, SIDE.BUY)
    order.fill(trade_for(order, 0.1))
    order.fill(trade_for(order, 0.2))  # 0.1 + 0.2 != 0.3 in floating point
    assert order.status == ORDER_STATUS.FILLED and order.unfilled_quantity == 0


@pytest.mark.parametrize("amount", [100.5, -1.0, float("nan")])
def test_a_fill_that_does_not_fit_is_refused(order, amount):
    with pytest.raises(
        ValueError, match=re.escape(f"order {order.order_id} (F1): fill of {amount}")
    ):
        order.fill(trade_for(order, amount))
    assert order.filled_quantity == 0.0


def test_reject_logs_the_reason_and_is_final(order, caplog):
    with caplog.at_level(logging.WARNING, logger="quorvex.user_system"):
        order.mark_rejected("no cash for F1")
        order.mark_cancelled("too late")  # no effect on a final order
    assert (order.status, order.message) == (ORDER_STATUS.REJECTED, "no cash for F1")
    assert [r.getMessage() for r in caplog.records] == ["no cash for F1"]
    with pytest.raises(ValueError, match="REJECTED"):
        order.fill(trade_for(order, 1))


@pytest.mark.parametrize(
    ("reason", "user_warn", "logged"),
    [
        ("rest cancelled", True, ["rest cancelled"]),
        ("rest cancelled", False, []),
        (None, False, []),
    ],
)
def test_cancel_warns_only_when_asked(order, caplog, reason, user_warn, logged):
    order.fill(trade_for(order, 30))
    with caplog.at_level(logging.WARNING, logger="quorvex.user_system"):
        order.mark_cancelled(reason, user_warn=user_warn)
        order.mark_rejected("ignored")
    assert order.status == ORDER_STATUS.CANCELLED and order.filled_quantity == 30
    assert order.message == (reason or "")
    assert [r.getMessage() for r in caplog.records] == logged


def test_event_bus_calls_listeners_in_order_and_true_stops_propagation():
    bus, calls = EventBus(), []
    bus.add_listener(EVENT.TRADE, lambda e: calls.append(("second", e.trade)))
    bus.prepend_listener(EVENT.TRADE, lambda e: calls.append(("first", e.trade)))
    bus.add_listener(EVENT.TRADE, lambda e: calls.append(("stopper", e.trade)) or True)
    bus.add_listener(EVENT.TRADE, lambda e: calls.append(("never", e.trade)))
    bus.add_listener(EVENT.BAR, lambda e: calls.append(("other type", None)))
    bus.publish_event(Event(EVENT.TRADE, trade="t1"))
    assert calls == [("first", "t1"), ("second", "t1"), ("stopper", "t1")]
