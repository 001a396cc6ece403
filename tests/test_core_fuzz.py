"""The bar engine on generated layouts and columns, against a plain-Python model of it.

Every input either fills the records exactly as the model does, or is refused with a ValueError that leaves
the output buffer as it was: never a crash, never a half-written buffer.
"""

from __future__ import annotations

import ctypes
import datetime
import math
import struct
from dataclasses import dataclass, field

import numpy as np
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

from quorvex_mod_fund import _core

U8, F8, BOOL, S10 = _core.FIELD_U8, _core.FIELD_F8, _core.FIELD_BOOL, _core.FIELD_S10
SIZES = {U8: 8, F8: 8, BOOL: 1, S10: 10}
(
    UINT,
    NAN_RULE,
    FLOAT,
    FLOAT_OR_NAN,
    CONSTANT,
    SHIFTED,
    ISNAN,
    SUSPENDED,
    STATUS_TEXT,
    DATETIME,
) = range(10)
#: The field types each rule kind writes.
WRITES = {
    UINT: (U8, F8),
    NAN_RULE: (F8,),
    FLOAT: (F8, U8, BOOL),
    FLOAT_OR_NAN: (F8,),
    CONSTANT: (U8, F8, BOOL),
    SHIFTED: (F8,),
    ISNAN: (F8, U8, BOOL),
    SUSPENDED: (BOOL,),
    STATUS_TEXT: (S10,),
    DATETIME: (U8, F8),
}
INT64_MIN, INT64_MAX = -(2**63), 2**63 - 1
NAN_BYTES = struct.pack("<d", math.nan)
EPOCH = datetime.date(1970, 1, 1)


@dataclass
class Case:
    """One call of the engine: the layout, the columns, and the size of the output buffer."""

    nrows: int
    itemsize: int
    out_len: int
    fields: list[tuple[int, int, int, int, int, float]]
    floats: list[np.ndarray] = field(default_factory=list)
    uints: list[np.ndarray] = field(default_factory=list)
    datetimes: list[np.ndarray] = field(default_factory=list)
    #: (name, values, how the column crosses: "array", "strided", "ctypes" or "coded")
    texts: list[tuple[str, list, str]] = field(default_factory=list)
    halt_texts: list[str] = field(default_factory=list)


class Refused(Exception):
    """The model's word for an input the engine must refuse."""


def fits_u64(v: float) -> bool:
    return math.isfinite(v) and 0 <= v < 2.0**64 and v == math.floor(v)


def engine_text(name: str, values: list, container: str) -> tuple[str, object, object]:
    """A text column in one of the forms Python hands the engine: buffers of objects or codes."""
    if container == "coded":
        words = list(dict.fromkeys(v for v in values if v is not None))
        codes = np.array(
            [-1 if v is None else words.index(v) for v in values], dtype=np.int8
        )
        return name, codes, tuple(words)
    if container == "ctypes":
        array = (ctypes.py_object * len(values))()
        for i, value in enumerate(values):
            array[i] = value
        return name, array, None
    if container == "strided":
        column = np.empty(2 * len(values), dtype=object)
        column[::2] = values
        return name, column[::2], None
    column = np.empty(len(values), dtype=object)
    column[:] = values
    return name, column, None


def text_bytes(value: object) -> bytes | None:
    """What the binding reads from one entry of a text column; None is a missing text."""
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return None
    if isinstance(value, bytes):
        return value
    text = value if isinstance(value, str) else str(value)
    return text.encode("utf-8", "surrogatepass")


