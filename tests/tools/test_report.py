"""The run report: figures against hand-computed values, money per fund, the page in a real browser."""

import math
import re
import shutil
import subprocess
import textwrap

import numpy as np
import pandas as pd
import pytest
from host_fakes import CALENDAR, make_bars

from quorvex_mod_fund.tools import metrics, run_backtest
from quorvex_mod_fund.tools.cli import main

DAYS = pd.bdate_range("2024-01-01", periods=5)
RETURNS = pd.Series([0.01, -0.02, 0.03, 0.0, -0.01], index=DAYS)
BENCH = pd.Series([0.005, -0.01, 0.02, 0.01, -0.005], index=DAYS)


def _hand_figures(r, n):
    """The time-weighted figures of daily returns ``r``, worked out by hand."""
    growth = np.prod(1 + r)
    annual = growth ** (n / len(r)) - 1
    sd = r.std(ddof=1)
    downside = math.sqrt(((r.clip(max=0)) ** 2).mean())
    value = np.cumprod(1 + r)
    depth = (1 - value / np.maximum.accumulate(np.maximum(value, 1.0))).max()
    return {
        "total_return": growth - 1,
        "annual_return": annual,
        "annual_volatility": sd * math.sqrt(n),
        "sharpe_ratio": r.mean() / sd * math.sqrt(n),
        "sortino_ratio": r.mean() * n / (downside * math.sqrt(n)),
        "calmar_ratio": annual / depth,
        "max_drawdown": depth,
    }


def test_figures_match_hand_computed_values():
    r, b, n = RETURNS.to_numpy(), BENCH.to_numpy(), 252
    beta = np.cov(r, b, ddof=1)[0, 1] / b.var(ddof=1)
    active = r - b
    expected = {
        **_hand_figures(r, n),
        "max_drawdown_days": 2,  # peak on day 1, under on day 2, back above it on day 3
        "longest_drawdown_days": 2,  # the same; day 5 under the peak of day 4 counts 1
        **{f"benchmark_{k}": v for k, v in _hand_figures(b, n).items()},
        "benchmark_max_drawdown_days": 2,
        "benchmark_longest_drawdown_days": 2,
        "alpha": (1 + (r - beta * b).mean()) ** n - 1,
        "beta": beta,
        "tracking_error": active.std(ddof=1) * math.sqrt(n),
        "information_ratio": active.mean() / active.std(ddof=1) * math.sqrt(n),
    }
    assert expected["max_drawdown"] == pytest.approx(0.02)  # 1.01 -> 0.9898
    assert metrics.performance(RETURNS, BENCH, n) == pytest.approx(expected, rel=1e-12)
    alone = metrics.performance(RETURNS)
    assert set(alone) == {k for k in expected if k in metrics.FIGURES}


def test_figures_agree_with_empyrical():
    import empyrical

    figures = metrics.performance(RETURNS, BENCH, 252)
    assert figures["sharpe_ratio"] == pytest.approx(empyrical.sharpe_ratio(RETURNS))
    assert figures["benchmark_sortino_ratio"] == pytest.approx(
        empyrical.sortino_ratio(BENCH)
    )
    assert figures["beta"] == pytest.approx(empyrical.beta(RETURNS, BENCH))
    assert figures["max_drawdown"] == pytest.approx(-empyrical.max_drawdown(RETURNS))


def _on(*dates):
    return pd.DatetimeIndex(pd.to_datetime(list(dates)))


# r = 10% a year: 1,000 on day 0 and 500 on day 73 (0.2 years) are worth this on day 365
_IRREGULAR_END = 1000 * 1.1 + 500 * 1.1**0.8


