"""What a run's mods decided not to do, kept with the run's results.

A mod logs such a decision as usual, with the facts as the log record's ``decision`` attribute
(a mapping: date, order_book_id, side, amount, action, reason, message). ``collect_decisions``
gathers them while a run goes; ``decision_counts`` sums them up for the console.
"""

from __future__ import annotations

import logging
from typing import Any

import pandas as pd

DECISION_COLUMNS = [
    "date",
    "order_book_id",
    "side",
    "amount",
    "action",
    "reason",
    "message",
]
#: The logs a mod writes its decisions to; opened to INFO while a run collects them.
DECISION_LOGGERS = ("quorvex.user_system", "quorvex.system")
_SIDE_WORDS = {"subscribe": "subscription", "redeem": "redemption"}


class _Collector(logging.Handler):
    def __init__(self) -> None:
        super().__init__(logging.DEBUG)
        self.rows: list[dict[str, Any]] = []

    def emit(self, record: logging.LogRecord) -> None:
        decision = getattr(record, "decision", None)
        if isinstance(decision, dict):
            self.rows.append({c: decision.get(c) for c in DECISION_COLUMNS})


class DecisionLog:
    """Collects the decisions logged between ``start()`` and ``stop()``; the logs' levels are
    restored on stop."""

    def __init__(self) -> None:
        self._collector = _Collector()
        self._levels: list[tuple[logging.Logger, int]] = []

    @property
    def rows(self) -> list[dict[str, Any]]:
        return self._collector.rows

    def start(self) -> None:
        for name in DECISION_LOGGERS:
            log = logging.getLogger(name)
            self._levels.append((log, log.level))
            if not log.isEnabledFor(logging.INFO):
                log.setLevel(logging.INFO)
            log.addHandler(self._collector)

    def stop(self) -> None:
        for log, level in self._levels:
            log.removeHandler(self._collector)
            log.setLevel(level)
        self._levels = []

    def frame(self) -> pd.DataFrame:
        return decisions_frame(self.rows)


def decisions_frame(rows: list[dict[str, Any]]) -> pd.DataFrame:
    frame = pd.DataFrame(rows, columns=DECISION_COLUMNS)
    frame["amount"] = frame["amount"].astype("float64")
    for column in DECISION_COLUMNS:
        if column != "amount":
            frame[column] = frame[column].astype(object)
    return frame


def decision_counts(decisions: pd.DataFrame) -> list[str]:
    """One line per kind of decision, most frequent first:
    "6 subscriptions not placed: subscriptions suspended"."""
    if len(decisions) == 0:
        return []
    counts = (
        decisions.groupby(["side", "action", "reason"], sort=False)
        .size()
        .sort_values(ascending=False, kind="stable")
    )
    lines = []
    for key, n in counts.items():
        parts: tuple[Any, ...] = key  # type: ignore[assignment]
        side, action, reason = (str(part) for part in parts)
        word = _SIDE_WORDS.get(side, side)
        lines.append(f"{n} {word}{'' if n == 1 else 's'} {action}: {reason}")
    return lines
