"""The wheel carries the whole product: built from this checkout (the compiled core included),
installed with the host and data-client stand-ins into a fresh virtual environment, and run from
there, outside the checkout: a run with its report, the report again from the saved result, a
sweep of two combinations and a comparison of two runs."""

from __future__ import annotations

import csv
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
RUN = ["--start", "2020-01-01", "--end", "2020-12-31", "--cash", "100000", "--quiet"]


def _call(args: list[str], cwd: Path) -> str:
    """Run a command with nothing of this checkout on its path; its output, or a failure showing it."""
    env = {
        k: v
        for k, v in os.environ.items()
        if k not in ("PYTHONPATH", "VIRTUAL_ENV", "LUMERAC_STORE", "PYTHONHOME")
    }
    done = subprocess.run(
        args, cwd=cwd, env=env, capture_output=True, text=True, timeout=1800
    )
    if done.returncode != 0:
        pytest.fail(
            "{} exited {}:\n{}\n{}".format(
                " ".join(map(str, args)), done.returncode, done.stdout, done.stderr
            )
        )
    return done.stdout


@pytest.mark.wheel
def test_the_installed_wheel_runs_reports_sweeps_and_compares(tmp_path):
    wheels = tmp_path / "wheels"
    stand_in_source = (
        tmp_path / "contracts"
    )  # built aside: nothing is written into the checkout
    shutil.copytree(
        ROOT / "contracts",
        stand_in_source,
        ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__", "tests_*"),
    )
    # the plug-in with the compiled core, against this environment's nanobind; the stand-ins,
    # a distribution of their own, with the build backend pip fetches for them
    for source, settings in (
        (
            ROOT,
            ["--no-build-isolation", f"--config-settings=build-dir={tmp_path / 'b'}"],
        ),
        (stand_in_source, []),
    ):
        _call(
            [sys.executable, "-m", "pip", "wheel", "-q", "--no-deps"]
            + ["-w", str(wheels), *settings, str(source)],
            cwd=tmp_path,
        )
    plugin = next(wheels.glob("quorvex_mod_fund-*.whl"))
    stand_ins = next(wheels.glob("quorvex_contracts-*.whl"))
    venv = tmp_path / "venv"
    _call([sys.executable, "-m", "venv", "--without-pip", str(venv)], cwd=tmp_path)
    python = str(venv / "bin" / "python")
    # pip of the test's own environment installs into the fresh one; the runtime dependencies
    # come from the package index pip is configured with
    _call(
        [sys.executable, "-m", "pip", "--python", python, "install", "-q"]
        + [str(plugin), str(stand_ins)],
        cwd=tmp_path,
    )
    work = tmp_path / "work"
    work.mkdir()
    where = _call(
        [
            python,
            "-c",
            "import quorvex, quorvex_mod_fund._core as c; print(c.__file__)",
        ],
        cwd=work,
    )
    assert not Path(where.strip()).is_relative_to(ROOT)
    shutil.copy(ROOT / "examples" / "monthly_plan.py", work / "plan.py")
    store = ["--store", "demo.duckdb"]
    _call([python, "-m", "lumerac", "demo-store", *store], cwd=work)
    tool = [python, "-m", "quorvex_mod_fund"]

    out = _call([*tool, "run", "plan.py", *store, *RUN, "--output", "a"], cwd=work)
    assert out.splitlines()[-1] == "results written to a"
    summary = json.loads((work / "a" / "summary.json").read_text())
    assert (work / "a" / "report.html").is_file()

    again = _call([*tool, "report", "a", "--output", "a-report"], cwd=work)
    assert again.splitlines()[:-1] == out.splitlines()[:-1]
    assert (work / "a-report" / "report.html").is_file()

    flat = ["--mod-config", "fee_model=flat", "--output", "b"]
    _call([*tool, "run", "plan.py", *store, *RUN, *flat], cwd=work)
    compared = _call([*tool, "compare", "a", "b", "--names", "schedule,flat"], cwd=work)
    assert "schedule" in compared and "flat" in compared

    swept = ["--param", "saving=1000,2000", "--workers", "2", "--output", "s"]
    _call([*tool, "sweep", "plan.py", *store, *RUN, *swept], cwd=work)
    with (work / "s" / "sweep.csv").open(newline="") as written:
        rows = {
            float(r["saving"]): float(r["end_value"]) for r in csv.DictReader(written)
        }
    assert sorted(rows) == [1000.0, 2000.0]
    assert rows[2000.0] == pytest.approx(summary["end_value"])  # the plan's own saving
