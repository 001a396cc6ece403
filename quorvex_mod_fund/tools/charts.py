"""The report's charts, drawn with matplotlib's Agg canvas (no display needed) as PNG bytes."""

from __future__ import annotations

import io
from collections.abc import Callable
from typing import TYPE_CHECKING, Any

import numpy as np
import pandas as pd
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.dates import AutoDateLocator, ConciseDateFormatter
from matplotlib.figure import Figure
from matplotlib.ticker import FuncFormatter, PercentFormatter

from quorvex_mod_fund.tools.metrics import MONTHS

if TYPE_CHECKING:
    from matplotlib.axes import Axes

    from quorvex_mod_fund.tools.tearsheet import TearSheet


def _figure(height: float = 4.0) -> Figure:
    fig = Figure(figsize=(10, height), dpi=100)
    FigureCanvasAgg(fig)
    return fig


def _dates(ax: Axes) -> None:
    locator = AutoDateLocator()
    ax.xaxis.set_major_locator(locator)
    ax.xaxis.set_major_formatter(ConciseDateFormatter(locator))
    ax.grid(True, alpha=0.3)


def _png(fig: Figure) -> bytes:
    fig.tight_layout()
    buffer = io.BytesIO()
    fig.savefig(buffer, format="png")
    return buffer.getvalue()


def draw_value(ax: Axes, sheet: TearSheet) -> None:
    """Total value against the cash paid in and, with a benchmark, that cash held in it."""
    daily = sheet.daily
    dates = pd.to_datetime(daily.index)
    ax.plot(
        dates,
        daily["total_value"],
        label="Total value",
        color="tab:blue",
        linewidth=1.6,
    )
    ax.step(
        dates,
        daily["cash_in"],
        where="post",
        label="Cash paid in",
        color="tab:gray",
        linestyle="--",
        linewidth=1.3,
    )
    if sheet.benchmark_value is not None:
        ax.plot(
            dates,
            sheet.benchmark_value.to_numpy(),
            label=f"Same cash in benchmark {sheet.benchmark_id}",
            color="tab:orange",
            linewidth=1.2,
        )
    ax.set_title(
        "Value against cash paid in" + (" and benchmark" if sheet.benchmark_id else "")
    )
    ax.yaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:,.0f}"))
    ax.legend(loc="upper left")
    _dates(ax)


def draw_drawdown(ax: Axes, sheet: TearSheet) -> None:
    from quorvex_mod_fund.tools.metrics import drawdown

    under = -drawdown(sheet.returns)
    dates = pd.to_datetime(under.index)
    ax.fill_between(
        dates, under.to_numpy(), 0.0, color="tab:red", alpha=0.35, linewidth=0
    )
    ax.plot(dates, under.to_numpy(), color="tab:red", linewidth=0.8)
    ax.set_title("Drawdown (time-weighted)")
    ax.yaxis.set_major_formatter(PercentFormatter(1.0))
    _dates(ax)


def draw_rolling(ax: Axes, sheet: TearSheet) -> None:
    """Trailing 126-day volatility (left axis) and Sharpe ratio (right axis)."""
    from quorvex_mod_fund.tools.metrics import ROLLING_DAYS, rolling_figures

    rolling = rolling_figures(sheet.returns, sheet.periods)
    dates = pd.to_datetime(rolling.index)
    ax.plot(
        dates,
        rolling["volatility"],
        color="tab:purple",
        linewidth=1.2,
        label="Volatility",
    )
    ax.yaxis.set_major_formatter(PercentFormatter(1.0))
    ax.set_ylabel("volatility (annual)")
    right = ax.twinx()
    right.plot(
        dates,
        rolling["sharpe_ratio"],
        color="tab:green",
        linewidth=1.0,
        label="Sharpe ratio",
    )
    right.axhline(0.0, color="tab:green", linewidth=0.6, alpha=0.5)
    right.set_ylabel("Sharpe ratio")
    lines = ax.get_lines() + right.get_lines()[:1]
    ax.legend(lines, [str(line.get_label()) for line in lines], loc="upper left")
    ax.set_title(f"Rolling {ROLLING_DAYS}-day volatility and Sharpe ratio")
    _dates(ax)


def _shares(table: pd.DataFrame) -> pd.DataFrame:
    total = table.sum(axis=1).replace(0.0, np.nan)
    return table.div(total, axis=0).fillna(0.0)


def _stack(ax: Axes, table: pd.DataFrame, title: str) -> None:
    shares = _shares(table)
    dates = pd.to_datetime(shares.index)
    ax.stackplot(dates, shares.T.to_numpy(), labels=list(shares.columns), alpha=0.85)
    ax.set_ylim(0, 1)
    ax.set_title(title)
    ax.yaxis.set_major_formatter(PercentFormatter(1.0))
    ax.legend(loc="upper left", fontsize="x-small", ncols=2)
    _dates(ax)


def draw_allocations(
    by_fund: Axes, by_type: Axes, funds: pd.DataFrame, types: pd.DataFrame
) -> None:
    """Allocation by fund (the ten largest, the others together) beside allocation by type."""
    _stack(by_fund, funds, "Allocation by fund")
    _stack(by_type, types, "Allocation by fund type")


