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
from collections.abc import Callable, Mapping
from typing import Any

import pandas as pd
from quorvex.core.events import EVENT, Event
from quorvex.interface import AbstractMod

from quorvex_mod_fund import ledger
from quorvex_mod_fund.fund_run import FundRun
from quorvex_mod_fund.host_adapter import (
    HOLDING_OWED,
    HOLDING_WAITING,
    HOST_DAILY_RECORD,
    ORDER_EVENTS,
    PREPEND_LISTENER,
    RUN_ACCOUNTS,
    RUN_MONEY,
    SETTLEMENT_EVENTS,
    FeatureOff,
    HostAdapter,
    holding_owed,
)
from quorvex_mod_fund.tools.decisions import DEFAULT_STALE_DAYS, StalePrices
from quorvex_mod_fund.tools.records import HoldingsRecorder, SettledDay, SettledDays

#: the mod's configuration section: the recording it fills, by its key
__config__: dict[str, Any] = {"recording": None}

_RECORDINGS: weakref.WeakValueDictionary[str, Recording] = weakref.WeakValueDictionary()
_keys = itertools.count(1)


#: The daily record's columns after the date, in order: the parts of the total value, the total
#: value (their sum), the cash paid in so far and the unit value.
DAY_COLUMNS = (
    "cash",
    "market_value",
    "unconfirmed_value",
    "cash_in_transit",
    "dividends_owed",
    "total_value",
    "cash_in",
    "unit_value",
)
_PARTS = DAY_COLUMNS[:5]


def _ledger_keeps(env: Any) -> bool:
    """Whether the plug-in's ledger keeps the run's fund holdings (the fund mod on, its settlement
    rules on this host)."""
    return ledger.ledger_of(env) is not None and not ledger.rules_off(env)


def day_figures(
    env: Any,
    host: HostAdapter,
    start_cash: float,
    date: Any,
    settled: SettledDay | None = None,
) -> dict[str, Any]:
    """The settled day's figures of the whole portfolio: the date, cash, market value, value of
    units awaiting confirmation, cash in transit, dividends owed (declared and not yet paid), the
    total value (their sum), the cash paid in and the unit value.

    ``date`` is the day settled; ``settled`` its holdings read already (``SettledDay``), else
    they are read here. The parts come from the plug-in's ledger, account by account,
    summed as the host sums its accounts (with what holdings the host keeps itself beside the
    funds await and are owed); the cash paid in and the unit value are the host's (on a host that does not show
    them: the starting cash, and the total value over it). A run whose holdings the host values
    itself (the fund mod or its settlement rules off) is recorded as the host records it, with the
    dividends owed its holdings tell (on a host whose holdings do not: what its total holds
    beyond the parts it names)."""
    portfolio = env.portfolio
    if not _ledger_keeps(env):
        record: dict[str, Any] = dict(portfolio.daily_records[-1])
        if host.has(HOLDING_OWED):
            owed = sum(
                holding_owed(host, position)
                for account in portfolio.accounts.values()
                for position in account.positions.values()
            )
        else:
            owed = record["total_value"] - (
                record["cash"]
                + record["market_value"]
                + record["unconfirmed_value"]
                + record["cash_in_transit"]
            )
        return {
            "date": record["date"],
            **{k: record[k] for k in _PARTS[:4]},
            "dividends_owed": owed,
            **{k: record[k] for k in DAY_COLUMNS[5:]},
        }
    beside = _beside(host.has(HOLDING_WAITING), host.has(HOLDING_OWED))
    if settled is None:
        accounts = [
            ledger.day_figures(env, account, beside)
            for account in portfolio.accounts.values()
        ]
    else:
        accounts = [
            ledger.day_figures(env, a.account, beside, a.parts(beside))
            for a in settled.accounts
        ]
    figures: dict[str, Any] = {"date": date}
    if len(accounts) == 1:  # the sums of one account: 0 + its figure
        (one,) = accounts
        for column, part in _COLUMN_PARTS:
            figures[column] = 0 + one[part]
    else:
        for column, part in _COLUMN_PARTS:
            figures[column] = sum(a[part] for a in accounts)
    total = figures["total_value"]
    if host.has(RUN_MONEY):
        figures["cash_in"], figures["unit_value"] = _run_money(host, portfolio, date)
    else:
        figures["cash_in"] = start_cash
        figures["unit_value"] = total / start_cash if start_cash > 0 else 1.0
    return figures


def _run_money(host: HostAdapter, portfolio: Any, date: Any) -> tuple[Any, Any]:
    """The cash paid in and the unit value of the day settled: as the host's record of the day
    keeps them (its settlement's own figures, which nothing has changed since), else as the
    portfolio gives them (which values every holding again)."""
    if host.has(HOST_DAILY_RECORD):
        records = portfolio.daily_records
        record = records[-1] if records else None
        if (
            (type(record) is dict or isinstance(record, Mapping))
            and "cash_in" in record
            and "unit_value" in record
            and _same_day(record.get("date"), date)
        ):
            return record["cash_in"], record["unit_value"]
    return portfolio.cash_in, portfolio.unit_value


