"""A host that offers the names of the host contract and nothing else.

Every object here answers only the names a host must offer (its ``NAMES``); any other attribute the
plug-in reaches for raises ``AttributeError`` naming it, so a test that runs the plug-in against this host
fails as soon as the plug-in uses a name beyond the contract without going through its host adapter.
Test bookkeeping lives in attributes whose names start with ``_c_``, which the plug-in never reads.

``contract_host(monkeypatch)`` builds one environment and swaps the host classes the plug-in looks at
(orders, trades, bars, accounts, positions, cost arguments, the events, the strategy-function hook,
the simulation broker) for their contract-only forms for the length of a test.
"""

from __future__ import annotations

import enum
import importlib
import math
import types
from typing import Any

import quorvex.api
import quorvex.core.events
import quorvex.interface
import quorvex.mod.quorvex_mod_sys_simulation.simulation_broker as broker_module
import quorvex.model.bar
import quorvex.model.order
import quorvex.portfolio.account
import quorvex.portfolio.position
from quorvex.const import (
    DEFAULT_ACCOUNT_TYPE,
    INSTRUMENT_TYPE,
    POSITION_EFFECT,
    RUN_TYPE,
    SIDE,
)
from quorvex.data.base_data_source import BaseDataSourceProtocol
from quorvex.environment import Environment

import quorvex_mod_fund.matcher as matcher_module


class Contract:
    """Answers only the names in ``NAMES`` (dunders and ``_c_`` bookkeeping aside)."""

    NAMES: frozenset[str] = frozenset()

    def __getattribute__(self, name: str) -> Any:
        if name.startswith("__") or name.startswith("_c_") or name in type(self).NAMES:
            return object.__getattribute__(self, name)
        raise AttributeError(
            "{}.{} is not a name of the host contract".format(type(self).__name__, name)
        )


class ContractEventBus(Contract):
    NAMES = frozenset({"add_listener", "publish_event"})

    def __init__(self) -> None:
        self._c_listeners: list[tuple[Any, Any]] = []
        self._c_published: list[Any] = []

    def add_listener(self, event_type: Any, listener: Any) -> None:
        self._c_listeners.append((event_type, listener))

    def publish_event(self, event: Any) -> None:
        self._c_published.append(event)
        for event_type, listener in list(self._c_listeners):
            if event_type == event.event_type:
                listener(event)


class ContractInstrument(Contract):
    """A fund as the host's instrument look-ups give it: the fields the fund model fills."""

    NAMES = frozenset(
        {"order_book_id", "round_lot", "accrued_daily", "exchange", "type"}
    )

    def __init__(self, order_book_id: str, round_lot: float = 1.0) -> None:
        self.order_book_id = order_book_id
        self.round_lot = round_lot
        self.accrued_daily = False
        self.exchange = ""
        self.type = INSTRUMENT_TYPE.PUBLIC_FUND


class ContractBar(Contract):
    NAMES = frozenset({"last", "subscribe_upper_limit", "subscribe_lower_limit"})

    def __init__(
        self, last: float, upper: float = math.nan, lower: float = math.nan
    ) -> None:
        self._c_values = (last, upper, lower)

    @property
    def last(self) -> float:
        return self._c_values[0]

    @property
    def subscribe_upper_limit(self) -> float:
        return self._c_values[1]

    @property
    def subscribe_lower_limit(self) -> float:
        return self._c_values[2]


class ContractDataProxy(Contract):
    NAMES = frozenset({"instruments", "get_next_trading_date"})

    def __init__(self, instruments: dict[str, ContractInstrument]) -> None:
        self._c_instruments = instruments
        self._c_asked: list[str] = []

    def instruments(self, order_book_id: str) -> ContractInstrument:
        self._c_asked.append(order_book_id)
        return self._c_instruments[order_book_id]

    def get_next_trading_date(self, date: Any, n: int = 1) -> Any:
        import pandas as pd

        day = pd.Timestamp(date)
        while day.weekday() >= 5:
            day -= pd.Timedelta(days=1)
        return day


