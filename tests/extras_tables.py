"""The two tables of what the plug-in needs of its host and data client, written from the extras the
two adapters declare, in docs/host-and-client.md and in the README.

    python -m tests.extras_tables      # rewrites the tables in both pages

``test_docs.py`` checks that both pages hold exactly these tables, so that they cannot drift from
the adapters.
"""

from __future__ import annotations

import re
import sys
from collections.abc import Iterable
from pathlib import Path

# every module of the plug-in, so that every extra is declared
from quorvex_mod_fund import (  # noqa: F401
    api,
    host_adapter,
    matcher,
    mod,
    position,
    rebalance,
    research,
    universe,
    validator,
)
from quorvex_mod_fund.data import client_adapter

PAGE = Path(__file__).resolve().parents[1] / "docs" / "host-and-client.md"
README = Path(__file__).resolve().parents[1] / "README.md"
#: The pages that hold both tables.
PAGES = (PAGE, README)
#: Each table sits between its start marker and END.
HOST = "<!-- host extras: written by python -m tests.extras_tables -->"
CLIENT = "<!-- client extras: written by python -m tests.extras_tables -->"
END = "<!-- end of table -->"


def _cell(text: str) -> str:
    return text.replace("|", "\\|")


def table(extras: Iterable[object]) -> str:
    """A markdown table of ``extras``: name, what for, what happens without it."""
    rows = [
        "| name | what for | without it |",
        "|---|---|---|",
    ]
    for e in extras:
        name, purpose, without = e.name, e.purpose, e.without  # type: ignore[attr-defined]
        if e.feature_off:  # type: ignore[attr-defined]
            effect = 'start-up line: "quorvex-mod-fund: {}"'.format(without)
        else:
            effect = "{}; no start-up line".format(without)
        rows.append(
            "| `{}` | {} | {} |".format(_cell(name), _cell(purpose), _cell(effect))
        )
    return "\n".join(rows)


def rewritten(page: str) -> str:
    """``page`` with both tables written from the adapters' extras."""
    for marker, extras in (
        (HOST, host_adapter.EXTRAS),
        (CLIENT, client_adapter.EXTRAS),
    ):
        pattern = re.compile(re.escape(marker) + r"\n.*?" + re.escape(END), re.S)
        if not pattern.search(page):
            raise ValueError("the page lacks the marker {}".format(marker))
        written = "{}\n{}\n{}".format(marker, table(extras), END)
        page = pattern.sub(lambda _, text=written: text, page)
    return page


def main() -> int:
    for page in PAGES:
        page.write_text(rewritten(page.read_text(encoding="utf-8")), encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
