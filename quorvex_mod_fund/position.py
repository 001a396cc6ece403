"""Fund holdings as funds behave.

Loading this module registers ``FundPosition`` as the host's position model of public funds. A holding is
a list of lots, oldest first: each subscription adds one, redemptions take units from the oldest
confirmed lots (first in, first out).

With realistic settlement (the runner's default) a subscription's units are confirmed on a later trading
day (the fund's ``confirm_days``): until then they can be neither redeemed nor, in a money-market fund,
earn income, and they count in the portfolio at what they cost. A redemption's cash arrives the fund's
``redemption_cash_days`` trading days after it. Dividends go to the units confirmed at book closure.
With instant settlement units are confirmed on their trade day and redemption cash is paid at once.

An ordinary fund is valued at the day's net value. A money-market (accrued-daily) fund is priced at a
constant and earns its income as new units: ``daily_profit`` is the income per 10,000 units since the
previous trading day. Units confirmed before a day earn all of it; units confirmed on the day earn the
share of that one calendar day (the income compounded evenly over the calendar days since the previous
trading day), so units confirmed after a weekend or holiday do not earn it. Units redeemed on a day T earn
T's income and the share of the next trading day's record of the calendar days before it, paid in cash
(``release_cash``). With instant settlement units start earning on the trading day after their purchase.

The position owns the holding's money for its whole life: cash in and out, fees, dividends, realised gain.
"""

from __future__ import annotations

import datetime
import math
from dataclasses import dataclass
from typing import Any

from quorvex.const import INSTRUMENT_TYPE, SIDE
from quorvex.environment import Environment
from quorvex.portfolio.position import Position, register_position_model

#: The trading date last seen, and its day (one conversion per trading day).
_day_seen: list[Any] = [None, datetime.date.max]

#: A lot smaller than this many units is gone (what float arithmetic leaves of a lot redeemed whole).
_EMPTY = 1e-9


def instant_settlement(env: Any) -> bool:
    """True when the run settles at once (``base.settlement`` "instant"); realistic otherwise."""
    base = getattr(getattr(env, "config", None), "base", None)
    return getattr(base, "settlement", "realistic") == "instant"


