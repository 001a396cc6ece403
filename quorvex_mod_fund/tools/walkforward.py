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
import re
import time
import types
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, cast

import pandas as pd
from quorvex.const import DEFAULT_ACCOUNT_TYPE

_TRAIN_TEST = re.compile(
    r"\s*(\d+)\s*([DWMY])\s*:\s*(\d+)\s*([DWMY])\s*", re.IGNORECASE
)
_UNITS = {"D": "days", "W": "weeks", "M": "months", "Y": "years"}
#: Figures set beside each other: the in-sample best's over the whole period, and out of sample.
COMPARED_FIGURES = [
    "total_return",
    "annual_return",
    "annual_volatility",
    "sharpe_ratio",
    "sortino_ratio",
    "max_drawdown",
]


@dataclass(frozen=True)
class Window:
    train_start: pd.Timestamp
    train_end: pd.Timestamp
    test_start: pd.Timestamp
    test_end: pd.Timestamp


def parse_walk_forward(text: str) -> tuple[pd.DateOffset, pd.DateOffset]:
    """``TRAIN:TEST`` as two lengths of time."""
    match = _TRAIN_TEST.fullmatch(str(text))
    if not match or int(match[1]) < 1 or int(match[3]) < 1:
        raise ValueError(
            "--walk-forward expects TRAIN:TEST, a whole number and D, W, M or Y each "
            f"(e.g. 36M:12M), got {text!r}"
        )
    return _offset(int(match[1]), match[2]), _offset(int(match[3]), match[4])


def _offset(count: int, unit: str) -> pd.DateOffset:
    kwds: dict[str, Any] = {_UNITS[unit.upper()]: count}
    return pd.DateOffset(**kwds)


def walk_forward_windows(
    lengths: tuple[pd.DateOffset, pd.DateOffset], start: pd.Timestamp, end: pd.Timestamp
) -> list[Window]:
    """The windows from ``start`` to ``end``: trains of the first length, tests of the second."""
    train, test = lengths
    one_day = pd.Timedelta(days=1)
    windows = []
    step = 0
    while True:
        train_start = start + test * step if step else start
        test_start = train_start + train
        if test_start > end:
            break
        windows.append(
            Window(
                train_start,
                test_start - one_day,
                test_start,
                min(test_start + test - one_day, end),
            )
        )
        step += 1
    if not windows:
        raise ValueError(
            f"--walk-forward: the period {start:%Y-%m-%d} to {end:%Y-%m-%d} holds no test window "
            f"after a training window of {_length(train)}"
        )
    return windows


def _length(offset: pd.DateOffset) -> str:
    return ", ".join(f"{v} {k}" for k, v in offset.kwds.items())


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


def stitch(
    tests: list[dict[str, Any]], windows: pd.DataFrame
) -> tuple[Any, pd.DataFrame]:
    """The test windows as one run: a BacktestResult built by the report of a single run."""
    from quorvex_mod_fund.tools.backtest import RunResult
    from quorvex_mod_fund.tools.notebook import BacktestResult
    from quorvex_mod_fund.tools.report import summarize
    from quorvex_mod_fund.tools.tearsheet import build_tear_sheet

    parts = []
    carry_unit, carry_cash_in = 1.0, 0.0
    for k, test in enumerate(tests):
        daily = test["daily"].copy()
        start_value = float(test["summary"]["start_value"])
        daily["unit_value"] = daily["unit_value"] * carry_unit
        if k:  # the window's starting cash is the value carried in, not new money
            daily["cash_in"] = daily["cash_in"] - start_value + carry_cash_in
        carry_unit = float(daily["unit_value"].iloc[-1])
        carry_cash_in = float(daily["cash_in"].iloc[-1])
        parts.append(daily)
    daily = pd.concat(parts)
    summaries = [t["summary"] for t in tests]
    book = types.SimpleNamespace(
        transaction_cost=sum(s["fees"] for s in summaries),
        dividends_received=sum(s["dividends"] for s in summaries),
    )
    summary = summarize(daily, [], book, start_value=summaries[0]["start_value"])
    for key in (
        "orders_filled",
        "orders_capped",
        "orders_rejected",
        "orders_cancelled",
    ):
        summary[key] = sum(int(s[key]) for s in summaries)
    positions = pd.concat([t["positions"] for t in tests], ignore_index=True)
    funds = _stitched_funds([t["funds"] for t in tests])
    prices = [t["benchmark_price"] for t in tests if t["benchmark_price"] is not None]
    sheet = build_tear_sheet(
        daily,
        summary,
        positions,
        funds,
        tests[0]["periods"],
        tests[0]["benchmark_id"],
        pd.concat(prices) if len(prices) == len(tests) else None,
    )
    summary.update(sheet.metrics)
    sheet.tables["Parameters chosen per window"] = _shown_windows(windows)
    trades = pd.concat([t["trades"] for t in tests], ignore_index=True)
    orders = pd.concat([t["orders"] for t in tests], ignore_index=True)
    run = RunResult(
        daily,
        trades,
        [],
        summary,
        cast(Any, None),
        cast(Any, None),
        sheet.positions,
        sheet.funds,
        sheet,
    )
    return BacktestResult(run), orders


def _stitched_funds(frames: list[pd.DataFrame]) -> pd.DataFrame:
    """Money per fund over the windows: flows summed; a holding at a window's end other than the
    last counted as taken out at its value (the next window starts from cash)."""
    if not frames or all(f.empty for f in frames):
        return frames[-1] if frames else pd.DataFrame()
    closed = []
    for k, frame in enumerate(frames):
        frame = frame.copy()
        if k < len(frames) - 1:
            frame["cash_out"] = frame["cash_out"] + frame["market_value"]
            frame["realized_gain"] = frame["realized_gain"] + frame["unrealized_gain"]
            frame[["unrealized_gain", "quantity", "market_value"]] = 0.0
        closed.append(frame)
    joined = pd.concat(closed, ignore_index=True)
    sums = ["cash_in", "cash_out", "dividends", "fees", "realized_gain"]
    held = ["unrealized_gain", "quantity", "market_value"]
    table = joined.groupby("order_book_id", sort=False).agg(
        {
            "symbol": "first",
            "fund_type": "first",
            **dict.fromkeys(sums, "sum"),
            **dict.fromkeys(held, "sum"),
        }
    )
    return table.reset_index()[list(frames[0].columns)]


def _shown_windows(windows: pd.DataFrame) -> pd.DataFrame:
    shown = windows.copy()
    for column in ("train_start", "train_end", "test_start", "test_end"):
        shown[column] = pd.to_datetime(shown[column]).dt.strftime("%Y-%m-%d")
    return shown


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
