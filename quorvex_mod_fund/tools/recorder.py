"""The research tools' recorder: what a run did, collected from the host's events.

A run the tools start names this module as one of its mods (``recorder_config``); the host loads
it like any mod and calls ``start_up``. Once the host has set up its accounts (at
``POST_SYSTEM_INIT``) the recorder listens on the event bus: every order as it is placed, every
trade once booked, and each settled day's figures and holdings (``HoldingsRecorder``). The tools
read the recording when the host's run returns; nothing is written on the host's environment.
"""

from __future__ import annotations

import itertools
import weakref
from typing import Any

import pandas as pd
from quorvex.core.events import EVENT, Event
from quorvex.interface import AbstractMod

from quorvex_mod_fund.host_adapter import (
    ORDER_EVENTS,
    PREPEND_LISTENER,
    SETTLEMENT_EVENTS,
    FeatureOff,
    HostAdapter,
)
from quorvex_mod_fund.tools.decisions import DEFAULT_STALE_DAYS, StalePrices
from quorvex_mod_fund.tools.records import HoldingsRecorder

#: the mod's configuration section: the recording it fills, by its key
__config__: dict[str, Any] = {"recording": None}

_RECORDINGS: weakref.WeakValueDictionary[str, Recording] = weakref.WeakValueDictionary()
_keys = itertools.count(1)


def day_figures(env: Any) -> dict[str, Any]:
    """The settled day's figures of the whole portfolio: date, cash, market value, value of units
    awaiting confirmation, cash in transit, total value, cash in and unit value."""
    record: dict[str, Any] = env.portfolio.daily_records[-1]
    return dict(record)


class Recording:
    """What one run did: orders, trades, the daily figures and the holdings."""

    def __init__(self, stale_days: int = DEFAULT_STALE_DAYS) -> None:
        self.key = "recording-{}".format(next(_keys))
        self.stale_days = stale_days
        #: the holdings valued at stale prices, day by day
        self.stale: StalePrices | None = None
        _RECORDINGS[self.key] = self
        self.env: Any = None
        self.orders: list[Any] = []
        self.trades: list[Any] = []
        self.days: list[dict[str, Any]] = []
        self.holdings: HoldingsRecorder | None = None

    def attach(self, env: Any) -> None:
        """Listen on ``env``'s event bus, after the host's accounts (trades are seen booked)."""
        host = HostAdapter(env)
        missing = [
            e.name
            for e in (SETTLEMENT_EVENTS, ORDER_EVENTS, PREPEND_LISTENER)
            if not host.has(e)
        ]
        if missing:
            raise FeatureOff(
                "quorvex-mod-fund: the research tools cannot record this run: the host "
                "offers no {}".format(", ".join(missing))
            )
        self.env = env
        bus = env.event_bus
        bus.add_listener(EVENT.ORDER_PENDING_NEW, self._on_order)
        bus.add_listener(EVENT.TRADE, self._on_trade)
        bus.add_listener(EVENT.POST_SETTLEMENT, self._on_settled)
        self.holdings = HoldingsRecorder(env)
        self.holdings.register(bus)
        self.stale = StalePrices(env, self.stale_days)
        self.stale.register(bus)

    def _on_order(self, event: Event) -> None:
        self.orders.append(event.order)

    def _on_trade(self, event: Event) -> None:
        self.trades.append(event.trade)

    def _on_settled(self, event: Event) -> None:
        self.days.append(day_figures(self.env))

    def daily(self) -> pd.DataFrame:
        """The daily figures, one row per trading day, indexed by date."""
        return pd.DataFrame(self.days).set_index("date")

    def mod_section(self) -> dict[str, Any]:
        """The configuration section that makes a host load this recorder into a run."""
        return {"enabled": True, "lib": __name__, "recording": self.key}


class RecorderMod(AbstractMod):
    """The host's handle of the recorder: finds its recording and attaches it once the host's
    accounts listen."""

    def start_up(self, env: Any, mod_config: Any) -> None:
        key = mod_config.get("recording") if mod_config is not None else None
        recording = _RECORDINGS.get(str(key))
        if recording is None:
            raise ValueError(
                "quorvex-mod-fund: no recording {!r} for the recorder mod".format(key)
            )
        env.event_bus.add_listener(
            EVENT.POST_SYSTEM_INIT, lambda event: recording.attach(env)
        )

    def tear_down(self, code: Any, exception: BaseException | None = None) -> None:
        return None


def load_mod() -> RecorderMod:
    return RecorderMod()
