"""Tests of the dividend and split stores: records per fund, book closures moved to trading days, tables
that lack a column."""

import logging
import types

import lumerac.fund
import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from quorvex.data.data_proxy import DataProxy

from quorvex_mod_fund.data.payout_depot import LumeraFundDividendStore
from quorvex_mod_fund.data.ratio_depot import LumeraFundSplitStore
from quorvex_mod_fund.fund_run import FundRun


def dividend_table(rows):
    """rows: (fund, ex date, book closure, payable, cash)."""
    frame = pd.DataFrame(
        rows,
        columns=[
            "order_book_id",
            "ex_dividend_date",
            "book_closure_date",
            "payable_date",
            "dividend_before_tax",
        ],
    )
    for name in ("ex_dividend_date", "book_closure_date", "payable_date"):
        frame[name] = pd.to_datetime(frame[name])
    return frame.set_index(["order_book_id", "ex_dividend_date"])


@pytest.fixture
def dividends(monkeypatch, fake_env):
    state = {"table": None, "asked": []}
    monkeypatch.setattr(
        lumerac.fund,
        "all_instruments",
        lambda: pd.DataFrame({"order_book_id": ["A", "B", "C"]}),
    )

    def get_dividend(order_book_ids):
        state["asked"].append(order_book_ids)
        return state["table"]

    monkeypatch.setattr(lumerac.fund, "get_dividend", get_dividend)
    return state


ROWS = [
    ("A", "2024-01-10", "2024-01-09", "2024-01-12", 0.05),
    ("B", "2024-03-18", "2024-03-16", "2024-03-20", 0.10),  # book closure on a Saturday
    ("A", "2024-06-12", "2024-06-11", "2024-06-14", 0.03),
    ("A", "2024-12-10", "2024-12-09", "2024-12-11", 0.02),
]


def test_dividend_records_of_one_fund(dividends, fake_env):
    dividends["table"] = dividend_table(ROWS)
    store = LumeraFundDividendStore()
    assert dividends["asked"] == [["A", "B", "C"]]
    assert list(store.dividend_df.columns) == [
        name for name, _ in LumeraFundDividendStore.DATA_TYPE
    ]

    records = store.get_dividend("A")
    assert records.dtype == np.dtype(LumeraFundDividendStore.DATA_TYPE)
    assert records["ex_dividend_date"].tolist() == [20240110, 20240612, 20241210]
    assert records["dividend_cash_before_tax"].tolist() == [0.05, 0.03, 0.02]
    assert records["round_lot"].tolist() == [1.0] * 3
    assert (
        records["book_closure_date"].tolist() == records["announcement_date"].tolist()
    )
    assert store.get_dividend("A") is records
    assert len(fake_env.data_proxy.trading_date_calls) == 3
    assert fake_env.data_proxy.trading_date_calls[0] == ("20240109", -1)


def test_book_closure_moves_to_a_trading_day(dividends):
    dividends["table"] = dividend_table(ROWS)
    (record,) = LumeraFundDividendStore().get_dividend("B")
    assert (record["book_closure_date"], record["announcement_date"]) == (
        20240315,
        20240316,
    )
    assert record["payable_date"] == 20240320


def test_funds_without_dividends_and_a_service_without_a_table(dividends):
    dividends["table"] = dividend_table(ROWS)
    store = LumeraFundDividendStore()
    for fund in ("C", "not a fund"):
        empty = store.get_dividend(fund)
        assert len(empty) == 0 and empty.dtype == np.dtype(
            LumeraFundDividendStore.DATA_TYPE
        )
    dividends["table"] = None
    store = LumeraFundDividendStore()
    assert store.dividend_df is None and store.get_dividend("A") is None


def test_a_dividend_table_without_a_column_fails_at_construction(dividends):
    dividends["table"] = dividend_table(ROWS).drop(columns=["payable_date"])
    with pytest.raises(KeyError, match="payable_date"):
        LumeraFundDividendStore()


class CalendarSource:
    """A data source holding only a trading calendar, for the host's data proxy."""

    def __init__(self, calendar):
        self.calendar = pd.DatetimeIndex(calendar).sort_values()

    def get_trading_calendar(self):
        return self.calendar


@given(
    days=st.lists(st.integers(0, 400), min_size=1, max_size=60, unique=True),
    closures=st.lists(st.integers(-30, 430), min_size=1, max_size=12),
)
@settings(
    max_examples=60,
    deadline=None,
    suppress_health_check=[HealthCheck.function_scoped_fixture],
)
def test_book_closures_found_in_the_calendar_are_the_hosts(
    dividends, fake_env, days, closures
):
    """One sorted search per fund gives what the host's lookup gives record by record."""
    start = pd.Timestamp("2023-01-01")
    fake_env.data_proxy = DataProxy(
        CalendarSource([start + pd.Timedelta(days=d) for d in days])
    )
    rows = [
        (
            "A",
            start + pd.Timedelta(days=500 + k),
            start + pd.Timedelta(days=c),
            "2025-06-01",
            0.01,
        )
        for k, c in enumerate(closures)
    ]
    dividends["table"] = dividend_table(rows)
    records = LumeraFundDividendStore().get_dividend("A")
    expected = []
    for _, _, closure, _, _ in rows:
        try:
            found = fake_env.data_proxy.get_next_trading_date(
                closure.strftime("%Y%m%d"), n=-1
            )
        except ValueError:
            continue  # before the calendar: skipped
        expected.append(int(found.strftime("%Y%m%d")))
    assert records["book_closure_date"].tolist() == expected


