"""What the tools' commands share: one line per failure, and output folders written whole or not at all."""

from __future__ import annotations

import argparse
import contextlib
import os
import sys
import traceback
from collections.abc import Iterator
from pathlib import Path
from typing import NoReturn

from quorvex_mod_fund.tools.outputs import staged_output


class CommandParser(argparse.ArgumentParser):
    """A mistake on the command line is one ``error: ...`` line and exit status 1."""

    def error(self, message: str) -> NoReturn:
        self.exit(1, "error: {}\n".format(message))


@contextlib.contextmanager
def one_line_errors(
    strategy_file: str | os.PathLike[str] | None = None,
) -> Iterator[None]:
    """A failure inside becomes one line ``error: ...`` on stderr (the command then returns 1);
    an exception raised in the strategy's own code shows the strategy's frames, then the
    exception."""
    try:
        yield
    except (KeyboardInterrupt, SystemExit):
        raise
    except Exception as exc:  # every failure of a command is reported the same way
        print(failure_text(exc, strategy_file), file=sys.stderr, end="")


def failure_text(
    exc: BaseException, strategy_file: str | os.PathLike[str] | None = None
) -> str:
    if strategy_file is not None:
        wanted = os.path.abspath(strategy_file)
        frames = [
            (frame, line)
            for frame, line in traceback.walk_tb(exc.__traceback__)
            if os.path.abspath(frame.f_code.co_filename) == wanted
        ]
        if frames:
            shown = traceback.StackSummary.extract(iter(frames))
            return (
                "Traceback of the strategy (most recent call last):\n"
                + "".join(shown.format())
                + "".join(traceback.format_exception_only(exc))
            )
    if isinstance(exc, KeyError) and exc.args:
        text = str(exc.args[0])
    else:
        text = str(exc)
    text = " ".join(part.strip() for part in text.splitlines() if part.strip())
    if not isinstance(exc, (ValueError, KeyError, OSError)) or not text:
        text = "{}: {}".format(type(exc).__name__, text) if text else type(exc).__name__
    return "error: {}\n".format(text)


def check_folder(directory: Path) -> None:
    """Fail before any work when ``directory`` is a file or lies below one."""
    probe = directory
    while not probe.exists():
        if probe.is_symlink():
            raise NotADirectoryError(
                "output path is a link to nothing: {!r}".format(str(probe))
            )
        probe = probe.parent
    if not probe.is_dir():
        raise NotADirectoryError(
            "output path is not a directory: {!r}".format(str(directory))
        )


@contextlib.contextmanager
def whole_folder(directory: Path) -> Iterator[Path]:
    """A folder beside ``directory`` to write into; swapped into its place in one step once every
    file is written, with a manifest of its files that readers verify, as every output of the
    tools is (``outputs.staged_output``: a killed writer's leftovers are cleared by the next).
    A failure leaves the earlier folder as it was."""
    check_folder(directory)
    with staged_output(directory) as staging:
        yield staging
