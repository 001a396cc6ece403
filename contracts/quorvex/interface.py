"""The interfaces that mods implement: mods, cost deciders and front-end order validators."""

from __future__ import annotations

import abc
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

from quorvex.const import POSITION_EFFECT, SIDE

if TYPE_CHECKING:
    from quorvex.model.instrument import Instrument
    from quorvex.model.order import Order
    from quorvex.portfolio.account import Account


class AbstractMod(abc.ABC):
    """A plug-in: started once after the configuration is read, torn down at the end of the run."""

    @abc.abstractmethod
    def start_up(self, env: Any, mod_config: Any) -> None:
        """Install the mod's components into the environment."""

    def tear_down(self, code: Any, exception: BaseException | None = None) -> None:
        """End of the run; ``exception`` is what ended it, if anything."""
        return None


@dataclass
class TransactionCostArgs:
    """What a cost decider needs to price one trade."""

    instrument: Instrument | None
    price: float
    quantity: float
    side: SIDE
    position_effect: POSITION_EFFECT = POSITION_EFFECT.OPEN
    order_book_id: str | None = None

    def __post_init__(self) -> None:
        if self.order_book_id is None and self.instrument is not None:
            self.order_book_id = self.instrument.order_book_id


@dataclass
class TransactionCost:
    """The cost of one trade."""

    commission: float = 0.0
    tax: float = 0.0
    other_fees: float = 0.0

    @property
    def total(self) -> float:
        return self.commission + self.tax + self.other_fees


class AbstractTransactionCostDecider(abc.ABC):
    """Prices trades of one instrument type."""

    @abc.abstractmethod
    def calc(self, args: TransactionCostArgs) -> TransactionCost:
        """The cost of the trade described by ``args``."""

    @abc.abstractmethod
    def get_order_transaction_cost(self, order: Order) -> float:
        """The cost an order has incurred (or is expected to incur)."""


class AbstractFrontendValidator(abc.ABC):
    """Checks an order when it is submitted, before it reaches the broker."""

    @abc.abstractmethod
    def validate_submission(self, order: Order, account: Account | None) -> str | None:
        """A reason to refuse the order, or None to let it through."""
