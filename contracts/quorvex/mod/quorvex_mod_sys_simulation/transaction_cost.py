"""The default cost model, used for every instrument type without a decider of its own."""

from __future__ import annotations

from typing import Any

from quorvex.const import SIDE
from quorvex.interface import (
    AbstractTransactionCostDecider,
    TransactionCost,
    TransactionCostArgs,
)
from quorvex.model.order import Order


class StockTransactionCostDecider(AbstractTransactionCostDecider):
    """Commission on both sides with a minimum per trade, plus a tax on sells."""

    def __init__(
        self,
        commission_rate: float = 0.0008,
        min_commission: float = 5.0,
        tax_rate: float = 0.001,
    ) -> None:
        self.commission_rate = float(commission_rate)
        self.min_commission = float(min_commission)
        self.tax_rate = float(tax_rate)

    @classmethod
    def from_config(cls, config: Any) -> StockTransactionCostDecider:
        config = config or {}
        return cls(
            config.get("commission_rate", 0.0008),
            config.get("min_commission", 5.0),
            config.get("tax_rate", 0.001),
        )

    def calc(self, args: TransactionCostArgs) -> TransactionCost:
        value = args.price * args.quantity
        if value == 0:
            return TransactionCost(commission=0.0, tax=0.0, other_fees=0.0)
        commission = max(value * self.commission_rate, self.min_commission)
        tax = value * self.tax_rate if args.side == SIDE.SELL else 0.0
        return TransactionCost(commission=commission, tax=tax, other_fees=0.0)

    def get_order_transaction_cost(self, order: Order) -> float:
        return order.fee
