"""Tests of the host's backtest runner: a small run end to end, the command line, run settings."""

import json
import math
import re
import textwrap

import pandas as pd
import pytest
from host_fakes import CALENDAR, make_bars
from quorvex.const import EXIT_CODE, ORDER_STATUS

from quorvex_mod_fund.tools.backtest import run_file
from quorvex_mod_fund.tools.cli import main, parse_value

STRATEGY = """
__config__ = {"base": {"start_date": "2024-01-02", "end_date": "2024-01-05"}}
seen = []

def init(context):
    context.greeting = greet()  # exported by the market mod after start-up

def handle_bar(context, bar_dict):
    seen.append((bar_dict["A"].last, list(history_bars("A", 5, "1d", "close"))))
    day = context.now.strftime("%m-%d")
    if day == "01-02":
        order_shares("A", 100)
    elif day == "01-03":
        order_shares("A", -40)
    elif day == "01-04":
        order_shares("A", 10_000)  # more than the cash
        order_shares("B", 1)  # B has no bar today
    elif day == "01-05":
        order_shares("A", 1, price=5.0)  # limit far below the price: never fills
"""

BARS = {
    "A": make_bars(
        {"2024-01-02": 10.0, "2024-01-03": 11.0, "2024-01-04": 12.0, "2024-01-05": 12.5}
    ),
    "B": make_bars({"2024-01-03": 1.0}),
}


def run_config(**extra):
    config = {
        "base": {"trading_calendar": CALENDAR, "accounts": {"STOCK": 2_000}},
        "mod": {
            "fund": {"enabled": False},
            "market": {"lib": "host_fakes", "bars": BARS, "greeting": "hi"},
            "sys_simulation": {
                "commission_rate": 0.0,
                "min_commission": 0.0,
                "tax_rate": 0.0,
            },
        },
    }
    config.update(extra)
    return config


@pytest.fixture
def strategy_file(tmp_path):
    path = tmp_path / "strategy.py"
    path.write_text(STRATEGY)
    return path


def test_a_small_backtest_end_to_end(strategy_file, tmp_path, caplog):
    result = run_file(
        strategy_file, run_config(extra={"output": str(tmp_path / "out")})
    )

    # the strategy sees only the previous trading day; orders fill at the day's own price
    assert [s[0] for s in result.env.user_strategy.seen[1:]] == [10.0, 11.0, 12.0]
    assert math.isnan(result.env.user_strategy.seen[0][0])
    assert result.env.user_strategy.seen[-1][1] == [10.0, 11.0, 12.0]
    assert result.trades[["side", "price", "quantity"]].values.tolist() == [
        ["BUY", 10.0, 100.0],
        ["SELL", 11.0, 40.0],
    ]

    statuses = {
        o.order_book_id + o.side.name + str(o.quantity): (o.status, o.message)
        for o in result.orders
    }
    assert statuses["ABUY10000.0"][0] is ORDER_STATUS.REJECTED
    assert (
        "needs about 110000.00 but only 1440.00 cash is free"
        in statuses["ABUY10000.0"][1]
    )
    assert statuses["BBUY1.0"] == (
        ORDER_STATUS.REJECTED,
        f"order {result.orders[3].order_id} rejected: B has no price on 2024-01-04",
    )
    assert statuses["ABUY1.0"][0] is ORDER_STATUS.CANCELLED
    s = result.summary
    assert (
        s["orders_filled"],
        s["orders_capped"],
        s["orders_rejected"],
        s["orders_cancelled"],
    ) == (2, 0, 2, 1)

    daily = result.daily
    assert daily.index.strftime("%m-%d").tolist() == [
        "01-02",
        "01-03",
        "01-04",
        "01-05",
    ]
    assert daily["cash"].tolist() == pytest.approx([1000.0, 1440.0, 1440.0, 1440.0])
    assert daily["total_value"].tolist() == pytest.approx(
        [2000.0, 2100.0, 2160.0, 2190.0]
    )
    assert s["total_return"] == pytest.approx(0.095) and s[
        "end_value"
    ] == pytest.approx(2190.0)

    mod = result.env.mod_dict["market"]
    assert mod.torn_down == (EXIT_CODE.EXIT_SUCCESS, None)
    written = json.loads((tmp_path / "out" / "summary.json").read_text())
    assert written["orders_rejected"] == 2
    trades_csv = pd.read_csv(tmp_path / "out" / "trades.csv")
    assert trades_csv["price"].tolist() == [10.0, 11.0]


