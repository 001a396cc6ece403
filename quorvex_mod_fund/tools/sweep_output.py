"""A sweep's output folder: ``sweep.csv``, ``sweep.json`` and the chart of the metric."""

from __future__ import annotations

import json
import os
from collections.abc import Mapping
from pathlib import Path
from typing import Any

import pandas as pd

from quorvex_mod_fund.tools.backtest import file_not_found
from quorvex_mod_fund.tools.outputs import (
    check_not_a_saved_run,
    check_output_dir,
    staged_output,
)
from quorvex_mod_fund.tools.sweep_figures import _plain


def _strategy_path(strategy: Any) -> str:
    path = getattr(strategy, "__file__", strategy)
    if not isinstance(path, (str, os.PathLike)):
        raise TypeError(
            "a sweep runs a strategy file: give its path (or a module loaded from one)"
        )
    path = Path(path)
    if not path.is_file():
        raise file_not_found("strategy file", path)
    return str(path.resolve())


def _check_output(directory: Path) -> None:
    """Fail before the sweep when its folder cannot be made or written, or holds a saved run."""
    check_output_dir(directory)
    check_not_a_saved_run(directory, "sweep")


def write_sweep(
    directory: Path, table: pd.DataFrame, names: list[str], metric: str
) -> None:
    """sweep.csv, sweep.json and the chart of ``metric`` (two parameters or more)."""
    from quorvex_mod_fund.tools.charts import sweep_heatmap, sweep_parameters

    with staged_output(directory) as staging:
        table.to_csv(staging / "sweep.csv", index=False)
        summary = table.attrs.get("sweep")
        if summary is not None:
            (staging / "sweep.json").write_text(
                json.dumps(_json_ready(summary), indent=2) + "\n", encoding="utf-8"
            )
        if len(names) == 2:
            (staging / "sweep_heatmap.png").write_bytes(
                sweep_heatmap(table, names, metric)
            )
        elif len(names) > 2:
            (staging / "sweep_parameters.png").write_bytes(
                sweep_parameters(table, names, metric)
            )


def _json_ready(value: Any) -> Any:
    if isinstance(value, Mapping):
        return {str(k): _json_ready(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_json_ready(v) for v in value]
    return _plain(value)
