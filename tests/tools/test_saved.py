"""Reading a saved run back: only the folder's own files, every column with the type its data
has, and one error naming the file for whatever is damaged or missing."""

import json
import re

import pytest

from quorvex_mod_fund.tools import load_result
from quorvex_mod_fund.tools.saved import SavedRunError
from tests.tools.test_report import fake_run


@pytest.fixture(scope="module")
def saved(tmp_path_factory):
    """A saved run as a user may have edited it by hand: without its manifest."""
    folder = tmp_path_factory.mktemp("saved") / "run"
    result = fake_run(benchmark="C")
    result.funds.loc[0, "order_book_id"] = "000311"
    result.save(folder)
    (folder / "manifest.json").unlink()
    return folder


def _copy(saved, tmp_path):
    import shutil

    return shutil.copytree(saved, tmp_path / "run")


def _describe(folder, change):
    path = folder / "result.json"
    meta = json.loads(path.read_text())
    change(meta)
    path.write_text(json.dumps(meta))


def _retype(table, column, dtype):
    def change(meta):
        kind = meta["tables"][table]
        kind["dtypes"][kind["columns"].index(column)] = dtype

    return change


def _cut(name):
    def spoil(folder):
        path = folder / name
        path.write_bytes(path.read_bytes()[: len(path.read_bytes()) // 2])

    return spoil


def _outside(folder):
    elsewhere = folder.parent / "elsewhere.parquet"
    (folder / "funds.parquet").rename(elsewhere)
    (folder / "funds.parquet").symlink_to(elsewhere)


CASES = [
    # (damage, file named, what is said of it)
    (_cut("result.json"), "result.json", "not readable JSON"),
    (_cut("summary.json"), "summary.json", "not readable JSON"),
    (_cut("funds.parquet"), "funds.parquet", "not a readable table"),
    (lambda f: (f / "orders.parquet").unlink(), "orders.parquet", "missing"),
    (
        lambda f: (f / "summary.json").write_text("[1]"),
        "summary.json",
        "not a JSON dict",
    ),
    (
        lambda f: _describe(f, lambda m: m["tables"].pop("funds")),
        "result.json",
        "lists no table 'funds'",
    ),
    (
        lambda f: _describe(f, lambda m: m["tables"].update({"../x": {}})),
        "result.json",
        "names an unknown table '../x'",
    ),
    (_outside, "funds.parquet", "lies outside the saved run's folder"),
    (  # fund ids are text: a number type would turn 000311 into 311
        lambda f: _describe(f, _retype("funds", "order_book_id", "int64")),
        "funds.parquet",
        "column 'order_book_id' holds ",
    ),
    (  # money is a float: a whole-number type would cut its cents
        lambda f: _describe(f, _retype("funds", "cash_in", "int64")),
        "funds.parquet",
        "column 'cash_in' holds float64 values, not int64 as result.json says",
    ),
    (  # a narrower number would round what was paid out: 439.56 read back as 439.5599975...
        lambda f: _describe(f, _retype("funds", "cash_out", "float32")),
        "funds.parquet",
        "column 'cash_out': its float64 values do not fit float32 as result.json says",
    ),
    (  # or wrap it: the cash is not a small whole number
        lambda f: _describe(f, _retype("daily", "cash", "float16")),
        "daily.parquet",
        "column 'cash': its float64 values do not fit float16 as result.json says",
    ),
    (  # a missing entry: the figures' annualisation
        lambda f: _describe(f, lambda m: m.update(periods="252")),
        "result.json",
        "periods must be a number of periods a year above 0, at most 8784, got '252'",
    ),
    (
        lambda f: _describe(f, lambda m: m.update(periods=-252)),
        "result.json",
        "periods must be a number of periods a year above 0",
    ),
    (
        lambda f: _describe(f, lambda m: m.update(stale_days=1e300)),
        "result.json",
        "stale_days must be a whole number of days from 1 to 1,000,000, got 1e+300",
    ),
    (
        lambda f: _describe(f, lambda m: m.update(risk_free="x")),
        "result.json",
        "risk_free must be an annual rate between -1 and 1, got 'x'",
    ),
    (
        lambda f: _describe(f, lambda m: m.pop("metrics")),
        "result.json",
        "lists no metrics",
    ),
    (  # a column the reader needs, renamed
        lambda f: _describe(
            f, lambda m: m["tables"]["daily"]["columns"].__setitem__(-1, "unit")
        ),
        "daily.parquet",
        "has no column 'unit_value'",
    ),
    (
        lambda f: _describe(f, lambda m: m["tables"]["daily"].pop("dtypes")),
        "result.json",
        "the description of daily.parquet does not fit it",
    ),
]


@pytest.mark.parametrize(("damage", "named", "said"), CASES)
def test_a_damaged_saved_run_is_one_error_naming_the_file(
    saved, tmp_path, damage, named, said
):
    folder = _copy(saved, tmp_path)
    damage(folder)
    with pytest.raises(
        SavedRunError,
        match=re.escape("saved run file {!r}: {}".format(str(folder / named), said)),
    ):
        load_result(folder)


def test_a_saved_run_without_its_manifest_still_reads_back(saved):
    assert load_result(saved).funds.loc[0, "order_book_id"] == "000311"


def test_a_recorded_narrower_type_that_holds_every_value_is_applied(saved, tmp_path):
    folder = _copy(saved, tmp_path)
    ids = load_result(folder).orders["order_id"].tolist()  # counted across the process
    _describe(folder, _retype("orders", "order_id", "int32"))
    orders = load_result(folder).orders
    assert str(orders["order_id"].dtype) == "int32"
    assert orders["order_id"].tolist() == ids