class ContractDataSource(BaseDataSourceProtocol, Contract):
    NAMES = frozenset(
        {
            "register_instruments",
            "register_day_bar_store",
            "register_dividend_store",
            "register_split_store",
        }
    )

    def __init__(self, calls: list[tuple[Any, ...]]) -> None:
        self._c_calls = calls

    def register_instruments(self, instruments: Any) -> None:
        self._c_calls.append(("register_instruments", instruments))

    def register_day_bar_store(self, instrument_type: Any, store: Any) -> None:
        self._c_calls.append(("register_day_bar_store", instrument_type, store))

    def register_dividend_store(self, instrument_type: Any, store: Any) -> None:
        self._c_calls.append(("register_dividend_store", instrument_type, store))

    def register_split_store(self, instrument_type: Any, store: Any) -> None:
        self._c_calls.append(("register_split_store", instrument_type, store))


class ContractBroker(Contract):
    """The host's simulation broker: built on the environment and the simulation settings."""

    NAMES = frozenset({"register_matcher"})

    def __init__(self, env: Any, sim_config: Any) -> None:
        self._c_made_with = (env, sim_config)
        self._c_matchers: dict[Any, Any] = {}

    def register_matcher(self, instrument_type: Any, matcher: Any) -> None:
        self._c_matchers[instrument_type] = matcher


class ContractEnv(Contract):
    NAMES = frozenset(
        {
            "config",
            "event_bus",
            "data_source",
            "set_data_source",
            "broker",
            "set_broker",
            "set_transaction_cost_decider",
            "add_frontend_validator",
            "get_instrument",
            "get_bar",
            "data_proxy",
        }
    )

    def __init__(
        self,
        instruments: tuple[ContractInstrument, ...] = (),
        *,
        data_source: bool = True,
        broker: Any = None,
        run_type: Any = RUN_TYPE.BACKTEST,
    ) -> None:
        self._c_calls: list[tuple[Any, ...]] = []
        self._c_bars: dict[str, ContractBar] = {}
        self._c_deciders: dict[Any, Any] = {}
        self._c_sim_config = types.SimpleNamespace(name="sys_simulation")
        self.config = types.SimpleNamespace(
            base=types.SimpleNamespace(
                run_type=run_type, accounts={DEFAULT_ACCOUNT_TYPE.STOCK: 1e6}
            ),
            mod=types.SimpleNamespace(sys_simulation=self._c_sim_config),
        )
        self.event_bus = ContractEventBus()
        self.broker = broker
        self.data_proxy = ContractDataProxy(
            {ins.order_book_id: ins for ins in instruments}
        )
        if data_source:
            self.data_source = ContractDataSource(self._c_calls)

    def set_data_source(self, data_source: Any) -> None:
        self._c_calls.append(("set_data_source", data_source))
        self.data_source = data_source

    def set_broker(self, broker: Any) -> None:
        self._c_calls.append(("set_broker", broker))
        self.broker = broker

    def set_transaction_cost_decider(self, instrument_type: Any, decider: Any) -> None:
        self._c_calls.append(("set_transaction_cost_decider", instrument_type, decider))
        self._c_deciders[instrument_type] = decider

    def add_frontend_validator(self, validator: Any, instrument_type: Any) -> None:
        self._c_calls.append(("add_frontend_validator", validator, instrument_type))

    def get_instrument(self, order_book_id: str) -> ContractInstrument:
        return self.data_proxy.instruments(order_book_id)

    def get_bar(self, order_book_id: str) -> ContractBar:
        return self._c_bars[order_book_id]


class ContractCostArgs(Contract):
    """The host's cost arguments: a side, a quantity and a price."""

    NAMES = frozenset({"side", "quantity", "price"})

    def __init__(self, side: Any, quantity: float, price: float) -> None:
        self.side, self.quantity, self.price = side, quantity, price


class ContractTrade(Contract):
    """A trade made by ``__from_create__`` with the seven keywords of a fund fill, no cost."""

    KEYWORDS = (
        "order_id",
        "price",
        "amount",
        "side",
        "position_effect",
        "frozen_price",
        "order_book_id",
    )
    created: list[dict[str, Any]] = []

    @classmethod
    def __from_create__(cls, **kwargs: Any) -> ContractTrade:
        if tuple(kwargs) != cls.KEYWORDS:
            raise TypeError("unexpected trade keywords: {}".format(list(kwargs)))
        trade = cls()
        trade._c_kwargs = kwargs
        cls.created.append(kwargs)
        return trade


