"""The environment of a run: configuration, event bus, data, broker, portfolio and registries."""

from __future__ import annotations

from typing import Any, ClassVar

from quorvex.const import DEFAULT_ACCOUNT_TYPE, INSTRUMENT_TYPE
from quorvex.core.events import EVENT, Event, EventBus
from quorvex.interface import AbstractFrontendValidator, AbstractTransactionCostDecider
from quorvex.model.bar import BarObject
from quorvex.model.instrument import Instrument
from quorvex.model.order import Order


class Environment:
    """The one environment of the running backtest, reachable through ``get_instance()``.

    ``data_source`` exists as an attribute only once ``set_data_source`` was called.
    """

    _env: ClassVar[Environment | None] = None

    def __init__(self, config: Any) -> None:
        Environment._env = self
        self.config = config
        self.event_bus = EventBus()
        self.broker: Any = None
        self.data_proxy: Any = None
        self.portfolio: Any = None
        self.trading_dt: Any = None
        self.calendar_dt: Any = None
        self.mod_dict: dict[str, Any] = {}
        self.user_strategy: Any = None
        self._cost_deciders: dict[INSTRUMENT_TYPE, AbstractTransactionCostDecider] = {}
        self._default_cost_decider: AbstractTransactionCostDecider | None = None
        self._frontend_validators: list[
            tuple[AbstractFrontendValidator, INSTRUMENT_TYPE | None]
        ] = []

    @classmethod
    def get_instance(cls) -> Environment:
        if cls._env is None:
            raise RuntimeError("no environment: the run has not been set up")
        return cls._env

    @classmethod
    def get_instance_or_none(cls) -> Environment | None:
        """The environment, or None before one is made (goes through ``get_instance``)."""
        try:
            return cls.get_instance()
        except RuntimeError:
            return None

    # components
    def set_data_source(self, data_source: Any) -> None:
        self.data_source = data_source

    def set_broker(self, broker: Any) -> None:
        self.broker = broker

    def set_transaction_cost_decider(
        self, instrument_type: INSTRUMENT_TYPE, decider: AbstractTransactionCostDecider
    ) -> None:
        self._cost_deciders[instrument_type] = decider

    def get_transaction_cost_decider(
        self, instrument_type: INSTRUMENT_TYPE
    ) -> AbstractTransactionCostDecider:
        """The decider registered for the type, else the default stock decider."""
        decider = self._cost_deciders.get(instrument_type)
        if decider is not None:
            return decider
        if self._default_cost_decider is None:
            from quorvex.mod.quorvex_mod_sys_simulation.transaction_cost import (
                StockTransactionCostDecider,
            )

            sim_config = _section(self.config, "mod", "sys_simulation")
            self._default_cost_decider = StockTransactionCostDecider.from_config(
                sim_config
            )
        return self._default_cost_decider

    def add_frontend_validator(
        self,
        validator: AbstractFrontendValidator,
        instrument_type: INSTRUMENT_TYPE | None = None,
    ) -> None:
        """Check submitted orders of one instrument type (of every type when None)."""
        self._frontend_validators.append((validator, instrument_type))

    def validate_order_submission(self, order: Order, account: Any) -> str | None:
        """The first refusal reason of the validators that apply to the order, or None."""
        instrument = self.get_instrument(order.order_book_id)
        instrument_type = None if instrument is None else instrument.type
        for validator, for_type in self._frontend_validators:
            if for_type is None or for_type == instrument_type:
                reason = validator.validate_submission(order, account)
                if reason:
                    return reason
        return None

    # lookups
    def get_instrument(self, order_book_id: str) -> Instrument | None:
        return self.data_proxy.instruments(order_book_id)

    def get_bar(self, order_book_id: str) -> BarObject:
        """The instrument's bar of the current trading day (what matching and settlement use)."""
        return self.data_proxy.get_bar(order_book_id, self.trading_dt)

    def get_account(self, order_book_id: str) -> Any:
        """The account that trades the instrument: every known instrument type lives in the stock account."""
        if self.portfolio is None:
            return None
        accounts = self.portfolio.accounts
        return accounts.get(DEFAULT_ACCOUNT_TYPE.STOCK) or next(
            iter(accounts.values()), None
        )

    # orders
    def submit_order(self, order: Order) -> Order:
        """Run the front-end validators, then hand the order to the broker (or reject it with the reason)."""
        account = self.get_account(order.order_book_id)
        self.event_bus.publish_event(
            Event(EVENT.ORDER_PENDING_NEW, account=account, order=order)
        )
        reason = self.validate_order_submission(order, account)
        if reason:
            order.mark_rejected(reason)
            self.event_bus.publish_event(
                Event(EVENT.ORDER_CREATION_REJECT, account=account, order=order)
            )
            return order
        if self.broker is None:
            raise RuntimeError("no broker installed")
        self.broker.submit_order(order)
        return order

    def cancel_order(self, order: Order) -> None:
        self.broker.cancel_order(order)

    def get_open_orders(self, order_book_id: str | None = None) -> list[Order]:
        if self.broker is None:
            return []
        return self.broker.get_open_orders(order_book_id)


def _section(config: Any, *keys: str) -> Any:
    for key in keys:
        if config is None:
            return None
        config = (
            config.get(key) if hasattr(config, "get") else getattr(config, key, None)
        )
    return config