@pytest.mark.parametrize(
    ("flows", "rate"),
    [
        # no payment after the first: the yearly growth of the money
        (pd.Series([-100.0, 110.0], _on("2023-01-01", "2024-01-01")), 0.10),
        (pd.Series([-100.0, 81.0], _on("2021-01-01", "2023-01-01")), -0.10),
        # irregular payments
        (
            pd.Series(
                [-1000.0, -500.0, _IRREGULAR_END],
                _on("2023-01-01", "2023-03-15", "2024-01-01"),
            ),
            0.10,
        ),
        # nothing back, or everything on one day: no rate
        (pd.Series([-100.0, -50.0], _on("2023-01-01", "2024-01-01")), math.nan),
        (pd.Series([-100.0, 100.0], _on("2023-01-01", "2023-01-01")), math.nan),
        (pd.Series([], dtype="float64", index=_on()), math.nan),
    ],
)
def test_xirr_of_hand_computed_flows(flows, rate):
    assert metrics.xirr(flows) == pytest.approx(rate, rel=1e-9, nan_ok=True)


def test_xirr_counts_payments_on_the_first_and_last_day():
    days = _on("2023-01-01", "2023-06-01", "2024-01-01")
    # 100 at the start, 50 more on the last day, worth 160 then: 110 back after a year
    daily = pd.DataFrame({"cash_in": [100.0, 100.0, 150.0]}, index=days)
    flows = metrics.investor_flows(daily["cash_in"], 160.0)
    assert flows.tolist() == [-100.0, 110.0]
    assert metrics.xirr(flows) == pytest.approx(0.10, rel=1e-9)


@pytest.mark.parametrize(
    ("name", "value", "text"),
    [
        ("max_drawdown", -0.0, "0.00%"),  # a run without a drawdown
        ("max_drawdown", -0.00004, "0.00%"),
        ("benchmark_xirr", -0.0123, "-1.23%"),
        ("beta", -0.001, "0.00"),
        ("end_value", 1234567.891, "1,234,567.89"),
        ("max_drawdown_days", 425, "425"),
        ("sharpe_ratio", math.nan, "n/a"),
    ],
)
def test_figures_are_formatted_one_way(name, value, text):
    assert metrics.format_figure(name, value) == text


@pytest.mark.parametrize(
    ("returns", "days"),
    [
        ([0.01, 0.02], 0),  # never below a peak
        ([0.1, -0.1, 0.2], 2),  # peak, one day under, made up the next day
        ([0.1, -0.1, -0.1], 2),  # not made up by the last day: counted to it
        ([-0.1, 0.2], 2),  # under the starting value from the first day
        (
            [-0.01, -0.01, -0.01, 0.05, -0.2, 0.3],
            2,
        ),  # the deepest drawdown, not the longest
    ],
)
def test_length_of_the_deepest_drawdown(returns, days):
    assert metrics.max_drawdown_days(pd.Series(returns)) == days


def test_returns_come_from_the_unit_value_and_compound_by_month():
    unit = pd.Series(
        [1.02, 0.969, 1.0659],
        index=pd.to_datetime(["2024-01-30", "2024-01-31", "2024-02-01"]),
    )
    returns = metrics.daily_returns(unit)
    assert returns.tolist() == pytest.approx(
        [0.02, -0.05, 0.1]
    )  # the first against 1.0
    table = metrics.monthly_returns(returns)
    assert table.loc[2024, 1] == pytest.approx(1.02 * 0.95 - 1)
    assert table.loc[2024, 2] == pytest.approx(0.1)
    assert table.loc[2024, "year"] == pytest.approx(0.0659)
    assert table.loc[2024, [3, 12]].isna().all()


def test_benchmark_value_buys_the_benchmark_with_each_payment():
    days = pd.bdate_range("2024-01-01", periods=3)
    cash_in = pd.Series([100.0, 100.0, 150.0], index=days)
    price = pd.Series([1.0, 2.0, 2.0], index=days)
    assert metrics.benchmark_value(cash_in, price).tolist() == [100.0, 200.0, 250.0]


