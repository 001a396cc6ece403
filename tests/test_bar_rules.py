"""Assembly of bar records from a frame's columns: what crosses to the engine, and the host's date
conversion kept as the reference."""

from __future__ import annotations

import re

import numpy as np
import pandas as pd
import pytest
from quorvex.utils.datetime_func import convert_date_to_int

from quorvex_mod_fund.data import bar_assembly, bar_rules
from quorvex_mod_fund.data.bar_rules import (
    Column,
    DateIndex,
    FundColumns,
    StatusText,
    Suspended,
)

DATE_MAP = {"datetime": ("<u8", DateIndex()), "as_float": ("<f8", DateIndex())}
STATUS_MAP = {
    "suspended": ("bool", Suspended()),
    "subscribe_status": ("S10", StatusText("subscribe_status")),
    "redeem_status": ("S10", StatusText("redeem_status")),
}


def dated(index: pd.Index) -> pd.DataFrame:
    return pd.DataFrame(
        {"unit_net_value": np.linspace(1.0, 2.0, len(index))}, index=index
    )


def assemble_bars(frame: pd.DataFrame, field_map, order_book_id):
    """A frame's bars, its columns read at the edge as a store reads them."""
    return bar_assembly.assemble_bars(
        FundColumns.of_frame(frame), field_map, order_book_id
    )


class RecordingPlan:
    def __init__(self, plan, calls):
        self.plan, self.calls = plan, calls

    def fill(self, *args):
        self.calls.append(args)
        return self.plan.fill(*args)


@pytest.fixture
def engine_calls(monkeypatch):
    """The arguments of every engine call, (out, nrows, floats, uints, datetimes, texts),
    recorded on the way through; every plan made afresh."""
    calls = []
    real = bar_rules._core.BarPlan
    monkeypatch.setattr(
        bar_rules._core, "BarPlan", lambda *args: RecordingPlan(real(*args), calls)
    )
    monkeypatch.setattr(bar_assembly, "_RECIPES", {})
    return calls


MOMENTS = ["1900-03-01", "1969-12-31 23:59:59.5", "2000-02-29 12:34:56", "2024-01-02"]


@pytest.mark.parametrize(
    "index",
    [
        pd.DatetimeIndex(MOMENTS).as_unit("ns"),
        pd.DatetimeIndex(MOMENTS).as_unit("us"),
        pd.DatetimeIndex(MOMENTS).as_unit("ms"),
        pd.DatetimeIndex(MOMENTS[:1] + MOMENTS[2:]).as_unit("s"),
        # the host's own conversion: beyond what nanoseconds hold, with a time zone, periods
        pd.DatetimeIndex(np.array(["1700-01-01", "2999-12-31"], dtype="datetime64[s]")),
        pd.DatetimeIndex(MOMENTS, tz="Asia/Shanghai"),
        pd.PeriodIndex(["2024-01-02", "2024-01-03"], freq="D"),
    ],
)
def test_date_fields_are_the_hosts_integers(engine_calls, index: pd.Index) -> None:
    bars = assemble_bars(dated(index), DATE_MAP, "F1")
    expected = convert_date_to_int(index).tolist()
    assert bars["datetime"].tolist() == expected
    assert bars["as_float"].tolist() == [float(v) for v in expected]
    (call,) = engine_calls
    naive_ns_range = (
        isinstance(index, pd.DatetimeIndex)
        and index.tz is None
        and index[-1].year < 2262
    )
    assert (
        bool(call[4]) == naive_ns_range
    )  # datetime columns: the engine computed the dates


def test_host_disagreeing_on_an_end_row_takes_over_the_column(
    monkeypatch, engine_calls
) -> None:
    """A host whose integer for the last row differs from the engine's gives the whole column."""
    index = pd.DatetimeIndex(["2024-01-02", "2024-01-03", "2024-01-04"])

    def host(value):
        if isinstance(value, pd.Timestamp):
            return convert_date_to_int(value) + (7 if value == index[-1] else 0)
        out = convert_date_to_int(value).copy()
        out[-1] += 7
        return out

    # the host's conversion, as the assembly checks it and as the date rule then uses it (the
    # answers remembered of the host before are not this host's)
    monkeypatch.setattr(bar_assembly, "_HOST_DATES", {})
    monkeypatch.setattr(bar_assembly, "convert_date_to_int", host)
    monkeypatch.setattr(bar_rules, "convert_date_to_int", host)
    bars = assemble_bars(dated(index), DATE_MAP, "F1")
    assert bars["datetime"].tolist() == [20240102000000, 20240103000000, 20240104000007]
    assert [bool(call[4]) for call in engine_calls] == [True, False]


def test_a_missing_date_names_the_fund_and_row() -> None:
    index = pd.DatetimeIndex(["2024-01-02", None, "2024-01-04"])
    message = (
        "fund F1: bar field 0: missing date-time (NaT) in row 1 of datetime column 0"
    )
    with pytest.raises(ValueError, match=re.escape(message)):
        assemble_bars(dated(index), DATE_MAP, "F1")


