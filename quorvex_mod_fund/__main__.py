"""``python -m quorvex_mod_fund COMMAND ...``: the plug-in's command line.

Each command is one entry of ``COMMANDS``: its name, the function (``module:function``, imported
when the command runs) that takes the whole argument list, command included, and returns the
exit status, and a line of help.
"""

from __future__ import annotations

import importlib
import sys
from collections.abc import Callable

_TOOLS = "quorvex_mod_fund.tools.cli:main"

#: command -> (entry point, help)
COMMANDS: dict[str, tuple[str, str]] = {
    "run": (_TOOLS, "a full backtest: summary, figures, report and saved result"),
    "report": (_TOOLS, "the report of a saved result"),
    "sweep": (_TOOLS, "a parameter sweep (walk-forward, overfitting figures)"),
    "compare": (_TOOLS, "saved results side by side"),
    "ticket": (
        "quorvex_mod_fund.__main__:ticket",
        "today's orders of a strategy on your holdings, before the cut-off",
    ),
    "reconcile": (
        "quorvex_mod_fund.__main__:reconcile",
        "the companies' confirmations against the ticket; the new holdings",
    ),
}


def ticket(args: list[str]) -> int:
    from quorvex_mod_fund.tools.ticket import ticket_main

    return ticket_main(args[1:])


def reconcile(args: list[str]) -> int:
    from quorvex_mod_fund.tools.reconcile import reconcile_main

    return reconcile_main(args[1:])


def usage() -> str:
    lines = ["usage: python -m quorvex_mod_fund COMMAND ...", "commands:"]
    lines += [f"  {name:<10} {text}" for name, (_, text) in COMMANDS.items()]
    return "\n".join(lines)


def main(argv: list[str] | None = None) -> int:
    args = list(sys.argv[1:] if argv is None else argv)
    if not args or args[0] in ("-h", "--help"):
        print(usage())
        return 0 if args else 1
    entry = COMMANDS.get(args[0])
    if entry is None:
        print(f"error: unknown command {args[0]!r}\n{usage()}", file=sys.stderr)
        return 1
    module, _, function = entry[0].partition(":")
    run: Callable[[list[str]], int] = getattr(importlib.import_module(module), function)
    return run(args)


if __name__ == "__main__":
    sys.exit(main())
