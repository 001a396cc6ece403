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

_RULES_OFF = (
    "units are confirmed and redemption cash paid on the trade day; fund dividends, splits and "
    "money-market income follow the host's own handling"
)


def _accounts_collect(env: Any) -> bool:
    """Whether the run's accounts (the host's account class before they exist) collect the cash
    fund holdings pay out."""
    accounts = getattr(getattr(env, "portfolio", None), "accounts", None)
    if accounts:
        return all(
            callable(getattr(a, "collect_holding_cash", None))
            for a in accounts.values()
        )
    from quorvex.portfolio.account import Account

    return callable(getattr(Account, "collect_holding_cash", None))


def _has_event(name: str) -> Callable[[Any], bool]:
    def probe(env: Any) -> bool:
        from quorvex.core.events import EVENT

        return hasattr(EVENT, name)

    return probe


HOLDING_CASH = extra(
    "Account.collect_holding_cash",
    "the account keeps its positions by id and its cash, books a fund trade's cash as the holding "
    "says and collects what fund holdings pay out (quorvex_mod_fund.ledger.CashProtocol)",
    "settlement delays are not available from this host: " + _RULES_OFF,
    _accounts_collect,
)
START_OF_DAY_EVENT = extra(
    "EVENT.PRE_BEFORE_TRADING",
    "redemption cash arriving, dividends booked on their ex date and splits, before the strategy "
    "trades",
    "settlement rules are not available from this host (it publishes no start-of-day event): "
    + _RULES_OFF,
    _has_event("PRE_BEFORE_TRADING"),
)
SETTLEMENT_EVENT = extra(
    "EVENT.SETTLEMENT",
    "dividends reinvested and money-market income earned at the day's settlement",
    "settlement rules are not available from this host (it publishes no settlement event): "
    + _RULES_OFF,
    _has_event("SETTLEMENT"),
)
TRADING_DATE_STEPS = extra(
    "DataProxy.get_next_trading_date (n > 0), DataProxy.get_previous_trading_date",
    "confirmation and redemption-cash days, the span of a money-market day's income",
    "found by stepping calendar days with get_next_trading_date (n=-1)",
    lambda env: callable(getattr(env.data_proxy, "get_previous_trading_date", None)),
    feature_off=False,
)


def _accounts_say_reinvestment(env: Any) -> bool:
    """Whether the run's accounts (the host's account class before they exist) say whether the
    strategy reinvests dividends."""
    accounts = getattr(getattr(env, "portfolio", None), "accounts", None)
    if accounts:
        return all(hasattr(a, "dividend_reinvestment") for a in accounts.values())
    from quorvex.portfolio.account import Account

    return hasattr(Account, "dividend_reinvestment")


DIVIDEND_REINVESTMENT = extra(
    "Account.dividend_reinvestment",
    "whether the strategy reinvests fund dividends (``context.dividend_reinvestment``, "
    "``base.dividend_reinvestment``)",
    "dividend reinvestment is not available from this host: fund dividends are paid in cash",
    _accounts_say_reinvestment,
)


def _portfolio_deposits(env: Any) -> bool:
    """Whether the run's portfolio (the host's portfolio class before it exists) takes deposits."""
    portfolio = getattr(env, "portfolio", None)
    if portfolio is not None:
        return callable(getattr(portfolio, "deposit", None))
    from quorvex.portfolio import Portfolio

    return callable(getattr(Portfolio, "deposit", None))


PORTFOLIO_DEPOSIT = extra(
    "Portfolio.deposit",
    "a deposit counted in the cash paid in, buying units of the portfolio's unit value at its value "
    "before the deposit",
    "deposits counted apart from gains are not available from this host: a deposit is added to the "
    "stock account's cash and the unit value counts it as a gain",
    _portfolio_deposits,
)


# --- strategy API and rebalancing ---------------------------------------------------------------
# (extras of the strategy functions and the rebalancer go here)


# --- runs, records and research tools -----------------------------------------------------------
# (extras the research tools use to start runs and read what happened go here)
