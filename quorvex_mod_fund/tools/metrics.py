"""Performance figures of a run: returns, risk, drawdowns, monthly returns, a benchmark.

The time-weighted figures work on the daily returns of the portfolio's unit value (so deposits
are not gains); XIRR is money-weighted, from the saver's own cash flows. A benchmark gets the same
figures, holding the same cash paid in on the same days. Ratios come from empyrical; XIRR, the
drawdown length and table, tracking error and the tables are plain pandas and scipy.
"""

from __future__ import annotations

import math
from typing import Any

import empyrical
import numpy as np
import pandas as pd
import scipy.optimize

#: Column labels of the monthly returns table and heatmap.
MONTHS = (
    "Jan",
    "Feb",
    "Mar",
    "Apr",
    "May",
    "Jun",
    "Jul",
    "Aug",
    "Sep",
    "Oct",
    "Nov",
    "Dec",
)

#: Trading days per year used when a run does not say (empyrical's own default).
DEFAULT_PERIODS = 252

#: Every figure of a run: its name (also the key in summary.json) -> (label, kind). Kinds:
#: "percent", "ratio", "money", "days". The plan's figures; the benchmark's carry the prefix
#: ``benchmark_``. The last block compares the two.
FIGURES: dict[str, tuple[str, str]] = {
    "total_return": ("Total return (time-weighted)", "percent"),
    "annual_return": ("Annual return (time-weighted)", "percent"),
    "xirr": ("XIRR (money-weighted, annual)", "percent"),
    "annual_volatility": ("Annual volatility", "percent"),
    "sharpe_ratio": ("Sharpe ratio", "ratio"),
    "sortino_ratio": ("Sortino ratio", "ratio"),
    "max_drawdown": ("Max drawdown", "percent"),
    "max_drawdown_days": ("Max drawdown length (trading days)", "days"),
    "longest_drawdown_days": ("Longest drawdown (trading days)", "days"),
    "calmar_ratio": ("Calmar ratio", "ratio"),
    "end_value": ("End value", "money"),
}
RELATIVE_FIGURES: dict[str, tuple[str, str]] = {
    "alpha": ("Alpha (annual)", "percent"),
    "beta": ("Beta", "ratio"),
    "tracking_error": ("Tracking error (annual)", "percent"),
    "information_ratio": ("Information ratio", "ratio"),
}
#: Prefix of the benchmark's figures.
BENCHMARK = "benchmark_"
#: Share of the worst days the value at risk and expected shortfall look at (a 95% level).
TAIL = 0.05
#: How the daily returns were spread: the plan's and (prefixed) the benchmark's. Returns keep
#: their sign; the value at risk and expected shortfall are losses, positive as drawdowns are.
DISTRIBUTION_FIGURES: dict[str, tuple[str, str]] = {
    "best_day": ("Best day", "percent"),
    "worst_day": ("Worst day", "percent"),
    "best_month": ("Best month", "percent"),
    "worst_month": ("Worst month", "percent"),
    "best_year": ("Best year", "percent"),
    "worst_year": ("Worst year", "percent"),
    "positive_months": ("Positive months (share)", "percent"),
    "skew": ("Skew (daily returns)", "ratio"),
    "kurtosis": ("Excess kurtosis (daily returns)", "ratio"),
    "value_at_risk": ("Value at risk (daily, 95%, historical)", "percent"),
    "expected_shortfall": ("Expected shortfall (daily, 95%, historical)", "percent"),
}


#: Labels of the plan's figures and those comparing it with a benchmark, by name.
METRIC_LABELS = {
    name: label for name, (label, _) in (FIGURES | RELATIVE_FIGURES).items()
}
#: Figures shown as percentages (the benchmark's too, under their prefix).
PERCENT_METRICS = {
    name for name, (_, kind) in RELATIVE_FIGURES.items() if kind == "percent"
} | {
    prefix + name
    for name, (_, kind) in FIGURES.items()
    if kind == "percent"
    for prefix in ("", BENCHMARK)
}


