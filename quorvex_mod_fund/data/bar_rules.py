"""Field rules of fund day bars, and the inputs they hand the compiled engine (``bar_assembly`` puts a
bar array together from them).

A field rule computes one record field from a fund's net-value frame. Every rule here is callable on the
frame (the plain pandas form: a column, or one value for every row) and also tells the compiled engine how to
fill its field, so that a whole bar array is written in one pass over the rows. Any other callable still works
as a rule: it is evaluated here and its result handed to the engine as a column or a constant.

What crosses to the engine, without copies where the frame allows:
- float columns: float64 arrays (a float64 column is handed over as it is stored);
- datetime columns: int64 nanoseconds since 1970-01-01 of a time-zone-naive DatetimeIndex;
- text columns: (name, values, dictionary) triples. A categorical column crosses as its int8 codes and its
  categories (one object per distinct status, never one per row); any other column as an object array with
  dictionary None. str is read as UTF-8, bytes as they are, None and NaN are a missing status (written as
  empty text), anything else as its str(). The engine checks that each distinct text is ASCII and keeps its
  first 10 bytes.

"""

from __future__ import annotations

import math
from collections.abc import Callable, Hashable, Mapping
from typing import Any, cast

import numpy as np
import pandas as pd
from quorvex.utils.datetime_func import convert_date_to_int

from quorvex_mod_fund import _core
from quorvex_mod_fund.texts import HALT_STATUSES

FIELD_TYPES = {
    "<u8": _core.FIELD_U8,
    "<f8": _core.FIELD_F8,
    "bool": _core.FIELD_BOOL,
    "S10": _core.FIELD_S10,
}

#: What one rule hands to the engine: (rule kind, source, second source, constant).
Compiled = tuple[int, int, int, float]
#: One field as the engine reads it: (field type, rule kind, offset, source, second source,
#: constant).
EngineField = tuple[int, int, int, int, int, float]
#: A text column for the engine: (name, texts or int8 codes, the codes' words or None).
TextColumn = tuple[str, np.ndarray, tuple[Any, ...] | None]
#: A field map's record type, with each field's byte offset and engine type (None: not one it writes).
Layout = tuple[np.dtype, tuple[int, ...], tuple[int | None, ...]]

_NANOS_PER_UNIT = {"s": 1_000_000_000, "ms": 1_000_000, "us": 1_000, "ns": 1}
_FLOAT64 = np.dtype(np.float64)
#: Most categories whose codes are int8, the code width the engine reads.
_INT8_CATEGORIES = 127


class DateColumn:
    """Dates of a fund's rows as nanoseconds since 1970-01-01 (time-zone-naive): an index without pandas."""

    tz = None
    unit = "ns"

    def __init__(self, nanos: np.ndarray):
        self.nanos = nanos

    def __len__(self) -> int:
        return len(self.nanos)

    def to_index(self) -> pd.DatetimeIndex:
        return pd.DatetimeIndex(self.nanos.view("datetime64[ns]"))


class CodedTexts:
    """A text column as int8 codes (-1 missing) into its words: one object per distinct text."""

    def __init__(self, codes: np.ndarray, words: tuple[Any, ...]):
        self.codes = codes
        self.words = words

    def __len__(self) -> int:
        return len(self.codes)


class FundColumns:
    """A fund's columns as arrays, read by bar assembly as it reads a net-value frame.

    ``index`` is a DateColumn; each column a float64 array or CodedTexts. A missing column raises
    KeyError(name) as a frame does.
    """

    def __init__(self, index: DateColumn, columns: dict[str, Any]):
        self.index = index
        self._columns = columns
        self.columns = tuple(columns)

    def __len__(self) -> int:
        return len(self.index)

    def __getitem__(self, name: str) -> Any:
        return self._columns[name]


#: What bars are built from: a fund's net-value frame, or its columns from the data client.
Frame = pd.DataFrame | FundColumns
#: A field map: each field's name, its record type code and the rule that computes it (a
#: FieldRule, or any callable on the frame).
FieldMap = Mapping[str, tuple[str, Callable[[Any], Any]]]


