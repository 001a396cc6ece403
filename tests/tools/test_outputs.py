"""Output folders appear whole or not at all: written aside, swapped in in one step with a
manifest, verified by readers; a killed writer leaves the old folder, and its leftovers are
cleared by the next writer."""

import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from quorvex_mod_fund.tools import outputs
from quorvex_mod_fund.tools.outputs import staged_output, verify_output

WRITER = textwrap.dedent(
    """
    import os, sys
    from pathlib import Path
    from quorvex_mod_fund.tools import outputs

    directory, stop, exchange = Path(sys.argv[1]), sys.argv[2], sys.argv[3] == "yes"
    outputs._step = lambda step: os._exit(9) if step == stop else None
    if not exchange:
        outputs._exchange = lambda a, b: False
    with outputs.staged_output(directory) as staging:
        for name in ("a.txt", "b.txt"):
            (staging / name).write_text("new " + name)
    """
)


def _write(directory, text):
    with staged_output(directory) as staging:
        for name in ("a.txt", "b.txt"):
            (staging / name).write_text(f"{text} {name}")


def _contents(directory):
    verify_output(directory)
    return {p.name: p.read_text() for p in directory.iterdir() if p.suffix == ".txt"}


OLD = {"a.txt": "old a.txt", "b.txt": "old b.txt", "mine.txt": "a user's own file"}
NEW = {"a.txt": "new a.txt", "b.txt": "new b.txt", "mine.txt": "a user's own file"}


@pytest.mark.parametrize(
    ("stop", "exchange", "found"),
    [
        ("written", "yes", OLD),  # every file written aside, nothing listed yet
        ("kept", "yes", OLD),  # the folder's other files copied beside them
        ("listed", "yes", OLD),  # the manifest written last
        ("swapped", "yes", NEW),  # exchanged with the old folder in one step
        ("listed", "no", OLD),  # where the system offers no exchange: two renames
        ("swapped", "no", NEW),
        ("never", "yes", NEW),  # a writer that finishes
    ],
)
def test_a_writer_killed_at_any_step_leaves_the_old_folder_or_the_new(
    tmp_path, stop, exchange, found
):
    out = tmp_path / "out"
    _write(out, "old")
    (out / "mine.txt").write_text("a user's own file")
    done = subprocess.run(
        [sys.executable, "-c", WRITER, str(out), stop, exchange], capture_output=True
    )
    assert done.returncode == (0 if stop == "never" else 9), done.stderr
    assert _contents(out) == found
    _write(tmp_path / "out", "next")  # the next writer clears what the killed one left
    assert [p.name for p in tmp_path.iterdir()] == ["out"]
    assert _contents(out)["a.txt"] == "next a.txt"


@pytest.mark.parametrize(
    ("spoil", "named"),
    [
        (
            lambda out: (out / "b.txt").write_text("old b.txt"),
            "b.txt",
        ),  # a mixed folder
        (lambda out: (out / "a.txt").unlink(), "a.txt"),  # a file missing
        (lambda out: (out / "manifest.json").write_text('{"files": '), "manifest.json"),
    ],
)
def test_a_reader_refuses_a_folder_that_is_not_what_its_writer_listed(
    tmp_path, spoil, named
):
    out = tmp_path / "out"
    _write(out, "new")
    spoil(out)
    message = (
        f"incomplete or mixed output folder {str(out)!r}: {named} does not match its "
        "manifest"
    )
    with pytest.raises(ValueError, match=re.escape(message)):
        verify_output(out)


def test_a_writer_that_fails_leaves_the_folder_and_nothing_beside_it(tmp_path):
    out = tmp_path / "out"
    _write(out, "old")
    with pytest.raises(OSError, match="disk full"), staged_output(out) as staging:
        (staging / "a.txt").write_text("half")
        raise OSError("disk full")
    assert _contents(out) == {"a.txt": "old a.txt", "b.txt": "old b.txt"}
    assert [p.name for p in tmp_path.iterdir()] == ["out"]
    assert outputs.MANIFEST in {p.name for p in out.iterdir()}