def _as_date(value: Any) -> datetime.date:
    if isinstance(value, datetime.datetime):  # pandas.Timestamp included
        return value.date()
    if isinstance(value, datetime.date):
        return value
    if isinstance(value, int):  # YYYYMMDD
        return datetime.date(value // 10000, value // 100 % 100, value % 100)
    raise TypeError("not a date: {!r}".format(value))


@dataclass(slots=True)
class Lot:
    """Units of one subscription (or of one reinvested dividend)."""

    units: float
    trade_date: datetime.date
    #: the trading day from which the units are redeemable (and earn, in a money-market fund)
    confirmed_on: datetime.date
    #: cash paid for the units still in the lot, fee included
    cost: float


@dataclass(slots=True)
class _Redeemed:
    """Units of a money-market fund redeemed on ``day``: they earn that day's income and that of the
    calendar days up to the next trading day (a weekend, a holiday); ``portions`` are (units, trade
    date, confirmation date) of the lots they came from."""

    day: datetime.date
    portions: list[tuple[float, datetime.date, datetime.date]]


@register_position_model(INSTRUMENT_TYPE.PUBLIC_FUND)
class FundPosition(Position):
    def __init__(self, order_book_id: str) -> None:
        super().__init__(order_book_id)
        self.lots: list[Lot] = []
        # the latest confirmation date of the lots: from then on every unit is confirmed
        self._last_confirmation = datetime.date.min
        self.accrued_income = 0.0
        self._accrued_daily: bool | None = None
        # money-market units redeemed and still earning, and the income paid out in cash today
        self._redeemed: list[_Redeemed] = []
        self._income_paid = 0.0
        # totals of the holding's life
        self.realized_gain = 0.0
        self.fees_paid = 0.0
        self.cash_in = 0.0
        self.cash_out = 0.0

    # --- what is held -------------------------------------------------------------------------

    @staticmethod
    def _today() -> datetime.date:
        env = Environment.get_instance_or_none()
        trading_dt = getattr(env, "trading_dt", None)
        if trading_dt is None:
            return datetime.date.max
        if trading_dt is not _day_seen[0]:
            _day_seen[:] = [trading_dt, _as_date(trading_dt)]
        today: datetime.date = _day_seen[1]
        return today

    def _all_confirmed(self, today: datetime.date) -> bool:
        return self._last_confirmation <= today

    @property
    def redeemable_quantity(self) -> float:
        """Units confirmed by the current trading day: the ones that can be redeemed."""
        today = self._today()
        if self._all_confirmed(today):
            return self.quantity
        return math.fsum(lot.units for lot in self.lots if lot.confirmed_on <= today)

    @property
    def closable_quantity(self) -> float:
        return self.redeemable_quantity

    @property
    def unconfirmed_quantity(self) -> float:
        today = self._today()
        if self._all_confirmed(today):
            return 0.0
        return math.fsum(lot.units for lot in self.lots if lot.confirmed_on > today)

    @property
    def unconfirmed_value(self) -> float:
        """Units awaiting confirmation, at what they cost."""
        today = self._today()
        if self._all_confirmed(today):
            return 0.0
        return math.fsum(lot.cost for lot in self.lots if lot.confirmed_on > today)

    def values(self) -> tuple[float, float]:
        """``(market_value, unconfirmed_value)``, the day looked up once."""
        today = self._today()
        if self._all_confirmed(today):
            units, waiting = self.quantity, 0.0
        else:
            units = math.fsum(
                lot.units for lot in self.lots if lot.confirmed_on <= today
            )
            waiting = math.fsum(
                lot.cost for lot in self.lots if lot.confirmed_on > today
            )
        if units == 0:
            return 0.0, waiting
        price = self.valuation_price
        return units * price, waiting

    @property
    def market_value(self) -> float:
        """Confirmed units at the latest net value."""
        units = self.redeemable_quantity
        if units == 0:
            return 0.0
        price = self.valuation_price
        return units * price

    def held_cost(self) -> float:
        """What the units now held cost: the cost left in the lots."""
        return sum(float(lot.cost) for lot in self.lots)

    def _count(self) -> None:
        self.lots = [lot for lot in self.lots if lot.units > _EMPTY]
        self.quantity = math.fsum(lot.units for lot in self.lots)
        self._last_confirmation = max(
            (lot.confirmed_on for lot in self.lots), default=datetime.date.min
        )

    # --- settlement calendar ------------------------------------------------------------------

    def _instrument(self, env: Any) -> Any:
        return env.get_instrument(self.order_book_id)

    def _confirmation(self, env: Any, trade_date: datetime.date) -> datetime.date:
        if instant_settlement(env):
            return trade_date
        days = int(getattr(self._instrument(env), "confirm_days", 0))
        if days <= 0:
            return trade_date
        try:
            return _as_date(env.data_proxy.get_next_trading_date(trade_date, days))
        except ValueError:  # beyond the calendar: not confirmed within the run
            return datetime.date.max

    def sale_cash_days(self) -> int:
        env = Environment.get_instance_or_none()
        if env is None or instant_settlement(env):
            return 0
        return int(getattr(self._instrument(env), "redemption_cash_days", 0))

    # --- trades -------------------------------------------------------------------------------

    def apply_trade(self, trade: Any) -> None:
        """A subscription adds a lot; a redemption takes confirmed units, oldest first.

        The trade comes priced (its fee worked out at matching, from these lots before the trade
        takes them).
        """
        amount = trade.last_quantity
        if amount == 0:
            return
        env = Environment.get_instance_or_none()
        trade_date = (
            _as_date(trade.trading_datetime)
            if getattr(trade, "trading_datetime", None) is not None
            else self._today()
        )
        fee = float(getattr(trade, "transaction_cost", 0.0) or 0.0)
        value = trade.last_price * amount
        if trade.side == SIDE.BUY:
            confirmed_on = (
                trade_date if env is None else self._confirmation(env, trade_date)
            )
            self.lots.append(Lot(amount, trade_date, confirmed_on, value + fee))
            self.avg_price = (self.avg_price * self.quantity + value) / (
                self.quantity + amount
            )
            self.cash_in += value + fee
        else:
            taken: list[tuple[float, datetime.date, datetime.date]] = []
            cost = self._take(amount, trade_date, taken)
            if env is not None and self._is_accrued_daily(env):
                self._redeemed.append(_Redeemed(trade_date, taken))
            proceeds = value - fee
            self.realized_gain += proceeds - cost
            self.cash_out += proceeds
        self.fees_paid += fee
        self.last_price = trade.last_price
        self._count()

    def _take(
        self,
        amount: float,
        trade_date: datetime.date,
        taken: list[tuple[float, datetime.date, datetime.date]],
    ) -> float:
        """Take ``amount`` confirmed units, oldest lots first; the cost of what was taken. What
        each lot gave goes into ``taken``."""
        redeemable = math.fsum(
            lot.units for lot in self.lots if lot.confirmed_on <= trade_date
        )
        if amount > redeemable * (1 + 1e-12) + _EMPTY:
            raise ValueError(
                "fund {}: cannot redeem {} units, {} redeemable".format(
                    self.order_book_id, amount, redeemable
                )
            )
        left, cost = amount, 0.0
        for lot in self.lots:
            if left <= _EMPTY:
                break
            if lot.confirmed_on > trade_date:
                continue
            if left >= lot.units * (1 - 1e-12):
                taken.append((lot.units, lot.trade_date, lot.confirmed_on))
                left -= lot.units
                cost += lot.cost
                lot.units, lot.cost = 0.0, 0.0
            else:
                taken.append((left, lot.trade_date, lot.confirmed_on))
                share = lot.cost * left / lot.units
                lot.units -= left
                lot.cost -= share
                cost += share
                left = 0.0
        return cost

    def reinvest(self, units: float, amount: float, trading_date: Any) -> None:
        """Units bought with a dividend: a lot of their own, confirmed at once, no fee."""
        day = _as_date(trading_date)
        self.avg_price = (self.avg_price * self.quantity + amount) / (
            self.quantity + units
        )
        self.lots.append(Lot(units, day, day, amount))
        self._count()

    def reinvestment_price(self, env: Any, ex_date: int) -> float:
        """Fund contracts reinvest a cash dividend at the net value of its ex date; when the fund
        published none that day, at the day's net value of payment."""
        if ex_date:
            price: float = env.data_proxy.get_bar(self.order_book_id, ex_date).last
            if math.isfinite(price) and price > 0:
                return price
        return super().reinvestment_price(env, ex_date)

    def dividend_units(self, book_closure_date: int | None) -> float:
        """Units confirmed at book closure (instant settlement: every unit held)."""
        env = Environment.get_instance_or_none()
        if book_closure_date is None or env is None or instant_settlement(env):
            return self.quantity
        closure = _as_date(book_closure_date)
        return math.fsum(lot.units for lot in self.lots if lot.confirmed_on <= closure)

    def apply_split(self, ratio: float) -> None:
        super().apply_split(ratio)
        for lot in self.lots:
            lot.units *= ratio
        self._count()

    # --- end of day ---------------------------------------------------------------------------

    def _is_accrued_daily(self, env: Any) -> bool:
        if self._accrued_daily is None:  # the fund's kind does not change: read once
            self._accrued_daily = bool(
                getattr(self._instrument(env), "accrued_daily", False)
            )
        return self._accrued_daily

    def settle(self, env: Any, trading_date: Any, last: float | None = None) -> None:
        if self._is_accrued_daily(env):
            self._accrue(env, _as_date(trading_date))
        super().settle(env, trading_date, last)

    def settles_on_close_only(self) -> bool:
        """An ordinary fund's day only takes its net value; a money-market fund earns income."""
        env = Environment.get_instance_or_none()
        return env is not None and not self._is_accrued_daily(env)

    def release_cash(self) -> float:
        """The income of redeemed money-market units earned at the day's settlement."""
        paid, self._income_paid = self._income_paid, 0.0
        return paid

    def still_earning(self) -> bool:
        return bool(self._redeemed)

    def _accrue(self, env: Any, today: datetime.date) -> None:
        day_bar = env.get_bar(self.order_book_id)
        profit = getattr(day_bar, "daily_profit", math.nan)
        if not math.isfinite(profit):
            # no income published: units redeemed earlier have earned their last
            self._redeemed = [r for r in self._redeemed if r.day >= today]
            return
        growth = 1.0 + profit / 10000.0
        instant = instant_settlement(env)
        if self._redeemed:
            self._pay_redeemed(env, today, growth, instant, day_bar.last)
        if not self.lots:
            return
        new_units = 0.0
        one_day = None
        for lot in self.lots:
            if instant:
                factor = growth if lot.trade_date < today else 1.0
            elif lot.confirmed_on < today:
                factor = growth
            elif lot.confirmed_on == today:
                if one_day is None:
                    one_day = self._one_day_growth(env, today, growth)
                factor = one_day
            else:
                continue
            more = lot.units * (factor - 1.0)
            lot.units += more
            new_units += more
        self._count()
        price = day_bar.last if math.isfinite(day_bar.last) else 1.0
        self.accrued_income += new_units * price

    def _pay_redeemed(
        self, env: Any, today: datetime.date, growth: float, instant: bool, last: float
    ) -> None:
        """Income of units redeemed: on their redemption day what they would have earned held,
        on the next trading day the share of its income of the calendar days before it."""
        earned = 0.0
        still: list[_Redeemed] = []
        for redeemed in self._redeemed:
            if redeemed.day == today:
                for units, trade_date, confirmed_on in redeemed.portions:
                    if instant:
                        factor = growth if trade_date < today else 1.0
                    elif confirmed_on < today:
                        factor = growth
                    else:  # confirmed on the day it was redeemed
                        factor = self._one_day_growth(env, today, growth)
                    earned += units * (factor - 1.0)
                still.append(redeemed)
            else:
                span = (today - redeemed.day).days
                if span > 1:
                    factor = growth ** ((span - 1) / span)
                    units = math.fsum(portion[0] for portion in redeemed.portions)
                    earned += units * (factor - 1.0)
        self._redeemed = still
        income = earned * (last if math.isfinite(last) else 1.0)
        if income:
            self._income_paid += income
            self.accrued_income += income
            self.cash_out += income
            self.realized_gain += income

    @staticmethod
    def _one_day_growth(env: Any, today: datetime.date, growth: float) -> float:
        """The growth of the last calendar day of the span the day's income covers."""
        try:
            previous = _as_date(env.data_proxy.get_previous_trading_date(today))
        except ValueError:  # the first day of the calendar
            return growth
        days = max((today - previous).days, 1)
        one_day: float = growth ** (1.0 / days)
        return one_day
