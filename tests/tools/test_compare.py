"""What compare takes from Python: a list (or any iterable) of runs or folders and a name per run;
a lone folder or a text of names is refused before any folder is read."""

import re

import pytest

from quorvex_mod_fund.tools.compare import compare
from tests.tools.test_report import fake_run


@pytest.fixture(scope="module")
def run():
    return fake_run()


@pytest.mark.parametrize(
    ("results", "names", "error", "message"),
    [
        (  # once read a character at a time: no saved run in 'o'
            "out/demo",
            None,
            TypeError,
            "compare takes a list of runs or folders, got 'out/demo'; put it in a list",
        ),
        ([], None, ValueError, "compare needs at least one run"),
        (
            ["a", "b"],
            "x,y",
            TypeError,
            "compare names must be a list of names, got 'x,y'",
        ),
        (
            ["a", "b"],
            ["x", " "],
            ValueError,
            "compare names must be non-empty text, got ' '",
        ),
        (["a"], ["x", "y"], ValueError, "compare got 1 runs and 2 names"),
    ],
)
def test_compare_arguments_are_refused_before_any_folder_is_read(
    results, names, error, message
):
    with pytest.raises(error, match=re.escape(message)):
        compare(results, names)


@pytest.mark.parametrize(
    ("names", "shown"),
    [
        (None, ["run 1", "run 2"]),
        ([" a ", "a"], ["a", "a (2)"]),
        ((n for n in (1, 2)), ["1", "2"]),  # any iterable, names as text
    ],
)
def test_compare_takes_any_iterable_of_runs_and_names(run, names, shown):
    comparison = compare((r for r in (run, run)), names)
    assert comparison.names == shown
    assert list(comparison.figures.columns[:2]) == shown
