"""The per-fund answers served from batches: the same as one plain query per fund, whatever the budget."""

from __future__ import annotations

import lumerac
import numpy as np
import pandas as pd
import pytest
from lumerac import _batch, _session, fund
from lumerac._checks import normalise_tables
from lumerac.share.errors import BadRequest
from lumerac.store import StoreWriter

from .frames import tiny_frames

WINDOWS = [
    (None, None),
    ("20220301", "20221231"),
    ("2023-06-01", None),
    ("20990101", None),
]


def _reference(path, sql, order_book_id, start, end):
    """One fund's rows read with a plain query, by date, cut to the window (None when none)."""
    with _session.open_store(path) as con:
        frame = con.execute(sql, [order_book_id]).df()
    frame["datetime"] = pd.to_datetime(frame["datetime"]).astype("datetime64[ns]")
    frame = frame.set_index("datetime")
    frame = frame.loc[
        pd.Timestamp(start or "1678-01-02") : pd.Timestamp(end or "2262-01-01")
    ]
    return None if frame.empty else frame


def reference_nav(path, order_book_id, start, end):
    frame = _reference(
        path,
        "SELECT datetime, unit_net_value, acc_net_value, adjusted_net_value, daily_profit, "
        "weekly_yield FROM nav WHERE order_book_id = ? ORDER BY datetime",
        order_book_id,
        start,
        end,
    )
    return None if frame is None else frame.astype(np.float64)


def reference_status(path, order_book_id, start, end):
    return _reference(
        path,
        "SELECT datetime, subscribe_status, redeem_status, subscribe_upper_limit, "
        "subscribe_lower_limit, redeem_lower_limit FROM transaction_status "
        "WHERE order_book_id = ? ORDER BY datetime",
        order_book_id,
        start,
        end,
    )


@pytest.fixture(
    params=[0.001, 0.05, 256.0], ids=["one-fund-blocks", "small-blocks", "one-block"]
)
def budget(request):
    """Budgets (MiB) that cut the demo store into blocks of one fund, of a few funds, or one block."""
    fund.set_batch_budget(request.param)
    yield request.param
    fund.set_batch_budget(None)


def test_answers_equal_a_plain_query_per_fund(demo_path, budget):
    lumerac.init(demo_path)
    ids = fund.all_instruments()["order_book_id"].tolist()
    for order_book_id in (
        ids[::3] + ids[:2]
    ):  # out of store order, and again from the start
        for start, end in WINDOWS:
            nav = fund.get_nav(order_book_id, start_date=start, end_date=end)
            expected = reference_nav(demo_path, order_book_id, start, end)
            if expected is None:
                assert nav is None
            else:
                pd.testing.assert_frame_equal(
                    nav, expected, check_names=False, check_freq=False
                )
            status = fund.get_transaction_status(
                order_book_id, start_date=start, end_date=end
            )
            expected = reference_status(demo_path, order_book_id, start, end)
            if expected is None:
                assert status is None
                continue
            flat = status.droplevel("order_book_id")
            assert flat.index.equals(expected.index)
            for name in ("subscribe_status", "redeem_status"):
                assert flat[name].astype(object).tolist() == expected[name].tolist()
            limits = [
                "subscribe_upper_limit",
                "subscribe_lower_limit",
                "redeem_lower_limit",
            ]
            np.testing.assert_array_equal(
                flat[limits].to_numpy(), expected[limits].to_numpy()
            )


def test_blocks_held_stay_within_the_budget(demo_path, budget):
    lumerac.init(demo_path)
    for order_book_id in fund.all_instruments()["order_book_id"]:
        fund.get_nav(order_book_id)
    held = sum(
        array.nbytes
        for block in _batch._blocks.values()
        for table in (block.nav, block.status)
        for array in (table.dates, *table.columns.values())
    )
    single = max(
        int(n) * _batch._NAV_ROW_BYTES + int(s) * _batch._STATUS_ROW_BYTES
        for n, s in zip(
            _batch.index().nav_counts, _batch.index().status_counts, strict=True
        )
    )
    assert held <= max(budget * 2**20 / 2, 2 * single)


