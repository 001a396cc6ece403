"""Tests of the day-bar store: bars against a plain pandas reference, statuses, the bar memo, missing data."""

import re

import lumerac.fund
import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from lumerac.share.errors import BadRequest

from quorvex_mod_fund.data.navseries_depot import (
    BaseFundDayBarStore,
    LumeraFundDayBarStore,
)

from .conftest import FakeInstrument

HALT = ("Suspended", "Close")


def reference_bars(frame, *, accrued, exchange, nav_type="unit_net_value"):
    """Fund bars computed row by row in plain Python: the record the host must receive."""
    n = len(frame)
    columns = list(frame.columns)
    nan = np.full(n, np.nan)

    def column_or_nan(name):
        return frame[name].to_numpy(dtype=float) if name in columns else nan

    fields = [
        ("datetime", "<u8", [int(d.strftime("%Y%m%d%H%M%S")) for d in frame.index]),
        ("volume", "<f8", nan),
        ("total_turnover", "<f8", nan),
        ("limit_up", "<f8", nan),
        ("limit_down", "<f8", nan),
        ("subscribe_upper_limit", "<f8", column_or_nan("subscribe_upper_limit")),
        ("subscribe_lower_limit", "<f8", column_or_nan("subscribe_lower_limit")),
        ("redeem_lower_limit", "<f8", column_or_nan("redeem_lower_limit")),
    ]
    if accrued:
        price = 100 if exchange else 1
        profit = frame["daily_profit"].to_numpy(dtype=float)
        fields += [("open", "<u8", [price] * n)]
        fields += [
            (name, "<f8", [float(price)] * n)
            for name in ("high", "low", "close", "prev_close")
        ]
        fields += [
            ("isnan", "<f8", [1.0 if np.isnan(p) else 0.0 for p in profit]),
            ("daily_profit", "<f8", profit),
            ("weekly_yield", "<f8", frame["weekly_yield"].to_numpy(dtype=float)),
        ]
    else:
        nav = frame[nav_type].to_numpy(dtype=float)
        fields += [(name, "<f8", nav) for name in ("open", "high", "low", "close")]
        fields += [
            ("prev_close", "<f8", [np.nan] + list(nav[:-1])),
            ("isnan", "<f8", [1.0 if np.isnan(v) else 0.0 for v in nav]),
        ]
    if "subscribe_status" in columns:
        sub, red = list(frame["subscribe_status"]), list(frame["redeem_status"])

        def text(value):
            return (
                b"" if value is None or value != value else value.encode("ascii")[:10]
            )

        fields += [
            (
                "suspended",
                "bool",
                [s == r and r in HALT for s, r in zip(sub, red, strict=True)],
            ),
            ("subscribe_status", "S10", [text(s) for s in sub]),
            ("redeem_status", "S10", [text(r) for r in red]),
        ]
    out = np.zeros(n, dtype=[(name, code) for name, code, _ in fields])
    for name, _, values in fields:
        out[name] = values
    return out


def assert_same_bars(actual, expected):
    assert actual.dtype == expected.dtype
    for name in expected.dtype.names:
        np.testing.assert_array_equal(actual[name], expected[name], err_msg=name)


class FrameStore(BaseFundDayBarStore):
    """A store over frames held in memory."""

    def __init__(self, frames, fund_nav_type="unit"):
        super().__init__(fund_nav_type)
        self.frames = frames
        self.calls = []

    def get_nav(self, order_book_id):
        self.calls.append(order_book_id)
        frame = self.frames[order_book_id]
        if isinstance(frame, Exception):
            raise frame
        return frame


