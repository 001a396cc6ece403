"""The synthetic universe: deterministic, labelled synthetic, and internally consistent."""

from __future__ import annotations

import duckdb
import lumerac
import numpy as np
import pandas as pd
import pytest
from lumerac import _session, fund
from lumerac.__main__ import main
from lumerac._checks import Where, normalise
from lumerac.demo import build_demo_store, trading_days

from .frames import DEMO_ARGS

KEY_TABLES = {
    "instruments": "order_book_id",
    "nav": "order_book_id, datetime",
    "transaction_status": "order_book_id, datetime",
    "dividend": "order_book_id, ex_dividend_date",
    "split": "order_book_id, ex_dividend_date",
    "trading_dates": "date",
    "fee_schedule": "order_book_id, side, lower_bound",
}


def read_tables(path, funds: int | None = None) -> dict[str, pd.DataFrame]:
    con = duckdb.connect(str(path), read_only=True)
    try:
        out = {}
        for table, order in KEY_TABLES.items():
            where = (
                ""
                if funds is None or table == "trading_dates"
                else f"WHERE order_book_id <= '9{funds:05d}'"
            )
            out[table] = con.execute(
                f"SELECT * FROM {table} {where} ORDER BY {order}"
            ).df()
        return out
    finally:
        con.close()


@pytest.fixture
def demo(demo_path):
    lumerac.init(demo_path)
    return demo_path


@pytest.fixture(scope="module")
def navs(demo_path) -> dict[str, pd.DataFrame]:
    lumerac.init(demo_path)
    try:
        return {
            oid: fund.get_nav(oid) for oid in fund.all_instruments()["order_book_id"]
        }
    finally:
        lumerac.reset()


def test_same_arguments_give_the_same_tables(tmp_path, demo_path):
    again = tmp_path / "again.duckdb"
    build_demo_store(again, **DEMO_ARGS)
    first, second = read_tables(demo_path), read_tables(again)
    for table in KEY_TABLES:
        pd.testing.assert_frame_equal(first[table], second[table], check_exact=True)
    other = tmp_path / "other.duckdb"
    build_demo_store(other, **{**DEMO_ARGS, "funds": 12, "seed": 8})
    assert not read_tables(other)["nav"].equals(read_tables(demo_path, funds=12)["nav"])


def test_a_smaller_universe_is_the_start_of_a_larger_one(tmp_path, demo_path):
    small = tmp_path / "small.duckdb"
    build_demo_store(small, **{**DEMO_ARGS, "funds": 12})
    first, part = read_tables(small), read_tables(demo_path, funds=12)
    for table in KEY_TABLES:
        pd.testing.assert_frame_equal(first[table], part[table], check_exact=True)


def test_labelled_synthetic(demo):
    con = _session.open_store(
        demo
    )  # the client has it open: join it as the client does
    try:
        meta = dict(con.execute("SELECT key, value FROM meta").fetchall())
    finally:
        con.close()
    assert meta["synthetic"] == "true" and "synthetic" in meta["description"]
    table = fund.all_instruments()
    assert len(table) == DEMO_ARGS["funds"]
    assert table["order_book_id"].str.fullmatch(r"9\d{5}").all()
    assert table["symbol"].str.startswith("合成").all()
    assert set(table["fund_type"]) == {"Equity", "Bond", "Index", "QDII", "MoneyMarket"}


def test_calendar_is_weekdays_without_fixed_holidays(demo):
    dates = lumerac.get_trading_dates(DEMO_ARGS["start"], DEMO_ARGS["end"])
    assert (dates.day_of_week < 5).all()
    month_day = set(zip(dates.month, dates.day, strict=True))
    assert not month_day & {(1, 1), (5, 1), (5, 2), (5, 3), (10, 1), (10, 7)}
    assert len(dates) == len(trading_days(DEMO_ARGS["start"], DEMO_ARGS["end"])) > 480


def test_instrument_mix(demo):
    table = fund.all_instruments()
    listed = table[table["exchange"] != ""]
    assert set(listed["exchange"]) <= {"XSHG", "XSHE"} and len(listed) == 2
    assert (listed["round_lot"] == 100.0).all()
    assert (table.loc[table["exchange"] == "", "round_lot"] == 1.0).all()
    mmf = table["fund_type"] == "MoneyMarket"
    assert table["accrued_daily"].tolist() == mmf.tolist()
    assert set(table.loc[mmf, "accrued_type"]) == {"daily"}
    delisted = table.dropna(subset=["de_listed_date"])
    assert len(delisted) >= 1
    for _, row in delisted.iterrows():
        assert fund.get_nav(row["order_book_id"]).index[-1] < row["de_listed_date"]