def test_frames_share_the_batch_and_cannot_change_it(demo_path):
    lumerac.init(demo_path)
    order_book_id = fund.all_instruments()["order_book_id"][0]
    nav = fund.get_nav(order_book_id)
    with pytest.raises(ValueError, match="read-only"):
        nav["unit_net_value"].to_numpy()[0] = 99.0
    assert fund.get_nav(order_book_id)["unit_net_value"].iloc[0] != 99.0


def test_statuses_are_categorical_over_the_store_words(tiny_store):
    status = fund.get_transaction_status("000001")
    sub, red = status["subscribe_status"], status["redeem_status"]
    assert isinstance(sub.dtype, pd.CategoricalDtype) and sub.dtype == red.dtype
    assert list(sub.dtype.categories) == ["Limited", "Open", "Suspended"]
    assert (sub == red).tolist() == [
        True,
        False,
        True,
    ]  # the two columns compare with each other
    assert sub.isin(["Suspended", "Close"]).tolist() == [False, False, True]


def test_a_store_not_in_key_order_is_read_sorted(tmp_path):
    """Rows written fund by fund in reverse, dates descending: answers as from a sorted store."""
    tables = normalise_tables(
        {
            k: v
            for k, v in tiny_frames().items()
            if k in ("instruments", "nav", "transaction_status")
        }
    )
    path = tmp_path / "shuffled.duckdb"
    with StoreWriter(path) as writer:
        for table, frame in tables.items():
            writer.append(table, frame.iloc[::-1].reset_index(drop=True))
        writer.commit()
    lumerac.init(path)
    assert fund.get_nav("000001")["unit_net_value"].tolist() == [1.10, 1.08, 1.09]
    assert fund.get_nav("000003")["daily_profit"].tolist() == [0.51, 0.52, 1.55]
    status = fund.get_transaction_status("000001")
    assert status["subscribe_status"].astype(object).tolist() == [
        "Open",
        "Limited",
        "Suspended",
    ]
    with pytest.raises(BadRequest):
        fund.get_transaction_status("000002")


def test_a_rewritten_store_is_read_anew(tmp_path):
    frames = tiny_frames()
    path = tmp_path / "store.duckdb"
    lumerac.store.create_store(path, **frames)
    lumerac.init(path)
    assert fund.get_nav("000001")["unit_net_value"].iloc[0] == 1.10
    frames["nav"].loc[0, "unit_net_value"] = 1.5
    lumerac.store.create_store(path, **frames, overwrite=True)
    assert fund.get_nav("000001")["unit_net_value"].iloc[0] == 1.5


@pytest.mark.parametrize("bad", [0, -1.0, float("nan")])
def test_a_budget_that_is_not_positive_is_refused(bad):
    with pytest.raises(
        ValueError, match="batch memory budget must be a positive number"
    ):
        fund.set_batch_budget(bad)


def test_splits_of_every_fund_come_with_one_query(tiny_store, monkeypatch):
    calls = []
    query = lumerac._session.query
    monkeypatch.setattr(
        lumerac._session,
        "query",
        lambda sql, params=None: calls.append(sql) or query(sql, params),
    )
    assert fund.get_split("000002")["split_ratio"].tolist() == [2.0]
    assert fund.get_split("000001") is None
    assert fund.get_split("000003") is None
    assert sum("FROM split" in sql for sql in calls) == 1


def _read_rows(monkeypatch) -> list[tuple[str, int]]:
    """The table and the number of rows of every block read from here on."""
    reads: list[tuple[str, int]] = []
    fetch = _batch._fetch  # the blocks' queries

    def counted(sql, params):
        data = fetch(sql, params)
        for table in ("nav", "transaction_status"):
            if f"FROM {table} WHERE" in sql:
                reads.append((table, len(data["datetime"])))
        return data

    monkeypatch.setattr(_batch, "_fetch", counted)
    return reads