def make_frame(
    n, *, accrued=False, status=True, limits=True, nan_rows=(), start="2024-01-02"
):
    index = pd.bdate_range(start, periods=n, name="datetime")
    rng = np.random.default_rng(n)
    data = {
        "unit_net_value": np.round(1 + rng.normal(0, 0.01, n).cumsum(), 4),
        "adjusted_net_value": np.round(1.2 + rng.normal(0, 0.01, n).cumsum(), 4),
    }
    if accrued:
        data["daily_profit"] = np.round(rng.uniform(0.3, 0.8, n), 4)
        data["weekly_yield"] = np.round(rng.uniform(1.5, 2.5, n), 3)
    frame = pd.DataFrame(data, index=index)
    for row in nan_rows:
        frame.iloc[row, frame.columns.get_loc("unit_net_value")] = np.nan
        if accrued:
            frame.iloc[row, frame.columns.get_loc("daily_profit")] = np.nan
    if status:
        cycle = ["Open", "Limited", "Suspended", "Close", "Open"]
        frame["subscribe_status"] = [cycle[i % 5] for i in range(n)]
        frame["redeem_status"] = [cycle[(i * 2) % 5] for i in range(n)]
    if limits:
        frame["subscribe_upper_limit"] = np.where(
            np.arange(n) % 3 == 0, np.nan, 10000.0
        )
        frame["subscribe_lower_limit"] = 10.0
    return frame


CASES = [
    # (rows, accrued, exchange, status, limits, NaN rows)
    (5, False, "", True, True, ()),  # ordinary fund, status and limits
    (
        5,
        False,
        "XSHG",
        True,
        False,
        (),
    ),  # ordinary and listed: still priced at its net value
    (6, False, "", False, False, (0, 3)),  # NaN net values, no status
    (1, False, "", True, True, ()),  # one row: prev_close NaN only
    (7, True, "", True, True, (2,)),  # money-market fund: constant 1 prices
    (4, True, "XSHE", False, True, ()),  # listed money-market fund: constant 100 prices
    (3, True, "", False, False, ()),  # money-market fund, no status, no limits
]


@pytest.mark.parametrize("n, accrued, exchange, status, limits, nan_rows", CASES)
def test_bars_match_reference(fake_env, n, accrued, exchange, status, limits, nan_rows):
    frame = make_frame(
        n, accrued=accrued, status=status, limits=limits, nan_rows=nan_rows
    )
    fake_env.instruments["F1"] = FakeInstrument(
        "F1", accrued_daily=accrued, exchange=exchange
    )
    bars = FrameStore({"F1": frame}).get_bars("F1")
    assert_same_bars(bars, reference_bars(frame, accrued=accrued, exchange=exchange))
    if not accrued and n > 1:
        np.testing.assert_array_equal(bars["prev_close"][1:], bars["close"][:-1])


def test_adjusted_prices_come_from_the_adjusted_column(fake_env):
    frame = make_frame(4)
    fake_env.instruments["F1"] = FakeInstrument("F1")
    bars = FrameStore({"F1": frame}, "adjusted").get_bars("F1")
    np.testing.assert_array_equal(bars["close"], frame["adjusted_net_value"].to_numpy())
    assert_same_bars(
        bars,
        reference_bars(
            frame, accrued=False, exchange="", nav_type="adjusted_net_value"
        ),
    )


@pytest.mark.parametrize("answer", [None, make_frame(0)])
def test_no_net_values_give_an_empty_array_of_the_base_fields(fake_env, answer):
    bars = FrameStore({"F1": answer}).get_bars("F1")
    assert len(bars) == 0
    assert bars.dtype.names == tuple(BaseFundDayBarStore.FIELD_MAP)
    assert fake_env.instrument_lookups == 0


def test_suspended_needs_both_sides_halted_alike(fake_env):
    frame = make_frame(4, status=False)
    frame["subscribe_status"] = ["Suspended", "Open", "Suspended", "Close"]
    frame["redeem_status"] = ["Close", "Open", "Suspended", "Close"]
    fake_env.instruments["F1"] = FakeInstrument("F1")
    bars = FrameStore({"F1": frame}).get_bars("F1")
    assert bars["suspended"].tolist() == [False, False, True, True]
    assert bars.dtype.names[-3:] == ("suspended", "subscribe_status", "redeem_status")


