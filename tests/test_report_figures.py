"""The report's figures of the return spread, drawdowns, rolling beta and decisions, against
empyrical and plain numpy recomputations."""

import math

import empyrical
import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from quorvex_mod_fund.tools import charts, metrics
from quorvex_mod_fund.tools.decisions import (
    decision_counts,
    decision_episodes,
    decisions_frame,
)


def _returns(seed, n=600, start="2021-01-04"):
    rng = np.random.default_rng(seed)
    days = pd.bdate_range(start, periods=n)
    return pd.Series(rng.standard_t(4, n) * 0.01 + 0.0003, index=days)


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_return_spread_against_numpy(seed):
    r = _returns(seed)
    x = r.to_numpy()
    months = (1 + r).groupby([r.index.year, r.index.month]).prod() - 1
    years = (1 + r).groupby(r.index.year).prod() - 1
    n = len(x)
    m, s = x.mean(), x.std(ddof=1)
    z = (x - m) / s
    skew = n / ((n - 1) * (n - 2)) * (z**3).sum()
    kurt = n * (n + 1) / ((n - 1) * (n - 2) * (n - 3)) * (z**4).sum() - 3 * (
        n - 1
    ) ** 2 / ((n - 2) * (n - 3))
    worst = np.sort(x)[: int((n - 1) * 0.05) + 1]
    expected = {
        "best_day": x.max(),
        "worst_day": x.min(),
        "best_month": months.max(),
        "worst_month": months.min(),
        "best_year": years.max(),
        "worst_year": years.min(),
        "positive_months": (months > 0).mean(),
        "skew": skew,
        "kurtosis": kurt,
        "value_at_risk": -np.percentile(x, 5),  # a loss, positive
        "expected_shortfall": -worst.mean(),
    }
    assert metrics.distribution(r) == pytest.approx(expected, rel=1e-9)
    assert expected["expected_shortfall"] >= expected["value_at_risk"] > 0


@st.composite
def _dated_returns(draw):
    """Daily returns over business days from a drawn start (across month and year ends), some
    missing, the days in their order or shuffled."""
    n = draw(st.integers(1, 400))
    start = pd.Timestamp("2019-11-25") + pd.Timedelta(days=draw(st.integers(0, 500)))
    values = draw(
        st.lists(
            st.one_of(
                st.floats(-0.5, 0.5, allow_nan=False),
                st.just(math.nan),
                st.just(-0.0),
            ),
            min_size=n,
            max_size=n,
        )
    )
    r = pd.Series(values, index=pd.bdate_range(start, periods=n), name="return")
    if draw(st.booleans()):
        r = r.iloc[draw(st.permutations(range(n)))]
    return r


def _same(new, old):
    pd.testing.assert_frame_equal(new, old, check_exact=True, check_index_type=True)
    assert list(new.columns) == list(old.columns) and new.to_csv() == old.to_csv()


@settings(max_examples=150, deadline=None)
@given(_dated_returns())
def test_monthly_and_yearly_returns_are_the_per_period_products_to_the_last_digit(r):
    """Compounded over the day arrays, each month and year is the product of its days' growth in
    their order, as empyrical's cumulated returns and the pandas product per group make it."""
    growth = 1.0 + r
    index = pd.DatetimeIndex(r.index)
    table = (growth.groupby([index.year, index.month]).prod() - 1.0).unstack()
    table = table.reindex(columns=range(1, 13))
    table["year"] = growth.groupby(index.year).prod() - 1.0
    table.index.name, table.columns.name = "year", None
    _same(metrics.monthly_returns(r), table)

    yearly = pd.DataFrame(
        {
            "plan": empyrical.aggregate_returns(r, "yearly"),
            "benchmark": empyrical.aggregate_returns(r.fillna(0.0) / 2, "yearly"),
        }
    )
    yearly.index = pd.Index([int(y) for y in yearly.index], name="year")
    _same(metrics.yearly_returns(r, r.fillna(0.0) / 2), yearly)

    spread = metrics.distribution(r)
    kept = r.dropna()
    if len(kept):
        months = empyrical.aggregate_returns(kept, "monthly")
        years = empyrical.aggregate_returns(kept, "yearly")
        expected = [
            months.max(),
            months.min(),
            years.max(),
            years.min(),
            (months > 0).mean(),
        ]
        names = ["best_month", "worst_month", "best_year", "worst_year"]
        got = [spread[k] for k in [*names, "positive_months"]]
        assert [repr(float(v)) for v in got] == [repr(float(v)) for v in expected]


