"""Importing a folder of CSV files: a faithful round trip, and errors that name file, line, column."""

from __future__ import annotations

import datetime as dt
import re
import shutil
from pathlib import Path

import duckdb
import lumerac
import pandas as pd
import pytest
from lumerac import fund
from lumerac.__main__ import main
from lumerac.csv_import import FILES, import_csv_dir
from lumerac.share.errors import BadRequest
from lumerac.store import DataWarning

from .frames import tiny_frames


def write_csv_dir(folder: Path) -> Path:
    folder.mkdir()
    for table, frame in tiny_frames().items():
        frame.to_csv(folder / FILES[table], index=False)
    return folder


def _replace(file: str, old: str, new: str):
    def edit(folder: Path):
        path = folder / file
        text = path.read_text(encoding="utf-8")
        assert old in text
        path.write_text(text.replace(old, new, 1), encoding="utf-8")

    return edit


def _both(first, second):
    def edit(folder: Path):
        first(folder)
        second(folder)

    return edit


def _drop_column(file: str, column: str):
    def edit(folder: Path):
        path = folder / file
        frame = pd.read_csv(path, dtype=str, keep_default_na=False)
        frame.drop(columns=[column]).to_csv(path, index=False)

    return edit


def _set_cell(file: str, column: str, row: int, value: str):
    """Give `column` (added, empty, when the file lacks it) the text `value` in data row `row`."""

    def edit(folder: Path):
        path = folder / file
        frame = pd.read_csv(path, dtype=str, keep_default_na=False)
        if column not in frame.columns:
            frame[column] = ""
        frame.loc[row, column] = value
        frame.to_csv(path, index=False)

    return edit


def _write_bytes(file: str, data: bytes):
    def edit(folder: Path):
        (folder / file).write_bytes(data)

    return edit


def _remove(file: str):
    def edit(folder: Path):
        (folder / file).unlink()

    return edit


