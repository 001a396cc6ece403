"""The tear sheet of a run: figures, tables, a benchmark, and the files of the report.

``build_tear_sheet`` gathers what the report shows; ``write_report`` writes ``positions.csv``,
``funds.csv``, ``monthly_returns.csv``, the charts and one self-contained ``report.html``
(charts embedded) into a directory, beside the run's other files.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import pandas as pd

from quorvex.run import metrics
from quorvex.run.decisions import decisions_frame

#: Days of net values read before the run's first day, so a benchmark has a value on it.
_BENCHMARK_LEAD = pd.Timedelta(days=31)
_PERIODS = float(metrics.DEFAULT_PERIODS)


@dataclass
class TearSheet:
    daily: pd.DataFrame
    returns: pd.Series
    metrics: dict[str, float]
    monthly: pd.DataFrame
    positions: pd.DataFrame
    funds: pd.DataFrame
    summary: dict[str, Any]
    benchmark_id: str | None = None
    #: the benchmark's price per run day, and what the run's cash would be worth held in it
    benchmark_price: pd.Series | None = None
    benchmark_value: pd.Series | None = None
    benchmark_returns: pd.Series | None = None
    #: trading days per year of the run's calendar (the annualisation)
    periods: float = _PERIODS
    #: what the mods did not place or still owed, and why
    decisions: pd.DataFrame = field(default_factory=pd.DataFrame, repr=False)
    charts: dict[str, bytes] = field(default_factory=dict, repr=False)


def periods_per_year(calendar: pd.DatetimeIndex) -> float:
    """Trading days per year of a calendar (the run's annualisation), 252 for a short one."""
    if len(calendar) < 2:
        return float(metrics.DEFAULT_PERIODS)
    years = (calendar[-1] - calendar[0]).days / 365.25
    return (
        float(len(calendar) / years)
        if years >= 0.05
        else float(metrics.DEFAULT_PERIODS)
    )


def load_benchmark(
    benchmark_id: str, days: pd.DatetimeIndex, env: Any, from_store: bool
) -> pd.Series:
    """The benchmark's price on each run day (the last one known carried forward).

    From the data store: the fund's (or index series') adjusted net value when it has one on
    every day it publishes, else its unit net value. Without a store: the close of the
    instrument's day bars.
    """
    start, end = days[0], days[-1]
    series = None
    if from_store:
        import lumerac

        nav = lumerac.fund.get_nav(str(benchmark_id), start - _BENCHMARK_LEAD, end)
        if nav is not None and len(nav):
            adjusted = nav["adjusted_net_value"]
            series = adjusted if adjusted.notna().all() else nav["unit_net_value"]
    elif env.data_proxy.instruments(benchmark_id) is not None:
        bars = env.data_proxy.history_bars(benchmark_id, 100_000, "1d", None, end)
        if bars is not None and len(bars):
            stamps = pd.to_datetime(
                (bars["datetime"] // 1_000_000).astype(str), format="%Y%m%d"
            )
            series = pd.Series(bars["close"], index=pd.DatetimeIndex(stamps))
    if series is not None:
        series = series.dropna()
        series = series[series > 0]
    if series is None or series.empty or series.index[0] > end:
        raise ValueError(
            f"benchmark {benchmark_id!r}: no prices from {start:%Y-%m-%d} to {end:%Y-%m-%d}"
            + (" in the data store" if from_store else "")
        )
    series.index = pd.DatetimeIndex(series.index).normalize()
    union = series.index.union(days)
    price = series.reindex(union).ffill().reindex(days).bfill()
    price.name = str(benchmark_id)
    return price


def build_tear_sheet(
    daily: pd.DataFrame,
    summary: dict[str, Any],
    positions: pd.DataFrame,
    funds: pd.DataFrame,
    periods: float = metrics.DEFAULT_PERIODS,
    benchmark_id: str | None = None,
    benchmark_price: pd.Series | None = None,
    decisions: pd.DataFrame | None = None,
) -> TearSheet:
    returns = metrics.daily_returns(daily["unit_value"])
    bench_returns = metrics.benchmark_returns(benchmark_price, daily.index)
    bench_value = (
        None
        if benchmark_price is None
        else metrics.benchmark_value(daily["cash_in"], benchmark_price)
    )
    figures = metrics.run_figures(daily, benchmark_price, periods)
    return TearSheet(
        daily=daily,
        returns=returns,
        metrics=figures,
        monthly=metrics.monthly_returns(returns),
        positions=positions,
        funds=funds,
        summary=summary,
        benchmark_id=benchmark_id,
        benchmark_price=benchmark_price,
        benchmark_value=bench_value,
        benchmark_returns=bench_returns,
        periods=periods,
        decisions=decisions_frame([]) if decisions is None else decisions,
    )


def allocation(sheet: TearSheet) -> pd.DataFrame:
    """Value held per fund type each day, and the cash (columns), by date (rows)."""
    positions = sheet.positions
    if len(positions):
        table = positions.pivot_table(
            index="date", columns="fund_type", values="market_value", aggfunc="sum"
        )
    else:
        table = pd.DataFrame(index=pd.DatetimeIndex([], name="date"))
    table = table.reindex(pd.DatetimeIndex(sheet.daily.index)).fillna(0.0)
    table["Cash"] = sheet.daily["cash"].to_numpy()
    table.columns.name = None
    return table


def write_report(directory: Path, sheet: TearSheet) -> Path:
    """positions.csv, funds.csv, monthly_returns.csv, the chart PNGs and report.html; its path."""
    from quorvex.run import charts, html

    directory.mkdir(parents=True, exist_ok=True)
    positions = sheet.positions.copy()
    if len(positions):
        positions["date"] = pd.to_datetime(positions["date"]).dt.strftime("%Y-%m-%d")
    positions.to_csv(directory / "positions.csv", index=False)
    sheet.funds.to_csv(directory / "funds.csv", index=False)
    sheet.monthly.to_csv(directory / "monthly_returns.csv")
    sheet.charts = charts.render_all(sheet, allocation(sheet))
    for name, png in sheet.charts.items():
        (directory / f"{name}.png").write_bytes(png)
    page = directory / "report.html"
    page.write_text(html.render(sheet), encoding="utf-8")
    return page


def metric_rows(sheet: TearSheet) -> list[tuple[str, str, str]]:
    """(label, plan, benchmark) of each figure the report shows, in order."""
    return metrics.figure_rows(sheet.metrics)
