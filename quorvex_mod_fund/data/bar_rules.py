"""Field rules of fund day bars, and the assembly of a bar array from them.

A field rule computes one record field from a fund's net-value frame. Every rule here is callable on the
frame (the plain pandas form: a column, or one value for every row) and also tells the compiled engine how to
fill its field, so that a whole bar array is written in one pass over the rows. Any other callable still works
as a rule: it is evaluated here and its result handed to the engine as a column or a constant.

Status texts reach the engine as integer codes into a small table of distinct texts, each cut to the record's
10 bytes; a missing status (None or NaN) is code -1 and is written as empty text.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import numpy as np
import pandas as pd
from quorvex.utils.datetime_func import convert_date_to_int

from quorvex_mod_fund import _core

#: Statuses on which a fund neither takes subscriptions nor redemptions when both sides show them.
HALT_STATUSES = ("Suspended", "Close")

FIELD_TYPES = {
    "<u8": _core.FIELD_U8,
    "<f8": _core.FIELD_F8,
    "bool": _core.FIELD_BOOL,
    "S10": _core.FIELD_S10,
}

#: What one rule hands to the engine: (rule kind, source, second source, constant).
Compiled = tuple[int, int, int, float]


class EngineInputs:
    """The columns that the engine reads for one frame; each source column is converted once."""

    def __init__(self, frame: pd.DataFrame, order_book_id: Any):
        self.frame = frame
        self.order_book_id = order_book_id
        self.nrows = len(frame)
        self.float_columns: list[np.ndarray] = []
        self.uint_columns: list[np.ndarray] = []
        self.code_columns: list[np.ndarray] = []
        self._floats: dict[str, int] = {}
        self._codes_by_name: dict[str, int] = {}
        self._texts: dict[bytes, int] = {}
        self.text_table = bytearray()
        self.halted = bytearray()

    def _check_length(self, values: np.ndarray, what: str) -> None:
        if values.ndim != 1 or len(values) != self.nrows:
            raise ValueError(
                "fund {}: {} gives {} values for {} rows".format(
                    self.order_book_id, what, values.shape, self.nrows
                )
            )

    def float_column(self, name: str) -> int:
        if name not in self._floats:
            self._floats[name] = self.add_floats(self.frame[name], "column " + name)
        return self._floats[name]

    def add_floats(self, values: Any, what: str) -> int:
        try:
            if isinstance(values, pd.Series | pd.Index):
                array = values.to_numpy(dtype=np.float64, na_value=np.nan)
            else:
                array = np.asarray(values, dtype=np.float64)
        except (TypeError, ValueError) as exc:
            raise ValueError(
                "fund {}: {} holds a value that is not a number ({})".format(
                    self.order_book_id, what, exc
                )
            ) from None
        array = np.ascontiguousarray(array)
        self._check_length(array, what)
        self.float_columns.append(array)
        return len(self.float_columns) - 1

    def add_uints(self, values: Any, what: str) -> int:
        array = np.asarray(values)
        if array.dtype.kind not in "iu" or (array.dtype.kind == "i" and (array < 0).any()):
            raise ValueError(
                "fund {}: {} must give non-negative integers, got {}".format(
                    self.order_book_id, what, array.dtype
                )
            )
        array = np.ascontiguousarray(array, dtype=np.uint64)
        self._check_length(array, what)
        self.uint_columns.append(array)
        return len(self.uint_columns) - 1

    def code_column(self, name: str) -> int:
        if name not in self._codes_by_name:
            self._codes_by_name[name] = self.add_texts(self.frame[name], "column " + name)
        return self._codes_by_name[name]

    def add_texts(self, values: Any, what: str) -> int:
        codes, uniques = pd.factorize(
            values if isinstance(values, pd.Series | pd.Index) else np.asarray(values, dtype=object)
        )
        codes = np.asarray(codes, dtype=np.int64)
        if len(uniques):
            mapping = np.fromiter(
                (self._text_code(value, what) for value in uniques), np.int64, len(uniques)
            )
            valid = codes >= 0
            codes = codes.copy()
            codes[valid] = mapping[codes[valid]]
        codes = np.ascontiguousarray(codes)
        self._check_length(codes, what)
        self.code_columns.append(codes)
        return len(self.code_columns) - 1

    def _text_code(self, value: Any, what: str) -> int:
        if isinstance(value, bytes):
            raw, text = value, None
        else:
            text = value if isinstance(value, str) else str(value)
            try:
                raw = text.encode("ascii")
            except UnicodeEncodeError:
                raise ValueError(
                    "fund {}: {} holds {!r}, which is not ASCII text".format(
                        self.order_book_id, what, text
                    )
                ) from None
        code = self._texts.get(raw)
        if code is None:
            code = len(self._texts)
            self._texts[raw] = code
            self.text_table += raw[:10].ljust(10, b"\0")
            self.halted.append(1 if (text or raw.decode("latin-1")) in HALT_STATUSES else 0)
        return code


class FieldRule:
    """A field rule that the engine understands."""

    def __call__(self, frame: pd.DataFrame) -> Any:
        raise NotImplementedError

    def compile(self, inputs: EngineInputs, field_type: int) -> Compiled:
        raise NotImplementedError

    def __repr__(self) -> str:
        args = ", ".join("{}={!r}".format(k, v) for k, v in vars(self).items())
        return "{}({})".format(type(self).__name__, args)


class DateIndex(FieldRule):
    """The host's date-time integer of each row's date."""

    def __call__(self, frame):
        return convert_date_to_int(frame.index)

    def compile(self, inputs, field_type):
        return _core.RULE_UINT_COLUMN, inputs.add_uints(self(inputs.frame), "the date index"), -1, 0.0


class NaN(FieldRule):
    """Not a number in every row."""

    def __call__(self, frame):
        return np.nan

    def compile(self, inputs, field_type):
        return _core.RULE_NAN, -1, -1, 0.0


class Constant(FieldRule):
    """One value in every row, written as the field's type (1 or 1.0)."""

    def __init__(self, value: float):
        self.value = value

    def __call__(self, frame):
        return self.value

    def compile(self, inputs, field_type):
        return _core.RULE_CONSTANT, -1, -1, float(self.value)