BAD_FILES = [
    # (edit of the written folder, exception, exact message; {dir} is the folder)
    (
        _replace("nav.csv", "unit_net_value,", "unit_nav,"),
        ValueError,
        "nav.csv: unknown column 'unit_nav'",
    ),
    (
        _drop_column("dividend.csv", "payable_date"),
        ValueError,
        "dividend.csv: missing column 'payable_date'",
    ),
    # A header that lost a name no longer shifts the cells under other names.
    (
        _replace("dividend.csv", ",payable_date", ""),
        ValueError,
        "dividend.csv line 2: 5 fields, but the header names 4",
    ),
    # A short row used to load its missing net value as an empty cell.
    (
        _replace("nav.csv", "000002,2020-01-03,1.01,2.02,,", "000002,2020-01-03"),
        ValueError,
        "nav.csv line 6: 2 fields, but the header names 6",
    ),
    (
        _replace(
            "nav.csv", "000001,2020-01-02,1.1,1.2,,", "000001,2020-01-02,1.1,1.2,,,"
        ),
        ValueError,
        "nav.csv line 2: 7 fields, but the header names 6",
    ),
    (  # the same in a file with quoted cells
        _replace(
            "instruments.csv",
            "000003,Cash,MoneyMarket,2018-01-02,True,daily",
            '"000003",Cash',
        ),
        ValueError,
        "instruments.csv line 4: 2 fields, but the header names 6",
    ),
    # A quoted cell over two lines: the next row's line number still counts both.
    (
        _both(
            _replace("instruments.csv", "000001,Alpha", '000001,"Al\npha"'),
            _replace(
                "instruments.csv", "000002,Beta,Bond,,False", "000002,Beta,Bond,,maybe"
            ),
        ),
        ValueError,
        "instruments.csv line 4, column accrued_daily: 'maybe' is not true or false (fund '000002')",
    ),
    (
        _replace(
            "nav.csv", "unit_net_value,acc_net_value", "unit_net_value,unit_net_value"
        ),
        ValueError,
        "nav.csv: column 'unit_net_value' is named twice in the header",
    ),
    (
        _replace("nav.csv", "000001,2020-01-03", "000001,2020-01-33"),
        ValueError,
        "nav.csv line 3, column datetime: '2020-01-33' is not a date (YYYY-MM-DD) (fund '000001')",
    ),
    (
        _replace("nav.csv", "000002,2020-01-03,1.01", "000002,2020-01-03,1.O1"),
        ValueError,
        "nav.csv line 6, column unit_net_value: '1.O1' is not a number (fund '000002')",
    ),
    # Blank lines are skipped but still counted.
    (
        _replace("nav.csv", "\n000001,2020-01-06,1.09", "\n\n\n000001,2020-01-06,x"),
        ValueError,
        "nav.csv line 6, column unit_net_value: 'x' is not a number (fund '000001')",
    ),
    (
        _replace("transaction_status.csv", "Limited", "限制大额申购"),
        ValueError,
        "transaction_status.csv line 3, column subscribe_status: '限制大额申购' is not a status (Open, Suspended, Limited, Close) (fund '000001')",
    ),
    (
        _replace("split.csv", "000002,", "00002,"),
        ValueError,
        "split.csv line 2: fund '00002' is not in instruments",
    ),
    (
        _replace("nav.csv", "000003,2020-01-06", "000003,2020-01-02"),
        ValueError,
        "nav.csv line 10: duplicate row for order_book_id '000003', datetime 2020-01-02 (first given at nav.csv line 8)",
    ),
    (
        _write_bytes(
            "instruments.csv", "order_book_id,symbol\n000001,成长\n".encode("gbk")
        ),
        ValueError,
        "instruments.csv: not UTF-8 text",
    ),
    (
        _write_bytes("split.csv", b""),
        ValueError,
        "split.csv: the file is empty (the first line must name the columns)",
    ),
    (_remove("nav.csv"), FileNotFoundError, "nav.csv is missing in {dir}"),
    # Whole numbers beyond 2**53 would be stored as other numbers (2**64 - 1e20 as -2**63).
    (
        _set_cell("instruments.csv", "confirm_days", 1, "99999999999999999999"),
        ValueError,
        "instruments.csv line 3, column confirm_days: '99999999999999999999' is out of range "
        "(whole numbers from -9007199254740992 to 9007199254740992) (fund '000002')",
    ),
    (
        _set_cell("instruments.csv", "redemption_cash_days", 0, "-1"),
        ValueError,
        "instruments.csv line 2, column redemption_cash_days: '-1' is not at least 0 (fund '000001')",
    ),
    # A dividend or split this large is a data error; 1e300 overflowed a run's summary.
    (
        _replace("dividend.csv", ",0.03", ",1e300"),
        ValueError,
        "dividend.csv line 2, column dividend_before_tax: '1e300' is not below 10000 (fund '000001')",
    ),
    (
        _set_cell("split.csv", "split_ratio", 0, "10000"),
        ValueError,
        "split.csv line 2, column split_ratio: '10000' is not below 10000 (fund '000002')",
    ),
]


@pytest.fixture(scope="module")
def good_store(tmp_path_factory: pytest.TempPathFactory) -> Path:
    root = tmp_path_factory.mktemp("csv")
    store = root / "store.duckdb"
    import_csv_dir(write_csv_dir(root / "good"), store)
    return store


@pytest.mark.parametrize(("edit", "error", "message"), BAD_FILES)
def test_bad_file_is_refused_and_the_store_kept(
    tmp_path, capsys, good_store, edit, error, message
):
    store = tmp_path / "store.duckdb"
    shutil.copyfile(good_store, store)
    before = store.read_bytes()
    bad = write_csv_dir(tmp_path / "bad")
    edit(bad)
    text = message.format(dir=bad)
    with pytest.raises(error, match=re.escape(text)):
        import_csv_dir(bad, store)
    capsys.readouterr()
    assert main(["import", str(bad), "--store", str(store)]) == 1
    assert text in capsys.readouterr().err
    assert store.read_bytes() == before
    assert not Path(str(store) + ".tmp").exists()


