"""Parameter sweeps: values parsed (never evaluated), and a sweep on two local worker processes."""

import os
import re
from pathlib import Path

import pandas as pd
import pytest
from host_fakes import CALENDAR, make_bars
from quorvex.run import run_sweep
from quorvex.run.sweep import check_scheduler_address, combinations, parse_params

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
    here = str(Path(__file__).parent)
    monkeypatch.setenv(
        "PYTHONPATH",
        os.pathsep.join(filter(None, [here, os.environ.get("PYTHONPATH")])),
    )


def test_a_sweep_on_two_worker_processes_reports_the_failing_combination(
    tmp_path, worker_path
):
    from dask.distributed import LocalCluster

    strategy = tmp_path / "strategy.py"
    strategy.write_text(STRATEGY)
    # an existing cluster of two worker processes, reached by its scheduler's address
    with LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None
    ) as cluster:
        table = run_sweep(
            strategy,
            {"share": [0.5, 1.0], "fail": [False, True]},
            start="2024-01-02",
            end="2024-01-04",
            cash=1000,
            scheduler=cluster.scheduler_address,
            output=tmp_path / "out",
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

    written = pd.read_csv(tmp_path / "out" / "sweep.csv", keep_default_na=False)
    assert list(written.columns[:3]) == ["share", "fail", "total_return"]
    assert (tmp_path / "out" / "sweep_heatmap.png").read_bytes()[:4] == b"\x89PNG"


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
    ],
)
def test_bad_sweep_settings_are_one_error_line_before_any_cluster(
    tmp_path, capsys, argv, message
):
    from quorvex.run.cli import main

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
