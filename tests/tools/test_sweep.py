"""Parameter sweeps: values parsed (never evaluated), and a sweep on two local worker processes."""

import contextlib
import json
import os
import re
import signal
import socket
import subprocess
import sys
import time

import numpy as np
import pandas as pd
import pytest
from host_fakes import CALENDAR, make_bars

from quorvex_mod_fund.tools import run_sweep
from quorvex_mod_fund.tools.charts import text_colour
from quorvex_mod_fund.tools.sweep import (
    check_scheduler_address,
    combinations,
    parse_params,
    worker_count,
    write_sweep,
)
from tests.tools.conftest import HOST_FAKES, local_cluster

STRATEGY = """
def handle_bar(context, bar_dict):
    if context.params.fail and context.params.share == 0.5:
        raise ValueError("refused on purpose")
    if context.now.strftime("%m-%d") == "01-02":
        order_shares("A", int(20 * context.params.share))
"""
CONFIG = {
    "base": {"trading_calendar": CALENDAR},
    "mod": {
        "fund": {"enabled": False},
        "market": {
            "lib": "host_fakes",
            "bars": {
                "A": make_bars(
                    {"2024-01-02": 10.0, "2024-01-03": 12.0, "2024-01-04": 9.0}
                )
            },
        },
        "sys_simulation": {
            "commission_rate": 0.0,
            "min_commission": 0.0,
            "tax_rate": 0.0,
        },
    },
}


@pytest.mark.parametrize(
    ("items", "grid"),
    [
        (["x=1,2"], {"x": [1, 2]}),
        (["rate=0.5, 1e-3", "name=bond"], {"rate": [0.5, 0.001], "name": ["bond"]}),
        (["on=true,False"], {"on": [True, False]}),
        # the switch words the settings read: "no" is a false switch, not a true text
        (["on=yes,No, ON ,off"], {"on": [True, False, True, False]}),
        (["on=1,0"], {"on": [1, 0]}),  # numbers, whose truth is the switch's
        (["on=nope,y"], {"on": ["nope", "y"]}),
        # text that looks like code stays text
        (
            ["x=__import__('os').system('true')"],
            {"x": ["__import__('os').system('true')"]},
        ),
    ],
)
def test_parameter_values_are_parsed_not_evaluated(items, grid):
    assert parse_params(items) == grid