@pytest.mark.parametrize(
    "host_calendar", [True, False], ids=["sorted-search", "host-lookups"]
)
def test_a_dividend_before_the_calendar_is_skipped_with_a_warning(
    dividends, fake_env, caplog, host_calendar
):
    if host_calendar:
        fake_env.data_proxy = DataProxy(
            CalendarSource(pd.bdate_range("2024-01-02", "2024-12-31"))
        )
    else:
        fake_env.data_proxy.get_next_trading_date = _lookup_from(
            pd.Timestamp("2024-01-02")
        )
    dividends["table"] = dividend_table(
        [("A", "2023-06-01", "2023-05-31", "2023-06-05", 0.04)] + ROWS
    )
    with caplog.at_level(logging.WARNING):
        records = LumeraFundDividendStore().get_dividend("A")
    assert records["ex_dividend_date"].tolist() == [20240110, 20240612, 20241210]
    told = [r.getMessage() for r in caplog.records if "skipped" in r.getMessage()]
    assert len(told) == 1
    assert told[0].startswith(
        "quorvex-mod-fund: fund A: dividend with book-closure date 20230531 is skipped: no "
        "trading date on or before it"
    )


def _lookup_from(first):
    """The host's lookup over weekdays from ``first`` on, failing before it as the host does."""

    def get_next_trading_date(date, n=1):
        day = pd.Timestamp(date)
        if day < first:
            raise ValueError("no trading date -1 from {:%Y-%m-%d}".format(day))
        while day.weekday() >= 5:
            day -= pd.Timedelta(days=1)
        return day

    return get_next_trading_date


@pytest.fixture
def splits(monkeypatch):
    state = {"answers": {}, "asked": []}

    def get_split(order_book_id):
        state["asked"].append(order_book_id)
        return state["answers"].get(order_book_id)

    monkeypatch.setattr(lumerac.fund, "get_split", get_split)
    return state


def split_frame(rows, column="split_ratio"):
    index = pd.DatetimeIndex(
        pd.to_datetime([d for d, _ in rows]), name="ex_dividend_date"
    )
    return pd.DataFrame({column: [r for _, r in rows]}, index=index)


def test_split_factors_in_the_services_order_memoised(splits):
    splits["answers"]["A"] = split_frame(
        [("2019-07-02", 1.55686213), ("2018-12-17", 1.025470475)]
    )
    store = LumeraFundSplitStore()
    factors = store.get_factors("A")
    assert factors.dtype == LumeraFundSplitStore.DATA_TYPE
    assert factors["ex_date"].tolist() == [20190702000000, 20181217000000]
    assert factors["split_factor"].tolist() == [1.55686213, 1.025470475]
    assert store.get_factors("A") is factors
    assert splits["asked"] == ["A"]


@pytest.mark.parametrize("answer", [None, split_frame([])])
def test_no_split_is_none_and_asked_once(splits, answer):
    splits["answers"]["A"] = answer
    store = LumeraFundSplitStore()
    assert store.get_factors("A") is None and store.get_factors("A") is None
    assert splits["asked"] == ["A"]


def test_split_frame_without_ratio_is_a_clear_error(splits):
    splits["answers"]["A"] = split_frame([("2019-07-02", 2.0)], column="ratio")
    with pytest.raises(
        KeyError, match="split data of fund A lacks the column split_ratio"
    ):
        LumeraFundSplitStore().get_factors("A")


@pytest.mark.parametrize(
    "fund_nav_type, dividends_served, splits_served",
    [("unit", 3, 1), ("adjusted", 0, 0)],  # adjusted net values hold both already
)
def test_stores_serve_no_corporate_actions_that_the_prices_hold(
    dividends, splits, fake_env, fund_nav_type, dividends_served, splits_served
):
    """The stores read the run's net-value type from the run object the mod builds."""
    FundRun(fake_env, types.SimpleNamespace(fund_nav_type=fund_nav_type))
    dividends["table"] = dividend_table(ROWS)
    splits["answers"]["A"] = split_frame([("2019-07-02", 2.0)])
    records = LumeraFundDividendStore().get_dividend("A")
    assert records.dtype == np.dtype(LumeraFundDividendStore.DATA_TYPE)
    assert len(records) == dividends_served
    factors = LumeraFundSplitStore().get_factors("A")
    assert (0 if factors is None else len(factors)) == splits_served
