"""The compiled core against small references written in plain Python."""

from __future__ import annotations

import ctypes
import math
import re

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

from quorvex_mod_fund import _core

NAN = math.nan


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
    ["2024-01-02T09:30:00", "1969-12-31T23:59:59.5", "1900-03-01"],
    dtype="datetime64[ns]",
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
    args["text_columns"] = [
        (*c, None) if len(c) == 2 else c for c in args["text_columns"]
    ]
    _core.assemble_bars(**args)


def _text_column(
    n: int, column: object, dictionary: object, halt_texts: tuple[str, ...]
):
    """The engine's S10 text of each row of one text column, and whether the row is a halt."""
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
        [("s", column, dictionary)],
        halt_texts,
    )
    return out


def one_text_column(values: object, halt_texts: tuple[str, ...] = HALT) -> np.ndarray:
    """The engine's S10 text of each value, and whether a row pairs the text with itself as a halt."""
    return _text_column(len(values), values, None, halt_texts)  # type: ignore[arg-type]


def coded_text_column(
    codes: np.ndarray, dictionary: tuple, halt_texts: tuple[str, ...] = HALT
) -> np.ndarray:
    """As ``one_text_column``, from dictionary codes (-1 missing) and their texts."""
    return _text_column(len(codes), codes, dictionary, halt_texts)


def py_objects(values: list) -> ctypes.Array:
    """A ctypes array of Python objects: a buffer of object pointers without strides."""
    array = (ctypes.py_object * len(values))()
    for i, value in enumerate(values):
        array[i] = value
    return array


class NoText:
    def __str__(self) -> str:
        raise RuntimeError("no text for this object")


class TestAssembleBars:
    def test_fills_a_numpy_record_array(self) -> None:
        out = np.zeros(3, dtype=BAR_DTYPE)
        fill_bars(out, np.array([1.0, NAN, 1.2]))
        assert out["datetime"].tolist() == [
            20240102093000,
            19691231235959,
            19000301000000,
        ]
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
            lambda v: np.array([x for x in v for _ in (0, 1)], dtype=object)[
                ::2
            ],  # strided
            lambda v: memoryview(np.array(v, dtype=object)),
            py_objects,  # no strides
        ],
    )
    def test_text_containers(self, container) -> None:
        values = ["Open", None, "Close", "Close", b"Close", "Suspended"]
        out = one_text_column(container(values))
        assert out["text"].tolist() == [
            b"Open",
            b"",
            b"Close",
            b"Close",
            b"Close",
            b"Suspended",
        ]
        assert out["halted"].tolist() == [False, False, True, True, True, True]

    def test_an_unset_ctypes_object_is_a_missing_text(self) -> None:
        values = (ctypes.py_object * 3)()
        values[0] = "Open"
        assert one_text_column(values)["text"].tolist() == [b"Open", b"", b""]

    @given(
        st.lists(
            st.sampled_from(
                ["Open", "Close", "Suspended", "Limited", "SuspendedLong", ""]
            ),
            min_size=1,
            max_size=6,
            unique=True,
        ),
        st.lists(st.integers(-1, 5), max_size=40),
        st.sampled_from([(), ("Close",), ("Suspended", "Close")]),
    )
    def test_dictionary_codes_write_what_their_texts_write(
        self, words, codes, halt
    ) -> None:
        codes = np.array([c if c < len(words) else -1 for c in codes], dtype=np.int8)
        rows = np.array([None if c < 0 else words[c] for c in codes], dtype=object)
        coded = coded_text_column(codes, tuple(words), halt)
        assert coded.tobytes() == one_text_column(rows, halt).tobytes()

    @pytest.mark.parametrize(
        ("codes", "dictionary", "message"),
        [
            (
                [0, 2],
                ("Open", "Close"),
                "column s holds code 2 in row 1, outside its dictionary of 2 texts",
            ),
            (
                [-2],
                ("Open",),
                "column s holds code -2 in row 0, outside its dictionary of 1 texts",
            ),
            ([0], ("暂停申购",), "column s holds '暂停申购', which is not ASCII text"),
        ],
    )
    def test_bad_dictionary_codes(self, codes, dictionary, message) -> None:
        with pytest.raises(ValueError, match=re.escape(message)):
            coded_text_column(np.array(codes, dtype=np.int8), dictionary)

    def test_codes_must_be_int8(self) -> None:
        with pytest.raises(TypeError):
            coded_text_column(np.array([0, 1], dtype=np.int16), ("Open", "Close"))

    @pytest.mark.parametrize(
        ("texts", "halt_texts", "halted"),
        [
            (["Pause", "Open"], ("Pause",), [True, False]),
            (
                ["SuspendedForGood", "SuspendedForBad"],
                ("SuspendedForGood",),
                [True, False],
            ),
            (["Suspended", "Close"], (), [False, False]),
        ],
    )
    def test_halt_texts_are_compared_whole(self, texts, halt_texts, halted) -> None:
        assert (
            one_text_column(statuses(*texts), halt_texts)["halted"].tolist() == halted
        )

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
            (
                np.array([["Open"], ["Close"]], dtype=object),
                TypeError,
            ),  # two dimensions
            ("Open", TypeError),
        ],
    )
    def test_texts_that_cannot_be_read(
        self, values: object, error: type[Exception]
    ) -> None:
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
        [
            MOMENTS.view("datetime64[ns]"),
            MOMENTS.astype(np.uint64),
            MOMENTS.astype(np.float64),
        ],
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
            (
                {"nrows": 2},
                "bar records: buffer holds 231 bytes, expected 2 rows of 77 bytes",
            ),
            ({"itemsize": -1}, "itemsize must not be negative, got -1"),
            ({"fields": [(9, 0, 0, 0, -1, 0.0)]}, "unknown field type 9"),
            ({"fields": [(0, 10, 0, 0, -1, 0.0)]}, "unknown rule kind 10"),
            (
                {"fields": [(1, 2, -8, 0, -1, 0.0)]},
                "field offset must not be negative, got -8",
            ),
            (
                {
                    "text_columns": [
                        ("s", statuses("Open", "Open")),
                        ("r", statuses("Open")),
                    ]
                },
                "bar field 7: text column 0 has 2 rows, expected 3",
            ),
            (
                {"datetime_columns": [np.array([0, np.iinfo(np.int64).min, 0])]},
                "bar field 0: missing date-time (NaT) in row 1 of datetime column 0",
            ),
            (
                {"datetime_columns": []},
                "bar field 0: datetime column 0 does not exist (0 given)",
            ),
        ],
    )
    def test_bad_layout_is_a_value_error(self, overrides: dict, message: str) -> None:
        out = np.zeros(3, dtype=BAR_DTYPE)
        with pytest.raises(ValueError, match=re.escape(message)):
            fill_bars(out, np.array([1.0, 2.0, 3.0]), **overrides)
        assert not out.view(np.uint8).any()

    @pytest.mark.parametrize(
        ("overrides", "message"),
        [
            # one text where a sequence of texts belongs was read a character at a time
            ({"halt_texts": "Suspended"}, "halt_texts must be a sequence of texts, not the single text 'Suspended'"),
            ({"halt_texts": b"Close"}, "halt_texts must be a sequence of texts, not the single text b'Close'"),
            ({"halt_texts": ["Close", 3]}, "halt_texts must be a sequence of texts (str)"),
            (
                {"text_columns": [("s", np.zeros(3, np.int8), "OpenClose"), ("r", statuses("Open", "Open", "Open"))]},
                "text column s: the dictionary must be a sequence of texts, not the single text 'OpenClose'",
            ),
        ],
    )  # fmt: skip
    def test_a_single_text_for_texts_is_a_type_error(
        self, overrides: dict, message: str
    ) -> None:
        out = np.zeros(3, dtype=BAR_DTYPE)
        with pytest.raises(TypeError, match=re.escape(message)):
            fill_bars(out, np.array([1.0, 2.0, 3.0]), **overrides)
        assert not out.view(np.uint8).any()

    def test_no_rows(self) -> None:
        out = np.zeros(0, dtype=BAR_DTYPE)
        fill_bars(
            out,
            np.array([]),
            uint_columns=[np.array([], dtype=np.uint64)],
            datetime_columns=[np.array([], dtype=np.int64)],
            text_columns=[("s", statuses()), ("r", statuses())],
        )