class Column(FieldRule):
    """A float column of the frame; ``column`` is its name, or a callable giving the name when applied."""

    def __init__(self, column: str | Callable[[], str]):
        self.column = column

    @property
    def name(self) -> str:
        return self.column() if callable(self.column) else self.column

    def __call__(self, frame):
        return frame[self.name]

    def compile(self, inputs, field_type):
        return _core.RULE_FLOAT_COLUMN, inputs.float_column(self.name), -1, 0.0


class ColumnOrNaN(Column):
    """The column when the frame has it, else NaN in every row."""

    def __call__(self, frame):
        return frame[self.name] if self.name in frame.columns.to_list() else np.nan

    def compile(self, inputs, field_type):
        if self.name in inputs.frame.columns.to_list():
            return _core.RULE_FLOAT_OR_NAN, inputs.float_column(self.name), -1, 0.0
        return _core.RULE_FLOAT_OR_NAN, -1, -1, 0.0


class Shifted(Column):
    """The column shifted down one row: row k holds row k-1, the first row NaN."""

    def __call__(self, frame):
        return frame[self.name].shift(1)

    def compile(self, inputs, field_type):
        return _core.RULE_SHIFTED, inputs.float_column(self.name), -1, 0.0


class IsNaN(Column):
    """1.0 where the column is NaN, else 0.0."""

    def __call__(self, frame):
        return frame[self.name].isna().astype(np.float64)

    def compile(self, inputs, field_type):
        return _core.RULE_ISNAN_FLAG, inputs.float_column(self.name), -1, 0.0


class Suspended(FieldRule):
    """True where subscription and redemption show the same status and it is "Suspended" or "Close"."""

    def __call__(self, frame):
        return (frame["redeem_status"] == frame["subscribe_status"]) & frame["redeem_status"].isin(
            list(HALT_STATUSES)
        )

    def compile(self, inputs, field_type):
        redeem = inputs.code_column("redeem_status")
        subscribe = inputs.code_column("subscribe_status")
        return _core.RULE_SUSPENDED, subscribe, redeem, 0.0


class StatusText(Column):
    """A status column as byte text of at most 10 bytes."""

    def compile(self, inputs, field_type):
        return _core.RULE_STATUS_TEXT, inputs.code_column(self.name), -1, 0.0


def _compile_value(value: Any, field_type: int, inputs: EngineInputs, field: str) -> Compiled:
    """The engine's form of what a rule of our own kinds does not describe: a computed column or value."""
    what = "the rule of field " + field
    if np.ndim(value) == 0:
        if field_type == _core.FIELD_S10:
            column = np.full(inputs.nrows, value, dtype=object)
            return _core.RULE_STATUS_TEXT, inputs.add_texts(column, what), -1, 0.0
        try:
            constant = float(value)
        except (TypeError, ValueError):
            raise ValueError(
                "fund {}: {} gives {!r}, which is not a number".format(
                    inputs.order_book_id, what, value
                )
            ) from None
        return _core.RULE_CONSTANT, -1, -1, constant
    if field_type == _core.FIELD_S10:
        return _core.RULE_STATUS_TEXT, inputs.add_texts(value, what), -1, 0.0
    if field_type == _core.FIELD_U8 and np.asarray(value).dtype.kind in "iu":
        return _core.RULE_UINT_COLUMN, inputs.add_uints(value, what), -1, 0.0
    return _core.RULE_FLOAT_COLUMN, inputs.add_floats(value, what), -1, 0.0


def record_dtype(field_map: dict) -> np.dtype:
    """The record type of a field map: its fields and type codes, in the map's order."""
    return np.dtype([(name, type_code) for name, (type_code, _) in field_map.items()])


def assemble_bars(frame: pd.DataFrame, field_map: dict, order_book_id: Any) -> np.ndarray:
    """One record per frame row, each field set by its rule; all rows written by the engine in one pass."""
    dtype = record_dtype(field_map)
    bars = np.empty(len(frame), dtype=dtype)
    inputs = EngineInputs(frame, order_book_id)
    fields = []
    for name, (type_code, rule) in field_map.items():
        field_type = FIELD_TYPES.get(type_code)
        if field_type is None:
            raise ValueError(
                "fund {}: field {} has type {!r}; the bar engine writes {}".format(
                    order_book_id, name, type_code, ", ".join(FIELD_TYPES)
                )
            )
        if isinstance(rule, FieldRule):
            compiled = rule.compile(inputs, field_type)
        else:
            compiled = _compile_value(rule(frame), field_type, inputs, name)
        kind, source, source2, constant = compiled
        fields.append((field_type, kind, dtype.fields[name][1], source, source2, constant))
    _core.assemble_bars(
        bars.view(np.uint8).reshape(-1),
        dtype.itemsize,
        fields,
        inputs.nrows,
        inputs.float_columns,
        inputs.uint_columns,
        inputs.code_columns,
        bytes(inputs.text_table),
        bytes(inputs.halted),
    )
    return bars
