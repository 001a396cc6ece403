"""Benchmarks of the fund plug-in: one table of ratios and rates, each row measured in its own process.

    .venv/bin/python bench/run.py                 every row, table printed and written to bench/results.md,
                                                  bench/results.json, docs/benchmarks.md and the README's figures
    .venv/bin/python bench/run.py --only bars,matcher
    .venv/bin/python bench/run.py --row bars      one row in this process, its figures as one JSON line

The demo stores the rows read are built once into bench/.cache/ and kept there.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import subprocess
import sys
import time
from collections.abc import Callable
from importlib import metadata
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import benchlib  # noqa: E402

MARK = "BENCH-ROW "
#: The benchmark rows, each in a file of its own (bench/row_*.py): name -> (number in the table,
#: the module and its function, the demo stores it reads).
ROW_FUNCTIONS: dict[str, tuple[str, str, str, tuple[str, ...]]] = {
    "bars": ("1", "row_bars", "row_bars", ()),
    "get_bars_2000": ("2", "row_get_bars", "row_get_bars_2000", ("funds2000",)),
    "get_bars_20000": ("2", "row_get_bars", "row_get_bars_20000", ("funds20000",)),
    "start_up": ("3", "row_start_up", "row_start_up", ("funds20000",)),
    "cold_run": ("3", "row_fresh", "row_cold_run", ("funds20000",)),
    "dividends": ("4", "row_dividends", "row_dividends", ()),
    "matcher": ("5", "row_matcher", "row_matcher", ()),
    "backtest": ("6", "row_backtest", "row_backtest", ("funds500",)),
    "backtest_vs_bt_warm": ("6", "bt_rebalance", "row_backtest_vs_bt", ("funds500",)),
    "backtest_vs_bt_fresh": (
        "6",
        "row_fresh",
        "row_backtest_vs_bt_fresh",
        ("funds500",),
    ),
    "backtest_vs_vectorbt_warm": (
        "6",
        "row_fresh",
        "row_backtest_vs_vectorbt_warm",
        ("funds500",),
    ),
    "plugin_overhead": ("6", "row_fresh", "row_plugin_overhead", ("funds500",)),
    "memo": ("7", "row_memo", "row_memo", ("funds300",)),
    "soak": ("7", "row_soak", "row_soak", ("funds300",)),
    "metrics": ("8", "row_selection", "row_metrics", ()),
    "fund_metrics": ("8", "row_selection", "row_fund_metrics", ("funds10000",)),
    "fund_history": ("8", "row_selection", "row_fund_history", ("funds2000",)),
    "screen_warm": ("8", "row_selection", "row_screen", ()),
    "screen_vs_bt_fresh": ("8", "row_fresh", "row_screen_vs_bt_fresh", ()),
    "ticket": ("9", "row_ticket", "row_ticket", ("funds5000",)),
}
ROW_TIMEOUT = 600
#: Modules of bench/ with a ``run() -> dict[str, float]`` of named figures; each becomes one row (in its
#: own process) and its figures go into results.json beside the others.
FIGURE_MODULES: list[str] = ["settlement", "sweep_bench", "fee_schedule"]


def _version(package: str) -> str:
    try:
        return metadata.version(package)
    except metadata.PackageNotFoundError:
        return "not installed"


def _load() -> str:
    """The machine's load average over the last minute, or "unknown"."""
    try:
        return f"{os.getloadavg()[0]:.1f}"
    except OSError:
        return "unknown"


def machine() -> list[str]:
    """CPU, cores and the versions the figures depend on."""
    cpu = platform.processor() or "unknown CPU"
    try:
        with open("/proc/cpuinfo") as info:
            for text in info:
                if text.startswith("model name"):
                    cpu = text.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    usable = (
        len(os.sched_getaffinity(0))
        if hasattr(os, "sched_getaffinity")
        else os.cpu_count()
    )
    versions = ", ".join(
        f"{name} {_version(name)}"
        for name in ("numpy", "pandas", "duckdb", "nanobind", "bt", "vectorbt", "numba")
    )
    return [
        f"CPU: {cpu}; cores: {os.cpu_count()} ({usable} usable); load average at the start "
        f"{_load()} (a shared machine: times swing with it, the ratios of alternated rounds less)",
        f"Python {platform.python_version()} ({platform.python_implementation()}), {versions}",
    ]