def frame_column(frame: Frame, name: str) -> Any:
    """One frame column; a missing column raises KeyError(name) as ``frame[name]`` does."""
    return frame[name]


def text_objects(values: Any) -> np.ndarray:
    """Texts as an object array for the engine, every kind of missing value as None or NaN."""
    if isinstance(values, pd.Series | pd.Index):
        values = values.array
    if isinstance(values, pd.api.extensions.ExtensionArray):
        na_value = getattr(values.dtype, "na_value", None)
        if (
            isinstance(values.dtype, pd.StringDtype)
            and isinstance(na_value, float)
            and math.isnan(na_value)
        ):
            return values.to_numpy(dtype=object)  # missing is already NaN: no copy
        objects: np.ndarray = cast(Any, values).to_numpy(dtype=object, na_value=None)
        return objects
    array = np.asarray(values)
    if array.dtype != object:
        return array.astype(object)
    missing = pd.isna(array)  # None, NaN, pd.NA, NaT
    if missing.any():
        array = array.copy()
        array[missing] = None
    return array


def index_nanos(index: pd.Index | DateColumn) -> np.ndarray | None:
    """Nanoseconds since 1970-01-01 of a time-zone-naive DatetimeIndex (NaT kept); None for any other index."""
    if isinstance(index, DateColumn):
        return index.nanos
    if not isinstance(index, pd.DatetimeIndex) or index.tz is not None:
        return None
    values = index.asi8
    factor = _NANOS_PER_UNIT.get(index.unit)
    if factor is None:
        return None
    if factor != 1 and len(values):
        limit = np.iinfo(np.int64).max // factor
        if (
            values.min() < -limit or values.max() > limit
        ):  # NaT, or beyond what nanoseconds hold
            try:
                values = index.as_unit("ns").asi8
            except (OverflowError, ValueError):
                return None
        else:
            values = values * factor
    return np.ascontiguousarray(values, dtype=np.int64)


