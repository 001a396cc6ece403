"""The run object: what the mod builds for one run, through which the plug-in's parts find each other.

The mod makes one ``FundRun`` in ``start_up`` and keeps it for the run; the matcher, the cost decider,
the stores, the rebalancer and the recorder reach each other through it (``FundRun.of(env)``), never
through attributes set on the host's environment.

A run lives as long as its environment and no longer: it holds the environment, and the parts the host
holds that keep the environment themselves (the matcher, the status validator, the dividend store),
weakly, so that a process running many backtests one after the other keeps none of the finished ones.
"""

from __future__ import annotations

import weakref
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

from quorvex_mod_fund.host_adapter import HostAdapter

_RUNS: weakref.WeakKeyDictionary[Any, FundRun] = weakref.WeakKeyDictionary()
#: the environment last asked about and its run, both weakly, as one pair (read and replaced
#: whole, so that runs in threads never see one's environment with another's run): the parts of
#: a run ask many times a day about the same environment
_last_asked: list[tuple[Callable[[], Any], Callable[[], Any]] | None] = [None]


def held_weakly(value: Any) -> Callable[[], Any]:
    """A weak reference to ``value`` (``value`` itself, for an object that cannot be weakly
    referenced)."""
    try:
        return weakref.ref(value)
    except TypeError:  # an object that cannot be weakly referenced is kept as it is
        return lambda: value


class _HostHeld:
    """A part of the run that the host holds (and that holds the environment): kept weakly."""

    def __set_name__(self, owner: type, name: str) -> None:
        self._slot = "_held_" + name

    def __get__(self, run: Any, owner: type | None = None) -> Any:
        if run is None:
            return self
        ref = run.__dict__.get(self._slot)
        return None if ref is None else ref()

    def __set__(self, run: Any, value: Any) -> None:
        run.__dict__[self._slot] = None if value is None else held_weakly(value)


@dataclass(frozen=True)
class PricedFill:
    """A fill the matcher priced with the run's fee model, noted just before its trade is published:
    the cost decider gives the host this cost when the host asks about the same fill."""

    order_book_id: str
    side: Any
    quantity: float
    price: float
    cost: Any


class FundRun:
    """The plug-in's parts of one run, keyed by the host environment they serve."""

    #: the fund matcher registered on the host's broker
    matcher = _HostHeld()
    #: the status check of the day, made at matching (None: off)
    status_validator = _HostHeld()
    #: the dividend store registered with the host's data source
    dividends = _HostHeld()

    def __init__(self, env: Any, settings: Any) -> None:
        self._env = weakref.ref(env)
        #: the mod's checked settings (fund_nav_type, fee_ratio, subscription_limit, status_limit,
        #: fee_model)
        self.settings = settings
        self.host = HostAdapter(weakref.proxy(env))
        #: the day-bar store (the matcher reads the day's funds in one batch through it)
        self.bars: Any = None
        self.splits: Any = None
        #: the cost decider set on the host for public funds (the run's fee model)
        self.decider: Any = None
        #: the one rebalancer of the run's targets (made when the strategy functions are offered)
        self.rebalancer: Any = None
        #: the panels of published values the strategy's universe questions read (made on first
        #: use)
        self.panels: Any = None
        #: the fill being published, as the run's fee model priced it
        self.priced_fill: PricedFill | None = None
        #: the holdings' ledger (``quorvex_mod_fund.ledger.install``)
        self.ledger: Any = None
        _RUNS[env] = self
        _last_asked[0] = None

    @property
    def env(self) -> Any:
        """The host environment the run serves (None once it is gone)."""
        return self._env()

    @property
    def prices_adjusted(self) -> bool:
        """Whether bar prices come from the adjusted net value (dividends and splits inside them)."""
        return getattr(self.settings, "fund_nav_type", "unit") == "adjusted"

    @classmethod
    def of(cls, env: Any) -> FundRun | None:
        """The run serving ``env`` (None when the plug-in takes no part in it)."""
        pair = _last_asked[0]
        if pair is not None and pair[0]() is env:
            run: FundRun | None = pair[1]()
            if run is not None:
                return run
        try:
            run = _RUNS.get(env)
        except TypeError:  # an environment that cannot be weakly referenced
            return None
        if run is not None:
            _last_asked[0] = (weakref.ref(env), weakref.ref(run))
        return run


def current_run() -> FundRun | None:
    """The run of the host's running environment, or None (no environment, or the plug-in takes
    no part in its run)."""
    from quorvex.environment import Environment

    try:
        env = Environment.get_instance()
    except Exception:  # no environment yet: nothing runs
        return None
    return FundRun.of(env)