def kind_of(name: str) -> str:
    """How a figure is shown: "percent", "ratio", "money", "days" or "count"."""
    base = name.removeprefix(BENCHMARK)
    if base in FIGURES:
        return FIGURES[base][1]
    if base in RELATIVE_FIGURES:
        return RELATIVE_FIGURES[base][1]
    if base in DISTRIBUTION_FIGURES:
        return DISTRIBUTION_FIGURES[base][1]
    return _OTHER_KINDS.get(name, "ratio")


_OTHER_KINDS = {
    "start_value": "money",
    "cash_in": "money",
    "profit": "money",
    "fees": "money",
    "dividends": "money",
    "dividends_owed": "money",
    "trading_days": "count",
    "risk_free": "percent",
}


def daily_returns(unit_value: pd.Series) -> pd.Series:
    """Returns per day from the unit value; the first day against the starting unit value 1.0."""
    values = unit_value.astype("float64")
    previous = values.shift(1)
    previous.iloc[:1] = 1.0
    returns = values / previous - 1.0
    returns.name = "return"
    return returns


def drawdown(returns: pd.Series) -> pd.Series:
    """How far below its running peak the value is each day, as a fraction (0 at a peak)."""
    value = (1.0 + returns).cumprod()
    peak = value.cummax().clip(lower=1.0)
    return 1.0 - value / peak


def max_drawdown_days(returns: pd.Series) -> int:
    """Trading days of the deepest drawdown, from its peak to the day it is made up (or the last day)."""
    under = drawdown(returns).to_numpy()
    if len(under) == 0 or under.max() <= 0:
        return 0
    trough = int(under.argmax())
    start = trough
    while start > 0 and under[start - 1] > 0:
        start -= 1
    end = trough
    while end < len(under) and under[end] > 0:
        end += 1
    # from the peak (the day before the first day under water) to the day it is back at the peak
    return end - start + (1 if end < len(under) else 0)


def longest_drawdown_days(returns: pd.Series) -> int:
    """Trading days of the longest drawdown, whatever its depth, counted as
    ``max_drawdown_days`` counts (peak to recovery, or to the last day)."""
    under = drawdown(returns).to_numpy() > 0
    longest, i, n = 0, 0, len(under)
    while i < n:
        if not under[i]:
            i += 1
            continue
        start = i
        while i < n and under[i]:
            i += 1
        longest = max(longest, i - start + (1 if i < n else 0))
    return longest


def daily_rate(annual_rate: float, periods_per_year: float = DEFAULT_PERIODS) -> float:
    """The daily rate that compounds to ``annual_rate`` over a year of trading days."""
    return float((1.0 + float(annual_rate)) ** (1.0 / float(periods_per_year)) - 1.0)


def performance(
    returns: pd.Series,
    benchmark_returns: pd.Series | None = None,
    periods_per_year: float = DEFAULT_PERIODS,
    risk_free: float = 0.0,
) -> dict[str, Any]:
    """The time-weighted figures of ``returns``; with benchmark returns (same dates) also the
    benchmark's own (prefixed ``benchmark_``), alpha, beta, tracking error and information ratio.

    ``max_drawdown`` is a positive fraction, the depth below the running peak (0.0 without a
    drawdown, never -0.0); figures that cannot be computed (too few days, no variation) are
    NaN. ``risk_free`` is an annual rate: Sharpe and Sortino ratios measure the returns above
    its daily equivalent.
    """
    r = returns.astype("float64")
    ann = float(periods_per_year)
    rf = daily_rate(risk_free, ann) if risk_free else 0.0
    figures: dict[str, Any] = {
        "total_return": float(np.prod(1.0 + r.to_numpy()) - 1.0)
        if len(r)
        else math.nan,
        "annual_return": empyrical.annual_return(r, annualization=ann),
        "annual_volatility": empyrical.annual_volatility(r, annualization=ann),
        "sharpe_ratio": empyrical.sharpe_ratio(r, risk_free=rf, annualization=ann),
        "sortino_ratio": empyrical.sortino_ratio(
            r, required_return=rf, annualization=ann
        ),
        "max_drawdown": max(0.0, -empyrical.max_drawdown(r)) if len(r) else math.nan,
        "max_drawdown_days": max_drawdown_days(r),
        "longest_drawdown_days": longest_drawdown_days(r),
        "calmar_ratio": empyrical.calmar_ratio(r, annualization=ann),
    }
    if benchmark_returns is not None:
        b = benchmark_returns.reindex(r.index).astype("float64").fillna(0.0)
        own = performance(b, None, ann, risk_free)
        figures.update({BENCHMARK + k: v for k, v in own.items()})
        alpha, beta = empyrical.alpha_beta(r, b, annualization=ann)
        active = r - b
        tracking = (
            float(active.std(ddof=1) * math.sqrt(ann)) if len(active) > 1 else math.nan
        )
        figures.update(
            alpha=alpha,
            beta=beta,
            tracking_error=tracking,
            information_ratio=empyrical.excess_sharpe(r, b) * math.sqrt(ann),
        )
    return {k: v if isinstance(v, int) else _plain(v) for k, v in figures.items()}