def _same_day(recorded: Any, date: Any) -> bool:
    """Whether the host's record is of the day settled (a date-time of the same day)."""
    try:
        return bool(recorded == date) or bool(
            pd.Timestamp(recorded).normalize() == date
        )
    except (TypeError, ValueError):
        return False


def _waiting_and_owed(position: Any) -> tuple[float, float]:
    return (
        float(getattr(position, "unconfirmed_value", 0.0)),
        float(getattr(position, "dividend_receivable", 0.0)),
    )


def _waiting(position: Any) -> tuple[float, float]:
    return float(getattr(position, "unconfirmed_value", 0.0)), 0.0


def _owed(position: Any) -> tuple[float, float]:
    return 0.0, float(getattr(position, "dividend_receivable", 0.0))


def _beside(waits: bool, owes: bool) -> Callable[[Any], tuple[float, float]] | None:
    """What a holding the host keeps itself (beside the plug-in's fund holdings) has awaiting
    delivery and owed, as the host tells (``waits``, ``owes``); None when it tells neither."""
    if waits:
        return _waiting_and_owed if owes else _waiting
    return _owed if owes else None


#: the ledger's names of the parts after the cash
_LEDGER_PARTS = (
    "market_value",
    "unconfirmed_value",
    "cash_in_transit",
    "dividend_receivable",
)
#: each column of the daily record up to the total value, and the ledger's name of it
_COLUMN_PARTS = tuple(
    zip((*_PARTS, "total_value"), ("cash", *_LEDGER_PARTS, "total_value"), strict=True)
)


class Recording:
    """What one run did: orders, trades, the daily figures and the holdings."""

    def __init__(self, stale_days: int = DEFAULT_STALE_DAYS) -> None:
        self.key = "recording-{}".format(next(_keys))
        self.stale_days = stale_days
        #: the holdings valued at stale prices, day by day
        self.stale: StalePrices | None = None
        _RECORDINGS[self.key] = self
        self.env: Any = None
        self.host: HostAdapter | None = None
        self.start_cash = 0.0
        self.orders: list[Any] = []
        self.trades: list[Any] = []
        self.days: list[dict[str, Any]] = []
        self.holdings: HoldingsRecorder | None = None
        #: the reading of each settlement's holdings, shared by the three listeners
        self.settled: SettledDays | None = None

    def attach(self, env: Any) -> None:
        """Listen on ``env``'s event bus, after the host's accounts (trades are seen booked)."""
        run = FundRun.of(env)
        # the run's own adapter when the plug-in takes part: each line is said once per run
        host = HostAdapter(env) if run is None else run.host
        missing = [
            e.name
            for e in (SETTLEMENT_EVENTS, ORDER_EVENTS, PREPEND_LISTENER, RUN_ACCOUNTS)
            if not host.has(e)
        ]
        if not _ledger_keeps(env) and not host.has(HOST_DAILY_RECORD):
            missing.append(HOST_DAILY_RECORD.name)
        if missing:
            raise FeatureOff(
                "quorvex-mod-fund: the research tools cannot record this run: the host "
                "offers no {}".format(", ".join(missing))
            )
        self.env, self.host = env, host
        host.announce([RUN_MONEY, HOLDING_OWED, HOLDING_WAITING])
        self.start_cash = sum(float(v) for v in env.config.base.accounts.values())
        bus = env.event_bus
        bus.add_listener(EVENT.ORDER_PENDING_NEW, self._on_order)
        bus.add_listener(EVENT.TRADE, self._on_trade)
        bus.add_listener(EVENT.POST_SETTLEMENT, self._on_settled)
        self.settled = settled = SettledDays(env)
        self.holdings = HoldingsRecorder(env, host, settled)
        self.holdings.register(bus)
        self.stale = StalePrices(env, self.stale_days, settled)
        self.stale.register(bus)

    def _on_order(self, event: Event) -> None:
        self.orders.append(event.order)

    def _on_trade(self, event: Event) -> None:
        self.trades.append(event.trade)

    def _on_settled(self, event: Event) -> None:
        assert self.host is not None and self.settled is not None
        settled = self.settled.of(event)
        self.days.append(
            day_figures(self.env, self.host, self.start_cash, settled.day, settled)
        )

    def daily(self) -> pd.DataFrame:
        """The daily figures, one row per trading day, indexed by date."""
        return pd.DataFrame(self.days, columns=["date", *DAY_COLUMNS]).set_index("date")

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