def draw_monthly(ax: Axes, monthly: pd.DataFrame) -> None:
    values = monthly[list(range(1, 13))].to_numpy(dtype="float64")
    limit = np.nanmax(np.abs(values)) if np.isfinite(values).any() else 0.01
    ax.imshow(values, cmap="RdYlGn", vmin=-limit, vmax=limit, aspect="auto")
    ax.set_xticks(range(12), MONTHS)
    ax.set_yticks(range(len(monthly.index)), [str(y) for y in monthly.index])
    for (row, col), value in np.ndenumerate(values):
        if np.isfinite(value):
            ax.text(col, row, f"{value:.1%}", ha="center", va="center", fontsize=7)
    ax.set_title("Monthly returns")


def render_all(
    sheet: TearSheet, allocation: pd.DataFrame, by_fund: pd.DataFrame | None = None
) -> dict[str, bytes]:
    """PNG bytes of each chart, by name."""
    charts = {}
    panels: tuple[tuple[str, Callable[[Axes], None], float], ...] = (
        ("value", lambda ax: draw_value(ax, sheet), 4.5),
        ("drawdown", lambda ax: draw_drawdown(ax, sheet), 3.0),
        ("rolling", lambda ax: draw_rolling(ax, sheet), 3.0),
        (
            "monthly_returns",
            lambda ax: draw_monthly(ax, sheet.monthly),
            1.2 + 0.35 * len(sheet.monthly),
        ),
    )
    for name, draw, height in panels:
        fig = _figure(height)
        draw(fig.add_subplot())
        charts[name] = _png(fig)
    fig = _figure(3.8)
    left, right = fig.subplots(1, 2)
    draw_allocations(
        left, right, allocation if by_fund is None else by_fund, allocation
    )
    charts["allocation"] = _png(fig)
    return charts


def overview(sheet: TearSheet) -> Figure:
    """Value and drawdown in one figure, for a notebook."""
    fig = Figure(figsize=(10, 6), dpi=100)
    top, bottom = fig.subplots(2, 1, sharex=True, height_ratios=[2, 1])
    draw_value(top, sheet)
    draw_drawdown(bottom, sheet)
    fig.tight_layout()
    return fig


#: Panels of a small multiple of heatmaps at most; beyond, a parallel-coordinates chart.
MAX_PANELS = 12


def text_colour(rgba: tuple[float, ...]) -> str:
    """Black on a light cell, white on a dark one (by the cell colour's relative luminance)."""

    def linear(c: float) -> float:
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4

    r, g, b = (linear(float(c)) for c in rgba[:3])
    return "black" if 0.2126 * r + 0.7152 * g + 0.0722 * b > 0.179 else "white"


def _grid(table: pd.DataFrame, names: list[str], metric: str) -> pd.DataFrame:
    grid = table.pivot_table(
        index=names[0], columns=names[1], values=metric, aggfunc="first", dropna=False
    )
    return grid.reindex(
        index=pd.unique(table[names[0]]), columns=pd.unique(table[names[1]])
    )


def _draw_heatmap(
    ax: Axes, grid: pd.DataFrame, names: list[str], limits: tuple[float, float]
) -> Any:
    from matplotlib import colormaps
    from matplotlib.colors import Normalize

    values = grid.to_numpy(dtype="float64")
    norm = Normalize(*limits)
    cmap = colormaps["viridis"]
    image = ax.imshow(values, cmap=cmap, norm=norm, aspect="auto")
    ax.set_xticks(range(len(grid.columns)), [str(c) for c in grid.columns])
    ax.set_yticks(range(len(grid.index)), [str(i) for i in grid.index])
    ax.set_xlabel(names[1])
    ax.set_ylabel(names[0])
    for (row, col), value in np.ndenumerate(values):
        failed = not np.isfinite(value)
        ax.text(
            col,
            row,
            "failed" if failed else f"{value:.3g}",
            ha="center",
            va="center",
            fontsize=8,
            color="black" if failed else text_colour(cmap(norm(value))),
        )
    return image


def _limits(values: pd.Series) -> tuple[float, float]:
    finite = pd.to_numeric(values, errors="coerce").dropna()
    finite = finite[np.isfinite(finite)]
    if finite.empty:
        return 0.0, 1.0
    low, high = float(finite.min()), float(finite.max())
    return (low, high) if high > low else (low - 0.5, high + 0.5)


def sweep_heatmap(table: pd.DataFrame, names: list[str], metric: str) -> bytes:
    """``metric`` of a two-parameter sweep: the first parameter down, the second across."""
    grid = _grid(table, names, metric)
    fig = _figure(1.5 + 0.45 * len(grid.index))
    ax = fig.add_subplot()
    image = _draw_heatmap(ax, grid, names, _limits(table[metric]))
    fig.colorbar(image, ax=ax, label=metric)
    ax.set_title(f"{metric} by {names[0]} and {names[1]}")
    return _png(fig)