STRATEGY = """
PARAMS = {"sell": 40}

def handle_bar(context, bar_dict):
    day = context.now.strftime("%m-%d")
    if day == "01-02":
        order_shares("A", 100)
    elif day == "01-03":
        order_shares("A", -context.params.sell)
"""
BARS = {
    "A": make_bars(
        {"2024-01-02": 10.0, "2024-01-03": 11.0, "2024-01-04": 12.0, "2024-01-05": 12.5}
    ),
    "C": make_bars(
        {
            "2024-01-02": 100.0,
            "2024-01-03": 102.0,
            "2024-01-04": 101.0,
            "2024-01-05": 103.0,
        }
    ),
}
# ex 2024-01-04 for the units held the night before, paid on 2024-01-05: 1.0 per unit
DIVIDENDS = {"A": [(20240104, 20240105, 1.0, 1.0)]}
FAKE_MARKET = {
    "base": {"trading_calendar": CALENDAR},
    "mod": {
        "fund": {"enabled": False},
        "market": {"lib": "host_fakes", "bars": BARS, "dividends": DIVIDENDS},
        "sys_simulation": {
            "commission_rate": 0.001,
            "min_commission": 0.0,
            "tax_rate": 0.0,
        },
    },
}


def notebook_functions(source=STRATEGY):
    """The strategy's functions as a notebook defines them: globals of their own, no imports."""
    namespace = {"__name__": "__main__"}
    exec(textwrap.dedent(source), namespace)
    return namespace


def fake_run(namespace=None, **kwargs):
    ns = namespace if namespace is not None else notebook_functions()
    options = dict(
        start="2024-01-02",
        end="2024-01-05",
        cash=2000,
        progress=False,
        config=FAKE_MARKET,
    )
    return run_backtest(
        {"handle_bar": ns["handle_bar"], "PARAMS": ns["PARAMS"]},
        **{**options, **kwargs},
    )


def test_money_per_fund_and_holdings_per_day():
    ns = notebook_functions()
    result = fake_run(ns, benchmark="C")

    # buy 100 at 10 (fee 1.00), sell 40 at 11 (fee 0.44), dividend 1.0 on the 60 units left
    fund = result.funds.set_index("order_book_id").loc["A"]
    assert fund[["cash_in", "cash_out", "dividends", "fees"]].tolist() == pytest.approx(
        [1001.0, 439.56, 60.0, 1.44]
    )
    assert fund["realized_gain"] == pytest.approx(439.56 - 1001.0 * 0.4)
    assert fund["unrealized_gain"] == pytest.approx(60 * 12.5 - 1001.0 * 0.6)
    # what the fund brought equals its realised and unrealised gain and its dividends
    brought = (
        fund["cash_out"] + fund["market_value"] + fund["dividends"] - fund["cash_in"]
    )
    assert brought == pytest.approx(
        fund["realized_gain"] + fund["unrealized_gain"] + fund["dividends"]
    )

    positions = result.positions
    assert positions["date"].dt.strftime("%m-%d").tolist() == [
        "01-02",
        "01-03",
        "01-04",
        "01-05",
    ]
    assert positions["quantity"].tolist() == [100.0, 60.0, 60.0, 60.0]
    assert positions["market_value"].tolist() == pytest.approx(
        [1000.0, 660.0, 720.0, 750.0]
    )

    summary = result.summary["value"]
    assert summary["end_value"] == pytest.approx(2000 - 1001 + 439.56 + 60 + 750)
    assert math.isfinite(summary["beta"]) and math.isfinite(summary["tracking_error"])
    assert result.trades["quantity"].tolist() == [100.0, 40.0]
    assert result.orders["status"].tolist() == ["FILLED", "FILLED"]

    # plain functions got the host's functions in their globals; the strategy's own names stay
    assert ns["order_shares"].__module__ == "quorvex.api"
    assert ns["PARAMS"] == {"sell": 40}
    figure = result.plot()
    assert len(figure.axes) == 2 and "benchmark" in figure.axes[0].get_title()


@pytest.mark.parametrize(
    ("reinvest", "units"), [(False, 60.0), (True, 60.0 + 60.0 / 12.5)]
)
def test_reinvested_dividends_are_cost_not_gain(reinvest, units):
    fund = (
        fake_run(dividend_reinvestment=reinvest)
        .funds.set_index("order_book_id")
        .loc["A"]
    )
    assert fund["quantity"] == pytest.approx(units)
    assert fund["dividends"] == pytest.approx(60.0)
    assert fund["unrealized_gain"] == pytest.approx(60 * 12.5 - 1001.0 * 0.6)


