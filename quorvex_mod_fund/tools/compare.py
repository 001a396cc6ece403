"""Several runs side by side: one table of figures, the value curves, drawdowns, yearly returns.

``compare(results, names=None)`` takes finished runs (``BacktestResult``) or the folders they were
saved in; ``Comparison.report(path)`` writes one self-contained ``compare.html``.
"""

from __future__ import annotations

import base64
import os
from collections.abc import Sequence
from html import escape
from pathlib import Path
from typing import Any

import pandas as pd

from quorvex_mod_fund.tools import metrics
from quorvex_mod_fund.tools.notebook import BacktestResult, load_result
from quorvex_mod_fund.tools.outputs import (
    check_not_a_saved_run,
    check_output_dir,
    staged_output,
)


class Comparison:
    """Runs side by side, each under its name."""

    def __init__(self, results: list[BacktestResult], names: list[str]) -> None:
        self.results = results
        self.names = names

    @property
    def figures(self) -> pd.DataFrame:
        """The money (cash in, fees, profit, end value) and every performance figure (rows, by
        label) of each run (columns), as text. A benchmark's figures follow under "benchmark
        ID", once for the runs that share it over the same days and cash paid in; a run whose
        benchmark differs has its own column "<name> benchmark ID"."""
        rows = {
            name: _money_rows(result.metrics) + metrics.figure_rows(result.metrics)
            for name, result in zip(self.names, self.results, strict=True)
        }
        labels = list(dict.fromkeys(label for r in rows.values() for label, _, _ in r))
        columns: dict[str, list[str]] = {}
        benchmarks: dict[str, list[str]] = {}
        for (name, run_rows), result in zip(rows.items(), self.results, strict=True):
            by_label = {label: (plan, bench) for label, plan, bench in run_rows}
            columns[name] = [by_label.get(label, ("n/a", ""))[0] for label in labels]
            if any(bench for _, bench in by_label.values()):
                bench = [by_label.get(label, ("", ""))[1] for label in labels]
                heading = f"benchmark {result.tear_sheet.benchmark_id}"
                if heading in benchmarks and benchmarks[heading] != bench:
                    heading = f"{name} {heading}"
                benchmarks.setdefault(heading, bench)
        columns.update(benchmarks)
        return pd.DataFrame(columns, index=pd.Index(labels, name="figure"))

    @property
    def yearly_returns(self) -> pd.DataFrame:
        """Return per calendar year (rows) of each run (columns)."""
        table = pd.DataFrame(
            {
                name: metrics.yearly_returns(result.returns)["plan"]
                for name, result in zip(self.names, self.results, strict=True)
            }
        )
        table.index.name = "year"
        return table

    def charts(self) -> dict[str, bytes]:
        from quorvex_mod_fund.tools import charts

        return charts.compare_charts(self.names, self.results)

    def render(self) -> str:
        """The page as text."""
        from quorvex_mod_fund.tools.html import STYLE, table_html

        figures = self.figures
        yearly = self.yearly_returns
        sections = [
            "<h1>Runs compared: " + escape(", ".join(self.names)) + "</h1>",
            '<h2>Figures</h2><div id="figures">'
            + table_html(
                [
                    [label, *row]
                    for label, row in zip(figures.index, figures.values, strict=True)
                ],
                ["Figure", *figures.columns],
            )
            + "</div>",
        ]
        periods = [
            f"{escape(n)}: {escape(str(r.metrics['start_date']))} to "
            f"{escape(str(r.metrics['end_date']))}"
            for n, r in zip(self.names, self.results, strict=True)
        ]
        sections.append("<p>" + "; ".join(periods) + "</p>")
        titles = {
            "growth": "Growth of 1 (time-weighted)",
            "value": "Value",
            "drawdown": "Drawdowns",
        }
        for name, png in self.charts().items():
            data = base64.b64encode(png).decode("ascii")
            title = escape(titles.get(name, name))
            sections.append(
                f"<h2>{title}</h2><figure id='chart-{escape(name)}'>"
                f'<img alt="{title}" src="data:image/png;base64,{data}"></figure>'
            )
        sections.append(
            '<h2>Yearly returns</h2><div id="yearly">'
            + table_html(
                [
                    [
                        str(year),
                        *(metrics.format_figure("total_return", v) for v in row),
                    ]
                    for year, row in zip(yearly.index, yearly.values, strict=True)
                ],
                ["Year", *yearly.columns],
            )
            + "</div>"
        )
        return (
            '<!DOCTYPE html>\n<html lang="en"><head><meta charset="utf-8">'
            f"<title>Runs compared</title><style>{STYLE}</style></head><body>\n"
            + "\n".join(sections)
            + "\n</body></html>\n"
        )

    def report(self, path: str | os.PathLike[str]) -> Path:
        """Write ``compare.html`` into directory ``path``; its path. The page is built first and
        the folder replaced in one step (a reader finds the old page or the new one); a folder
        that holds a saved run is refused, as the page would replace the run's files."""
        directory = Path(path)
        check_compare_output(directory)
        page = self.render()
        with staged_output(directory) as staging:
            (staging / "compare.html").write_text(page, encoding="utf-8")
        return directory / "compare.html"

    def _repr_html_(self) -> str:
        return self.figures.to_html()

    def __repr__(self) -> str:
        return f"Comparison({', '.join(self.names)})"


