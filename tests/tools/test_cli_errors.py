"""The run command line on bad input: one ``error:`` line and exit status 1, or the strategy's traceback."""

import os
import re
import textwrap

import pytest
from host_fakes import CALENDAR

import quorvex_mod_fund.tools.charts
from quorvex_mod_fund.tools.cli import main

DAYS = [d.strftime("%Y-%m-%d") for d in CALENDAR]


def strategy(tmp_path, body, name="strategy.py"):
    """A strategy file over the fake calendar, with the fund mod switched off."""
    path = tmp_path / name
    head = textwrap.dedent(f"""\
        import pandas as pd
        __config__ = {{
            "base": {{"trading_calendar": pd.DatetimeIndex({DAYS})}},
            "mod": {{"fund": {{"enabled": False}}}},
        }}
        """)
    path.write_text(head + textwrap.dedent(body))
    return path


def exit_status(args):
    """The status the process would end with (argument mistakes end it through SystemExit)."""
    try:
        return main(args)
    except SystemExit as stop:
        return stop.code


def run(path, *extra, start="20240102", end="2024-01-04"):
    return exit_status(
        ["run", str(path), "--start", start, "--end", end, "--quiet", *extra]
    )


QUIET = """
def handle_bar(context, bar_dict):
    pass
"""


@pytest.mark.parametrize("start", ["20240102", "2024-01-02", " 2024-01-02 "])
def test_dates_in_the_two_forms_of_help_are_read(tmp_path, capsys, start):
    assert run(strategy(tmp_path, QUIET), start=start) == 0
    assert "Backtest 2024-01-02 to 2024-01-04" in capsys.readouterr().out


@pytest.mark.parametrize(
    "start",
    [
        "01-02-2024",  # month first: was read as 2 January although it is neither form
        "2024/01/02",
        "2024-1-2",
        "2024010",
        "20241302",  # no 13th month
        "2024-02-30",
        "yesterday",
    ],
)
def test_other_date_forms_are_one_error_line(tmp_path, capsys, start):
    assert run(strategy(tmp_path, QUIET), start=start) == 1
    err = capsys.readouterr().err
    assert err == (
        "error: argument --start: not a date: {!r} (use YYYYMMDD or YYYY-MM-DD)\n".format(
            start
        )
    )


@pytest.mark.parametrize(
    ("args", "line"),
    [
        (
            ["run"],
            "error: the following arguments are required: strategy, --start, --end",
        ),
        (
            [
                "run",
                "s.py",
                "--start",
                "20240102",
                "--end",
                "20240103",
                "--cash",
                "lots",
            ],
            "error: argument --cash: invalid float value: 'lots'",
        ),
        (
            ["run", "missing.py", "--start", "20240102", "--end", "20240103"],
            "error: strategy file not found: 'missing.py'",
        ),
        (
            [
                "run",
                "s.py",
                "--start",
                "20240102",
                "--end",
                "20240103",
                "--mod-config",
                "x",
            ],
            "error: --mod-config expects KEY=VALUE, got 'x'",
        ),
        (  # once a run whose money had lost its cents
            [
                "run",
                "s.py",
                "--start",
                "20240102",
                "--end",
                "20240103",
                "--cash",
                "1e300",
            ],
            "error: --cash must be an amount from 0 to 90,071,992,547,409, got 1e+300",
        ),
        (
            [
                "run",
                "s.py",
                "--start",
                "20240102",
                "--end",
                "20240103",
                "--cash",
                "nan",
            ],
            "error: --cash must be an amount from 0 to 90,071,992,547,409, got nan",
        ),
        (
            [
                "run",
                "s.py",
                "--start",
                "20240102",
                "--end",
                "20240103",
                "--stale-days",
                "100000000000000000000",
            ],
            "error: stale_days must be a whole number from 1 to 1,000,000, got "
            "100000000000000000000",
        ),
        (
            [
                "run",
                "s.py",
                "--start",
                "20240102",
                "--end",
                "20240103",
                "--param",
                "x=1e999",
            ],
            "error: --param x: '1e999' is too large a number (the largest is about 1.798e+308)",
        ),
        (
            [
                "run",
                "s.py",
                "--start",
                "20240102",
                "--end",
                "20240103",
                "--risk-free",
                "inf",
            ],
            "error: risk_free must be an annual rate between -1 and 1 (0.02 for 2%), got inf",
        ),
        (  # the words a sweep and a study refuse the same period with
            ["run", "s.py", "--start", "20240104", "--end", "20240102"],
            "error: start date 2024-01-04 is after end date 2024-01-02",
        ),
        (
            ["compare", "a", "b", "--names", "x,"],
            "error: compare names must be non-empty text, got ''",
        ),
        (["compare", "a", "--names", "x,y"], "error: compare got 1 runs and 2 names"),
        (
            ["compare", "a"],
            "error: no saved run in 'a': result.json not found",
        ),
        (  # the output checked before any run is read
            ["compare", "a", "--output", "s.py"],
            "error: output path is not a directory: 's.py'",
        ),
    ],
)
def test_command_line_mistakes_are_one_error_line(
    tmp_path, monkeypatch, capsys, args, line
):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "s.py").write_text(QUIET)
    assert exit_status(args) == 1
    assert capsys.readouterr().err == line + "\n"


