"""Holdings valued at a stale price: each stretch without a net value named once, from the last
day the fund published while held."""

import math

import numpy as np
import pandas as pd
import pytest

from quorvex_mod_fund.tools.decisions import STALE_ACTION, DecisionLog, StalePrices
from quorvex_mod_fund.tools.records import _unpublished

NAN = math.nan
DAYS = pd.bdate_range("2024-01-01", periods=9)
#: the day the fund's bars show before the run (a holding first seen without a value)
BEFORE = pd.Timestamp("2023-12-29")


class _Position:
    def __init__(self) -> None:
        self.quantity = 0.0
        self.last_price = 1.0
        self.market_value = 0.0


class _Account:
    def __init__(self) -> None:
        self.positions: dict[str, _Position] = {}
        self.position_values: dict[str, float] = {}


class _Proxy:
    """A data proxy of the contract's calls only: each holding's bar read one by one."""

    def __init__(self) -> None:
        self.closes: dict[str, float] = {}

    def history_bars(self, *args: object) -> np.ndarray:
        return np.array([20231229_000000], dtype=np.int64)


class _ClosesProxy(_Proxy):
    """A data proxy that gives the closes of many holdings in one call."""

    def get_closes(self, ids: list[str], day: object) -> list[float]:
        return [self.closes[oid] for oid in ids]


class _Portfolio:
    def __init__(self, account: _Account) -> None:
        self.accounts = {"STOCK": account}
        self.total_value = 1000.0


class _Env:
    def __init__(self, proxy: _Proxy) -> None:
        self.account = _Account()
        self.portfolio = _Portfolio(self.account)
        self.data_proxy = proxy
        self.trading_dt: object = None

    def get_bar(self, oid: str) -> object:
        class _Bar:
            last = self.data_proxy.closes[oid]

        return _Bar()


class _Event:
    def __init__(self, day: pd.Timestamp) -> None:
        self.trading_dt = day.to_pydatetime()


def _run(
    proxy: _Proxy, closes: list[float], held: list[bool], neighbours: int = 0
) -> tuple[list[str], list[float]]:
    """Settle one fund over DAYS (its close and whether it is held each day), held after
    ``neighbours`` funds that publish every day; the messages naming it and the share of the
    value held at stale prices each day."""
    env = _Env(proxy)
    for k in range(neighbours):
        neighbour = env.account.positions.setdefault(f"N{k}", _Position())
        neighbour.quantity = 5.0
        proxy.closes[f"N{k}"] = 1.0
    stale = StalePrices(env, stale_days=2)
    log = DecisionLog()
    log.start()
    try:
        for day, close, holding in zip(DAYS, closes, held, strict=True):
            env.trading_dt = day.to_pydatetime()
            position = env.account.positions.setdefault("F", _Position())
            position.quantity = 10.0 if holding else 0.0
            env.account.position_values = {
                **{f"N{k}": 0.0 for k in range(neighbours)},
                "F": 100.0 if holding else 0.0,
            }
            env.data_proxy.closes["F"] = close
            stale._on_settled(_Event(day))
    finally:
        log.stop()
    named = [r["message"] for r in log.rows if r["action"] == STALE_ACTION]
    return named, stale.share().tolist()


def _text(since: str) -> str:
    return f"F: no net value since {since}, valued at 1.0000"


@pytest.mark.parametrize(
    ("closes", "held", "named", "stale_on"),
    [
        # published on 01-01 and 01-02, then three days without: named on the third
        (
            [1, 1, NAN, NAN, NAN, 1, 1, 1, 1],
            [True] * 9,
            [_text("2024-01-02")],
            [4],
        ),
        # two stretches: each named once, from the day before it
        (
            [1, NAN, NAN, NAN, 1, NAN, NAN, NAN, NAN],
            [True] * 9,
            [_text("2024-01-01"), _text("2024-01-05")],
            [3, 7, 8],
        ),
        # a stretch of two days is not stale
        ([1, NAN, NAN, 1, NAN, NAN, 1, 1, 1], [True] * 9, [], []),
        # sold during a stretch and bought again without a value: counts afresh, from the
        # day its bars show before it
        (
            [1, NAN, NAN, NAN, NAN, NAN, NAN, NAN, NAN],
            [True, True, True, False, False, True, True, True, True],
            [_text("2023-12-29")],
            [7, 8],
        ),
        # held from the start without a value
        ([NAN] * 9, [True] * 9, [_text("2023-12-29")], [2, 3, 4, 5, 6, 7, 8]),
    ],
)
@pytest.mark.parametrize("neighbours", [0, 2])
@pytest.mark.parametrize("proxy", [_Proxy, _ClosesProxy])
def test_each_stale_stretch_named_once_from_the_last_published_day(
    proxy, neighbours, closes, held, named, stale_on
):
    messages, share = _run(proxy(), closes, held, neighbours)
    assert messages == named
    assert [k for k, s in enumerate(share) if s > 0] == stale_on
    assert all(s == pytest.approx(0.1) for s in share if s > 0)


@pytest.mark.parametrize(
    ("closes", "missing"),
    [
        ([1.0, 2.0, 3.0], [False, False, False]),
        ([1.0, math.nan, 3.0], [False, True, False]),
        ([None, 2.0, math.nan], [True, False, True]),
        ([math.inf, 2.0], [False, False]),  # a value, however large, is published
        ([math.inf, -math.inf, math.nan], [False, False, True]),
        ([], []),
    ],
)
def test_a_close_missing_or_not_a_number_is_unpublished(closes, missing):
    assert _unpublished(closes) == missing
