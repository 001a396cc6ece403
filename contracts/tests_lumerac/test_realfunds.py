"""Importing the real public fund data: rules checked on a small folder of the same format,
then on a few funds of the real files (skipped when the folder beside the repository is absent)."""

from __future__ import annotations

import re
import warnings
from pathlib import Path

import lumerac
import numpy as np
import pandas as pd
import pytest
from lumerac import _session, fund
from lumerac.__main__ import main
from lumerac.realfunds import import_realfunds, type_of_name
from lumerac.share.errors import BadRequest
from lumerac.store import DataWarning

from .frames import REALFUNDS

SMALL = {
    "nav_daily.csv": """source,fund_code,date,unit_nav,acc_nav,daily_growth_pct
A,000011,2020-01-02,1.0000,1.0000,
A,000011,2020-01-03,1.0100,1.0100,1.00
A,000011,2020-01-06,0.9900,1.0200,0.99
A,000011,2020-01-07,1.0000,1.0300,
B,000011,2020-01-10,1.0500,1.0800,2.00
""",
    "mmf_daily.csv": """source,fund_code,date,daily_profit_per_10k,yield_7d_pct
M,000022,2020-01-03,1.0,3.001
M,000022,2020-01-04,1.1,3.002
M,000022,2020-01-05,1.2,3.003
M,000022,2020-01-06,1.3,3.004
M,000022,2020-01-07,1.4,3.005
""",
    "fund_status_daily.csv": """source,fund_code,date,subscribe_status,redeem_status
A,000011,2020-01-02,封闭期,封闭期
A,000011,2020-01-03,限制大额申购,暂停赎回
A,000011,2020-01-06,开放申购,开放赎回
""",
    "dividends.csv": """fund_code,ex_date,cash_per_unit,record_date,pay_date,raw_text,source
000011,2020-01-06,0.0300,,,,A
000011,2020-01-06,0.03,,,,C
""",
    "splits.csv": """fund_code,date,split_ratio,raw_text,source
000033,2020-01-07,2.0,,C
""",
}


@pytest.fixture
def small_folder(tmp_path: Path) -> Path:
    folder = tmp_path / "realfunds"
    folder.mkdir()
    for name, text in SMALL.items():
        (folder / name).write_text(text, encoding="utf-8")
    return folder


def test_small_folder_tables(tmp_path, small_folder):
    store = tmp_path / "real.duckdb"
    import_realfunds(small_folder, store)
    lumerac.init(store)
    nav = fund.get_nav("000011")
    assert nav["unit_net_value"].tolist() == [1.0, 1.01, 0.99, 1.0, 1.05]
    # Published growth where there is one; the unit ratio where it is empty or a new source starts.
    steps = [1.0, 1.01, 1.0099, 1.0 / 0.99, 1.05 / 1.0]
    np.testing.assert_allclose(nav["adjusted_net_value"], np.cumprod(steps), rtol=1e-12)
    assert nav["daily_profit"].isna().all()

    mmf = fund.get_nav("000022")
    assert mmf.index.strftime("%m-%d").tolist() == ["01-03", "01-06", "01-07"]
    weekend = (1 + 1.1e-4) * (1 + 1.2e-4) * (1 + 1.3e-4) - 1
    np.testing.assert_allclose(
        mmf["daily_profit"], [1.0, 1e4 * weekend, 1.4], rtol=1e-12
    )
    assert mmf["weekly_yield"].tolist() == [3.001, 3.004, 3.005]
    assert (mmf["unit_net_value"] == 1.0).all() and mmf[
        "adjusted_net_value"
    ].isna().all()

    status = fund.get_transaction_status("000011")
    assert status["subscribe_status"].tolist() == ["Close", "Limited", "Open"]
    assert status["redeem_status"].tolist() == ["Close", "Suspended", "Open"]
    assert (
        status[["subscribe_upper_limit", "subscribe_lower_limit", "redeem_lower_limit"]]
        .isna()
        .all()
        .all()
    )
    with pytest.raises(BadRequest):
        fund.get_transaction_status("000022")

    div = fund.get_dividend(["000011"])
    assert len(div) == 1 and div["dividend_before_tax"].tolist() == [
        0.03
    ]  # first of a repeated row
    assert div["book_closure_date"].tolist() == [
        pd.Timestamp("2020-01-03")
    ]  # trading day before
    assert div["payable_date"].tolist() == [pd.Timestamp("2020-01-06")]

    records = {
        r.order_book_id: r for r in fund.instruments(["000011", "000022", "000033"])
    }
    assert (
        records["000022"].accrued_daily and records["000022"].fund_type == "MoneyMarket"
    )
    assert (
        records["000011"].fund_type == "Unknown"
        and records["000011"].symbol == "000011"
    )
    assert records["000011"].listed_date.isoformat() == "2020-01-02T00:00:00"
    assert records["000033"].listed_date is None  # only a split is known of it
    assert fund.get_split("000033")["split_ratio"].tolist() == [2.0]
    # The exchange's trading days over the span of the data, not the days that have a net value.
    assert lumerac.get_trading_dates("2020-01-01", "2020-01-31").strftime(
        "%d"
    ).tolist() == [
        "02",
        "03",
        "06",
        "07",
        "08",
        "09",
        "10",
    ]


