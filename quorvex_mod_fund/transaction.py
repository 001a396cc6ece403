"""The cost models of fund orders.

``FundTransactionDecider`` is the flat model: ``fee_ratio`` of the traded value on subscriptions, nothing on
redemptions. ``FundScheduleTransactionDecider`` charges each fund as the fund itself charges:

- a subscription pays by amount tier: a rate (scaled by the platform's discount) or a fixed fee, charged
  outside the amount, so that an amount A buys A / (1 + rate) of units (A - fixed fee for a fixed fee);
- a redemption pays by holding period: each lot it takes, first in first out, is priced at the rate of its
  calendar days held, counted from the lot's confirmation date to the redemption's trading day; in a fund
  other than a money-market fund a lot held under 7 days pays at least 1.5%;
- a money-market fund charges nothing;
- fees are rounded to the cent, half up; a redemption receives its units x net value less its fee.

A fund without a schedule of its own follows the default schedule of its fund type (``default_schedule``).
"""

from __future__ import annotations

import datetime
import math
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any, Protocol, TypeVar

import pandas as pd
from quorvex.const import SIDE
from quorvex.interface import (
    AbstractTransactionCostDecider,
    TransactionCost,
    TransactionCostArgs,
)
from quorvex.model.instrument import Instrument
from quorvex.model.order import Order

from quorvex_mod_fund.host_adapter import (
    account_of,
    cost_args_instrument,
    held_position,
    running_env,
    trading_day,
)
from quorvex_mod_fund.lots import plan_take

_Empty = TypeVar("_Empty", float, None)

#: The values of the mod's ``fee_model`` setting.
FEE_MODELS = ("flat", "schedule")
#: A lot held fewer calendar days than this in a fund other than a money-market one ...
SHORT_HOLDING_DAYS = 7
#: ... pays at least this redemption rate.
SHORT_HOLDING_RATE = 0.015


class FundTransactionDecider(AbstractTransactionCostDecider):
    """The flat model: ``fee_ratio`` times the traded value on subscriptions; redemptions are free."""

    def __init__(self, fee_ratio: float) -> None:
        self.fee_ratio = float(fee_ratio)

    def get_order_transaction_cost(self, order: Order) -> float:
        return order.fee

    def _get_commission(self, args: TransactionCostArgs) -> float:
        if args.side != SIDE.BUY:
            return 0.0
        return float(args.quantity) * float(args.price) * self.fee_ratio

    def calc(self, args: TransactionCostArgs) -> TransactionCost:
        return TransactionCost(
            commission=self._get_commission(args), tax=0, other_fees=0
        )

    def net_subscription_amount(self, instrument: Instrument, amount: float) -> float:
        """Cash of ``amount`` left for units once the fee, charged outside the amount, is set aside."""
        return amount / (1.0 + self.fee_ratio)

    def price_fill(
        self,
        instrument: Instrument | None,
        side: SIDE,
        quantity: float,
        price: float,
        position: Any = None,
        today: Any = None,
    ) -> TransactionCost:
        """The cost of one fill of ``instrument``, as ``calc`` gives it for the same side, quantity
        and price (the position and the day play no part in the flat model)."""
        return self.calc(_Args(side, quantity, price, instrument))  # type: ignore[arg-type]


@dataclass(frozen=True)
class SubscriptionTier:
    """Subscriptions of ``lower`` <= amount < ``upper`` (the cash paid, fee included).

    They pay ``rate`` x ``discount`` of the value of the units bought, or ``fixed_fee`` when the tier has
    one (a platform's discount scales rates, never fixed fees).
    """

    lower: float
    upper: float = math.inf
    rate: float = 0.0
    fixed_fee: float | None = None
    discount: float = 1.0

    def fee(self, value: float) -> float:
        """The fee of units worth ``value``, unrounded."""
        return (
            self.fixed_fee
            if self.fixed_fee is not None
            else value * self.rate * self.discount
        )


@dataclass(frozen=True)
class RedemptionTier:
    """Units held ``lower`` <= calendar days < ``upper`` pay ``rate`` of their value."""

    lower: int
    upper: int
    rate: float


