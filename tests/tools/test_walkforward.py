"""Walk-forward sweeps: the windows, the choice on each training window, and what the choice reads."""

import math
import os

import numpy as np
import pandas as pd
import pytest
from host_fakes import make_bars

from quorvex_mod_fund.tools import run_sweep
from quorvex_mod_fund.tools.walkforward_windows import (
    parse_walk_forward,
    walk_forward_windows,
)
from tests.tools.conftest import HOST_FAKES, local_cluster

# Every weekday from January to April 2020. A rises 0.5% a day to the end of February, then falls
# 2% a day; B does the opposite. A strategy that buys 10 units of one on its first day.
DAYS = pd.bdate_range("2020-01-01", "2020-04-30")
TURN = pd.Timestamp("2020-02-29")
STRATEGY = """
def init(context):
    context.bought = False

def handle_bar(context, bar_dict):
    if not context.bought:
        order_shares(context.params.asset, 10)
        context.bought = True
"""
TRAIN_TEST = "30D:15D"
# training windows: to 01-30, 02-14 and 02-29 A only rose; from the one of 02-15 to 03-15 on,
# A fell 18% where it had risen 5% (and B the opposite): the best is B
CHOSEN = ["A", "A", "A", "B", "B", "B", "B"]


def _prices(poison_from=None, poisoned=None):
    up = np.where(DAYS <= TURN, 1.005, 0.98)
    down = np.where(DAYS <= TURN, 0.995, 1.02)
    prices = {"A": 10 * np.cumprod(up), "B": 10 * np.cumprod(down)}
    if (
        poison_from is not None
    ):  # from that day on, the asset chosen crashes and the other soars
        later = DAYS >= poison_from
        other = "B" if poisoned == "A" else "A"
        prices[poisoned] = np.where(later, prices[poisoned] / 10, prices[poisoned])
        prices[other] = np.where(later, prices[other] * 10, prices[other])
    return prices


def _config(prices):
    bars = {
        asset: make_bars(dict(zip(DAYS.strftime("%Y-%m-%d"), p, strict=True)))
        for asset, p in prices.items()
    }
    return {
        "base": {"trading_calendar": DAYS},
        "mod": {
            "fund": {"enabled": False},
            "market": {"lib": "host_fakes", "bars": bars},
            "sys_simulation": {
                "commission_rate": 0.0,
                "min_commission": 0.0,
                "tax_rate": 0.0,
            },
        },
    }


@pytest.fixture(scope="module")
def client():
    here = str(HOST_FAKES)
    saved = os.environ.get("PYTHONPATH")
    os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [here, saved]))
    from dask.distributed import Client

    try:
        with (
            local_cluster(2) as cluster,
            Client(cluster) as c,
        ):
            yield c
    finally:
        if saved is None:
            os.environ.pop("PYTHONPATH", None)
        else:
            os.environ["PYTHONPATH"] = saved


def _walk(tmp_path, client, prices, output=None):
    strategy = tmp_path / "strategy.py"
    strategy.write_text(STRATEGY)
    table = run_sweep(
        strategy,
        {"asset": ["A", "B"]},
        start="2020-01-01",
        end="2020-04-30",
        cash=1000,
        client=client,
        metric="total_return",
        walk_forward=TRAIN_TEST,
        output=output,
        progress=False,
        config=_config(prices),
    )
    return table, table.attrs["walk_forward"]


@pytest.mark.parametrize(
    ("lengths", "start", "end", "tests"),
    [
        (
            "36M:12M",
            "2016-01-01",
            "2024-12-31",
            [(f"{y}-01-01", f"{y}-12-31") for y in range(2019, 2025)],
        ),
        # the last test window ends with the period
        ("2Y:1y", "2016-01-01", "2018-06-30", [("2018-01-01", "2018-06-30")]),
        (
            "10d:5D",
            "2020-01-01",
            "2020-01-20",
            [("2020-01-11", "2020-01-15"), ("2020-01-16", "2020-01-20")],
        ),
    ],
)
def test_windows_follow_each_other_by_the_test_length(lengths, start, end, tests):
    windows = walk_forward_windows(
        parse_walk_forward(lengths), pd.Timestamp(start), pd.Timestamp(end)
    )
    assert [
        (f"{w.test_start:%Y-%m-%d}", f"{w.test_end:%Y-%m-%d}") for w in windows
    ] == tests
    for w in windows:  # each training window ends the day before its test window
        assert w.train_end == w.test_start - pd.Timedelta(days=1)


def test_the_best_of_each_training_window_runs_on_the_next_and_the_test_windows_stitch(
    tmp_path, client
):
    table, walk = _walk(tmp_path, client, _prices(), output=tmp_path / "out")
    windows = walk.windows
    assert windows["asset"].tolist() == CHOSEN
    assert (windows["error"] == "").all()
    # the stitched run chains the windows' returns; no new money is paid in along the way
    run = walk.result.run
    assert run.summary["total_return"] == pytest.approx(
        np.prod(1 + windows["out_of_sample_total_return"]) - 1
    )
    assert (run.daily["cash_in"] == 1000).all()
    assert run.daily.index[0] == pd.Timestamp("2020-01-31")
    # out of sample beside the in-sample best of the whole period (A: up 5% then down)
    best = table.loc[table["total_return"].idxmax(), "asset"]
    assert walk.comparison.loc["total_return", "in_sample_best"] == pytest.approx(
        table.loc[table["asset"] == best, "total_return"].item()
    )
    assert walk.comparison.loc["total_return", "out_of_sample"] == pytest.approx(
        run.summary["total_return"]
    )
    out = tmp_path / "out"
    page = (out / "walk_forward" / "report.html").read_text(encoding="utf-8")
    assert "Parameters chosen per window" in page
    written = pd.read_csv(out / "walk_forward" / "walk_forward.csv")
    assert written["asset"].tolist() == CHOSEN
    assert "walk_forward" in (out / "sweep.json").read_text(encoding="utf-8")


@pytest.mark.parametrize("window", [1, 4, 6])
def test_no_value_of_a_test_window_reaches_its_choice(tmp_path, client, window):
    """Prices from a window's test start on are turned against its choice: the choice stands,
    and the test window's own result shows the poisoned prices were there to be read."""
    _, clean = _walk(tmp_path, client, _prices())
    test_start = clean.windows.loc[window - 1, "test_start"]
    chosen = CHOSEN[window - 1]
    _, probed = _walk(tmp_path, client, _prices(test_start, chosen))
    assert probed.windows["asset"].tolist()[:window] == CHOSEN[:window]
    before = clean.windows.loc[window - 1, "out_of_sample_total_return"]
    after = probed.windows.loc[window - 1, "out_of_sample_total_return"]
    assert not math.isclose(before, after)