def investor_flows(cash_in: pd.Series, end_value: float) -> pd.Series:
    """The saver's cash flows by day: each payment in as a negative amount (the first day's is
    the starting cash), money taken out as a positive one, and the end value on the last day."""
    paid = cash_in.astype("float64").diff()
    paid.iloc[:1] = cash_in.iloc[:1]
    flows = -paid
    flows.iloc[-1] += float(end_value)
    flows.index = pd.DatetimeIndex(cash_in.index)
    return flows[flows != 0.0]


def xirr(flows: pd.Series) -> float:
    """The money-weighted annual return of dated cash flows: the rate r at which
    sum(flow / (1 + r) ** (calendar days since the first flow / 365)) is 0.

    NaN without both a payment and a receipt, or when all flows fall on one day.
    """
    flows = flows[flows != 0.0]
    if len(flows) == 0 or not ((flows < 0).any() and (flows > 0).any()):
        return math.nan
    index = pd.DatetimeIndex(flows.index)
    years = ((index - index.min()).days.to_numpy() / 365.0).astype("float64")
    if years.max() == 0.0:
        return math.nan
    amounts = flows.to_numpy(dtype="float64")

    def npv(rate: float) -> float:
        return float(np.sum(amounts * np.exp(-years * np.log1p(rate))))

    low, high = -1.0 + 1e-9, 1.0
    while npv(high) * npv(low) > 0 and high < 1e9:
        high *= 10.0
    if npv(high) * npv(low) > 0:
        return math.nan
    return float(
        scipy.optimize.brentq(npv, low, high, xtol=1e-14, rtol=1e-12, maxiter=500)
    )


def compounded(
    returns: pd.Series, monthly: bool = True
) -> tuple[np.ndarray, np.ndarray, np.ndarray] | None:
    """Daily returns compounded per calendar month (or year), periods in order: (years, months
    (1-12; 0 by year), returns). Each period's growth is multiplied out day by day in the order of
    its days (a missing return grows nothing), as empyrical's cumulated returns and a pandas
    product per group multiply it, over the day arrays. None for returns not dated by a
    ``DatetimeIndex`` of days (or dated NaT), which only the grouping by date objects takes."""
    index = returns.index
    if not isinstance(index, pd.DatetimeIndex) or index.hasnans:
        return None
    growth = returns.to_numpy(dtype=np.float64) + 1.0
    missing = np.isnan(growth)
    if missing.any():
        growth = np.where(missing, 1.0, growth)
    years = index.year.to_numpy()
    months = index.month.to_numpy() if monthly else np.zeros_like(years)
    key = years.astype(np.int64) * 12 + months
    if len(key) > 1 and bool((key[1:] < key[:-1]).any()):
        # days out of order: each period's days in their own order, as grouping takes them
        order = np.argsort(key, kind="stable")
        key, growth, years, months = (
            key[order],
            growth[order],
            years[order],
            months[order],
        )
    starts = np.flatnonzero(np.concatenate(([True], key[1:] != key[:-1])))
    return years[starts], months[starts], np.multiply.reduceat(growth, starts) - 1.0


