"""Writing stores from frames: checks with exact messages, atomic replacement, defaults."""

from __future__ import annotations

import datetime as dt
import re

import lumerac
import numpy as np
import pandas as pd
import pytest
from lumerac import _session, fund
from lumerac.share.errors import BadRequest
from lumerac.store import create_store, read_meta

from .frames import tiny_frames


def _set(table: str, col: str, row: int, value: object):
    def edit(frames):
        frame = frames[table]
        frame[col] = frame[col].astype(object)
        frame.loc[row, col] = value

    return edit


def _drop(table: str, col: str):
    def edit(frames):
        frames[table] = frames[table].drop(columns=[col])

    return edit


def _repeat_first_nav_row(frames):
    frames["nav"] = pd.concat(
        [frames["nav"], frames["nav"].iloc[[0]]], ignore_index=True
    )


def _with_confirm_days(days):
    def edit(frames):
        frames["instruments"]["confirm_days"] = pd.array(days, dtype="Int64")

    return edit


def _add_nav_column(frames):
    frames["nav"]["price"] = 1.0


BAD_INPUT = [
    # (edit of the tiny frames, exact message)
    (_drop("nav", "unit_net_value"), "nav: missing column 'unit_net_value'"),
    (
        _set("nav", "unit_net_value", 4, "abc"),
        "nav row 4, column unit_net_value: 'abc' is not a number (fund '000002')",
    ),
    (
        _set("nav", "unit_net_value", 2, -1.0),
        "nav row 2, column unit_net_value: -1.0 is not above 0 (fund '000001')",
    ),
    (
        _set("nav", "acc_net_value", 0, np.inf),
        "nav row 0, column acc_net_value: inf is not a finite number (fund '000001')",
    ),
    (
        _set("nav", "order_book_id", 0, None),
        "nav row 0, column order_book_id: None is empty",
    ),
    (
        _set("nav", "datetime", 3, "2020-02-30"),
        "nav row 3, column datetime: '2020-02-30' is not a date (YYYY-MM-DD) (fund '000002')",
    ),
    (
        _set("nav", "datetime", 3, "2999-12-31"),
        "nav row 3, column datetime: '2999-12-31' is outside the dates 1900-01-01 to 2261-12-31 (fund '000002')",
    ),
    (
        _repeat_first_nav_row,
        "nav row 9: duplicate row for order_book_id '000001', datetime 2020-01-02 (first given at nav row 0)",
    ),
    (
        _set("transaction_status", "subscribe_status", 1, "Limit"),
        "transaction_status row 1, column subscribe_status: 'Limit' is not a status (Open, Suspended, Limited, Close) (fund '000001')",
    ),
    (
        _set("dividend", "order_book_id", 1, "000009"),
        "dividend row 1: fund '000009' is not in instruments",
    ),
    (
        _set("dividend", "payable_date", 0, None),
        "dividend row 0, column payable_date: None is empty (fund '000001')",
    ),
    (
        _set("split", "split_ratio", 0, 0.0),
        "split row 0, column split_ratio: 0.0 is not above 0 (fund '000002')",
    ),
    (
        _set("dividend", "dividend_before_tax", 0, 1e300),
        "dividend row 0, column dividend_before_tax: 1e+300 is not below 10000 (fund '000001')",
    ),
    (
        _with_confirm_days([1, 2**63 - 1, None]),
        "instruments row 1, column confirm_days: 9223372036854775807 is out of range "
        "(whole numbers from -9007199254740992 to 9007199254740992) (fund '000002')",
    ),
    (
        _set("instruments", "order_book_id", 0, 1),
        "instruments row 0, column order_book_id: 1 is not text",
    ),
    (
        _set("instruments", "accrued_daily", 2, "maybe"),
        "instruments row 2, column accrued_daily: 'maybe' is not true or false (fund '000003')",
    ),
    (
        _add_nav_column,
        "nav: unknown column 'price' (the columns of nav are: order_book_id, datetime, unit_net_value, acc_net_value, adjusted_net_value, daily_profit, weekly_yield)",
    ),
]


@pytest.mark.parametrize(("edit", "message"), BAD_INPUT)
def test_bad_input_is_refused_and_the_store_kept(tmp_path, edit, message):
    path = tmp_path / "store.duckdb"
    create_store(path, **tiny_frames())
    before = path.read_bytes()
    frames = tiny_frames()
    edit(frames)
    with pytest.raises(ValueError, match=re.escape(message)):
        create_store(path, **frames, overwrite=True)
    assert path.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["store.duckdb"]


def test_existing_store_needs_overwrite(tmp_path):
    path = tmp_path / "store.duckdb"
    create_store(path, **tiny_frames())
    with pytest.raises(
        FileExistsError, match=re.escape(f"store already exists: {path}")
    ):
        create_store(path, **tiny_frames())


def test_index_levels_meta_and_trading_dates(tmp_path):
    frames = tiny_frames()
    nav = frames["nav"].set_index(
        ["order_book_id", "datetime"]
    )  # levels count as columns
    path = tmp_path / "store.duckdb"
    create_store(
        path,
        instruments=frames["instruments"],
        nav=nav,
        trading_dates=[
            "2020-01-02",
            dt.date(2020, 1, 3),
            pd.Timestamp("2020-01-06"),
            "2020-01-07",
        ],
        meta={"description": "three funds", "synthetic": True},
    )
    lumerac.init(path)
    assert fund.get_nav("000002")["unit_net_value"].tolist() == [2.00, 1.01, 1.02]
    assert lumerac.get_trading_dates("2020-01-01", "2020-12-31")[-1] == pd.Timestamp(
        "2020-01-07"
    )
    with pytest.raises(BadRequest):  # optional tables may be left out
        fund.get_transaction_status("000001")
    con = _session.open_store(
        path
    )  # the client has it open: join it as the client does
    try:
        meta = read_meta(con)
    finally:
        con.close()
    assert meta == {
        "description": "three funds",
        "schema_version": "1",
        "synthetic": "true",
    }
