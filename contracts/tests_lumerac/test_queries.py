"""Answers of lumerac.fund over the tiny store: exact shapes, None cases, arguments."""

from __future__ import annotations

import datetime as dt
import re
import shutil

import duckdb
import lumerac
import numpy as np
import pandas as pd
import pytest
from lumerac import fund
from lumerac.share.errors import BadRequest, LumeraError, PermissionDenied
from lumerac.store import create_store

from .frames import DEMO_ARGS, tiny_frames

NAV_COLUMNS = [
    "unit_net_value",
    "acc_net_value",
    "adjusted_net_value",
    "daily_profit",
    "weekly_yield",
]
STATUS_COLUMNS = [
    "subscribe_status",
    "redeem_status",
    "subscribe_upper_limit",
    "subscribe_lower_limit",
    "redeem_lower_limit",
]
DAYS = pd.DatetimeIndex(["2020-01-02", "2020-01-03", "2020-01-06"], name="datetime")


def test_error_classes():
    assert issubclass(PermissionDenied, LumeraError) and issubclass(
        BadRequest, LumeraError
    )
    assert issubclass(LumeraError, Exception)


def test_get_nav_shape(tiny_store):
    nav = fund.get_nav("000001", start_date="20050104", end_date="29991231")
    assert list(nav.columns) == NAV_COLUMNS
    assert (nav.dtypes == np.float64).all()
    pd.testing.assert_index_equal(nav.index, DAYS.astype("datetime64[ns]"))
    assert nav["unit_net_value"].tolist() == [1.10, 1.08, 1.09]
    # An ordinary fund has no income figures, and no adjusted value was given.
    assert (
        nav[["adjusted_net_value", "daily_profit", "weekly_yield"]].isna().all().all()
    )
    mmf = fund.get_nav("000003")
    assert mmf["unit_net_value"].eq(1.0).all()
    assert mmf["daily_profit"].tolist() == [0.51, 0.52, 1.55]


@pytest.mark.parametrize(
    ("start", "end"),
    [
        ("20200103", "20200106"),
        ("2020-01-03", "2020-01-06"),
        (dt.date(2020, 1, 3), dt.date(2020, 1, 6)),
        (dt.datetime(2020, 1, 3, 15, 0), dt.datetime(2020, 1, 6)),
        (pd.Timestamp("2020-01-03"), pd.Timestamp("2020-01-06")),
        (np.datetime64("2020-01-03"), np.datetime64("2020-01-06")),
        (20200103, 20200106),
        ("20200103", None),
    ],
)
def test_date_arguments_of_every_kind(tiny_store, start, end):
    nav = fund.get_nav("000001", start_date=start, end_date=end)
    status = fund.get_transaction_status("000001", start_date=start, end_date=end)
    assert nav.index.tolist() == list(DAYS[1:])
    assert status.index.get_level_values("datetime").tolist() == list(DAYS[1:])


@pytest.mark.parametrize("bad", ["2020-13-01", "yesterday", "", 3.5, pd.NaT, [2020]])
def test_bad_date_is_a_bad_request_naming_the_value(tiny_store, bad):
    with pytest.raises(BadRequest, match="start_date is not a date") as info:
        fund.get_nav("000001", start_date=bad)
    assert repr(bad) in str(info.value)


@pytest.mark.parametrize(
    "call",
    [
        lambda: fund.get_nav("999999"),
        lambda: fund.get_nav("000001", start_date="20200107"),
        lambda: fund.get_nav("000001", start_date="20200106", end_date="20200102"),
        lambda: fund.get_transaction_status("999999"),  # not a fund of the store
        lambda: fund.get_transaction_status("000001", end_date="20191231"),
        lambda: fund.get_dividend(["000002", "000003"]),
        lambda: fund.get_dividend([]),
        lambda: fund.get_split("000001"),
    ],
)
def test_no_rows_gives_none(tiny_store, call):
    assert call() is None


