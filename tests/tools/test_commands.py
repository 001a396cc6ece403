"""The command line's table of commands, the host's plain run beside the tools' full one, and the
tools on a host that offers no run function or no events to record."""

import re
import sys
import types

import pytest
import quorvex.core.events
import quorvex.run

from quorvex_mod_fund import __main__ as commands
from quorvex_mod_fund.tools.backtest import run_file
from quorvex_mod_fund.tools.cli import main

STRATEGY = """
from host_fakes import CALENDAR, make_bars

BARS = make_bars({"2024-01-02": 10.0, "2024-01-03": 10.5, "2024-01-04": 11.0})

__config__ = {
    "base": {"trading_calendar": CALENDAR, "accounts": {"STOCK": 1_000}},
    "mod": {
        "fund": {"enabled": False},
        "market": {"lib": "host_fakes", "bars": {"A": BARS}},
    },
}

def handle_bar(context, bar_dict):
    if context.now.strftime("%m-%d") == "01-03":
        order_shares("A", 10)
"""
DATES = ["--start", "2024-01-02", "--end", "2024-01-04"]


@pytest.fixture
def strategy(tmp_path):
    path = tmp_path / "strategy.py"
    path.write_text(STRATEGY)
    return path


@pytest.mark.parametrize(
    ("argv", "status", "stream", "first_line"),
    [
        ([], 1, "out", "usage: python -m quorvex_mod_fund COMMAND ..."),
        (["--help"], 0, "out", "usage: python -m quorvex_mod_fund COMMAND ..."),
        (["tiket"], 1, "err", "error: unknown command 'tiket'"),  # a misspelt command
    ],
)
def test_the_command_table_answers_what_it_does_not_know(
    capsys, argv, status, stream, first_line
):
    assert commands.main(argv) == status
    out, err = capsys.readouterr()
    assert (out if stream == "out" else err).splitlines()[0] == first_line


def test_every_command_of_the_table_reaches_its_entry(monkeypatch):
    seen = []
    monkeypatch.setitem(sys.modules, "fake_entry", type(sys)("fake_entry"))
    sys.modules["fake_entry"].main = lambda argv: seen.append(argv) or 7  # type: ignore[attr-defined]
    monkeypatch.setitem(commands.COMMANDS, "extra", ("fake_entry:main", "a test"))
    assert commands.main(["extra", "--x", "1"]) == 7
    assert seen == [["extra", "--x", "1"]]
    assert set(commands.COMMANDS) >= {"run", "report", "sweep", "compare"}


def test_the_hosts_plain_run_prints_a_summary_and_writes_nothing(
    strategy, tmp_path, capsys, monkeypatch
):
    from quorvex.run.cli import main as host_main

    monkeypatch.chdir(tmp_path)
    assert host_main(["run", str(strategy), *DATES, "--quiet"]) == 0
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "Backtest 2024-01-02 to 2024-01-04 (3 trading days)"
    assert out[-1] == "  orders: 1 filled"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["strategy.py"]


def test_a_saved_run_is_reported_again(strategy, tmp_path, capsys):
    run_dir, report_dir = tmp_path / "run", tmp_path / "again"
    assert (
        main(["run", str(strategy), *DATES, "--quiet", "--output", str(run_dir)]) == 0
    )
    first = capsys.readouterr().out.splitlines()
    assert main(["report", str(run_dir), "--output", str(report_dir)]) == 0
    again = capsys.readouterr().out.splitlines()
    assert again[:-1] == first[:-1]  # the same summary and figures
    assert again[-1] == f"report: {report_dir / 'report.html'}"
    for name in ("daily.csv", "orders.csv", "funds.csv"):
        assert (report_dir / name).read_bytes() == (run_dir / name).read_bytes()


@pytest.mark.parametrize(
    ("remove", "message"),
    [
        (
            (quorvex.run, "run_strategy"),
            "quorvex-mod-fund: the research tools are off: this host offers no run "
            "function (quorvex.run.run_strategy)",
        ),
        (
            (quorvex.core.events, "EVENT"),
            "quorvex-mod-fund: the research tools cannot record this run: the host "
            "offers no EVENT.POST_SETTLEMENT",
        ),
        (
            (quorvex.core.events.EventBus, "prepend_listener"),
            "quorvex-mod-fund: the research tools cannot record this run: the host "
            "offers no EventBus.prepend_listener",
        ),
    ],
)
def test_a_host_without_what_the_tools_need_gets_one_line(
    strategy, tmp_path, capsys, monkeypatch, remove, message
):
    target, name = remove
    if name == "EVENT":  # a host whose events are all but the end of settlement
        kept = {e.name: e for e in target.EVENT if e.name != "POST_SETTLEMENT"}
        monkeypatch.setattr(target, name, types.SimpleNamespace(**kept))
    else:
        monkeypatch.delattr(target, name)
    with pytest.raises(RuntimeError, match=re.escape(message)):
        run_file(
            strategy, {"base": {"start_date": "2024-01-02", "end_date": "2024-01-04"}}
        )
    out = tmp_path / "out"
    assert main(["run", str(strategy), *DATES, "--quiet", "--output", str(out)]) == 1
    assert capsys.readouterr().err == f"error: {message}\n"
    assert not out.exists()