def test_missing_overlong_and_non_ascii_statuses(fake_env):
    frame = make_frame(3, status=False)
    frame["subscribe_status"] = [None, "SuspendedForGood", np.nan]
    frame["redeem_status"] = ["Open", "Open", None]
    fake_env.instruments["F1"] = FakeInstrument("F1")
    bars = FrameStore({"F1": frame}).get_bars("F1")
    assert bars["subscribe_status"].tolist() == [b"", b"SuspendedF", b""]
    assert bars["redeem_status"].tolist() == [b"Open", b"Open", b""]
    assert not bars["suspended"].any()

    frame["subscribe_status"] = ["Open", "暂停申购", "Open"]
    store = FrameStore({"F1": frame})
    with pytest.raises(
        ValueError, match=re.escape("fund F1: column subscribe_status holds '暂停申购'")
    ):
        store.get_bars("F1")


def test_bars_are_memoised_per_store_and_fund(fake_env):
    fake_env.instruments["F1"] = FakeInstrument("F1")
    store = FrameStore({"F1": make_frame(3)})
    first = store.get_bars("F1")
    assert store.get_bars("F1") is first
    assert store.calls == ["F1"]
    other = FrameStore({"F1": make_frame(3)})
    assert other.get_bars("F1") is not first


def test_bar_memo_evicts_the_least_recently_used_of_2048(fake_env):
    ids = ["F{}".format(i) for i in range(2049)]
    frames = {i: None for i in ids}
    store = FrameStore(frames)
    first = store.get_bars(ids[0])
    for order_book_id in ids[1:]:
        store.get_bars(order_book_id)
    again = store.get_bars(ids[0])
    assert again is not first and len(again) == 0
    assert store.calls.count(ids[0]) == 2


@pytest.mark.parametrize(
    "accrued, missing, error",
    [
        (False, "unit_net_value", KeyError),
        (True, "weekly_yield", KeyError),
        (False, "redeem_status", KeyError),
    ],
)
def test_a_missing_column_fails_and_nothing_is_memoised(
    fake_env, accrued, missing, error
):
    fake_env.instruments["F1"] = FakeInstrument("F1", accrued_daily=accrued)
    frame = make_frame(3, accrued=accrued)
    store = FrameStore({"F1": frame.drop(columns=[missing])})
    with pytest.raises(error, match=missing):
        store.get_bars("F1")
    store.frames["F1"] = frame
    assert len(store.get_bars("F1")) == 3
    assert store.calls == ["F1", "F1"]


def test_errors_of_get_nav_propagate_and_are_not_memoised(fake_env):
    fake_env.instruments["F1"] = FakeInstrument("F1")
    store = FrameStore({"F1": ValueError("no data")})
    with pytest.raises(ValueError, match="no data"):
        store.get_bars("F1")
    store.frames["F1"] = make_frame(2)
    assert len(store.get_bars("F1")) == 2


def test_field_maps_are_left_unchanged(fake_env):
    before = (
        dict(BaseFundDayBarStore.FIELD_MAP),
        dict(BaseFundDayBarStore.FIELD_MAP_ACCRUED_DAILY),
    )
    fake_env.instruments.update(
        {
            "F1": FakeInstrument("F1"),
            "M1": FakeInstrument("M1", accrued_daily=True, exchange="XSHG"),
        }
    )
    store = FrameStore({"F1": make_frame(3), "M1": make_frame(3, accrued=True)})
    store.get_bars("F1")
    store.get_bars("M1")
    assert (
        BaseFundDayBarStore.FIELD_MAP,
        BaseFundDayBarStore.FIELD_MAP_ACCRUED_DAILY,
    ) == before
    assert list(BaseFundDayBarStore.FIELD_MAP_ACCRUED_DAILY)[8:] == [
        "open", "high", "low", "close", "prev_close", "isnan", "daily_profit", "weekly_yield",
    ]  # fmt: skip


def test_a_derived_store_may_use_its_own_callable_rules(fake_env):
    class ScaledStore(FrameStore):
        FIELD_MAP = {
            **BaseFundDayBarStore.FIELD_MAP,
            "volume": ("<f8", lambda frame: frame["unit_net_value"] * 1000),
            "limit_up": ("<f8", lambda frame: 2.5),
        }

    frame = make_frame(4)
    fake_env.instruments["F1"] = FakeInstrument("F1")
    bars = ScaledStore({"F1": frame}).get_bars("F1")
    np.testing.assert_array_equal(
        bars["volume"], frame["unit_net_value"].to_numpy() * 1000
    )
    assert (bars["limit_up"] == 2.5).all()