@pytest.mark.parametrize(
    ("items", "message"),
    [
        (["x"], "--param expects NAME=V1,V2,... with NAME a Python name, got 'x'"),
        (
            ["a.b=1"],
            "--param expects NAME=V1,V2,... with NAME a Python name, got 'a.b=1'",
        ),
        (["x=1,,2"], "--param x: empty value in '1,,2'"),
        (["x=1", "x=2"], "--param x is given twice"),
    ],
)
def test_bad_parameters_are_refused_by_name(items, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        parse_params(items)


def test_combinations_vary_the_first_parameter_slowest():
    assert combinations({"a": [1, 2], "b": ["x", "y"]}) == [
        {"a": 1, "b": "x"},
        {"a": 1, "b": "y"},
        {"a": 2, "b": "x"},
        {"a": 2, "b": "y"},
    ]


@pytest.mark.parametrize(
    ("address", "accepted"),
    [
        ("tcp://10.1.2.3:8786", "tcp://10.1.2.3:8786"),
        ("tls://scheduler.example:8786/", "tls://scheduler.example:8786"),
        ("tcp://host", None),  # no port
        ("inproc://x:1", None),
        ("ucx://host:8786", None),
        ("tcp://host:8786/path?x=1", None),
        ("/tmp/scheduler.json", None),
    ],
)
def test_only_tcp_and_tls_scheduler_addresses_are_taken(address, accepted):
    if accepted:
        assert check_scheduler_address(address) == accepted
    else:
        with pytest.raises(ValueError, match=re.escape(f"got {address!r}")):
            check_scheduler_address(address)


@pytest.fixture
def worker_path(monkeypatch):
    """Worker processes import the fake market mod from this directory."""
    here = str(HOST_FAKES)
    monkeypatch.setenv(
        "PYTHONPATH",
        os.pathsep.join(filter(None, [here, os.environ.get("PYTHONPATH")])),
    )


def test_a_sweep_on_two_worker_processes_reports_the_failing_combination(
    tmp_path, worker_path
):
    strategy = tmp_path / "strategy.py"
    strategy.write_text(STRATEGY)
    # an existing cluster of two worker processes, reached by its scheduler's address
    with local_cluster(2) as cluster:
        table = run_sweep(
            strategy,
            {"share": [0.5, 1.0], "fail": [False, True]},
            start="2024-01-02",
            end="2024-01-04",
            cash=1000,
            scheduler=cluster.scheduler_address,
            output=tmp_path / "out",
            benchmark="A",
            settlement="instant",
            progress=False,
            config=CONFIG,
        )
    assert table[["share", "fail"]].values.tolist() == [
        [0.5, False],
        [0.5, True],
        [1.0, False],
        [1.0, True],
    ]
    # 10 or 20 units at 10, worth 9 at the end: -1 per unit on 1000
    assert table["total_return"].tolist()[::2] == pytest.approx([-0.01, -0.02])
    assert table.loc[3, "total_return"] == pytest.approx(-0.02)
    assert table["error"].tolist()[:1] + table["error"].tolist()[2:] == ["", "", ""]
    assert table.loc[1, "error"].startswith(
        "ValueError: refused on purpose (strategy.py:"
    )
    assert pd.isna(table.loc[1, "sharpe_ratio"])
    # with a benchmark each row has its figures against it too (A fell 10% in three days)
    assert table.columns[-6:].tolist() == [
        "alpha",
        "beta",
        "tracking_error",
        "benchmark_annual_return",
        "seconds",
        "error",
    ]
    assert (
        table.loc[0, "benchmark_annual_return"] < -0.99
    )  # -10% a few days, annualised

    written = pd.read_csv(tmp_path / "out" / "sweep.csv", keep_default_na=False)
    assert list(written.columns[:3]) == ["share", "fail", "total_return"]
    assert (tmp_path / "out" / "sweep_heatmap.png").read_bytes()[:4] == b"\x89PNG"
    # the sweep's own figures: three trials ran, one failed (not counted among them)
    figures = json.loads((tmp_path / "out" / "sweep.json").read_text())
    assert figures == table.attrs["sweep"] | {
        k: None for k, v in table.attrs["sweep"].items() if v != v
    }
    assert (figures["trials"], figures["failed"], figures["days"]) == (3, 1, 3)
    assert figures["metric"] == "sharpe_ratio" and figures["pbo_blocks"] == 16
    assert figures["pbo"] is None  # 3 days are too few for 16 blocks
    assert figures["slowest_seconds"] <= figures["sweep_seconds"]


@pytest.mark.parametrize(
    ("argv", "message"),
    [
        (["--workers", "0"], "error: --workers must be at least 1, got 0"),
        (
            ["--scheduler", "inproc://x:1"],
            "error: --scheduler: a scheduler address is tcp://HOST:PORT or tls://HOST:PORT, got 'inproc://x:1'",
        ),
        (
            ["--metric", "luck"],
            "error: metric must be one of total_return, annual_return",
        ),
        (
            ["--store", "/nonexistent.duckdb"],
            "error: data store not found: '/nonexistent.duckdb'",
        ),
        (
            ["--scheduler", "tcp://[::1"],
            "error: --scheduler: a scheduler address is tcp://HOST:PORT or tls://HOST:PORT, got 'tcp://[::1'",
        ),
        # 5,000 nines are no integer Python reads, and as a float they would be inf
        (
            ["--param", "y=" + "9" * 5000],
            "error: --param y: '999999999999...9999' (5000 characters) is too large a number "
            "(the largest is about 1.798e+308)",
        ),
        (
            ["--param", "y=1e999"],
            "error: --param y: '1e999' is too large a number",
        ),
        (
            ["--timeout", "0"],
            "error: --timeout must be a positive number of seconds, got 0.0",
        ),
        (
            ["--walk-forward", "36:12"],
            "error: --walk-forward expects TRAIN:TEST, a whole number and D, W, M or Y each "
            "(e.g. 36M:12M), got '36:12'",
        ),
        (
            ["--walk-forward", "12M:1M"],
            "error: --walk-forward: the period 2024-01-02 to 2024-01-03 holds no test window "
            "after a training window of 12 months",
        ),
        (
            ["--pbo-blocks", "3"],
            "error: --pbo-blocks must be an even number, 2 or more, got 3",
        ),
        (  # more blocks than two days each
            ["--pbo-blocks", "4"],
            "error: --pbo-blocks 4: at most 2 here (the period 2024-01-02 to 2024-01-03 "
            "has 2 days, two a block at least)\n",
        ),
        (  # once a MemoryError after every combination had run
            ["--end", "2044-12-31", "--pbo-blocks", "30"],
            "error: --pbo-blocks 30: at most 22 here (30 blocks need about 87.8 GiB for 2 "
            "combinations, more than 1 GiB)\n",
        ),
        (  # once a sweep.json lost to a number too long to write
            ["--end", "2044-12-31", "--pbo-blocks", "20000"],
            "error: --pbo-blocks 20000: at most 22 here (the period 2024-01-02 to "
            "2044-12-31 has 7670 days, two a block at least)\n",
        ),
        (
            ["--walk-forward", "99999999Y:1M"],
            "error: --walk-forward: the period 2024-01-02 to 2024-01-03 holds no test window "
            "after a training window of 99999999 years\n",
        ),
        (  # once a traceback: a number too long for Python to read
            ["--walk-forward", "9" * 5000 + "Y:1M"],
            "error: --walk-forward: a length of more than 18 digits is beyond any date, got "
            "'999999999999...Y:1M' (5004 characters)\n",
        ),
        (  # once accepted, then an overflow in every combination's wait
            ["--timeout", "1e300"],
            "error: --timeout 1e+300: at most 9,223,372,036 seconds\n",
        ),
        (
            ["--timeout", "nan"],
            "error: --timeout must be a positive number of seconds, got nan\n",
        ),
        (["--workers", "-3"], "error: --workers must be at least 1, got -3\n"),
        (  # once a failure in every combination, after the cluster had started
            ["--cash", "-1"],
            "error: --cash must be an amount from 0 to 90,071,992,547,409, got -1.0\n",
        ),
        (  # cents no longer kept
            ["--cash", "1e300"],
            "error: --cash must be an amount from 0 to 90,071,992,547,409, got 1e+300\n",
        ),
        (
            ["--end", "2023-12-31"],
            "error: start date 2024-01-02 is after end date 2023-12-31\n",
        ),
        (  # once the grid's list filled the memory before any run
            ["--param", "y=" + ",".join(map(str, range(5000)))]
            + ["--param", "z=" + ",".join(map(str, range(5000)))]
            + ["--param", "w=1,2,3,4"],
            "error: --param: 200,000,000 combinations; they and their daily returns over "
            "2024-01-02 to 2024-01-03 (2 days) need about 768.9 GiB, more than 2 GiB (at "
            "most 520,223 combinations here)\n",
        ),
    ],
)
def test_bad_sweep_settings_are_one_error_line_before_any_cluster(
    tmp_path, capsys, argv, message
):
    from quorvex_mod_fund.tools.cli import main

    strategy = tmp_path / "s.py"
    strategy.write_text("def handle_bar(context, bar_dict):\n    pass\n")
    command = [
        "sweep",
        str(strategy),
        "--param",
        "x=1,2",
        "--start",
        "20240102",
        "--end",
        "20240103",
    ]
    assert main([*command, "--output", str(tmp_path / "out"), *argv]) == 1
    assert capsys.readouterr().err.startswith(message)
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize(
    ("asked", "combinations_count", "started"),
    [
        (1000, 1, 1),  # never more than one per combination
        (1000, 64, 8),  # nor more than one per core
        (None, 3, 3),
        (None, 64, 8),
        (2, 64, 2),
    ],
)
def test_local_workers_are_capped_at_combinations_and_cores(
    monkeypatch, asked, combinations_count, started
):
    monkeypatch.setattr(os, "cpu_count", lambda: 8)
    assert worker_count(asked, combinations_count) == started


FAILING = """
import sys, time

def handle_bar(context, bar_dict):
    case = context.params.case
    if case == "exit":
        sys.exit(3)
    if case == "loop":
        while True:
            pass
    if case == "sleep":
        time.sleep(600)
"""


def test_each_failing_combination_is_named_in_its_row(tmp_path, worker_path):
    strategy = tmp_path / "strategy.py"
    strategy.write_text(FAILING)
    # dask's dashboard port taken: a sweep that asks for no dashboard does not look for it
    # (a warning about it would be an error here)
    taken = socket.socket()
    with contextlib.suppress(OSError):
        taken.bind(("127.0.0.1", 8787))
    expected = {
        "ok": "",
        "exit": "SystemExit: the strategy called sys.exit(3) (strategy.py:7)",
        "loop": "timed out after 1.5 s",  # stopped within its worker
        "sleep": "timed out after 1.5 s",  # held in C code: its worker restarted
    }
    table = run_sweep(
        strategy,
        {"case": list(expected)},
        start="2024-01-02",
        end="2024-01-04",
        cash=1000,
        workers=2,
        timeout=1.5,
        metric="total_return",
        progress=False,
        config=CONFIG,
    )
    taken.close()
    assert dict(zip(table["case"], table["error"], strict=True)) == expected
    summary = table.attrs["sweep"]
    assert (summary["trials"], summary["failed"]) == (1, 3)
    assert summary["best"] == {"case": "ok"}


def _command(strategy, *extra):
    return [
        sys.executable,
        "-m",
        "quorvex_mod_fund",
        "sweep",
        str(strategy),
        "--start",
        "20240102",
        "--end",
        "20240104",
        "--quiet",
        *extra,
    ]


SLOW = """
import pathlib, time
from host_fakes import CALENDAR, make_bars

__config__ = {
    "base": {"trading_calendar": CALENDAR},
    "mod": {
        "fund": {"enabled": False},
        "market": {"lib": "host_fakes", "bars": {"A": make_bars({"2024-01-02": 10.0})}},
    },
}

def after_trading(context):
    if context.params.wait:
        time.sleep(context.params.wait)
    else:
        (pathlib.Path(__file__).parent / "finished").touch()
"""

TOP_LEVEL = """
from quorvex_mod_fund.tools import run_sweep

def handle_bar(context, bar_dict):
    pass

{call}run_sweep(__file__, {{"x": [1]}}, start="2024-01-02", end="2024-01-04", workers=1)
"""


def _interrupted(tmp_path):
    """A sweep stopped with Ctrl-C (to its whole process group) once one combination finished."""
    strategy = tmp_path / "slow.py"
    strategy.write_text(SLOW)
    out = tmp_path / "out"
    process = subprocess.Popen(
        _command(
            strategy, "--param", "wait=0,600", "--workers", "2", "--output", str(out)
        ),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
    )
    deadline = time.monotonic() + 120
    while not (tmp_path / "finished").exists() and time.monotonic() < deadline:
        time.sleep(0.2)
    time.sleep(3)  # its figures reach the sweep
    os.killpg(process.pid, signal.SIGINT)
    _, err = process.communicate(timeout=120)
    written = pd.read_csv(out / "sweep.csv", keep_default_na=False)
    return process.returncode, err, written["wait"].tolist()


def _top_level(tmp_path, call):
    script = tmp_path / "script.py"
    script.write_text(TOP_LEVEL.format(call=call))
    done = subprocess.run(
        [sys.executable, str(script)], capture_output=True, text=True, timeout=120
    )
    return done.returncode, done.stderr.strip().splitlines()[-1:], None


@pytest.mark.parametrize(
    ("case", "status", "last_line", "finished"),
    [
        (
            "ctrl-c",
            130,
            "interrupted: 1 of 2 combinations finished, written to {out}/sweep.csv",
            [0],
        ),
        (
            "",
            1,
            "RuntimeError: run_sweep is called at the top level of script.py (line 7), outside "
            '`if __name__ == "__main__":`; the worker processes start by importing that '
            "script and would start the sweep again: call it under that guard",
            None,
        ),
        (
            "def sweep():\n    ",
            0,
            None,
            None,
        ),
    ],
)
def test_stopping_a_sweep_and_starting_one_unguarded(
    tmp_path, worker_path, case, status, last_line, finished
):
    if case == "ctrl-c":
        code, err, rows = _interrupted(tmp_path)
        assert err.splitlines() == [last_line.format(out=tmp_path / "out")]
        assert rows == finished
    else:
        code, lines, _ = _top_level(tmp_path, case)
        assert lines == ([last_line] if last_line else [])
    assert code == status


@pytest.mark.parametrize(
    ("cell", "text"),
    [
        ((0.267, 0.005, 0.329, 1.0), "white"),  # viridis at its low end: dark violet
        ((0.993, 0.906, 0.144, 1.0), "black"),  # viridis at its high end: yellow
        # viridis's middle teal: black stands out more (contrast 5.5:1, white 3.8:1)
        ((0.128, 0.567, 0.551, 1.0), "black"),
        ((0.231, 0.322, 0.545, 1.0), "white"),  # a quarter up: blue
        ((1.0, 1.0, 1.0, 1.0), "black"),
    ],
)
def test_heatmap_text_is_dark_on_light_cells(cell, text):
    assert text_colour(cell) == text


@pytest.mark.parametrize(
    "grid",
    [
        # three parameters: a heatmap of the first two for each value of the third
        {"a": [1, 2], "b": [0.1, 0.2, 0.3], "c": ["x", "y"]},
        # more panels than fit: one line per combination across the parameters
        {"a": [1, 2], "b": [True, False], "c": [1, 2, 3, 4], "d": [5, 6, 7, 8]},
    ],
)
def test_sweeps_of_more_than_two_parameters_are_drawn(tmp_path, grid):
    table = pd.DataFrame(combinations(grid))
    table["sharpe_ratio"] = np.linspace(-1.0, 2.0, len(table))
    table.loc[1, "sharpe_ratio"] = np.nan  # a failed combination
    table["seconds"] = 0.1
    table["error"] = ""
    write_sweep(tmp_path, table, list(grid), "sharpe_ratio")
    assert (tmp_path / "sweep_parameters.png").read_bytes()[:4] == b"\x89PNG"
    assert not (tmp_path / "sweep_heatmap.png").exists()


@pytest.mark.parametrize(
    ("option", "message"),
    [
        ({"workers": "4"}, "--workers must be a whole number, got '4'"),
        (  # once "Cluster failed to start" after the output was checked
            {"dashboard": "junk"},
            "--dashboard: a dashboard address is HOST:PORT (a port from 0 to 65535), got 'junk'",
        ),
        (  # once a sweep whose dashboard never served
            {"dashboard": "127.0.0.1:99999"},
            "--dashboard: a dashboard address is HOST:PORT (a port from 0 to 65535), got "
            "'127.0.0.1:99999'",
        ),
        ({"workers": 2.5}, "--workers must be a whole number, got 2.5"),
        ({"timeout": True}, "--timeout must be a positive number of seconds, got True"),
        (
            {"pbo_blocks": "16"},
            "--pbo-blocks must be an even number, 2 or more, got '16'",
        ),
        ({"pbo_blocks": 10**9}, "--pbo-blocks 1000000000: at most 2 here"),
        (
            {"cash": "1000"},
            "--cash must be an amount from 0 to 90,071,992,547,409, got '1000'",
        ),
        ({"start": "junk"}, "--start is not a date: 'junk'"),
        ({"metric": b"sharpe_ratio"}, "metric must be one of total_return, "),
    ],
)
def test_sweep_arguments_from_python_are_checked_before_any_work(
    tmp_path, option, message
):
    class NoCluster:  # any use of the cluster fails the test
        pass

    strategy = tmp_path / "s.py"
    strategy.write_text("def handle_bar(context, bar_dict):\n    pass\n")
    arguments = {
        "start": "2024-01-02",
        "end": "2024-01-03",
        "progress": False,
        **option,
    }
    with pytest.raises(ValueError, match=re.escape(message)):
        run_sweep(strategy, {"x": [1, 2]}, client=NoCluster(), **arguments)