def test_params_reach_the_strategy_and_unknown_ones_are_refused(tmp_path):
    sold_out = fake_run(params={"sell": 100})
    assert sold_out.positions["quantity"].tolist() == [100.0]
    # a fund sold in full keeps its row: all of its gain realised, no dividend (nothing held)
    fund = sold_out.funds.set_index("order_book_id").loc["A"]
    assert fund[["quantity", "dividends", "unrealized_gain"]].tolist() == [
        0.0,
        0.0,
        0.0,
    ]
    assert fund["realized_gain"] == pytest.approx(1100 - 1.1 - 1001.0)
    out = tmp_path / "out"
    with pytest.raises(
        ValueError,
        match=re.escape("unknown parameter 'sel': the strategy's PARAMS has sell"),
    ):
        fake_run(params={"sel": 1}, output=out)
    with pytest.raises(
        ValueError,
        match=re.escape("benchmark 'NOPE': no prices from 2024-01-02 to 2024-01-05"),
    ):
        fake_run(benchmark="NOPE", output=out)
    assert not out.exists()  # refused before the run: nothing written


@pytest.mark.parametrize(
    ("argv", "message"),
    [
        (["--param", "x=1,2"], "error: --param x: a run takes one value, got 2"),
        (
            ["--param", "1x=1"],
            "error: --param expects NAME=V1,V2,... with NAME a Python name, got '1x=1'",
        ),
        (["--param", "x="], "error: --param x: empty value in ''"),
        (
            ["--risk-free", "2"],
            "error: risk_free must be an annual rate between -1 and 1 (0.02 for 2%), got 2.0",
        ),
        (
            ["--stale-days", "0"],
            "error: stale_days must be a whole number of at least 1, got 0",
        ),
    ],
)
def test_bad_run_parameters_are_one_error_line(tmp_path, capsys, argv, message):
    strategy = tmp_path / "s.py"
    strategy.write_text("def handle_bar(context, bar_dict):\n    pass\n")
    assert (
        main(["run", str(strategy), "--start", "20240102", "--end", "20240103", *argv])
        == 1
    )
    assert capsys.readouterr().err.strip() == message


def _chromium():
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path
    pytest.skip("no Chromium: `make browser` installs Debian's chromium (as root)")


def _browser(chromium, tmp_path, *args):
    command = [
        chromium,
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        f"--user-data-dir={tmp_path / 'profile'}",
        *args,
    ]
    return subprocess.run(
        command, capture_output=True, text=True, timeout=120, check=True
    )


def _console_errors(chromium, tmp_path, url):
    """What the page logged to the browser's console (a plain page logs nothing)."""
    logged = _browser(
        chromium, tmp_path, "--enable-logging=stderr", "--v=0", "--dump-dom", url
    ).stderr
    return [line for line in logged.splitlines() if ":CONSOLE" in line]


def test_the_report_page_in_a_headless_browser(tmp_path):
    chromium = _chromium()
    page = fake_run(benchmark="C").report(tmp_path / "report")
    assert page.name == "report.html"
    url = page.resolve().as_uri()

    dom = _browser(chromium, tmp_path, "--dump-dom", url).stdout
    assert _console_errors(chromium, tmp_path, url) == []
    text = re.sub(r"\s+", " ", re.sub(r"<[^>]+>", " ", dom))
    for shown in (
        "Backtest report 2024-01-02 to 2024-01-05",
        "Benchmark: C",
        "Sharpe ratio",
        "Max drawdown length (trading days)",
        "Tracking error (annual)",
        "Cash paid in 2,000.00",
        # the fund row: cash in, cash out, dividends paid and owed, fees, realised and
        # unrealised gain and the total P&L: 39.16 + 149.40 + 60.00 + 0.00
        "A sym-A CS 1,001.00 439.56 60.00 0.00 1.44 39.16 149.40 60.00 750.00 248.56",
        "Dividends owed 0.00",
        "XIRR (money-weighted, annual)",
        "Five worst drawdowns",
        "Longest drawdown (trading days)",
        "The benchmark holds the same cash",
        "Returns: best, worst and the tail",
        "Value at risk (daily, 95%, historical)",
        "No holding went more than 20 trading days without a net value.",
    ):
        assert shown in text
    images = re.findall(r'<img alt="([^"]+)" src="([^"]{0,40})', dom)
    assert [alt for alt, _ in images] == [
        "Value against cash paid in",
        "Growth of 1",
        "Drawdown",
        "Rolling volatility and Sharpe ratio",
        "Rolling beta",
        "Daily returns",
        "Allocation by fund and by fund type",
        "Monthly returns",
    ]
    assert all(
        src.startswith("data:image/png;base64,") for _, src in images
    )  # self-contained

    # the charts are drawn on the page: the value line's blue shows in a screenshot
    shot = tmp_path / "shot.png"
    _browser(
        chromium,
        tmp_path,
        "--hide-scrollbars",
        "--window-size=1100,2400",
        f"--screenshot={shot}",
        url,
    )
    import matplotlib.image

    pixels = (matplotlib.image.imread(shot)[..., :3] * 255).round().astype(int)
    blue = np.all(np.abs(pixels - [31, 119, 180]) <= 8, axis=-1)
    assert blue.sum() > 100  # none when the images do not show


