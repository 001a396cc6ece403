"""The memos of the dividend and split stores: the same object on repeat, per store and fund, the
dividend memo the 2048 funds last asked, and nothing kept of a store that is gone."""

from __future__ import annotations

import gc
import weakref

import lumerac.fund
import pandas as pd
import pytest

from quorvex_mod_fund.data import payout_depot
from quorvex_mod_fund.data.payout_depot import LumeraFundDividendStore
from quorvex_mod_fund.data.ratio_depot import LumeraFundSplitStore

DIVIDENDS = pd.DataFrame(
    {
        "order_book_id": ["A"],
        "ex_dividend_date": pd.to_datetime(["2024-01-10"]),
        "book_closure_date": pd.to_datetime(["2024-01-09"]),
        "payable_date": pd.to_datetime(["2024-01-12"]),
        "dividend_before_tax": [0.05],
    }
).set_index(["order_book_id", "ex_dividend_date"])
SPLITS = pd.DataFrame(
    {"split_ratio": [2.0]},
    index=pd.Index([pd.Timestamp("2024-03-01")], name="ex_dividend_date"),
)


@pytest.fixture
def service(monkeypatch, fake_env):
    asked = {"split": []}
    monkeypatch.setattr(
        lumerac.fund, "all_instruments", lambda: pd.DataFrame({"order_book_id": ["A"]})
    )
    monkeypatch.setattr(lumerac.fund, "get_dividend", lambda ids: DIVIDENDS)

    def get_split(order_book_id):
        asked["split"].append(order_book_id)
        return SPLITS

    monkeypatch.setattr(lumerac.fund, "get_split", get_split)
    return asked


@pytest.mark.parametrize(
    ("make", "ask"),
    [
        (LumeraFundDividendStore, "get_dividend"),
        (LumeraFundSplitStore, "get_factors"),
    ],
)
def test_the_same_object_per_store_and_fund_and_nothing_kept_of_a_store_gone(
    service, make, ask
):
    store, other = make(), make()
    first = getattr(store, ask)("A")
    assert len(first) == 1
    assert getattr(store, ask)("A") is first
    assert getattr(other, ask)("A") is not first  # a memo per store
    gone = weakref.ref(store)
    del store
    gc.collect()
    assert gone() is None


def test_the_dividend_memo_keeps_the_funds_last_asked(service, monkeypatch):
    monkeypatch.setattr(payout_depot, "MEMO_SIZE", 3)
    store = LumeraFundDividendStore()
    a = store.get_dividend("A")
    for fund in ("X", "Y"):
        store.get_dividend(fund)
    assert store.get_dividend("A") is a  # asked again: now the most recent
    for fund in ("Z", "W"):
        store.get_dividend(fund)
    assert store.get_dividend("A") is a  # still among the last three asked (A, Z, W)
    for fund in ("P", "Q", "R"):
        store.get_dividend(fund)
    assert store.get_dividend("A") is not a  # pushed out, read again
    assert (store.get_dividend("A") == a).all()


def test_split_factors_are_asked_once_per_store_and_fund(service):
    store = LumeraFundSplitStore()
    for _ in range(3):
        store.get_factors("A")
    assert service["split"] == ["A"]