#: The columns of the data service's fee tiers.
_TIER_COLUMNS = ("side", "lower_bound", "upper_bound", "rate", "fixed_fee", "discount")


@dataclass(frozen=True)
class FeeSchedule:
    """A fund's fee tiers, each side in ascending order. Holdings past the last redemption tier pay nothing."""

    subscription: tuple[SubscriptionTier, ...] = ()
    redemption: tuple[RedemptionTier, ...] = ()

    def tier_for_amount(self, amount: float) -> SubscriptionTier | None:
        """The tier of a subscription of ``amount`` in cash, fee included."""
        for tier in self.subscription:
            if tier.lower <= amount < tier.upper:
                return tier
        return None

    def subscription_fee(self, value: float) -> float:
        """The fee of a subscription of units worth ``value``, unrounded.

        The tier is the one the cash paid (``value`` plus that tier's fee) falls in; the first tier whose
        upper bound that cash stays under, so that an amount between two tiers is never left without one.
        """
        for tier in self.subscription:
            fee = tier.fee(value)
            if value + fee < tier.upper:
                return fee
        return 0.0

    @classmethod
    def from_frame(cls, frame: pd.DataFrame) -> FeeSchedule:
        """A schedule from the data service's fee tiers (side, lower_bound, upper_bound, rate,
        fixed_fee, discount; NaN where empty)."""

        def number(value: Any, empty: _Empty) -> float | _Empty:
            return empty if value is None or math.isnan(value) else float(value)

        # one tuple per tier (side, lower, upper, rate, fixed fee, discount), read by column
        rows = sorted(
            zip(*(frame[name].tolist() for name in _TIER_COLUMNS), strict=True),
            key=lambda row: row[1],
        )
        subscription = tuple(
            SubscriptionTier(
                float(lower),
                number(upper, math.inf),
                rate=number(rate, 0.0),
                fixed_fee=number(fixed_fee, None),
                discount=number(discount, 1.0),
            )
            for side, lower, upper, rate, fixed_fee, discount in rows
            if side == "subscribe"
        )
        redemption = tuple(
            RedemptionTier(int(lower), int(upper), number(rate, 0.0))
            for side, lower, upper, rate, _, _ in rows
            if side == "redeem"
        )
        return cls(subscription, redemption)

    def redemption_rate(self, days: int) -> float:
        """The rate of units held ``days`` calendar days, as the schedule gives it."""
        for tier in self.redemption:
            if tier.lower <= days < tier.upper:
                return tier.rate
        return 0.0


def _tiers(*rates: tuple[float, float, float | None]) -> tuple[SubscriptionTier, ...]:
    return tuple(
        SubscriptionTier(lower, upper, rate=rate, discount=0.1)
        for lower, upper, rate in rates
        if rate is not None
    )


#: Listed subscription rates of 1.5% (under 1 million), 1.0% (1 to 5 million), 1,000 a subscription from
#: 5 million on, with a platform's 90% discount on the rates; redemption 1.5% under 7 days, 0.5% under a
#: year, 0.25% under two years, nothing after.
OPEN_END_SCHEDULE = FeeSchedule(
    subscription=(
        *_tiers((0.0, 1e6, 0.015), (1e6, 5e6, 0.010)),
        SubscriptionTier(5e6, fixed_fee=1000.0),
    ),
    redemption=(
        RedemptionTier(0, 7, 0.015),
        RedemptionTier(7, 365, 0.005),
        RedemptionTier(365, 730, 0.0025),
    ),
)
#: Bond funds: 0.8% and 0.5% listed (the same platform discount), 1,000 from 5 million; redemption 1.5%
#: under 7 days, 0.1% under 30 days, nothing after.
BOND_SCHEDULE = FeeSchedule(
    subscription=(
        *_tiers((0.0, 1e6, 0.008), (1e6, 5e6, 0.005)),
        SubscriptionTier(5e6, fixed_fee=1000.0),
    ),
    redemption=(RedemptionTier(0, 7, 0.015), RedemptionTier(7, 30, 0.001)),
)
#: Money-market funds charge no subscription or redemption fee.
NO_FEES = FeeSchedule()