def test_unknown_net_value_type_is_refused():
    with pytest.raises(
        KeyError,
        match=re.escape(
            "mod fund 参数fund_nav_type输入错误(daily),请输入:unit (单位净值) / adjusted (复权净值)"
        ),
    ):
        FrameStore({}, "daily")


statuses = st.sampled_from(
    ["Open", "Limited", "Suspended", "Close", "SuspendedTooLong", None, np.nan]
)
numbers = st.floats(allow_nan=True, allow_infinity=False, width=64)


@st.composite
def frames(draw):
    n = draw(st.integers(0, 25))
    accrued = draw(st.booleans())
    index = pd.date_range("2020-01-01", periods=n, freq="D", name="datetime")
    data = {"unit_net_value": draw(st.lists(numbers, min_size=n, max_size=n))}
    if accrued:
        data["daily_profit"] = draw(st.lists(numbers, min_size=n, max_size=n))
        data["weekly_yield"] = draw(st.lists(numbers, min_size=n, max_size=n))
    for name in (
        "subscribe_upper_limit",
        "subscribe_lower_limit",
        "redeem_lower_limit",
    ):
        if draw(st.booleans()):
            data[name] = draw(st.lists(numbers, min_size=n, max_size=n))
    if draw(st.booleans()):
        data["subscribe_status"] = draw(st.lists(statuses, min_size=n, max_size=n))
        data["redeem_status"] = draw(st.lists(statuses, min_size=n, max_size=n))
    return pd.DataFrame(data, index=index), accrued, draw(st.sampled_from(["", "XSHG"]))


@settings(
    max_examples=300,
    deadline=None,
    suppress_health_check=[HealthCheck.function_scoped_fixture],
)
@given(case=frames())
def test_generated_frames_match_reference(fake_env, case):
    frame, accrued, exchange = case
    fake_env.instruments["G"] = FakeInstrument(
        "G", accrued_daily=accrued, exchange=exchange
    )
    bars = FrameStore({"G": frame}).get_bars("G")
    if len(frame) == 0:
        assert bars.dtype.names == tuple(BaseFundDayBarStore.FIELD_MAP)
    else:
        assert_same_bars(
            bars, reference_bars(frame, accrued=accrued, exchange=exchange)
        )


# The store over the data service.


def nav_answer(dates, **extra):
    index = pd.DatetimeIndex(pd.to_datetime(dates), name="datetime")
    frame = pd.DataFrame(
        {"unit_net_value": np.linspace(1.0, 1.1, len(index))}, index=index
    )
    for name, value in extra.items():
        frame[name] = value
    return frame


def status_answer(order_book_id, dates, **limits):
    index = pd.MultiIndex.from_product(
        [[order_book_id], pd.to_datetime(dates)], names=["order_book_id", "datetime"]
    )
    frame = pd.DataFrame(
        {"subscribe_status": "Open", "redeem_status": "Open"}, index=index
    )
    for name, value in limits.items():
        frame[name] = value
    return frame


#: What the stand-in client offers beyond the data-service contract: a plain client has none of it.
CLIENT_EXTRAS = ("get_nav_columns", "get_transaction_status_columns", "prefetch")


@pytest.fixture
def service(monkeypatch):
    """A plain data client: the contract's fund queries answered from dicts, with every request
    recorded, and nothing else."""
    answers = {"nav": {}, "status": {}}
    calls = []

    def get_nav(order_book_id, start_date, end_date):
        calls.append(("get_nav", order_book_id, start_date, end_date))
        return answers["nav"].get(order_book_id)

    def get_transaction_status(order_book_id, start_date, end_date):
        calls.append(("get_transaction_status", order_book_id, start_date, end_date))
        answer = answers["status"].get(order_book_id)
        if isinstance(answer, Exception):
            raise answer
        return answer

    monkeypatch.setattr(lumerac.fund, "get_nav", get_nav)
    monkeypatch.setattr(lumerac.fund, "get_transaction_status", get_transaction_status)
    for name in CLIENT_EXTRAS:
        monkeypatch.delattr(lumerac.fund, name)
    answers["calls"] = calls
    return answers


