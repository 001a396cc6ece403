"""Tests of the fund instruments and their loader: read-only records, selection by id or symbol, listing
dates, settlement delays by fund type."""

import datetime
import types

import lumerac.fund
import pandas as pd
import pytest
from quorvex.const import INSTRUMENT_TYPE

from quorvex_mod_fund.data.paper_registry import FundInstrument, get_instruments

LOOKED_UP = [
    "accrued_daily", "amc", "amc_id", "benchmark", "establishment_date", "fund_manager", "fund_type",
    "investment_scope", "issuer", "latest_size", "min_investment", "stop_date", "transition_time",
    "trustee", "listed_date", "de_listed_date",
]  # fmt: skip


def record(order_book_id, symbol, listed="2015-01-05", delisted="0000-00-00", **extra):
    return types.SimpleNamespace(
        order_book_id=order_book_id,
        symbol=symbol,
        listed_date=listed,
        de_listed_date=delisted,
        **extra,
    )


@pytest.fixture
def service(monkeypatch):
    """Two fund queries over a list of records; every call is counted."""
    state = {"records": [], "calls": []}

    def all_instruments():
        state["calls"].append("all_instruments")
        return pd.DataFrame(
            {"order_book_id": [r.order_book_id for r in state["records"]]}
        )

    def instruments(order_book_ids):
        state["calls"].append(("instruments", list(order_book_ids)))
        return list(state["records"])

    monkeypatch.setattr(lumerac.fund, "all_instruments", all_instruments)
    monkeypatch.setattr(lumerac.fund, "instruments", instruments)
    return state


def test_instrument_is_a_read_only_view_of_its_dictionary():
    fund = FundInstrument(
        {"order_book_id": "000001", "type": "CS", "listed_date": "2001-12-18"}
    )
    assert fund.type == INSTRUMENT_TYPE.PUBLIC_FUND
    assert fund.listed_date == "2001-12-18"
    assert [getattr(fund, name) for name in LOOKED_UP if name != "listed_date"] == [
        None
    ] * 15
    with pytest.raises(AttributeError):
        fund.amc = "someone"


def test_nothing_is_fetched_until_consumed(service):
    sequence = get_instruments()
    assert service["calls"] == []
    assert list(sequence) == []
    assert service["calls"] == ["all_instruments", ("instruments", [])]


def test_all_funds_in_first_occurrence_order_later_duplicates_win(service):
    service["records"] = [
        record("A", "a", amc="old"),
        record("B", "b"),
        record("A", "a", amc="new"),
    ]
    funds = list(get_instruments())
    assert [(f.order_book_id, f.amc) for f in funds] == [("A", "new"), ("B", None)]
    assert len(service["calls"]) == 2


@pytest.mark.parametrize(
    "asked, produced",
    [
        (["B"], ["A"]),  # "B" is the symbol of A and the id of B: the symbol wins
        (["nobody", "C"], ["C"]),  # unknown ids are skipped without a word
        (["C", "C"], ["C", "C"]),  # asked twice, produced twice
        ([], []),
    ],
)
def test_selection_by_id_or_symbol(service, asked, produced):
    service["records"] = [record("A", "B"), record("B", "x"), record("C", "y")]
    funds = list(get_instruments(asked))
    assert [f.order_book_id for f in funds] == produced
    assert len(service["calls"]) == 2
    if len(funds) == 2:
        assert funds[0] is not funds[1] and funds[0]._dict is not funds[1]._dict


@pytest.mark.parametrize(
    "listed, delisted, want_listed, want_delisted",
    [
        (None, None, datetime.datetime(1999, 1, 1), datetime.datetime(2999, 12, 31)),
        ("", 0, datetime.datetime(1999, 1, 1), datetime.datetime(2999, 12, 31)),
        (
            "2015-01-05",
            datetime.date(2030, 1, 1),
            "2015-01-05",
            datetime.date(2030, 1, 1),
        ),
    ],
)
def test_listing_dates_get_defaults(
    service, listed, delisted, want_listed, want_delisted
):
    service["records"] = [record("A", "a", listed=listed, delisted=delisted)]
    (fund,) = get_instruments()
    assert (fund.listed_date, fund.de_listed_date) == (want_listed, want_delisted)
    assert (
        service["records"][0].listed_date == listed
    )  # the service's record is not changed


@pytest.mark.parametrize(
    "extra, accrued",
    [
        ({"accrued_daily": False, "accrued_type": "daily"}, True),
        ({"accrued_daily": 1}, True),
        ({}, False),
        ({"accrued_daily": None, "accrued_type": ""}, False),
    ],
)
def test_accrued_daily_is_a_strict_boolean(service, extra, accrued):
    service["records"] = [record("A", "a", **extra)]
    (fund,) = get_instruments()
    assert fund.accrued_daily is accrued


def test_a_record_without_listing_dates_ends_the_sequence(service):
    bad = types.SimpleNamespace(order_book_id="B", symbol="b", de_listed_date=None)
    service["records"] = [record("A", "a"), bad, record("C", "c")]
    sequence = iter(get_instruments())
    assert next(sequence).order_book_id == "A"
    with pytest.raises(KeyError, match="listed_date"):
        next(sequence)
    assert list(sequence) == []


@pytest.mark.parametrize(
    ("entries", "confirm", "cash"),
    [
        ({"fund_type": "QDII"}, 2, 7),
        ({"fund_type": "Bond"}, 1, 2),
        ({"fund_type": "Equity"}, 1, 3),
        ({"fund_type": "hybrid"}, 1, 3),  # the type's case does not matter
        ({"fund_type": "MoneyMarket"}, 1, 1),
        ({"fund_type": "Unknown", "accrued_daily": True}, 1, 1),  # income accrues daily
        ({"fund_type": None}, 1, 3),  # no type: as equity funds
        (
            {"fund_type": "QDII", "confirm_days": 3, "redemption_cash_days": 10},
            3,
            10,
        ),  # given
        (
            {
                "fund_type": "Bond",
                "confirm_days": 0,
                "redemption_cash_days": float("nan"),
            },
            0,
            2,
        ),
    ],
)
def test_settlement_delays_given_or_usual_for_the_type(entries, confirm, cash):
    from quorvex_mod_fund.data.paper_registry import FundInstrument

    instrument = FundInstrument({"order_book_id": "F", **entries})
    assert (instrument.confirm_days, instrument.redemption_cash_days) == (confirm, cash)
