"""Tests of the host's date conversions: dates and columns to YYYYMMDD(hhmmss) integers and back."""

import datetime
import re

import numpy as np
import pandas as pd
import pytest
from quorvex.utils.datetime_func import (
    convert_date_to_date_int,
    convert_date_to_int,
    convert_int_to_date,
    convert_int_to_datetime,
    to_timestamp,
)


@pytest.mark.parametrize(
    ("value", "expected_int", "expected_date_int"),
    [
        (
            datetime.date(2024, 1, 5),
            20240105000000,
            20240105,
        ),  # a plain date has no time: midnight
        (datetime.datetime(2024, 1, 5, 15, 30, 2), 20240105153002, 20240105),
        (pd.Timestamp("2024-12-31 09:05"), 20241231090500, 20241231),
        (np.datetime64("2024-02-29"), 20240229000000, 20240229),
        ("2024-03-01", 20240301000000, 20240301),
    ],
)
def test_scalar_conversions_give_python_ints(value, expected_int, expected_date_int):
    as_int, as_date_int = convert_date_to_int(value), convert_date_to_date_int(value)
    assert (as_int, as_date_int) == (expected_int, expected_date_int)
    assert type(as_int) is int and type(as_date_int) is int


DATES = pd.DatetimeIndex(["2023-12-29", "2024-01-02 15:00:01"])


@pytest.mark.parametrize(
    "column",
    [DATES, pd.Series(DATES), pd.Series(DATES).dt, pd.Series(DATES.date)],
    ids=["DatetimeIndex", "Series", "dt-accessor", "object-Series-of-dates"],
)
def test_column_conversions_give_int64_arrays(column):
    as_int = convert_date_to_int(column)
    as_date_int = convert_date_to_date_int(column)
    assert as_int.dtype == np.int64 and as_date_int.dtype == np.int64
    assert as_date_int.tolist() == [20231229, 20240102]
    if not isinstance(column, pd.Series) or column.dtype != object:
        assert as_int.tolist() == [20231229000000, 20240102150001]


@pytest.mark.parametrize("convert", [convert_date_to_int, convert_date_to_date_int])
@pytest.mark.parametrize(
    "column",
    [
        pd.DatetimeIndex(["2024-01-02", None]),
        pd.Series(pd.to_datetime(["2024-01-02", None])).dt,
    ],
    ids=["index", "dt-accessor"],
)
def test_missing_date_in_a_column_names_its_position(convert, column):
    with pytest.raises(ValueError, match=re.escape("position 1")):
        convert(column)


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        (20240105, datetime.datetime(2024, 1, 5)),
        (20240105153002, datetime.datetime(2024, 1, 5, 15, 30, 2)),
    ],
)
def test_integer_dates_read_back(value, expected):
    assert convert_int_to_datetime(value) == expected
    assert convert_int_to_date(value) == expected.date()


def test_impossible_integer_date_is_refused():
    with pytest.raises(ValueError, match="20241345"):
        convert_int_to_date(20241345)


@pytest.mark.parametrize(
    "value",
    [
        pd.Timestamp("2024-01-05"),
        pd.Timestamp("2024-01-05 00:00:00.000000001"),
        pd.Timestamp("2024-01-05 00:00:00.5"),
        pd.Timestamp("2024-01-05 23:59"),
        pd.Timestamp("2024-01-05", tz="Asia/Shanghai"),
        pd.Timestamp("2024-01-05 08:00", tz="UTC"),
        datetime.datetime(2024, 1, 5),
        datetime.datetime(2024, 1, 5, 0, 0, 0, 1),
        datetime.datetime(2024, 1, 5, tzinfo=datetime.UTC),
        datetime.date(2024, 1, 5),
        np.datetime64("2024-01-05T12:00"),
        20240105,
        "2024-01-05",
    ],
)
def test_to_timestamp_gives_the_naive_midnight_of_the_day(value):
    ts = to_timestamp(value)
    assert type(ts) is pd.Timestamp and ts.tzinfo is None
    assert ts == pd.Timestamp("2024-01-05")