def test_a_fund_without_published_status_is_a_bad_request(tiny_store):
    with pytest.raises(
        BadRequest, match="no trading status is published for fund '000002'"
    ):
        fund.get_transaction_status("000002")


def test_transaction_status_shape(tiny_store):
    status = fund.get_transaction_status(
        "000001", start_date="20050104", end_date="29991231"
    )
    assert status.index.names == ["order_book_id", "datetime"]
    assert list(status.columns) == STATUS_COLUMNS
    assert status.index.get_level_values("order_book_id").unique().tolist() == [
        "000001"
    ]
    assert status.index.get_level_values("datetime").dtype == "datetime64[ns]"
    assert status["subscribe_status"].tolist() == ["Open", "Limited", "Suspended"]
    assert status["redeem_status"].tolist() == ["Open", "Open", "Suspended"]
    assert status[STATUS_COLUMNS[2:]].dtypes.eq(np.float64).all()
    assert status["subscribe_upper_limit"].isna().tolist() == [True, False, True]
    assert status["redeem_lower_limit"].isna().all()  # a limit column not given
    # The one-fund frame drops to a date index the way its consumers do it.
    by_date = status.reset_index(level="order_book_id", drop=True)
    assert by_date.index.equals(DAYS.astype("datetime64[ns]"))


@pytest.mark.parametrize(
    "ids", [["000003", "000001", "nope"], pd.Series(["000001"]), "000001"]
)
def test_dividend_is_one_sorted_frame_for_all_funds(tiny_store, ids):
    div = fund.get_dividend(ids)
    assert div.index.names == ["order_book_id", "ex_dividend_date"]
    assert div.index.is_monotonic_increasing  # per-fund .loc stays warning-free
    assert list(div.columns) == [
        "book_closure_date",
        "payable_date",
        "dividend_before_tax",
    ]
    assert div["book_closure_date"].dtype == "datetime64[ns]"
    assert div["payable_date"].dtype == "datetime64[ns]"
    assert div.index.get_level_values("ex_dividend_date").dtype == "datetime64[ns]"
    assert div["dividend_before_tax"].tolist() == [0.05, 0.03]
    assert div.loc["000001"].index.tolist() == [
        pd.Timestamp("2019-06-03"),
        pd.Timestamp("2020-01-03"),
    ]


def test_split_shape(tiny_store):
    split = fund.get_split("000002")
    assert split.index.name == "ex_dividend_date"
    assert split.index.dtype == "datetime64[ns]"
    assert split["split_ratio"].tolist() == [2.0]
    assert split.reset_index().columns.tolist() == ["ex_dividend_date", "split_ratio"]


def test_instruments_records(tiny_store):
    records = fund.instruments(["000003", "unknown", "000001", "000003"])
    assert [r.order_book_id for r in records] == ["000003", "000001"]
    cash, alpha = records
    assert isinstance(cash, fund.FundRecord)
    expected_keys = set(fund.all_instruments().columns)
    assert set(vars(alpha)) == expected_keys
    assert alpha.symbol == "Alpha" and alpha.exchange == "" and alpha.round_lot == 1.0
    assert (
        alpha.listed_date == dt.datetime(2019, 5, 6)
        and type(alpha.listed_date) is dt.datetime
    )
    assert alpha.de_listed_date is None and alpha.accrued_type is None
    assert alpha.accrued_daily is False and cash.accrued_daily is True
    assert cash.accrued_type == "daily"
    assert fund.instruments(pd.Series(["000002"]))[0].listed_date is None
    assert [r.symbol for r in fund.instruments("000002")] == ["Beta"]
    assert fund.instruments([]) == []


def test_all_instruments(tiny_store):
    table = fund.all_instruments()
    assert isinstance(table.index, pd.RangeIndex)
    assert table["order_book_id"].tolist() == ["000001", "000002", "000003"]
    for col in [
        "symbol",
        "fund_type",
        "exchange",
        "listed_date",
        "de_listed_date",
        "accrued_daily",
        "round_lot",
    ]:
        assert col in table.columns
    assert table["accrued_daily"].tolist() == [False, False, True]
    assert table["listed_date"].dtype == "datetime64[ns]"


