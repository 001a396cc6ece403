"""What the plug-in uses of its host beyond the host contract, in one place.

The host contract names what every host offers (the mod, store, matcher and cost-decider interfaces,
the environment's registrations, ``get_bar``, ``get_instrument``, the event bus, orders, trades and
logs). Anything else the plug-in uses is an *extra*: it is listed once in ``EXTRAS`` with what it is
for and what happens without it, and reached only through this module. ``HostAdapter`` looks at the
host once per run; each feature an absent extra turns off is named in one line at start-up
(``startup_lines``), never by an AttributeError in the middle of a run.
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass
from typing import Any


@dataclass(frozen=True)
class Extra:
    """One name the plug-in may use beyond the host contract."""

    #: the name as a user of the host would look it up (``Environment.trading_dt``)
    name: str
    #: what the plug-in uses it for
    purpose: str
    #: what happens on a host without it: an equivalent built from contract calls, or the
    #: start-up line naming the feature that is off
    without: str
    #: whether the host offers it, asked once per run with the environment
    probe: Callable[[Any], bool]
    #: True when ``without`` is a line to log at start-up (a feature is off); False when an
    #: equivalent from contract calls keeps every answer the same
    feature_off: bool = True


#: Every extra, in the order of the README's table.
EXTRAS: list[Extra] = []


def extra(
    name: str,
    purpose: str,
    without: str,
    probe: Callable[[Any], bool],
    *,
    feature_off: bool = True,
) -> Extra:
    """Declare an extra (once, at import of the module that uses it) and return it."""
    for known in EXTRAS:
        if known.name == name:
            raise ValueError("host extra declared twice: {}".format(name))
    declared = Extra(name, purpose, without, probe, feature_off)
    EXTRAS.append(declared)
    return declared


class HostAdapter:
    """The extras one host offers, looked at once when the run starts."""

    def __init__(self, env: Any) -> None:
        self._env = env
        self._offered: dict[str, bool] = {}

    def has(self, wanted: Extra) -> bool:
        offered = self._offered.get(wanted.name)
        if offered is None:
            try:
                offered = bool(wanted.probe(self._env))
            except Exception:  # a probe that cannot tell counts as absent
                offered = False
            self._offered[wanted.name] = offered
        return offered

    def startup_lines(self) -> list[str]:
        """One line per feature that is off on this host."""
        return [
            "quorvex-mod-fund: {}".format(e.without)
            for e in EXTRAS
            if e.feature_off and not self.has(e)
        ]


# --- matching, costs and start-up ---------------------------------------------------------------
# (extras of the matcher, the cost deciders and the mod's wiring go here)


# --- holdings, settlement and corporate actions -------------------------------------------------
# (extras of the fund position model and the plug-in's listeners go here)


# --- strategy API and rebalancing ---------------------------------------------------------------
# (extras of the strategy functions and the rebalancer go here)


# --- runs, records and research tools -----------------------------------------------------------
# (extras the research tools use to start runs and read what happened go here)


def _has_runner(env: Any) -> bool:
    try:
        from quorvex.run import engine
    except ImportError:
        return False
    return callable(getattr(engine, "run_strategy", None))


#: The host's backtest runner, which tickets and reconciliations run their day through.
DAY_RUNNER = extra(
    "quorvex.run.engine.run_strategy",
    "ticket and reconcile run the strategy's day through the host's backtest runner",
    "ticket and reconcile are off: the host has no backtest runner to run a day with",
    _has_runner,
)