@pytest.mark.parametrize("end", ["\r", "\r\n"], ids=["CR", "CRLF"])
@pytest.mark.parametrize("quoted", [False, True], ids=["plain", "quoted"])
def test_lines_ending_in_cr_or_crlf_read_as_lines(tmp_path, good_store, end, quoted):
    folder = write_csv_dir(tmp_path / "csv")
    for file in ("nav.csv", "instruments.csv"):
        path = folder / file
        lines = path.read_text(encoding="utf-8").splitlines()
        if quoted:  # the csv module's path
            lines[1] = '"{}",{}'.format(*lines[1].split(",", 1))
        path.write_bytes(end.join(lines + [""]).encode("utf-8"))
    store = tmp_path / "store.duckdb"
    import_csv_dir(folder, store)
    lumerac.init(store)
    got = [fund.all_instruments(), *(fund.get_nav(f) for f in ("000001", "000003"))]
    lumerac.init(good_store)
    want = [fund.all_instruments(), *(fund.get_nav(f) for f in ("000001", "000003"))]
    for a, b in zip(got, want, strict=True):
        pd.testing.assert_frame_equal(a, b)
    # line numbers count CR-only lines as lines
    nav = folder / "nav.csv"
    nav.write_bytes(nav.read_bytes().replace(b"1.09", b"x", 1))
    with pytest.raises(
        ValueError, match=re.escape("nav.csv line 4, column unit_net_value: 'x'")
    ):
        import_csv_dir(folder, store)


def test_round_trip_keeps_every_value(tmp_path, tiny_path, capsys):
    folder = write_csv_dir(tmp_path / "csv")
    (folder / "transaction_status.csv").unlink()  # optional files may be left out
    store = tmp_path / "imported.duckdb"
    assert main(["import", str(folder), "--store", str(store)]) == 0
    assert (
        "instruments 3, nav 9, transaction_status 0, dividend 2, split 1"
        in capsys.readouterr().out
    )

    def answers() -> list[object]:
        return [
            fund.all_instruments(),
            *(fund.get_nav(oid) for oid in ["000001", "000002", "000003"]),
            fund.get_dividend(["000001", "000002"]),
            fund.get_split("000002"),
            lumerac.get_trading_dates("2000-01-01", "2030-01-01"),
            [vars(r) for r in fund.instruments(["000001", "000002", "000003"])],
        ]

    lumerac.init(store)
    imported = answers()
    with pytest.raises(BadRequest):
        fund.get_transaction_status("000001")
    lumerac.init(tiny_path)
    for got, want in zip(imported, answers(), strict=True):
        if isinstance(want, pd.DataFrame):
            pd.testing.assert_frame_equal(got, want, check_dtype=False)
        elif isinstance(want, pd.Index):
            pd.testing.assert_index_equal(got, want)
        else:
            assert got == want


FEE_SCHEDULE = """order_book_id,side,lower_bound,upper_bound,rate,fixed_fee,discount
000001,subscribe,0,1000000,0.015,,0.1
000001,subscribe,1000000,,,1000,
000001,redeem,0,7,0.015,,
000001,redeem,7,365,0.005,,
000002,redeem,0,7,0.015,,
"""

