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
