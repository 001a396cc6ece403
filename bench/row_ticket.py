"""Row: a ticket for the choosing-funds example on a 5,000-fund store with a 20-fund holding, each
in a fresh process, as a user runs ``python -m quorvex_mod_fund ticket`` (start-up, the strategy's
day on the holdings, the ticket printed).

Run alone: ``python bench/row_ticket.py`` prints the row and its figure ``ticket_s_5000`` (the
median of three fresh processes, wall time)."""

from __future__ import annotations

import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import benchlib
from benchlib import fmt_time, line

STORE = "funds5000"
#: The first trading day of a month: the example ranks the universe and rebalances.
DAY = "2024-12-02"
ROOT = Path(__file__).resolve().parents[1]
EXAMPLE = ROOT / "examples" / "fund_selection.py"
RUN = (
    "import sys; from quorvex_mod_fund.tools.ticket import ticket_main; "
    "sys.exit(ticket_main(sys.argv[1:]))"
)


def _holdings(store: Path, folder: Path) -> Path:
    """20 ordinary funds listed well before the day, 1,000 units each, confirmed a year before."""
    import duckdb

    with duckdb.connect(str(store), read_only=True) as con:
        funds = [
            row[0]
            for row in con.execute(
                "select order_book_id from instruments where not accrued_daily "
                "and listed_date <= date '2023-01-01' order by order_book_id limit 20"
            ).fetchall()
        ]
    rows = ["kind,order_book_id,units,amount,trade_date,date", "cash,,,100000,,"]
    rows += ["lot,{},1000,1000,2023-11-30,2023-12-01".format(f) for f in funds]
    path = folder / "holdings.csv"
    path.write_text("\n".join(rows) + "\n")
    return path


def _once(store: Path, holdings: Path) -> float:
    argv = [sys.executable, "-c", RUN, str(EXAMPLE), "--store", str(store)]
    argv += ["--holdings", str(holdings), "--date", DAY]
    began = time.perf_counter()
    done = subprocess.run(argv, capture_output=True, text=True, check=False)
    took = time.perf_counter() - began
    if done.returncode != 0:
        raise RuntimeError("ticket failed: {}".format(done.stderr.strip()))
    return took


def _one_day_run(store: Path) -> float:
    """A fresh process running the same strategy's day as a plain one-day backtest."""
    argv = [sys.executable, "-m", "quorvex", "run", str(EXAMPLE), "--store", str(store)]
    argv += ["--start", DAY, "--end", DAY, "--cash", "100000"]
    began = time.perf_counter()
    subprocess.run(argv, capture_output=True, check=True)
    return time.perf_counter() - began


def _import_runner() -> float:
    """A fresh process that only imports the host's backtest runner (what every run pays)."""
    argv = [sys.executable, "-c", "import quorvex.run.engine"]
    began = time.perf_counter()
    subprocess.run(argv, capture_output=True, check=True)
    return time.perf_counter() - began


def row_ticket() -> dict:
    store = benchlib.store_path(STORE)
    with tempfile.TemporaryDirectory() as folder:
        holdings = _holdings(store, Path(folder))
        _once(
            store, holdings
        )  # the store's pages into the file cache, as after a first use
        seconds = statistics.median(_once(store, holdings) for _ in range(3))
    runner = statistics.median(_import_runner() for _ in range(3))
    backtest = statistics.median(_one_day_run(store) for _ in range(3))
    return {
        "lines": [
            line(
                "ticket, choosing funds on 5,000 funds, 20 held (fresh process)",
                "{:.2f}x a one-day backtest of the plan".format(seconds / backtest),
                fmt_time(seconds),
                "< 2 s",
                seconds < 2.0,
            )
        ],
        "notes": [
            "a fresh process importing the host's runner alone: {}; a one-day backtest of "
            "the same plan (python -m quorvex run): {}".format(
                fmt_time(runner), fmt_time(backtest)
            )
        ],
        "figures": {
            "ticket_s_5000": seconds,
            "ticket_over_one_day_run": seconds / backtest,
            "runner_import_s": runner,
        },
    }


if __name__ == "__main__":
    result = row_ticket()
    for row in result["lines"]:
        print("{measure}: {time}, {figure} (goal {goal})".format(**row))
    for note in result["notes"]:
        print(note)
    print("ticket_s_5000 = {:.3f}".format(result["figures"]["ticket_s_5000"]))