def test_net_values_on_weekends_and_holidays_do_not_make_trading_days(
    tmp_path, small_folder
):
    nav = small_folder / "nav_daily.csv"
    nav.write_text(
        nav.read_text(encoding="utf-8")
        + "B,000011,2020-01-11,1.0600,1.0900,\n"  # a Saturday
        + "B,000011,2020-01-24,1.0700,1.1000,\n"  # the eve of the Spring Festival: closed
        + "B,000011,2020-02-03,1.0800,1.1100,\n",
        encoding="utf-8",
    )
    import_realfunds(small_folder, tmp_path / "real.duckdb")
    lumerac.init(tmp_path / "real.duckdb")
    assert len(fund.get_nav("000011")) == 8  # the rows stay
    days = (
        lumerac.get_trading_dates("2020-01-10", "2020-02-03").strftime("%m-%d").tolist()
    )
    assert days == ["01-10", "01-13", "01-14", "01-15", "01-16", "01-17", "01-20", "01-21",
                    "01-22", "01-23", "02-03"]  # fmt: skip


# Two funds of four-decimal values: 000044 pays a cash dividend of 0.05 on 2020-01-07 that no
# file records; 000055 converts each unit into two on that day (its accumulated value then moves
# twice as far as its unit value).
UNRECORDED = """D,000044,2020-01-02,1.0000,1.2000,
D,000044,2020-01-03,1.0100,1.2100,1.00
D,000044,2020-01-06,1.0200,1.2200,0.99
D,000044,2020-01-07,0.9800,1.2300,0.98
D,000044,2020-01-08,0.9900,1.2400,1.02
D,000044,2020-01-09,1.0001,1.2500,1.02
D,000055,2020-01-02,2.0000,2.0000,
D,000055,2020-01-03,2.0202,2.0202,1.01
D,000055,2020-01-06,2.0406,2.0406,1.01
D,000055,2020-01-07,1.0305,2.0610,1.00
D,000055,2020-01-08,1.0408,2.0816,1.00
D,000055,2020-01-09,1.0302,2.0604,-1.02
D,000055,2020-01-10,1.0513,2.1026,2.05
"""


