"""Walk-forward tests of a sweep: parameters chosen on a training window, run on the window after.

``TRAIN:TEST`` (for instance ``36M:12M``; a number and D (calendar days), W, M or Y each) cuts the
sweep's period into windows: the first training window starts on the sweep's first day, its test
window starts the day after it ends, and each next pair starts TEST later. On each training window
every combination runs and the one with the best metric is chosen, from runs that end on the
training window's last day (the test window's data is not read to choose); that combination then
runs on the test window. The first test window starts with the sweep's cash, each next one with
the value the previous one ended with; a test window starts without holdings.

The test windows stitched together make one out-of-sample run: its daily record chains the
windows' unit values (time-weighted returns), its cash paid in counts each window's own deposits
once, and its report is the report of a single run, with the parameters chosen per window.
"""

from __future__ import annotations

import logging
import math
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, cast

import pandas as pd
from quorvex.const import DEFAULT_ACCOUNT_TYPE

from quorvex_mod_fund.tools.walkforward_stitch import _shown_windows, stitch
from quorvex_mod_fund.tools.walkforward_windows import Window

#: Figures set beside each other: the in-sample best's over the whole period, and out of sample.
COMPARED_FIGURES = [
    "total_return",
    "annual_return",
    "annual_volatility",
    "sharpe_ratio",
    "sortino_ratio",
    "max_drawdown",
]


@dataclass
class WalkForward:
    """A walk-forward run: the windows with the parameters chosen, and the stitched test windows.

    ``windows``: a row per window (its dates, the combination chosen, the metric in and out of
    sample, an error); ``result``: the out-of-sample run as a ``BacktestResult`` (None when no
    test window ran); ``orders``: its orders; ``comparison``: the in-sample best's figures over
    the whole period beside the out-of-sample figures.
    """

    train_test: str
    metric: str
    windows: pd.DataFrame
    result: Any
    orders: pd.DataFrame
    comparison: pd.DataFrame
    seconds: float = 0.0
    output: Path | None = field(default=None)

    def __deepcopy__(self, memo: dict[int, Any]) -> WalkForward:
        return self  # a finished result: tables copying their attrs share it

    def figures(self) -> dict[str, Any]:
        """The walk-forward's figures as plain data (for sweep.json)."""
        from quorvex_mod_fund.tools.sweep_output import _json_ready

        return cast(
            dict[str, Any],
            _json_ready(
                {
                    "train_test": self.train_test,
                    "metric": self.metric,
                    "windows": [
                        {k: _text(v) for k, v in row.items()}
                        for row in self.windows.to_dict("records")
                    ],
                    "in_sample_best": self.comparison["in_sample_best"].to_dict(),
                    "out_of_sample": self.comparison["out_of_sample"].to_dict(),
                    "seconds": self.seconds,
                }
            ),
        )

    def format(self) -> str:
        """The windows and the comparison, for the terminal."""
        shown = self.windows.copy()
        for column in ("train_start", "train_end", "test_start", "test_end"):
            shown[column] = pd.to_datetime(shown[column]).dt.strftime("%Y-%m-%d")
        if not shown["error"].astype(bool).any():
            shown = shown.drop(columns="error")
        with pd.option_context("display.width", 200, "display.max_columns", 30):
            lines = [
                f"walk-forward {self.train_test}: the best {self.metric} of each training window, "
                "run on its test window",
                shown.to_string(index=False, float_format=lambda v: f"{v:.4g}"),
                self.comparison.to_string(float_format=lambda v: f"{v:.4g}"),
            ]
        if self.output is not None:
            lines.append(f"out-of-sample report written to {self.output}")
        return "\n".join(lines)


def _text(value: Any) -> Any:
    return f"{value:%Y-%m-%d}" if isinstance(value, pd.Timestamp) else value


def window_config(
    cfg: dict[str, Any], start: pd.Timestamp, end: pd.Timestamp
) -> dict[str, Any]:
    return {
        **cfg,
        "base": {
            **cfg.get("base", {}),
            "start_date": f"{start:%Y-%m-%d}",
            "end_date": f"{end:%Y-%m-%d}",
        },
    }


def run_window(
    strategy: str,
    config: dict[str, Any],
    params: dict[str, Any],
    timeout: float | None = None,
) -> dict[str, Any]:
    """One test window's run on a worker: its tables and figures, or its error."""
    from quorvex_mod_fund.tools.backtest import run_file
    from quorvex_mod_fund.tools.report import orders_frame
    from quorvex_mod_fund.tools.sweep_worker import (
        _HELD,
        _RUN_LOCK,
        HELD_WAIT,
        CombinationTimeout,
        _where,
        _within,
        _worker_address,
    )

    if _HELD.is_set():
        time.sleep(
            HELD_WAIT
        )  # the restart ends this process first; the run goes elsewhere
        return {"error": "the worker is held by a run that could not be stopped"}
    run_config = {
        **config,
        "extra": {**config.get("extra", {}), "params": dict(params)},
    }
    host_log = logging.getLogger("quorvex")
    with _RUN_LOCK:
        level = host_log.level
        host_log.setLevel(logging.ERROR)
        try:
            result = _within(timeout, lambda: run_file(strategy, run_config))
        except CombinationTimeout as exc:
            if exc.args and exc.args[0] == "stuck":
                _HELD.set()
                return {
                    "error": f"timed out after {timeout:g} s",
                    "worker": _worker_address(),
                }
            return {"error": f"timed out after {timeout:g} s"}
        except SystemExit as exc:
            return {
                "error": f"SystemExit: the strategy called sys.exit({exc.code!r})"
                + _where(exc)
            }
        except Exception as exc:
            return {"error": f"{type(exc).__name__}: {exc}{_where(exc)}"}
        finally:
            host_log.setLevel(level)
    sheet = result.tear_sheet
    assert sheet is not None
    return {
        "error": "",
        "daily": result.daily,
        "trades": result.trades,
        "orders": orders_frame(result.orders),
        "positions": sheet.positions,
        "funds": sheet.funds,
        "summary": dict(result.summary),
        "benchmark_id": sheet.benchmark_id,
        "benchmark_price": sheet.benchmark_price,
        "periods": _periods(result),
    }