def default_schedule(instrument: Instrument) -> FeeSchedule:
    """The schedule of a fund that has none of its own, by its type."""
    if getattr(instrument, "accrued_daily", False):
        return NO_FEES
    if getattr(instrument, "fund_type", None) == "Bond":
        return BOND_SCHEDULE
    return OPEN_END_SCHEDULE


def _net_of(schedule: FeeSchedule, amount: float) -> float:
    """Cash of ``amount`` left for units once the fee of its tier in ``schedule`` is set aside."""
    tier = schedule.tier_for_amount(amount)
    if tier is None:
        return amount
    if tier.fixed_fee is not None:
        return max(amount - tier.fixed_fee, 0.0)
    return amount / (1.0 + tier.rate * tier.discount)


def round_to_cent(value: float) -> float:
    """``value`` rounded to the cent, half up, as a registrar computes it in decimals.

    The binary noise of a product is dropped first, at a millionth of a cent (12345 x 0.015 is
    185.17499999999998 in floats, 185.175 in decimals, so 185.18).
    """
    if not math.isfinite(value):
        return value
    cents = value * 100
    if -1e9 < cents < 1e9:
        # Away from a half cent, dropping the noise cannot move the rounding: the cents are
        # rounded as they are (the same figure, without the decimal rounding's cost). Within
        # a millionth of a half cent, or for amounts this large, the noise is dropped first.
        above = cents - math.floor(cents)
        if not -1e-6 <= above - 0.5 <= 1e-6:
            return math.floor(cents + 0.5) / 100
    return math.floor(round(cents, 6) + 0.5) / 100


class FeeStore(Protocol):
    """What ``schedules_from`` reads: a fund's fee tiers as a frame, or None when it has none."""

    def get_fee_schedule(self, order_book_id: str) -> pd.DataFrame | None: ...


def schedules_from(store: FeeStore) -> Callable[[str], FeeSchedule | None]:
    """Each fund's own schedule from a fee store's ``get_fee_schedule`` frames, built once per fund."""
    built: dict[str, FeeSchedule | None] = {}

    def get_schedule(order_book_id: str) -> FeeSchedule | None:
        if order_book_id not in built:
            frame = store.get_fee_schedule(order_book_id)
            built[order_book_id] = (
                None if frame is None else FeeSchedule.from_frame(frame)
            )
        return built[order_book_id]

    return get_schedule


def _day(value: Any) -> datetime.date | None:
    return value.date() if isinstance(value, datetime.datetime) else value


@dataclass(frozen=True)
class _Args:
    """The side, quantity and price of a fill, read as the host's cost arguments are read."""

    side: SIDE
    quantity: float
    price: float
    instrument: Any = None

    @property
    def order_book_id(self) -> str | None:
        return getattr(self.instrument, "order_book_id", None)


def total_of(cost: TransactionCost) -> float:
    """Everything a cost charges: commission, tax and other fees."""
    return float(cost.commission) + float(cost.tax) + float(cost.other_fees)


