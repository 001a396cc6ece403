"""The assembly of a fund's bar array from a field map of rules (``bar_rules``) and its frame.

The engine's description of a field map (each field's rule kind and the columns it reads, by name) is
compiled once per shape of the map and the frame, and reused for every fund of that shape; the dates are
checked against the host's own conversion, and the engine writes every record in one pass.
"""

from __future__ import annotations

from collections.abc import Hashable, Mapping
from functools import lru_cache
from typing import Any, cast

import numpy as np
import pandas as pd
from quorvex.utils.datetime_func import convert_date_to_int

from quorvex_mod_fund import _core
from quorvex_mod_fund.texts import HALT_STATUSES

from .bar_rules import (
    FIELD_TYPES,
    Compiled,
    DateColumn,
    EngineField,
    EngineInputs,
    FieldMap,
    FieldRule,
    Frame,
    Layout,
    index_nanos,
)


def _compile_value(
    value: Any, field_type: int, inputs: EngineInputs, field: str
) -> Compiled:
    """The engine's form of what a rule of our own kinds does not describe: a computed column or value."""
    what = "the rule of field " + field
    if np.ndim(value) == 0:
        if field_type == _core.FIELD_S10:
            column = np.full(inputs.nrows, value, dtype=object)
            return _core.RULE_STATUS_TEXT, inputs.add_texts(column, field), -1, 0.0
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
        return _core.RULE_STATUS_TEXT, inputs.add_texts(value, field), -1, 0.0
    if field_type == _core.FIELD_U8 and np.asarray(value).dtype.kind in "iu":
        return _core.RULE_UINT_COLUMN, inputs.add_uints(value, what), -1, 0.0
    return _core.RULE_FLOAT_COLUMN, inputs.add_floats(value, what), -1, 0.0


@lru_cache(maxsize=64)
def _layout(fields: tuple[tuple[str, str], ...]) -> Layout:
    """The record type of (name, type code) pairs, each field's byte offset and engine type."""
    dtype = np.dtype(list(fields))
    # a record type: every field is there
    by_name: Mapping[str, tuple[Any, ...]] = dtype.fields or {}
    offsets = tuple(by_name[name][1] for name, _ in fields)
    return dtype, offsets, tuple(FIELD_TYPES.get(code) for _, code in fields)


def _layout_of(field_map: FieldMap) -> Layout:
    return _layout(
        tuple([(name, type_code) for name, (type_code, _) in field_map.items()])
    )


def record_dtype(field_map: FieldMap) -> np.dtype:
    """The record type of a field map: its fields and type codes, in the map's order."""
    return _layout_of(field_map)[0]


#: Compiled plans by shape: the engine's fields and how their columns are gathered by name.
_PLANS: dict[Hashable, tuple[list[EngineField], list[tuple[str, str]], list[str]]] = {}
#: Shapes kept at most; a run sees a handful (ordinary or accrued-daily, with or without status).
_MAX_PLANS = 256


def _plan_key(field_map: FieldMap, frame: Frame, host_dates: bool) -> Hashable | None:
    """The shape of a field map applied to a frame: what its compiled plan depends on."""
    if host_dates:
        return None
    try:
        rules = tuple(
            [
                (name, code, cast(FieldRule, rule).key())
                for name, (code, rule) in field_map.items()
            ]
        )
    except AttributeError:  # a rule of its own: compiled for every frame
        return None
    if any(key is None for _, _, key in rules):
        return None
    index = frame.index
    return (
        rules,
        tuple(frame.columns),
        type(index),
        getattr(index, "tz", None),
        getattr(index, "unit", None),
    )


def _gather(inputs: EngineInputs, gathered: list[tuple[str, str]]) -> bool:
    """Fills ``inputs`` with the columns a cached plan reads, in its order; False if the index has no dates."""
    for kind, name in gathered:
        if kind == "float":
            inputs.float_column(name)
        elif kind == "text":
            inputs.text_column(name)
        else:
            nanos = index_nanos(inputs.frame.index)
            if nanos is None:
                return False
            inputs.add_datetimes(nanos, "the date index")
    return True


