"""Tests of the host's data proxy and data source: trading-date look-ups, the bar of a day, history bars,
instruments by id or symbol, the bar object."""

import datetime
import math
import re
import types

import numpy as np
import pandas as pd
import pytest
from host_fakes import BAR_DTYPE, CALENDAR, make_bars, make_data_source
from hypothesis import given, settings
from hypothesis import strategies as st
from quorvex.const import DEFAULT_ACCOUNT_TYPE, INSTRUMENT_TYPE
from quorvex.data.data_proxy import DataProxy
from quorvex.model.bar import BarObject
from quorvex.model.instrument import Instrument
from quorvex.portfolio.account import Account
from quorvex.utils.config import AttrDict, default_config

BARS = {
    "A": make_bars(
        {"2024-01-02": 10.0, "2024-01-03": 11.0, "2024-01-05": 12.0, "2024-01-08": 13.0}
    )
}


@pytest.fixture
def proxy():
    return DataProxy(make_data_source(AttrDict(trading_calendar=CALENDAR), BARS))


@pytest.mark.parametrize(
    ("date", "n", "expected"),
    [
        (
            "2024-01-12",
            1,
            "2024-01-16",
        ),  # Friday -> next Tuesday, over the Monday holiday
        ("20240112", 2, "2024-01-17"),
        ("2024-01-13", 1, "2024-01-16"),  # from a Saturday
        ("20240115", -1, "2024-01-12"),  # holiday: latest trading date on or before it
        ("2024-01-16", -1, "2024-01-16"),  # a trading date counts itself
        ("2024-01-16", -2, "2024-01-12"),
        (pd.Timestamp("2024-01-14"), -1, "2024-01-12"),
        (datetime.date(2024, 1, 15), -1, "2024-01-12"),
        (datetime.datetime(2024, 1, 15, 14, 0), 1, "2024-01-16"),
    ],
)
def test_next_trading_date(proxy, date, n, expected):
    got = proxy.get_next_trading_date(date, n=n)
    assert got == pd.Timestamp(expected)
    assert got.strftime("%Y%m%d") == expected.replace("-", "")


def test_next_trading_dates_asked_again_on_one_proxy(proxy):
    """One proxy asked many dates, each twice, in both directions and in every date form, gives
    each time what it gives when asked once."""
    asked = [
        ("2024-01-12", 1),
        ("2024-01-12", 2),
        ("2024-01-12", -1),
        (pd.Timestamp("2024-01-15"), 1),
        (datetime.datetime(2024, 1, 15), 1),
        (datetime.datetime(2024, 1, 15, 14, 0), 1),
        (datetime.date(2024, 1, 15), -1),
        (20240115, -1),
    ]
    first = [proxy.get_next_trading_date(date, n) for date, n in asked]
    again = [proxy.get_next_trading_date(date, n) for date, n in reversed(asked)]
    assert again[::-1] == first
    assert first == [
        pd.Timestamp(day)
        for day in (
            "2024-01-16",
            "2024-01-17",
            "2024-01-12",
            "2024-01-16",
            "2024-01-16",
            "2024-01-16",
            "2024-01-12",
            "2024-01-12",
        )
    ]


@pytest.mark.parametrize(
    ("date", "n", "expected"),
    [
        ("2024-01-16", 1, "2024-01-12"),
        ("2024-01-15", 1, "2024-01-12"),
        ("2024-01-16", 2, "2024-01-11"),
    ],
)
def test_previous_trading_date_is_strictly_before(proxy, date, n, expected):
    assert proxy.get_previous_trading_date(date, n) == pd.Timestamp(expected)


@pytest.mark.parametrize(
    ("call", "date"),
    [
        ("get_next_trading_date", "2024-01-31"),
        ("get_next_trading_date", "2023-12-31"),
        ("get_previous_trading_date", "2024-01-01"),
    ],
)
def test_beyond_the_calendar_is_a_clear_error(proxy, call, date):
    n = -1 if date == "2023-12-31" else 1
    with pytest.raises(
        ValueError,
        match=re.escape("the trading calendar runs from 2024-01-01 to 2024-01-31"),
    ):
        getattr(proxy, call)(date, n=n)


def test_calendar_queries(proxy):
    assert list(proxy.get_trading_dates("20240111", "2024-01-17").strftime("%d")) == [
        "11",
        "12",
        "16",
        "17",
    ]
    assert not proxy.is_trading_date("2024-01-15") and proxy.is_trading_date("20240116")


def test_bar_of_a_day_and_of_a_day_without_data(proxy):
    bar = proxy.get_bar("A", "2024-01-05")
    assert (bar.last, bar.open, bar.datetime) == (
        12.0,
        12.0,
        datetime.datetime(2024, 1, 5),
    )
    assert not bar.isnan
    missing = proxy.get_bar("A", "2024-01-04")  # a trading day without a record
    assert math.isnan(missing.last) and missing.isnan and missing.datetime is None