def _aggregated(returns: pd.Series, monthly: bool) -> np.ndarray:
    """The compounded returns per month (or year) of ``returns``, in the order of the periods."""
    periods = compounded(returns, monthly)
    if periods is not None:
        return periods[2]
    grouped = empyrical.aggregate_returns(returns, "monthly" if monthly else "yearly")
    return np.asarray(grouped, dtype=np.float64)


def _extreme(values: np.ndarray, largest: bool) -> float:
    """The largest (or smallest) of ``values`` leaving NaN out, NaN when all are."""
    found = values[~np.isnan(values)]
    if len(found) == 0:
        return math.nan
    return float(found.max() if largest else found.min())


def distribution(returns: pd.Series, tail: float = TAIL) -> dict[str, Any]:
    """How the daily returns were spread: best and worst day, month and year (compounded),
    the share of months with a positive return, the sample skew and excess kurtosis of the
    daily returns, and the historical value at risk and expected shortfall of a day at the
    ``tail`` (empyrical's percentile and mean of the worst days), as positive losses."""
    r = returns.astype("float64").dropna()
    if len(r) == 0:
        return dict.fromkeys(DISTRIBUTION_FIGURES, math.nan)
    months = _aggregated(r, monthly=True)
    years = _aggregated(r, monthly=False)
    return {
        "best_day": float(r.max()),
        "worst_day": float(r.min()),
        "best_month": _extreme(months, largest=True),
        "worst_month": _extreme(months, largest=False),
        "best_year": _extreme(years, largest=True),
        "worst_year": _extreme(years, largest=False),
        "positive_months": float(np.count_nonzero(months > 0) / len(months)),
        "skew": _plain(r.skew()),
        "kurtosis": _plain(r.kurt()),
        "value_at_risk": _loss(empyrical.value_at_risk(r.to_numpy(), cutoff=tail)),
        "expected_shortfall": _loss(
            empyrical.conditional_value_at_risk(r.to_numpy(), cutoff=tail)
        ),
    }


def _loss(value: Any) -> float:
    """A return at the tail as the loss it is (0.0 when the tail is no loss, never -0.0)."""
    plain = _plain(value)
    return plain if math.isnan(plain) else max(0.0, -plain)


def run_figures(
    daily: pd.DataFrame,
    benchmark_price: pd.Series | None = None,
    periods_per_year: float = DEFAULT_PERIODS,
    risk_free: float = 0.0,
) -> dict[str, Any]:
    """Every performance figure of a run from its daily record (``unit_value``, ``cash_in``,
    ``total_value``): the plan's and, with a benchmark price, the benchmark's, where the
    benchmark holds the same cash paid in on the same days."""
    returns = daily_returns(daily["unit_value"])
    bench_returns = benchmark_returns(benchmark_price, daily.index)
    figures = performance(returns, bench_returns, periods_per_year, risk_free)
    figures.update(distribution(returns))
    if bench_returns is not None:
        spread = distribution(bench_returns.reindex(returns.index).fillna(0.0))
        figures.update({BENCHMARK + k: v for k, v in spread.items()})
    if risk_free:
        figures["risk_free"] = float(risk_free)
    end_value = float(daily["total_value"].iloc[-1])
    figures["end_value"] = end_value
    figures["xirr"] = xirr(investor_flows(daily["cash_in"], end_value))
    if benchmark_price is not None:
        held = benchmark_value(daily["cash_in"], benchmark_price)
        bench_end = float(held.iloc[-1])
        figures[BENCHMARK + "end_value"] = bench_end
        figures[BENCHMARK + "xirr"] = xirr(investor_flows(daily["cash_in"], bench_end))
    return {k: v if isinstance(v, int) else _plain(v) for k, v in figures.items()}


