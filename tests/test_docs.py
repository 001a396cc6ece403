"""The pages of what the plug-in needs of its host and data client (docs/host-and-client.md and the
README) list exactly the extras the two adapters declare, each once."""

from __future__ import annotations

import pytest

from quorvex_mod_fund import host_adapter
from quorvex_mod_fund.data import client_adapter

from .extras_tables import PAGES, rewritten


@pytest.mark.parametrize("path", PAGES, ids=lambda p: p.name)
def test_the_page_lists_exactly_the_declared_extras(path):
    page = path.read_text(encoding="utf-8")
    assert page == rewritten(page), "run python -m tests.extras_tables"
    for extras in (host_adapter.EXTRAS, client_adapter.EXTRAS):
        names = [e.name for e in extras]
        assert len(names) == len(set(names))
        for name in names:
            assert page.count("| `{}` |".format(name)) == 1, name


def test_the_readme_figures_are_those_of_the_last_benchmark_run():
    """The README's headline table says what bench/results.json holds, as `make bench` writes it."""
    import importlib.util
    import json
    import sys
    from pathlib import Path

    root = Path(__file__).resolve().parents[1]
    sys.path.insert(0, str(root / "bench"))
    try:
        found = importlib.util.spec_from_file_location(
            "bench_run", root / "bench" / "run.py"
        )
        assert found is not None and found.loader is not None
        bench_run = importlib.util.module_from_spec(found)
        found.loader.exec_module(bench_run)
    finally:
        sys.path.remove(str(root / "bench"))
    figures = json.loads((root / "bench" / "results.json").read_text(encoding="utf-8"))
    readme = (root / "README.md").read_text(encoding="utf-8")
    table = readme.split(bench_run.FIGURES_BEGIN, 1)[1].split(bench_run.FIGURES_END, 1)[
        0
    ]
    assert table.strip() == "\n".join(bench_run.headline_table(figures["figures"]))
