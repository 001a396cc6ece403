"""The run object: what the mod builds for one run, through which the plug-in's parts find each other.

The mod makes one ``FundRun`` in ``start_up`` and keeps it for the run; the matcher, the cost decider,
the stores, the rebalancer and the recorder reach each other through it (``FundRun.of(env)``), never
through attributes set on the host's environment.
"""

from __future__ import annotations

import weakref
from typing import Any

from quorvex_mod_fund.host_adapter import HostAdapter

_RUNS: weakref.WeakKeyDictionary[Any, FundRun] = weakref.WeakKeyDictionary()


class FundRun:
    """The plug-in's parts of one run, keyed by the host environment they serve."""

    def __init__(self, env: Any, settings: Any) -> None:
        self.env = env
        self.settings = settings
        self.host = HostAdapter(env)
        #: the holdings' ledger (``quorvex_mod_fund.ledger.install``)
        self.ledger: Any = None
        _RUNS[env] = self

    @classmethod
    def of(cls, env: Any) -> FundRun | None:
        """The run serving ``env`` (None when the plug-in takes no part in it)."""
        try:
            return _RUNS.get(env)
        except TypeError:  # an environment that cannot be weakly referenced
            return None