def test_dividends_the_files_do_not_record_are_derived_and_conversions_named(
    tmp_path, small_folder
):
    nav = small_folder / "nav_daily.csv"
    nav.write_text(nav.read_text(encoding="utf-8") + UNRECORDED, encoding="utf-8")
    store = tmp_path / "real.duckdb"
    with pytest.warns(DataWarning) as caught:
        import_realfunds(small_folder, store)
    assert [str(w.message) for w in caught] == [
        "nav_daily.csv: fund '000055': the gap between acc_nav and unit_nav moves on 4 day(s) as "
        "no cash dividend does (a unit conversion, or an error in the data), first on 2020-01-07 "
        "by +1.0305 (line 16); no dividend is derived for those days, and unit values with cash "
        "dividends do not follow the accumulated value"
    ]
    lumerac.init(store)
    div = fund.get_dividend(["000011", "000044", "000055"])
    assert div.index.tolist() == [
        ("000011", pd.Timestamp("2020-01-06")),  # on file: not derived again
        ("000044", pd.Timestamp("2020-01-07")),
    ]
    assert div["dividend_before_tax"].tolist() == [0.03, 0.05]
    assert div["book_closure_date"].iloc[1] == pd.Timestamp("2020-01-06")
    marks = _session.query(
        "SELECT order_book_id, derived FROM dividend ORDER BY order_book_id"
    )
    assert marks["derived"].tolist() == [False, True]
    # units x (unit value + dividends) = units x (first unit value + growth of the accumulated),
    # within the rounding of the published values (the last one is a unit of 0.0001 off)
    nav44 = fund.get_nav("000044")
    unit, acc = nav44["unit_net_value"], nav44["acc_net_value"]
    assert unit.iloc[-1] + 0.05 == pytest.approx(
        unit.iloc[0] + acc.iloc[-1] - acc.iloc[0], abs=2e-4
    )


@pytest.mark.parametrize(
    ("file", "old", "new", "message"),
    [
        (
            "fund_status_daily.csv",
            "开放申购",
            "限购",
            "fund_status_daily.csv line 4, column subscribe_status: unknown status '限购' (fund '000011'; known: 开放申购, 限制大额申购, 暂停申购, 封闭期)",
        ),
        (
            "nav_daily.csv",
            "2020-01-07,1.0000",
            "2020-01-32,1.0000",
            "nav_daily.csv line 5, column date: '2020-01-32' is not a date (YYYY-MM-DD) (fund '000011')",
        ),
        (
            "mmf_daily.csv",
            "1.2,3.003",
            "1.2x,3.003",
            "mmf_daily.csv line 4, column daily_profit_per_10k: '1.2x' is not a number (fund '000022')",
        ),
        # a fund and day given twice with other values (the same values twice are one row)
        (
            "nav_daily.csv",
            "A,000011,2020-01-03,1.0100,1.0100,1.00\n",
            "A,000011,2020-01-03,1.0100,1.0100,1.00\nC,000011,2020-01-03,1.0200,1.0100,1.00\n",
            "nav_daily.csv line 4: duplicate row for fund '000011' on 2020-01-03 with other values "
            "than nav_daily.csv line 3: unit_nav 1.02 (there 1.01)",
        ),
        (
            "dividends.csv",
            "000011,2020-01-06,0.03,,,,C\n",
            "000011,2020-01-06,0.03,,,,C\n000011,2020-01-06,0.0400,,,,D\n",
            "dividends.csv line 4: duplicate row for fund '000011' on 2020-01-06 with other values "
            "than dividends.csv line 2: cash_per_unit 0.04 (there 0.03)",
        ),
        (
            "fund_status_daily.csv",
            "A,000011,2020-01-06,开放申购,开放赎回\n",
            "A,000011,2020-01-06,开放申购,开放赎回\nB,000011,2020-01-06,暂停申购,开放赎回\n",
            "fund_status_daily.csv line 5: duplicate row for fund '000011' on 2020-01-06 with other "
            "values than fund_status_daily.csv line 4: subscribe_status 'Suspended' (there 'Open')",
        ),
    ],
)
def test_small_folder_errors_name_line_and_value(
    tmp_path, small_folder, capsys, file, old, new, message
):
    path = small_folder / file
    path.write_text(
        path.read_text(encoding="utf-8").replace(old, new), encoding="utf-8"
    )
    store = tmp_path / "real.duckdb"
    with pytest.raises(ValueError, match=re.escape(message)):
        import_realfunds(small_folder, store)
    assert main(["import-realfunds", str(small_folder), "--store", str(store)]) == 1
    assert message in capsys.readouterr().err
    assert not store.exists()


