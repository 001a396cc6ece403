"""The data client's net-value and status queries as they were before batches: one query per fund and
table, statuses as one Python str per row. The yardstick of get_bars' batch path, run on the same store."""

from __future__ import annotations

from typing import Any

import numpy as np
import pandas as pd
from lumerac import _session
from lumerac.fund import (
    _NAV_VALUES,
    _STATUS_LIMITS,
    _STATUS_TEXT,
    _dates,
    _floats,
    _ns,
    _one_id,
    _unmask,
    _window,
)
from lumerac.share.errors import BadRequest


def _fund_rows(table, columns, order_book_id, start_date, end_date):
    oid = _one_id(order_book_id)
    lo, hi = _window(start_date, end_date)
    data = _session.query(
        f"SELECT datetime, {', '.join(columns)} FROM {table} WHERE order_book_id = ?",
        [oid],
    )
    dates = _dates(data["datetime"])
    order = None
    if len(dates) > 1 and not (dates[1:] > dates[:-1]).all():
        order = np.argsort(dates, kind="stable")
        dates = dates[order]
    first = np.searchsorted(dates, _ns(lo), side="left")
    stop = np.searchsorted(dates, _ns(hi), side="right")
    if stop <= first:
        return None
    cut = slice(int(first), int(stop))
    return dates[cut], {
        c: (data[c] if order is None else data[c][order])[cut] for c in columns
    }


def get_nav(order_book_id: str, start_date: object = None, end_date: object = None):
    rows = _fund_rows("nav", _NAV_VALUES, order_book_id, start_date, end_date)
    if rows is None:
        return None
    dates, data = rows
    values = np.column_stack([_floats(data[c]) for c in _NAV_VALUES])
    return pd.DataFrame(
        values, index=pd.DatetimeIndex(dates, name="datetime"), columns=_NAV_VALUES
    )


def get_transaction_status(
    order_book_id: str, start_date: object = None, end_date: object = None
):
    rows = _fund_rows(
        "transaction_status",
        _STATUS_TEXT + _STATUS_LIMITS,
        order_book_id,
        start_date,
        end_date,
    )
    if rows is None:
        oid = _one_id(order_book_id)
        counts = _session.query(
            "SELECT (SELECT count(*) FROM instruments WHERE order_book_id = ?) AS fund, "
            "(SELECT count(*) FROM transaction_status WHERE order_book_id = ?) AS status",
            [oid, oid],
        )
        if counts["fund"][0] and not counts["status"][0]:
            raise BadRequest(f"no trading status is published for fund {oid!r}")
        return None
    dates, data = rows
    index = pd.MultiIndex(
        levels=[pd.Index([order_book_id], dtype=object), pd.DatetimeIndex(dates)],
        codes=[np.zeros(len(dates), dtype=np.int8), np.arange(len(dates))],
        names=["order_book_id", "datetime"],
        verify_integrity=False,
    )
    cols: dict[str, Any] = {c: _unmask(data[c]) for c in _STATUS_TEXT}
    cols.update({c: _floats(data[c]) for c in _STATUS_LIMITS})
    return pd.DataFrame(cols, index=index)


#: What the client offers beyond the per-fund queries, hidden while they stand in: the plug-in
#: would otherwise read the batches through them.
_BATCH_READS = ("get_nav_columns", "get_transaction_status_columns", "prefetch")


def install(fund_module: Any) -> list[tuple[str, Any]]:
    """Puts the per-fund queries in place of the client's, as a client without batched reads; gives
    what to put back."""
    undo = [
        (name, getattr(fund_module, name))
        for name in ("get_nav", "get_transaction_status", *_BATCH_READS)
    ]
    fund_module.get_nav = get_nav
    fund_module.get_transaction_status = get_transaction_status
    for name in _BATCH_READS:
        delattr(fund_module, name)
    return undo
