"""What the plug-in uses of its data client beyond the data-service contract, in one place.

Every data client offers six fund queries (``lumerac.fund.all_instruments``, ``instruments``,
``get_nav``, ``get_transaction_status``, ``get_dividend``, ``get_split``) and two errors
(``lumerac.share.errors.PermissionDenied``, ``BadRequest``). Anything else the plug-in uses is an
*extra*: listed once in ``EXTRAS`` with what it is for and what happens without it, and reached only
through the functions of this module. Each function asks the client whether it offers the extra at
the moment it is called (a look-up, nothing more) and otherwise builds the same answer from the six
queries, one fund at a time (slower), or, where no such answer can be built, runs without the
feature and says so: ``client_startup_lines()`` gives one line per feature of a run that is off,
for the mod to log at start-up. Never an AttributeError in the middle of a run.
"""

from __future__ import annotations

from collections.abc import Collection, Iterable
from dataclasses import dataclass
from typing import Any

import lumerac
import lumerac.fund
import numpy as np
import pandas as pd
from lumerac.share.errors import BadRequest

from .bar_rules import CodedTexts, FundColumns

#: The request window of the contract's per-fund queries (the day-bar store's; texts YYYYMMDD).
START_DATE = "20050104"
END_DATE = "29991231"
#: The published values of a fund, by the data service's names.
NAV_FIELDS = (
    "unit_net_value",
    "adjusted_net_value",
    "acc_net_value",
    "daily_profit",
    "weekly_yield",
)
_STATUS_COLUMNS = ("subscribe_status", "redeem_status")
#: The fields that tell whether a fund published on a day: a net value, or a money-market fund's profit.
PUBLISHED_FIELDS = ("unit_net_value", "daily_profit")


@dataclass(frozen=True)
class ClientExtra:
    """One name the plug-in may use beyond the data-service contract."""

    #: the name as a user of the client would call it (``lumerac.fund.get_nav_panel``)
    name: str
    #: what the plug-in uses it for
    purpose: str
    #: what happens with a client without it
    without: str
    #: True when, without it, a feature of a run is off (``without`` is then the start-up line);
    #: False when an equivalent from the six queries gives the same answers
    feature_off: bool = False


#: The client extra of per-fund fee schedules (wanted only by the schedule fee model).
FEE_SCHEDULES = "lumerac.fund.get_fee_schedule"

EXTRAS: tuple[ClientExtra, ...] = (
    ClientExtra(
        "lumerac.fund.get_nav_columns",
        "one fund's net values as arrays, for its day bars and fund_nav, without building frames",
        "the net-value frame of get_nav (the same bars and values)",
    ),
    ClientExtra(
        "lumerac.fund.get_transaction_status_columns",
        "one fund's trading status as coded arrays, for its day bars",
        "the status frame of get_transaction_status (the same bars)",
    ),
    ClientExtra(
        "lumerac.fund.prefetch",
        "reading the funds of a day's orders in one batch before their bars are built",
        "each fund is read when its bars are built (the same bars)",
    ),
    ClientExtra(
        "lumerac.fund.get_nav_panel",
        "every fund's values over a span of days in one query (fund_universe, fund_history, "
        "fund_metrics, research.trailing_metrics)",
        "the panel is filled from each fund's get_nav (the same values, one query a fund)",
    ),
    ClientExtra(
        "lumerac.fund.get_published_panel",
        "the days on which every fund published a net value or a daily profit over a span of "
        "days, with the values asked, in one query that reads no more of those two columns "
        "than that (fund_universe, fund_metrics)",
        "the days are told from the net-value panel's unit net values and daily profits (the "
        "same days)",
    ),
    ClientExtra(
        "lumerac.fund.get_status_panel",
        "every fund's last published subscription status on each day of a span, in one query "
        "(fund_universe with tradable=True)",
        "the panel is filled from each fund's get_transaction_status (the same statuses)",
    ),
    ClientExtra(
        "lumerac.fund.get_status_spans",
        "the first and last day of every fund's status rows in one query: the days on which "
        "each fund can have a bar, for fund_universe and fund_metrics",
        "each fund's status rows are read for it (the same days, one query a fund)",
    ),
    ClientExtra(
        "lumerac.fund.get_nav_spans",
        "the first and last day and the number of every fund's net-value rows in one query: "
        "whether a run's panels hold every row a fund's day bars are built from, so that the "
        "bars are built from the panels instead of a read of their own",
        "each fund's bars are built from a read of its own rows (the same bars)",
    ),
    ClientExtra(
        FEE_SCHEDULES,
        "each fund's own subscription and redemption fee tiers (fee_model 'schedule')",
        "per-fund fee schedules are not available from this data client: the fund types' "
        "default fees are used",
        feature_off=True,
    ),
    ClientExtra(
        "lumerac.get_trading_dates",
        "the store's trading calendar, for research.trailing_metrics outside a run",
        "research.trailing_metrics takes the days on which the funds published a net value as "
        "the trading days (a warning says so)",
    ),
    ClientExtra(
        "lumerac.init",
        "opening a store by its path: research.trailing_metrics(store=PATH)",
        "research.trailing_metrics needs store=None and a client set up by the user; a path is "
        "a clear error",
    ),
)

