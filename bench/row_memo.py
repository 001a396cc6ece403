"""Row 7, memory of the memos: the bar memo and the status memo when full."""

from __future__ import annotations

import gc
import tracemalloc

import benchlib
import numpy_bars
from benchlib import Memory, line
from fund_frame import (
    BAR_ROWS,
    LazyFunds,
    frame_store_class,
    fund_frame,
)

MEMO_FUNDS = 2_048


def row_memo() -> dict:
    memory = Memory()
    frame = fund_frame()
    env = benchlib.host_env(None, "2007-01-04", "2024-12-31", frame.index)
    env.data_proxy = LazyFunds()
    store_class = frame_store_class()
    store_class.get_bars.cache_clear()
    store = store_class(frame)
    one = store.get_bars("000000")
    store_class.get_bars.cache_clear()
    del one

    gc.collect()
    tracemalloc.start()
    before, _ = tracemalloc.get_traced_memory()
    for k in range(MEMO_FUNDS + 100):  # past the memo's size: the oldest are let go
        store.get_bars(f"{k:06d}")
    after, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    held = store_class.get_bars.cache_info().currsize
    itemsize = numpy_bars.BAR_DTYPE.itemsize
    expected = MEMO_FUNDS * BAR_ROWS * itemsize
    memory.py_peak = peak / 2**20
    measured = after - before
    store_class.get_bars.cache_clear()
    status_bytes, status_rows, status_funds = _status_memo_bytes()
    return {
        "lines": [
            line(
                f"bar memo full: {held:,} funds x {BAR_ROWS:,} rows x {itemsize} bytes (with status)",
                f"{measured / 2**20:,.0f} MiB held, {measured / (held * BAR_ROWS):,.1f} bytes per row",
                "",
                f"{expected / 2**20:,.0f} MiB of records",
                None,
            ),
            line(
                f"status memo: {status_funds:,} funds' statuses ({status_rows:,} rows, frames of codes)",
                f"{status_bytes / 2**20:,.1f} MiB held, {status_bytes / status_rows:,.1f} bytes per row",
            ),
        ],
        "notes": [
            "memo sizes: the bar memo holds the records themselves; the status memo holds frames whose "
            "statuses are int8 codes into the store's words (views of the client's batches, which are "
            "counted once under the batch budget)"
        ],
        "figures": {
            "bar_memo_bytes_per_row": measured / (held * BAR_ROWS),
            "status_memo_bytes_per_row": status_bytes / status_rows,
        },
        **memory.report(),
    }


def _status_memo_bytes() -> tuple[int, int, int]:
    """Memory the status memo holds for the funds of the 300-fund store, with the batches it views."""
    import lumerac

    from quorvex_mod_fund.data.navseries_depot import LumeraFundDayBarStore

    lumerac.init(str(benchlib.store_path("funds300")))
    ids = lumerac.fund.all_instruments()["order_book_id"].tolist()
    store = LumeraFundDayBarStore("unit")
    LumeraFundDayBarStore._status_columns.cache_clear()
    LumeraFundDayBarStore._get_transaction_status.cache_clear()
    for (
        order_book_id
    ) in ids:  # the client's batches read first: they are not the memo's
        lumerac.fund.get_transaction_status_columns(order_book_id)
    gc.collect()
    tracemalloc.start()
    before, _ = tracemalloc.get_traced_memory()
    rows = sum(
        len(store._get_transaction_status(order_book_id)) for order_book_id in ids
    )
    after, _ = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    LumeraFundDayBarStore._status_columns.cache_clear()
    LumeraFundDayBarStore._get_transaction_status.cache_clear()
    return after - before, rows, len(ids)