class EngineInputs:
    """The columns that the engine reads for one frame; each source column is converted once."""

    def __init__(self, frame: Frame, order_book_id: Any, host_dates: bool = False):
        self.frame = frame
        self.order_book_id = order_book_id
        self.nrows = len(frame)
        #: Date fields take the host's conversion of the index rather than the engine's.
        self.host_dates = host_dates
        #: The field whose rule is being compiled.
        self.field = ""
        #: Fields the engine filled with the index's date-time integers, checked against the host's.
        self.date_fields: list[str] = []
        self.float_columns: list[np.ndarray] = []
        self.uint_columns: list[np.ndarray] = []
        self.datetime_columns: list[np.ndarray] = []
        self.text_columns: list[TextColumn] = []
        self._floats: dict[str, int] = {}
        self._texts: dict[str, int] = {}
        #: How the columns were gathered, in order: ("float", name), ("text", name) or ("dates", "");
        #: None once a column came from anything but the frame's own columns and index.
        self.gathered: list[tuple[str, str]] | None = []

    def _check_length(self, values: np.ndarray, what: str) -> None:
        if values.ndim != 1 or len(values) != self.nrows:
            raise ValueError(
                "fund {}: {} gives {} values for {} rows".format(
                    self.order_book_id, what, values.shape, self.nrows
                )
            )

    def float_column(self, name: str) -> int:
        index = self._floats.get(name)
        if index is None:
            gathered = self.gathered
            index = self.add_floats(frame_column(self.frame, name), "column " + name)
            self._floats[name] = index
            if gathered is not None:
                gathered.append(("float", name))
                self.gathered = gathered
        return index

    def add_floats(self, values: Any, what: str) -> int:
        self.gathered = None
        try:
            if isinstance(values, pd.Series | pd.Index):
                if values.dtype == np.float64:
                    array = values.to_numpy()  # a view, no copy
                else:
                    array = values.to_numpy(dtype=np.float64, na_value=np.nan)
            else:
                array = np.asarray(values, dtype=np.float64)
        except (TypeError, ValueError) as exc:
            raise ValueError(
                "fund {}: {} holds a value that is not a number ({})".format(
                    self.order_book_id, what, exc
                )
            ) from None
        return self._add_float_array(array, what)

    def _add_float_array(self, array: np.ndarray, what: str) -> int:
        self._check_length(array, what)
        self.float_columns.append(
            array if array.flags.c_contiguous else np.ascontiguousarray(array)
        )
        return len(self.float_columns) - 1

    def add_uints(self, values: Any, what: str) -> int:
        self.gathered = None
        array = np.asarray(values)
        if array.dtype.kind not in "iu" or (
            array.dtype.kind == "i" and (array < 0).any()
        ):
            raise ValueError(
                "fund {}: {} must give non-negative integers, got {}".format(
                    self.order_book_id, what, array.dtype
                )
            )
        array = np.ascontiguousarray(array, dtype=np.uint64)
        self._check_length(array, what)
        self.uint_columns.append(array)
        return len(self.uint_columns) - 1

    def add_datetimes(self, nanos: np.ndarray, what: str) -> int:
        """The date-time column of the frame's index (``nanos`` from ``index_nanos``)."""
        if self.gathered is not None:
            self.gathered.append(("dates", ""))
        self._check_length(nanos, what)
        self.datetime_columns.append(nanos)
        return len(self.datetime_columns) - 1

    def text_column(self, name: str) -> int:
        if name not in self._texts:
            gathered = self.gathered
            self._texts[name] = self.add_texts(frame_column(self.frame, name), name)
            if gathered is not None:
                gathered.append(("text", name))
                self.gathered = gathered
        return self._texts[name]

    def add_texts(self, values: Any, name: str) -> int:
        """A text column for the engine; ``name`` is what its errors about its texts call it.

        A categorical column with few categories crosses as its codes and categories.
        """
        self.gathered = None
        dtype = getattr(values, "dtype", None)
        if isinstance(values, CodedTexts):
            self._check_length(values.codes, "column " + name)
            self.text_columns.append((name, values.codes, values.words))
        elif (
            isinstance(dtype, pd.CategoricalDtype)
            and len(dtype.categories) <= _INT8_CATEGORIES
        ):
            categorical: Any = values.array if isinstance(values, pd.Series) else values
            codes = np.ascontiguousarray(categorical.codes, dtype=np.int8)
            self._check_length(codes, "column " + name)
            self.text_columns.append((name, codes, tuple(dtype.categories)))
        else:
            array = text_objects(values)
            self._check_length(array, "column " + name)
            self.text_columns.append((name, array, None))
        return len(self.text_columns) - 1


class FieldRule:
    """A field rule that the engine understands."""

    def __call__(self, frame: pd.DataFrame) -> Any:
        raise NotImplementedError

    def key(self) -> Hashable | None:
        """What decides how the rule compiles (None: compile it for every frame)."""
        return None

    def compile(self, inputs: EngineInputs, field_type: int) -> Compiled:
        raise NotImplementedError

    def __repr__(self) -> str:
        args = ", ".join("{}={!r}".format(k, v) for k, v in vars(self).items())
        return "{}({})".format(type(self).__name__, args)


class _Keyed(FieldRule):
    """A rule whose compilation depends only on its class and attributes (and the frame's shape)."""

    def key(self) -> Hashable:
        return (type(self), *vars(self).values())


