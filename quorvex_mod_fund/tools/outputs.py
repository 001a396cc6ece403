"""The output folder of a run: checked before the run, its files replaced only when all are written."""

from __future__ import annotations

import contextlib
import os
import shutil
import tempfile
from collections.abc import Iterator
from pathlib import Path


def not_a_directory(path: Path) -> NotADirectoryError:
    """The error of an output path that is a file, or lies below one."""
    return NotADirectoryError(f"output path is not a directory: {str(path)!r}")


def check_output_dir(directory: Path) -> None:
    """Fail before the run when the output folder cannot be made or written."""
    if directory.exists() and not directory.is_dir():
        raise not_a_directory(directory)
    existing = directory
    while not existing.exists():
        if (
            existing.is_symlink()
        ):  # a link to nothing (or a loop of links) cannot be made a folder
            raise NotADirectoryError(
                f"output path is a link to nothing: {str(existing)!r} -> "
                f"{os.readlink(existing)!r}"
            )
        existing = existing.parent
    if not existing.is_dir():
        raise not_a_directory(existing)
    try:  # a real write: permissions alone do not tell (read-only mounts, special folders)
        os.rmdir(tempfile.mkdtemp(prefix=".probe-", dir=existing))
    except OSError as exc:
        raise PermissionError(
            f"output folder cannot be written: {str(existing)!r} ({exc.strerror})"
        ) from None


@contextlib.contextmanager
def staged_output(directory: Path) -> Iterator[Path]:
    """A fresh folder inside ``directory`` to write into; its files replace those of ``directory``
    only when all are written, and a failure leaves ``directory`` as it was."""
    directory.mkdir(parents=True, exist_ok=True)
    staging = Path(tempfile.mkdtemp(prefix=".writing-", dir=directory))
    try:
        yield staging
        for item in sorted(staging.iterdir()):
            target = directory / item.name
            if target.is_dir() and not target.is_symlink():
                shutil.rmtree(target)
            os.replace(item, target)
    finally:
        shutil.rmtree(staging, ignore_errors=True)