class FundScheduleTransactionDecider(AbstractTransactionCostDecider):
    """Each fund's own schedule: subscriptions by amount, redemptions by the holding period of each lot.

    ``get_schedule(order_book_id)`` gives a fund's ``FeeSchedule``, or None for a fund without one, which
    then follows ``default_schedule``. A redemption is priced from the lots of the position it takes
    from: a position's ``lots`` (first in first out; each with ``units`` and ``confirmed_on``), of which
    those confirmed by the trading day are taken. Units beyond the lots (income or dividends turned
    into units) pay no redemption fee; so does a position without lots.

    The matcher prices each fill here (``price_fill``, through ``fill_cost``), with the position it
    takes from, and notes it in the run object just before it publishes the trade; ``calc``, which
    the host asks to price that trade, gives the noted cost when the host asks about the same fill
    (side, quantity, price and, when the host's arguments name it, the fund), else prices the
    arguments as they come.
    """

    def __init__(
        self, get_schedule: Callable[[str], FeeSchedule | None], run: Any = None
    ) -> None:
        self._get_schedule = get_schedule
        # the run whose noted fills ``calc`` gives back (None: the running environment's run)
        self._run = run
        # each fund's schedule as first found, by instrument (kept with it: a fund's schedule
        # does not change during a run)
        self._schedules: dict[int, tuple[Instrument, FeeSchedule]] = {}

    def get_order_transaction_cost(self, order: Order) -> float:
        return order.fee

    def schedule_of(self, instrument: Instrument) -> FeeSchedule:
        """The fund's schedule: its own, or the default of its type; none at all for a money-market fund."""
        kept = self._schedules.get(id(instrument))
        if kept is not None and kept[0] is instrument:
            return kept[1]
        if getattr(instrument, "accrued_daily", False):
            schedule = NO_FEES
        else:
            own = self._get_schedule(instrument.order_book_id)
            schedule = own if own is not None else default_schedule(instrument)
        self._schedules[id(instrument)] = (instrument, schedule)
        return schedule

    def _running(self) -> Any:
        if self._run is not None:
            return self._run
        from quorvex_mod_fund.fund_run import current_run

        return current_run()

    def _env(self) -> Any:
        """The environment the decider serves (None outside a run)."""
        run = self._running()
        return run.env if run is not None else running_env()

    def _instrument(self, args: TransactionCostArgs) -> Instrument | None:
        """The fund the host's arguments are about; None when they name none."""
        env = self._env()
        instrument, order_book_id = cost_args_instrument(env, args)
        if instrument is None and order_book_id is not None and env is not None:
            instrument = env.get_instrument(order_book_id)
            if instrument is None:
                raise ValueError(
                    "no fee schedule for {!r}: not a known fund".format(order_book_id)
                )
        found: Instrument | None = instrument
        return found

    def _noted(self, args: TransactionCostArgs) -> TransactionCost | None:
        """The matcher's cost of the fill the host asks about, when it is the one being published."""
        run = self._running()
        noted = None if run is None else run.priced_fill
        if noted is None:
            return None
        if not (
            args.side == noted.side
            and args.quantity == noted.quantity
            and args.price == noted.price
        ):
            return None
        instrument, order_book_id = cost_args_instrument(run.env, args, run.host)
        named = getattr(instrument, "order_book_id", order_book_id)
        if named is not None and named != noted.order_book_id:
            return None
        cost: TransactionCost = noted.cost
        return cost

    def _get_commission(self, args: TransactionCostArgs) -> float:
        instrument = self._instrument(args)
        schedule = (
            OPEN_END_SCHEDULE if instrument is None else self.schedule_of(instrument)
        )
        if args.side == SIDE.BUY:
            fee = schedule.subscription_fee(float(args.quantity) * float(args.price))
        elif instrument is None:
            fee = 0.0
        else:
            fee = self._redemption_fee(
                instrument, schedule, float(args.quantity), float(args.price)
            )
        return round_to_cent(fee)

    def calc(self, args: TransactionCostArgs) -> TransactionCost:
        noted = self._noted(args)
        if noted is not None:
            return noted
        return TransactionCost(
            commission=self._get_commission(args), tax=0, other_fees=0
        )

    def price_fill(
        self,
        instrument: Instrument | None,
        side: SIDE,
        quantity: float,
        price: float,
        position: Any = None,
        today: Any = None,
    ) -> TransactionCost:
        """The cost of one fill of ``instrument``: a subscription by its amount's tier, a redemption
        from the lots of ``position`` (the account's, before the fill is booked) on ``today``."""
        if side != SIDE.BUY and instrument is not None:
            return self.redemption_cost(instrument, position, today, quantity, price)
        if instrument is None:
            schedule = OPEN_END_SCHEDULE
        else:
            schedule = self.schedule_of(instrument)
        fee = (
            schedule.subscription_fee(float(quantity) * float(price))
            if side == SIDE.BUY
            else 0.0
        )
        return TransactionCost(commission=round_to_cent(fee), tax=0, other_fees=0)

    def net_subscription_amount(self, instrument: Instrument, amount: float) -> float:
        """Cash of ``amount`` left for units once the fee of the amount's tier is set aside."""
        return _net_of(self.schedule_of(instrument), amount)

    def _redemption_fee(
        self,
        instrument: Instrument,
        schedule: FeeSchedule,
        quantity: float,
        price: float,
    ) -> float:
        if getattr(instrument, "accrued_daily", False):
            return 0.0
        env = self._env()
        position = held_position(
            env, account_of(env, instrument.order_book_id), instrument.order_book_id
        )
        return self.lots_fee(
            schedule, position, _day(trading_day(env)), quantity, price
        )

    @staticmethod
    def lots_fee(
        schedule: FeeSchedule,
        position: Any,
        today: datetime.date | None,
        quantity: float,
        price: float,
    ) -> float:
        """The unrounded fee of redeeming ``quantity`` units of ``position`` on ``today``: its lots
        confirmed by then, first in first out, each at the rate of its days held."""
        lots = getattr(position, "lots", None) or ()
        if today is None:
            return 0.0
        fee = 0.0
        for portion in plan_take(lots, quantity, today):
            confirmed: datetime.date = _day(portion.lot.confirmed_on)  # type: ignore[assignment]
            days = (today - confirmed).days
            rate = schedule.redemption_rate(days)
            if days < SHORT_HOLDING_DAYS:
                rate = max(rate, SHORT_HOLDING_RATE)
            fee += portion.units * price * rate
        return fee

    def redemption_cost(
        self,
        instrument: Instrument,
        position: Any,
        today: Any,
        quantity: float,
        price: float,
    ) -> TransactionCost:
        """The cost of a redemption of ``position``'s units on ``today``, from its own lots."""
        if getattr(instrument, "accrued_daily", False):
            fee = 0.0
        else:
            schedule = self.schedule_of(instrument)
            fee = self.lots_fee(schedule, position, _day(today), quantity, price)
        return TransactionCost(commission=round_to_cent(fee), tax=0, other_fees=0)