def _periods(result: Any) -> float:
    from quorvex_mod_fund.tools.tearsheet import periods_per_year

    return periods_per_year(pd.DatetimeIndex(result.env.config.base.trading_calendar))


def run_walk_forward(
    client: Any,
    path: str,
    cfg: dict[str, Any],
    combos: list[dict[str, Any]],
    windows: list[Window],
    metric: str,
    timeout: float | None,
    progress: bool,
    train_test: str,
    whole: pd.DataFrame,
    output: Path | None,
) -> WalkForward:
    """Choose on each training window, run on its test window, stitch the test windows."""
    from quorvex_mod_fund.tools.sweep_cluster import _restart, run_jobs
    from quorvex_mod_fund.tools.sweep_figures import best_row, sweep_table

    began = time.perf_counter()
    jobs = [
        (window_config(cfg, w.train_start, w.train_end), combo)
        for w in windows
        for combo in combos
    ]
    rows, interrupted = run_jobs(client, path, jobs, timeout, progress, "training")
    if interrupted:
        raise KeyboardInterrupt
    names = list(combos[0])
    records = []
    tests = []
    start_cash = None
    for k, window in enumerate(windows):
        part = rows[k * len(combos) : (k + 1) * len(combos)]
        table, _ = sweep_table({n: [] for n in names}, combos, list(part), [metric])
        record: dict[str, Any] = {
            "window": k + 1,
            "train_start": window.train_start,
            "train_end": window.train_end,
            "test_start": window.test_start,
            "test_end": window.test_end,
            **dict.fromkeys(names),
            f"in_sample_{metric}": math.nan,
            f"out_of_sample_{metric}": math.nan,
            "error": "",
        }
        best = best_row(table, metric)
        if best is None:
            record["error"] = "no combination ran on the training window"
            records.append(record)
            continue
        chosen = {n: combos[best][n] for n in names}
        record |= chosen
        record[f"in_sample_{metric}"] = table.iloc[best][metric]
        test_cfg = window_config(cfg, window.test_start, window.test_end)
        if start_cash is not None:
            test_cfg["base"]["accounts"] = {DEFAULT_ACCOUNT_TYPE.STOCK.name: start_cash}
        outcome = client.submit(
            run_window, path, test_cfg, chosen, timeout, pure=False
        ).result()
        if outcome.get("worker"):  # held by a run that could not be stopped
            _restart(client, outcome["worker"])
        if outcome["error"]:
            record["error"] = f"test window: {outcome['error']}"
        else:
            record[f"out_of_sample_{metric}"] = outcome["summary"].get(metric, math.nan)
            start_cash = float(outcome["summary"]["end_value"])
            tests.append(outcome)
        records.append(record)
    windows_table = pd.DataFrame(records)
    result, orders = (None, pd.DataFrame())
    if tests:
        result, orders = stitch(tests, windows_table)
    comparison = _comparison(whole, metric, result)
    walk = WalkForward(
        train_test, metric, windows_table, result, orders, comparison, 0.0, None
    )
    if result is not None and output is not None:
        walk.output = write_walk_forward(output, walk)
    walk.seconds = time.perf_counter() - began
    return walk


def _comparison(whole: pd.DataFrame, metric: str, result: Any) -> pd.DataFrame:
    from quorvex_mod_fund.tools.sweep_figures import best_row

    figures = list(dict.fromkeys([*COMPARED_FIGURES, metric]))
    best = best_row(whole, metric)
    inside = [
        float(whole.iloc[best][f]) if best is not None and f in whole else math.nan
        for f in figures
    ]
    outside = [
        float(result.run.summary.get(f, math.nan)) if result is not None else math.nan
        for f in figures
    ]
    return pd.DataFrame(
        {"in_sample_best": inside, "out_of_sample": outside}, index=figures
    )


def write_walk_forward(directory: Path, walk: WalkForward) -> Path:
    """The out-of-sample run's files and report, and walk_forward.csv (the windows)."""
    from quorvex_mod_fund.tools.outputs import staged_output
    from quorvex_mod_fund.tools.report import write_outputs
    from quorvex_mod_fund.tools.tearsheet import write_report

    run = walk.result.run
    with staged_output(directory) as staging:
        write_outputs(staging, run.daily, run.trades, walk.orders, run.summary)
        write_report(staging, run.tear_sheet)
        _shown_windows(walk.windows).to_csv(staging / "walk_forward.csv", index=False)
    return directory
