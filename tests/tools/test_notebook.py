"""The example notebook, executed in a real kernel against a small demo store."""

import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"

nbclient = pytest.importorskip("nbclient")
nbformat = pytest.importorskip("nbformat")


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    """The notebook and the strategy it runs, beside a small demo store named by LUMERAC_STORE."""
    for name in ("research.ipynb", "monthly_plan.py"):
        shutil.copy(EXAMPLES / name, tmp_path / name)
    store = tmp_path / "small.duckdb"
    command = [sys.executable, "-m", "lumerac", "demo-store", "--store", str(store)]
    command += ["--funds", "40", "--start", "2022-10-01", "--end", "2023-12-31"]
    subprocess.run(command, check=True, capture_output=True)
    monkeypatch.setenv("LUMERAC_STORE", str(store))
    monkeypatch.setenv(
        "JUPYTER_PLATFORM_DIRS", "1"
    )  # jupyter's own paths, without its notice
    return tmp_path


def _text(cell):
    parts = []
    for output in cell.get("outputs", []):
        parts.append(output.get("text", ""))
        parts.extend(
            str(v) for k, v in output.get("data", {}).items() if k.startswith("text/")
        )
    return "\n".join(parts)


def test_the_example_notebook_runs(workdir):
    notebook = nbformat.read(workdir / "research.ipynb", as_version=4)
    client = nbclient.NotebookClient(
        notebook,
        timeout=300,
        kernel_name="python3",
        resources={"metadata": {"path": str(workdir)}},
    )
    client.execute()

    cells = [c for c in notebook.cells if c.cell_type == "code"]
    errors = [
        o
        for c in cells
        for o in c.get("outputs", [])
        if o.get("output_type") == "error"
    ]
    assert errors == []
    by_source = {c.source.split("\n")[0]: c for c in cells}
    images = {
        first
        for first, c in by_source.items()
        for o in c.outputs
        if "image/png" in o.get("data", {})
    }

    run = by_source["result = run_backtest("]
    kinds = {k for o in run.outputs for k in o.get("data", {})}
    assert "application/vnd.jupyter.widget-view+json" in kinds  # the progress widget
    assert "BacktestResult(2023-01-02 to 2023-12-29" in _text(run)
    figures = _text(by_source["result.figures"])
    # one definition of each figure, formatted: percentages as the console and report show them
    assert "XIRR (money-weighted, annual)" in figures
    assert re.search(r"Max drawdown\s+\d+\.\d\d%", figures)
    assert "realized_gain" in _text(by_source["result.funds"])
    decided = _text(by_source['result.decisions.groupby(["action", "reason"]).size()'])
    assert "cash in transit" in decided, decided
    compared = _text(
        by_source["from quorvex_mod_fund.tools import compare, load_result"]
    )
    assert "plan" in compared and "index fund" in compared and "XIRR" in compared
    assert images == {"result.plot()"}
    # the plain functions found deposit and subscribe: monthly subscriptions of the index fund
    assert "900003  BUY" in _text(by_source["def init(context):"])
    assert (workdir / "out" / "notebook" / "report.html").is_file()
    sweep = _text(by_source["sweep = run_sweep("])
    assert "bond_weight" in sweep and "NaN" not in sweep