@pytest.mark.parametrize(
    ("returns", "expected"),
    [
        ([0.01, 0.02], []),  # never below a peak
        # peak on day 0, valley day 2, made up on day 3: 3 trading days from peak to recovery
        ([0.1, -0.1, -0.1, 0.5], [(0, 2, 3, 1 - 0.81, 3)]),
        # two drawdowns, the deeper first; the last not made up by the end (NaT, counted to it)
        (
            [0.1, -0.05, 0.1, -0.2, 0.1],
            [(2, 3, None, 0.2, 2), (0, 1, 2, 0.05, 2)],
        ),
        # under the starting value from the first day: the peak is the start, before day 0
        ([-0.1, 0.2], [(None, 0, 1, 0.1, 2)]),
    ],
)
def test_worst_drawdowns_table(returns, expected):
    days = pd.bdate_range("2024-01-01", periods=len(returns))
    table = metrics.worst_drawdowns(pd.Series(returns, index=days))
    assert list(table.columns) == metrics.DRAWDOWN_COLUMNS

    def at(i):
        return pd.NaT if i is None else days[i]

    rows = [
        (r.peak, r.valley, r.recovery, pytest.approx(r.depth), r.days)
        for r in table.itertuples()
    ]
    want = [(at(p), at(v), at(c), pytest.approx(d), n) for p, v, c, d, n in expected]
    assert [tuple(map(str, r[:3])) + r[3:] for r in rows] == [
        tuple(map(str, w[:3])) + w[3:] for w in want
    ]


def test_yearly_rolling_and_turnover_tables():
    import empyrical

    days = pd.bdate_range("2023-12-01", periods=140)
    rng = np.random.default_rng(5)
    r = pd.Series(rng.normal(0.0005, 0.01, len(days)), index=days)
    b = pd.Series(rng.normal(0.0003, 0.012, len(days)), index=days)
    yearly = metrics.yearly_returns(r, b)
    assert yearly.index.tolist() == [2023, 2024]
    assert yearly.loc[2023, "plan"] == pytest.approx(np.prod(1 + r[:"2023"]) - 1)
    assert yearly.loc[2024, "benchmark"] == pytest.approx(np.prod(1 + b["2024":]) - 1)

    rolling = metrics.rolling_figures(r, 252, window=126)
    assert len(rolling) == len(days) - 125  # from the first full window
    window = r.iloc[-126:]
    assert rolling["volatility"].iloc[-1] == pytest.approx(
        empyrical.annual_volatility(window)
    )
    assert rolling["sharpe_ratio"].iloc[-1] == pytest.approx(
        empyrical.sharpe_ratio(window)
    )

    # 1,000 bought and 300 sold in 2024, on an average value of 2,000: 15% turnover
    trades = pd.DataFrame(
        {
            "datetime": pd.to_datetime(["2024-01-02", "2024-03-01", "2024-06-03"]),
            "side": ["BUY", "SELL", "BUY"],
            "price": [1.0, 1.5, 2.0],
            "quantity": [600.0, 200.0, 200.0],
            "transaction_cost": [1.0, 0.5, 2.0],
        }
    )
    daily = pd.DataFrame(
        {"total_value": [1000.0, 3000.0]},
        index=pd.to_datetime(["2024-01-02", "2024-12-31"]),
    )
    table = metrics.turnover(trades, daily)
    assert table.loc[2024].tolist() == pytest.approx([1000.0, 300.0, 2000.0, 0.15])
    assert metrics.fees_by_side(trades).to_dict() == {
        "subscription": 3.0,
        "redemption": 0.5,
    }


