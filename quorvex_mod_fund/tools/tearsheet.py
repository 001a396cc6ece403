"""The tear sheet of a run: figures, tables, a benchmark, and the files of the report.

``build_tear_sheet`` gathers what the report shows; ``write_report`` writes ``positions.csv``,
``funds.csv``, ``monthly_returns.csv``, the charts and one self-contained ``report.html``
(charts embedded) into a directory, beside the run's other files.
"""

from __future__ import annotations

import os
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import pandas as pd

from quorvex_mod_fund.tools import metrics
from quorvex_mod_fund.tools.decisions import DEFAULT_STALE_DAYS, decisions_frame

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
    #: the run's trades (turnover, fees by side); redemption fees by holding band
    trades: pd.DataFrame = field(default_factory=pd.DataFrame, repr=False)
    redemption_fees: pd.Series = field(
        default_factory=lambda: pd.Series(dtype="float64", name="fee"), repr=False
    )
    charts: dict[str, bytes] = field(default_factory=dict, repr=False)
    #: further tables of the report, by title (a walk-forward's parameters per window)
    tables: dict[str, pd.DataFrame] = field(default_factory=dict, repr=False)
    #: the annual risk-free rate of the Sharpe and Sortino ratios
    risk_free: float = 0.0
    #: the share of the total value held at stale prices each day (None: not followed), and
    #: the trading days without a net value after which a price is stale
    stale_share: pd.Series | None = field(default=None, repr=False)
    stale_days: int = DEFAULT_STALE_DAYS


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
    trades: pd.DataFrame | None = None,
    redemption_fees: pd.Series | None = None,
    risk_free: float = 0.0,
    stale_share: pd.Series | None = None,
    stale_days: int = DEFAULT_STALE_DAYS,
) -> TearSheet:
    returns = metrics.daily_returns(daily["unit_value"])
    if benchmark_price is not None:  # on the run's days, under the daily record's index
        benchmark_price = benchmark_price.reindex(daily.index).ffill().bfill()
    bench_returns = metrics.benchmark_returns(benchmark_price, daily.index)
    bench_value = (
        None
        if benchmark_price is None
        else metrics.benchmark_value(daily["cash_in"], benchmark_price)
    )
    figures = metrics.run_figures(daily, benchmark_price, periods, risk_free)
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
        trades=pd.DataFrame() if trades is None else trades,
        redemption_fees=pd.Series(dtype="float64", name="fee")
        if redemption_fees is None
        else redemption_fees,
        risk_free=float(risk_free),
        stale_share=stale_share,
        stale_days=int(stale_days),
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


#: Funds shown on their own in the allocation by fund; the rest are "Others".
LARGEST_FUNDS = 10


def fund_allocation(sheet: TearSheet, largest: int = LARGEST_FUNDS) -> pd.DataFrame:
    """Value held per fund each day: the ``largest`` funds by average value (columns by id;
    ``fund_names`` gives their names), the others together, and the cash."""
    positions = sheet.positions
    days = pd.DatetimeIndex(sheet.daily.index)
    if len(positions):
        table = positions.pivot_table(
            index="date", columns="order_book_id", values="market_value", aggfunc="sum"
        )
        table = table.reindex(days).fillna(0.0)
    else:
        table = pd.DataFrame(index=days)
    order = table.mean().sort_values(ascending=False, kind="stable").index
    kept = list(order[:largest])
    shown = table[kept].rename(columns=str)
    if len(order) > largest:
        shown["Others"] = table[list(order[largest:])].sum(axis=1)
    shown["Cash"] = sheet.daily["cash"].to_numpy()
    shown.columns.name = None
    return shown


def fund_names(sheet: TearSheet) -> dict[str, str]:
    """Each fund's name by id, from the money per fund (the id where it has none)."""
    funds = sheet.funds
    if len(funds) == 0 or "symbol" not in funds:
        return {}
    return {
        str(oid): str(name) if isinstance(name, str) and name else str(oid)
        for oid, name in zip(funds["order_book_id"], funds["symbol"], strict=True)
    }


