"""One harness for the end-to-end tests: a small store written from a few lines of figures, and a
backtest of a strategy on it through the host's runner.

``backtest`` (the fixture, in ``conftest.py``) gives a ``Harness`` bound to the test's temporary
folder; after the test the data client is closed and the host's environment dropped, so that the
next run starts clean.

A store is described fund by fund: ``{fund id: {"nav": [...], "profit": [...], "adjusted": [...],
column: value}}``: unit net values, daily profits and adjusted net values, one a day of ``days``
(a unit net value None: nothing published that day, and no status row); any other key is a column
of the fund's instrument row. Each published day has a status row, both sides "Open",
unless ``status`` (``{(fund id, day): {column: value}}``) says otherwise.
"""

from __future__ import annotations

from collections.abc import Callable, Iterable, Mapping
from pathlib import Path
from typing import Any

import lumerac
import numpy as np
import pandas as pd
import quorvex.api
from lumerac.store import create_store
from quorvex.environment import Environment

from quorvex_mod_fund.tools.backtest import RunResult, run_strategy

#: Keys of a fund's description that are not instrument columns.
_SERIES = ("nav", "profit", "adjusted")


def fund_rows(
    funds: Mapping[str, Mapping[str, Any]],
    days: pd.DatetimeIndex,
    status: Mapping[tuple[str, Any], Mapping[str, Any]] | None = None,
) -> tuple[pd.DataFrame, pd.DataFrame, pd.DataFrame]:
    """(instruments, net values, trading status) of the funds described."""
    instruments = pd.DataFrame(
        [
            {
                "order_book_id": fund,
                "symbol": fund,
                **{k: v for k, v in traits.items() if k not in _SERIES},
            }
            for fund, traits in funds.items()
        ]
    )
    changes = {
        (fund, pd.Timestamp(day)): values
        for (fund, day), values in (status or {}).items()
    }
    nav, trading = [], []
    for fund, traits in funds.items():
        values = traits.get("nav") or [1.0] * len(days)
        profits = traits.get("profit") or [np.nan] * len(days)
        adjusted = traits.get("adjusted") or [np.nan] * len(days)
        for day, value, profit, adjusted_value in zip(
            days, values, profits, adjusted, strict=True
        ):
            if value is None:  # nothing published that day
                continue
            nav.append(
                {
                    "order_book_id": fund,
                    "datetime": day,
                    "unit_net_value": value,
                    "adjusted_net_value": adjusted_value,
                    "daily_profit": profit,
                }
            )
            row = {"subscribe_status": "Open", "redeem_status": "Open"}
            row.update(changes.get((fund, day), {}))
            trading.append({"order_book_id": fund, "datetime": day, **row})
    return instruments, pd.DataFrame(nav), pd.DataFrame(trading)


def place(
    orders: Mapping[str, list[tuple[Any, ...]]], placed: list[Any]
) -> Callable[..., None]:
    """A ``handle_bar`` placing ``orders`` ("MM-DD" -> [(strategy function name, *args)]); what
    each call returned is appended to ``placed``."""

    def handle_bar(context: Any, bar_dict: Any) -> None:
        for name, *args in orders.get(f"{context.now:%m-%d}", []):
            placed.append(getattr(quorvex.api, name)(*args))

    return handle_bar


def run(
    store: Path,
    strategy: Any,
    days: Iterable[Any] | None = None,
    *,
    cash: float = 100_000.0,
    base: Mapping[str, Any] | None = None,
    fund: Mapping[str, Any] | None = None,
    extra: Mapping[str, Any] | None = None,
) -> RunResult:
    """Run ``strategy`` (a mapping of its functions, or a loaded strategy) on ``store`` from the
    first to the last of ``days`` (default: the strategy's own dates in ``base``), with the
    fund mod's section ``fund``."""
    window: dict[str, Any] = {}
    if days is not None:
        dates = pd.to_datetime(list(days))
        window = {"start_date": dates[0], "end_date": dates[-1]}
    config: dict[str, Any] = {
        "base": {**window, "accounts": {"STOCK": cash}, **(base or {})},
        "extra": {"store": str(store), **(extra or {})},
    }
    if fund is not None:
        config["mod"] = {"fund": dict(fund)}
    return run_strategy(strategy, config)


class Harness:
    """Stores and runs of one test."""

    def __init__(self, folder: Path) -> None:
        self.folder = folder

    def store(
        self,
        funds: Mapping[str, Mapping[str, Any]],
        days: Iterable[Any],
        *,
        status: Mapping[tuple[str, Any], Mapping[str, Any]] | None = None,
        dividend: pd.DataFrame | None = None,
        split: pd.DataFrame | None = None,
        name: str = "funds.duckdb",
    ) -> Path:
        """A store of the funds described over ``days`` (its trading days)."""
        dates = pd.DatetimeIndex(pd.to_datetime(list(days)))
        instruments, nav, trading = fund_rows(funds, dates, status)
        path = self.folder / name
        create_store(
            path,
            instruments=instruments,
            nav=nav,
            transaction_status=trading,
            dividend=dividend,
            split=split,
            trading_dates=dates,
            overwrite=True,
        )
        return path

    #: a backtest on one of the harness's stores
    run = staticmethod(run)

    @staticmethod
    def close() -> None:
        """Close the data client and drop the host's environment."""
        lumerac.reset()
        Environment._env = None
