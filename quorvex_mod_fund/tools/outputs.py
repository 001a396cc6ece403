"""The output folder of a run, a report, a sweep or a saved result: checked before the run,
written aside and swapped in whole, with a manifest that readers verify."""

from __future__ import annotations

import contextlib
import ctypes
import hashlib
import json
import os
import shutil
import tempfile
from collections.abc import Callable, Iterator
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


def check_not_a_saved_run(directory: Path, writer: str) -> None:
    """Refuse as ``writer``'s output a folder that holds a saved run: the new folder would replace
    the run's files."""
    if (directory / "result.json").exists():
        raise ValueError(
            "{} output folder {!r} holds a saved run; choose another folder".format(
                writer, str(directory)
            )
        )


#: The list of a folder's files written last by its writer: path, size and checksum of each.
MANIFEST = "manifest.json"
#: Prefix of the folders a writer fills before they replace the output folder.
STAGING_PREFIX = ".writing-"

#: Called with the name of each step of ``staged_output`` (a test stops the writer there).
_step: Callable[[str], None] = lambda step: None  # noqa: E731


def _checksum(path: Path) -> str:
    digest = hashlib.sha256()
    with path.open("rb") as data:
        for block in iter(lambda: data.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def _files(root: Path) -> list[str]:
    return sorted(
        p.relative_to(root).as_posix()
        for p in root.rglob("*")
        if p.is_file() and not p.is_symlink()
    )


def _listed(directory: Path) -> set[str]:
    """The entries (top-level names) the folder's last writer wrote; none without a manifest."""
    try:
        files = json.loads((directory / MANIFEST).read_text(encoding="utf-8"))["files"]
    except (OSError, ValueError, KeyError, TypeError):
        return set()
    return {str(name).split("/")[0] for name in files} | {MANIFEST}


def verify_output(directory: Path) -> None:
    """Refuse a folder that a writer left incomplete or mixed: every file its manifest lists must
    be there with its size and checksum. A folder without a manifest is taken as it is."""
    listing = directory / MANIFEST
    if not listing.exists():
        return
    problem = None
    try:
        files = json.loads(listing.read_text(encoding="utf-8"))["files"]
        for name, facts in files.items():
            path = directory / name
            if (
                Path(name).is_absolute()
                or ".." in Path(name).parts
                or not path.is_file()
                or path.stat().st_size != facts["size"]
                or _checksum(path) != facts["sha256"]
            ):
                problem = name
                break
    except (OSError, ValueError, KeyError, TypeError, AttributeError):
        problem = MANIFEST
    if problem is not None:
        raise ValueError(
            "incomplete or mixed output folder {!r}: {} does not match its manifest".format(
                str(directory), problem
            )
        )


def _alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except OSError:
        return True
    return True


def _clear_leftovers(parent: Path, name: str) -> None:
    """Remove what writers of ``name`` that were killed left beside it."""
    for left in parent.glob("{}{}-*".format(STAGING_PREFIX, name)):
        pid = left.name[len(STAGING_PREFIX) + len(name) + 1 :].split("-")[0]
        if pid.isdigit() and _alive(int(pid)) and int(pid) != os.getpid():
            continue  # another writer at work
        shutil.rmtree(left, ignore_errors=True)


def _exchange(a: Path, b: Path) -> bool:
    """Swap two directories in one step (Linux's renameat2); False where that is not offered."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        renameat2 = libc.renameat2
    except (OSError, AttributeError):
        return False
    at_cwd, exchange = -100, 2
    done = renameat2(at_cwd, os.fsencode(a), at_cwd, os.fsencode(b), exchange)
    return bool(done == 0)


@contextlib.contextmanager
def staged_output(directory: Path) -> Iterator[Path]:
    """A fresh folder beside ``directory`` to write into; it replaces ``directory`` in one step
    once all is written, with a manifest of its files, so that a reader finds the old folder or
    the new one, never a mix. What the folder held that the last writer did not write (a user's
    own files, the walk-forward of a sweep) is kept."""
    directory = Path(os.path.abspath(directory))
    if directory.exists() and not directory.is_dir():
        raise not_a_directory(directory)
    parent = directory.parent
    parent.mkdir(parents=True, exist_ok=True)
    _clear_leftovers(parent, directory.name)
    staging = Path(
        tempfile.mkdtemp(
            prefix="{}{}-{}-".format(STAGING_PREFIX, directory.name, os.getpid()),
            dir=parent,
        )
    )
    try:
        yield staging
        _step("written")
        listed = {
            name: {
                "size": (staging / name).stat().st_size,
                "sha256": _checksum(staging / name),
            }
            for name in _files(staging)
        }
        if directory.is_dir():
            ours = _listed(directory)
            for item in sorted(directory.iterdir()):
                if (
                    item.name in ours
                    or item.name.startswith(STAGING_PREFIX)
                    or (staging / item.name).exists()
                ):
                    continue
                if item.is_dir() and not item.is_symlink():
                    shutil.copytree(item, staging / item.name, symlinks=True)
                else:
                    shutil.copy2(item, staging / item.name, follow_symlinks=False)
        _step("kept")
        (staging / MANIFEST).write_text(
            json.dumps({"files": listed}, indent=2) + "\n", encoding="utf-8"
        )
        _step("listed")
        here = (
            os.getcwd()
        )  # a working folder inside the output moves with the old folder
        if not directory.exists():
            os.rename(staging, directory)
        elif not _exchange(staging, directory):
            old = Path(
                tempfile.mkdtemp(
                    prefix="{}{}-{}-".format(
                        STAGING_PREFIX, directory.name, os.getpid()
                    ),
                    dir=parent,
                )
            )
            os.rename(directory, old / directory.name)
            _step("moved aside")
            os.rename(staging, directory)
            staging = old
        if Path(here).is_relative_to(directory) and os.path.isdir(here):
            os.chdir(here)  # the same folder of the new output
        _step("swapped")
    finally:
        shutil.rmtree(staging, ignore_errors=True)