@pytest.mark.parametrize(
    ("rows", "message"),
    [
        ("000011,redeem,0,7,0.015,,\n000011,redeem,7,30,0.001,,\n", None),
        (
            "000011,redeem,0,7,0.015,,\n000011,redeem,7,,0.001,,\n",
            "fee_schedule.csv line 3, column upper_bound: '' is empty: a holding-period tier needs "
            "an end (fund '000011')",
        ),
    ],
)
def test_small_folder_fee_schedule(tmp_path, small_folder, rows, message):
    header = "order_book_id,side,lower_bound,upper_bound,rate,fixed_fee,discount\n"
    (small_folder / "fee_schedule.csv").write_text(header + rows, encoding="utf-8")
    store = tmp_path / "real.duckdb"
    if message is not None:
        with pytest.raises(ValueError, match=re.escape(message)):
            import_realfunds(small_folder, store)
        assert not store.exists()
        return
    assert import_realfunds(small_folder, store)["fee_schedule"] == 2
    lumerac.init(store)
    assert fund.get_fee_schedule("000011")["upper_bound"].tolist() == [7.0, 30.0]
    assert fund.get_fee_schedule("000022") is None


def test_small_folder_fee_schedule_of_the_funds_asked_for(tmp_path, small_folder):
    rows = "000011,redeem,0,7,0.015,,\n000022,redeem,0,7,0.01,,\n"
    header = "order_book_id,side,lower_bound,upper_bound,rate,fixed_fee,discount\n"
    (small_folder / "fee_schedule.csv").write_text(header + rows, encoding="utf-8")
    store = tmp_path / "real.duckdb"
    assert import_realfunds(small_folder, store, ["000011"])["fee_schedule"] == 1
    lumerac.init(store)
    assert fund.get_fee_schedule("000011")["rate"].tolist() == [0.015]


needs_real = pytest.mark.skipif(
    not REALFUNDS.is_dir(), reason=f"no real fund data at {REALFUNDS}"
)
FEW = ["161725", "007467", "000198", "270042", "510180"]


@pytest.fixture(scope="module")
def real_store(tmp_path_factory) -> Path:
    store = tmp_path_factory.mktemp("real") / "real.duckdb"
    import_realfunds(REALFUNDS, store, FEW)
    return store


@pytest.fixture(scope="module")
def raw_nav() -> pd.DataFrame:
    return pd.read_csv(
        REALFUNDS / "nav_daily.csv", dtype={"fund_code": str}, parse_dates=["date"]
    )


@needs_real
def test_real_ordinary_funds(real_store, raw_nav):
    lumerac.init(real_store)
    assert sorted(fund.all_instruments()["order_book_id"]) == sorted(FEW)
    # Two sources of one fund are both kept.
    nav = fund.get_nav("161725")
    raw = raw_nav[raw_nav["fund_code"] == "161725"]
    assert raw["source"].nunique() == 2 and len(nav) == len(raw)
    assert nav.index.is_unique and nav.index.is_monotonic_increasing
    # The adjusted NAV moves by the published growth, the dividend days included.
    nav = fund.get_nav("007467")
    raw = raw_nav[raw_nav["fund_code"] == "007467"].set_index("date")
    ratio = (nav["adjusted_net_value"] / nav["adjusted_net_value"].shift()).iloc[1:]
    growth = raw["daily_growth_pct"].reindex(ratio.index)
    with_growth = growth.notna()
    assert with_growth.mean() > 0.95
    np.testing.assert_allclose(
        ratio[with_growth], 1 + growth[with_growth] / 100, rtol=1e-12
    )
    assert (nav["unit_net_value"].to_numpy() == raw["unit_nav"].to_numpy()).all()
    assert (nav["acc_net_value"].to_numpy() == raw["acc_nav"].to_numpy()).all()


@needs_real
def test_real_money_market_fund(real_store):
    lumerac.init(real_store)
    raw = pd.read_csv(
        REALFUNDS / "mmf_daily.csv", dtype={"fund_code": str}, parse_dates=["date"]
    )
    raw = raw[raw["fund_code"] == "000198"].set_index("date")
    nav = fund.get_nav("000198")
    assert (nav.index.day_of_week < 5).all()
    assert (nav["unit_net_value"] == 1.0).all()
    np.testing.assert_array_equal(
        nav["weekly_yield"], raw.loc[nav.index, "yield_7d_pct"]
    )
    # Monday 2013-07-08 carries the income of the weekend before it.
    days = pd.date_range("2013-07-06", "2013-07-08")
    expected = 1e4 * (np.prod(1 + raw.loc[days, "daily_profit_per_10k"] / 1e4) - 1)
    assert nav.loc["2013-07-08", "daily_profit"] == pytest.approx(expected, rel=1e-12)
    # No income is lost: the first window's calendar days all land on some trading day.
    first_window = raw.loc[:"2014-08-29"]
    landed = np.log1p(nav.loc[:"2014-08-29", "daily_profit"] / 1e4).sum()
    assert landed == pytest.approx(
        np.log1p(first_window["daily_profit_per_10k"] / 1e4).sum(), rel=1e-9
    )