D = ["2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05", "2024-01-08"]


def test_net_values_are_joined_with_status_on_common_dates(service):
    service["nav"]["F1"] = nav_answer(
        D[:3], subscribe_status="junk", redeem_status="junk"
    )
    service["status"]["F1"] = status_answer("F1", D[1:4], subscribe_upper_limit=5000.0)
    frame = LumeraFundDayBarStore("unit").get_nav("F1")
    assert list(frame.index) == list(pd.to_datetime(D[1:3]))
    assert list(frame.columns) == [
        "unit_net_value",
        "subscribe_status",
        "redeem_status",
        "subscribe_upper_limit",
    ]
    assert (frame["subscribe_status"] == "Open").all()
    assert service["calls"][0] == ("get_nav", "F1", "20050104", "29991231")
    assert service["calls"][1] == (
        "get_transaction_status",
        "F1",
        "20050104",
        "29991231",
    )


def test_dates_that_do_not_meet_give_empty_bars(service, fake_env):
    fake_env.instruments["F1"] = FakeInstrument("F1")
    service["nav"]["F1"] = nav_answer(D[:2])
    service["status"]["F1"] = status_answer("F1", D[3:])
    assert len(LumeraFundDayBarStore("unit").get_bars("F1")) == 0


@pytest.mark.parametrize("refusal", ["bad request", "no operation"])
def test_without_status_the_net_values_are_used_alone(
    service, fake_env, monkeypatch, refusal
):
    fake_env.instruments["F1"] = FakeInstrument("F1")
    service["nav"]["F1"] = nav_answer(D)
    if refusal == "bad request":
        service["status"]["F1"] = BadRequest("not for this fund")
    else:
        monkeypatch.delattr(lumerac.fund, "get_transaction_status")
    store = LumeraFundDayBarStore("unit")
    bars = store.get_bars("F1")
    assert len(bars) == 5 and "subscribe_status" not in bars.dtype.names
    assert np.isnan(bars["subscribe_upper_limit"]).all()
    assert store.get_date_range("F1") == (20240102000000, 20240108000000)


def test_date_range_and_status_fetched_once(service, fake_env):
    fake_env.instruments["F1"] = FakeInstrument("F1")
    service["nav"]["F1"] = nav_answer(D)
    service["status"]["F1"] = status_answer("F1", D[1:])
    store = LumeraFundDayBarStore("unit", investor="retail")
    assert store.get_date_range("F1") == (20240103000000, 20240108000000)
    assert len(store.get_bars("F1")) == 4
    kinds = [call[0] for call in service["calls"]]
    assert kinds == ["get_nav", "get_transaction_status", "get_nav"]


@pytest.mark.parametrize(
    "nav, status, message",
    [
        (None, None, "基金标的F1 在lumera.fund.get_nav无数据"),
        ("empty", None, "基金标的F1 在lumera.fund.get_nav无数据"),
        ("rows", None, "基金标的F1 在lumera.fund.get_transaction_status数据"),
        ("rows", "empty", "基金标的F1 在lumera.fund.get_transaction_status数据"),
    ],
)
def test_missing_data_is_an_error_and_not_memoised(
    service, fake_env, nav, status, message
):
    fake_env.instruments["F1"] = FakeInstrument("F1")
    service["nav"]["F1"] = {"empty": nav_answer([]), "rows": nav_answer(D)}.get(nav)
    service["status"]["F1"] = {"empty": status_answer("F1", [])}.get(status)
    store = LumeraFundDayBarStore("unit")
    for _ in range(2):
        with pytest.raises(ValueError, match=re.escape(message)):
            store.get_bars("F1")
    service["nav"]["F1"] = nav_answer(D)
    service["status"]["F1"] = status_answer("F1", D)
    assert len(store.get_bars("F1")) == 5