@pytest.mark.parametrize(
    ("body", "shown"),
    [
        (
            """
            def handle_bar(context, bar_dict):
                ratio = 1
                context.x = ratio / 0
            """,
            [
                "Traceback of the strategy (most recent call last):",
                '  File "{path}", line 9, in handle_bar',
                "    context.x = ratio / 0",
                "ZeroDivisionError: division by zero",
            ],
        ),
        (  # a bad argument to the host's API: the strategy's line is shown, then the host's message
            """
            def init(context):
                helper()

            def helper():
                order_shares(None, 1)
            """,
            [
                "Traceback of the strategy (most recent call last):",
                '  File "{path}", line 8, in init',
                "    helper()",
                '  File "{path}", line 11, in helper',
                "    order_shares(None, 1)",
            ],
        ),
        (  # an error while the file itself runs
            """
            raise RuntimeError("no data for this plan")
            """,
            [
                "Traceback of the strategy (most recent call last):",
                '  File "{path}", line 7, in <module>',
                "RuntimeError: no data for this plan",
            ],
        ),
        (
            """
            def handle_bar(context, bar_dict)
                pass
            """,
            ['  File "{path}", line 7', "SyntaxError: expected ':'"],
        ),
    ],
    ids=["own error", "bad call", "module level", "syntax"],
)
def test_a_strategy_error_shows_its_file_and_line(tmp_path, capsys, body, shown):
    path = strategy(tmp_path, body)
    assert run(path) == 1
    err = capsys.readouterr().err
    lines = err.splitlines()
    for want in shown:
        assert want.format(path=path) in lines
    assert "quorvex/run/engine.py" not in err  # the host's own frames are left out


def test_an_error_outside_the_strategy_is_one_line_naming_its_kind(tmp_path, capsys):
    path = strategy(
        tmp_path,
        """
        __config__["base"]["accounts"] = {"STOCK": None}
        """,
    )
    assert run(path) == 1
    assert capsys.readouterr().err == (
        "error: TypeError: float() argument must be a string or a real number, not 'NoneType'\n"
    )


RAISES_IN_INIT = """
def init(context):
    raise AssertionError("the run started")
"""