def test_the_working_folder_as_output_is_replaced_and_stays_the_working_folder(
    tmp_path, monkeypatch
):
    out = tmp_path / "out"
    _write(out, "old")
    (out / ".writing-x-1-abc").mkdir()  # left inside by an earlier kind of writer
    monkeypatch.chdir(out)
    _write(Path("."), "new")  # --output .
    assert _contents(out) == {"a.txt": "new a.txt", "b.txt": "new b.txt"}
    assert sorted(p.name for p in out.iterdir()) == ["a.txt", "b.txt", "manifest.json"]
    assert (tmp_path / "out").samefile(".")


COMPARE_WRITER = textwrap.dedent(
    """
    import os, sys
    from quorvex_mod_fund.tools import outputs
    from quorvex_mod_fund.tools.compare import compare

    saved, out, stop = sys.argv[1:]
    outputs._step = lambda step: os._exit(9) if step == stop else None
    compare([saved], names=["new"]).report(out)
    """
)


@pytest.fixture(scope="module")
def saved_run(tmp_path_factory):
    from tests.tools.test_report import fake_run

    folder = tmp_path_factory.mktemp("saved") / "run"
    fake_run().save(folder)
    return folder


def _compared(out):
    verify_output(out)
    page = (out / "compare.html").read_text(encoding="utf-8")
    return re.search(r"<h1>Runs compared: (\w+)</h1>", page)[1], page.endswith(
        "</html>\n"
    )


@pytest.mark.parametrize(
    ("stop", "found"),
    [
        ("written", "old"),  # the page written aside
        ("kept", "old"),  # the folder's other files copied beside it
        ("listed", "old"),  # the manifest written
        ("swapped", "new"),
        ("never", "new"),
    ],
)
def test_a_compare_writer_killed_at_any_step_leaves_the_old_page_or_the_new(
    tmp_path, saved_run, stop, found
):
    from quorvex_mod_fund.tools.compare import compare

    out = tmp_path / "out"
    compare([saved_run], names=["old"]).report(out)
    (out / "mine.txt").write_text("a user's own file")
    done = subprocess.run(
        [sys.executable, "-c", COMPARE_WRITER, str(saved_run), str(out), stop],
        capture_output=True,
    )
    assert done.returncode == (0 if stop == "never" else 9), done.stderr
    assert _compared(out) == (found, True)
    assert (out / "mine.txt").read_text() == "a user's own file"
    compare([saved_run], names=["next"]).report(out)  # clears what the killed one left
    assert [p.name for p in tmp_path.iterdir()] == ["out"]
    assert _compared(out) == ("next", True)


def _sweep_into(tmp_path, folder):
    from quorvex_mod_fund.tools.sweep import run_sweep

    strategy = tmp_path / "s.py"
    strategy.write_text("def handle_bar(context, bar_dict):\n    pass\n")
    run_sweep(
        strategy,
        {"x": [1]},
        start="2024-01-02",
        end="2024-01-03",
        output=folder,
        client=object(),  # never used: the folder is refused first
    )


def _compare_into(tmp_path, folder):
    from quorvex_mod_fund.tools.compare import compare

    compare([folder]).report(folder)


@pytest.mark.parametrize(
    ("writer", "write"), [("compare", _compare_into), ("sweep", _sweep_into)]
)
def test_a_saved_run_is_no_output_folder_of_another_kind_of_writer(
    tmp_path, saved_run, writer, write
):
    before = {p.name: p.read_bytes() for p in saved_run.iterdir()}
    message = f"{writer} output folder {str(saved_run)!r} holds a saved run; choose another folder"
    with pytest.raises(ValueError, match=re.escape(message)):
        write(tmp_path, saved_run)
    assert {p.name: p.read_bytes() for p in saved_run.iterdir()} == before
