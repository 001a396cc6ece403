"""Fund holdings as funds behave.

Loading this module registers ``FundPosition`` as the host's position model of public funds. A holding is
its lots (``quorvex_mod_fund.lots``), oldest first: each subscription adds one, redemptions take units
from the oldest confirmed lots (first in, first out).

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
T's income and the share of the next trading day's record of the calendar days before it, paid in cash.
With instant settlement units start earning on the trading day after their purchase.

The position owns the holding's money for its whole life: cash in and out, fees, dividends, realised gain,
and what is on its way (redemption cash in transit, dividends receivable). The plug-in's ledger
(``quorvex_mod_fund.ledger``) drives its day; the account reaches its cash only through
``CashProtocol``: ``trade_cash`` when a trade is booked, ``released_cash`` for what the holding paid out.
"""

from __future__ import annotations

import datetime
import math
from collections.abc import Callable, Iterable
from dataclasses import dataclass
from typing import Any

from quorvex.const import INSTRUMENT_TYPE, SIDE
from quorvex.environment import Environment
from quorvex.portfolio.position import Position, register_position_model

from quorvex_mod_fund.ledger import (
    ledger_of,
    rules_off,
    trading_date_after,
    trading_date_before,
)
from quorvex_mod_fund.lots import EMPTY, Lot, Lots

__all__ = ["FundPosition", "Lot", "Lots", "instant_settlement"]

#: The trading date last seen, and its day (one conversion per trading day).
_day_seen: list[Any] = [None, datetime.date.max]


def _trading_dt() -> Any:
    """The host's current trading date-time (None: no environment, or no day yet)."""
    try:
        env = Environment.get_instance()
    except RuntimeError:  # no environment yet
        return None
    return getattr(env, "trading_dt", None)


def _day_of(trading_dt: Any) -> datetime.date:
    """The day of a trading date-time (None: ``date.max``), converted once per trading day."""
    if trading_dt is None:
        return datetime.date.max
    if trading_dt is not _day_seen[0]:
        _day_seen[:] = [trading_dt, as_date(trading_dt)]
    today: datetime.date = _day_seen[1]
    return today


def span_days(env: Any, today: datetime.date) -> int | None:
    """Calendar days from the trading day before ``today`` to ``today`` (at least 1; None: ``today``
    is the calendar's first): the days a money-market day's income covers."""
    previous = trading_date_before(env, today)
    if previous is None:
        return None
    return max((today - previous).days, 1)


def instant_settlement(env: Any) -> bool:
    """True when the run settles at once: ``base.settlement`` "instant", or a host without what the
    plug-in's settlement rules need (the ledger then says so at start-up)."""
    base = getattr(getattr(env, "config", None), "base", None)
    if getattr(base, "settlement", "realistic") == "instant":
        return True
    return rules_off(env)


#: per holding class: whether its day's reading is ``FundPosition.day_row`` (it keeps the
#: figures ``value_parts`` gives): asked once a class
_ROW_CLASSES: dict[type, bool] = {}


def reads_by_row(kind: type) -> bool:
    """Whether holdings of class ``kind`` give their day's reading by ``day_row``: a fund position
    whose ``value_parts``, ``day_row`` and valuation price are the plug-in's own."""
    known = _ROW_CLASSES.get(kind)
    if known is None:
        known = _ROW_CLASSES[kind] = issubclass(kind, FundPosition) and all(
            getattr(kind, name) is getattr(FundPosition, name)
            for name in ("value_parts", "day_row", "valuation_price")
        )
    return known


def day_rows(
    holdings: list[FundPosition],
) -> list[tuple[float, float, float, float, float, float]]:
    """Each holding's ``day_row`` on the host's current day, the day looked up once."""
    trading_dt = _trading_dt()
    today = _day_of(trading_dt)
    return [p.day_row(trading_dt, today) for p in holdings]