class DateIndex(_Keyed):
    """The host's date-time integer of each row's date.

    For a time-zone-naive DatetimeIndex the engine computes the integers itself; the host's conversion
    stays the reference: the first and last rows are checked against it after assembly, and on any
    difference the whole column is taken from the host.
    """

    def __call__(self, frame: Frame) -> Any:
        index = frame.index
        return convert_date_to_int(
            index.to_index() if isinstance(index, DateColumn) else index
        )

    def compile(self, inputs: EngineInputs, field_type: int) -> Compiled:
        nanos = None if inputs.host_dates else index_nanos(inputs.frame.index)
        if nanos is None:
            uints = inputs.add_uints(self(inputs.frame), "the date index")
            return _core.RULE_UINT_COLUMN, uints, -1, 0.0
        inputs.date_fields.append(inputs.field)
        return (
            _core.RULE_DATETIME_NS,
            inputs.add_datetimes(nanos, "the date index"),
            -1,
            0.0,
        )


class NaN(_Keyed):
    """Not a number in every row."""

    def __call__(self, frame: Frame) -> Any:
        return np.nan

    def compile(self, inputs: EngineInputs, field_type: int) -> Compiled:
        return _core.RULE_NAN, -1, -1, 0.0


class Constant(_Keyed):
    """One value in every row, written as the field's type (1 or 1.0)."""

    def __init__(self, value: float):
        self.value = value

    def __call__(self, frame: Frame) -> Any:
        return self.value

    def compile(self, inputs: EngineInputs, field_type: int) -> Compiled:
        return _core.RULE_CONSTANT, -1, -1, float(self.value)


class Column(FieldRule):
    """A float column of the frame; ``column`` is its name, or a callable giving the name when applied."""

    def __init__(self, column: str | Callable[[], str]):
        self.column = column

    @property
    def name(self) -> str:
        return self.column() if callable(self.column) else self.column

    def key(self) -> Hashable:
        return (type(self), self.name)

    def __call__(self, frame: Frame) -> Any:
        return frame[self.name]

    def compile(self, inputs: EngineInputs, field_type: int) -> Compiled:
        return _core.RULE_FLOAT_COLUMN, inputs.float_column(self.name), -1, 0.0


class ColumnOrNaN(Column):
    """The column when the frame has it, else NaN in every row."""

    def __call__(self, frame: Frame) -> Any:
        return frame[self.name] if self.name in list(frame.columns) else np.nan

    def compile(self, inputs: EngineInputs, field_type: int) -> Compiled:
        name = self.name
        if name in inputs.frame.columns:
            return _core.RULE_FLOAT_OR_NAN, inputs.float_column(name), -1, 0.0
        return _core.RULE_FLOAT_OR_NAN, -1, -1, 0.0


class Shifted(Column):
    """The column shifted down one row: row k holds row k-1, the first row NaN."""

    def __call__(self, frame: Frame) -> Any:
        return frame[self.name].shift(1)

    def compile(self, inputs: EngineInputs, field_type: int) -> Compiled:
        return _core.RULE_SHIFTED, inputs.float_column(self.name), -1, 0.0


class IsNaN(Column):
    """1.0 where the column is NaN, else 0.0."""

    def __call__(self, frame: Frame) -> Any:
        return frame[self.name].isna().astype(np.float64)

    def compile(self, inputs: EngineInputs, field_type: int) -> Compiled:
        return _core.RULE_ISNAN_FLAG, inputs.float_column(self.name), -1, 0.0


class Suspended(_Keyed):
    """True where subscription and redemption show the same status and it is "Suspended" or "Close"."""

    def __call__(self, frame: Frame) -> Any:
        return (frame["redeem_status"] == frame["subscribe_status"]) & frame[
            "redeem_status"
        ].isin(list(HALT_STATUSES))

    def compile(self, inputs: EngineInputs, field_type: int) -> Compiled:
        redeem = inputs.text_column("redeem_status")
        subscribe = inputs.text_column("subscribe_status")
        return _core.RULE_SUSPENDED, subscribe, redeem, 0.0


class StatusText(Column):
    """A status column as byte text of at most 10 bytes."""

    def compile(self, inputs: EngineInputs, field_type: int) -> Compiled:
        return _core.RULE_STATUS_TEXT, inputs.text_column(self.name), -1, 0.0