@pytest.mark.parametrize(
    "fund_nav_type, investor, error, message",
    [
        (
            "unit",
            "Retail",
            ValueError,
            "investor(投资者身份)可选为institution(机构)/retail(个人)，当前为Retail",
        ),
        ("weekly", "nobody", KeyError, "mod fund 参数fund_nav_type输入错误(weekly)"),
    ],
)
def test_store_settings_are_validated(fund_nav_type, investor, error, message):
    with pytest.raises(error, match=re.escape(message)):
        LumeraFundDayBarStore(fund_nav_type, investor)


def test_a_failed_fund_leaves_the_others_served(fake_env):
    bad = make_frame(3)
    bad["redeem_status"] = ["Open", "暂停赎回", "Open"]
    fake_env.instruments.update(
        {"BAD": FakeInstrument("BAD"), "OK": FakeInstrument("OK")}
    )
    store = FrameStore({"BAD": bad, "OK": make_frame(3)})
    for _ in range(2):
        with pytest.raises(ValueError, match="fund BAD"):
            store.get_bars("BAD")
        assert len(store.get_bars("OK")) == 3
    assert store.calls == ["BAD", "OK", "BAD"]


def shuffled_status(order_book_id, dates, order):
    frame = status_answer(order_book_id, dates)
    frame["subscribe_status"] = ["Open", "Suspended", "Close", "Limited"][: len(dates)]
    frame["redeem_status"] = ["Open", "Suspended", "Close", "Open"][: len(dates)]
    return frame.iloc[order]


@pytest.mark.parametrize(
    "order",
    [
        [0, 1, 2, 3],  # as the service usually answers: by date
        [3, 1, 0, 2],  # any other order: the same rows join the same days
    ],
)
def test_status_rows_in_any_order_join_their_days(service, fake_env, order):
    fake_env.instruments["F1"] = FakeInstrument("F1")
    service["nav"]["F1"] = nav_answer(D)
    service["status"]["F1"] = shuffled_status("F1", D[:4], order)
    bars = LumeraFundDayBarStore("unit").get_bars("F1")
    assert bars["subscribe_status"].tolist() == [
        b"Open",
        b"Suspended",
        b"Close",
        b"Limited",
    ]
    assert bars["suspended"].tolist() == [False, True, True, False]
    assert len(bars) == 4  # the fifth net-value day is after the last status row


def test_a_status_day_given_twice_is_an_error(service, fake_env):
    fake_env.instruments["F1"] = FakeInstrument("F1")
    service["nav"]["F1"] = nav_answer(D)
    service["status"]["F1"] = status_answer("F1", [D[0], D[2], D[1], D[2]])
    message = "fund F1: its trading status has more than one row for 2024-01-04"
    with pytest.raises(ValueError, match=re.escape(message)):
        LumeraFundDayBarStore("unit").get_bars("F1")


def test_a_store_with_its_own_frame_or_rules_over_the_data_service(service, fake_env):
    """A derived store's own net-value frame is what its bars are built from, and its own callable
    rules are evaluated on that frame."""

    class Doubled(LumeraFundDayBarStore):
        FIELD_MAP = {
            **BaseFundDayBarStore.FIELD_MAP,
            "volume": ("<f8", lambda frame: frame["unit_net_value"] * 1000),
        }

        def get_nav(self, order_book_id):
            frame = super().get_nav(order_book_id)
            frame["unit_net_value"] = frame["unit_net_value"] * 2
            return frame

    fake_env.instruments["F1"] = FakeInstrument("F1")
    service["nav"]["F1"] = nav_answer(D)
    service["status"]["F1"] = status_answer("F1", D)
    plain = LumeraFundDayBarStore("unit").get_bars("F1")
    doubled = Doubled("unit").get_bars("F1")
    np.testing.assert_array_equal(doubled["close"], plain["close"] * 2)
    np.testing.assert_array_equal(doubled["volume"], plain["close"] * 2000)
    assert doubled.dtype == plain.dtype


def test_status_rows_without_a_date_leave_no_day(service, fake_env):
    fake_env.instruments["F1"] = FakeInstrument("F1")
    service["nav"]["F1"] = nav_answer(D)
    service["status"]["F1"] = status_answer("F1", [None, None])
    assert len(LumeraFundDayBarStore("unit").get_bars("F1")) == 0
