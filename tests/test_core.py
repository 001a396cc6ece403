"""The compiled core against small references written in plain Python."""

from __future__ import annotations

import math
import re
import struct
import sys

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

from quorvex_mod_fund import _core

NAN = math.nan
INF = math.inf
TINY = 5e-324
FILL, CAP, REJECT = 0, 1, 2


def same_float(a: float, b: float) -> bool:
    """Equal bits (so 0.0 and -0.0 differ), or both NaN whatever their payload."""
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    return struct.pack("<d", a) == struct.pack("<d", b)


def reference_decision(
    is_buy: bool,
    quantity: float,
    last: float,
    upper: float,
    lower: float,
    round_lot: float,
    limit_on: bool,
) -> tuple[int, float, float]:
    """The matcher's subscription rules: (outcome, total_cost, lots); ValueError on bad input."""
    if not limit_on:
        return FILL, NAN, NAN
    if is_buy and (math.isnan(quantity) or quantity < 0 or math.isnan(last)):
        raise ValueError("bad quantity or price")
    total = round(last * quantity + 0.00005, 4)
    if not is_buy:
        return FILL, total, NAN
    if not math.isnan(upper) and upper < total:
        if not (math.isfinite(round_lot) and round_lot > 0) or last == 0:
            raise ValueError("no lot count")
        lots = upper / last / round_lot
        if not math.isfinite(lots):
            raise ValueError("no lot count")
        return CAP, total, float(math.trunc(lots))
    if not math.isnan(lower) and lower > total:
        return REJECT, total, NAN
    return FILL, total, NAN


def test_outcome_constants() -> None:
    assert (_core.OUTCOME_FILL, _core.OUTCOME_CAP, _core.OUTCOME_REJECT) == (FILL, CAP, REJECT)


class TestRounding:
    @pytest.mark.parametrize(
        ("x", "ndigits"),
        [
            (2.675, 2),  # binary value below the tie
            (0.125, 2),  # exact tie, to the even digit
            (0.375, 2),
            (-2.5, 0),
            (-0.5, 0),  # keeps the sign of zero
            (-0.00001, 4),
            (-0.0, 4),
            (0.00005, 4),  # binary value above the tie
            (123456.78915, 4),
            (1e300, 4),
            (sys.float_info.max, 22),
            (-sys.float_info.max, 0),
            (TINY, 22),
            (-TINY, 22),
            (1.5e-22, 22),
            (INF, 4),
            (-INF, 0),
            (NAN, 4),
        ],
    )
    def test_table_matches_round(self, x: float, ndigits: int) -> None:
        assert same_float(_core.round_half_even(x, ndigits), round(x, ndigits))

    @given(st.floats(), st.integers(0, 22))
    def test_any_float_matches_round(self, x: float, ndigits: int) -> None:
        assert same_float(_core.round_half_even(x, ndigits), round(x, ndigits))

    @pytest.mark.parametrize("ndigits", [-1, 23])
    def test_digits_out_of_range(self, ndigits: int) -> None:
        with pytest.raises(ValueError, match=re.escape(f"ndigits must be in 0..22, got {ndigits}")):
            _core.round_half_even(1.0, ndigits)

    @pytest.mark.parametrize(
        ("last", "quantity", "expected"),
        [
            (1.25, 10000.0, 12500.0001),
            (1.0, 50.0, 50.0001),
            (1.0, 10000.0, 10000.0001),
            (1000.0, 1.0, 1000.0),  # already on the 0.0001 grid and stays
            (987.6, 1.0, 987.6001),
            (150.0, 1.0, 150.0),
        ],
    )
    def test_subscription_amount_table(self, last: float, quantity: float, expected: float) -> None:
        assert same_float(_core.subscription_amount(last, quantity), expected)
        assert same_float(expected, round(last * quantity + 0.00005, 4))

    @given(st.floats(), st.floats())
    def test_subscription_amount_any_float(self, last: float, quantity: float) -> None:
        expected = round(last * quantity + 0.00005, 4)
        assert same_float(_core.subscription_amount(last, quantity), expected)

    @given(
        st.integers(1, 10**7).map(lambda k: k / 10000),
        st.integers(0, 10**7).map(float),
    )
    def test_subscription_amount_fund_prices(self, last: float, quantity: float) -> None:
        expected = round(last * quantity + 0.00005, 4)
        assert same_float(_core.subscription_amount(last, quantity), expected)