# --- the pricing rule: units a subscription buys, the fee of a fill ---------------------------------

#: Open-end fund units are kept to two decimal places.
UNIT_STEP = 0.01


def _lot(instrument: Instrument) -> float:
    """The unit step: whole round lots for an exchange-listed fund, else 0.01 units."""
    round_lot = getattr(instrument, "round_lot", None)
    return float(round_lot) if round_lot and round_lot > 1 else UNIT_STEP


def _same(cls: type, base: type, names: tuple[str, ...]) -> bool:
    """Whether ``cls`` is ``base`` or derives from it keeping every one of ``names`` as it is."""
    return issubclass(cls, base) and all(
        getattr(cls, name) is getattr(base, name) for name in names
    )


#: The two fee models whose pricing the rule works out directly, without going through their
#: methods (the same figures, without a cost object per step).
FLAT, SCHEDULE = "flat", "schedule"
#: per class of decider: the model whose pricing it keeps unchanged (None: priced through its
#: methods, as any decider of another kind)
_rules: dict[type, str | None] = {}


def pricing_rule(decider: Any) -> str | None:
    """``FLAT`` or ``SCHEDULE`` when ``decider`` prices fills exactly as that fee model does (its
    class redefines none of the methods the pricing goes through); None for any other decider."""
    cls = type(decider)
    try:
        return _rules[cls]
    except KeyError:
        pass
    rule: str | None = None
    if _same(cls, FundTransactionDecider, ("price_fill", "calc", "_get_commission")):
        rule = FLAT
    elif _same(
        cls,
        FundScheduleTransactionDecider,
        ("price_fill", "schedule_of", "redemption_cost", "lots_fee"),
    ):
        rule = SCHEDULE
    _rules[cls] = rule
    return rule


def notes_fills(decider: Any) -> bool:
    """Whether the matcher notes the cost of each fill for ``decider`` to give the host: every
    decider but the flat model, whose ``calc`` prices the trade the host asks about from its
    side, quantity and price alone (the same figure the matcher would note)."""
    return pricing_rule(decider) != FLAT


def fill_needs_position(decider: Any, side: SIDE) -> bool:
    """Whether the cost of a fill of ``side`` may depend on the position it takes from: not for
    the flat model, nor for a subscription under the schedule model."""
    rule = pricing_rule(decider)
    return not (rule == FLAT or (rule == SCHEDULE and side == SIDE.BUY))