def test_a_saved_run_reads_back_as_it_was(tmp_path):
    import pickle

    from quorvex_mod_fund.tools import load_result

    result = fake_run(benchmark="C")
    # a fund id that plain CSV reading turns into a number stays text
    result.funds.loc[0, "order_book_id"] = "000311"
    result.save(tmp_path / "kept")
    copies = {
        "loaded": load_result(tmp_path / "kept"),
        "unpickled": pickle.loads(pickle.dumps(result)),
    }
    for how, back in copies.items():
        assert back.run is None, how
        for table in (
            "daily", "trades", "orders", "positions", "funds", "decisions",
            "monthly_returns", "weights",
        ):  # fmt: skip
            pd.testing.assert_frame_equal(
                getattr(back, table), getattr(result, table), check_exact=True
            )
        for series in ("returns", "benchmark_returns"):
            pd.testing.assert_series_equal(
                getattr(back, series), getattr(result, series), check_exact=True
            )
        assert back.metrics == pytest.approx(result.metrics, nan_ok=True)
        assert back.figures.equals(result.figures)
        assert back.funds.loc[0, "order_book_id"] == "000311"
    assert copies["loaded"].name == "kept"

    # days x funds: each fund's share of the day's total value
    weights = result.weights
    assert weights.columns.tolist() == ["A"]
    assert weights["A"].tolist() == pytest.approx(
        (
            result.positions["market_value"] / result.daily["total_value"].to_numpy()
        ).tolist()
    )


def test_loading_a_folder_without_a_run_is_a_clear_error(tmp_path):
    from quorvex_mod_fund.tools import load_result

    with pytest.raises(
        FileNotFoundError,
        match=re.escape(f"no saved run in {str(tmp_path)!r}: result.json not found"),
    ):
        load_result(tmp_path)


def test_two_runs_compared_in_a_headless_browser(tmp_path, capsys):
    chromium = _chromium()
    for name, sell in (("keep", 40), ("sell", 100)):
        assert fake_run(params={"sell": sell}, output=tmp_path / name) is not None
    out = tmp_path / "compared"
    argv = ["compare", str(tmp_path / "keep"), str(tmp_path / "sell")]
    assert main([*argv, "--output", str(out)]) == 0
    printed = capsys.readouterr().out
    assert re.search(r"Total return \(time-weighted\)\s+\S+%\s+\S+%", printed)

    url = (out / "compare.html").resolve().as_uri()
    dom = _browser(chromium, tmp_path, "--dump-dom", url).stdout
    assert _console_errors(chromium, tmp_path, url) == []
    text = re.sub(r"\s+", " ", re.sub(r"<[^>]+>", " ", dom))
    assert "Runs compared: keep, sell" in text
    # the money first: what each run paid in, paid in fees and made
    assert re.search(
        r"Figure keep sell Cash paid in 2,000.00 2,000.00 Fees paid 1.44 2.10 Profit \S+ \S+ "
        r"Total return",
        text,
    )
    assert re.search(r"Year keep sell 2024 \S+% \S+%", text)
    images = re.findall(r'<img alt="([^"]+)" src="data:image/png;base64,', dom)
    assert images == ["Growth of 1 (time-weighted)", "Value", "Drawdowns"]

    assert main(["compare", str(tmp_path / "keep"), "--names", "a,b"]) == 1
    assert capsys.readouterr().err == "error: compare got 1 runs and 2 names\n"


