"""Progress bars: a widget in a notebook, a text bar on a terminal, nothing elsewhere."""

from __future__ import annotations

import sys
from collections.abc import Iterable, Iterator
from typing import Any, TypeVar

_T = TypeVar("_T")


def in_notebook() -> bool:
    """True inside a Jupyter kernel (where a widget can be shown)."""
    shell = sys.modules.get("IPython")
    if shell is None:
        return False
    get_ipython = getattr(shell, "get_ipython", None)
    instance = get_ipython() if get_ipython is not None else None
    return type(instance).__name__ == "ZMQInteractiveShell"


def progress_bar(
    items: Iterable[_T], show: Any, desc: str, unit: str, total: int | None = None
) -> Iterator[_T]:
    """``items`` with a progress bar when ``show`` is true and someone can see it."""
    notebook = in_notebook()
    if not show or not (notebook or sys.stderr.isatty()):
        yield from items
        return
    if notebook:
        from tqdm.notebook import tqdm
    else:
        from tqdm import tqdm
    kwargs = {} if notebook else {"file": sys.stderr}
    with tqdm(items, desc=desc, unit=unit, total=total, **kwargs) as bar:
        yield from bar