@needs_real
def test_real_status_dividends_and_splits(real_store):
    lumerac.init(real_store)
    status = fund.get_transaction_status("270042")
    pairs = set(zip(status["subscribe_status"], status["redeem_status"], strict=True))
    assert ("Suspended", "Suspended") in pairs and ("Limited", "Open") in pairs
    assert pairs <= {
        (a, b)
        for a in ["Open", "Limited", "Suspended", "Close"]
        for b in ["Open", "Suspended", "Close"]
    }
    with pytest.raises(BadRequest):
        fund.get_transaction_status("510180")
    div = fund.get_dividend(FEW)
    one = div.loc[("270042", pd.Timestamp("2016-02-22"))]
    assert one["dividend_before_tax"] == 0.26 and one["payable_date"] == pd.Timestamp(
        "2016-02-22"
    )
    assert one["book_closure_date"] == pd.Timestamp("2016-02-19")
    split = fund.get_split("510180")
    assert {10.0, 0.25} <= set(split["split_ratio"])
    record = fund.instruments("510180")[0]
    assert record.listed_date is None and record.fund_type == "Unknown"
    assert fund.instruments("000198")[0].accrued_daily is True


@needs_real
def test_real_dividends_on_no_file_are_derived_or_named(tmp_path):
    store = tmp_path / "all.duckdb"
    with pytest.warns(DataWarning) as named:
        import_realfunds(REALFUNDS, store)
    funds = [re.search(r"fund '(\d+)'", str(w.message))[1] for w in named]  # type: ignore[index]
    assert funds == ["160127", "165520", "167301", "502020", "519606"]
    lumerac.init(store)
    derived = _session.query(
        "SELECT order_book_id FROM dividend WHERE derived ORDER BY order_book_id"
    )["order_book_id"]
    assert len(derived) == 57 and len(set(derived)) == 27
    assert not set(derived) & {"007467", "008163", "000001"}  # all theirs are on file


@pytest.mark.parametrize(
    ("funds", "message"),
    [
        ("UNKNOWN", "unknown fund code 'UNKNOWN': in none of the files of {dir}"),
        (
            "000011,NOPE,000099",
            "unknown fund codes '000099', 'NOPE': in none of the files of {dir}",
        ),
        (",", "no fund code given (--funds takes codes separated by commas)"),
    ],
)
def test_funds_asked_for_must_be_in_the_data(
    tmp_path, small_folder, capsys, funds, message
):
    store = tmp_path / "real.duckdb"

    def import_funds(codes):
        return main(
            [
                "import-realfunds",
                str(small_folder),
                "--store",
                str(store),
                "--funds",
                codes,
            ]
        )

    assert import_funds(funds) == 1
    assert (
        capsys.readouterr().err == "error: " + message.format(dir=small_folder) + "\n"
    )
    assert not store.exists()
    assert import_funds("000033") == 1
    assert (
        "no NAV rows" in capsys.readouterr().err
    )  # known, but with only a split: nothing to trade
    assert import_funds("000011") == 0


# --- fund types, listing dates, and where a bad row is -----------------------------------------