class ContractOrder(Contract):
    """An order as the matcher may use it; records what is done to it, in order."""

    NAMES = frozenset(
        {
            "order_id",
            "order_book_id",
            "side",
            "position_effect",
            "frozen_price",
            "unfilled_quantity",
            "fee",
            "fill",
            "mark_rejected",
            "mark_cancelled",
        }
    )

    def __init__(
        self, quantity: float, side: Any = SIDE.BUY, order_book_id: str = "F1"
    ) -> None:
        self.order_id = 7
        self.order_book_id = order_book_id
        self.side = side
        self.position_effect = POSITION_EFFECT.OPEN
        self.frozen_price = 0.0
        self.fee = 0.0
        self._c_quantity = quantity
        self._c_filled = 0.0
        self._c_log: list[tuple[Any, ...]] = []

    @property
    def unfilled_quantity(self) -> float:
        return self._c_quantity - self._c_filled

    def fill(self, trade: ContractTrade) -> None:
        self._c_filled += trade._c_kwargs["amount"]
        self._c_log.append(("fill", trade._c_kwargs["amount"]))

    def mark_rejected(self, reason: str) -> None:
        self._c_log.append(("rejected", reason))

    def mark_cancelled(self, reason: Any, user_warn: bool = True) -> None:
        self._c_log.append(("cancelled", reason, user_warn))


class ContractAccount(Contract):
    """An account as the matcher passes it on: nothing read."""


class _ContractOrderClass:
    """The host's order class seen by the plug-in: no factory of orders by amount."""


class _ContractPosition:
    """The host's position class seen by the plug-in: no valuation price."""


#: The modules, the plug-in's and the host's runner, that bind the host's events at import (see
#: ``contract_host``).
_PLUGIN_MODULES = (
    "quorvex_mod_fund.host_adapter",
    "quorvex_mod_fund.ledger",
    "quorvex_mod_fund.matcher",
    "quorvex_mod_fund.mod",
    "quorvex_mod_fund.tools.decisions",
    "quorvex_mod_fund.tools.recorder",
    "quorvex_mod_fund.tools.records",
    "quorvex.run.engine",
    "quorvex.portfolio.account",
)


class CONTRACT_EVENT(enum.Enum):
    POST_SYSTEM_INIT = "post_system_init"
    TRADE = "trade"


def contract_host(
    monkeypatch: Any, *instruments: ContractInstrument, **env_options: Any
) -> ContractEnv:
    """A contract-only environment, served by ``Environment.get_instance()``, with the host classes
    the plug-in probes swapped for their contract-only forms for the length of the test."""
    # the plug-in's modules bind the host's names when first imported: imported here, before the
    # swap, so that none keeps a contract-only form beyond the test
    for module in _PLUGIN_MODULES:
        importlib.import_module(module)
    env = ContractEnv(instruments, **env_options)
    ContractTrade.created = []
    monkeypatch.setattr(Environment, "get_instance", classmethod(lambda cls: env))
    monkeypatch.setattr(matcher_module, "Trade", ContractTrade)
    monkeypatch.setattr(broker_module, "SimulationBroker", ContractBroker)
    monkeypatch.setattr(quorvex.model.order, "Order", _ContractOrderClass)
    monkeypatch.setattr(quorvex.model.bar, "BarObject", ContractBar)
    monkeypatch.setattr(quorvex.portfolio.account, "Account", ContractAccount)
    monkeypatch.setattr(quorvex.portfolio.position, "Position", _ContractPosition)
    monkeypatch.setattr(quorvex.interface, "TransactionCostArgs", ContractCostArgs)
    monkeypatch.setattr(quorvex.core.events, "EVENT", CONTRACT_EVENT)
    monkeypatch.delattr(quorvex.api, "export_as_api", raising=False)
    return env
