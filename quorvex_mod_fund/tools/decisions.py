"""What a run's mods decided not to do, kept with the run's results.

A mod logs such a decision as usual, with the facts as the log record's ``decision`` attribute
(a mapping: date, order_book_id, side, amount, action, reason, message). ``DecisionLog``
gathers them while a run goes, one row per day a decision holds; ``decision_episodes`` joins
the days of one intended order and ``decision_counts`` counts those for the console.
``StalePrices`` names the holdings valued at a net value older than a set number of trading
days, as decisions of their own.
"""

from __future__ import annotations

import logging
import math
from typing import Any

import numpy as np
import pandas as pd

from quorvex_mod_fund.tools.records import SettledDay, SettledDays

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
_SIDE_WORDS = {
    "subscribe": "subscription",
    "redeem": "redemption",
    "hold": "holding",
}
#: Side and action of a holding valued at a stale price, and why.
STALE_SIDE = "hold"
STALE_ACTION = "valued at a stale price"
STALE_REASON = "no net value"
#: Trading days without a net value after which a holding's price is stale.
DEFAULT_STALE_DAYS = 20
#: Columns of the table of decisions joined into one row per intended order.
EPISODE_COLUMNS = [
    "order_book_id",
    "side",
    "action",
    "reason",
    "first",
    "last",
    "days",
    "amount",
]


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


def decision_episodes(
    decisions: pd.DataFrame, days: pd.DatetimeIndex | None = None
) -> pd.DataFrame:
    """The decisions joined into one row per intended order: the rows of one fund, side,
    action and reason on consecutive trading days of ``days`` (the run's; without them, the
    days that have a decision) are one order that was not placed or waited, from ``first`` to
    ``last``, ``days`` trading days long; ``amount`` is its first day's. Without ``days``,
    weekdays stand for the trading days."""
    if len(decisions) == 0:
        return pd.DataFrame(columns=EPISODE_COLUMNS)
    frame = decisions.reset_index(drop=True)
    when = pd.DatetimeIndex(pd.to_datetime(frame["date"].astype(str))).normalize()
    if days is None:
        days = pd.bdate_range(when.min(), when.max())
    calendar = pd.DatetimeIndex(days).normalize()
    calendar = calendar.union(when.unique())  # a day off the calendar counts as one
    position = calendar.get_indexer(when)
    keys = ["order_book_id", "side", "action", "reason"]
    rows = []
    groups: dict[Any, Any] = frame.groupby(keys, sort=False, dropna=False).indices
    for key, group in groups.items():
        at = np.sort(position[group])
        order = group[np.argsort(position[group], kind="stable")]
        steps = np.diff(at)
        starts = np.flatnonzero(np.concatenate(([True], steps > 1)))
        ends = np.concatenate((starts[1:], [len(at)]))
        for begin, end in zip(starts, ends, strict=True):
            distinct = np.unique(at[begin:end])
            rows.append(
                (
                    *key,
                    calendar[int(at[begin])],
                    calendar[int(at[end - 1])],
                    len(distinct),
                    float(frame["amount"].iloc[order[begin]]),
                )
            )
    table = pd.DataFrame(rows, columns=EPISODE_COLUMNS)
    return table.sort_values(["first", "order_book_id"], kind="stable").reset_index(
        drop=True
    )


def decision_counts(
    decisions: pd.DataFrame, days: pd.DatetimeIndex | None = None
) -> list[str]:
    """One line per kind of decision, most frequent first, counting intended orders (see
    ``decision_episodes``), with the trading days they waited when that is more than one
    each: "123 subscriptions waiting: cash in transit (310 days in all, up to 3 each)"."""
    episodes = decision_episodes(decisions, days)
    if len(episodes) == 0:
        return []
    groups = episodes.groupby(["side", "action", "reason"], sort=False)["days"]
    counts = pd.DataFrame(
        {"n": groups.size(), "days": groups.sum(), "most": groups.max()}
    )
    counts = counts.sort_values("n", ascending=False, kind="stable")
    lines = []
    for key, row in counts.iterrows():
        parts: tuple[Any, ...] = key  # type: ignore[assignment]
        side, action, reason = (str(part) for part in parts)
        word = _SIDE_WORDS.get(side, side)
        n, total, most = int(row["n"]), int(row["days"]), int(row["most"])
        line = f"{n} {word}{'' if n == 1 else 's'} {action}: {reason}"
        if total > n:
            line += f" ({total} days in all, up to {most} each)"
        lines.append(line)
    return lines


def stale_text(order_book_id: str, since: Any, price: float) -> str:
    """ "000198: no net value since 2014-09-30, valued at 1.0000"."""
    when = "the start" if since is None else f"{pd.Timestamp(since):%Y-%m-%d}"
    return f"{order_book_id}: no net value since {when}, valued at {price:.4f}"