BAD_SCHEDULES = [
    # (the line of FEE_SCHEDULE replaced, its replacement, exact message)
    (
        "000001,redeem,7,365,0.005,,",
        "000001,redeem,5,365,0.005,,",
        "fee_schedule.csv line 5, column lower_bound: '5' overlaps the tier before it, which ends "
        "at 7 (fee_schedule.csv line 4) (fund '000001')",
    ),
    (
        "000001,redeem,7,365,0.005,,",
        "000001,redeem,7,365,0.005,,\n000001,redeem,3,7,0.01,,",
        "fee_schedule.csv line 6, column lower_bound: '3' is below the tier before it "
        "(fee_schedule.csv line 5): tiers go in ascending order (fund '000001')",
    ),
    (
        "000001,redeem,7,365,0.005,,",
        "000001,redeem,30,365,0.005,,",
        "fee_schedule.csv line 5, column lower_bound: '30' leaves a gap after the tier before it, "
        "which ends at 7 (fee_schedule.csv line 4) (fund '000001')",
    ),
    (
        "000001,redeem,0,7,0.015,,",
        "000001,redeem,0,7,-0.015,,",
        "fee_schedule.csv line 4, column rate: '-0.015' is not at least 0 (fund '000001')",
    ),
    (
        "000001,redeem,0,7,0.015,,",
        "000001,redeem,0,7,1,,",
        "fee_schedule.csv line 4, column rate: '1' is not below 1 (fund '000001')",
    ),
    (
        "000001,redeem,7,365,0.005,,",
        "000001,redeem,7,,0.005,,",
        "fee_schedule.csv line 5, column upper_bound: '' is empty: a holding-period tier needs an "
        "end (fund '000001')",
    ),
    (
        "000001,redeem,0,7,0.015,,",
        "000001,redeem,0,7.5,0.015,,",
        "fee_schedule.csv line 4, column upper_bound: '7.5' is not a whole number of days "
        "(fund '000001')",
    ),
    (
        "000001,subscribe,1000000,,,1000,",
        "000001,subscribe,1000000,,,1000,\n000001,subscribe,5000000,,,2000,",
        "fee_schedule.csv line 4, column lower_bound: '5000000' follows a tier without an end "
        "(fee_schedule.csv line 3) (fund '000001')",
    ),
    (
        "000001,subscribe,0,1000000,0.015,,0.1",
        "000001,subscribe,100,1000000,0.015,,0.1",
        "fee_schedule.csv line 2, column lower_bound: '100' is not 0: a fund's first subscribe "
        "tier starts at 0 (fund '000001')",
    ),
    (
        "000001,subscribe,1000000,,,1000,",
        "000001,subscribe,1000000,,0.01,1000,",
        "fee_schedule.csv line 3, column fixed_fee: '1000' is given beside a rate: a tier takes one "
        "or the other (fund '000001')",
    ),
    (
        "000001,subscribe,1000000,,,1000,",
        "000001,subscribe,1000000,,,,",
        "fee_schedule.csv line 3, column rate: '' is empty: a tier needs a rate or a fixed_fee "
        "(fund '000001')",
    ),
    (
        "000002,redeem,0,7,0.015,,",
        "000002,sell,0,7,0.015,,",
        "fee_schedule.csv line 6, column side: 'sell' is not subscribe or redeem (fund '000002')",
    ),
    (
        "000002,redeem,0,7,0.015,,",
        "000002,redeem,0,7,0.015,,0.5",
        "fee_schedule.csv line 6, column discount: '0.5' is given for a redemption tier (discounts "
        "scale subscriptions) (fund '000002')",
    ),
    (
        "000001,subscribe,0,1000000,0.015,,0.1",
        "000001,subscribe,0,1000000,0.015,,1.1",
        "fee_schedule.csv line 2, column discount: '1.1' is not at most 1 (fund '000001')",
    ),
]


@pytest.mark.parametrize(("line", "replacement", "message"), BAD_SCHEDULES)
def test_a_bad_fee_schedule_is_refused_and_the_store_kept(
    tmp_path, good_store, line, replacement, message
):
    store = tmp_path / "store.duckdb"
    shutil.copyfile(good_store, store)
    before = store.read_bytes()
    bad = write_csv_dir(tmp_path / "bad")
    assert line in FEE_SCHEDULE
    (bad / "fee_schedule.csv").write_text(
        FEE_SCHEDULE.replace(line, replacement), encoding="utf-8"
    )
    with pytest.raises(ValueError, match=re.escape(message)):
        import_csv_dir(bad, store)
    assert store.read_bytes() == before


def test_fee_schedules_round_trip_and_older_stores_have_none(tmp_path):
    folder = write_csv_dir(tmp_path / "csv")
    (folder / "fee_schedule.csv").write_text(FEE_SCHEDULE, encoding="utf-8")
    store = tmp_path / "fees.duckdb"
    assert import_csv_dir(folder, store)["fee_schedule"] == 5
    lumerac.init(store)
    tiers = fund.get_fee_schedule("000001")
    assert tiers["side"].tolist() == ["subscribe"] * 2 + ["redeem"] * 2
    assert tiers[["lower_bound", "upper_bound"]].fillna(-1).values.tolist() == [
        [0, 1e6], [1e6, -1], [0, 7], [7, 365]
    ]  # fmt: skip
    assert tiers["rate"].fillna(-1).tolist() == [0.015, -1, 0.015, 0.005]
    assert tiers["fixed_fee"].fillna(-1).tolist() == [-1, 1000, -1, -1]
    assert tiers["discount"].tolist() == [0.1, 1.0, 1.0, 1.0]  # empty: no discount
    assert fund.get_fee_schedule("000003") is None
    # each fund its own tiers, and a frame its caller changes is the caller's alone
    assert fund.get_fee_schedule("000002").values.tolist() == [
        ["redeem", 0.0, 7.0, 0.015, pytest.approx(float("nan"), nan_ok=True), 1.0]
    ]
    tiers.loc[0, "rate"] = 9.0
    tiers.loc[0, "side"] = "changed"
    again = fund.get_fee_schedule("000001")
    assert again["rate"].iloc[0] == 0.015 and again["side"].iloc[0] == "subscribe"

    # a store written before fee schedules existed still opens, with none
    lumerac.reset()
    with duckdb.connect(str(store)) as con:
        con.execute("DROP TABLE fee_schedule")
    lumerac.init(store)
    assert fund.get_fee_schedule("000001") is None
    assert len(fund.get_nav("000001")) == 3