def _compile(
    inputs: EngineInputs, layout: Layout, field_map: FieldMap, order_book_id: Any
) -> list[EngineField]:
    """The engine's description of every field, each rule compiled against the frame."""
    _, offsets, types = layout
    frame = inputs.frame
    fields: list[EngineField] = []
    for (name, (type_code, rule)), offset, field_type in zip(
        field_map.items(), offsets, types, strict=True
    ):
        if field_type is None:
            raise ValueError(
                "fund {}: field {} has type {!r}; the bar engine writes {}".format(
                    order_book_id, name, type_code, ", ".join(FIELD_TYPES)
                )
            )
        inputs.field = name
        if isinstance(rule, FieldRule):
            kind, source, source2, constant = rule.compile(inputs, field_type)
        else:
            kind, source, source2, constant = _compile_value(
                rule(frame), field_type, inputs, name
            )
        fields.append((field_type, kind, offset, source, source2, constant))
    return fields


def _fill(
    bars: np.ndarray,
    layout: Layout,
    frame: Frame,
    field_map: FieldMap,
    order_book_id: Any,
    host_dates: bool,
) -> list[str]:
    """Fills ``bars`` through the engine; gives the fields whose dates the engine computed."""
    inputs = EngineInputs(frame, order_book_id, host_dates)
    key = _plan_key(field_map, frame, host_dates)
    plan = _PLANS.get(key) if key is not None else None
    if plan is not None and _gather(inputs, plan[1]):
        fields, _, date_fields = plan
        inputs.date_fields = date_fields
    else:
        inputs = EngineInputs(frame, order_book_id, host_dates)
        fields = _compile(inputs, layout, field_map, order_book_id)
        if key is not None and inputs.gathered is not None:
            if len(_PLANS) >= _MAX_PLANS:
                _PLANS.clear()
            _PLANS[key] = (fields, inputs.gathered, inputs.date_fields)
    try:
        _core.assemble_bars(
            bars.view(np.uint8).reshape(-1),
            bars.dtype.itemsize,
            fields,
            inputs.nrows,
            inputs.float_columns,
            inputs.uint_columns,
            inputs.datetime_columns,
            inputs.text_columns,
            HALT_STATUSES,
        )
    except ValueError as exc:
        raise ValueError("fund {}: {}".format(order_book_id, exc)) from None
    return inputs.date_fields


#: The host's date-time integer of moments already checked, by nanoseconds since 1970-01-01.
_HOST_DATES: dict[int, int] = {}
_MAX_HOST_DATES = 100_000


def _host_date_int(nanos: int) -> int:
    value = _HOST_DATES.get(nanos)
    if value is None:
        if len(_HOST_DATES) >= _MAX_HOST_DATES:
            _HOST_DATES.clear()
        value = _HOST_DATES[nanos] = convert_date_to_int(pd.Timestamp(nanos))
    return value


def _dates_agree_with_host(
    bars: np.ndarray, index: Any, date_fields: list[str]
) -> bool:
    """Whether the engine's date-time integers of the first and last rows are the host's."""
    if not date_fields or len(index) == 0:
        return True
    if isinstance(index, DateColumn):
        expected = (
            _host_date_int(int(index.nanos[0])),
            _host_date_int(int(index.nanos[-1])),
        )
    elif (
        isinstance(index, pd.DatetimeIndex) and index.tz is None and index.unit == "ns"
    ):
        # the same entries, without the index's own lookup
        expected = (
            _host_date_int(int(index.asi8[0])),
            _host_date_int(int(index.asi8[-1])),
        )
    else:
        expected = (convert_date_to_int(index[0]), convert_date_to_int(index[-1]))
    return all((bars[name][0], bars[name][-1]) == expected for name in date_fields)


def assemble_bars(frame: Frame, field_map: FieldMap, order_book_id: Any) -> np.ndarray:
    """One record per frame row, each field set by its rule; all rows written by the engine in one pass."""
    layout = _layout_of(field_map)
    bars = np.empty(len(frame), dtype=layout[0])
    date_fields = _fill(bars, layout, frame, field_map, order_book_id, host_dates=False)
    if not _dates_agree_with_host(bars, frame.index, date_fields):
        _fill(bars, layout, frame, field_map, order_book_id, host_dates=True)
    return bars
