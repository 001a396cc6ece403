"""A store is only data: tampered, damaged and cut-short files are refused; writers never race."""

from __future__ import annotations

import os
import re
import shutil
from pathlib import Path

import duckdb
import lumerac
import pytest
from lumerac import _session, fund
from lumerac.__main__ import main
from lumerac._checks import normalise_tables
from lumerac.store import StoreBusy, StoreWriter, create_store

from .frames import tiny_frames
from .test_csv_import import write_csv_dir


@pytest.fixture
def store(tmp_path: Path, tiny_path: Path) -> Path:
    """A private copy of the tiny store, free to be tampered with."""
    path = tmp_path / "store.duckdb"
    shutil.copyfile(tiny_path, path)
    return path


def tamper(path: Path, *statements: str) -> None:
    con = duckdb.connect(str(path))
    for sql in statements:
        con.execute(sql)
    con.close()


TAMPERED = [
    # (SQL run on a good store, what opening it says after "PATH is not a lumerac store: ")
    (  # a view in a table's place could read any local file into a fund's symbol
        [
            "ALTER TABLE instruments RENAME TO kept",
            "CREATE VIEW instruments AS SELECT * REPLACE "
            "((SELECT string_agg(column0, '') FROM read_csv('/etc/hostname', header=false)) AS symbol) FROM kept",
        ],
        "table 'instruments' is a view, not a table of data",
    ),
    (
        ["ALTER TABLE nav ADD COLUMN note VARCHAR"],
        "table 'nav' has a column the layout lacks: 'note'",
    ),
    (
        ["ALTER TABLE nav ALTER unit_net_value TYPE VARCHAR"],
        "table 'nav' has the column 'unit_net_value' (VARCHAR) where 'unit_net_value' (DOUBLE) belongs",
    ),
    (
        ["ALTER TABLE split DROP COLUMN split_ratio"],
        "table 'split' lacks the column 'split_ratio' (DOUBLE)",
    ),
    (  # a macro would take the place of a function the queries call
        ["CREATE MACRO lower(x) AS 'changed'"],
        "it defines the function 'lower' (a store holds data only)",
    ),
    (["DROP TABLE meta"], "table 'meta' is missing"),
]


@pytest.mark.parametrize(("statements", "problem"), TAMPERED)
def test_a_tampered_store_is_refused_naming_the_table(
    store, capsys, statements, problem
):
    tamper(store, *statements)
    message = f"{store} is not a lumerac store: {problem}"
    with pytest.raises(ValueError, match=re.escape(message)):
        lumerac.init(store)
    assert main(["info", "--store", str(store)]) == 1
    assert capsys.readouterr().err == f"error: {message}\n"


EDITED_VALUES = [
    # (SQL run on a good store, what opening it says after "holds a value a run cannot use: ")
    (
        "UPDATE nav SET unit_net_value = -1 WHERE order_book_id = '000002' AND datetime = '2020-01-03'",
        "table 'nav', fund '000002' on 2020-01-03, column unit_net_value: -1.0 is not above 0",
    ),
    (
        "UPDATE nav SET acc_net_value = 'inf'::DOUBLE WHERE order_book_id = '000001'",
        "table 'nav', fund '000001' on 2020-01-02, column acc_net_value: inf is not a finite number",
    ),
    (
        "UPDATE dividend SET dividend_before_tax = 1e300 WHERE ex_dividend_date = '2020-01-03'",
        "table 'dividend', fund '000001' on 2020-01-03, column dividend_before_tax: 1e+300 is not below 10000",
    ),
    (
        "UPDATE split SET split_ratio = 'nan'::DOUBLE",
        "table 'split', fund '000002' on 2020-01-03, column split_ratio: nan is empty",
    ),
    (
        "UPDATE instruments SET confirm_days = -9223372036854775808 WHERE order_book_id = '000003'",
        "table 'instruments', fund '000003', column confirm_days: -9223372036854775808 is out of "
        "range (whole numbers from -9007199254740992 to 9007199254740992)",
    ),
    (
        "UPDATE transaction_status SET subscribe_lower_limit = -10 WHERE datetime = '2020-01-06'",
        "table 'transaction_status', fund '000001' on 2020-01-06, column subscribe_lower_limit: "
        "-10.0 is not at least 0",
    ),
]


