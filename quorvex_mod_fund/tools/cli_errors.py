"""A failed command's cause on stderr: one ``error: ...`` line, or the strategy's own traceback."""

from __future__ import annotations

import sys
import traceback

from quorvex_mod_fund.host_adapter import FeatureOff
from quorvex_mod_fund.tools.backtest import STRATEGY_MODULE_PREFIX


def report_error(exc: BaseException) -> None:
    """Print a failed run's cause to stderr: one ``error: ...`` line, or the strategy's own traceback.

    An exception raised while the strategy's code runs (its own error, or a call it made with a
    bad argument) shows the strategy's frames, file and line, then the exception; a syntax error
    in the strategy file shows the file, line and the place. Everything else is one line.
    """
    frames = [
        (frame, line)
        for frame, line in traceback.walk_tb(exc.__traceback__)
        if str(frame.f_globals.get("__name__", "")).startswith(STRATEGY_MODULE_PREFIX)
    ]
    if frames:
        shown = traceback.StackSummary.extract(iter(frames))
        print("Traceback of the strategy (most recent call last):", file=sys.stderr)
        print("".join(shown.format()), end="", file=sys.stderr)
        print("".join(traceback.format_exception_only(exc)), end="", file=sys.stderr)
        return
    if isinstance(exc, SyntaxError) and exc.filename:
        print("".join(traceback.format_exception_only(exc)), end="", file=sys.stderr)
        return
    print(f"error: {one_line(exc)}", file=sys.stderr)


def one_line(exc: BaseException) -> str:
    """The exception's message on one line; its type is named where the message alone is unclear."""
    if isinstance(exc, KeyError) and exc.args:
        text = str(exc.args[0])
    else:
        text = str(exc)
    text = " ".join(part.strip() for part in text.splitlines() if part.strip())
    if not isinstance(exc, (ValueError, KeyError, OSError, FeatureOff)) or not text:
        text = f"{type(exc).__name__}: {text}" if text else type(exc).__name__
    return text
