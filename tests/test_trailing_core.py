"""The core's trailing metrics against empyrical over returns written out by hand, and against a
plain Python reference over generated panels (also run under the sanitizers)."""

from __future__ import annotations

import math
import re
import warnings

import empyrical
import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from quorvex_mod_fund import _core
from quorvex_mod_fund.universe import METRICS, core_metrics

NAN = math.nan
PPY = 243.5


def core(values, end, window, min_periods, ppy=PPY, threads=0):
    panel = np.ascontiguousarray(np.atleast_2d(np.asarray(values, dtype=np.float64)))
    rows = np.arange(panel.shape[0], dtype=np.int64)
    out, bad = _core.trailing_metrics(
        panel, rows, np.array([end], dtype=np.int64), window, min_periods, ppy, threads
    )
    assert bad is None
    return out[0]


def by_empyrical(returns, min_periods):
    """The metrics of these returns by empyrical; NaN for fewer than min_periods of them."""
    r = np.asarray(returns, dtype=np.float64)
    if len(r) == 0 or len(r) < min_periods:
        return dict.fromkeys(METRICS, NAN)
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore", RuntimeWarning)
        return {
            "total_return": empyrical.cum_returns_final(r),
            "annual_return": empyrical.annual_return(r, annualization=PPY),
            "annual_volatility": empyrical.annual_volatility(r, annualization=PPY),
            "sharpe_ratio": empyrical.sharpe_ratio(r, annualization=PPY),
            "sortino_ratio": empyrical.sortino_ratio(r, annualization=PPY),
            "max_drawdown": empyrical.max_drawdown(r),
            "calmar_ratio": empyrical.calmar_ratio(r, annualization=PPY),
        }


def close(got, expected, tol=1e-10):
    if math.isnan(expected) or math.isinf(expected):
        return got == expected or (math.isnan(got) and math.isnan(expected))
    return abs(got - expected) <= tol * max(1.0, abs(expected))


# (values by day, window end, window, min_periods, the returns in the window worked out by hand)
CASES = {
    "plain": ([1.0, 1.02, 0.99, 1.05, 1.03], 4, 4, 4,
              [0.02, 0.99 / 1.02 - 1, 1.05 / 0.99 - 1, 1.03 / 1.05 - 1]),
    # no value on day 1: the change from day 0 to day 2 is one return, day 1 has none
    "hole": ([1.0, NAN, 1.1, 1.045, 1.1495], 4, 4, 3, [0.1, -0.05, 0.1]),
    "hole, the whole window asked": ([1.0, NAN, 1.1, 1.045, 1.1495], 4, 4, 4, []),
    "launched inside the window": ([NAN, NAN, 1.0, 1.1, 1.0], 4, 4, 2,
                                   [0.1, 1.0 / 1.1 - 1]),
    "suspended for days": ([1.0, 1.05, NAN, NAN, NAN, 1.1, 1.0], 6, 6, 3,
                           [0.05, 1.1 / 1.05 - 1, 1.0 / 1.1 - 1]),
    "constant": ([2.0, 2.0, 2.0, 2.0], 3, 3, 3, [0.0, 0.0, 0.0]),
    "only rising": ([1.0, 1.1, 1.25], 2, 2, 2, [0.1, 1.25 / 1.1 - 1]),
    "window longer than the history": ([1.0, 1.1, 1.21, 1.1], 3, 10, 3,
                                       [0.1, 0.1, 1.1 / 1.21 - 1]),
    # the window ends on day 2: day 3's value is not read
    "ends before the last day": ([1.0, 1.1, 1.25, 5.0], 2, 2, 2, [0.1, 1.25 / 1.1 - 1]),
    "window of one return": ([1.3, 1.0, 1.1], 2, 1, 1, [0.1]),
    "outside the window": ([1.0, 3.0, 1.0, 1.1, 1.0], 4, 2, 2, [0.1, 1.0 / 1.1 - 1]),
}  # fmt: skip


@pytest.mark.parametrize(
    ("values", "end", "window", "min_periods", "returns"),
    CASES.values(),
    ids=CASES.keys(),
)
def test_hand_made_panels_against_empyrical(values, end, window, min_periods, returns):
    got = core(values, end, window, min_periods)
    expected = by_empyrical(returns, min_periods)
    for k, name in enumerate(METRICS):
        assert close(got[k, 0], expected[name]), (name, got[k, 0], expected[name])


def test_many_funds_in_one_call_are_each_their_own_case():
    cases = [c for c in CASES.values() if c[1] == 4 and c[2] == 4 and c[4]]
    panel = np.array([c[0] for c in cases])
    got = core(panel, 4, 4, 2)
    for row, (_, _, _, _, returns) in enumerate(cases):
        expected = by_empyrical(returns, 2)
        for k, name in enumerate(METRICS):
            assert close(got[k, row], expected[name]), (row, name)


# --- a plain Python reference over generated panels -----------------------------------------