@pytest.mark.parametrize(
    ("returns", "expected"),
    [
        ([], {"value_at_risk": math.nan, "best_day": math.nan}),
        # only gains: the tail is no loss, shown as 0, never -0
        ([0.01, 0.02, 0.03], {"value_at_risk": 0.0, "expected_shortfall": 0.0}),
    ],
)
def test_return_spread_of_edge_cases(returns, expected):
    days = pd.bdate_range("2024-01-01", periods=len(returns))
    figures = metrics.distribution(pd.Series(returns, index=days, dtype="float64"))
    for name, value in expected.items():
        assert figures[name] == pytest.approx(value, nan_ok=True)
        if value == 0.0:
            assert math.copysign(1.0, figures[name]) == 1.0


@pytest.mark.parametrize(
    ("returns", "deepest", "longest"),
    [
        ([0.01, 0.02], 0, 0),
        # a deep short drawdown (peak to recovery: 2 days) and a shallow long one (4 days
        # under water, not made up by the end)
        ([0.1, -0.3, 0.5, -0.01, -0.01, -0.01, 0.001], 2, 4),
        # the deepest is also the longest: 3 days under, to the end
        ([0.1, -0.1, -0.1, 0.01], 3, 3),
        # two of equal length, the deeper first
        ([0.1, -0.1, 0.2, -0.05, 0.1], 2, 2),
    ],
)
def test_deepest_and_longest_drawdown(returns, deepest, longest):
    r = pd.Series(returns, dtype="float64")
    assert metrics.max_drawdown_days(r) == deepest
    assert metrics.longest_drawdown_days(r) == longest
    if longest:
        days = pd.bdate_range("2024-01-01", periods=len(returns))
        table = metrics.worst_drawdowns(pd.Series(returns, index=days), top=100)
        assert int(table["days"].max()) == longest


@pytest.mark.parametrize("rate", [0.0, 0.02, 0.05])
def test_risk_free_rate_of_sharpe_and_sortino(rate):
    r = _returns(7)
    figures = metrics.performance(r, None, 244.0, risk_free=rate)
    daily = (1 + rate) ** (1 / 244.0) - 1
    assert daily == pytest.approx(metrics.daily_rate(rate, 244.0))
    excess = r.to_numpy() - daily
    assert figures["sharpe_ratio"] == pytest.approx(
        excess.mean() / excess.std(ddof=1) * math.sqrt(244.0), rel=1e-12
    )
    assert figures["sortino_ratio"] == pytest.approx(
        empyrical.sortino_ratio(r, required_return=daily, annualization=244.0),
        rel=1e-12,
    )
    # the other figures do not depend on the rate
    plain = metrics.performance(r, None, 244.0)
    for name in ("total_return", "annual_volatility", "max_drawdown", "calmar_ratio"):
        assert figures[name] == plain[name]
    if rate == 0.0:
        assert figures == plain


def test_rolling_beta_against_empyrical_and_growth_of_one():
    r, b = _returns(11, n=200), _returns(12, n=200)
    r = r + 0.5 * b
    beta = metrics.rolling_beta(r, b, window=60)
    assert len(beta) == 200 - 59 and beta.index[0] == r.index[59]
    for end in (60, 130, 200):
        window = slice(end - 60, end)
        assert beta.iloc[end - 60] == pytest.approx(
            empyrical.beta(r.iloc[window], b.iloc[window]), rel=1e-9
        )
    assert metrics.rolling_beta(r[:10], b[:10], window=60).empty
    growth = metrics.growth_of_one(r)
    assert growth.iloc[-1] == pytest.approx(np.prod(1 + r.to_numpy()))