ANY = st.floats()
PRICE = st.one_of(ANY, st.integers(0, 10**6).map(lambda k: k / 10000))
QUANTITY = st.one_of(ANY, st.integers(0, 10**6).map(float))
LIMIT = st.one_of(st.just(NAN), ANY, st.integers(0, 10**8).map(lambda k: k / 10))
LOT = st.one_of(st.sampled_from([1.0, 100.0]), ANY)


class TestSubscription:
    @pytest.mark.parametrize(
        ("args", "expected"),
        [
            # is_buy, quantity, last, upper, lower, round_lot, limit_on
            ((True, 10000.0, 1.25, 1000.0, NAN, 1.0, False), (FILL, NAN, NAN)),  # switch off
            ((False, 10000.0, 1.25, 1000.0, 1e9, NAN, True), (FILL, 12500.0001, NAN)),  # sell
            ((True, 10000.0, 1.25, 10000.0, NAN, 1.0, True), (CAP, 12500.0001, 8000.0)),
            ((True, 10000.0, 1.0, 10000.0, NAN, 1.0, True), (CAP, 10000.0001, 10000.0)),
            ((True, 50.0, 1.0, NAN, 100.0, 1.0, True), (REJECT, 50.0001, NAN)),
            ((True, 50.0, 1.0, NAN, 50.0001, 1.0, True), (FILL, 50.0001, NAN)),  # at the lower
            ((True, 50.0, 1.0, 50.0001, NAN, 1.0, True), (FILL, 50.0001, NAN)),  # at the upper
            ((True, 50.0, 1.0, 10.0, 100.0, 1.0, True), (CAP, 50.0001, 10.0)),  # lower > upper
        ],
    )
    def test_decision_table(self, args: tuple, expected: tuple[int, float, float]) -> None:
        outcome, total, lots = _core.decide_subscription(*args)
        assert outcome == expected[0]
        assert same_float(total, expected[1])
        assert same_float(lots, expected[2])
        is_buy, quantity, last, upper, lower, _, limit_on = args
        check = _core.check_subscription(is_buy, quantity, last, upper, lower, limit_on)
        assert check[0] == outcome and same_float(check[1], total)

    @given(st.booleans(), QUANTITY, PRICE, LIMIT, LIMIT, LOT, st.booleans())
    def test_decision_matches_reference(
        self,
        is_buy: bool,
        quantity: float,
        last: float,
        upper: float,
        lower: float,
        round_lot: float,
        limit_on: bool,
    ) -> None:
        args = (is_buy, quantity, last, upper, lower, round_lot, limit_on)
        try:
            expected = reference_decision(*args)
        except ValueError:
            with pytest.raises(ValueError):
                _core.decide_subscription(*args)
            return
        outcome, total, lots = _core.decide_subscription(*args)
        assert outcome == expected[0]
        assert same_float(total, expected[1])
        assert same_float(lots, expected[2])

    @pytest.mark.parametrize(
        ("call", "message"),
        [
            (
                lambda: _core.check_subscription(True, -5.0, 1.0, NAN, NAN, True),
                "subscription quantity must be a non-negative number, got -5.0",
            ),
            (
                lambda: _core.check_subscription(True, NAN, 1.0, NAN, NAN, True),
                "subscription quantity must be a non-negative number, got nan",
            ),
            (
                lambda: _core.check_subscription(True, 10.0, NAN, NAN, NAN, True),
                "subscription price is NaN (quantity 10.0)",
            ),
            (
                lambda: _core.capped_lots(100.0, 1.0, 0.0),
                "round_lot must be a finite positive number, got 0.0",
            ),
            (
                lambda: _core.capped_lots(100.0, 0.0, 1.0),
                "capped lots are not finite: upper limit 100.0 / last 0.0 / round_lot 1.0",
            ),
        ],
    )
    def test_errors_name_the_value(self, call, message: str) -> None:
        with pytest.raises(ValueError, match=re.escape(message)):
            call()

    @given(st.booleans(), ANY, ANY, ANY)
    def test_commission(self, is_buy: bool, quantity: float, price: float, ratio: float) -> None:
        expected = quantity * price * ratio if is_buy else 0.0
        assert same_float(_core.commission(is_buy, quantity, price, ratio), expected)


