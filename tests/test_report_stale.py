"""A real money-market fund that stops publishing is named as held at a stale price.

The data lives beside the repository (``shared/realfunds``); without it these tests are skipped.
"""

from collections.abc import Iterator
from pathlib import Path

import lumerac
import pandas as pd
import pytest
from lumerac.realfunds import import_realfunds
from quorvex.environment import Environment

from quorvex_mod_fund.tools.backtest import run_strategy

REALFUNDS = Path(__file__).resolve().parents[2] / "shared" / "realfunds"
FUND = "000198"  # publishes its daily income until 2014-08-31 (a Sunday)

pytestmark = pytest.mark.skipif(
    not (REALFUNDS / "nav_daily.csv").is_file(),
    reason=f"no real fund data at {REALFUNDS}",
)


@pytest.fixture(scope="module")
def store(tmp_path_factory: pytest.TempPathFactory) -> Path:
    path = tmp_path_factory.mktemp("stale") / "realfunds.duckdb"
    import_realfunds(REALFUNDS, path, codes=[FUND])
    return path


@pytest.fixture(autouse=True)
def clean_run() -> Iterator[None]:
    yield
    lumerac.reset()
    Environment._env = None


def handle_bar(context, bar_dict):
    from quorvex_mod_fund.api import subscribe

    if context.run_info.start_date == context.now and not bar_dict[FUND].isnan:
        subscribe(FUND, 50_000.0)


@pytest.mark.parametrize(
    ("stale_days", "named_on"),
    [
        # trading days after 2014-08-29: 09-01 to 09-05, then 09-09 (09-08 is a holiday) ...
        (20, "2014-09-30"),  # ... the 21st
        (5, "2014-09-09"),  # ... the 6th
        (200, None),
    ],
)
def test_a_fund_that_stops_publishing_is_named(store, stale_days, named_on):
    config = {
        "base": {
            "start_date": "2014-08-01",
            "end_date": "2014-12-31",
            "accounts": {"STOCK": 100_000.0},
        },
        "extra": {"store": str(store), "stale_days": stale_days},
    }
    result = run_strategy({"handle_bar": handle_bar}, config)
    stale = result.decisions[result.decisions["side"] == "hold"]
    if named_on is None:
        assert stale.empty and not (result.tear_sheet.stale_share > 0).any()
        return
    held = result.portfolio.positions[FUND]
    assert stale[
        ["date", "order_book_id", "action", "reason", "message"]
    ].values.tolist() == [
        [
            named_on,
            FUND,
            "valued at a stale price",
            "no net value",
            f"{FUND}: no net value since 2014-08-29, valued at 1.0000",
        ]
    ]
    share = result.tear_sheet.stale_share
    first = share[share > 0].index[0]
    assert f"{first:%Y-%m-%d}" == named_on
    # from then on the whole holding is at its stale price, every day to the end
    daily = result.daily
    assert share[first:].to_numpy() == pytest.approx(
        (held.quantity * 1.0 / daily["total_value"][first:]).to_numpy(), rel=1e-3
    )
    assert (share[: first - pd.Timedelta(days=1)] == 0).all()