class TestBarPlan:
    """A layout checked once and filled for many funds writes what assemble_bars writes."""

    def test_fills_as_assemble_bars_for_fund_after_fund(self) -> None:
        plan = _core.BarPlan(BAR_DTYPE.itemsize, bar_fields(BAR_DTYPE), HALT)
        assert plan.itemsize == BAR_DTYPE.itemsize
        for nav in (np.array([1.0, NAN, 1.5]), np.array([2.0, 2.5, NAN])):
            expected = np.zeros(3, dtype=BAR_DTYPE)
            fill_bars(expected, nav)
            out = np.zeros(3, dtype=BAR_DTYPE)
            plan.fill(
                out.view(np.uint8).reshape(-1),
                3,
                [nav],
                [np.array([20240102, 20240103, 20240104], dtype=np.uint64)],
                [MOMENTS],
                [
                    ("subscribe_status", statuses("Suspended", "Open", None), None),
                    ("redeem_status", statuses("Suspended", "Suspended", None), None),
                ],
            )
            assert out.tobytes() == expected.tobytes()

    @pytest.mark.parametrize(
        ("itemsize", "field", "message"),
        [
            (8, (9, _core.RULE_NAN, 0, -1, -1, 0.0), "unknown field type 9"),
            (8, (_core.FIELD_F8, 42, 0, -1, -1, 0.0), "unknown rule kind 42"),
            (8, (_core.FIELD_F8, _core.RULE_NAN, -8, -1, -1, 0.0), "field offset must not be negative, got -8"),
            (-1, (_core.FIELD_F8, _core.RULE_NAN, 0, -1, -1, 0.0), "itemsize must not be negative, got -1"),
        ],
    )  # fmt: skip
    def test_a_bad_field_is_refused_when_made(self, itemsize, field, message) -> None:
        with pytest.raises(ValueError, match=re.escape(message)):
            _core.BarPlan(itemsize, [field], HALT)

    def test_a_column_that_does_not_fit_is_refused_before_writing(self) -> None:
        plan = _core.BarPlan(
            8, [(_core.FIELD_F8, _core.RULE_FLOAT_COLUMN, 0, 0, -1, 0.0)], HALT
        )
        out = np.full(3, 7.0)
        with pytest.raises(
            ValueError, match=re.escape("float column 0 has 2 rows, expected 3")
        ):
            plan.fill(out.view(np.uint8), 3, [np.array([1.0, 2.0])], [], [], [])
        assert (out == 7.0).all()