def test_fund_names_render_as_characters_in_the_browser(tmp_path):
    """A Chinese fund name in the report's font is drawn with glyphs, not with the boxes of
    characters no font has (with no CJK font both are the same boxes, of the same width)."""
    from quorvex_mod_fund.tools.html import STYLE

    chromium = _chromium()
    if not subprocess.run(
        ["fc-list", ":lang=zh"], capture_output=True, text=True
    ).stdout.strip():
        pytest.skip(
            "no CJK font: `make browser` installs Debian's fonts-noto-cjk (as root)"
        )
    name = "合成股票基金"
    page = tmp_path / "names.html"
    page.write_text(
        f'<!DOCTYPE html><html><head><meta charset="utf-8"><style>{STYLE}'
        "span { font-size: 40px; }</style></head><body>"
        f'<span id="name">{name}</span><br><span id="boxes">{chr(0xE000) * len(name)}</span>'
        "<script>const w = id => document.getElementById(id).getBoundingClientRect().width;"
        "document.body.dataset.widths = [w('name'), w('boxes')].join(',');</script>"
        "</body></html>",
        encoding="utf-8",
    )
    dom = _browser(
        chromium, tmp_path, "--virtual-time-budget=2000", "--dump-dom", page.as_uri()
    ).stdout
    named, boxes = map(
        float, re.search(r'data-widths="([^"]+)"', dom).group(1).split(",")
    )
    assert named == pytest.approx(
        len(name) * 40, rel=0.05
    )  # full-width glyphs, 1 em each
    assert abs(named - boxes) > 10


@pytest.mark.parametrize(
    ("days", "band"),
    [
        (0, "under 7 days"),
        (6, "under 7 days"),
        (7, "7 days to a year"),
        (364, "7 days to a year"),
        (365, "a year or longer"),
    ],
)
def test_holding_bands_of_redemption_fees(days, band):
    from quorvex_mod_fund.tools.records import holding_band

    assert holding_band(days) == band


def _gap_market(stale_days):
    """A's net values on 01-02 and 01-03, then none until 01-10."""
    bars = {
        **BARS,
        "A": make_bars({"2024-01-02": 10.0, "2024-01-03": 11.0, "2024-01-10": 12.0}),
    }
    market = {**FAKE_MARKET["mod"]["market"], "bars": bars}
    extra = {} if stale_days is None else {"stale_days": stale_days}
    return {
        **FAKE_MARKET,
        "mod": {**FAKE_MARKET["mod"], "market": market},
        "extra": extra,
    }


@pytest.mark.parametrize(
    ("stale_days", "stale_on"),
    [
        (2, ["2024-01-08", "2024-01-09"]),  # 3 and 4 trading days after 01-03
        (3, ["2024-01-09"]),
        (None, []),  # 20 by default: never
    ],
)
def test_holdings_at_stale_prices_are_named(tmp_path, stale_days, stale_on):
    from quorvex_mod_fund.tools.report import format_summary

    result = fake_run(end="2024-01-11", config=_gap_market(stale_days), output=tmp_path)
    value = 60 * 11.0  # the 60 units left, at the last net value
    share = result.tear_sheet.stale_share
    assert share[share > 0].index.strftime("%Y-%m-%d").tolist() == stale_on
    total = result.daily["total_value"]
    assert share[share > 0].tolist() == pytest.approx(
        (value / total[share > 0]).tolist()
    )

    stale = result.decisions[result.decisions["side"] == "hold"]
    text = "A: no net value since 2024-01-03, valued at 11.0000"
    named = [
        [d, "A", "hold", value, "valued at a stale price", "no net value", text]
        for d in stale_on
    ]
    assert (
        stale.values.tolist() == named[:1]
    )  # once per stretch, on its first stale day
    written = pd.read_csv(tmp_path / "decisions.csv")
    assert written[written["side"] == "hold"].values.tolist() == stale.values.tolist()
    printed = format_summary(result.metrics, result.decisions, result.daily.index)
    assert (f"  stale price: {text}" in printed.splitlines()) == bool(stale_on)
    page = (tmp_path / "report.html").read_text(encoding="utf-8")
    assert (text in page) == bool(stale_on)
    assert ('id="chart-stale"' in page) == bool(stale_on)