BAR_DTYPE = np.dtype(
    [
        ("datetime", "<u8"),
        ("date", "<u8"),
        ("volume", "<f8"),
        ("close", "<f8"),
        ("prev_close", "<f8"),
        ("isnan", "<f8"),
        ("open", "<u8"),
        ("suspended", "bool"),
        ("subscribe_status", "S10"),
        ("redeem_status", "S10"),
    ]
)
HALT = ("Suspended", "Close")
#: 2024-01-02 09:30, a second before 1970, 1900-03-01 (before 1970, after a non-leap February)
MOMENTS = np.array(
    ["2024-01-02T09:30:00", "1969-12-31T23:59:59.5", "1900-03-01"], dtype="datetime64[ns]"
).view(np.int64)


def bar_fields(dtype: np.dtype) -> list[tuple[int, int, int, int, int, float]]:
    """The engine's description of BAR_DTYPE, offsets taken from numpy's layout."""
    off = {name: dtype.fields[name][1] for name in dtype.names}
    return [
        (_core.FIELD_U8, _core.RULE_DATETIME_NS, off["datetime"], 0, -1, 0.0),
        (_core.FIELD_U8, _core.RULE_UINT_COLUMN, off["date"], 0, -1, 0.0),
        (_core.FIELD_F8, _core.RULE_NAN, off["volume"], -1, -1, 0.0),
        (_core.FIELD_F8, _core.RULE_FLOAT_COLUMN, off["close"], 0, -1, 0.0),
        (_core.FIELD_F8, _core.RULE_SHIFTED, off["prev_close"], 0, -1, 0.0),
        (_core.FIELD_F8, _core.RULE_ISNAN_FLAG, off["isnan"], 0, -1, 0.0),
        (_core.FIELD_U8, _core.RULE_CONSTANT, off["open"], -1, -1, 100.0),
        (_core.FIELD_BOOL, _core.RULE_SUSPENDED, off["suspended"], 0, 1, 0.0),
        (_core.FIELD_S10, _core.RULE_STATUS_TEXT, off["subscribe_status"], 0, -1, 0.0),
        (_core.FIELD_S10, _core.RULE_STATUS_TEXT, off["redeem_status"], 1, -1, 0.0),
    ]


def statuses(*values: object) -> np.ndarray:
    return np.array(values, dtype=object)


def fill_bars(out: np.ndarray, nav: np.ndarray, **overrides) -> None:
    """Calls the engine on BAR_DTYPE records with three rows of statuses."""
    args = {
        "out": out.view(np.uint8).reshape(-1),
        "itemsize": BAR_DTYPE.itemsize,
        "fields": bar_fields(BAR_DTYPE),
        "nrows": len(nav),
        "float_columns": [nav],
        "uint_columns": [np.array([20240102, 20240103, 20240104], dtype=np.uint64)],
        "datetime_columns": [MOMENTS],
        "text_columns": [
            ("subscribe_status", statuses("Suspended", "Open", None)),
            ("redeem_status", statuses("Suspended", "Suspended", None)),
        ],
        "halt_texts": HALT,
    }
    args.update(overrides)
    _core.assemble_bars(**args)


def one_text_column(values: object, halt_texts: tuple[str, ...] = HALT) -> np.ndarray:
    """The engine's S10 text of each value, and whether a row pairs the text with itself as a halt."""
    n = len(values)  # type: ignore[arg-type]
    out = np.zeros(n, dtype=[("text", "S10"), ("halted", "bool")])
    _core.assemble_bars(
        out.view(np.uint8).reshape(-1),
        out.dtype.itemsize,
        [
            (_core.FIELD_S10, _core.RULE_STATUS_TEXT, 0, 0, -1, 0.0),
            (_core.FIELD_BOOL, _core.RULE_SUSPENDED, 10, 0, 0, 0.0),
        ],
        n,
        [],
        [],
        [],
        [("s", values)],
        halt_texts,
    )
    return out


class NoText:
    def __str__(self) -> str:
        raise RuntimeError("no text for this object")