def test_trading_dates_default_to_nav_dates(tiny_store):
    dates = lumerac.get_trading_dates("20200103", dt.date(2020, 12, 31))
    assert isinstance(dates, pd.DatetimeIndex)
    assert dates.tolist() == list(DAYS[1:])


HOSTILE = "000001' OR '1'='1"


@pytest.mark.parametrize(
    "call",
    [
        lambda: fund.get_nav(HOSTILE),
        lambda: fund.get_transaction_status(HOSTILE),
        lambda: fund.get_split("000002' OR '1'='1"),
        lambda: fund.get_dividend([HOSTILE, "x'); DROP TABLE nav; --"]),
    ],
)
def test_ids_are_never_sql(tiny_store, call):
    assert call() is None
    assert fund.instruments([HOSTILE]) == []
    assert len(fund.get_nav("000001")) == 3  # nothing was changed either


@pytest.mark.parametrize(
    ("call", "text"),
    [
        (lambda: fund.get_nav(1), "order_book_id must be text, got 1"),
        (lambda: fund.get_split(None), "order_book_id must be text, got None"),
        (lambda: fund.instruments(["000001", 2]), "order_book_id must be text, got 2"),
        (
            lambda: fund.get_dividend(7),
            "order_book_ids must be text or a sequence of text, got 7",
        ),
    ],
)
def test_ids_that_are_not_text_are_bad_requests(tiny_store, call, text):
    with pytest.raises(BadRequest, match=re.escape(text)):
        call()


def test_every_answer_is_the_callers_own(tiny_store):
    table = fund.all_instruments()
    table.loc[0, "symbol"] = "changed"
    table["note"] = 1
    record = fund.instruments("000001")[0]
    record.symbol = "changed"
    again = fund.all_instruments()
    assert again["symbol"].tolist() == ["Alpha", "Beta", "Cash"]
    assert "note" not in again.columns
    assert fund.instruments("000001")[0].symbol == "Alpha"


def test_reference_data_follows_the_open_store(tmp_path, tiny_path, demo_path):
    store = tmp_path / "store.duckdb"
    create_store(store, **tiny_frames())
    lumerac.init(store)
    assert fund.all_instruments()["symbol"].tolist() == ["Alpha", "Beta", "Cash"]
    frames = tiny_frames()
    frames["instruments"] = frames["instruments"].assign(
        symbol=["Alef", "Bet", "Gimel"]
    )
    create_store(store, **frames, overwrite=True)
    lumerac.keep_open(store)  # the file changed: opened anew
    assert fund.all_instruments()["symbol"].tolist() == ["Alef", "Bet", "Gimel"]
    assert [r.symbol for r in fund.instruments(["000003", "000001"])] == [
        "Gimel",
        "Alef",
    ]
    lumerac.init(demo_path)
    assert len(fund.all_instruments()) == DEMO_ARGS["funds"]
    lumerac.init(tiny_path)
    assert [r.symbol for r in fund.instruments(["000002"])] == ["Beta"]


def test_empty_cells_of_a_store_read_as_none_and_an_empty_flag_as_false(
    tmp_path, tiny_path
):
    store = tmp_path / "store.duckdb"
    shutil.copyfile(tiny_path, store)
    con = duckdb.connect(str(store))
    con.execute(
        "UPDATE instruments SET accrued_daily = NULL, listed_date = NULL, "
        "latest_size = NULL, transition_time = NULL WHERE order_book_id = '000003'"
    )
    con.close()
    lumerac.init(store)
    (cash,) = fund.instruments(["000003"])
    assert cash.accrued_daily is False
    assert (cash.listed_date, cash.latest_size, cash.transition_time) == (None,) * 3
    assert fund.all_instruments()["accrued_daily"].tolist() == [False, False, False]