def test_days_asked_in_turn_give_each_day_its_bar(proxy, monkeypatch):
    """A trading day reads its own bars and the previous day's, in any order, with dates of any form;
    each date object is converted once, and a day's bar object is made once."""
    from quorvex.data import data_proxy

    conversions = []
    convert = data_proxy.to_timestamp
    monkeypatch.setattr(
        data_proxy, "to_timestamp", lambda v: conversions.append(v) or convert(v)
    )
    today, previous = pd.Timestamp("2024-01-05"), datetime.datetime(2024, 1, 3)
    seen = []
    for _ in range(3):
        seen.append((proxy.get_bar("A", today).last, proxy.get_bar("A", previous).last))
    assert seen == [(12.0, 11.0)] * 3
    assert conversions == [today, previous]
    assert proxy.get_bar("A", today) is proxy.get_bar("A", today)
    assert (
        proxy.get_bar("A", "20240102").last == 10.0
    )  # further days push the oldest out
    assert proxy.get_bar("A", "2024-01-08").last == 13.0
    assert proxy.get_bar("A", today).last == 12.0
    assert proxy.get_bar("A", today).datetime == datetime.datetime(2024, 1, 5)


def test_bars_stamped_later_in_the_day_are_found_by_date():
    bars = make_bars({"2024-01-02": 1.0, "2024-01-03": 2.0})
    bars["datetime"] += 150000  # 15:00:00
    proxy = DataProxy(
        make_data_source(AttrDict(trading_calendar=CALENDAR), {"A": bars})
    )
    assert proxy.get_bar("A", "2024-01-03").last == 2.0
    assert proxy.history_bars("A", 5, "1d", "close", "2024-01-02").tolist() == [1.0]


@pytest.mark.parametrize(
    ("count", "dt", "expected"),
    [
        (2, "2024-01-05", [11.0, 12.0]),  # up to and including dt
        (
            10,
            "2024-01-04",
            [10.0, 11.0],
        ),  # fewer when the data is shorter; a day without a record
        (3, "2024-01-01", []),
    ],
)
def test_history_bars_end_on_dt(proxy, count, dt, expected):
    assert proxy.history_bars("A", count, "1d", "close", dt).tolist() == expected
    whole = proxy.history_bars("A", count, "1d", None, dt)
    assert whole.dtype.names == ("datetime", "open", "close")


def test_instruments_are_consumed_once_and_found_by_id_or_symbol():
    consumed = []

    def lazy():
        for oid in ("F1", "F2"):
            consumed.append(oid)
            yield Instrument(
                {"order_book_id": oid, "symbol": f"Fund {oid}", "type": "PublicFund"}
            )

    proxy = DataProxy(make_data_source(AttrDict(trading_calendar=CALENDAR), {}))
    proxy.data_source.register_instruments(lazy())
    assert consumed == []
    assert proxy.instruments("Fund F2").order_book_id == "F2"
    assert proxy.instruments("F1").type is INSTRUMENT_TYPE.PUBLIC_FUND
    assert [i.order_book_id for i in proxy.instruments(["F2", "nope", "F1"])] == [
        "F2",
        "F1",
    ]
    assert proxy.instruments("nope") is None
    assert consumed == ["F1", "F2"]


def test_bar_object_reads_fund_style_fields():
    dtype = np.dtype(
        [
            ("datetime", "<u8"),
            ("close", "<f8"),
            ("subscribe_upper_limit", "<f8"),
            ("isnan", "<f8"),
            ("subscribe_status", "S10"),
            ("suspended", "bool"),
        ]
    )
    record = np.array([(20240102000000, 1.25, 1e4, 0.0, b"Open", False)], dtype=dtype)[
        0
    ]
    bar = BarObject(None, record)
    assert (
        bar.last,
        bar.subscribe_upper_limit,
        bar.subscribe_status,
        bar.suspended,
    ) == (
        1.25,
        1e4,
        "Open",
        False,
    )
    assert type(bar.last) is float and not bar.isnan
    assert math.isnan(bar.subscribe_lower_limit)  # not in the record
    flagged = BarObject(
        None, np.array([(20240102000000, 1.0, 0.0, 1.0, b"", False)], dtype=dtype)[0]
    )
    assert flagged.isnan  # the record's own no-data flag


# --- the day's pass against plain references -------------------------------------------------------

_DAYS = list(CALENDAR) + [pd.Timestamp("2024-01-15"), pd.Timestamp("2024-02-01")]


