"""A sweep's grid: ``--param NAME=V1,V2,...`` read into values (numbers, switch words or text,
never evaluated) and every combination of them."""

from __future__ import annotations

import itertools
import math
import re
import sys
from collections.abc import Iterable, Mapping, Sequence
from typing import Any

_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]*\Z")

_SPELLED_NON_FINITE = re.compile(r"[+-]?(inf|infinity|nan)", re.IGNORECASE)


def parse_value(text: str) -> Any:
    """A switch word (true/false, yes/no, on/off), an integer, a decimal number, or the text
    itself (never evaluated)."""
    from quorvex_mod_fund.tools.cli_arguments import parse_value as parse

    return parse(text)


def parse_param(item: str) -> tuple[str, list[Any]]:
    """``NAME=V1,V2,...`` as (name, values)."""
    name, sep, values = item.partition("=")
    name = name.strip()
    if not sep or not _NAME.match(name):
        raise ValueError(
            f"--param expects NAME=V1,V2,... with NAME a Python name, got {item!r}"
        )
    texts = [v.strip() for v in values.split(",")]
    if any(t == "" for t in texts):
        raise ValueError(f"--param {name}: empty value in {values!r}")
    parsed = [parse_value(t) for t in texts]
    for text, value in zip(texts, parsed, strict=True):
        if (
            isinstance(value, float)
            and not math.isfinite(value)
            and not _SPELLED_NON_FINITE.fullmatch(text)
        ):
            raise ValueError(
                f"--param {name}: {_shortened(text)} is too large a number "
                f"(the largest is about {sys.float_info.max:.4g})"
            )
    return name, parsed


def _shortened(text: str) -> str:
    if len(text) <= 24:
        return repr(text)
    return f"'{text[:12]}...{text[-4:]}' ({len(text)} characters)"


def parse_params(items: Iterable[str]) -> dict[str, list[Any]]:
    grid: dict[str, list[Any]] = {}
    for item in items:
        name, values = parse_param(item)
        if name in grid:
            raise ValueError(f"--param {name} is given twice")
        grid[name] = values
    return grid


def combinations(grid: Mapping[str, Sequence[Any]]) -> list[dict[str, Any]]:
    """Every combination of the values, the first parameter varying slowest."""
    names = list(grid)
    for name in names:
        if isinstance(grid[name], (str, bytes)) or len(grid[name]) == 0:
            raise ValueError(
                f"parameter {name!r} needs a list of values, got {grid[name]!r}"
            )
    return [
        dict(zip(names, values, strict=True))
        for values in itertools.product(*grid.values())
    ]