DAYS = pd.DatetimeIndex(
    ["2024-01-02", "2024-01-03", "2024-01-04", "2024-01-08", "2024-01-09"]
)


def _decision(
    date, fund="F1", action="waiting", reason="cash in transit", amount=100.0
):
    return {
        "date": date,
        "order_book_id": fund,
        "side": "subscribe",
        "amount": amount,
        "action": action,
        "reason": reason,
        "message": "",
    }


@pytest.mark.parametrize(
    ("rows", "episodes"),
    [
        # one order waiting three trading days, its amount shrinking: one order
        (
            [_decision("2024-01-02"), _decision("2024-01-03", amount=80.0),
             _decision("2024-01-04", amount=80.0)],
            [("F1", "2024-01-02", "2024-01-04", 3, 100.0)],
        ),
        # across days off the calendar (01-05 is a holiday): still consecutive trading days
        (
            [_decision("2024-01-04"), _decision("2024-01-08")],
            [("F1", "2024-01-04", "2024-01-08", 2, 100.0)],
        ),
        # a trading day between without the decision: two orders
        (
            [_decision("2024-01-02"), _decision("2024-01-04")],
            [("F1", "2024-01-02", "2024-01-02", 1, 100.0),
             ("F1", "2024-01-04", "2024-01-04", 1, 100.0)],
        ),
        # two funds on the same days, and another reason: each its own order
        (
            [_decision("2024-01-02"), _decision("2024-01-02", fund="F2"),
             _decision("2024-01-03"), _decision("2024-01-03", fund="F2"),
             _decision("2024-01-09", action="not placed", reason="not enough cash")],
            [("F1", "2024-01-02", "2024-01-03", 2, 100.0),
             ("F2", "2024-01-02", "2024-01-03", 2, 100.0),
             ("F1", "2024-01-09", "2024-01-09", 1, 100.0)],
        ),
    ],
)  # fmt: skip
def test_decisions_join_into_intended_orders(rows, episodes):
    table = decision_episodes(decisions_frame(rows), DAYS)
    got = [
        (r.order_book_id, f"{r.first:%Y-%m-%d}", f"{r.last:%Y-%m-%d}", r.days, r.amount)
        for r in table.itertuples()
    ]
    assert got == episodes


def test_decision_counts_count_orders_and_the_days_they_waited():
    rows = [_decision(d) for d in ("2024-01-02", "2024-01-03", "2024-01-04")]
    rows += [
        _decision("2024-01-09"),
        _decision(
            "2024-01-09", fund="F2", action="not placed", reason="below the lower limit"
        ),
    ]
    assert decision_counts(decisions_frame(rows), DAYS) == [
        "2 subscriptions waiting: cash in transit (4 days in all, up to 3 each)",
        "1 subscription not placed: below the lower limit",
    ]
    assert decision_counts(decisions_frame([])) == []


@pytest.mark.parametrize("n", [1, 12, 20, 27])
def test_allocation_colours_never_repeat(n):
    colours = charts.distinct_colours(n)
    assert len(colours) == n and len(set(colours)) == n


@pytest.mark.parametrize(
    ("name", "drawable", "label"),
    [
        ("Bond fund", "Bondfu ", "F1 Bond fund"),
        ("合成债券", "Bondfu ", "F1"),  # a script no font can draw: the id alone
        ("合成债券", "合成债券", "F1 合成债券"),
        (None, "", "F1"),
        ("F1", "F1", "F1"),
    ],
)
def test_allocation_legend_names_funds_it_can_draw(name, drawable, label):
    assert charts.legend_label("F1", name, frozenset(map(ord, drawable))) == label