def write_report(directory: Path, sheet: TearSheet) -> Path:
    """positions.csv, funds.csv, monthly_returns.csv, the chart PNGs and report.html; its path."""
    from quorvex_mod_fund.tools import charts, html

    directory.mkdir(parents=True, exist_ok=True)
    positions = sheet.positions.copy()
    if len(positions):
        positions["date"] = pd.to_datetime(positions["date"]).dt.strftime("%Y-%m-%d")
    positions.to_csv(directory / "positions.csv", index=False)
    metrics.fund_pnl(sheet.funds).to_csv(directory / "funds.csv", index=False)
    sheet.monthly.to_csv(directory / "monthly_returns.csv")
    sheet.charts = charts.render_all(sheet, allocation(sheet), fund_allocation(sheet))
    for name, png in sheet.charts.items():
        (directory / f"{name}.png").write_bytes(png)
    page = directory / "report.html"
    page.write_text(html.render(sheet), encoding="utf-8")
    return page


def metric_rows(sheet: TearSheet) -> list[tuple[str, str, str]]:
    """(label, plan, benchmark) of each figure the report shows, in order."""
    return metrics.figure_rows(sheet.metrics)


def holding_weights(sheet: TearSheet) -> pd.DataFrame:
    """Each fund's share of the total value at each day's close: days x funds, 0 when not held."""
    positions = sheet.positions
    days = pd.DatetimeIndex(sheet.daily.index, name="date")
    if len(positions):
        values = positions.pivot_table(
            index="date", columns="order_book_id", values="market_value", aggfunc="sum"
        )
        values = values.reindex(days).fillna(0.0)
    else:
        values = pd.DataFrame(index=days, dtype="float64")
    total = sheet.daily["total_value"].to_numpy()
    weights = values.div(
        pd.Series(total, index=days).replace(0.0, float("nan")), axis=0
    )
    weights = weights.fillna(0.0)
    weights.columns = pd.Index([str(c) for c in weights.columns], name="order_book_id")
    return weights


def save_result(
    directory: Path, sheet: TearSheet, trades: pd.DataFrame, orders: pd.DataFrame
) -> None:
    """The run's tables and figures into ``directory`` (``saved.write_tables``)."""
    from quorvex_mod_fund.tools import saved

    tables = {
        "daily": sheet.daily,
        "trades": trades,
        "orders": orders,
        "positions": sheet.positions,
        "funds": sheet.funds,
        "decisions": sheet.decisions,
        "monthly_returns": sheet.monthly,
        "redemption_fees": sheet.redemption_fees.to_frame(),
    }
    if sheet.benchmark_price is not None:
        tables["benchmark"] = pd.DataFrame(
            {
                "price": sheet.benchmark_price,
                "value": sheet.benchmark_value,
                "return": sheet.benchmark_returns,
            }
        )
    if sheet.stale_share is not None:
        tables["stale"] = sheet.stale_share.to_frame()
    meta = {
        "benchmark_id": sheet.benchmark_id,
        "periods": sheet.periods,
        "metrics": list(sheet.metrics),
        "risk_free": sheet.risk_free,
        "stale_days": sheet.stale_days,
    }
    saved.write_tables(directory, tables, sheet.summary, meta)


def load_tables(
    path: str | os.PathLike[str],
) -> tuple[TearSheet, pd.DataFrame, pd.DataFrame]:
    """(tear sheet, trades, orders) of a folder written by ``save_result``."""
    from quorvex_mod_fund.tools import saved

    tables, summary, meta = saved.read_tables(path)
    daily = tables["daily"]
    bench = tables.get("benchmark")
    sheet = TearSheet(
        daily=daily,
        returns=metrics.daily_returns(daily["unit_value"]),
        metrics={k: summary[k] for k in meta["metrics"] if k in summary},
        monthly=tables["monthly_returns"],
        positions=tables["positions"],
        funds=tables["funds"],
        summary=summary,
        benchmark_id=meta.get("benchmark_id"),
        benchmark_price=None
        if bench is None
        else bench["price"].rename(str(meta.get("benchmark_id"))),
        benchmark_value=None
        if bench is None
        else bench["value"].rename("benchmark_value"),
        benchmark_returns=None
        if bench is None
        else bench["return"].rename("benchmark_return"),
        periods=float(meta.get("periods") or _PERIODS),
        decisions=tables["decisions"],
        trades=tables["trades"],
        redemption_fees=tables["redemption_fees"]["fee"],
        risk_free=float(meta.get("risk_free") or 0.0),
        stale_share=tables["stale"]["stale_share"] if "stale" in tables else None,
        stale_days=int(meta.get("stale_days") or DEFAULT_STALE_DAYS),
    )
    return sheet, tables["trades"], tables["orders"]
