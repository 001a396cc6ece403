"""Finding and opening the store: init, the environment variable, bad paths, rewrites."""

from __future__ import annotations

import re

import duckdb
import lumerac
import pytest
from lumerac import fund
from lumerac.store import create_store

from .frames import tiny_frames


def test_missing_store_names_the_path(tmp_path):
    missing = tmp_path / "nowhere.duckdb"
    with pytest.raises(
        FileNotFoundError, match=re.escape(f"lumerac store not found: {missing}")
    ):
        lumerac.init(missing)
    assert not missing.exists()  # opening never creates an empty store


def test_file_that_is_not_a_store(tmp_path):
    text = tmp_path / "notes.txt"
    text.write_text("not a database")
    with pytest.raises(ValueError, match=re.escape(f"{text} is not a lumerac store")):
        lumerac.init(text)
    partial = tmp_path / "partial.duckdb"
    con = duckdb.connect(str(partial))
    con.execute("CREATE TABLE instruments (order_book_id VARCHAR)")
    con.close()
    with pytest.raises(
        ValueError,
        match=re.escape(f"{partial} is not a lumerac store: table 'nav' is missing"),
    ):
        lumerac.init(partial)


def test_no_store_configured_says_how_to_set_one():
    with pytest.raises(
        RuntimeError,
        match=re.escape(
            "call lumerac.init(PATH) or set the environment variable LUMERAC_STORE=PATH"
        ),
    ):
        fund.get_nav("000001")


def test_environment_variable_names_the_store(tmp_path, monkeypatch):
    path = tmp_path / "env.duckdb"
    create_store(path, **tiny_frames())
    monkeypatch.setenv("LUMERAC_STORE", str(path))
    assert len(fund.get_nav("000001")) == 3
    lumerac.reset()
    monkeypatch.setenv("LUMERAC_STORE", str(tmp_path / "gone.duckdb"))
    with pytest.raises(
        FileNotFoundError,
        match=re.escape(
            "gone.duckdb (named by the environment variable LUMERAC_STORE)"
        ),
    ):
        fund.get_nav("000001")


def test_reset_forgets_the_store(tiny_store):
    assert fund.get_split("000002") is not None
    lumerac.reset()
    with pytest.raises(RuntimeError, match="no lumerac store is set"):
        fund.get_split("000002")


def test_rewriting_the_open_store_is_seen_by_the_next_query(tmp_path):
    path = tmp_path / "store.duckdb"
    frames = tiny_frames()
    create_store(path, **frames)
    lumerac.init(path)
    assert len(fund.get_nav("000001")) == 3
    frames["nav"] = frames["nav"].iloc[:2]
    create_store(path, **frames, overwrite=True)
    assert len(fund.get_nav("000001")) == 2


def test_keep_open_keeps_one_connection_until_the_file_is_replaced(tmp_path):
    from lumerac import _session

    path = tmp_path / "store.duckdb"
    frames = tiny_frames()
    create_store(path, **frames)
    lumerac.keep_open(path)
    first = _session._conn
    lumerac.keep_open(
        tmp_path / "." / "store.duckdb"
    )  # the same file: nothing reopened
    assert _session._conn is first
    assert len(fund.get_nav("000001")) == 3
    # another process writes a new store in its place: the next run opens that one
    frames["nav"] = frames["nav"].iloc[:2]
    create_store(tmp_path / "new.duckdb", **frames)
    (tmp_path / "new.duckdb").replace(path)
    lumerac.keep_open(path)
    assert _session._conn is not first
    assert len(fund.get_nav("000001")) == 2