@pytest.mark.parametrize(
    ("extra", "message"),
    [
        ({"stale_days": 0}, "stale_days must be a whole number of at least 1, got 0"),
        ({"stale_days": 2.5}, "stale_days must be a whole number of at least 1, got 2.5"),
        ({"risk_free": 2}, "risk_free must be an annual rate between -1 and 1 (0.02 for 2%), got 2"),
        ({"risk_free": "x"}, "risk_free must be an annual rate between -1 and 1 (0.02 for 2%), got 'x'"),
    ],
)  # fmt: skip
def test_bad_report_settings_are_clear_errors(extra, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        fake_run(config={**FAKE_MARKET, "extra": extra})


def test_risk_free_rate_reaches_the_figures_and_the_page(tmp_path, capsys):
    strategy = tmp_path / "s.py"
    strategy.write_text(STRATEGY)
    plain, rated = (
        fake_run(),
        fake_run(config={**FAKE_MARKET, "extra": {"risk_free": 0.03}}),
    )
    r = plain.returns
    daily = 1.03 ** (1 / plain.tear_sheet.periods) - 1
    assert rated.metrics["sharpe_ratio"] == pytest.approx(
        (r - daily).mean()
        / (r - daily).std(ddof=1)
        * math.sqrt(plain.tear_sheet.periods)
    )
    assert rated.metrics["risk_free"] == 0.03 and "risk_free" not in plain.metrics
    assert rated.metrics["total_return"] == plain.metrics["total_return"]
    assert metrics.format_metrics(rated.metrics).endswith(
        "\n  (Sharpe and Sortino ratios above a risk-free rate of 3.00% a year)"
    )
    assert "risk-free" not in metrics.format_metrics(plain.metrics)
    page = rated.report(tmp_path / "rated").read_text(encoding="utf-8")
    assert "above a risk-free rate of 3.00% a year" in page
    assert "The benchmark holds" not in page and "No benchmark was given." in page


def test_compare_shows_a_shared_benchmark_once(tmp_path):
    from quorvex_mod_fund.tools.compare import compare

    keep, sell = fake_run(benchmark="C"), fake_run(benchmark="C", params={"sell": 100})
    table = compare([keep, sell], names=["keep", "sell"]).figures
    assert table.columns.tolist() == ["keep", "sell", "benchmark C"]
    assert table.loc["Cash paid in"].tolist() == ["2,000.00"] * 3
    assert table.loc["Fees paid"].tolist() == ["1.44", "2.10", ""]
    end = keep.metrics["benchmark_end_value"]
    assert table.loc["Profit", "benchmark C"] == f"{end - 2000:,.2f}"
    # a benchmark over other days is another benchmark: a column of its own
    short = fake_run(benchmark="C", end="2024-01-04")
    table = compare([keep, short], names=["keep", "short"]).figures
    assert table.columns.tolist() == [
        "keep",
        "short",
        "benchmark C",
        "short benchmark C",
    ]


def test_compared_runs_stay_apart_on_the_charts():
    from quorvex_mod_fund.tools.charts import compare_figure
    from quorvex_mod_fund.tools.compare import compare

    # the same run three times: equal curves, each drawn its own way; the benchmark once
    runs = [fake_run(benchmark="C") for _ in range(3)]
    comparison = compare(runs, names=["a", "b", "c"])
    for name in ("growth", "value", "drawdown"):
        lines = (
            compare_figure(name, comparison.names, comparison.results)
            .axes[0]
            .get_lines()
        )
        runs_drawn = [
            line for line in lines if not line.get_label().startswith("benchmark")
        ]
        looks = {
            (
                line.get_color(),
                str(line.get_linestyle()),
                line.get_marker(),
                str(line.get_markevery()),
            )
            for line in runs_drawn
        }
        assert [line.get_label() for line in runs_drawn] == ["a", "b", "c"]
        # a colour, a line style and a marker of its own each
        assert [len({look[k] for look in looks}) for k in range(3)] == [3, 3, 3]
        benchmarks = [line.get_label() for line in lines if line not in runs_drawn]
        assert benchmarks == (["benchmark C"] if name == "growth" else [])