class StalePrices:
    """Each held fund's last published day, followed in one pass over the holdings after each
    day's settlement; a holding whose fund has published no net value for more than
    ``stale_days`` trading days is valued at a stale price. Each such stretch is logged once
    (at INFO, as a decision: side "hold", the value held that day), and the value held at
    stale prices is kept per day.

    A day counts as published when the fund's bar of the day (``get_bar``) has a price. A
    holding is bought on a day its fund publishes, so its count starts there; a holding first
    seen on a day without a value (none is, in a plain run) counts from that day, and names the
    last day the fund's bars show before it."""

    def __init__(
        self,
        env: Any,
        stale_days: int = DEFAULT_STALE_DAYS,
        days: SettledDays | None = None,
    ) -> None:
        # the reading of each settlement's holdings, shared with the run's other listeners
        self._days = SettledDays(env) if days is None else days
        count = int(stale_days)
        if count < 1:
            raise ValueError(
                f"stale_days must be a whole number of at least 1, got {stale_days!r}"
            )
        self._env = env
        self.stale_days = count
        #: per held fund without a net value on the last day: its last published day (None: not
        #: known) and the trading days since; the funds held on the last day settled (each
        #: account's ids), and that day
        self._since: dict[str, pd.Timestamp | None] = {}
        self._gap: dict[str, int] = {}
        self._held: list[list[str]] = []
        self._last_day: pd.Timestamp | None = None
        self._named: set[str] = set()
        self._stale_value: list[float] = []
        self._total_value: list[float] = []
        self._dates: list[pd.Timestamp] = []

    def register(self, bus: Any) -> None:
        from quorvex.core.events import EVENT

        bus.add_listener(EVENT.POST_SETTLEMENT, self._on_settled)

    def _published_before(self, oid: str, day: pd.Timestamp) -> pd.Timestamp | None:
        """The last day up to ``day`` the fund's bars show; None when they cannot tell."""
        try:
            bars = self._env.data_proxy.history_bars(oid, 1, "1d", "datetime", day)
            stamp = int(np.asarray(bars).ravel()[-1]) // 1_000_000
            return pd.Timestamp(f"{stamp}").normalize()
        except Exception:  # no bars, or a data proxy without them: the day is not known
            return None

    def _on_settled(self, event: Any) -> None:
        self.check_day(self._days.of(event))

    def _was_held(self, oid: str) -> bool:
        return any(oid in ids for ids in self._held)

    def check_day(self, settled: SettledDay) -> None:
        """The holdings of a settled day without a net value of the day, counted; those past
        ``stale_days`` valued at a stale price (named once a stretch)."""
        day = settled.day
        env = self._env
        stale_value = 0.0
        held: list[list[str]] = []
        for account in settled.accounts:
            oids, _, _, prices = account.held()
            held.append(oids)
            # the holdings without a net value of the day (their closes read in one call)
            unpublished = account.unpublished(env)
            if self._gap:  # published again: counted afresh when next without one
                at = {oid: i for i, oid in enumerate(oids)}
                for oid in [o for o in self._gap if o in at and not unpublished[at[o]]]:
                    del self._since[oid], self._gap[oid]
                    self._named.discard(oid)
            if True not in unpublished:
                continue
            for i in [i for i, missing in enumerate(unpublished) if missing]:
                oid = oids[i]
                if oid not in self._gap:
                    # held and published on the last day settled, or a new holding
                    self._since[oid], self._gap[oid] = (
                        self._last_day
                        if self._was_held(oid)
                        else self._published_before(oid, day),
                        0,
                    )
                self._gap[oid] += 1
                if self._gap[oid] <= self.stale_days:
                    continue
                value = float(account.values(env)[i])
                stale_value += value
                if oid not in self._named:
                    self._named.add(oid)
                    self._name(day, oid, self._since[oid], float(prices[i]), value)
        if self._gap:  # sold: a new holding counts afresh
            for gone in set(self._gap).difference(*held):
                del self._since[gone], self._gap[gone]
                self._named.discard(gone)
        self._held = held
        self._last_day = day
        self._dates.append(day)
        self._stale_value.append(stale_value)
        # the share is 0 on a day without stale prices, whatever the total: valued only when needed
        self._total_value.append(
            float(env.portfolio.total_value) if stale_value else math.nan
        )

    def _name(
        self, day: pd.Timestamp, oid: str, since: Any, price: float, value: float
    ) -> None:
        text = stale_text(oid, since, price)
        logging.getLogger("quorvex.system").info(
            text,
            extra={
                "decision": {
                    "date": f"{day:%Y-%m-%d}",
                    "order_book_id": oid,
                    "side": STALE_SIDE,
                    "amount": round(value, 2),
                    "action": STALE_ACTION,
                    "reason": STALE_REASON,
                    "message": text,
                }
            },
        )

    def share(self) -> pd.Series:
        """The share of the total value held at stale prices, each day."""
        total = pd.Series(
            self._total_value, index=pd.DatetimeIndex(self._dates, name="date")
        )
        stale = pd.Series(self._stale_value, index=total.index)
        share = (stale / total.replace(0.0, np.nan)).fillna(0.0)
        share.name = "stale_share"
        return share


def stale_lines(decisions: pd.DataFrame, shown: int = 10) -> list[str]:
    """The messages of the holdings named as valued at stale prices, the first ``shown``."""
    if len(decisions) == 0:
        return []
    rows = decisions[decisions["action"] == STALE_ACTION]
    lines = [str(m) for m in rows["message"].head(shown)]
    if len(rows) > shown:
        lines.append(f"... {len(rows) - shown} more in decisions.csv")
    return lines
