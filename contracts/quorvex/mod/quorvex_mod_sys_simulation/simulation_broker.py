"""The simulation broker: keeps open orders and matches them on the current day's bar."""

from __future__ import annotations

from typing import Any

from quorvex.const import INSTRUMENT_TYPE
from quorvex.core.events import EVENT, Event
from quorvex.mod.quorvex_mod_sys_simulation.matcher import (
    AbstractMatcher,
    DefaultMatcher,
)
from quorvex.model.order import Order


class SimulationBroker:
    """Open orders in submission order; each is matched by the matcher of its instrument's type.

    Orders are day orders: whatever is still open after the day's matching is cancelled when
    the trading day ends.
    """

    def __init__(self, env: Any, mod_config: Any) -> None:
        self._env = env
        self._mod_config = mod_config
        self._default_matcher = DefaultMatcher(env, mod_config)
        self._matchers: dict[INSTRUMENT_TYPE, AbstractMatcher] = {}
        self._open_orders: list[tuple[Any, Order]] = []
        env.event_bus.add_listener(EVENT.PRE_BEFORE_TRADING, self._update_matchers)
        env.event_bus.add_listener(EVENT.AFTER_TRADING, self._cancel_day_orders)

    def register_matcher(
        self, instrument_type: INSTRUMENT_TYPE, matcher: AbstractMatcher
    ) -> None:
        self._matchers[instrument_type] = matcher

    def get_matcher(self, instrument_type: INSTRUMENT_TYPE | None) -> AbstractMatcher:
        return self._matchers.get(instrument_type, self._default_matcher)  # type: ignore[arg-type]

    def submit_order(self, order: Order) -> None:
        account = self._env.get_account(order.order_book_id)
        order.active()
        self._open_orders.append((account, order))
        self._env.event_bus.publish_event(
            Event(EVENT.ORDER_CREATION_PASS, account=account, order=order)
        )

    def cancel_order(self, order: Order) -> None:
        for i, (account, open_order) in enumerate(self._open_orders):
            if open_order is order:
                del self._open_orders[i]
                order.mark_cancelled(
                    f"order {order.order_id} ({order.order_book_id}) cancelled",
                    user_warn=False,
                )
                self._env.event_bus.publish_event(
                    Event(EVENT.ORDER_CANCELLATION_PASS, account=account, order=order)
                )
                return

    def get_open_orders(self, order_book_id: str | None = None) -> list[Order]:
        return [
            o
            for _, o in self._open_orders
            if order_book_id is None or o.order_book_id == order_book_id
        ]

    def match_open_orders(self) -> None:
        """Every open order, in submission order, through its matcher (not an opening auction)."""
        for account, order in list(self._open_orders):
            if order.is_final():
                continue
            instrument = self._env.get_instrument(order.order_book_id)
            matcher = self.get_matcher(None if instrument is None else instrument.type)
            matcher.match(account, order, open_auction=False)
        self._open_orders = [(a, o) for a, o in self._open_orders if not o.is_final()]

    def _update_matchers(self, event: Event) -> None:
        for matcher in {
            id(m): m for m in [self._default_matcher, *self._matchers.values()]
        }.values():
            matcher.update(event)

    def _cancel_day_orders(self, event: Event) -> None:
        day = self._env.trading_dt
        for account, order in self._open_orders:
            if not order.is_final():
                order.mark_cancelled(
                    f"order {order.order_id} ({order.order_book_id}) not filled on "
                    f"{day:%Y-%m-%d}: cancelled at the end of the day"
                )
                self._env.event_bus.publish_event(
                    Event(EVENT.ORDER_CANCELLATION_PASS, account=account, order=order)
                )
        self._open_orders = []