def benchmark_returns(price: pd.Series | None, days: pd.Index) -> pd.Series | None:
    """The benchmark's daily returns on the run's days (0 on the first)."""
    if price is None:
        return None
    on_days = price.reindex(days).ffill().bfill()
    returns = on_days.pct_change().fillna(0.0)
    returns.name = "benchmark_return"
    return returns


def _plain(value: Any) -> float:
    value = float(value)
    return value if math.isfinite(value) else math.nan


def monthly_returns(returns: pd.Series) -> pd.DataFrame:
    """Compounded returns per month: one row per year, columns 1-12 and the year's own return."""
    if len(returns) == 0:
        return pd.DataFrame(columns=[*range(1, 13), "year"], dtype="float64")
    by_month = compounded(returns, monthly=True)
    by_year = compounded(returns, monthly=False)
    if by_month is None or by_year is None:
        growth = 1.0 + returns.astype("float64")
        index = pd.DatetimeIndex(returns.index)
        months = growth.groupby([index.year, index.month]).prod() - 1.0
        table = months.unstack().reindex(columns=range(1, 13))
        table["year"] = growth.groupby(index.year).prod() - 1.0
    else:
        years, _, year_returns = by_year
        cells = np.full((len(years), 12), np.nan)
        month_years, month, month_returns = by_month
        cells[np.searchsorted(years, month_years), month - 1] = month_returns
        table = pd.DataFrame(cells, index=pd.Index(years), columns=pd.RangeIndex(1, 13))
        table["year"] = year_returns
    table.index.name = "year"
    table.columns.name = None
    return table


def benchmark_value(cash_in: pd.Series, benchmark_price: pd.Series) -> pd.Series:
    """What the same cash, paid in on the same days, would be worth held in the benchmark."""
    price = benchmark_price.reindex(cash_in.index).ffill().bfill()
    flows = cash_in.diff()
    flows.iloc[:1] = cash_in.iloc[:1]
    units = (flows / price).cumsum()
    value = units * price
    value.name = "benchmark_value"
    return value


def format_figure(name: str, value: Any) -> str:
    """A figure as every view shows it: percentages with two decimals, ratios with two, money
    with thousands separators, days and counts whole; "n/a" when it cannot be computed."""
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return "n/a"
    kind = kind_of(name)
    if kind == "percent":
        text = f"{value:.2%}"
    elif kind in ("days", "count"):
        text = f"{int(value):,}"
    elif kind == "money":
        text = f"{value:,.2f}"
    else:
        text = f"{value:.2f}"
    return no_negative_zero(text)


def no_negative_zero(text: str) -> str:
    """ "-0.00%" (a value that rounds to nothing) shown as "0.00%"."""
    if text.startswith("-") and not any(c in "123456789" for c in text):
        return text[1:]
    return text


#: The same formatter under its earlier name.
format_metric = format_figure


def figure_rows(
    figures: dict[str, Any], table: dict[str, tuple[str, str]] | None = None
) -> list[tuple[str, str, str]]:
    """(label, plan, benchmark) of each figure present, in order: the plan's and the benchmark's
    figures side by side, then those comparing them (in the plan's column). With ``table``
    (``DISTRIBUTION_FIGURES``), the figures of that table alone, side by side."""
    bench = any(k.startswith(BENCHMARK) for k in figures)
    rows = []
    for name, (label, _) in (FIGURES if table is None else table).items():
        if name in figures:
            other = BENCHMARK + name
            rows.append(
                (
                    label,
                    format_figure(name, figures[name]),
                    format_figure(other, figures.get(other)) if bench else "",
                )
            )
    if table is not None:
        return rows
    for name, (label, _) in RELATIVE_FIGURES.items():
        if name in figures:
            rows.append((label, format_figure(name, figures[name]), ""))
    return rows


