"""Field rules of fund day bars, and the inputs they hand the compiled engine (``bar_assembly`` puts a
bar array together from them).

A field rule computes one record field from a fund's rows. Every rule here is callable on the fund's
net-value frame (the plain pandas form: a column, or one value for every row; the reference the tests hold
the engine to) and also tells the compiled engine how to fill its field, so that a whole bar array is
written in one pass over the rows. Any other callable still works as a rule: it is evaluated on the frame
and its result handed to the engine as a column or a constant.

The engine reads one kind of input, a fund's ``FundColumns``: its dates and its columns as arrays. The data
client's columns become one directly; a frame (a derived store's ``get_nav``, a data client that answers
frames only) becomes one at the edge, with ``FundColumns.of_frame``. What crosses to the engine, without
copies where the columns allow:
- float columns: float64 arrays (a float64 column is handed over as it is stored);
- datetime columns: int64 nanoseconds since 1970-01-01 of time-zone-naive dates;
- text columns: (name, values, dictionary) triples. Coded texts (``CodedTexts``, or a categorical column)
  cross as their int8 codes and their words (one object per distinct status, never one per row); any other
  column as an object array with dictionary None. str is read as UTF-8, bytes as they are, None and NaN are
  a missing status (written as empty text), anything else as its str(). The engine checks that each
  distinct text is ASCII and keeps its first 10 bytes.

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


class CodedTexts:
    """A text column as int8 codes (-1 missing) into its words: one object per distinct text."""

    __slots__ = ("codes", "words")

    def __init__(self, codes: np.ndarray, words: tuple[Any, ...]):
        self.codes = codes
        self.words = words

    def __len__(self) -> int:
        return len(self.codes)

    def take(self, rows: np.ndarray, found: np.ndarray | None = None) -> CodedTexts:
        """The codes of ``rows``; where ``found`` is False, a missing text."""
        if found is None:
            return CodedTexts(self.codes[rows], self.words)
        kept = np.full(len(found), -1, dtype=self.codes.dtype)
        kept[found] = self.codes[rows]
        return CodedTexts(kept, self.words)

    def to_array(self) -> Any:
        """The texts as a pandas categorical over the words (missing: NaN)."""
        return pd.Categorical.from_codes(
            self.codes.astype(np.int64, copy=False),
            dtype=pd.CategoricalDtype(list(self.words)),
            validate=False,
        )


class FundColumns:
    """A fund's rows as columns: what bar assembly reads.

    ``dates``: each row's date as int64 nanoseconds since 1970-01-01 (time-zone-naive), or None when
    the rows are dated otherwise (``index`` then holds the dates, for the host's conversion).
    ``columns``: by name, float64 arrays, ``CodedTexts``, or any other one-dimensional values (read by a
    rule, a column of another type is converted, or refused with a message naming the fund). A missing
    column raises KeyError(name), as a frame does. ``frame``: the frame the columns were read from,
    if any: what a rule of a derived store's own is evaluated on.
    """

    __slots__ = ("dates", "columns", "_index", "_frame")

    def __init__(
        self,
        dates: np.ndarray | None,
        columns: Mapping[str, Any] | pd.DataFrame,
        index: pd.Index | None = None,
        frame: pd.DataFrame | None = None,
    ):
        if dates is None and index is None:
            raise ValueError("fund columns need their dates or an index")
        self.dates = dates
        # a frame reads as a mapping of its columns
        self.columns = cast(Mapping[str, Any], columns)
        self._index = index
        self._frame = frame

    @classmethod
    def of_frame(cls, frame: pd.DataFrame) -> FundColumns:
        """A net-value frame's rows as columns: the frame's own columns, read when a rule reads them."""
        return cls(index_nanos(frame.index), frame, frame.index, frame)

    def __len__(self) -> int:
        if self.dates is not None:
            return len(self.dates)
        assert self._index is not None
        return len(self._index)

    def __contains__(self, name: object) -> bool:
        return name in self.columns

    def __getitem__(self, name: str) -> Any:
        return self.columns[name]

    @property
    def names(self) -> tuple[str, ...]:
        return tuple(self.columns)

    @property
    def index(self) -> pd.Index:
        """The rows' dates as a pandas index (named ``datetime`` when made from nanoseconds)."""
        if self._index is None:
            assert self.dates is not None
            self._index = pd.DatetimeIndex(
                self.dates.view("datetime64[ns]"), name="datetime"
            )
        return self._index

    def to_frame(self) -> pd.DataFrame:
        """The net-value frame of these rows: the frame they were read from, or one made of them
        (coded texts as categoricals over their words)."""
        if self._frame is None:
            data = {
                name: values.to_array() if isinstance(values, CodedTexts) else values
                for name, values in self.columns.items()
            }
            self._frame = pd.DataFrame(data, index=self.index, copy=False)
        return self._frame


#: A field map: each field's name, its record type code and the rule that computes it (a
#: FieldRule, or any callable on the frame).
FieldMap = Mapping[str, tuple[str, Callable[[Any], Any]]]


def frame_column(columns: FundColumns, name: str) -> Any:
    """One column; a missing column raises KeyError(name) as ``frame[name]`` does."""
    return columns.columns[name]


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


def index_nanos(index: pd.Index) -> np.ndarray | None:
    """Nanoseconds since 1970-01-01 of a time-zone-naive DatetimeIndex (NaT kept); None for any other index."""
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
    """The columns that the engine reads for one fund; each source column is converted once."""

    def __init__(
        self, columns: FundColumns, order_book_id: Any, host_dates: bool = False
    ):
        self.columns = columns
        self.order_book_id = order_book_id
        self.nrows = len(columns)
        #: Date fields take the host's conversion of the dates rather than the engine's.
        self.host_dates = host_dates
        #: The field whose rule is being compiled.
        self.field = ""
        #: Fields the engine filled with the dates' date-time integers, checked against the host's.
        self.date_fields: list[str] = []
        self.float_columns: list[np.ndarray] = []
        self.uint_columns: list[np.ndarray] = []
        self.datetime_columns: list[np.ndarray] = []
        self.text_columns: list[TextColumn] = []
        self._floats: dict[str, int] = {}
        self._texts: dict[str, int] = {}
        #: How the columns were gathered, in order: ("float", name), ("text", name) or ("dates", "");
        #: None once a column came from anything but the fund's own columns and dates.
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
            index = self.add_floats(frame_column(self.columns, name), "column " + name)
            self._floats[name] = index
            if gathered is not None:
                gathered.append(("float", name))
                self.gathered = gathered
        return index

    def add_floats(self, values: Any, what: str) -> int:
        self.gathered = None
        if (
            type(values) is np.ndarray
            and values.dtype == _FLOAT64
            and values.flags.c_contiguous
        ):
            array = values  # the usual column: handed over as it is
        else:
            array = self._as_floats(values, what)
        self._check_length(array, what)
        self.float_columns.append(array)
        return len(self.float_columns) - 1

    def _as_floats(self, values: Any, what: str) -> np.ndarray:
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
        return array if array.flags.c_contiguous else np.ascontiguousarray(array)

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
        """The fund's dates as nanoseconds (``FundColumns.dates``)."""
        if self.gathered is not None:
            self.gathered.append(("dates", ""))
        self._check_length(nanos, what)
        self.datetime_columns.append(nanos)
        return len(self.datetime_columns) - 1

    def text_column(self, name: str) -> int:
        if name not in self._texts:
            gathered = self.gathered
            self._texts[name] = self.add_texts(frame_column(self.columns, name), name)
            if gathered is not None:
                gathered.append(("text", name))
                self.gathered = gathered
        return self._texts[name]

    def add_texts(self, values: Any, name: str) -> int:
        """A text column for the engine; ``name`` is what its errors about its texts call it.

        Coded texts, and a categorical column with few categories, cross as codes and words.
        """
        self.gathered = None
        if type(values) is CodedTexts:
            self._check_length(values.codes, "column " + name)
            self.text_columns.append((name, values.codes, values.words))
            return len(self.text_columns) - 1
        dtype = getattr(values, "dtype", None)
        if (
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
        """What decides how the rule compiles (None: compile it for every fund)."""
        return None

    def compile(self, inputs: EngineInputs, field_type: int) -> Compiled:
        raise NotImplementedError

    def __repr__(self) -> str:
        args = ", ".join("{}={!r}".format(k, v) for k, v in vars(self).items())
        return "{}({})".format(type(self).__name__, args)


class _Keyed(FieldRule):
    """A rule whose compilation depends only on its class and attributes (and the columns' names)."""

    def key(self) -> Hashable:
        return (type(self), *vars(self).values())


class DateIndex(_Keyed):
    """The host's date-time integer of each row's date.

    For time-zone-naive dates the engine computes the integers itself; the host's conversion stays the
    reference: the first and last rows are checked against it after assembly, and on any difference the
    whole column is taken from the host.
    """

    def __call__(self, frame: pd.DataFrame) -> Any:
        return convert_date_to_int(frame.index)

    def compile(self, inputs: EngineInputs, field_type: int) -> Compiled:
        nanos = None if inputs.host_dates else inputs.columns.dates
        if nanos is None:
            host = convert_date_to_int(inputs.columns.index)
            return (
                _core.RULE_UINT_COLUMN,
                inputs.add_uints(host, "the date index"),
                -1,
                0.0,
            )
        inputs.date_fields.append(inputs.field)
        return (
            _core.RULE_DATETIME_NS,
            inputs.add_datetimes(nanos, "the date index"),
            -1,
            0.0,
        )


class NaN(_Keyed):
    """Not a number in every row."""

    def __call__(self, frame: pd.DataFrame) -> Any:
        return np.nan

    def compile(self, inputs: EngineInputs, field_type: int) -> Compiled:
        return _core.RULE_NAN, -1, -1, 0.0


class Constant(_Keyed):
    """One value in every row, written as the field's type (1 or 1.0)."""

    def __init__(self, value: float):
        self.value = value

    def __call__(self, frame: pd.DataFrame) -> Any:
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

    def __call__(self, frame: pd.DataFrame) -> Any:
        return frame[self.name]

    def compile(self, inputs: EngineInputs, field_type: int) -> Compiled:
        return _core.RULE_FLOAT_COLUMN, inputs.float_column(self.name), -1, 0.0


class ColumnOrNaN(Column):
    """The column when the frame has it, else NaN in every row."""

    def __call__(self, frame: pd.DataFrame) -> Any:
        return frame[self.name] if self.name in list(frame.columns) else np.nan

    def compile(self, inputs: EngineInputs, field_type: int) -> Compiled:
        name = self.name
        if name in inputs.columns:
            return _core.RULE_FLOAT_OR_NAN, inputs.float_column(name), -1, 0.0
        return _core.RULE_FLOAT_OR_NAN, -1, -1, 0.0


class Shifted(Column):
    """The column shifted down one row: row k holds row k-1, the first row NaN."""

    def __call__(self, frame: pd.DataFrame) -> Any:
        return frame[self.name].shift(1)

    def compile(self, inputs: EngineInputs, field_type: int) -> Compiled:
        return _core.RULE_SHIFTED, inputs.float_column(self.name), -1, 0.0


class IsNaN(Column):
    """1.0 where the column is NaN, else 0.0."""

    def __call__(self, frame: pd.DataFrame) -> Any:
        return frame[self.name].isna().astype(np.float64)

    def compile(self, inputs: EngineInputs, field_type: int) -> Compiled:
        return _core.RULE_ISNAN_FLAG, inputs.float_column(self.name), -1, 0.0


class Suspended(_Keyed):
    """True where subscription and redemption show the same status and it is "Suspended" or "Close"."""

    def __call__(self, frame: pd.DataFrame) -> Any:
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
