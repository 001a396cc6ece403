"""Panels of many funds read at once: the same values as the per-fund queries, NaN where none,
statuses carried forward from the last one published (before the first date too)."""

from __future__ import annotations

import re

import lumerac
import lumerac.fund as fund
import numpy as np
import pandas as pd
import pytest
from lumerac.share.errors import BadRequest


def test_a_panel_holds_each_funds_values_on_the_dates_asked(demo_path):
    lumerac.init(demo_path)
    ids = fund.all_instruments()["order_book_id"].tolist()[::-1] + ["nobody"]
    days = fund.get_trading_dates("2022-06-01", "2023-03-31")[::3]
    panel = fund.get_nav_panel(ids, days, ["adjusted_net_value", "daily_profit"])
    for k, oid in enumerate(ids):
        nav = fund.get_nav(oid, days[0], days[-1])
        for name, values in panel.items():
            expected = (
                np.full(len(days), np.nan)
                if nav is None
                else nav[name].reindex(days).to_numpy()
            )
            np.testing.assert_array_equal(values[k], expected, err_msg=f"{oid} {name}")


def test_the_published_panel_tells_the_days_of_a_value_or_a_profit(demo_path):
    """Whether a fund published a unit net value or a daily profit on each date, as its own
    rows say (money-market funds publish profits only), with the values asked beside it."""
    lumerac.init(demo_path)
    ids = fund.all_instruments()["order_book_id"].tolist()[::-1] + ["nobody"]
    days = fund.get_trading_dates("2022-06-01", "2023-03-31")[::2]
    panel = fund.get_published_panel(ids, days, "adjusted_net_value")
    assert list(panel) == ["adjusted_net_value", "published"]
    np.testing.assert_array_equal(
        panel["adjusted_net_value"],
        fund.get_nav_panel(ids, days, "adjusted_net_value")["adjusted_net_value"],
    )
    for k, oid in enumerate(ids):
        nav = fund.get_nav(oid, days[0], days[-1])
        expected = np.zeros(len(days), dtype=bool)
        if nav is not None:
            rows = nav.reindex(days)
            expected = (
                rows["unit_net_value"].notna() | rows["daily_profit"].notna()
            ).to_numpy()
        np.testing.assert_array_equal(panel["published"][k], expected, err_msg=oid)
    assert panel["published"].any() and not panel["published"].all()
    assert list(fund.get_published_panel(ids, days)) == ["published"]


def _published(oid: str, days: pd.DatetimeIndex) -> list[str | None] | None:
    """The last status the fund published on or before each day, by the per-fund query."""
    status = fund.get_transaction_status(oid, None, days[-1])
    if status is None:
        return None
    published = status["subscribe_status"].droplevel("order_book_id").dropna()
    return [
        published[published.index <= day].iloc[-1]
        if (published.index <= day).any()
        else None
        for day in days
    ]


def test_statuses_are_the_last_published_on_or_before_each_date(demo_path):
    lumerac.init(demo_path)
    ids = fund.all_instruments()["order_book_id"].tolist()
    calendar = fund.get_trading_dates("2023-01-01", "2023-12-29")
    # a window starting on the first day, and windows starting on days a status changed: a
    # fund's row of the first day asked wins over the one carried from before it
    starts = [calendar[0]]
    for oid in ids:
        status = fund.get_transaction_status(oid, calendar[0], calendar[-1])
        if status is not None:
            words = status["subscribe_status"].droplevel("order_book_id").dropna()
            changed = words[words != words.shift()].index[1:]
            starts.extend(changed[:2])
    for start in sorted(set(starts))[:12]:
        days = calendar[calendar >= start][:40]
        codes, words = fund.get_status_panel(ids, days)
        for k, oid in enumerate(ids):
            expected = _published(oid, days)
            got = [words[c] if c >= 0 else None for c in codes[k]]
            if expected is None:
                assert (codes[k] == -1).all()
            else:
                assert got == expected, (oid, start)


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (
            lambda: fund.get_nav_panel(["000001"], ["2020-01-02"], "close"),
            "unknown net-value field 'close'; the fields are unit_net_value, "
            "acc_net_value, adjusted_net_value, daily_profit, weekly_yield",
        ),
        (
            lambda: fund.get_nav_panel(["000001"], ["2020-01-03", "2020-01-02"]),
            "panel dates must be ascending and distinct",
        ),
        (
            lambda: fund.get_status_panel(["000001"], ["2020-01-02"], "status"),
            "unknown status column 'status'; the columns are subscribe_status, "
            "redeem_status",
        ),
    ],
)
def test_bad_requests(tiny_store, call, message):
    with pytest.raises(BadRequest, match=re.escape(message)):
        call()


def test_nothing_asked_reads_nothing(tiny_store):
    assert fund.get_nav_panel([], pd.DatetimeIndex([]))["adjusted_net_value"].shape == (
        0,
        0,
    )
    codes, words = fund.get_status_panel(["000001"], pd.DatetimeIndex([]))
    assert codes.shape == (1, 0) and words == ()