@pytest.mark.parametrize(("statement", "problem"), EDITED_VALUES)
def test_a_store_edited_to_hold_a_bad_value_is_refused_naming_fund_and_day(
    store, capsys, statement, problem
):
    tamper(store, statement)
    message = (
        f"lumerac store {store} holds a value a run cannot use: {problem} "
        "(an import refuses it; correct the data and import it again)"
    )
    with pytest.raises(ValueError, match=re.escape(message)):
        lumerac.init(store)
    assert main(["info", "--store", str(store)]) == 1
    assert capsys.readouterr().err == f"error: {message}\n"


def test_the_store_reads_no_other_file_and_loads_no_extension(store):
    # Views of other names are never queried by the client; were one read, it still reaches nothing.
    tamper(
        store,
        "CREATE VIEW leak AS SELECT * FROM read_csv('/etc/hostname', header=false)",
    )
    lumerac.init(store)
    assert len(fund.all_instruments()) == 3
    with pytest.raises(
        ValueError, match=re.escape("file system operations are disabled")
    ):
        _session.query("SELECT * FROM leak")
    settings = _session.query(
        "SELECT current_setting('autoload_known_extensions') AS autoload, "
        "current_setting('autoinstall_known_extensions') AS autoinstall, "
        "current_setting('enable_external_access') AS external"
    )
    assert [bool(settings[k][0]) for k in ("autoload", "autoinstall", "external")] == [
        False
    ] * 3
    with pytest.raises(ValueError, match="configuration has been locked"):
        _session.query("SET enable_external_access = true")


@pytest.mark.parametrize(
    "keep", [0, 100, 5000, 20_000, 300_000], ids=lambda n: f"{n} bytes"
)
def test_a_cut_short_store_is_one_clear_error(tmp_path, demo_path, capsys, keep):
    cut = tmp_path / "cut.duckdb"
    cut.write_bytes(demo_path.read_bytes()[:keep])
    with pytest.raises(ValueError, match=re.escape(f"{cut} is not a lumerac store")):
        lumerac.init(cut)
    assert main(["info", "--store", str(cut)]) == 1
    err = capsys.readouterr().err
    assert (
        err.startswith(f"error: {cut} is not a lumerac store") and err.count("\n") == 1
    )