_BY_NAME = {e.name: e for e in EXTRAS}


def _offered(name: str) -> Any | None:
    """The client's callable of that extra, or None when the client does not offer it."""
    if name not in _BY_NAME:
        raise KeyError("not a declared client extra: {}".format(name))
    owner: Any = lumerac
    for part in name.split(".")[1:]:
        owner = getattr(owner, part, None)
        if owner is None:
            return None
    return owner if callable(owner) else None


def has(name: str) -> bool:
    """Whether the data client offers the extra ``name`` (as listed in ``EXTRAS``)."""
    return _offered(name) is not None


def client_startup_lines(unused: Collection[str] = ()) -> list[str]:
    """One line per feature of a run that is off with this data client (for the start-up log);
    extras named in ``unused`` are not wanted by the run (fee schedules under the flat model)."""
    return [
        "quorvex-mod-fund: {}".format(e.without)
        for e in EXTRAS
        if e.feature_off and e.name not in unused and not has(e.name)
    ]


def _day_text(day: Any, default: str) -> str:
    """A date as the contract's YYYYMMDD text (``default`` for None)."""
    if day is None:
        return default
    if isinstance(day, str) and len(day) == 8 and day.isdigit():
        return day
    return str(pd.Timestamp(day).strftime("%Y%m%d"))


def _date_index(frame: pd.DataFrame) -> pd.DatetimeIndex:
    """A per-fund frame's dates (the last index level when the fund's id is a level too)."""
    index = frame.index
    if isinstance(index, pd.MultiIndex):
        index = index.get_level_values(-1)
    return pd.DatetimeIndex(index).as_unit("ns")


# --- one fund -------------------------------------------------------------------------------------


@dataclass(frozen=True)
class NavValues:
    """One fund's published values as arrays."""

    dates: np.ndarray  # datetime64[ns], ascending
    values: np.ndarray  # float64, one row per name
    names: list[str]


def nav_columns(order_book_id: str, start_date: Any, end_date: Any) -> Any | None:
    """One fund's published values in [start_date, end_date] (None: the whole request window):
    an object with ``dates``, ``values`` (one row per name) and ``names``, holding at least the
    five fields of ``NAV_FIELDS`` (NaN where the fund publishes none); None when it has none."""
    columns = _offered("lumerac.fund.get_nav_columns")
    if columns is not None:
        return columns(order_book_id, start_date, end_date)
    frame = lumerac.fund.get_nav(
        order_book_id,
        start_date=_day_text(start_date, START_DATE),
        end_date=_day_text(end_date, END_DATE),
    )
    if frame is None or len(frame) == 0:
        return None
    dates = _date_index(frame)
    order = np.argsort(dates.asi8, kind="stable")
    names = list(NAV_FIELDS) + [
        c
        for c in frame.columns
        if c not in NAV_FIELDS
        and c not in _STATUS_COLUMNS
        and pd.api.types.is_numeric_dtype(frame[c])
    ]
    values = np.full((len(names), len(frame)), np.nan)
    for k, name in enumerate(names):
        if name in frame.columns:
            values[k] = frame[name].to_numpy(dtype=float, na_value=np.nan)
    return NavValues(dates.asi8[order].view("datetime64[ns]"), values[:, order], names)


def _status_frame(order_book_id: str, end_date: Any = None) -> pd.DataFrame | None:
    """One fund's status rows of the request window (to ``end_date``), indexed by date; None
    when the client has no status query, refuses the request or has no rows."""
    query = getattr(lumerac.fund, "get_transaction_status", None)
    if query is None:
        return None
    try:
        frame = query(
            order_book_id,
            start_date=START_DATE,
            end_date=_day_text(end_date, END_DATE),
        )
    except BadRequest:
        return None
    if frame is None or len(frame) == 0:
        return None
    dated: pd.DataFrame = frame.set_axis(_date_index(frame), axis=0)
    return dated