@settings(max_examples=60, deadline=None)
@given(
    st.lists(
        st.tuples(
            st.sampled_from(_DAYS),
            st.integers(0, 23),  # records at any time of the day, several a day
            st.floats(0.01, 100.0) | st.just(float("nan")),
        ),
        max_size=30,
    ),
    st.lists(
        st.sampled_from(list(CALENDAR) + [pd.Timestamp("2024-01-15")]), max_size=8
    ),
)
def test_the_days_closes_are_those_of_the_day_bars(records, asked):
    """Closes read from the calendar-long columns equal ``get_bar(...).last`` on every day asked,
    off-calendar days included."""
    records.sort(key=lambda r: (r[0], r[1]))
    bars = np.zeros(len(records), dtype=BAR_DTYPE)
    bars["datetime"] = [
        int(day.strftime("%Y%m%d")) * 1_000_000 + hour * 10_000
        for day, hour, _ in records
    ]
    bars["close"] = [close for _, _, close in records]
    config = default_config()
    config.base.trading_calendar = CALENDAR
    proxy = DataProxy(make_data_source(config.base, {"A": bars, "B": bars[:1]}))
    for day in asked:
        expected = [proxy.get_bar(oid, day).last for oid in ("A", "B")]
        fresh = DataProxy(make_data_source(config.base, {"A": bars, "B": bars[:1]}))
        got = fresh.get_closes(["A", "B"], day)
        assert np.array_equal(got, expected, equal_nan=True), (day, got, expected)


@pytest.mark.parametrize(
    "hours",
    [
        pytest.param({}, id="every calendar day at midnight"),
        pytest.param({1: [12], 3: [9]}, id="every calendar day, some at noon"),
        pytest.param({2: []}, id="a calendar day missing"),
        pytest.param({2: [0, 15]}, id="a calendar day twice"),
    ],
)
def test_closes_of_bars_along_the_calendar(hours):
    """Bars with one record per trading day (read without a search) and bars that miss a day or
    have two give, on every day asked, the close ``get_bar`` reads; asked by Timestamp or datetime."""
    stamps, closes = [], []
    for i, day in enumerate(CALENDAR):
        for hour in hours.get(i, [0]):
            stamps.append(int(day.strftime("%Y%m%d")) * 1_000_000 + hour * 10_000)
            closes.append(1.0 + i + hour / 100)
    bars = np.zeros(len(stamps), dtype=BAR_DTYPE)
    bars["datetime"], bars["close"] = stamps, closes
    config = default_config()
    config.base.trading_calendar = CALENDAR
    proxy = DataProxy(make_data_source(config.base, {"A": bars}))
    fresh = DataProxy(make_data_source(config.base, {"A": bars}))
    for day in [*CALENDAR, pd.Timestamp("2024-01-15")]:
        for asked in (day, day.to_pydatetime()):
            expected = proxy.get_bar("A", asked).last
            got = fresh.get_closes(["A"], asked)
            assert np.array_equal(got, [expected], equal_nan=True), (asked, got)


@settings(max_examples=60, deadline=None)
@given(
    st.dictionaries(
        st.sampled_from(["A", "B", "C"]),
        st.lists(st.sampled_from(list(CALENDAR)), max_size=6),
        max_size=3,
    ),
    st.integers(0, len(CALENDAR) - 1),
    st.integers(0, 6),
)
def test_funds_going_ex_are_those_a_scan_of_the_records_finds(ex_days, start, span):
    """The account's index of ex days answers as a scan of every fund's dividend and split dates."""
    day_ints = {
        oid: [int(d.strftime("%Y%m%d")) for d in days] for oid, days in ex_days.items()
    }
    dividends = {
        oid: [(d, d, 0.1, 1.0) for d in days[::2]] for oid, days in day_ints.items()
    }
    splits = {
        oid: [(d * 1_000_000, 2.0) for d in days[1::2]]
        for oid, days in day_ints.items()
    }
    config = default_config()
    config.base.trading_calendar = CALENDAR
    bars = {oid: make_bars({"2024-01-02": 1.0}) for oid in ("A", "B", "C")}
    env = types.SimpleNamespace(
        data_proxy=DataProxy(make_data_source(config.base, bars, dividends, splits))
    )
    account = Account(DEFAULT_ACCOUNT_TYPE.STOCK, 0.0)
    for oid in ("A", "B", "C"):
        account._index_ex_days(env, oid)
    since = int(CALENDAR[start].strftime("%Y%m%d"))
    today = int(CALENDAR[min(start + span, len(CALENDAR) - 1)].strftime("%Y%m%d"))
    scanned = {
        oid for oid, days in day_ints.items() if any(since < d <= today for d in days)
    }
    assert account._funds_going_ex(since, today) == scanned
