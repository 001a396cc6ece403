"""A holding's lots: what is confirmed by a day, and the first-in-first-out take planned, then committed."""

from __future__ import annotations

import datetime
import math

import pytest
from hypothesis import given
from hypothesis import strategies as st

from quorvex_mod_fund.lots import Lot, Lots, plan_take, plan_units

D = datetime.date.fromisoformat


def holding() -> Lots:
    return Lots(
        [
            Lot(100.0, D("2024-01-02"), D("2024-01-03"), 101.0),
            Lot(50.0, D("2024-01-03"), D("2024-01-05"), 100.0),
            Lot(
                30.0, D("2024-01-04"), D("2024-01-04"), 30.0
            ),  # a dividend's: confirmed at once
        ]
    )


@pytest.mark.parametrize(
    ("day", "confirmed", "awaiting_cost"),
    [
        ("2024-01-02", 0.0, 231.0),
        ("2024-01-03", 100.0, 130.0),
        ("2024-01-04", 130.0, 100.0),  # the third lot before the second
        ("2024-01-05", 180.0, 0.0),
    ],
)
def test_confirmed_by_a_day(day, confirmed, awaiting_cost):
    lots = holding()
    assert lots.confirmed_units(D(day)) == confirmed
    assert lots.awaiting_units(D(day)) == 180.0 - confirmed
    assert lots.awaiting_cost(D(day)) == awaiting_cost


@pytest.mark.parametrize(
    ("day", "amount", "portions", "cost"),
    [
        # (units, cost, whole) per lot taken, oldest confirmed first
        ("2024-01-03", 40.0, [(40.0, 40.4, False)], 40.4),
        ("2024-01-03", 100.0, [(100.0, 101.0, True)], 101.0),
        # the second lot is not confirmed on 01-04: the take skips it for the third
        ("2024-01-04", 110.0, [(100.0, 101.0, True), (10.0, 10.0, False)], 111.0),
        ("2024-01-05", 160.0, [(100.0, 101.0, True), (50.0, 100.0, True), (10.0, 10.0, False)], 211.0),
        # more than is confirmed: the plan covers what is there
        ("2024-01-03", 150.0, [(100.0, 101.0, True)], 101.0),
    ],
)  # fmt: skip
def test_a_take_is_planned_then_committed(day, amount, portions, cost):
    lots = holding()
    plan = lots.plan_take(amount, D(day))
    assert [(p.units, p.cost, p.whole) for p in plan] == [
        (u, pytest.approx(c), w) for u, c, w in portions
    ]
    assert lots.quantity == 180.0  # planning takes nothing
    assert lots.commit(plan) == pytest.approx(cost)
    assert lots.quantity == pytest.approx(180.0 - plan_units(plan))
    assert lots.held_cost() == pytest.approx(231.0 - cost)


def test_a_take_reads_lots_of_any_kind():
    # the fee walks positions whose lots are plain records with datetimes
    class Record:
        def __init__(self, units, confirmed_on):
            self.units, self.confirmed_on = units, confirmed_on

    records = [
        Record(10.0, datetime.datetime(2024, 1, 3, 15)),
        Record(5.0, datetime.datetime(2024, 1, 9)),
    ]
    plan = plan_take(records, 12.0, D("2024-01-04"))
    assert [(p.lot, p.units, p.cost) for p in plan] == [(records[0], 10.0, 0.0)]


LOTS = st.lists(
    st.tuples(
        st.floats(0.01, 1e6), st.integers(0, 9), st.floats(0.0, 1e7)
    ),  # units, confirmation day offset, cost
    min_size=1,
    max_size=6,
)


@given(LOTS, st.floats(0.0, 1.0), st.integers(0, 9))
def test_a_committed_take_moves_exactly_the_planned_units_and_cost(raw, share, offset):
    start = D("2024-01-01")
    lots = Lots(Lot(u, start, start + datetime.timedelta(days=d), c) for u, d, c in raw)
    day = start + datetime.timedelta(days=offset)
    confirmed = lots.confirmed_units(day)
    before_units, before_cost = lots.quantity, lots.held_cost()
    plan = lots.plan_take(confirmed * share, day)
    assert plan_units(plan) == pytest.approx(confirmed * share, rel=1e-9, abs=1e-6)
    taken = lots.commit(plan)
    assert lots.quantity == pytest.approx(
        before_units - plan_units(plan), rel=1e-9, abs=1e-6
    )
    assert math.isclose(
        taken + lots.held_cost(), before_cost, rel_tol=1e-9, abs_tol=1e-6
    )


@pytest.mark.parametrize(
    ("units", "rate"),
    [
        ([100.0, 50.0, 30.0], 0.0002),  # a day's income
        ([100.0, 50.0, 30.0], -0.0001),  # a loss
        ([100.0, 1e-10, 30.0], 0.0002),  # a lot left empty: it goes
        ([100.0, math.nan, 30.0], 0.0002),  # a count that is not a number: its lot goes
    ],
)
def test_growing_counts_as_a_loop_and_a_recount(units, rate):
    def lots() -> Lots:
        return Lots(
            [
                Lot(u, D("2024-01-02"), D("2024-01-0{}".format(3 + k)), 10.0)
                for k, u in enumerate(units)
            ]
        )

    grown, looped = lots(), lots()
    new_units = 0.0
    for lot in looped:
        more = lot.units * rate
        lot.units += more
        new_units += more
    looped.recount()
    assert _same(grown.grow(rate), new_units)
    assert grown == looped
    assert (grown.quantity, grown.last_confirmation) == (
        looped.quantity,
        looped.last_confirmation,
    )


def _same(a: float, b: float) -> bool:
    return a == b or (a != a and b != b)