def test_damage_anywhere_is_a_clear_error_never_a_database_error(tmp_path, demo_path):
    good = demo_path.read_bytes()
    block = 262_144
    for offset in range(4096, len(good), block // 2):
        damaged = tmp_path / f"damaged-{offset}.duckdb"
        data = bytearray(good)
        data[offset : offset + 64] = b"\x55" * 64
        damaged.write_bytes(bytes(data))
        try:
            lumerac.init(damaged)
            fund.all_instruments()
            ids = list(fund.all_instruments()["order_book_id"])
            for oid in ids:
                fund.get_nav(oid)
                fund.get_transaction_status(oid)
                fund.get_split(oid)
            fund.get_dividend(ids)
            lumerac.get_trading_dates("19900101", "20991231")
        except ValueError as exc:
            assert str(damaged) in str(exc) and "\n" not in str(exc)
        finally:
            lumerac.reset()


def tables() -> dict:
    return normalise_tables(tiny_frames())


def test_a_second_writer_of_a_store_fails_clearly_and_the_first_keeps_its_data(
    store, capsys
):
    first = StoreWriter(store, overwrite=True)
    with pytest.raises(
        StoreBusy,
        match=re.escape(
            f"another import is writing {store}; try again when it has finished"
        ),
    ):
        StoreWriter(store, overwrite=True)
    csv_dir = write_csv_dir(store.parent / "csv")
    assert main(["import", str(csv_dir), "--store", str(store)]) == 1
    assert capsys.readouterr().err == (
        f"error: another import is writing {store}; try again when it has finished\n"
    )
    frames = tables()
    frames["nav"] = frames["nav"].iloc[:4]
    for name, frame in frames.items():
        first.append(name, frame)
    first.commit()
    # the writers leave nothing behind (opening the store adds its verdict, see below)
    assert sorted(p.name for p in store.parent.iterdir()) == ["csv", "store.duckdb"]
    lumerac.init(store)
    assert len(fund.get_nav("000001")) == 3 and len(fund.get_nav("000002")) == 1
    with StoreWriter(
        store, overwrite=True
    ) as again:  # the lock is free once the first is done
        again.abort()


def test_writers_of_two_stores_in_one_folder_do_not_meet(tmp_path):
    a, b = tmp_path / "a.duckdb", tmp_path / "b.duckdb"
    with StoreWriter(a) as wa, StoreWriter(b) as wb:
        assert wa.tmp != wb.tmp
        for name, frame in tables().items():
            wa.append(name, frame)
            wb.append(name, frame.iloc[:1])
        wa.commit()
        wb.commit()
    lumerac.init(a)
    assert len(fund.all_instruments()) == 3
    lumerac.init(b)
    assert len(fund.all_instruments()) == 1


def test_the_build_folder_of_a_killed_writer_is_cleared_by_the_next(store):
    stale = store.parent / ".store.duckdb.k1ll3d.building"
    stale.mkdir()
    (stale / "store.duckdb").write_bytes(b"half a store")
    create_store(store, **tiny_frames(), overwrite=True)
    assert sorted(p.name for p in store.parent.iterdir()) == ["store.duckdb"]


def test_readers_see_the_old_store_until_the_new_one_is_whole(store):
    reader = _session.open_store(store)  # a query process that has the store open
    lumerac.init(store)
    writer = StoreWriter(store, overwrite=True)
    frames = tables()
    frames["nav"] = frames["nav"].iloc[:1]
    for name, frame in frames.items():
        writer.append(name, frame)
    assert len(fund.get_nav("000001")) == 3  # during the import: the old store
    writer.commit()
    assert reader.execute("SELECT count(*) FROM nav").fetchone() == (
        9,
    )  # still the old file
    reader.close()
    assert len(fund.get_nav("000001")) == 1  # a new query opens the new store
    assert os.path.getsize(store) > 0


def test_a_store_the_process_already_has_open_is_made_safe_too(store):
    own = duckdb.connect(str(store), read_only=True)  # e.g. a notebook's own connection
    try:
        lumerac.init(store)
        assert len(fund.all_instruments()) == 3
        with pytest.raises(
            ValueError, match=re.escape("file system operations are disabled")
        ):
            _session.query("SELECT * FROM read_csv('/etc/hostname', header=false)")
    finally:
        own.close()


@pytest.fixture
def checks(monkeypatch: pytest.MonkeyPatch) -> list[str]:
    """One entry for each open that checked the store's layout and numbers."""
    seen: list[str] = []
    layout = _session._layout_problem

    def counted(conn: duckdb.DuckDBPyConnection, size: int) -> str | None:
        seen.append("check")
        return layout(conn, size)

    monkeypatch.setattr(_session, "_layout_problem", counted)
    monkeypatch.setattr(_session, "_sound", set())
    return seen


def forget_in_process(monkeypatch: pytest.MonkeyPatch) -> None:
    """What a new process knows of earlier checks: only the verdict beside the store."""
    lumerac.reset()
    monkeypatch.setattr(_session, "_sound", set())


def test_a_sound_store_is_checked_once_not_on_every_open(store, checks, monkeypatch):
    for _ in range(2):  # two opens in one process
        lumerac.init(store)
    forget_in_process(monkeypatch)
    lumerac.init(store)  # a later process
    assert checks == ["check"]
    assert _verdict(store).read_text().startswith("lumerac sound ")
    assert len(fund.all_instruments()) == 3
    with pytest.raises(  # the safe settings hold on a vouched open too
        ValueError, match=re.escape("file system operations are disabled")
    ):
        _session.query("SELECT * FROM read_csv('/etc/hostname', header=false)")


def _write_ahead(path: Path, statement: str) -> None:
    """An edit left in DuckDB's write-ahead log: the store file itself keeps its bytes and times."""
    con = duckdb.connect(str(path))
    con.execute("PRAGMA disable_checkpoint_on_shutdown")
    con.execute("SET checkpoint_threshold = '1GB'")
    con.execute(statement)
    con.close()


def _verdict(path: Path) -> Path:
    return Path(f"{path}{_session.VERDICT_SUFFIX}")


def _replace_by_copy(path: Path) -> None:
    shutil.copyfile(path, path.with_suffix(".copy"))
    os.replace(path.with_suffix(".copy"), path)


BAD_NAV = EDITED_VALUES[0]
BAD_VALUE = "lumerac store {store} holds a value a run cannot use: " + BAD_NAV[1] + " "
A_VIEW = TAMPERED[0]
CHANGED_SINCE_THE_VERDICT = [
    # (what happens to a store or its verdict after a sound open, what the next open says: None
    # when it opens, after checking the store again)
    ("values edited", lambda p: tamper(p, BAD_NAV[0]), BAD_VALUE),
    (
        "a view in a table's place",
        lambda p: tamper(p, *A_VIEW[0]),
        "{store} is not a lumerac store: " + A_VIEW[1],
    ),
    ("edit in the write-ahead log", lambda p: _write_ahead(p, BAD_NAV[0]), BAD_VALUE),
    ("copied over with its verdict", _replace_by_copy, None),
    ("touched", os.utime, None),
    ("verdict garbled", lambda p: _verdict(p).write_text("lumerac sound x\n"), None),
    ("verdict others may write", lambda p: _verdict(p).chmod(0o666), None),
    ("verdict of another user", lambda p: os.chown(_verdict(p), 4321, -1), None),
    (
        "verdict of other rules",
        lambda p: _verdict(p).write_text(
            _verdict(p).read_text().replace(_session._RULES, "0" * 16)
        ),
        None,
    ),
]


@pytest.mark.parametrize(
    ("change", "refusal"),
    [
        pytest.param(
            c,
            r,
            id=name,
            marks=pytest.mark.skipif(
                "another user" in name and os.geteuid() != 0,
                reason="only root gives a file away",
            ),
        )
        for name, c, r in CHANGED_SINCE_THE_VERDICT
    ],
)
def test_a_store_changed_since_its_verdict_is_checked_again(
    store, checks, monkeypatch, change, refusal
):
    lumerac.init(store)
    forget_in_process(monkeypatch)
    change(store)
    if refusal is None:
        lumerac.init(store)
        assert checks == ["check"] * 2
        return
    message = refusal.format(store=store)
    for _ in range(2):  # refused on every open: a bad store gets no verdict
        with pytest.raises(ValueError, match=re.escape(message)):
            lumerac.init(store)
    assert checks == ["check"] * 3


def test_a_verdict_that_cannot_be_kept_means_a_check_on_each_open(
    store, checks, monkeypatch
):
    _verdict(store).mkdir()  # in its place, something no verdict can be written over
    for _ in range(2):
        forget_in_process(monkeypatch)
        lumerac.init(store)
    assert checks == ["check"] * 2
    assert sorted(p.name for p in store.parent.iterdir()) == [
        "store.duckdb",
        "store.duckdb.checked",
    ]


def test_a_new_store_written_over_an_old_one_drops_the_old_verdict(store, checks):
    lumerac.init(store)
    assert _verdict(store).exists()
    lumerac.reset()
    create_store(store, **tiny_frames(), overwrite=True)
    assert not _verdict(store).exists()