def run_row(name: str) -> dict:
    """One row in a fresh interpreter, so that its memory peaks are its own."""
    began = time.perf_counter()
    done = subprocess.run(
        [sys.executable, str(Path(__file__).resolve()), "--row", name],
        capture_output=True,
        text=True,
        timeout=ROW_TIMEOUT,
        check=False,
    )
    for text in reversed(done.stdout.splitlines()):
        if text.startswith(MARK):
            result = json.loads(text[len(MARK) :])
            result["seconds"] = time.perf_counter() - began
            return result
    detail = (done.stderr or done.stdout).strip().splitlines()[-15:]
    return {
        "lines": [
            {
                "measure": f"row {name} failed",
                "figure": "-",
                "time": "",
                "goal": "",
                "met": None,
            }
        ],
        "notes": [f"row {name} exited with {done.returncode}: " + " | ".join(detail)],
        "py_peak_mb": None,
        "rss_delta_mb": None,
        "seconds": time.perf_counter() - began,
        "failed": True,
    }


def _mib(value: float | None) -> str:
    return "-" if value is None else f"{value:,.1f} MiB"


def table(results: list[tuple[str, str, dict]]) -> list[str]:
    out = [
        "| # | Measure | Figure | Time | Goal | Python peak | RSS peak growth |",
        "|---|---|---|---|---|---|---|",
    ]
    for number, _, result in results:
        for i, item in enumerate(result["lines"]):
            goal = item["goal"]
            if item["met"] is not None:
                goal = f"{goal}: {'met' if item['met'] else 'MISSED'}"
            peaks = ("", "")
            if i == 0:
                peaks = (_mib(result["py_peak_mb"]), _mib(result["rss_delta_mb"]))
            cells = [
                number if i == 0 else "",
                item["measure"],
                item["figure"],
                item["time"],
                goal,
            ]
            out.append("| " + " | ".join([*cells, *peaks]) + " |")
    return out


def _row(module: str, function: str) -> Callable[[], dict]:
    """The row ``function`` of bench/``module``.py, imported when the row runs."""

    def row() -> dict:
        import importlib

        result: dict = getattr(importlib.import_module(module), function)()
        return result

    return row


def _figure_row(module: str):
    """A row that runs ``module.run()`` and shows its named figures."""

    def row() -> dict:
        import importlib

        from benchlib import Memory

        memory = Memory()
        figures = {
            str(k): float(v) for k, v in importlib.import_module(module).run().items()
        }
        text = ", ".join(f"{k} {v:.3g}" for k, v in figures.items())
        return {
            "lines": [
                {"measure": module, "figure": text, "time": "", "goal": "", "met": None}
            ],
            "notes": [],
            "figures": figures,
            **memory.report(),
        }

    return row


def write_json(header: list[str], results: list[tuple[str, str, dict]]) -> None:
    """bench/results.json: every named figure, and each row's memory peaks and goals."""
    figures: dict[str, float] = {}
    per_row = {}
    for _, name, result in results:
        figures.update(result.get("figures", {}))
        per_row[name] = {
            "python_peak_mb": result["py_peak_mb"],
            "rss_peak_growth_mb": result["rss_delta_mb"],
            "seconds": round(result["seconds"], 1),
            "goals": {
                item["measure"].strip(): {
                    "figure": item["figure"],
                    "goal": item["goal"],
                    "met": item["met"],
                }
                for item in result["lines"]
                if item["met"] is not None
            },
        }
    document = {"machine": header, "figures": figures, "rows": per_row}
    (benchlib.BENCH / "results.json").write_text(
        json.dumps(document, indent=2, ensure_ascii=False) + "\n", encoding="utf-8"
    )


#: The targets of the figures that measure the product as a user meets it: name -> (goal text, met).
TARGETS: dict[str, tuple[str, Callable[[float], bool]]] = {
    "backtest_vs_bt_fresh": (">= 1.5", lambda x: x >= 1.5),
    "screen_backtest_vs_bt_fresh": (">= 1.5", lambda x: x >= 1.5),
    "plugin_overhead": ("<= 1.3", lambda x: x <= 1.3),
    "cold_run_s_20000": ("<= 1.0 s", lambda x: x <= 1.0),
    "startup_s_20000": ("<= 0.3 s", lambda x: x <= 0.3),
    "bars_plugin_vs_copy": ("<= 5", lambda x: x <= 5),
    "fund_metrics_ms_10000": ("<= 5 ms", lambda x: x <= 5),
    "ticket_s_5000": ("< 2 s", lambda x: x < 2),
}