def check_compare_output(directory: Path) -> None:
    """Fail before any run is read when ``directory`` cannot take ``compare.html``."""
    check_output_dir(directory)
    check_not_a_saved_run(directory, "compare")


def compare(
    results: Sequence[BacktestResult | str | os.PathLike[str]],
    names: Sequence[str] | None = None,
) -> Comparison:
    """Runs side by side. ``results``: finished runs or folders they were saved in; ``names``:
    one per run (default: a saved run's folder name, else "run 1", "run 2", ...)."""
    if isinstance(results, (str, bytes, os.PathLike, BacktestResult)):
        raise TypeError(
            "compare takes a list of runs or folders, got {!r}; put it in a list".format(
                results
            )
        )
    if isinstance(names, (str, bytes)):
        raise TypeError("compare names must be a list of names, got {!r}".format(names))
    results = list(results)
    names = None if names is None else list(names)
    if len(results) < 1:
        raise ValueError("compare needs at least one run")
    if names is not None:
        if len(names) != len(results):
            raise ValueError(f"compare got {len(results)} runs and {len(names)} names")
        for name in names:
            if not str(name).strip():
                raise ValueError(
                    "compare names must be non-empty text, got {!r}".format(name)
                )
    loaded = [r if isinstance(r, BacktestResult) else load_result(r) for r in results]
    if names is None:
        chosen = [r.name or f"run {i}" for i, r in enumerate(loaded, 1)]
    else:
        chosen = [str(name).strip() for name in names]
    return Comparison(loaded, _unique(chosen))


#: The money of each run, first in the figures table: summary key -> label.
MONEY_ROWS = {
    "cash_in": "Cash paid in",
    "fees": "Fees paid",
    "profit": "Profit",
}


def _money_rows(figures: dict[str, Any]) -> list[tuple[str, str, str]]:
    """(label, run, benchmark) of the run's money: what the benchmark's holding of the same
    cash leaves as profit beside the run's; its fees are not known (none are charged)."""
    bench = metrics.BENCHMARK + "end_value"
    rows = []
    for name, label in MONEY_ROWS.items():
        if name not in figures:
            continue
        other = ""
        if bench in figures and name == "cash_in":
            other = metrics.format_figure(name, figures[name])
        elif bench in figures and name == "profit" and "cash_in" in figures:
            other = metrics.format_figure(name, figures[bench] - figures["cash_in"])
        rows.append((label, metrics.format_figure(name, figures[name]), other))
    return rows


def _unique(names: list[str]) -> list[str]:
    """Names made distinct: a repeated one gets " (2)", " (3)", ..."""
    seen: dict[str, int] = {}
    out = []
    for name in names:
        seen[name] = seen.get(name, 0) + 1
        out.append(name if seen[name] == 1 else f"{name} ({seen[name]})")
    return out


def compare_main(args: Any) -> int:
    """``python -m quorvex_mod_fund compare DIR... [--names A,B] [--output DIR]``."""
    from quorvex_mod_fund.tools.cli import report_error

    try:
        check_compare_output(Path(args.output))
        names = None if args.names is None else args.names.split(",")
        comparison = compare(args.folders, names)
        page = comparison.report(args.output)
    except Exception as exc:
        report_error(exc)
        return 1
    with pd.option_context("display.width", 200, "display.max_columns", 20):
        print(comparison.figures.to_string())
    print(f"written to {page}")
    return 0


def add_compare_parser(commands: Any) -> None:
    parser = commands.add_parser(
        "compare", help="put saved runs (output folders) side by side in one report"
    )
    parser.add_argument("folders", nargs="+", help="output folders of runs")
    parser.add_argument(
        "--names", help="a name per run, comma-separated (default: the folder names)"
    )
    parser.add_argument(
        "--output",
        default="out/compare",
        help="directory for compare.html (default out/compare)",
    )