def figures_table(figures: dict[str, Any]) -> pd.DataFrame:
    """The figures as text, one row per figure (by name), columns plan and benchmark."""
    names = [n for n in (*FIGURES, *RELATIVE_FIGURES) if n in figures]
    rows = figure_rows(figures)
    table = pd.DataFrame(
        [(label, plan, bench) for label, plan, bench in rows],
        index=pd.Index(names, name="figure"),
        columns=["label", "plan", "benchmark"],
    )
    return table


def format_metrics(figures: dict[str, Any]) -> str:
    """The figures present in ``figures`` for the terminal: plan beside benchmark."""
    bench = any(k.startswith(BENCHMARK) for k in figures)
    head = f"{'Performance':<38}{'plan':>12}" + (f"{'benchmark':>12}" if bench else "")
    lines = [head]
    for label, plan, other in figure_rows(figures):
        line = f"  {label:<36}{plan:>12}" + (f"{other:>12}" if bench else "")
        lines.append(line.rstrip())
    if figures.get("risk_free"):
        rate = format_figure("risk_free", figures["risk_free"])
        lines.append(
            f"  (Sharpe and Sortino ratios above a risk-free rate of {rate} a year)"
        )
    return "\n".join(lines)


def yearly_returns(
    returns: pd.Series, benchmark_returns: pd.Series | None = None
) -> pd.DataFrame:
    """Compounded return per calendar year (empyrical): columns plan and, with one, benchmark."""
    plan = returns.astype("float64")
    by_year = compounded(plan, monthly=False) if len(plan) else None
    if by_year is None:
        table = pd.DataFrame({"plan": empyrical.aggregate_returns(plan, "yearly")})
    else:
        table = pd.DataFrame({"plan": by_year[2]}, index=by_year[0])
    if benchmark_returns is not None:
        bench = benchmark_returns.reindex(returns.index).fillna(0.0)
        if by_year is None:
            table["benchmark"] = empyrical.aggregate_returns(bench, "yearly")
        else:
            table["benchmark"] = _aggregated(bench, monthly=False)
    table.index = pd.Index([int(y) for y in table.index], name="year")
    return table


#: Columns of the worst drawdowns table.
DRAWDOWN_COLUMNS = ["peak", "valley", "recovery", "depth", "days"]


def worst_drawdowns(returns: pd.Series, top: int = 5) -> pd.DataFrame:
    """The ``top`` deepest drawdowns, deepest first: the day of the peak before it (the day
    before the first day under water), the valley, the day it was made up (NaT while it is
    not), the depth (a positive fraction) and its length in trading days, from the peak to the
    recovery or to the last day."""
    under = drawdown(returns)
    values = under.to_numpy()
    index = pd.DatetimeIndex(under.index)
    rows = []
    i, n = 0, len(values)
    while i < n:
        if values[i] <= 0:
            i += 1
            continue
        start = i
        while i < n and values[i] > 0:
            i += 1
        valley = start + int(values[start:i].argmax())
        recovered = i < n
        rows.append(
            {
                "peak": index[start - 1] if start > 0 else pd.NaT,
                "valley": index[valley],
                "recovery": index[i] if recovered else pd.NaT,
                "depth": float(values[valley]),
                # from the peak to the day it is back at the peak, as max_drawdown_days counts
                "days": i - start + (1 if recovered else 0),
            }
        )
    table = pd.DataFrame(rows, columns=DRAWDOWN_COLUMNS)
    table = table.sort_values("depth", ascending=False, kind="stable").head(top)
    for column in ("peak", "valley", "recovery"):
        table[column] = pd.to_datetime(table[column])
    table["days"] = table["days"].astype("int64")
    table["depth"] = table["depth"].astype("float64")
    return table.reset_index(drop=True)


#: Trading days of the rolling window of the report's rolling chart (about half a year).
ROLLING_DAYS = 126


