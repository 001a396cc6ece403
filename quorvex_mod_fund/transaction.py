"""The cost model of fund orders: a flat fee on subscriptions, nothing on redemptions."""

from quorvex.const import SIDE
from quorvex.interface import AbstractTransactionCostDecider, TransactionCost, TransactionCostArgs


class FundTransactionDecider(AbstractTransactionCostDecider):
    def __init__(self, fee_ratio: float):
        self.fee_ratio = float(fee_ratio)

    def get_order_transaction_cost(self, order):
        return order.fee

    def _get_commission(self, args: TransactionCostArgs) -> float:
        if args.side != SIDE.BUY:
            return 0.0
        return args.quantity * args.price * self.fee_ratio

    def calc(self, args: TransactionCostArgs) -> TransactionCost:
        return TransactionCost(commission=self._get_commission(args), tax=0, other_fees=0)