def status_frame(values: list, dtype: object) -> pd.DataFrame:
    frame = dated(pd.date_range("2024-01-01", periods=len(values)))
    frame["subscribe_status"] = pd.Series(values, index=frame.index, dtype=dtype)
    frame["redeem_status"] = pd.Series(values[::-1], index=frame.index, dtype=dtype)
    return frame


TEXT_DTYPES: list[object] = [object, "string", "category"]
try:
    TEXT_DTYPES.append(
        pd.StringDtype(na_value=np.nan)
    )  # text whose missing value is NaN
except TypeError:  # pandas before 2.3 has no such type
    pass


@pytest.mark.parametrize("dtype", TEXT_DTYPES)
def test_statuses_of_every_column_type(dtype: object) -> None:
    values = [
        "Suspended",
        None,
        "Open",
        "Close",
        "Suspended",
        "SuspendedForGood",
        "Close",
    ]
    frame = status_frame(values, dtype)
    if dtype is object:
        frame.loc[frame.index[1], "subscribe_status"] = (
            pd.NA
        )  # every kind of missing is empty text
        frame.loc[frame.index[2], "redeem_status"] = np.nan
    bars = assemble_bars(frame, STATUS_MAP, "F1")
    assert bars["subscribe_status"].tolist() == [
        b"Suspended", b"", b"Open", b"Close", b"Suspended", b"SuspendedF", b"Close"
    ]  # fmt: skip
    assert bars["redeem_status"].tolist()[3:] == [b"Close", b"Open", b"", b"Suspended"]
    assert bars["suspended"].tolist() == [
        False,
        False,
        False,
        True,
        False,
        False,
        False,
    ]


@pytest.mark.parametrize(
    ("rule", "message"),
    [
        (
            StatusText("subscribe_status"),
            "fund F1: column subscribe_status holds '暂停申购'",
        ),
        (
            lambda frame: frame["subscribe_status"].to_numpy(),
            "fund F1: column text holds '暂停申购'",
        ),
        (lambda frame: "暂停", "fund F1: column text holds '暂停'"),
    ],
)
def test_text_that_is_not_ascii_names_the_fund_and_column(rule, message: str) -> None:
    frame = status_frame(["Open", "暂停申购"], object)
    with pytest.raises(ValueError, match=re.escape(message)):
        assemble_bars(frame, {"text": ("S10", rule)}, "F1")


def test_texts_from_a_callable_rule() -> None:
    frame = status_frame(["Open", "Close", None], object)
    field_map = {
        "array": ("S10", lambda frame: np.array(["a", "bb", "ccc"])),
        "scalar": ("S10", lambda frame: "Halted"),
        "series": ("S10", lambda frame: frame["subscribe_status"]),
    }
    bars = assemble_bars(frame, field_map, "F1")
    assert bars["array"].tolist() == [b"a", b"bb", b"ccc"]
    assert bars["scalar"].tolist() == [b"Halted"] * 3
    assert bars["series"].tolist() == [b"Open", b"Close", b""]


def test_float64_columns_cross_without_a_copy(engine_calls) -> None:
    frame = dated(pd.date_range("2024-01-01", periods=5))
    frame["limit"] = np.arange(5.0)
    assemble_bars(
        frame,
        {"close": ("<f8", Column("unit_net_value")), "limit": ("<f8", Column("limit"))},
        "F1",
    )
    nav, limit = engine_calls[0][2]
    assert np.shares_memory(nav, frame["unit_net_value"].to_numpy())
    assert np.shares_memory(limit, frame["limit"].to_numpy())


@pytest.mark.parametrize(
    ("values", "expected"),
    [
        (pd.array([1, None, 3], dtype="Int64"), [1.0, np.nan, 3.0]),
        (pd.array([1.5, None, 3.0], dtype="Float64"), [1.5, np.nan, 3.0]),
        (np.array([1, 2, 3], dtype=np.int32), [1.0, 2.0, 3.0]),
        (np.array([1.5, None, 2], dtype=object), [1.5, np.nan, 2.0]),
    ],
)
def test_other_number_columns_are_converted(values, expected) -> None:
    frame = dated(pd.date_range("2024-01-01", periods=3))
    frame["limit"] = values
    bars = assemble_bars(frame, {"limit": ("<f8", Column("limit"))}, "F1")
    np.testing.assert_array_equal(bars["limit"], expected)


def test_a_column_that_is_not_numbers_names_the_fund() -> None:
    frame = dated(pd.date_range("2024-01-01", periods=2))
    frame["limit"] = ["1.5", "lots"]
    with pytest.raises(
        ValueError,
        match=re.escape("fund F1: column limit holds a value that is not a number"),
    ):
        assemble_bars(frame, {"limit": ("<f8", Column("limit"))}, "F1")