class Meddler:
    """An object whose str() empties the list that holds it."""

    def __init__(self, holder: list) -> None:
        self.holder = holder

    def __str__(self) -> str:
        self.holder.clear()
        self.holder.extend(object() for _ in range(1000))
        return "Mid"


class TestAssembleBars:
    def test_fills_a_numpy_record_array(self) -> None:
        out = np.zeros(3, dtype=BAR_DTYPE)
        fill_bars(out, np.array([1.0, NAN, 1.2]))
        assert out["datetime"].tolist() == [20240102093000, 19691231235959, 19000301000000]
        assert out["date"].tolist() == [20240102, 20240103, 20240104]
        assert np.isnan(out["volume"]).all()
        np.testing.assert_array_equal(out["close"], [1.0, NAN, 1.2])
        np.testing.assert_array_equal(out["prev_close"], [NAN, 1.0, NAN])
        assert out["isnan"].tolist() == [0.0, 1.0, 0.0]
        assert out["open"].tolist() == [100, 100, 100]
        assert out["suspended"].tolist() == [True, False, False]
        assert out["subscribe_status"].tolist() == [b"Suspended", b"Open", b""]
        assert out["redeem_status"].tolist() == [b"Suspended", b"Suspended", b""]

    @pytest.mark.parametrize(
        ("value", "text"),
        [
            ("Open", b"Open"),
            (np.str_("Close"), b"Close"),
            (b"Limited", b"Limited"),
            (np.bytes_(b"Paused"), b"Paused"),
            ("SuspendedForGood", b"SuspendedF"),  # cut to the field's 10 bytes
            ("", b""),
            (None, b""),  # missing
            (NAN, b""),
            (np.float64(NAN), b""),
            (1.5, b"1.5"),  # anything else is its str()
            (7, b"7"),
            (np.float32(NAN), b"nan"),  # not a Python float
        ],
    )
    def test_text_of_each_kind_of_object(self, value: object, text: bytes) -> None:
        column = np.empty(2, dtype=object)
        column[:] = [value, "Open"]
        assert one_text_column(column)["text"].tolist() == [text, b"Open"]

    @pytest.mark.parametrize(
        "container",
        [
            lambda v: np.array(v, dtype=object),
            lambda v: np.array([x for x in v for _ in (0, 1)], dtype=object)[::2],  # strided
            list,
            tuple,
        ],
    )
    def test_text_containers(self, container) -> None:
        values = ["Open", None, "Close", "Close", b"Close", "Suspended"]
        out = one_text_column(container(values))
        assert out["text"].tolist() == [b"Open", b"", b"Close", b"Close", b"Close", b"Suspended"]
        assert out["halted"].tolist() == [False, False, True, True, True, True]

    def test_a_list_changed_by_str_is_read_as_it_was(self) -> None:
        values: list = ["Open", "Open"]
        values += [Meddler(values), "Close"]
        assert one_text_column(values)["text"].tolist() == [b"Open", b"Open", b"Mid", b"Close"]

    @pytest.mark.parametrize(
        ("texts", "halt_texts", "halted"),
        [
            (["Pause", "Open"], ("Pause",), [True, False]),
            (["SuspendedForGood", "SuspendedForBad"], ("SuspendedForGood",), [True, False]),
            (["Suspended", "Close"], (), [False, False]),
        ],
    )
    def test_halt_texts_are_compared_whole(self, texts, halt_texts, halted) -> None:
        assert one_text_column(statuses(*texts), halt_texts)["halted"].tolist() == halted

    def test_suspended_needs_the_same_text_on_both_sides(self) -> None:
        out = np.zeros(3, dtype=BAR_DTYPE)
        sub = statuses("Close", "Close", "Suspended")
        red = statuses("Close", "Suspended", None)
        fill_bars(out, np.ones(3), text_columns=[("s", sub), ("r", red)])
        assert out["suspended"].tolist() == [True, False, False]

    @pytest.mark.parametrize(
        ("value", "message"),
        [
            ("暂停申购", "column s holds '暂停申购', which is not ASCII text"),
            ("\ud800x", "column s holds '\\xed\\xa0\\x80x', which is not ASCII text"),
            (b"Op\xffen", "column s holds 'Op\\xffen', which is not ASCII text"),
            ("Clos\u00e9d", "column s holds 'Closéd', which is not ASCII text"),
        ],
    )
    def test_text_that_is_not_ascii(self, value: object, message: str) -> None:
        with pytest.raises(ValueError, match=re.escape(message)):
            one_text_column(statuses("Open", value))

    @pytest.mark.parametrize(
        ("values", "error"),
        [
            (statuses("Open", NoText()), RuntimeError),  # str() fails
            (np.array(["Open", "Close"]), TypeError),  # not objects
            (np.array([["Open"], ["Close"]], dtype=object), TypeError),  # two dimensions
            ("Open", TypeError),
        ],
    )
    def test_texts_that_cannot_be_read(self, values: object, error: type[Exception]) -> None:
        out = np.zeros(2, dtype=BAR_DTYPE)
        with pytest.raises(error):
            fill_bars(
                out,
                np.ones(2),
                uint_columns=[np.zeros(2, dtype=np.uint64)],
                datetime_columns=[MOMENTS[:2]],
                text_columns=[("s", values), ("r", statuses("Open", "Open"))],
            )
        assert not out.view(np.uint8).any()

    @pytest.mark.parametrize(
        "nav",
        [
            np.array([1.0, 2.0, 3.0, 4.0, 5.0, 6.0])[::2],  # not contiguous
            np.array([1.0, 2.0, 3.0], dtype=np.float32),  # not float64
            np.array([1, 2, 3]),  # integers
        ],
    )
    def test_columns_must_be_contiguous_float64(self, nav: np.ndarray) -> None:
        out = np.zeros(3, dtype=BAR_DTYPE)
        with pytest.raises(TypeError):
            fill_bars(out, nav)
        assert not out["close"].any()

    @pytest.mark.parametrize(
        "moments",
        [MOMENTS.view("datetime64[ns]"), MOMENTS.astype(np.uint64), MOMENTS.astype(np.float64)],
    )
    def test_datetime_columns_must_be_int64(self, moments: np.ndarray) -> None:
        out = np.zeros(3, dtype=BAR_DTYPE)
        with pytest.raises(TypeError):
            fill_bars(out, np.ones(3), datetime_columns=[moments])
        assert not out.view(np.uint8).any()

    def test_output_must_be_writable(self) -> None:
        out = np.zeros(3, dtype=BAR_DTYPE)
        out.flags.writeable = False
        with pytest.raises(TypeError):
            fill_bars(out, np.array([1.0, 2.0, 3.0]))

    @pytest.mark.parametrize(
        ("overrides", "message"),
        [
            ({"nrows": 2}, "bar records: buffer holds 231 bytes, expected 2 rows of 77 bytes"),
            ({"itemsize": -1}, "itemsize must not be negative, got -1"),
            ({"fields": [(9, 0, 0, 0, -1, 0.0)]}, "unknown field type 9"),
            ({"fields": [(0, 10, 0, 0, -1, 0.0)]}, "unknown rule kind 10"),
            ({"fields": [(1, 2, -8, 0, -1, 0.0)]}, "field offset must not be negative, got -8"),
            (
                {"text_columns": [("s", statuses("Open", "Open")), ("r", statuses("Open"))]},
                "bar field 7: text column 0 has 2 rows, expected 3",
            ),
            (
                {"datetime_columns": [np.array([0, np.iinfo(np.int64).min, 0])]},
                "bar field 0: missing date-time (NaT) in row 1 of datetime column 0",
            ),
            ({"datetime_columns": []}, "bar field 0: datetime column 0 does not exist (0 given)"),
        ],
    )
    def test_bad_layout_is_a_value_error(self, overrides: dict, message: str) -> None:
        out = np.zeros(3, dtype=BAR_DTYPE)
        with pytest.raises(ValueError, match=re.escape(message)):
            fill_bars(out, np.array([1.0, 2.0, 3.0]), **overrides)
        assert not out.view(np.uint8).any()

    def test_no_rows(self) -> None:
        out = np.zeros(0, dtype=BAR_DTYPE)
        fill_bars(
            out,
            np.array([]),
            uint_columns=[np.array([], dtype=np.uint64)],
            datetime_columns=[np.array([], dtype=np.int64)],
            text_columns=[("s", statuses()), ("r", [])],
        )