def datetime_int(ns: int) -> int:
    """YYYYMMDDhhmmss of nanoseconds since 1970-01-01, from the standard library's calendar."""
    days, second = divmod(ns // 10**9, 86_400)
    d = EPOCH + datetime.timedelta(days=days)
    clock = second // 3600 * 10_000 + second // 60 % 60 * 100 + second % 60
    return (d.year * 10_000 + d.month * 100 + d.day) * 1_000_000 + clock


def model(case: Case) -> list[list[tuple[int, bytes]]]:
    """Per row, the (offset, bytes) writes of the engine in field order; Refused for a bad input."""
    n = case.nrows
    if n < 0 or case.itemsize < 0 or case.out_len != n * case.itemsize:
        raise Refused
    for ftype, kind, offset, *_ in case.fields:
        if ftype not in SIZES or not 0 <= kind <= DATETIME or offset < 0:
            raise Refused

    def column(columns: list, source: int):
        if not 0 <= source < len(columns) or len(columns[source]) != n:
            raise Refused
        return columns[source]

    def texts(source: int) -> list[bytes | None]:
        if not 0 <= source < len(case.texts) or len(case.texts[source][1]) != n:
            raise Refused
        out = [text_bytes(v) for v in case.texts[source][1]]
        if any(t is not None and not t.isascii() for t in out):
            raise Refused
        return out

    def halted(a: bytes | None, b: bytes | None) -> bool:
        return a is not None and a == b and a in {h.encode() for h in case.halt_texts}

    rows: list[list[tuple[int, bytes]]] = [[] for _ in range(n)]
    for ftype, kind, offset, source, source2, constant in case.fields:
        if offset + SIZES[ftype] > case.itemsize or ftype not in WRITES[kind]:
            raise Refused
        values: list[bytes]
        if kind == UINT:
            col = [int(v) for v in column(case.uints, source)]
            values = [
                struct.pack("<Q", v) if ftype == U8 else struct.pack("<d", float(v))
                for v in col
            ]
        elif kind in (NAN_RULE, FLOAT_OR_NAN) and (kind == NAN_RULE or source < 0):
            values = [NAN_BYTES] * n
        elif kind in (FLOAT, FLOAT_OR_NAN, SHIFTED, ISNAN):
            col = [float(v) for v in column(case.floats, source)]
            if kind == SHIFTED:
                values = ([NAN_BYTES] + [struct.pack("<d", v) for v in col[:-1]])[:n]
            elif kind == ISNAN:
                flags = [math.isnan(v) for v in col]
                values = [
                    struct.pack("<d", float(f))
                    if ftype == F8
                    else struct.pack("<Q" if ftype == U8 else "<?", f)
                    for f in flags
                ]
            elif ftype == F8:
                values = [struct.pack("<d", v) for v in col]
            elif ftype == U8:
                if not all(fits_u64(v) for v in col):
                    raise Refused
                values = [struct.pack("<Q", int(v)) for v in col]
            else:
                if any(math.isnan(v) for v in col):
                    raise Refused
                values = [struct.pack("<?", v != 0) for v in col]
        elif kind == CONSTANT:
            if ftype == F8:
                value = struct.pack("<d", constant)
            elif ftype == U8:
                if not fits_u64(constant):
                    raise Refused
                value = struct.pack("<Q", int(constant))
            else:
                if math.isnan(constant):
                    raise Refused
                value = struct.pack("<?", constant != 0)
            values = [value] * n
        elif kind == SUSPENDED:
            a, b = texts(source), texts(source2)
            values = [
                struct.pack("<?", halted(x, y)) for x, y in zip(a, b, strict=True)
            ]
        elif kind == STATUS_TEXT:
            values = [(t or b"")[:10].ljust(10, b"\0") for t in texts(source)]
        else:  # DATETIME
            col = [int(v) for v in column(case.datetimes, source)]
            if INT64_MIN in col:
                raise Refused
            ints = [datetime_int(v) for v in col]
            values = [
                struct.pack("<Q", v) if ftype == U8 else struct.pack("<d", float(v))
                for v in ints
            ]
        for row, value in enumerate(values):
            rows[row].append((offset, value))
    return rows


# --- generated inputs: mostly sound layouts, some spoilt, so that both outcomes are common ----------

ANY_FLOAT = st.floats(width=64)
COLUMN_FLOAT = st.one_of(
    st.integers(0, 2**20).map(float),  # storable in every field type
    st.sampled_from(
        [math.nan, math.inf, -math.inf, -0.0, -1.0, 0.5, 2.0**64, 2.0**64 - 2048, 1e300]
    ),
    ANY_FLOAT,
)
#: Days at the edges of months and leap years, in centuries that are and are not leap years.
EDGE_DAYS = [
    datetime.date(y, m, d)
    for y in (1700, 1900, 1969, 2000, 2023, 2100)
    for m, d in ((1, 1), (2, 28), (3, 1), (12, 31))
] + [datetime.date(y, 2, 29) for y in (1904, 2000, 2024)]
MOMENT = st.one_of(
    st.builds(
        lambda day, ns: (day - EPOCH).days * 86_400 * 10**9 + ns,
        st.sampled_from(EDGE_DAYS),
        st.integers(-(10**14), 10**14),  # a little more than a day either side
    ),
    st.integers(-(9 * 10**15), 9 * 10**15).map(
        lambda us: us * 1000
    ),  # whole microseconds
    st.integers(INT64_MIN + 1, INT64_MAX),
    st.sampled_from([INT64_MIN + 1, INT64_MAX, -1, 0, INT64_MIN]),  # INT64_MIN is NaT
)
STATUS = st.sampled_from(
    ["Open", "Suspended", "Close", "Limited", "", "SuspendedForGood", "SuspendedForBad"]
)
TEXT = st.one_of(
    STATUS,
    STATUS.map(str.encode),
    st.sampled_from([None, math.nan, np.float64(math.nan), 7, 1.5, np.str_("Close")]),
    st.text(max_size=14),  # often not ASCII
    st.binary(max_size=14),
    st.text(
        alphabet=st.characters(codec="ascii"), min_size=11, max_size=40
    ),  # longer than the field
)


@st.composite
def cases(draw) -> Case:
    n = draw(st.integers(0, 6))
    itemsize = draw(st.integers(0, 40))
    out_len = max(0, n * itemsize + draw(st.sampled_from([0, 0, 0, 0, 0, 0, 1, -1])))
    nrows = draw(st.sampled_from([n] * 12 + [-1]))

    def length() -> int:
        return max(0, n + draw(st.sampled_from([0] * 20 + [1, -1])))

    floats = [
        np.array(draw(st.lists(COLUMN_FLOAT, min_size=k, max_size=k)), dtype=np.float64)
        for k in [length() for _ in range(draw(st.integers(0, 3)))]
    ]
    uints = [
        np.array(
            draw(st.lists(st.integers(0, 2**64 - 1), min_size=k, max_size=k)),
            dtype=np.uint64,
        )
        for k in [length() for _ in range(draw(st.integers(0, 2)))]
    ]
    datetimes = [
        np.array(draw(st.lists(MOMENT, min_size=k, max_size=k)), dtype=np.int64)
        for k in [length() for _ in range(draw(st.integers(0, 2)))]
    ]
    texts = []
    for i in range(draw(st.integers(0, 3))):
        k = length()
        ascii_only = draw(st.integers(0, 3)) > 0
        values = draw(
            st.lists(
                st.one_of(STATUS, st.none()) if ascii_only else TEXT,
                min_size=k,
                max_size=k,
            )
        )
        container = draw(st.sampled_from(["array", "strided", "ctypes", "coded"]))
        texts.append(("col{}".format(i), values, container))
    halt_texts = draw(st.lists(st.one_of(STATUS, st.text(max_size=6)), max_size=3))

    fields = []
    for _ in range(draw(st.integers(0, 8))):
        if draw(st.integers(0, 14)) == 0:  # anything at all
            ftype = draw(st.integers(-1, 4))
            kind = draw(st.integers(-1, 10))
            offset = draw(st.one_of(st.integers(-2, 50), st.just(2**62)))
        else:
            kind = draw(st.integers(0, 9))
            ftype = draw(st.sampled_from(WRITES[kind]))
            if (
                fields and fields[-1][0] in SIZES and draw(st.booleans())
            ):  # next to the field before
                offset = fields[-1][2] + SIZES[fields[-1][0]]
            else:
                offset = draw(st.integers(0, max(0, itemsize - SIZES[ftype])))
        source = draw(st.one_of(st.integers(-1, 2), st.just(2**40)))
        source2 = draw(st.integers(-1, 2))
        constant = draw(st.one_of(st.integers(0, 100).map(float), ANY_FLOAT))
        fields.append((ftype, kind, offset, source, source2, constant))
    return Case(
        nrows, itemsize, out_len, fields, floats, uints, datetimes, texts, halt_texts
    )


@settings(max_examples=800, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(case=cases(), sentinel=st.integers(0, 255))
def test_engine_matches_the_model_or_refuses_untouched(
    case: Case, sentinel: int
) -> None:
    out = np.full(case.out_len, sentinel, dtype=np.uint8)
    try:
        writes = model(case)
    except Refused:
        writes = None
    args = (
        out,
        case.itemsize,
        case.fields,
        case.nrows,
        case.floats,
        case.uints,
        case.datetimes,
        [engine_text(*column) for column in case.texts],
        case.halt_texts,
    )
    event("refused" if writes is None else "filled")
    if writes is None:
        try:
            _core.assemble_bars(*args)
        except ValueError:
            pass
        else:
            raise AssertionError("the engine accepted an input the model refuses")
        assert (out == sentinel).all(), "a refused input changed the output"
        return
    _core.assemble_bars(*args)
    expected = bytearray([sentinel]) * len(out)
    for row, row_writes in enumerate(writes):
        base = row * case.itemsize
        for offset, value in row_writes:
            expected[base + offset : base + offset + len(value)] = value
    assert out.tobytes() == bytes(expected)