def status_span(order_book_id: str) -> tuple[np.datetime64, np.datetime64] | None:
    """The first and last day of the fund's status rows in the day-bar store's request window;
    None when it has none (no status query, a refused request, or no rows): the days on which the
    fund's bars can be built (see ``navseries_depot``)."""
    columns = _offered("lumerac.fund.get_transaction_status_columns")
    if columns is not None:
        try:
            status = columns(order_book_id, START_DATE, END_DATE)
        except BadRequest:
            return None
        if status is None or len(status.dates) == 0:
            return None
        dates = np.asarray(status.dates, dtype="datetime64[ns]")
        return dates[0], dates[-1]
    frame = _status_frame(order_book_id)
    if frame is None:
        return None
    days = pd.DatetimeIndex(frame.index).asi8
    return (
        np.datetime64(int(days.min()), "ns"),
        np.datetime64(int(days.max()), "ns"),
    )


def status_spans(
    order_book_ids: list[str],
) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """``status_span`` of many funds: the positions in ``order_book_ids`` of the funds with
    status rows in the request window, and the first and last day of those rows (int64
    nanoseconds since 1970); the client's spans in one query, else each fund's own."""
    spans = _offered("lumerac.fund.get_status_spans")
    if spans is not None:
        return _span_columns(
            spans(order_book_ids, START_DATE, END_DATE), order_book_ids
        )
    found = [(k, status_span(oid)) for k, oid in enumerate(order_book_ids)]
    held = [(k, span) for k, span in found if span is not None]
    rows = np.array([k for k, _ in held], dtype=np.int64)
    starts = np.array([s[0] for _, s in held], dtype="datetime64[ns]").view(np.int64)
    ends = np.array([s[1] for _, s in held], dtype="datetime64[ns]").view(np.int64)
    return rows, starts, ends


def nav_spans(
    order_book_ids: list[str],
) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray] | None:
    """The positions in ``order_book_ids`` of the funds with net-value rows in the day-bar store's
    request window, the first and last day of those rows (int64 nanoseconds since 1970) and their
    number, in one query; None when the client cannot tell (its bars are then read fund by fund)."""
    spans = _offered("lumerac.fund.get_nav_spans")
    if spans is None:
        return None
    frame = spans(order_book_ids, START_DATE, END_DATE)
    rows, starts, ends = _span_columns(frame, order_book_ids)
    return rows, starts, ends, frame["rows"].to_numpy(dtype=np.int64)


def _span_columns(
    frame: pd.DataFrame, order_book_ids: list[str]
) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """A client's spans (indexed by fund, ``first_date`` and ``last_date``) as the positions of
    their funds in ``order_book_ids`` and the days as int64 nanoseconds."""
    where = {oid: k for k, oid in enumerate(order_book_ids)}
    rows = np.fromiter(
        (where[oid] for oid in frame.index), dtype=np.int64, count=len(frame)
    )
    starts = pd.DatetimeIndex(frame["first_date"]).as_unit("ns").asi8
    ends = pd.DatetimeIndex(frame["last_date"]).as_unit("ns").asi8
    return rows, np.asarray(starts), np.asarray(ends)


def prefetch(order_book_ids: list[str]) -> None:
    """Ask the client to read these funds' rows in one batch, when it can (answers unchanged)."""
    ready = _offered("lumerac.fund.prefetch")
    if ready is not None:
        ready(order_book_ids)


def fee_schedule(order_book_id: str) -> pd.DataFrame | None:
    """The fund's fee tiers as the client gives them; None when it has none, or when the client
    serves no fee schedules (``client_startup_lines`` says so)."""
    query = _offered(FEE_SCHEDULES)
    if query is None:
        return None
    tiers: pd.DataFrame | None = query(order_book_id)
    return tiers


# --- one fund's rows for its day bars ----------------------------------------------------------------


