"""Local stand-in of the Lumera data client, reading fund data from a DuckDB store file.

`init(path)` opens a store (else the environment variable LUMERAC_STORE names it); the queries
live in `lumerac.fund`, the errors in `lumerac.share.errors`, and `lumerac.store` writes stores.
`python -m lumerac --help` lists the commands that build stores (synthetic, CSV, real data).
"""

from __future__ import annotations

from . import fund, share, store
from ._session import ENV_VAR, init, keep_open, reset
from .fund import get_trading_dates

__all__ = [
    "ENV_VAR",
    "fund",
    "get_trading_dates",
    "init",
    "keep_open",
    "reset",
    "share",
    "store",
]
