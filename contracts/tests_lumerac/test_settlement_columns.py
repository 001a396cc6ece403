"""The instruments' optional settlement delays: from a CSV import, in a store written before they
existed, and in the demo store."""

from __future__ import annotations

import shutil
from pathlib import Path

import duckdb
import lumerac
import pandas as pd
import pytest
from lumerac import fund
from lumerac.csv_import import import_csv_dir
from lumerac.store import create_store

INSTRUMENTS = """order_book_id,symbol,fund_type,confirm_days,redemption_cash_days
000001,A,QDII,2,7
000002,B,Bond,,
"""
NAV = """order_book_id,datetime,unit_net_value
000001,2024-01-02,1.0
000002,2024-01-02,1.0
"""


def test_csv_import_reads_the_delays_and_leaves_empty_cells_empty(tmp_path: Path):
    folder = tmp_path / "csv"
    folder.mkdir()
    (folder / "instruments.csv").write_text(INSTRUMENTS, encoding="utf-8")
    (folder / "nav.csv").write_text(NAV, encoding="utf-8")
    import_csv_dir(folder, tmp_path / "s.duckdb")
    lumerac.init(tmp_path / "s.duckdb")
    records = {r.order_book_id: r for r in fund.instruments(["000001", "000002"])}
    assert (records["000001"].confirm_days, records["000001"].redemption_cash_days) == (
        2,
        7,
    )
    assert (records["000002"].confirm_days, records["000002"].redemption_cash_days) == (
        None,
        None,
    )
    table = fund.all_instruments()
    assert table["confirm_days"].tolist()[0] == 2 and pd.isna(
        table["confirm_days"].iloc[1]
    )


@pytest.mark.parametrize("bad", ["-1", "1.5", "soon"])
def test_a_bad_delay_stops_the_import(tmp_path: Path, bad: str):
    folder = tmp_path / "csv"
    folder.mkdir()
    (folder / "instruments.csv").write_text(
        INSTRUMENTS.replace(",2,7", f",{bad},7"), "utf-8"
    )
    (folder / "nav.csv").write_text(NAV, encoding="utf-8")
    with pytest.raises(ValueError, match="instruments.csv line 2, column confirm_days"):
        import_csv_dir(folder, tmp_path / "s.duckdb")


def test_a_store_written_before_the_delays_reads_them_as_empty(tmp_path: Path):
    path = tmp_path / "old.duckdb"
    create_store(
        path,
        instruments=pd.DataFrame({"order_book_id": ["F"], "symbol": ["F"]}),
        nav=pd.DataFrame(
            {
                "order_book_id": ["F"],
                "datetime": ["2024-01-02"],
                "unit_net_value": [1.0],
            }
        ),
    )
    old = tmp_path / "older.duckdb"
    shutil.copy(path, old)
    with duckdb.connect(str(old)) as con:
        con.execute("ALTER TABLE instruments DROP COLUMN confirm_days")
        con.execute("ALTER TABLE instruments DROP COLUMN redemption_cash_days")
    lumerac.init(old)
    (record,) = fund.instruments("F")
    assert (record.confirm_days, record.redemption_cash_days) == (None, None)
    assert fund.all_instruments()["redemption_cash_days"].isna().all()


def test_the_demo_store_gives_each_kind_its_usual_delays(demo_path):
    lumerac.init(demo_path)
    table = fund.all_instruments().drop_duplicates("fund_type").set_index("fund_type")
    delays = table[["confirm_days", "redemption_cash_days"]].astype(int)
    assert delays.to_dict("index") == {
        "Equity": {"confirm_days": 1, "redemption_cash_days": 3},
        "Bond": {"confirm_days": 1, "redemption_cash_days": 2},
        "Index": {"confirm_days": 1, "redemption_cash_days": 3},
        "QDII": {"confirm_days": 2, "redemption_cash_days": 7},
        "MoneyMarket": {"confirm_days": 1, "redemption_cash_days": 1},
    }