def sweep_parameters(table: pd.DataFrame, names: list[str], metric: str) -> bytes:
    """``metric`` of a sweep of three parameters or more: a heatmap of the first two per value
    of the others (up to MAX_PANELS of them), else a parallel-coordinates chart."""
    rest = names[2:]
    panels = list(table[rest].drop_duplicates().itertuples(index=False, name=None))
    if len(panels) <= MAX_PANELS:
        columns = min(len(panels), 3)
        rows = -(-len(panels) // columns)
        grid0 = _grid(table, names[:2], metric)
        height = rows * (1.2 + 0.45 * len(grid0.index))
        fig = _figure(height + 0.6)
        fig.set_layout_engine("constrained")
        axes = fig.subplots(rows, columns, squeeze=False)
        limits = _limits(table[metric])
        image = None
        for ax, values in zip(axes.flat, panels, strict=False):
            mask = (table[rest] == pd.Series(values, index=rest)).all(axis=1)
            image = _draw_heatmap(
                ax, _grid(table[mask], names[:2], metric), names[:2], limits
            )
            ax.set_title(
                ", ".join(f"{n}={v}" for n, v in zip(rest, values, strict=True)),
                fontsize=9,
            )
        for ax in axes.flat[len(panels) :]:
            ax.set_visible(False)
        if image is not None:
            fig.colorbar(image, ax=axes.ravel().tolist(), label=metric)
        fig.suptitle(f"{metric} by {', '.join(names)}")
        buffer = io.BytesIO()
        fig.savefig(buffer, format="png")
        return buffer.getvalue()
    return _parallel_coordinates(table, names, metric)


def _parallel_coordinates(table: pd.DataFrame, names: list[str], metric: str) -> bytes:
    """One line per combination across an axis per parameter and one for ``metric``,
    coloured by ``metric``; failed combinations are left out. Each axis runs from its
    lowest value (or first, for text) at the bottom to its highest (or last) at the top."""
    from matplotlib import colormaps
    from matplotlib.cm import ScalarMappable
    from matplotlib.colors import Normalize

    axes_names = [*names, metric]
    ran = table[pd.to_numeric(table[metric], errors="coerce").notna()]
    positions = {}
    ends: dict[str, tuple[str, str]] = {}
    for name in axes_names:
        column = ran[name]
        numeric = pd.to_numeric(column, errors="coerce")
        if (
            numeric.notna().all()
            and column.map(lambda v: not isinstance(v, bool)).all()
        ):
            low, high = float(numeric.min()), float(numeric.max())
            positions[name] = (
                (numeric - low) / (high - low) if high > low else numeric * 0 + 0.5
            )
            ends[name] = (f"{low:.3g}", f"{high:.3g}")
        else:
            values = list(pd.unique(table[name]))
            order = {v: i for i, v in enumerate(values)}
            span = max(len(order) - 1, 1)
            positions[name] = column.map(lambda v, o=order, s=span: o[v] / s)
            ends[name] = (str(values[0]), str(values[-1]))
    fig = _figure(4.5)
    ax = fig.add_subplot()
    norm = Normalize(*_limits(ran[metric]))
    cmap = colormaps["viridis"]
    x = np.arange(len(axes_names))
    for i in range(len(ran)):
        ys = [float(positions[n].iloc[i]) for n in axes_names]
        ax.plot(x, ys, color=cmap(norm(float(ran[metric].iloc[i]))), alpha=0.7)
    ax.set_xticks(x, axes_names)
    ax.set_yticks([])
    ax.set_ylim(-0.1, 1.1)
    for position, name in zip(x, axes_names, strict=True):
        ax.axvline(float(position), color="grey", linewidth=0.8)
        bottom, top = ends[name]
        ax.text(float(position), -0.06, bottom, ha="center", va="center", fontsize=8)
        ax.text(float(position), 1.06, top, ha="center", va="center", fontsize=8)
    fig.colorbar(ScalarMappable(norm=norm, cmap=cmap), ax=ax, label=metric)
    ax.set_title(f"{metric} by {', '.join(names)} (one line per combination)")
    return _png(fig)


def compare_charts(names: list[str], results: list[Any]) -> dict[str, bytes]:
    """Runs side by side: growth of 1 (the unit value), total value, drawdowns."""
    from quorvex_mod_fund.tools.metrics import drawdown

    drawn = {}
    panels = (
        ("growth", lambda r: r.daily["unit_value"], "{:.2f}"),
        ("value", lambda r: r.daily["total_value"], "{:,.0f}"),
        ("drawdown", lambda r: -drawdown(r.returns), None),
    )
    for name, series_of, form in panels:
        fig = _figure(3.6)
        ax = fig.add_subplot()
        for label, result in zip(names, results, strict=True):
            series = series_of(result)
            ax.plot(pd.to_datetime(series.index), series.to_numpy(), label=label)
        if form is None:
            ax.yaxis.set_major_formatter(PercentFormatter(1.0))
        else:
            ax.yaxis.set_major_formatter(
                FuncFormatter(lambda v, _, f=form: f.format(v))
            )
        ax.legend(loc="upper left", fontsize="small")
        _dates(ax)
        drawn[name] = _png(fig)
    return drawn