def test_every_tenth_fund_has_a_fee_schedule_that_an_import_accepts(demo):
    table = fund.all_instruments()
    with_own = {  # fund k has the id "9" + k in five digits
        oid
        for oid, kind in zip(table["order_book_id"], table["fund_type"], strict=True)
        if int(oid[1:]) % 10 == 0 and kind != "MoneyMarket"
    }
    assert with_own  # the 40 funds hold some
    con = _session.open_store(demo)
    try:
        rows = con.execute(
            "SELECT * FROM fee_schedule ORDER BY order_book_id, side DESC, lower_bound"
        ).df()
    finally:
        con.close()
    assert set(rows["order_book_id"]) == with_own
    checked = normalise("fee_schedule", rows, Where("fee_schedule"))
    assert len(checked) == len(rows)
    kinds = dict(zip(table["order_book_id"], table["fund_type"], strict=True))
    for oid in with_own:
        first_rate = fund.get_fee_schedule(oid)["rate"].iloc[0]
        assert first_rate == (0.006 if kinds[oid] == "Bond" else 0.012)


def test_money_market_yield_matches_daily_profit(demo, navs):
    ids = fund.all_instruments().query("fund_type == 'MoneyMarket'")["order_book_id"]
    checked = 0
    for oid in ids:
        nav = navs[oid]
        assert (nav[["unit_net_value", "acc_net_value"]] == 1.0).all().all()
        assert (nav["daily_profit"] > 0).all() and nav["weekly_yield"].notna().all()
        growth = np.log1p(nav["daily_profit"].to_numpy() / 10_000)
        total = pd.Series(np.cumsum(growth), index=nav.index)
        # Where the day a week earlier is a trading day too, the rows between cover exactly
        # the last 7 calendar days, rolled-in weekend and holiday income included.
        week_ago = nav.index - pd.Timedelta(days=7)
        usable = week_ago.isin(nav.index)
        gained = total[usable].to_numpy() - total[week_ago[usable]].to_numpy()
        expected = 100 * np.expm1(gained * 365 / 7)
        np.testing.assert_allclose(nav["weekly_yield"][usable], expected, atol=2e-3)
        checked += usable.sum()
    assert checked > 300


def test_dividends_drop_the_unit_nav_and_feed_the_other_values(demo, navs):
    div = fund.get_dividend(fund.all_instruments()["order_book_id"])
    assert div is not None and len(div) > 20
    shares, misses = [], []
    for (oid, ex), row in div.iterrows():
        nav = navs[oid]
        at = nav.index.get_loc(ex)
        prev, cur = nav.iloc[at - 1], nav.iloc[at]
        cash = row["dividend_before_tax"]
        assert (
            row["book_closure_date"] == nav.index[at - 1] and row["payable_date"] > ex
        )
        # acc = unit + cash paid so far; adjusted reinvests the cash at the ex-date NAV.
        assert (cur.acc_net_value - cur.unit_net_value) - (
            prev.acc_net_value - prev.unit_net_value
        ) == pytest.approx(cash, abs=2e-4)
        assert cur.adjusted_net_value / prev.adjusted_net_value == pytest.approx(
            (cur.unit_net_value + cash) / prev.unit_net_value, rel=1e-5
        )
        shares.append(cash / prev.unit_net_value)
        misses.append(
            (prev.unit_net_value - cur.unit_net_value - cash) / prev.unit_net_value
        )
    # The unit NAV falls by the cash, up to the market move of one day.
    assert np.median(shares) > 0.004
    assert abs(np.median(misses)) < 0.002