def reference(values, end, window, min_periods, ppy):
    """The metrics of one fund's values (a list, None for no value) in plain Python."""
    returns, previous = [], None
    for x in values[max(0, end - window) : end + 1]:
        if x is None:
            continue
        if previous is not None:
            returns.append(x / previous - 1.0)
        previous = x
    n = len(returns)
    if n == 0 or n < min_periods:
        return [NAN] * 7
    growth, peak, drawdown = 1.0, 100.0, 0.0
    for r in returns:
        growth *= 1.0 + r
        peak = max(peak, 100.0 * growth)
        drawdown = min(drawdown, 100.0 * growth / peak - 1.0)
    annual = growth ** (ppy / n) - 1.0
    calmar = annual / -drawdown if drawdown < 0 else NAN
    if n < 2:
        return [growth - 1.0, annual, NAN, NAN, NAN, drawdown, calmar]
    # sums in order, one term after the other: near-equal returns then give the core's
    # (tiny or zero) deviations, and ratios over them agree
    total = squares = downs = 0.0
    for r in returns:
        total += r
        downs += min(r, 0.0) ** 2
    mean = total / n
    for r in returns:
        squares += (r - mean) ** 2
    std = math.sqrt(squares / (n - 1))
    down = math.sqrt(downs / n)
    sharpe = mean / std * math.sqrt(ppy) if std > 0 else math.copysign(math.inf, mean)
    sortino = mean * ppy / (down * math.sqrt(ppy)) if down > 0 else math.inf
    if mean == 0 and std == 0:
        sharpe = NAN
    if mean <= 0 and down == 0:
        sortino = NAN
    return [
        growth - 1.0,
        annual,
        std * math.sqrt(ppy),
        sharpe,
        sortino,
        drawdown,
        calmar,
    ]


values_st = st.one_of(st.none(), st.floats(0.5, 2.0))


@settings(max_examples=150, deadline=None)
@given(
    panel=st.integers(1, 4).flatmap(
        lambda funds: st.integers(1, 30).flatmap(
            lambda days: st.lists(
                st.lists(values_st, min_size=days, max_size=days),
                min_size=funds,
                max_size=funds,
            )
        )
    ),
    data=st.data(),
)
def test_the_core_agrees_with_a_plain_reference(panel, data):
    days = len(panel[0])
    window = data.draw(st.integers(1, days + 3))
    min_periods = data.draw(st.integers(1, window))
    ends = data.draw(st.lists(st.integers(0, days - 1), min_size=1, max_size=4))
    ppy = data.draw(st.sampled_from([12.0, 243.5, 252.0]))
    values = np.array([[NAN if x is None else x for x in row] for row in panel])
    rows = np.arange(len(panel), dtype=np.int64)[::-1].copy()
    out, bad = _core.trailing_metrics(
        values, rows, np.array(ends, dtype=np.int64), window, min_periods, ppy
    )
    assert bad is None and out.shape == (len(ends), 7, len(panel))
    for e, end in enumerate(ends):
        for k, row in enumerate(rows.tolist()):
            expected = reference(panel[row], end, window, min_periods, ppy)
            for m in range(7):
                assert close(out[e, m, k], expected[m], 1e-9), (end, row, METRICS[m])


@pytest.mark.parametrize(
    ("bad_value", "where"),
    [(0.0, (1, 2)), (-1.0, (0, 3)), (math.inf, (1, 1))],
)
def test_a_value_that_is_no_positive_number_is_reported(bad_value, where):
    values = np.ones((2, 5))
    values[where] = bad_value
    _, bad = _core.trailing_metrics(
        values, np.array([0, 1]), np.array([4]), 4, 1, 252.0
    )
    assert bad == (where[0], where[1], bad_value)
    days = pd.bdate_range("2024-01-01", periods=5)
    message = "fund F{}: unit_net_value on {:%Y-%m-%d} is {!r}, not a positive number"
    with pytest.raises(
        ValueError,
        match=re.escape(message.format(where[0], days[where[1]], bad_value)),
    ):
        core_metrics(
            values, np.array([0, 1]), np.array([4]), 4, 1, 252.0,
            ["F0", "F1"], days, "unit_net_value",
        )  # fmt: skip


@pytest.mark.parametrize(
    ("args", "message"),
    [
        ({"rows": [2]}, "row 2 is out of range [0, 2)"),
        ({"rows": [-1]}, "row -1 is out of range [0, 2)"),
        ({"ends": [3]}, "window end 3 is out of range [0, 3)"),
        ({"window": 0, "min_periods": 0}, "window must be at least 1 day"),
        ({"min_periods": 3}, "min_periods must be between 1 and the window (2), got 3"),
        ({"min_periods": -1}, "min_periods must not be negative, got -1"),
        ({"ppy": 0.0}, "periods_per_year must be a positive number"),
        ({"ppy": math.nan}, "periods_per_year must be a positive number"),
    ],
)
def test_bad_arguments_are_refused(args, message):
    given_args = {
        "rows": [0, 1],
        "ends": [2],
        "window": 2,
        "min_periods": 1,
        "ppy": 1.0,
    }
    given_args.update(args)
    with pytest.raises(ValueError, match=re.escape(message)):
        _core.trailing_metrics(
            np.ones((2, 3)),
            np.array(given_args["rows"], dtype=np.int64),
            np.array(given_args["ends"], dtype=np.int64),
            given_args["window"],
            given_args["min_periods"],
            given_args["ppy"],
        )


@pytest.mark.parametrize(
    "values",
    [
        np.ones((3, 4))[:, ::2],  # not contiguous
        np.ones((3, 4), dtype=np.float32),
        np.ones(4),
    ],
)
def test_panels_the_core_does_not_take(values):
    with pytest.raises(TypeError):
        _core.trailing_metrics(values, np.array([0]), np.array([0]), 1, 1, 252.0)


def test_threads_give_the_figures_of_one():
    rng = np.random.default_rng(5)
    values = np.exp(np.cumsum(rng.normal(0, 0.01, (600, 700)), axis=1))
    values[rng.random(values.shape) < 0.05] = NAN
    rows = np.arange(600, dtype=np.int64)
    ends = np.array([250, 400, 699], dtype=np.int64)
    one, _ = _core.trailing_metrics(values, rows, ends, 250, 200, 244.0, 1)
    many, _ = _core.trailing_metrics(values, rows, ends, 250, 200, 244.0, 8)
    np.testing.assert_array_equal(one, many)
