"""Fund holdings as funds behave.

Loading this module registers ``FundPosition`` as the host's position model of public funds. An ordinary
fund is valued at the day's net value. A money-market (accrued-daily) fund is priced at a constant and earns
its income as new units: each day the units held at the previous close grow by ``daily_profit`` / 10,000
(the income per 10,000 of value, carried into units). Units subscribed on a day start earning on the next
one; units redeemed on a day earn nothing for it.
"""

import math

from quorvex.const import INSTRUMENT_TYPE
from quorvex.portfolio.position import Position, register_position_model


@register_position_model(INSTRUMENT_TYPE.PUBLIC_FUND)
class FundPosition(Position):
    def __init__(self, order_book_id):
        super().__init__(order_book_id)
        # units held at the last settlement: the ones that earn the next day's income
        self._earning_quantity = 0.0
        self.accrued_income = 0.0

    def settle(self, env, trading_date):
        instrument = env.get_instrument(self.order_book_id)
        if getattr(instrument, "accrued_daily", False):
            self._accrue(env)
        super().settle(env, trading_date)
        self._earning_quantity = self.quantity

    def apply_split(self, ratio):
        super().apply_split(ratio)
        self._earning_quantity *= ratio

    def _accrue(self, env):
        earning = min(self.quantity, self._earning_quantity)
        if earning <= 0:
            return
        day_bar = env.get_bar(self.order_book_id)
        profit = getattr(day_bar, "daily_profit", math.nan)
        if not math.isfinite(profit):
            return
        new_units = earning * profit / 10000.0
        self.quantity += new_units
        price = day_bar.last if math.isfinite(day_bar.last) else 1.0
        self.accrued_income += new_units * price
