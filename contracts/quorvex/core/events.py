"""Events of a run and the bus that delivers them to listeners in order."""

from __future__ import annotations

import enum
from collections import defaultdict
from collections.abc import Callable
from typing import TYPE_CHECKING, Any


class EVENT(enum.Enum):
    POST_SYSTEM_INIT = "post_system_init"
    PRE_BEFORE_TRADING = "pre_before_trading"
    BEFORE_TRADING = "before_trading"
    BAR = "bar"
    AFTER_TRADING = "after_trading"
    SETTLEMENT = "settlement"
    TRADE = "trade"
    ORDER_PENDING_NEW = "order_pending_new"
    ORDER_CREATION_PASS = "order_creation_pass"
    ORDER_CREATION_REJECT = "order_creation_reject"
    ORDER_CANCELLATION_PASS = "order_cancellation_pass"
    ORDER_UNSOLICITED_UPDATE = "order_unsolicited_update"
    POST_SETTLEMENT = "post_settlement"

    def __repr__(self) -> str:
        return f"EVENT.{self.name}"


class Event:
    """One event: its type plus whatever keyword arguments the publisher gave, as attributes."""

    def __init__(self, event_type: EVENT, **kwargs: Any) -> None:
        self.event_type = event_type
        self.__dict__.update(kwargs)

    if TYPE_CHECKING:
        # The publisher's keyword arguments, read as attributes.
        def __getattr__(self, name: str) -> Any: ...

    def __repr__(self) -> str:
        extra = ", ".join(
            f"{k}={v!r}" for k, v in self.__dict__.items() if k != "event_type"
        )
        return f"Event({self.event_type!r}{', ' if extra else ''}{extra})"


Listener = Callable[[Event], Any]


class EventBus:
    """Calls the listeners of an event type in order; a listener returning True stops the rest.

    A listener added while an event is being delivered hears the next event, not this one.
    """

    def __init__(self) -> None:
        self._listeners: defaultdict[EVENT, list[Listener]] = defaultdict(list)
        # per event type, its listeners as they stand: a publish reads it without copying
        self._frozen: dict[EVENT, tuple[Listener, ...]] = {}

    def add_listener(self, event_type: EVENT, listener: Listener) -> None:
        self._listeners[event_type].append(listener)
        self._frozen[event_type] = tuple(self._listeners[event_type])

    def prepend_listener(self, event_type: EVENT, listener: Listener) -> None:
        self._listeners[event_type].insert(0, listener)
        self._frozen[event_type] = tuple(self._listeners[event_type])

    def publish_event(self, event: Event) -> None:
        for listener in self._frozen.get(event.event_type, ()):
            if listener(event) is True:
                break