def as_date(value: Any) -> datetime.date:
    if isinstance(value, datetime.datetime):  # pandas.Timestamp included
        return value.date()
    if isinstance(value, datetime.date):
        return value
    if isinstance(value, int):  # YYYYMMDD
        return datetime.date(value // 10000, value // 100 % 100, value % 100)
    raise TypeError("not a date: {!r}".format(value))


def date_int(day: datetime.date) -> int:
    return day.year * 10000 + day.month * 100 + day.day


def _tell_ledger(env: Any, position: FundPosition) -> None:
    """Tell the run's ledger that ``position`` has cash or a dividend to pay out on a later day."""
    ledger = None if env is None else ledger_of(env)
    if ledger is not None:
        ledger.expect(position)


@dataclass(slots=True)
class CashDue:
    """Redemption cash on its way: paid into the account at the start of ``arrival`` (YYYYMMDD)."""

    arrival: int
    amount: float


@dataclass(slots=True)
class DividendDue:
    """A dividend booked on its ex date and not yet paid (dates YYYYMMDD; ``payable`` 0: at once)."""

    payable: int
    amount: float
    ex_date: int = 0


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
        self.lots = Lots()
        self.accrued_income = 0.0
        self._accrued_daily: bool | None = None
        # money-market units redeemed and still earning
        self._redeemed: list[_Redeemed] = []
        # redemption cash in transit, dividends booked and not paid, cash paid out and not collected
        self.cash_due: list[CashDue] = []
        self.dividends_due: list[DividendDue] = []
        self._released: list[tuple[float, float]] = []
        # totals of the holding's life
        self.realized_gain = 0.0
        self.fees_paid = 0.0
        self.cash_in = 0.0
        self.cash_out = 0.0

    @classmethod
    def from_values(
        cls,
        order_book_id: str,
        lots: Iterable[Lot] = (),
        cash_due: Iterable[tuple[int, float]] = (),
        last_price: float = math.nan,
    ) -> FundPosition:
        """A holding made from plain values: its lots (units, trade date, confirmation date, cost)
        and its redemption cash on the way ((arrival YYYYMMDD, amount) pairs)."""
        position = cls(order_book_id)
        position.lots = Lots(lots)
        position.quantity = position.lots.quantity
        position.avg_price = (
            position.lots.held_cost() / position.quantity if position.quantity else 0.0
        )
        position.cash_due = [
            CashDue(int(day), float(amount)) for day, amount in cash_due
        ]
        position.last_price = float(last_price)
        return position

    # --- what is held -------------------------------------------------------------------------

    @staticmethod
    def _today() -> datetime.date:
        return _day_of(_trading_dt())

    def _held_today(self) -> tuple[bool, float, float]:
        """(every unit confirmed, units confirmed, cost of the units awaiting confirmation) on the
        current trading day: worked out once per day while the lots stay the same."""
        return self.lots.held(_trading_dt(), _day_of)

    @property
    def redeemable_quantity(self) -> float:
        """Units confirmed by the current trading day: the ones that can be redeemed."""
        return self._held_today()[1]

    @property
    def closable_quantity(self) -> float:
        return self.redeemable_quantity

    @property
    def unconfirmed_quantity(self) -> float:
        return self.lots.awaiting_units(self._today())

    @property
    def unconfirmed_value(self) -> float:
        """Units awaiting confirmation, at what they cost."""
        return self._held_today()[2]

    @property
    def cash_in_transit(self) -> float:
        """Redemption cash on its way."""
        return sum(due.amount for due in self.cash_due)

    def values(self) -> tuple[float, float]:
        """``(market_value, unconfirmed_value)``, the day looked up once."""
        every, units, waiting = self._held_today()
        if every:
            units = self.quantity
        if units == 0:
            return 0.0, waiting
        price = self.valuation_price
        return units * price, waiting

    @property
    def market_value(self) -> float:
        """Confirmed units at the latest net value."""
        units = self._held_today()[1]
        if units == 0:
            return 0.0
        price = self.valuation_price
        return units * price

    def held_cost(self) -> float:
        """What the units now held cost: the cost left in the lots."""
        return self.lots.held_cost()

    def _count(self) -> None:
        self.lots.recount()
        self.quantity = self.lots.quantity

    def carry_on(self, earlier: FundPosition) -> None:
        """Take over the life's totals of an earlier holding of the fund that was emptied and let
        go (cash in and out, fees, dividends, realised gain, income): the holding goes on."""
        self.cash_in += earlier.cash_in
        self.cash_out += earlier.cash_out
        self.fees_paid += earlier.fees_paid
        self.dividends_received += earlier.dividends_received
        self.realized_gain += earlier.realized_gain
        self.accrued_income += earlier.accrued_income

    def recount(self) -> None:
        """Count the units again after a lot was changed in place (a confirmation day amended)."""
        self._count()

    def still_earning(
        self,
    ) -> list[tuple[datetime.date, float, datetime.date, datetime.date]]:
        """Money-market units redeemed that still earn their last income: (redemption day, units,
        trade date and confirmation date of the lot they came from), oldest redemption first."""
        return [
            (redeemed.day, units, trade_date, confirmed_on)
            for redeemed in self._redeemed
            for units, trade_date, confirmed_on in redeemed.portions
        ]

    def keep_earning(
        self,
        day: datetime.date,
        units: float,
        trade_date: datetime.date,
        confirmed_on: datetime.date,
    ) -> None:
        """Units redeemed on ``day`` from a lot (traded ``trade_date``, confirmed ``confirmed_on``)
        that still earn their last income; units of one redemption day are added to it."""
        if self._redeemed and self._redeemed[-1].day == day:
            self._redeemed[-1].portions.append((units, trade_date, confirmed_on))
        else:
            self._redeemed.append(_Redeemed(day, [(units, trade_date, confirmed_on)]))

    # --- what the account asks (CashProtocol) -------------------------------------------------

    def trade_cash(self, trade: Any) -> float:
        """The cash a trade booked on this holding moves now: a subscription's value and fee out of
        the account; a redemption's proceeds in, or nothing while they are in transit."""
        fee: float = trade.transaction_cost
        value: float = trade.last_price * trade.last_quantity
        if trade.side == SIDE.BUY:
            return -(value + fee)
        proceeds = value - fee
        days = self.sale_cash_days()
        if days <= 0:
            return proceeds
        trading_dt = trade.trading_datetime
        if trading_dt is None:
            return proceeds
        env = Environment.get_instance()
        arrival = trading_date_after(env, _day_of(trading_dt), days)
        self.cash_due.append(
            CashDue(99991231 if arrival is None else date_int(arrival), proceeds)
        )
        _tell_ledger(env, self)
        return 0.0

    def released_cash(self) -> list[tuple[float, float]]:
        """What the holding paid out since the account last asked, in order: (cash, of it a
        dividend) pairs; a dividend reinvested pays no cash: (0.0, dividend)."""
        released = self._released
        if released:
            self._released = []
        return released

    def value_parts(self) -> tuple[float, float, float, float]:
        """(market value, units awaiting confirmation at cost, cash in transit, dividends receivable)."""
        # the host values every holding every day: the day is looked up as ``_today`` does, and
        # the lots are walked only while some of their units await confirmation
        try:
            trading_dt = getattr(Environment.get_instance(), "trading_dt", None)
        except RuntimeError:  # no environment yet
            trading_dt = None
        seen = _day_seen
        today = seen[1] if trading_dt is seen[0] else _day_of(trading_dt)
        return self._parts_on(trading_dt, today)

    def _parts_on(
        self, trading_dt: Any, today: datetime.date
    ) -> tuple[float, float, float, float]:
        """``value_parts`` on the day ``today`` of ``trading_dt``."""
        lots = self.lots
        if lots.last_confirmation <= today:
            units, waiting = self.quantity, 0.0
        else:
            _, units, waiting = lots.held(trading_dt, _day_of)
        market = 0.0 if units == 0 else units * self.valuation_price  # as ``values``
        transit = sum(due.amount for due in self.cash_due) if self.cash_due else 0
        receivable = (
            sum(due.amount for due in self.dividends_due) if self.dividends_due else 0
        )
        return market, waiting, transit, receivable

    def day_row(
        self, trading_dt: Any, today: datetime.date
    ) -> tuple[float, float, float, float, float, float]:
        """(units, last price, then ``value_parts``) on the day ``today`` of ``trading_dt``: the
        day's reading of a holding in one call (``day_rows``); the same figures as
        ``value_parts`` gives on that day."""
        return (self.quantity, self.last_price, *self._parts_on(trading_dt, today))

    def finished(self) -> bool:
        """Nothing held and nothing more to come: the account may let the holding go."""
        return (
            self.quantity == 0
            and not self.cash_due
            and not self.dividends_due
            and not self._redeemed
            and not self._released
        )

    # --- settlement calendar ------------------------------------------------------------------

    def _instrument(self, env: Any) -> Any:
        return env.get_instrument(self.order_book_id)

    def confirmation_date(self, env: Any, trade_date: datetime.date) -> datetime.date:
        """The trading day units subscribed on ``trade_date`` are confirmed (``date.max``: beyond
        the calendar)."""
        return self._confirmation(env, trade_date)

    def _confirmation(self, env: Any, trade_date: datetime.date) -> datetime.date:
        if instant_settlement(env):
            return trade_date
        days = int(getattr(self._instrument(env), "confirm_days", 0))
        if days <= 0:
            return trade_date
        confirmed = trading_date_after(env, trade_date, days)
        # beyond the calendar: not confirmed within the run
        return datetime.date.max if confirmed is None else confirmed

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
        trading_dt = getattr(trade, "trading_datetime", None)
        # the trade's day, converted once per trading day (as ``_today`` does)
        trade_date = self._today() if trading_dt is None else _day_of(trading_dt)
        fee = float(getattr(trade, "transaction_cost", 0.0) or 0.0)
        price = trade.last_price
        value = price * amount
        lots = self.lots
        if trade.side == SIDE.BUY:
            env = Environment.get_instance_or_none()
            confirmed_on = (
                trade_date if env is None else self._confirmation(env, trade_date)
            )
            lots.add(Lot(amount, trade_date, confirmed_on, value + fee))
            self.avg_price = (self.avg_price * self.quantity + value) / (
                self.quantity + amount
            )
            self.cash_in += value + fee
        else:
            plan = lots.plan_take(amount, trade_date)
            redeemable = lots.confirmed_units(trade_date)
            if amount > redeemable * (1 + 1e-12) + EMPTY:
                raise ValueError(
                    "fund {}: cannot redeem {} units, {} redeemable".format(
                        self.order_book_id, amount, redeemable
                    )
                )
            # the fund's kind, once known, needs no environment
            accrued = self._accrued_daily
            if accrued is None:
                env = Environment.get_instance_or_none()
                accrued = env is not None and self._is_accrued_daily(env)
            if accrued:
                taken = [(p.units, p.lot.trade_date, p.lot.confirmed_on) for p in plan]
                cost = lots.commit(plan)
                self._redeemed.append(_Redeemed(trade_date, taken))
            else:
                cost = lots.commit(plan)
            proceeds = value - fee
            self.realized_gain += proceeds - cost
            self.cash_out += proceeds
        self.fees_paid += fee
        self.last_price = price
        self.quantity = lots.quantity  # the lots counted themselves

    def reinvest(self, units: float, amount: float, trading_date: Any) -> None:
        """Units bought with a dividend: a lot of their own, confirmed at once, no fee."""
        day = as_date(trading_date)
        self.avg_price = (self.avg_price * self.quantity + amount) / (
            self.quantity + units
        )
        self.lots.add(Lot(units, day, day, amount))
        self.quantity = self.lots.quantity  # the lots counted themselves

    def reinvestment_price(self, env: Any, ex_date: int) -> float:
        """Fund contracts reinvest a cash dividend at the net value of its ex date; when the fund
        published none that day, at the day's net value of payment."""
        if ex_date:
            price: float = env.data_proxy.get_bar(self.order_book_id, ex_date).last
            if math.isfinite(price) and price > 0:
                return price
        today: float = env.get_bar(self.order_book_id).last
        return today

    def dividend_units(self, book_closure_date: int | None) -> float:
        """Units confirmed at book closure (instant settlement: every unit held)."""
        env = Environment.get_instance_or_none()
        if book_closure_date is None or env is None or instant_settlement(env):
            return self.quantity
        return self.lots.confirmed_units(as_date(book_closure_date))

    def apply_split(self, ratio: float) -> None:
        super().apply_split(ratio)
        self.lots.scale(ratio)
        self.quantity = self.lots.quantity  # the lots counted themselves

    # --- the day, driven by the ledger --------------------------------------------------------

    def receive_cash_due(self, today: int) -> None:
        """Redemption cash whose arrival day has come is paid out to the account."""
        if not self.cash_due:
            return
        still_due = []
        for due in self.cash_due:
            if due.arrival <= today:
                self._released.append((due.amount, 0.0))
            else:
                still_due.append(due)
        self.cash_due = still_due

    def book_dividend(self, amount: float, payable: int, ex_date: int) -> None:
        self.dividends_due.append(DividendDue(payable, amount, ex_date))
        self.dividend_receivable += amount
        _tell_ledger(Environment.get_instance_or_none(), self)

    def pay_dividends(self, env: Any, today: int, reinvest: bool) -> None:
        """Dividends payable by ``today``: in cash, or reinvested at the price the fund's contract
        names (a dividend without a price today waits for a day with one)."""
        still_due = []
        for due in self.dividends_due:
            if due.payable > today:
                still_due.append(due)
                continue
            if reinvest:
                price = self.reinvestment_price(env, due.ex_date)
                if not (
                    isinstance(price, (int, float))
                    and math.isfinite(price)
                    and price > 0
                ):
                    still_due.append(due)
                    continue
                self.reinvest(due.amount / price, due.amount, today)
                self._released.append((0.0, due.amount))
            else:
                self._released.append((due.amount, due.amount))
            self.dividend_receivable -= due.amount
            self.dividends_received += due.amount
        self.dividends_due = still_due

    def _is_accrued_daily(self, env: Any) -> bool:
        if self._accrued_daily is None:  # the fund's kind does not change: read once
            self._accrued_daily = bool(
                getattr(self._instrument(env), "accrued_daily", False)
            )
        return self._accrued_daily

    def earns(self, env: Any) -> bool:
        """Whether the day's settlement has more to do than take the close: money-market income."""
        return self._is_accrued_daily(env)

    def awaits_income(self) -> bool:
        """Whether the day's money-market income has anything to act on: units held, or units
        redeemed still earning their last."""
        return bool(self.lots) or bool(self._redeemed)

    def accrue(self, env: Any, trading_date: Any) -> None:
        """The day's money-market income: new units for units held, cash for units redeemed."""
        if self._is_accrued_daily(env):
            day_bar = env.get_bar(self.order_book_id)
            self.earn(
                env,
                as_date(trading_date),
                getattr(day_bar, "daily_profit", math.nan),
                day_bar.last,
                instant_settlement(env),
            )

    def earn(
        self,
        env: Any,
        today: datetime.date,
        profit: float,
        last: float,
        instant: bool,
        span: Callable[[], int | None] | None = None,
    ) -> None:
        """The income of ``today`` of a money-market fund, as published with the day's bar: its
        ``profit`` per 10,000 units and its price ``last``. ``instant``: the run settles at once;
        ``span`` gives the calendar days the day's income covers (``span_days``), asked at most
        once and only when some units earn a share of it."""
        if not math.isfinite(profit):
            # no income published: units redeemed earlier have earned their last
            if self._redeemed:
                self._redeemed = [r for r in self._redeemed if r.day >= today]
            return
        growth = 1.0 + profit / 10000.0
        one_day = None  # made when some units earn a share of the day's income
        if self._redeemed:
            one_day = _OneDay(env, today, growth, span)
            self._pay_redeemed(today, growth, instant, last, one_day)
        lots = self.lots
        if not lots:
            return
        if not instant and lots.last_confirmation < today:
            # every unit confirmed before the day: all earn the day's growth
            new_units = lots.grow(growth - 1.0)
            self.quantity = lots.quantity
        else:
            new_units = 0.0
            if one_day is None:
                one_day = _OneDay(env, today, growth, span)
            for lot in lots:
                if instant:
                    factor = growth if lot.trade_date < today else 1.0
                elif lot.confirmed_on < today:
                    factor = growth
                elif lot.confirmed_on == today:
                    factor = one_day.growth()
                else:
                    continue
                more = lot.units * (factor - 1.0)
                lot.units += more
                new_units += more
            self._count()
        price = last if math.isfinite(last) else 1.0
        self.accrued_income += new_units * price

    def _pay_redeemed(
        self,
        today: datetime.date,
        growth: float,
        instant: bool,
        last: float,
        one_day: _OneDay,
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
                        factor = one_day.growth()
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
            self._released.append((income, 0.0))
            self.accrued_income += income
            self.cash_out += income
            self.realized_gain += income


class _OneDay:
    """The growth of the last calendar day of the span a day's income covers, worked out when
    first asked."""

    __slots__ = ("_env", "_today", "_growth", "_span", "_one_day")

    def __init__(
        self,
        env: Any,
        today: datetime.date,
        growth: float,
        span: Callable[[], int | None] | None,
    ) -> None:
        self._env = env
        self._today = today
        self._growth = growth
        self._span = span
        self._one_day: float | None = None

    def growth(self) -> float:
        if self._one_day is None:
            days = (
                span_days(self._env, self._today)
                if self._span is None
                else self._span()
            )
            # the first day of the calendar: the whole day's growth
            self._one_day = (
                self._growth if days is None else self._growth ** (1.0 / days)
            )
        return self._one_day