def what_they_say(figures: dict[str, float]) -> list[str]:
    """A short reading of the figures a user meets: the targets, and where the time goes."""
    out = [
        "## What they say",
        "",
        "| figure | measured | target |",
        "|---|---|---|",
    ]
    for name, (goal, met) in TARGETS.items():
        if name in figures:
            verdict = "met" if met(figures[name]) else "missed"
            out.append(f"| `{name}` | {figures[name]:.3g} | {goal}: {verdict} |")
    warm = [
        (fresh, warm_name)
        for fresh, warm_name in (
            ("backtest_vs_bt_fresh", "backtest_vs_bt_warm"),
            ("screen_backtest_vs_bt_fresh", "screen_backtest_vs_bt_warm"),
        )
        if fresh in figures and warm_name in figures
    ]
    out.append("")
    if warm:
        pairs = "; ".join(
            f"`{fresh}` {figures[fresh]:.2f} against `{warm_name}` {figures[warm_name]:.2f}"
            for fresh, warm_name in warm
        )
        out.append(
            f"- {pairs}. The fresh rows run each side as a user runs it (a process of its own, "
            "the same store read inside both timers, alternating rounds, the same trades checked), "
            "so they are the figures to quote; the warm ones run both sides in one interpreter."
        )
    if "backtest_vs_vectorbt_warm" in figures:
        beside = (
            f" beside `backtest_vs_bt_fresh` {figures['backtest_vs_bt_fresh']:.2f}"
            if "backtest_vs_bt_fresh" in figures
            else ""
        )
        out.append(
            f"- `backtest_vs_vectorbt_warm` {figures['backtest_vs_vectorbt_warm']:.2f}{beside}: "
            "the same rebalance against vectorbt, each side's second run in its own process "
            "(vectorbt's simulation compiled, the store read inside both timers), the same "
            "trades and end value checked; "
            f"{figures['backtest_warm_days_per_s']:,.0f} against "
            f"{figures['vectorbt_warm_days_per_s']:,.0f} days/s."
        )
    if "screen_fresh_growth_500_to_5000" in figures:
        out.append(
            "- from 500 to 5,000 funds (10x) the screen's time grows "
            f"{figures['screen_fresh_growth_500_to_5000']:.2f}x for the project and "
            f"{figures.get('screen_bt_fresh_growth_500_to_5000', float('nan')):.2f}x for bt."
        )
    if "cold_run_s_20000" in figures and "cold_imports_s" in figures:
        out.append(
            f"- a do-nothing run over 20,000 funds takes {figures['cold_run_s_20000']:.2f} s, "
            f"{figures['cold_imports_s']:.2f} s of it the interpreter and its imports; "
            "`startup_s_20000` "
            "(the mod's start-up and the instrument loader in a warm process) is a part of what "
            "remains."
        )
    out.append(
        "- where the time goes, row by row, and the cheap wins: bench/PROFILE.md."
    )
    out.append("")
    return out


#: The README's headline figures, in order: name -> (what it measures, unit of the figure).
HEADLINES: dict[str, tuple[str, str]] = {
    "backtest_vs_bt_fresh": (
        "500 funds, ten years, monthly rebalance, features off; fresh processes, equal to the cent",
        "x",
    ),
    "backtest_vs_vectorbt_warm": (
        "the same rebalance against vectorbt, each side warm: its second run in a fresh process",
        "x",
    ),
    "screen_backtest_vs_bt_fresh": (
        "5,000 funds, ten years, monthly top 20 by 126-day return",
        "x",
    ),
    "plugin_overhead": (
        "fund features on, against the same trades on a plain host",
        "x",
    ),
    "cold_run_s_20000": (
        "a do-nothing run over 20,000 funds, fresh process, imports included",
        " s",
    ),
    "startup_s_20000": ("start-up and instrument loader, 20,000 funds", " s"),
    "bars_plugin_vs_copy": ("the bar path over a raw copy of the same bytes", "x"),
    "fund_metrics_ms_10000": (
        "one call in a run, 10,000 funds, 250-day window",
        " ms",
    ),
    "ticket_s_5000": (
        "a ticket for the choosing-funds example, 5,000 funds, 20 held, fresh process",
        " s",
    ),
}
FIGURES_BEGIN = "<!-- figures: written by make bench -->"
FIGURES_END = "<!-- end of figures -->"
TABLE_BEGIN = "The table of the last run:"


def headline_table(figures: dict[str, float]) -> list[str]:
    """The README's table of the headline figures, with their goals where they have one."""
    out = ["| figure | measured | goal |", "|---|---|---|"]
    for name, (what, unit) in HEADLINES.items():
        if name not in figures:
            continue
        value = figures[name]
        shown = f"{value:.2f}{unit}" if unit == "x" else f"{value:.3g}{unit}"
        if (
            name == "screen_backtest_vs_bt_fresh"
            and "screen_backtest_vs_bt_fresh_500" in figures
        ):
            shown += f" (500 funds: {figures['screen_backtest_vs_bt_fresh_500']:.2f}x)"
        goal = "-"
        if name in TARGETS:
            text, met = TARGETS[name]
            goal = f"{text}: {'met' if met(value) else 'missed'}"
        out.append(f"| `{name}` ({what}) | {shown} | {goal} |")
    return out