def _fee_of_units(
    decider: AbstractTransactionCostDecider, instrument: Instrument, price: float
) -> Callable[[float], float]:
    """Everything the decider charges a subscription of a number of units at ``price``."""
    rule = pricing_rule(decider)
    if rule == FLAT:
        ratio = decider.fee_ratio  # type: ignore[attr-defined]
        value_price = float(price)
        return lambda units: float(units) * value_price * ratio
    if rule == SCHEDULE:
        schedule = decider.schedule_of(instrument)  # type: ignore[attr-defined]
        subscription_fee = schedule.subscription_fee
        value_price = float(price)
        return lambda units: round_to_cent(subscription_fee(float(units) * value_price))
    price_fill = getattr(decider, "price_fill", None)
    if price_fill is not None:
        return lambda units: total_of(price_fill(instrument, SIDE.BUY, units, price))
    # a decider of another kind: asked as the host asks it
    return lambda units: total_of(
        decider.calc(_Args(SIDE.BUY, units, price, instrument))  # type: ignore[arg-type]
    )


def _first_guess(
    decider: AbstractTransactionCostDecider, instrument: Instrument, cash_amount: float
) -> float:
    """Cash of the amount left for units once the fee is set aside, as the decider sees it."""
    if type(decider) is FundScheduleTransactionDecider:
        return _net_of(decider.schedule_of(instrument), cash_amount)
    net = getattr(decider, "net_subscription_amount", None)
    if net is not None:
        guess: float = net(instrument, cash_amount)
        return guess
    return cash_amount / (1.0 + getattr(decider, "fee_ratio", 0.0))


def subscription_units(
    cash_amount: float,
    price: float,
    instrument: Instrument,
    decider: AbstractTransactionCostDecider,
) -> float:
    """The most units (0.01 steps, whole lots for listed funds) whose cost, fee included, fits the amount.

    The first guess is the cash left for units after the fee, from the decider's
    ``net_subscription_amount(instrument, amount)`` when it has one, else ``amount / (1 + fee_ratio)``;
    then the units step down while their cost exceeds the amount, and up while one more step fits.
    The fee of each step is the decider's, worked out as its ``price_fill`` (else its ``calc``) gives it.
    """
    lot = _lot(instrument)
    guess = _first_guess(decider, instrument, cash_amount)
    fee = _fee_of_units(decider, instrument, price)
    steps = max(math.floor(guess / price / lot + 1e-9), 0)
    while steps > 0:
        units = round(steps * lot, 2)
        if not units * price + fee(units) > cash_amount:
            break
        steps -= 1
    while True:
        units = round((steps + 1) * lot, 2)
        if not units * price + fee(units) <= cash_amount:
            break
        steps += 1
    return round(steps * lot, 2)


def fill_cost(
    decider: AbstractTransactionCostDecider,
    instrument: Instrument | None,
    position: Any,
    today: Any,
    price: float,
    quantity: float,
    side: SIDE,
) -> TransactionCost:
    """The cost of one fill, worked out at matching by the run's fee model. A redemption under the
    schedule model is priced from the lots of the position it takes from (``position``: the
    account's, before the fill is booked; not read for a fill whose cost cannot depend on it,
    ``fill_needs_position``)."""
    rule = pricing_rule(decider)
    if rule == FLAT:
        commission = (
            float(quantity) * float(price) * decider.fee_ratio  # type: ignore[attr-defined]
            if side == SIDE.BUY
            else 0.0
        )
        return TransactionCost(commission=commission, tax=0, other_fees=0)
    if rule == SCHEDULE and side == SIDE.BUY:
        schedule = (
            OPEN_END_SCHEDULE if instrument is None else decider.schedule_of(instrument)  # type: ignore[attr-defined]
        )
        fee = schedule.subscription_fee(float(quantity) * float(price))
        return TransactionCost(commission=round_to_cent(fee), tax=0, other_fees=0)
    price_fill = getattr(decider, "price_fill", None)
    if price_fill is not None:
        cost: TransactionCost = price_fill(
            instrument, side, quantity, price, position, today
        )
        return cost
    return decider.calc(_Args(side, quantity, price, instrument))  # type: ignore[arg-type]
