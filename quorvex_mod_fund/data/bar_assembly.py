"""The assembly of a fund's bar array from a field map of rules (``bar_rules``) and the fund's columns.

A field map made ready for the engine is a ``BarRecipe``: its record type, and per shape of the columns
(which columns the fund has, whether its dates are the engine's kind) the engine's plan, compiled once and
reused for every fund of that shape: the columns each field reads, by name, and the engine's fields, checked
once. The dates are checked against the host's own conversion, and the engine writes every record in one
pass.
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
    CodedTexts,
    Compiled,
    EngineField,
    EngineInputs,
    FieldMap,
    FieldRule,
    FundColumns,
    Layout,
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


def _compile(
    inputs: EngineInputs, layout: Layout, field_map: FieldMap, order_book_id: Any
) -> list[EngineField]:
    """The engine's description of every field, each rule compiled against the fund's columns."""
    _, offsets, types = layout
    fields: list[EngineField] = []
    frame = None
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
        else:  # a rule of its own: evaluated on the frame, its result handed over
            if frame is None:
                frame = inputs.columns.to_frame()
            kind, source, source2, constant = _compile_value(
                rule(frame), field_type, inputs, name
            )
        fields.append((field_type, kind, offset, source, source2, constant))
    return fields


class _Plan:
    """The engine's fields of one shape of columns, and how that shape's columns are gathered."""

    __slots__ = ("core", "floats", "texts", "dates", "date_fields")

    def __init__(
        self,
        core: Any,
        gathered: list[tuple[str, str]],
        date_fields: list[str],
    ):
        self.core = core
        self.floats = tuple(name for kind, name in gathered if kind == "float")
        self.texts = tuple(name for kind, name in gathered if kind == "text")
        self.dates = any(kind == "dates" for kind, _ in gathered)
        self.date_fields = tuple(date_fields)


_FLOAT64 = np.dtype(np.float64)
_INT8 = np.dtype(np.int8)
_NO_UINTS: list[np.ndarray] = []


def _ready_columns(plan: _Plan, columns: FundColumns) -> tuple[list[Any], ...] | None:
    """The engine's inputs of a plan when every column it reads is of the usual kind (float64 and
    contiguous, texts coded in int8, all of the fund's length): no conversion, no copy. None for
    anything else (converted, with its errors, by ``EngineInputs``)."""
    source = columns.columns
    nrows = len(columns)
    floats = []
    for name in plan.floats:
        values = source[name]
        if not (
            type(values) is np.ndarray
            and values.dtype == _FLOAT64
            and values.ndim == 1
            and len(values) == nrows
            and values.flags.c_contiguous
        ):
            return None
        floats.append(values)
    texts = []
    for name in plan.texts:
        values = source[name]
        if not (
            type(values) is CodedTexts
            and type(values.codes) is np.ndarray
            and values.codes.dtype == _INT8
            and values.codes.ndim == 1
            and len(values.codes) == nrows
        ):
            return None
        texts.append((name, values.codes, values.words))
    dates = []
    if plan.dates:
        nanos = columns.dates
        if nanos is None or len(nanos) != nrows:
            return None
        dates.append(nanos)
    return floats, _NO_UINTS, dates, texts


def _engine_plan(layout: Layout, fields: list[EngineField], order_book_id: Any) -> Any:
    try:
        return _core.BarPlan(layout[0].itemsize, fields, HALT_STATUSES)
    except ValueError as exc:
        raise ValueError("fund {}: {}".format(order_book_id, exc)) from None


#: Shapes a recipe keeps plans for at most; a run sees a handful (with or without limits).
_MAX_SHAPES = 64


class BarRecipe:
    """A field map made ready for the engine: its record type and its compiled plans."""

    def __init__(self, field_map: FieldMap):
        self.field_map = dict(field_map)
        self.layout = _layout_of(self.field_map)
        self.dtype = self.layout[0]
        #: Whether the plans can be kept: every rule is ours and compiles by its key alone.
        self.reusable = all(
            isinstance(rule, FieldRule) and rule.key() is not None
            for _, rule in self.field_map.values()
        )
        self._plans: dict[Hashable, _Plan] = {}
        self._reads: dict[tuple[str, ...], frozenset[str]] = {}

    def _fill(
        self, bars: np.ndarray, columns: FundColumns, order_book_id: Any, host: bool
    ) -> tuple[str, ...]:
        """Fills ``bars`` through the engine; gives the fields whose dates the engine computed."""
        plan = None
        shape: Hashable = None
        if self.reusable and not host:
            shape = (tuple(columns.columns), columns.dates is None)
            plan = self._plans.get(shape)
        if plan is not None:
            handed = _ready_columns(plan, columns)
            if handed is not None:  # the usual columns: handed over as they are
                try:
                    plan.core.fill(bars.view(np.uint8).reshape(-1), len(bars), *handed)
                except ValueError as exc:
                    raise ValueError("fund {}: {}".format(order_book_id, exc)) from None
                return plan.date_fields
        inputs = EngineInputs(columns, order_book_id, host)
        if plan is not None:
            for name in plan.floats:
                inputs.float_column(name)
            for name in plan.texts:
                inputs.text_column(name)
            if plan.dates:
                assert columns.dates is not None  # part of the shape
                inputs.datetime_columns.append(columns.dates)
        else:
            fields = _compile(inputs, self.layout, self.field_map, order_book_id)
            gathered = inputs.gathered
            plan = _Plan(
                _engine_plan(self.layout, fields, order_book_id),
                gathered if gathered is not None else [],
                inputs.date_fields,
            )
            if shape is not None and gathered is not None:
                if len(self._plans) >= _MAX_SHAPES:
                    self._plans.clear()
                self._plans[shape] = plan
        try:
            plan.core.fill(
                bars.view(np.uint8).reshape(-1),
                inputs.nrows,
                inputs.float_columns,
                inputs.uint_columns,
                inputs.datetime_columns,
                inputs.text_columns,
            )
        except ValueError as exc:
            raise ValueError("fund {}: {}".format(order_book_id, exc)) from None
        return plan.date_fields

    def reads(self, names: tuple[str, ...]) -> frozenset[str] | None:
        """The columns the recipe reads of a fund whose rows have the float columns ``names``;
        None when that cannot be told beforehand (a rule of a derived class's own, or a rule that
        fails on such columns)."""
        if not self.reusable:
            return None
        found = self._reads.get(names)
        if found is None:
            probe = FundColumns(
                np.empty(0, dtype=np.int64), {name: np.empty(0) for name in names}
            )
            inputs = EngineInputs(probe, "", False)
            try:
                _compile(inputs, self.layout, self.field_map, "")
            except (KeyError, ValueError, TypeError):
                return None
            if inputs.gathered is None:
                return None
            found = frozenset(name for kind, name in inputs.gathered if kind != "dates")
            self._reads[names] = found
        return found

    def assemble(self, columns: FundColumns, order_book_id: Any) -> np.ndarray:
        """One record per row of ``columns``, each field set by its rule; all rows written by the engine
        in one pass."""
        bars = np.empty(len(columns), dtype=self.dtype)
        date_fields = self._fill(bars, columns, order_book_id, host=False)
        if date_fields and not _dates_agree_with_host(bars, columns, date_fields):
            self._fill(bars, columns, order_book_id, host=True)
        return bars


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
    bars: np.ndarray, columns: FundColumns, date_fields: tuple[str, ...]
) -> bool:
    """Whether the engine's date-time integers of the first and last rows are the host's."""
    dates = columns.dates
    if dates is None or len(dates) == 0:
        return True
    first, last = _host_date_int(int(dates[0])), _host_date_int(int(dates[-1]))
    for name in date_fields:
        written = bars[name]
        if written[0] != first or written[-1] != last:
            return False
    return True


#: Recipes of the field maps assembled through ``assemble_bars``, by the rules' keys.
_RECIPES: dict[Hashable, BarRecipe] = {}
#: Field maps kept at most; a run sees a handful (ordinary or accrued-daily, with or without status).
_MAX_RECIPES = 256


def recipe_of(field_map: FieldMap) -> BarRecipe:
    """The recipe of a field map: a kept one when its rules compile by their keys alone."""
    try:
        key = tuple(
            [
                (name, code, cast(FieldRule, rule).key())
                for name, (code, rule) in field_map.items()
            ]
        )
    except AttributeError:  # a rule of its own
        return BarRecipe(field_map)
    if any(rule_key is None for _, _, rule_key in key):
        return BarRecipe(field_map)
    recipe = _RECIPES.get(key)
    if recipe is None:
        if len(_RECIPES) >= _MAX_RECIPES:
            _RECIPES.clear()
        recipe = _RECIPES[key] = BarRecipe(field_map)
    return recipe


def assemble_bars(
    columns: FundColumns, field_map: FieldMap, order_book_id: Any
) -> np.ndarray:
    """One record per row of ``columns``, each field set by its rule; all rows written by the engine in
    one pass."""
    return recipe_of(field_map).assemble(columns, order_book_id)