@pytest.mark.parametrize(
    ("name", "fund_type"),
    [
        ("广发纳斯达克100指数(QDII)", "QDII"),  # a foreign index: QDII before index
        ("华夏全球股票(qdii)", "QDII"),  # letters in any case
        ("易方达标普500", "QDII"),
        ("天弘余额宝货币", "MoneyMarket"),
        ("博时现金收益A", "MoneyMarket"),
        ("易方达纯债债券A", "Bond"),
        ("招商产业债券指数", "Bond"),  # a bond index fund settles as a bond fund
        ("招商中证白酒指数(LOF)", "Index"),
        ("华夏沪深300ETF联接A", "Index"),
        ("兴全合润混合", "Mixed"),
        ("富国天惠精选成长", "Equity"),
        ("中欧医疗健康A", None),  # no word of a rule
        ("", None),
    ],
)
def test_type_of_name(name, fund_type):
    assert type_of_name(name) == fund_type


def _store_types(store: Path) -> dict[str, tuple[str, str]]:
    lumerac.init(store)
    ids = list(fund.all_instruments()["order_book_id"])
    return {
        r.order_book_id: (r.fund_type, r.listed_date.date().isoformat())
        for r in fund.instruments(ids)
        if r.listed_date is not None
    }


def test_types_from_the_files_names_and_overrides(tmp_path, small_folder, capsys):
    (small_folder / "nav_daily.csv").write_text(
        SMALL["nav_daily.csv"] + "A,000044,2020-01-03,1.0000,1.0000,\n",
        encoding="utf-8",
    )
    (small_folder / "funds.csv").write_text(
        "fund_code,name,listed_date\n"
        "000011,某某纯债债券,2019-05-06\n"
        "000044,某某全球精选(QDII),\n",
        encoding="utf-8",
    )
    types = tmp_path / "types.csv"
    types.write_text("order_book_id,type\n000044,equity\n", encoding="utf-8")
    store = tmp_path / "real.duckdb"
    assert main(["import-realfunds", str(small_folder), "--store", str(store)]) == 0
    assert capsys.readouterr().out.splitlines()[0] == (
        "fund types: 1 Bond, 1 MoneyMarket, 1 QDII, 1 Unknown (1 by money-market series, "
        "2 by name, 1 by no rule); listing dates: 1 from funds.csv, 2 from the first row, "
        "1 unknown (no net value)"
    )
    assert _store_types(store) == {
        "000011": ("Bond", "2019-05-06"),  # the listing date funds.csv gives
        "000022": ("MoneyMarket", "2020-01-03"),
        "000044": ("QDII", "2020-01-03"),  # funds.csv gives none: the first row
    }
    assert fund.instruments(["000011"])[0].symbol == "某某纯债债券"
    argv = ["import-realfunds", str(small_folder), "--store", str(store)]
    assert main([*argv, "--types", str(types)]) == 0
    assert "2 by name" not in capsys.readouterr().out
    assert _store_types(store)["000044"] == ("Equity", "2020-01-03")


@pytest.mark.parametrize(
    ("rows", "message"),
    [
        (
            "000099,Bond\n",
            "types.csv line 2: unknown fund '000099' (in none of the files)",
        ),
        (
            "000011,Bond\n000011,QDII\n",
            "types.csv line 3: fund '000011' is given twice (first at types.csv line 2)",
        ),
        (
            "\n000011,Shares\n",  # a blank line still counts
            "types.csv line 3: unknown type 'Shares' for fund '000011' (known: MoneyMarket, "
            "Bond, Equity, Mixed, Index, QDII, Unknown)",
        ),
        (
            "000022,Bond\n",
            "types.csv line 2: fund '000022' has a money-market series in mmf_daily.csv "
            "(priced by its daily profit): its type is MoneyMarket, not 'Bond'",
        ),
    ],
)
def test_type_override_file_errors(tmp_path, small_folder, rows, message):
    types = tmp_path / "types.csv"
    types.write_text("order_book_id,type\n" + rows, encoding="utf-8")
    store = tmp_path / "real.duckdb"
    with pytest.raises(ValueError, match=re.escape(message)):
        import_realfunds(small_folder, store, types=types)
    assert not store.exists()