def _frame_columns(frame: pd.DataFrame, order_book_id: str, query: str) -> FundColumns:
    """A frame answer of the client as columns: numbers as float64, the two statuses as codes into
    their words (as text where there are too many words), anything else as objects; dated by its
    last index level (time-zone-naive, a zoned date at its local time)."""
    index = frame.index
    if isinstance(index, pd.MultiIndex):
        index = index.get_level_values(-1)
    try:
        dates = pd.DatetimeIndex(index)
    except (TypeError, ValueError) as exc:
        raise ValueError(
            "fund {}: {} answered rows that are not dated ({})".format(
                order_book_id, query, exc
            )
        ) from None
    if dates.tz is not None:
        dates = dates.tz_localize(None)
    columns: dict[str, Any] = {}
    for name in frame.columns:
        values = frame[name]
        if name in _STATUS_COLUMNS:
            codes, words = pd.factorize(values, use_na_sentinel=True)
            if len(words) <= 127:
                columns[name] = CodedTexts(
                    codes.astype(np.int8), tuple(np.asarray(words, dtype=object))
                )
                continue
            texts = values.to_numpy(dtype=object)
            texts[pd.isna(texts)] = None
            columns[name] = texts
        elif pd.api.types.is_numeric_dtype(values) and not pd.api.types.is_bool_dtype(
            values
        ):
            columns[name] = values.to_numpy(dtype=np.float64, na_value=np.nan)
        else:
            columns[name] = values.to_numpy(dtype=object)
    return FundColumns(np.ascontiguousarray(dates.as_unit("ns").asi8), columns)


def bar_nav(order_book_id: str, start_date: str, end_date: str) -> FundColumns | None:
    """One fund's net values in the window as ``FundColumns`` (its status columns left out), what
    ``get_nav`` answers; None when it has none. The client's columns when it offers them, else its
    frame's, converted here."""
    columns = _offered("lumerac.fund.get_nav_columns")
    if columns is not None:
        nav = columns(order_book_id, start_date, end_date)
        if nav is None or len(nav.dates) == 0:
            return None
        values = nav.values
        return FundColumns(
            np.asarray(nav.dates).view(np.int64),
            {name: values[k] for k, name in enumerate(nav.names)},
        )
    frame = lumerac.fund.get_nav(
        order_book_id, start_date=start_date, end_date=end_date
    )
    if frame is None or len(frame) == 0:
        return None
    if "subscribe_status" in frame.columns.to_list():
        frame = frame.drop(columns=list(_STATUS_COLUMNS), errors="ignore")
    return _frame_columns(frame, order_book_id, "get_nav")


def has_status_query() -> bool:
    """Whether the client has the trading-status query (an older client may not)."""
    return getattr(lumerac.fund, "get_transaction_status", None) is not None


def bar_status(
    order_book_id: str, start_date: str, end_date: str
) -> FundColumns | None:
    """One fund's trading status in the window as ``FundColumns``, what ``get_transaction_status``
    answers; None when it has none. The client's ``BadRequest`` is raised as the client raises it."""
    query = _offered("lumerac.fund.get_transaction_status_columns")
    if query is not None:
        status = query(order_book_id, start_date, end_date)
        if status is None or len(status.dates) == 0:
            return None
        found: dict[str, Any] = {}
        words = tuple(status.words)
        for name, codes in status.texts.items():
            if codes.dtype == np.int8:
                found[name] = CodedTexts(codes, words)
            else:  # more words than int8 codes hold: the texts themselves
                texts = np.array((*words, None), dtype=object)
                found[name] = texts[np.where(codes < 0, len(words), codes)]
        found.update(status.limits)
        return FundColumns(np.asarray(status.dates).view(np.int64), found)
    frame = lumerac.fund.get_transaction_status(
        order_book_id, start_date=start_date, end_date=end_date
    )
    if frame is None or len(frame) == 0:
        return None
    return _frame_columns(frame, order_book_id, "get_transaction_status")


# --- many funds -----------------------------------------------------------------------------------


def nav_panel(
    order_book_ids: list[str], dates: pd.DatetimeIndex, fields: Iterable[str]
) -> dict[str, np.ndarray]:
    """Each field's values (funds x dates, NaN where a fund published nothing), for ascending
    trading dates: the client's panel in one query, else each fund's net values."""
    names = list(fields)
    panel = _offered("lumerac.fund.get_nav_panel")
    if panel is not None:
        read: dict[str, np.ndarray] = panel(order_book_ids, dates, names)
        return read
    days = pd.DatetimeIndex(dates).as_unit("ns").asi8
    out = {name: np.full((len(order_book_ids), len(days)), np.nan) for name in names}
    if not len(days) or not order_book_ids:
        return out
    first, last = pd.Timestamp(days[0]), pd.Timestamp(days[-1])
    for row, oid in enumerate(order_book_ids):
        nav = nav_columns(oid, first, last)
        if nav is None:
            continue
        have = np.asarray(nav.dates, dtype="datetime64[ns]").view(np.int64)
        at = np.searchsorted(days, have)
        found = at < len(days)
        found[found] = days[at[found]] == have[found]
        for name in names:
            if name in nav.names:
                out[name][row, at[found]] = nav.values[nav.names.index(name)][found]
    return out