def test_splits_divide_the_unit_nav(demo, navs):
    splits = [(oid, fund.get_split(oid)) for oid in navs]
    splits = [(oid, s) for oid, s in splits if s is not None]
    assert splits
    for oid, split in splits:
        nav = navs[oid]
        for ex, ratio in split["split_ratio"].items():
            at = nav.index.get_loc(ex)
            prev, cur = nav.iloc[at - 1], nav.iloc[at]
            assert ratio in (2.0, 1.5, 1.25, 0.5)
            assert abs(cur.unit_net_value / prev.unit_net_value - 1) > 0.15
            assert cur.unit_net_value * ratio / prev.unit_net_value == pytest.approx(
                1, abs=0.1
            )
            assert cur.adjusted_net_value / prev.adjusted_net_value == pytest.approx(
                1, abs=0.1
            )


def test_status_rows_follow_the_nav_rows(demo, navs):
    words = {"Open", "Suspended", "Limited", "Close"}
    seen = set()
    for oid, nav in navs.items():
        status = fund.get_transaction_status(oid)
        days = status.index.get_level_values("datetime")
        assert days.equals(nav.index)
        assert set(status["subscribe_status"]) | set(status["redeem_status"]) <= words
        limited = (status["subscribe_status"] == "Limited").to_numpy()
        assert (
            status["subscribe_upper_limit"].notna().to_numpy().tolist()
            == limited.tolist()
        )
        assert status["subscribe_upper_limit"].dropna().isin([1e4, 1e5, 1e6]).all()
        closed = (status["subscribe_status"] == "Close").to_numpy()
        if closed.any():  # a closed period only right after launch
            assert closed[: closed.sum()].all()
        seen |= set(
            zip(status["subscribe_status"], status["redeem_status"], strict=True)
        )
        assert status["subscribe_lower_limit"].nunique(dropna=False) == 1
    assert {
        ("Open", "Open"),
        ("Limited", "Open"),
        ("Suspended", "Suspended"),
        ("Close", "Close"),
    } <= seen


def test_command_line(tmp_path, capsys):
    path = tmp_path / "cli.duckdb"
    args = [
        "demo-store",
        "--store",
        str(path),
        "--funds",
        "3",
        "--start",
        "2024-01-01",
        "--end",
        "20240331",
    ]
    assert main(args) == 0
    out = capsys.readouterr().out
    assert out.startswith(
        f"wrote {path} (3 synthetic funds, 2024-01-01 to 2024-03-31, seed 7): instruments 3, nav "
    )
    assert main(["info", "--store", str(path)]) == 0
    out = capsys.readouterr().out
    assert "synthetic: true" in out and "instruments: 3 rows" in out
    notes = tmp_path / "notes.txt"
    notes.write_text("keep me")
    assert main(["demo-store", "--store", str(notes)]) == 1
    assert "will not overwrite" in capsys.readouterr().err
    assert notes.read_text() == "keep me"


@pytest.mark.parametrize(
    "start", ["01-02-2024", "2024/01/02", "2024-1-2", "2024-W01", "20240230"]
)
def test_command_line_dates_are_only_the_two_forms(tmp_path, capsys, start):
    path = tmp_path / "cli.duckdb"
    with pytest.raises(SystemExit) as stop:
        main(["demo-store", "--store", str(path), "--funds", "1", "--start", start])
    assert stop.value.code == 1
    assert capsys.readouterr().err == (
        f"error: argument --start: not a date (YYYY-MM-DD or YYYYMMDD): {start!r}\n"
    )
    assert not path.exists()


def test_funds_move_with_their_market(demo, navs):
    """Equity funds follow the index funds' market, bond funds their own; money-market funds
    neither (their unit value is 1)."""
    kinds = dict(
        fund.all_instruments()[["order_book_id", "fund_type"]].itertuples(index=False)
    )
    returns = pd.DataFrame(
        {oid: nav["adjusted_net_value"] for oid, nav in navs.items()}
    ).pct_change(fill_method=None)
    corr = returns.corr(min_periods=120)
    index = "900003"
    assert kinds[index] == "Index"
    by_kind = {
        kind: corr.loc[[f for f in corr if kinds[f] == kind], index].dropna()
        for kind in ("Equity", "Index", "Bond")
    }
    assert by_kind["Equity"].between(0.6, 0.9).all()
    assert by_kind["Index"].drop(index).between(0.9, 1.0).all()
    assert by_kind["Bond"].between(-0.2, 0.5).all()
    bonds = [f for f in corr if kinds[f] == "Bond"]
    pairs = corr.loc[bonds, bonds].to_numpy()[np.triu_indices(len(bonds), 1)]
    assert np.nanmean(pairs) > 0.5  # one bond market
