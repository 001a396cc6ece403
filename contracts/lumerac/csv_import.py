"""Loading a user's own fund data from a folder of CSV files into a store.

One file per table, named after it: instruments.csv and nav.csv are needed; transaction_status.csv,
dividend.csv, split.csv, trading_dates.csv and fee_schedule.csv may be left out (no rows; trading
dates then are the NAV dates; funds without fee tiers follow the defaults of their type). Column names are those of the client's answers (see `lumerac.store.create_store`).
Files are UTF-8; ids are read as text, so leading zeros stay. Dates are YYYY-MM-DD, YYYYMMDD or
YYYY/MM/DD; an empty cell is a missing value. The first bad cell stops the import with an error
that names the file, the line and the column, and the store is left as it was.
"""

from __future__ import annotations

import os
from pathlib import Path

import numpy as np
import pandas as pd

from ._tables import Where, normalise_tables
from .store import write_store

FILES = {
    "instruments": "instruments.csv",
    "nav": "nav.csv",
    "transaction_status": "transaction_status.csv",
    "dividend": "dividend.csv",
    "split": "split.csv",
    "trading_dates": "trading_dates.csv",
    "fee_schedule": "fee_schedule.csv",
}
NEEDED = ("instruments", "nav")


def read_text_csv(path: Path) -> tuple[pd.DataFrame, np.ndarray]:
    """Every cell of a CSV file as text ("" when empty), and the file line of each row.

    Blank lines are dropped; the line numbers still count them.
    """
    name = path.name
    try:
        frame = pd.read_csv(
            path,
            dtype=str,
            keep_default_na=False,
            na_filter=False,
            skip_blank_lines=False,
            encoding="utf-8-sig",
        )
    except UnicodeDecodeError as exc:
        raise ValueError(f"{name}: not UTF-8 text (byte {exc.start} cannot be read)") from None
    except pd.errors.EmptyDataError:
        raise ValueError(
            f"{name}: the file is empty (the first line must name the columns)"
        ) from None
    except pd.errors.ParserError as exc:
        raise ValueError(f"{name}: {exc}") from None
    frame.columns = [str(c).strip() for c in frame.columns]
    lines = np.arange(len(frame), dtype=np.int64) + 2  # line 1 is the header
    blank = (
        (frame == "").all(axis=1).to_numpy() if len(frame.columns) else np.zeros(len(frame), bool)
    )
    return frame.loc[~blank].reset_index(drop=True), lines[~blank]


def import_csv_dir(
    csv_dir: str | os.PathLike[str], store: str | os.PathLike[str]
) -> dict[str, int]:
    """Check every file of `csv_dir`, then write the store (replacing `store` only on success)."""
    folder = Path(csv_dir)
    if not folder.is_dir():
        raise FileNotFoundError(f"CSV folder not found: {folder}")
    frames: dict[str, pd.DataFrame] = {}
    wheres: dict[str, Where] = {}
    for table, file in FILES.items():
        path = folder / file
        if not path.is_file():
            if table in NEEDED:
                raise FileNotFoundError(f"{file} is missing in {folder}")
            continue
        frames[table], lines = read_text_csv(path)
        wheres[table] = Where(file, lines)
    tables = normalise_tables(frames, wheres)
    meta = {"synthetic": False, "description": f"imported from the CSV files of {folder.resolve()}"}
    return write_store(os.fspath(store), tables, meta, overwrite=True)
