"""The report's charts, drawn with matplotlib's Agg canvas (no display needed) as PNG bytes."""

from __future__ import annotations

import functools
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


def draw_growth(ax: Axes, sheet: TearSheet) -> None:
    """Growth of 1 held in the plan (its unit value) and, with one, in the benchmark."""
    from quorvex_mod_fund.tools.metrics import growth_of_one

    plan = growth_of_one(sheet.returns)
    dates = pd.to_datetime(plan.index)
    ax.plot(dates, plan.to_numpy(), label="Plan", color="tab:blue", linewidth=1.6)
    if sheet.benchmark_returns is not None:
        bench = growth_of_one(sheet.benchmark_returns.reindex(plan.index))
        ax.plot(
            dates,
            bench.to_numpy(),
            label=f"Benchmark {sheet.benchmark_id}",
            color="tab:orange",
            linewidth=1.2,
            linestyle="--",
        )
    ax.axhline(1.0, color="tab:gray", linewidth=0.6, alpha=0.6)
    ax.set_title(
        "Growth of 1 (time-weighted)"
        + (" against the benchmark" if sheet.benchmark_id else "")
    )
    ax.legend(loc="upper left")
    _dates(ax)


def draw_histogram(ax: Axes, sheet: TearSheet) -> None:
    """Daily returns in bins, the benchmark's as an outline, and the value at risk marked."""
    from quorvex_mod_fund.tools.metrics import TAIL

    r = sheet.returns.astype("float64").dropna().to_numpy()
    series = [r]
    if sheet.benchmark_returns is not None:
        series.append(sheet.benchmark_returns.astype("float64").dropna().to_numpy())
    joined = np.concatenate(series) if len(r) else np.zeros(1)
    edges = np.histogram_bin_edges(joined, bins=min(60, max(10, len(r) // 20))).tolist()
    ax.hist(r, bins=edges, color="tab:blue", alpha=0.7, label="Plan")
    if len(series) > 1:
        ax.hist(
            series[1],
            bins=edges,
            histtype="step",
            color="tab:orange",
            linewidth=1.2,
            label=f"Benchmark {sheet.benchmark_id}",
        )
    var = sheet.metrics.get("value_at_risk")
    if var is not None and np.isfinite(var):
        ax.axvline(
            -float(var),
            color="tab:red",
            linestyle=":",
            linewidth=1.2,
            label=f"Value at risk ({1 - TAIL:.0%}): a loss of {float(var):.2%}",
        )
    ax.xaxis.set_major_formatter(PercentFormatter(1.0))
    ax.set_ylabel("days")
    ax.set_title("Daily returns")
    ax.legend(loc="upper left", fontsize="small")
    ax.grid(True, alpha=0.3)


def draw_beta(ax: Axes, sheet: TearSheet) -> None:
    """Trailing 126-day beta against the benchmark."""
    from quorvex_mod_fund.tools.metrics import ROLLING_DAYS, rolling_beta

    assert sheet.benchmark_returns is not None
    beta = rolling_beta(sheet.returns, sheet.benchmark_returns)
    ax.plot(
        pd.to_datetime(beta.index), beta.to_numpy(), color="tab:brown", linewidth=1.2
    )
    ax.axhline(1.0, color="tab:gray", linewidth=0.6, alpha=0.6)
    ax.set_title(f"Rolling {ROLLING_DAYS}-day beta against {sheet.benchmark_id}")
    _dates(ax)


def draw_stale(ax: Axes, sheet: TearSheet) -> None:
    """The share of the total value held at stale prices each day."""
    assert sheet.stale_share is not None
    share = sheet.stale_share
    dates = pd.to_datetime(share.index)
    ax.fill_between(
        dates, share.to_numpy(), 0.0, color="tab:olive", alpha=0.5, linewidth=0
    )
    ax.set_ylim(0, max(0.05, float(share.max()) * 1.1))
    ax.yaxis.set_major_formatter(PercentFormatter(1.0))
    ax.set_title(
        f"Value held at prices older than {sheet.stale_days} trading days (share of the total)"
    )
    _dates(ax)


#: The cash's colour in the allocation charts (grey, apart from the palette's).
CASH_COLOUR = "#bdbdbd"
#: Colours of the allocation charts: twenty that differ (ten funds, others and cash fit).
_PALETTE = "tab20"


def distinct_colours(n: int) -> list[str]:
    """``n`` colours (as "#rrggbb"), none repeated and none grey (grey is the cash's): the
    palette's, strong shades first, then evenly spaced hues of a darker tone."""
    from matplotlib import colormaps
    from matplotlib.colors import to_hex

    listed = list(colormaps[_PALETTE].colors)  # type: ignore[attr-defined]
    palette = [to_hex(c) for c in listed[0::2] + listed[1::2]]
    chosen = [c for c in palette if len({c[1:3], c[3:5], c[5:7]}) > 1]
    k = 0
    while len(chosen) < n:
        extra = n - len(chosen) + k
        for c in colormaps["hsv"](np.linspace(0.0, 1.0, extra, endpoint=False)):
            colour = to_hex(tuple(0.7 * v for v in c[:3]))
            if colour not in chosen and len(chosen) < n:
                chosen.append(colour)
        k += 1
    return chosen[:n]


@functools.lru_cache(maxsize=1)
def legend_font() -> tuple[tuple[str, ...], frozenset[int]]:
    """Font families for legend texts and the characters they can draw: the default font,
    then a CJK font when one is installed."""
    from matplotlib import font_manager, rcParams
    from matplotlib.ft2font import FT2Font

    families = [str(rcParams["font.sans-serif"][0])]
    chars: set[int] = set()
    default = font_manager.findfont(families[0])
    chars.update(FT2Font(default).get_charmap())
    for entry in font_manager.fontManager.ttflist:
        if "CJK SC" in entry.name:
            families.append(entry.name)
            chars.update(FT2Font(entry.fname).get_charmap())
            break
    return tuple(families), frozenset(chars)


def legend_label(oid: str, name: str | None, drawable: frozenset[int]) -> str:
    """ "id name" when every character of the name can be drawn, else the id."""
    if not name or name == oid or any(ord(c) not in drawable for c in name):
        return oid
    return f"{oid} {name}"


def _shares(table: pd.DataFrame) -> pd.DataFrame:
    total = table.sum(axis=1).replace(0.0, np.nan)
    return table.div(total, axis=0).fillna(0.0)


def _stack(
    ax: Axes, table: pd.DataFrame, title: str, names: dict[str, str] | None = None
) -> None:
    shares = _shares(table)
    dates = pd.to_datetime(shares.index)
    families, drawable = legend_font()
    labels = [
        legend_label(str(c), (names or {}).get(str(c)), drawable)
        for c in shares.columns
    ]
    colours = distinct_colours(len(labels))
    if "Cash" in list(shares.columns):
        colours[list(shares.columns).index("Cash")] = CASH_COLOUR
    ax.stackplot(dates, shares.T.to_numpy(), labels=labels, colors=colours, alpha=0.85)
    ax.set_ylim(0, 1)
    ax.set_title(title)
    ax.yaxis.set_major_formatter(PercentFormatter(1.0))
    ax.legend(
        loc="upper left",
        fontsize="x-small",
        ncols=2,
        prop={"family": list(families), "size": "x-small"},
    )
    _dates(ax)


def draw_allocations(
    by_fund: Axes,
    by_type: Axes,
    funds: pd.DataFrame,
    types: pd.DataFrame,
    names: dict[str, str] | None = None,
) -> None:
    """Allocation by fund (the ten largest, the others together; labelled with their names)
    beside allocation by type."""
    _stack(by_fund, funds, "Allocation by fund", names)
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
    from quorvex_mod_fund.tools.tearsheet import fund_names

    charts = {}
    panels: list[tuple[str, Callable[[Axes], None], float]] = [
        ("value", lambda ax: draw_value(ax, sheet), 4.5),
        ("growth", lambda ax: draw_growth(ax, sheet), 3.6),
        ("drawdown", lambda ax: draw_drawdown(ax, sheet), 3.0),
        ("rolling", lambda ax: draw_rolling(ax, sheet), 3.0),
        ("histogram", lambda ax: draw_histogram(ax, sheet), 3.2),
        (
            "monthly_returns",
            lambda ax: draw_monthly(ax, sheet.monthly),
            1.2 + 0.35 * len(sheet.monthly),
        ),
    ]
    if sheet.benchmark_returns is not None:
        panels.append(("beta", lambda ax: draw_beta(ax, sheet), 3.0))
    if sheet.stale_share is not None and bool((sheet.stale_share > 0).any()):
        panels.append(("stale", lambda ax: draw_stale(ax, sheet), 2.8))
    for name, draw, height in panels:
        fig = _figure(height)
        draw(fig.add_subplot())
        charts[name] = _png(fig)
    fig = _figure(3.8)
    left, right = fig.subplots(1, 2)
    draw_allocations(
        left,
        right,
        allocation if by_fund is None else by_fund,
        allocation,
        fund_names(sheet),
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


#: Line styles and markers of runs drawn on one chart, so that equal curves stay visible.
LINE_STYLES = ("-", "--", ":", "-.")
MARKERS = ("o", "s", "^", "D", "v", "x")


def compare_figure(name: str, names: list[str], results: list[Any]) -> Figure:
    """One chart of runs side by side: "growth" (growth of 1, the unit value, with each
    distinct benchmark once), "value" (total value) or "drawdown". Each run has its own colour,
    line style and markers (spread apart from run to run), so that equal curves stay visible."""
    from quorvex_mod_fund.tools.metrics import drawdown, growth_of_one

    panels: dict[str, tuple[Callable[[Any], pd.Series], str | None]] = {
        "growth": (lambda r: r.daily["unit_value"], "{:.2f}"),
        "value": (lambda r: r.daily["total_value"], "{:,.0f}"),
        "drawdown": (lambda r: -drawdown(r.returns), None),
    }
    series_of, form = panels[name]
    fig = _figure(3.6)
    ax = fig.add_subplot()
    colours = distinct_colours(len(names))
    for i, (label, result) in enumerate(zip(names, results, strict=True)):
        series = series_of(result)
        step = max(1, len(series) // 12)
        ax.plot(
            pd.to_datetime(series.index),
            series.to_numpy(),
            label=label,
            color=colours[i],
            linestyle=LINE_STYLES[i % len(LINE_STYLES)],
            linewidth=2.2 - 0.4 * (i % 3),
            marker=MARKERS[i % len(MARKERS)],
            markevery=(i * step // len(names), step),
            markersize=6,
        )
    if name == "growth":
        drawn: list[pd.Series] = []
        for result in results:
            bench = result.benchmark_returns
            if bench is None:
                continue
            growth = growth_of_one(bench)
            if any(g.equals(growth) for g in drawn):
                continue
            drawn.append(growth)
            ax.plot(
                pd.to_datetime(growth.index),
                growth.to_numpy(),
                label=f"benchmark {result.tear_sheet.benchmark_id}",
                color=(0.35, 0.35, 0.35),
                linestyle=(0, (1, 1)),
                linewidth=1.0,
            )
    if form is None:
        ax.yaxis.set_major_formatter(PercentFormatter(1.0))
    else:
        ax.yaxis.set_major_formatter(FuncFormatter(lambda v, _, f=form: f.format(v)))
    ax.legend(loc="upper left", fontsize="small")
    _dates(ax)
    return fig


def compare_charts(names: list[str], results: list[Any]) -> dict[str, bytes]:
    """Runs side by side, as PNG bytes by name: growth of 1, total value, drawdowns."""
    return {
        name: _png(compare_figure(name, names, results))
        for name in ("growth", "value", "drawdown")
    }