def write_pages(figures: dict[str, float], results_md: str) -> None:
    """The README's headline table (between its markers) and the table of docs/benchmarks.md (after
    its last heading line) written from this run."""
    root = benchlib.BENCH.parent
    readme = root / "README.md"
    text = readme.read_text(encoding="utf-8")
    if FIGURES_BEGIN in text and FIGURES_END in text:
        head, rest = text.split(FIGURES_BEGIN, 1)
        _, tail = rest.split(FIGURES_END, 1)
        table = "\n".join(headline_table(figures))
        readme.write_text(
            f"{head}{FIGURES_BEGIN}\n{table}\n{FIGURES_END}{tail}", encoding="utf-8"
        )
    page = root / "docs" / "benchmarks.md"
    text = page.read_text(encoding="utf-8")
    if TABLE_BEGIN in text:
        head = text.split(TABLE_BEGIN, 1)[0]
        body = results_md.split("\n", 2)[2].lstrip("\n")  # without the file's own title
        page.write_text(f"{head}{TABLE_BEGIN}\n\n{body}", encoding="utf-8")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--row", help="run one row here and print its figures as JSON")
    parser.add_argument("--only", help="comma-separated rows to run (default: all)")
    args = parser.parse_args(argv)

    all_rows = {
        name: (number, _row(module, function), stores)
        for name, (number, module, function, stores) in ROW_FUNCTIONS.items()
    }
    for module in FIGURE_MODULES:
        all_rows[module] = (str(len(all_rows) + 1), _figure_row(module), ())
    if args.row:
        if args.row not in all_rows:
            parser.error(f"unknown row {args.row!r}; rows: {', '.join(all_rows)}")
        result = all_rows[args.row][1]()
        print(MARK + json.dumps(result), flush=True)
        return 0

    names = (
        list(all_rows)
        if not args.only
        else [n.strip() for n in args.only.split(",") if n.strip()]
    )
    unknown = [n for n in names if n not in all_rows]
    if unknown:
        parser.error(f"unknown rows {', '.join(unknown)}; rows: {', '.join(all_rows)}")

    began = time.perf_counter()
    header = machine()
    needed = sorted({store for name in names for store in all_rows[name][2]})
    built = benchlib.ensure_stores(needed)
    if built:
        header.append(
            f"built demo stores {', '.join(built)} in {time.perf_counter() - began:.0f} s "
            f"(kept in {benchlib.CACHE.relative_to(benchlib.BENCH.parent)}/)"
        )
    for text in header:
        print(text, flush=True)

    results = []
    for name in names:
        print(f"  running {name} ...", file=sys.stderr, flush=True)
        results.append((all_rows[name][0], name, run_row(name)))
    lines = table(results)
    notes = [note for _, _, result in results for note in result["notes"]]
    missed = [
        f"{item['measure']} ({item['figure']}, goal {item['goal']})"
        for _, _, result in results
        for item in result["lines"]
        if item["met"] is False
    ]
    footer = [f"- {note}" for note in notes]
    if missed:
        footer.append("- goals missed: " + "; ".join(missed))
    footer.append(
        "- Python peak: tracemalloc peak of one traced pass of the row's work, outside its timings "
        "(- where the work is too long to trace twice); RSS peak growth: the row process's peak "
        "RSS minus its RSS when the row began"
    )
    footer.append(
        f"- whole run {time.perf_counter() - began:.0f} s; load average at the end {_load()}"
    )

    print()
    print("\n".join(lines))
    print()
    print("\n".join(footer))
    if not args.only:
        text = [
            "# Benchmark results",
            "",
            "Made by `make bench` (`bench/run.py`); every ratio is measured within one run, "
            "each row in its own process.",
            "",
            *[f"- {h}" for h in header],
            "",
            *lines,
            "",
            *footer,
            "",
            *what_they_say(
                {k: v for _, _, r in results for k, v in r.get("figures", {}).items()}
            ),
        ]
        (benchlib.BENCH / "results.md").write_text("\n".join(text), encoding="utf-8")
        write_json(header, results)
        write_pages(
            {k: v for _, _, r in results for k, v in r.get("figures", {}).items()},
            "\n".join(text),
        )
    return 1 if any(result.get("failed") for _, _, result in results) else 0


if __name__ == "__main__":
    sys.exit(main())