def rolling_figures(
    returns: pd.Series,
    periods_per_year: float = DEFAULT_PERIODS,
    window: int = ROLLING_DAYS,
) -> pd.DataFrame:
    """Annual volatility and Sharpe ratio over the trailing ``window`` days (empyrical), from
    the first day with a full window."""
    r = returns.astype("float64")
    ann = float(periods_per_year)
    if len(r) < window:
        return pd.DataFrame(
            {"volatility": [], "sharpe_ratio": []},
            index=pd.DatetimeIndex([], name=r.index.name),
            dtype="float64",
        )
    vol = empyrical.roll_annual_volatility(r, window, annualization=ann)
    sharpe = empyrical.roll_sharpe_ratio(r, window, annualization=ann)
    return pd.DataFrame({"volatility": vol, "sharpe_ratio": sharpe}).dropna(how="all")


def rolling_beta(
    returns: pd.Series, benchmark_returns: pd.Series, window: int = ROLLING_DAYS
) -> pd.Series:
    """Beta against the benchmark over the trailing ``window`` days (empyrical), from the
    first day with a full window."""
    r = returns.astype("float64")
    b = benchmark_returns.reindex(r.index).astype("float64").fillna(0.0)
    if len(r) < window:
        return pd.Series([], index=pd.DatetimeIndex([]), dtype="float64", name="beta")
    beta = pd.Series(
        np.asarray(empyrical.roll_beta(r, b, window), dtype="float64").ravel(),
        index=r.index[window - 1 :],
        name="beta",
    )
    return beta


def growth_of_one(returns: pd.Series) -> pd.Series:
    """What 1 held from before the first day is worth at each day's close."""
    growth = (1.0 + returns.astype("float64").fillna(0.0)).cumprod()
    growth.name = "growth"
    return growth


def turnover(trades: pd.DataFrame, daily: pd.DataFrame) -> pd.DataFrame:
    """Money traded per calendar year: bought, sold, the average total value, and turnover =
    the smaller of bought and sold over the average value (money paid in and bought with, or
    taken out, is not turnover)."""
    days = pd.DatetimeIndex(daily.index)
    average = daily["total_value"].groupby(days.year).mean()
    if len(trades):
        when = pd.DatetimeIndex(pd.to_datetime(trades["datetime"])).year
        value = trades["price"].astype("float64") * trades["quantity"].astype("float64")
        side = trades["side"].astype(str)
        bought = value.where(side == "BUY", 0.0).groupby(when).sum()
        sold = value.where(side == "SELL", 0.0).groupby(when).sum()
    else:
        bought = sold = pd.Series(dtype="float64")
    table = pd.DataFrame({"bought": bought, "sold": sold}).reindex(average.index)
    table = table.fillna(0.0)
    table["average_value"] = average
    table["turnover"] = (
        table[["bought", "sold"]].min(axis=1)
        / table["average_value"].replace(0.0, np.nan)
    ).fillna(0.0)
    table.index = pd.Index([int(y) for y in table.index], name="year")
    return table


def fund_pnl(funds: pd.DataFrame) -> pd.DataFrame:
    """Per fund: total P&L = realised + unrealised gain + dividends paid + dividends owed (declared,
    counted from the ex date as the value counts them); biggest first. (A table saved before
    dividends owed were kept has no such column: its dividends are those paid.)

    The fees are in the realised and unrealised gains already (a subscription's fee is part of
    what its units cost, a redemption's comes off its cash): they are shown beside, not taken
    off twice.
    """
    table = funds.copy()
    table["total_pnl"] = (
        table["realized_gain"] + table["unrealized_gain"] + table["dividends"]
    )
    if "dividends_owed" in table:
        table["total_pnl"] += table["dividends_owed"]
    return table.sort_values("total_pnl", ascending=False, kind="stable").reset_index(
        drop=True
    )


def fees_by_side(trades: pd.DataFrame) -> pd.Series:
    """Fees paid on subscriptions and on redemptions."""
    fees = {"subscription": 0.0, "redemption": 0.0}
    if len(trades):
        side = trades["side"].astype(str)
        cost = trades["transaction_cost"].astype("float64")
        fees["subscription"] = float(cost[side == "BUY"].sum())
        fees["redemption"] = float(cost[side == "SELL"].sum())
    return pd.Series(fees, name="fee", dtype="float64")