def _add_nav_rows(folder: Path, *rows: str) -> None:
    with (folder / "nav.csv").open("a", encoding="utf-8") as out:
        out.writelines(row + "\n" for row in rows)


def test_without_trading_dates_the_calendar_is_the_exchanges(tmp_path):
    folder = write_csv_dir(tmp_path / "csv")
    # Net values published on New Year's Day and on a Saturday: no trading days.
    _add_nav_rows(
        folder, "000001,2020-01-01,1.09,1.24,,", "000001,2020-01-04,1.08,1.23,,"
    )
    store = tmp_path / "store.duckdb"
    import_csv_dir(folder, store)
    lumerac.init(store)
    assert len(fund.get_nav("000001")) == 5
    days = (
        lumerac.get_trading_dates("2019-12-01", "2020-02-01").strftime("%m-%d").tolist()
    )
    assert days == ["01-02", "01-03", "01-06"]


def test_given_trading_dates_are_kept_as_they_are(tmp_path):
    folder = write_csv_dir(tmp_path / "csv")
    (folder / "trading_dates.csv").write_text("date\n2020-01-02\n2020-01-04\n")
    store = tmp_path / "store.duckdb"
    import_csv_dir(folder, store)
    lumerac.init(store)
    assert lumerac.get_trading_dates("2020-01-01", "2020-01-31").strftime(
        "%d"
    ).tolist() == [
        "02",
        "04",
    ]


def test_dates_beyond_the_exchange_calendar_are_a_clear_error(tmp_path, capsys):
    from exchange_calendars import __version__
    from exchange_calendars.exchange_calendar_xshg import XSHGExchangeCalendar

    last = XSHGExchangeCalendar.bound_max().date()
    beyond = last + dt.timedelta(days=3)
    folder = write_csv_dir(tmp_path / "csv")
    _add_nav_rows(folder, f"000001,{beyond.isoformat()},1.08,1.23,,")
    store = tmp_path / "store.duckdb"
    message = (
        f"nav.csv: the dates of the net values and statuses run from 2020-01-02 to {beyond}, but "
        f"the Shanghai exchange calendar (XSHG) of exchange_calendars {__version__} covers "
        f"{XSHGExchangeCalendar.bound_min().date()} to {last} only; give the trading days as "
        "trading_dates.csv"
    )
    with pytest.raises(ValueError, match=re.escape(message)):
        import_csv_dir(folder, store)
    assert main(["import", str(folder), "--store", str(store)]) == 1
    assert capsys.readouterr().err == f"error: {message}\n"
    assert not store.exists()
    (folder / "trading_dates.csv").write_text(
        f"date\n2020-01-02\n{beyond.isoformat()}\n"
    )
    import_csv_dir(folder, store)  # with the trading days given, the same data load


def test_net_values_before_the_first_served_day_are_named_in_a_warning(
    tmp_path, capsys
):
    folder = tmp_path / "csv"
    folder.mkdir()
    (folder / "instruments.csv").write_text(
        "order_book_id,symbol\n000001,Old\n000002,New\n"
    )
    (folder / "nav.csv").write_text(
        "order_book_id,datetime,unit_net_value\n"
        "000002,2005-01-04,1.0\n"
        "000001,2004-12-31,1.0\n"
        "000001,2005-01-04,1.0\n"
        "000001,2004-12-30,1.0\n"
    )
    store = tmp_path / "store.duckdb"
    message = (
        "nav.csv: 2 net values of 1 fund(s) are dated before 2005-01-04 and are not served "
        "(a backtest asks for net values from that day on); the first: fund '000001' on 2004-12-30"
    )
    with pytest.warns(DataWarning, match=re.escape(message)):
        import_csv_dir(folder, store)
    lumerac.init(store)
    assert (
        len(fund.get_nav("000001", start_date="19900101", end_date="20991231")) == 3
    )  # kept
    lumerac.reset()
    assert main(["import", str(folder), "--store", str(store)]) == 0
    captured = capsys.readouterr()
    assert captured.err == f"warning: {message}\n" and captured.out.startswith("wrote ")