def published_panel(
    order_book_ids: list[str], dates: pd.DatetimeIndex, fields: Iterable[str]
) -> dict[str, np.ndarray]:
    """``nav_panel``'s fields and, under ``"published"``, whether each fund published a unit net
    value or a daily profit on each date (bool, funds x dates): the client's in one query, else
    told from the net-value panel of those two fields."""
    names = list(fields)
    panel = _offered("lumerac.fund.get_published_panel")
    if panel is not None:
        read: dict[str, np.ndarray] = panel(order_book_ids, dates, names)
        return read
    values = nav_panel(
        order_book_ids, dates, list(dict.fromkeys([*names, *PUBLISHED_FIELDS]))
    )
    unit, profit = (values[name] for name in PUBLISHED_FIELDS)
    published: np.ndarray = ~np.isnan(unit)
    published |= ~np.isnan(profit)
    out = {name: values[name] for name in names}
    out["published"] = published
    return out


def status_panel(
    order_book_ids: list[str], dates: pd.DatetimeIndex
) -> tuple[np.ndarray, tuple[str, ...]]:
    """Each fund's last published subscription status on or before each date (int16 codes into
    the words returned, -1 where it had published none): the client's panel in one query, else
    each fund's status rows."""
    panel = _offered("lumerac.fund.get_status_panel")
    if panel is not None:
        read_codes, read_words = panel(order_book_ids, dates)
        return read_codes, tuple(read_words)
    days = pd.DatetimeIndex(dates).as_unit("ns").asi8
    codes = np.full((len(order_book_ids), len(days)), -1, dtype=np.int16)
    if not len(days):
        return codes, ()
    words: dict[str, int] = {}
    last = pd.Timestamp(days[-1])
    for row, oid in enumerate(order_book_ids):
        frame = _status_frame(oid, last)
        if frame is None or "subscribe_status" not in frame.columns:
            continue
        column = frame["subscribe_status"]
        published = column.notna().to_numpy()
        if not published.any():
            continue
        texts = column.astype(object).to_numpy()[published]
        when = pd.DatetimeIndex(frame.index).asi8[published]
        order = np.argsort(when, kind="stable")
        when, texts = when[order], texts[order]
        row_codes = np.array([words.setdefault(str(t), len(words)) for t in texts])
        at = np.searchsorted(when, days, side="right") - 1
        have = at >= 0
        codes[row, have] = row_codes[at[have]]
    return codes, tuple(words)


def open_store(store: Any) -> None:
    """Open the data store at ``store`` (a path) through the client."""
    init = _offered("lumerac.init")
    if init is None:
        raise ValueError(
            "this data client opens no store by path (it has no lumerac.init): set the client "
            "up as it says and pass store=None, not {!r}".format(str(store))
        )
    init(store)


def trading_dates(
    order_book_ids: list[str] | None = None,
) -> tuple[pd.DatetimeIndex, bool]:
    """The trading calendar, and whether it is the store's own: else the days on which the funds
    (``order_book_ids``, default every fund) published a net value."""
    calendar = _offered("lumerac.get_trading_dates")
    if calendar is not None:
        return pd.DatetimeIndex(calendar("1990-01-01", "2999-12-31")), True
    ids = (
        lumerac.fund.all_instruments()["order_book_id"].tolist()
        if order_book_ids is None
        else order_book_ids
    )
    days: set[int] = set()
    for oid in ids:
        nav = nav_columns(oid, None, None)
        if nav is not None:
            published = ~np.isnan(nav.values).all(axis=0)
            days.update(
                np.asarray(nav.dates, dtype="datetime64[ns]")
                .view(np.int64)[published]
                .tolist()
            )
    ordered = np.array(sorted(days), dtype=np.int64).view("datetime64[ns]")
    return pd.DatetimeIndex(ordered), False