@pytest.mark.parametrize(
    ("make", "line"),
    [
        (lambda tmp: tmp.joinpath("afile").write_text("x") and tmp / "afile",
         "error: output path is not a directory: '{tmp}/afile'"),
        (lambda tmp: tmp.joinpath("afile").write_text("x") and tmp / "afile" / "out",
         "error: output path is not a directory: '{tmp}/afile'"),
        # a link to nothing used to run the whole backtest, then fail "[Errno 17] File exists"
        (lambda tmp: os.symlink(tmp / "gone", tmp / "out") or tmp / "out",
         "error: output path is a link to nothing: '{tmp}/out' -> '{tmp}/gone'"),
        (lambda tmp: os.symlink(tmp / "gone", tmp / "out") or tmp / "out" / "run1",
         "error: output path is a link to nothing: '{tmp}/out' -> '{tmp}/gone'"),
        (lambda tmp: os.symlink("out", tmp / "out") or tmp / "out",
         "error: output path is a link to nothing: '{tmp}/out' -> 'out'"),
        (lambda tmp: tmp.joinpath("afile").write_text("x") and os.symlink(tmp / "afile", tmp / "out")
         or tmp / "out",
         "error: output path is not a directory: '{tmp}/out'"),
    ],
    ids=["a file", "below a file", "a link to nothing", "below a link to nothing", "a link to itself",
         "a link to a file"],
)  # fmt: skip
def test_the_output_folder_is_checked_before_the_run(tmp_path, capsys, make, line):
    output = make(tmp_path)
    assert run(strategy(tmp_path, RAISES_IN_INIT), "--output", str(output)) == 1
    assert capsys.readouterr().err == line.format(tmp=tmp_path) + "\n"


def test_output_files_are_replaced_only_when_all_are_written(
    tmp_path, capsys, monkeypatch
):
    out = tmp_path / "out"
    out.mkdir()
    (out / "daily.csv").write_text("an earlier run\n")

    def chart_fails(*args):
        raise OSError("disk full")

    monkeypatch.setattr(quorvex_mod_fund.tools.charts, "render_all", chart_fails)
    assert run(strategy(tmp_path, QUIET), "--output", str(out)) == 1
    assert capsys.readouterr().err == "error: disk full\n"
    assert [p.name for p in out.iterdir()] == ["daily.csv"]
    assert (out / "daily.csv").read_text() == "an earlier run\n"

    monkeypatch.undo()
    assert run(strategy(tmp_path, QUIET), "--output", str(out)) == 0
    assert sorted(p.name for p in out.iterdir()) == [
        "allocation.png", "daily.csv", "daily.parquet", "decisions.csv", "decisions.parquet",
        "drawdown.png", "funds.csv", "funds.parquet", "growth.png", "histogram.png",
        "manifest.json", "monthly_returns.csv", "monthly_returns.parquet", "monthly_returns.png",
        "orders.csv", "orders.parquet", "positions.csv", "positions.parquet",
        "redemption_fees.parquet", "report.html", "result.json", "rolling.png", "stale.parquet",
        "summary.json", "trades.csv", "trades.parquet", "value.png",
    ]  # fmt: skip
    assert re.match(r"date,cash,", (out / "daily.csv").read_text())


def test_a_file_that_is_not_a_store_is_one_error_line(tmp_path, capsys):
    store = tmp_path / "store.duckdb"
    store.write_bytes(b"\0" * 5000)  # e.g. a store cut short by a full disk
    path = strategy(tmp_path, QUIET)
    assert run(path, "--store", str(store)) == 1
    err = capsys.readouterr().err
    assert (
        err.startswith(f"error: {store} is not a lumerac store: ")
        and err.count("\n") == 1
    )


@pytest.mark.parametrize(
    "word", ["true", "false", "yes", "no", "on", "off", "1", "0", " Yes ", "OFF"]
)
def test_a_switch_word_means_the_same_on_the_command_line_and_in_the_settings(word):
    from quorvex_mod_fund.settings import _switch
    from quorvex_mod_fund.tools.cli_arguments import parse_mod_config

    given = parse_mod_config([f"subscription_limit={word}"])["subscription_limit"]
    assert bool(_switch("subscription_limit", given)) is _switch(
        "subscription_limit", word
    )