def test_cli_run_with_deposits_and_outputs(tmp_path, capsys):
    strategy = tmp_path / "deposit.py"
    strategy.write_text(
        textwrap.dedent(f"""
        import pandas as pd
        __config__ = {{
            "base": {{"trading_calendar": pd.DatetimeIndex({[d.strftime("%Y-%m-%d") for d in CALENDAR]})}},
            "mod": {{"fund": {{"enabled": False}}}},
        }}
        def handle_bar(context, bar_dict):
            if context.now.day == 3:
                deposit(500)
    """)
    )
    out = tmp_path / "out"
    code = main(
        [
            "run",
            str(strategy),
            "--start",
            "20240102",
            "--end",
            "2024-01-04",
            "--cash",
            "1000",
            "--output",
            str(out),
            "--quiet",
            "--mod-config",
            "fee_ratio=0.01",
        ]
    )
    assert code == 0
    printed = capsys.readouterr().out
    assert "total cash in" in printed and "1,500.00" in printed
    daily = pd.read_csv(out / "daily.csv")
    assert list(daily.columns) == [
        "date",
        "cash",
        "market_value",
        "unconfirmed_value",
        "cash_in_transit",
        "dividends_owed",
        "total_value",
        "cash_in",
        "unit_value",
    ]
    assert daily["date"].tolist() == ["2024-01-02", "2024-01-03", "2024-01-04"]
    assert daily["cash_in"].tolist() == [1000.0, 1500.0, 1500.0]
    assert daily["unit_value"].tolist() == [1.0, 1.0, 1.0]  # a deposit is no gain
    assert json.loads((out / "summary.json").read_text())["total_return"] == 0.0
    # a run without a drawdown shows none, unsigned
    assert re.search(r"Max drawdown +0\.00%\n", printed) and "-0.00%" not in printed
    assert (out / "value.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert {p.name for p in out.iterdir()} == {
        "manifest.json",
        "daily.csv",
        "trades.csv",
        "decisions.csv",
        "orders.csv",
        "summary.json",
        "value.png",
        "positions.csv",
        "funds.csv",
        "monthly_returns.csv",
        "drawdown.png",
        "allocation.png",
        "monthly_returns.png",
        "rolling.png",
        "growth.png",
        "histogram.png",
        "report.html",
        # the run kept for load_result: its tables and what the folder holds
        *(
            f"{t}.parquet"
            for t in (
                "daily",
                "trades",
                "orders",
                "positions",
                "funds",
                "decisions",
                "monthly_returns",
                "redemption_fees",
                "stale",
            )
        ),  # fmt: skip
        "result.json",
    }


@pytest.mark.parametrize(
    ("override", "error", "message"),
    [
        (
            {
                "base": {
                    "start_date": "2024-01-06",
                    "end_date": "2024-01-07",
                    "trading_calendar": CALENDAR,
                }
            },
            ValueError,
            "no trading dates from 2024-01-06 to 2024-01-07",
        ),
        (
            {"base": {"start_date": "2024-01-09", "end_date": "2024-01-08"}},
            ValueError,
            "start date 2024-01-09 is after end date 2024-01-08",
        ),
        (
            {"extra": {"store": "/nonexistent/store.duckdb"}},
            FileNotFoundError,
            "data store not found: '/nonexistent/store.duckdb'",
        ),
    ],
)
def test_bad_run_settings_are_clear_errors(strategy_file, override, error, message):
    config = run_config()
    config["base"] = {**config["base"], **override.get("base", {})}
    config["extra"] = override.get("extra", {})
    with pytest.raises(error, match=re.escape(message)):
        run_file(strategy_file, config)


@pytest.mark.parametrize(
    ("text", "value"),
    [
        ("true", True),
        ("False", False),
        ("3", 3),
        ("0.015", 0.015),
        ("adjusted", "adjusted"),
        (" Off ", False),  # the switch words the settings read
        ("yes", True),
        ("1", 1),
    ],
)
def test_mod_config_values_are_parsed(text, value):
    assert parse_value(text) == value and type(parse_value(text)) is type(value)


@pytest.mark.parametrize(
    ("given", "kept"),
    [(None, "realistic"), ("instant", "instant"), (" Realistic ", "realistic")],
)
def test_settlement_setting(given, kept):
    from quorvex.run.engine import build_config

    base = {"start_date": "2024-01-02", "end_date": "2024-01-03"}
    if given is not None:
        base["settlement"] = given
    assert build_config({"base": base}).base.settlement == kept
    with pytest.raises(
        ValueError,
        match=re.escape("base.settlement must be one of realistic, instant, got 'x'"),
    ):
        build_config({"base": {**base, "settlement": "x"}})


def test_the_demo_plan_moves_with_its_benchmark(tmp_path):
    """The README's demo: the plan holds an equity fund beside bonds, so against the demo's index
    fund its beta lies between that of bonds (about 0) and of equities (about 1)."""
    import datetime as dt
    from pathlib import Path

    from lumerac.demo import build_demo_store

    from quorvex_mod_fund.tools import run_backtest

    store = tmp_path / "demo.duckdb"
    build_demo_store(
        store, funds=40, start=dt.date(2015, 1, 1), end=dt.date(2024, 12, 31)
    )
    plan = Path(__file__).resolve().parents[2] / "examples" / "monthly_plan.py"
    result = run_backtest(
        str(plan),
        start="2016-01-01",
        end="2024-12-31",
        cash=100_000,
        store=store,
        benchmark="900003",
        progress=False,
    )
    assert 0.3 <= result.metrics["beta"] <= 1.2


@pytest.mark.parametrize("cash", [-1, 1e300, float("nan"), "1000", True])
def test_a_run_from_python_refuses_a_cash_beyond_what_it_keeps_to_the_cent(cash):
    from quorvex_mod_fund.tools import run_backtest

    message = f"cash must be an amount from 0 to 90,071,992,547,409, got {cash!r}"
    with pytest.raises(ValueError, match=re.escape(message)):
        run_backtest(
            {"handle_bar": lambda context, bar_dict: None},
            start="2024-01-02",
            end="2024-01-03",
            cash=cash,
        )