@pytest.mark.parametrize(
    ("pattern", "held_share", "most_reads"),
    [
        # a budget under twice the store's rows: a fund asked for apart is read alone, a pass
        # in store order reads blocks of 1, 2, 4, 8, ... funds up to a block's share
        ("every fourth fund", 1.9, None),
        ("store order", 1.9, 6),
        ("reverse store order", 1.9, 6),
        # the whole store fits in half the budget: each fund with its run of neighbours (here
        # the whole store), and a second pass answered from memory
        ("every fourth fund", 4.0, 1),
        ("twice in store order", 4.0, 1),
    ],
)
def test_blocks_read_follow_the_requests(
    demo_path, monkeypatch, request, pattern, held_share, most_reads
):
    """Every fund's rows are read once, and a fund that is not asked for only when the whole store
    can be held; a pass in store order (either way) reads few, growing blocks; the answers are a
    plain query's. `held_share`: the budget as a multiple of the store's rows."""
    lumerac.init(demo_path)
    ids = fund.all_instruments()["order_book_id"].tolist()
    fund.set_batch_budget(held_share * int(_batch.index().sizes.sum()) / 2**20)
    request.addfinalizer(lambda: fund.set_batch_budget(None))
    idx = _batch.index()
    asked = {
        "every fourth fund": ids[::4],
        "store order": ids,
        "reverse store order": ids[::-1],
        "twice in store order": ids + ids,
    }[pattern]
    reads = _read_rows(monkeypatch)
    for order_book_id in asked:
        nav = fund.get_nav(order_book_id)
        expected = reference_nav(demo_path, order_book_id, None, None)
        pd.testing.assert_frame_equal(
            nav, expected, check_names=False, check_freq=False
        )
    wanted = [idx.position[i] for i in dict.fromkeys(asked)]
    if held_share > 2:
        wanted = list(range(len(idx.ids)))
    for table, counts in (
        ("nav", idx.nav_counts),
        ("transaction_status", idx.status_counts),
    ):
        rows = [n for t, n in reads if t == table]
        assert sum(rows) == counts[wanted].sum()
        if most_reads is None:
            assert len(rows) == len(wanted)
        else:
            assert len(rows) <= most_reads


@pytest.mark.parametrize(
    ("held_share", "batched"),
    [
        (1.9, [1, 1]),  # the funds not held: one query a table
        (0.2, [0, 0]),  # more than the held share: left to the per-fund reads
    ],
)
def test_funds_prefetched_together_give_the_same_answers(
    demo_path, monkeypatch, request, held_share, batched
):
    """Scattered funds read in one batch, each then held as if read alone: no fund held is read
    again, an unknown id or one asked twice changes nothing, and every answer is a plain query's.
    `held_share`: the budget as a multiple of the store's rows."""
    lumerac.init(demo_path)
    ids = fund.all_instruments()["order_book_id"].tolist()
    fund.set_batch_budget(held_share * int(_batch.index().sizes.sum()) / 2**20)
    request.addfinalizer(lambda: fund.set_batch_budget(None))
    asked = ids[1::3]
    fund.get_nav(asked[2])  # held already
    reads = _read_rows(monkeypatch)
    fund.prefetch([*asked, "999999", asked[0]])
    assert [
        sum(t == table for t, _ in reads) for table in ("nav", "transaction_status")
    ] == batched
    before = len(reads)
    for order_book_id in asked:
        nav = fund.get_nav(order_book_id)
        expected = reference_nav(demo_path, order_book_id, None, None)
        pd.testing.assert_frame_equal(
            nav, expected, check_names=False, check_freq=False
        )
        status = fund.get_transaction_status(order_book_id)
        expected = reference_status(demo_path, order_book_id, None, None)
        flat = status.droplevel("order_book_id")
        assert flat.index.equals(expected.index)
        assert (
            flat["subscribe_status"].astype(object).tolist()
            == expected["subscribe_status"].tolist()
        )
    if batched[0]:
        assert len(reads) == before  # every one answered from memory