@pytest.mark.parametrize("newline", ["\n", "\r\n", "\r"])
@pytest.mark.parametrize(
    ("file", "old", "new", "message"),
    [
        (
            "nav_daily.csv",
            "A,000011,2020-01-06,0.9900,",
            "A,000011,2020-01-06,0,",
            "nav_daily.csv line 4, column unit_net_value: 0.0 is not above 0 (fund '000011')",
        ),
        (
            "mmf_daily.csv",
            "M,000022,2020-01-06,1.3,3.004",
            "M,000022,2020-01-06,1.3,inf",
            "mmf_daily.csv line 5, column yield_7d_pct: 'inf' is not a number (fund '000022')",
        ),
        (
            "splits.csv",
            "000033,2020-01-07,2.0",
            "000033,2020-01-07,-2.0",
            "splits.csv line 2, column split_ratio: -2.0 is not above 0 (fund '000033')",
        ),
        (
            "dividends.csv",
            "000011,2020-01-06,0.03,,,,C\n",
            "000011,2020-01-06,0.03,,,,C\n000011,2020-01-07,20000,,,,D\n",
            "dividends.csv line 4, column dividend_before_tax: 20000.0 is not below 10000 "
            "(fund '000011')",
        ),
        (  # a dividend derived from the net values is named by its row of nav_daily.csv
            "nav_daily.csv",
            "B,000011,2020-01-10,1.0500,1.0800,2.00",
            "A,000011,2020-01-20,30000,30000.03,\nA,000011,2020-01-21,30000,45000.03,",
            "nav_daily.csv line 7, column dividend_before_tax: 15000.0 is not below 10000 "
            "(fund '000011')",
        ),
    ],
)
def test_errors_name_the_file_and_its_line(
    tmp_path, small_folder, newline, file, old, new, message
):
    path = small_folder / file
    text = path.read_text(encoding="utf-8").replace(old, new)
    path.write_bytes(text.replace("\n", newline).encode("utf-8"))
    store = tmp_path / "real.duckdb"
    with pytest.raises(ValueError, match=re.escape(message)):
        import_realfunds(small_folder, store)
    assert not store.exists()


@pytest.mark.parametrize(
    ("rows", "dividends", "warned"),
    [
        # the gap widens by 0.05 on a unit value of 1.0, with no growth published: a dividend
        ("A,000011,2020-01-20,1.0000,1.0800,\n", [0.03, 0.05], None),
        # by 5,000 on a unit value of 1.0: no dividend is that large; named, not taken
        (
            "A,000011,2020-01-20,1.0000,5001.0300,\n",
            [0.03],
            "nav_daily.csv line 6: fund '000011': the gap between acc_nav and unit_nav widens "
            "by 5000.0000 on 2020-01-20, more than the unit value of the day before (1.0000); "
            "no dividend is derived (a dividend is at most what a unit is worth)",
        ),
    ],
)
def test_derived_dividends_are_bounded_by_the_unit_value(
    tmp_path, small_folder, rows, dividends, warned
):
    path = small_folder / "nav_daily.csv"
    text = path.read_text(encoding="utf-8").replace(
        "B,000011,2020-01-10,1.0500,1.0800,2.00\n", ""
    )
    path.write_text(text + rows, encoding="utf-8")
    store = tmp_path / "real.duckdb"
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", DataWarning)
        import_realfunds(small_folder, store)
    said = [str(w.message) for w in caught if issubclass(w.category, DataWarning)]
    assert said == ([] if warned is None else [warned])
    lumerac.init(store)
    assert fund.get_dividend(["000011"])["dividend_before_tax"].tolist() == dividends


@pytest.mark.parametrize(
    ("text", "message"),
    [
        (
            "fund_code,name\n000011,甲\n000011,乙\n",
            "funds.csv line 3: fund '000011' is given twice (first at funds.csv line 2)",
        ),
        (
            "fund_code,listed_date\n000011,2020-01-02\n\n000022,2020-13-01\n",
            "funds.csv line 4, column listed_date: '2020-13-01' is not a date (YYYY-MM-DD) "
            "(fund '000022')",
        ),
    ],
)
def test_fund_details_file_errors(tmp_path, small_folder, text, message):
    (small_folder / "funds.csv").write_text(text, encoding="utf-8")
    store = tmp_path / "real.duckdb"
    with pytest.raises(ValueError, match=re.escape(message)):
        import_realfunds(small_folder, store)
    assert not store.exists()
