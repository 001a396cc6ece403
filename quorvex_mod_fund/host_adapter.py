"""What the plug-in uses of its host beyond the host contract, in one place.

The host contract names what every host offers (the mod, store, matcher and cost-decider interfaces,
the environment's registrations, ``get_bar``, ``get_instrument``, the event bus, orders, trades and
logs). Anything else the plug-in uses is an *extra*: it is listed once in ``EXTRAS`` with what it is
for and what happens without it, and reached only through this module. ``HostAdapter`` looks at the
host once per run; each feature an absent extra turns off is named in one line at start-up
(``startup_lines``), never by an AttributeError in the middle of a run.
"""

from __future__ import annotations

import sys
from collections.abc import Callable, Iterable
from dataclasses import dataclass
from typing import Any

from quorvex.utils.logger import system_log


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
        # extras whose start-up line was considered already (announce)
        self._announced: set[str] = set()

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

    def announce(self, extras: Iterable[Extra] | None = None) -> list[str]:
        """Log through the host's system log, once per run each, the line of every feature off
        among ``extras`` (all declared extras when None); the lines logged now."""
        lines = []
        for wanted in EXTRAS if extras is None else extras:
            if wanted.feature_off and wanted.name not in self._announced:
                if not self.has(wanted):
                    lines.append("quorvex-mod-fund: {}".format(wanted.without))
                self._announced.add(wanted.name)
        for line in lines:
            system_log.info(line)
        return lines


# --- matching, costs and start-up ---------------------------------------------------------------


def _has_attribute(cls: Any, name: str) -> bool:
    """Whether instances of the host's class ``cls`` carry ``name``: a class attribute, an
    annotated field, or an attribute its constructor sets."""
    if hasattr(cls, name):
        return True
    for klass in getattr(cls, "__mro__", ()):
        if name in vars(klass).get("__annotations__", {}):
            return True
        init = vars(klass).get("__init__")
        code = getattr(init, "__code__", None)
        if code is not None and name in code.co_names:
            return True
    return False


def _order_class() -> Any:
    """The host's order class as its module holds it now (read from the loaded module: no
    import statement per order)."""
    orders: Any = sys.modules.get("quorvex.model.order")
    if orders is None:
        import quorvex.model.order

        orders = quorvex.model.order
    return orders.Order


def _takes_keyword(function: Any, name: str) -> bool:
    import inspect

    try:
        return name in inspect.signature(function).parameters
    except (TypeError, ValueError):
        return False


TRADING_DAY = extra(
    "Environment.trading_dt",
    "the trading day being matched: messages name it, and the schedule fee model counts each "
    "lot's days held up to it",
    "the host gives no trading day (Environment.trading_dt): messages name the day as 当日, "
    "redemptions under the schedule fee model pay no holding-period fee, and fund_nav, "
    "all_funds, fund_universe, fund_history and fund_metrics raise a clear error",
    lambda env: hasattr(env, "trading_dt"),
)
OPEN_ORDERS_OF_BROKER = extra(
    "SimulationBroker.get_open_orders",
    "the matcher reads the bars of the day's open orders' funds in one batch before the first "
    "of them is matched",
    "each fund's bars are read when its first order is matched (same answers)",
    lambda env: callable(getattr(env.broker, "get_open_orders", None)),
    feature_off=False,
)
AMOUNT_ORDERS = extra(
    "Order.__from_create__(cash_amount=...) and Order.cash_amount",
    "subscriptions by cash amount: the host holds the amount, the matcher works the units out "
    "from the day's net value, fee included",
    "the host's orders carry no cash amount: subscribe(id, amount) and the targets of "
    "order_target_value / order_target_weights are off (subscribe raises a clear error)",
    lambda env: _takes_keyword(
        getattr(_order_class(), "__from_create__", None), "cash_amount"
    ),
)
HELD_POSITIONS = extra(
    "Account.positions",
    "the schedule fee model prices a redemption from the lots (first in, first out) of the "
    "position it takes from; the strategy functions read what is held",
    "the host's accounts show no positions (Account.positions): redemptions under the schedule "
    "fee model pay no holding-period fee, and the strategy functions count nothing as held",
    lambda env: _has_attribute(_account_class(), "positions"),
)
COST_ARGS_FUND = extra(
    "TransactionCostArgs.instrument / TransactionCostArgs.order_book_id",
    "the schedule fee model prices a trade the matcher did not price (the host's estimate of "
    "an order's cost) by the fund's own schedule",
    "the host's cost arguments name no fund: costs the matcher did not price itself use the "
    "default schedule of an open-end fund (filled trades keep their own fund's fees)",
    lambda env: (
        _has_attribute(_cost_args_class(), "instrument")
        or _has_attribute(_cost_args_class(), "order_book_id")
    ),
)


STATUS_ON_BARS = extra(
    "BarObject.subscribe_status / BarObject.redeem_status",
    "the status check at matching (status_limit): a fund's day bar carries its subscription and "
    "redemption status",
    "the host's bars carry no subscription or redemption status: the status check at matching "
    "is off (orders of suspended or closed funds fill)",
    lambda env: _bar_fields_pass_through(),
)


def _bar_fields_pass_through() -> bool:
    """Whether the host's bar object gives the fields of the fund's bar record by name."""
    from quorvex.model.bar import BarObject

    return all(
        _has_attribute(BarObject, name)
        for name in ("subscribe_status", "redeem_status")
    ) or callable(vars(BarObject).get("__getattr__"))


def bar_status(env: Any, bar: Any, field: str) -> Any:
    """The bar's ``subscribe_status`` or ``redeem_status``; None on a host whose bars carry none."""
    if not _offered(env, STATUS_ON_BARS):
        return None
    return getattr(bar, field, None)


def _account_class() -> Any:
    from quorvex.portfolio.account import Account

    return Account


def _cost_args_class() -> Any:
    from quorvex.interface import TransactionCostArgs

    return TransactionCostArgs


def _run_of(env: Any) -> Any:
    """The plug-in's run serving ``env`` (imported on first use: the run module imports this one)."""
    of = _run_lookup[0]
    if of is None:
        from quorvex_mod_fund.fund_run import FundRun

        of = _run_lookup[0] = FundRun.of
    return of(env)


_run_lookup: list[Any] = [None]


def _offered(env: Any, wanted: Extra) -> bool:
    """Whether the host of ``env`` offers ``wanted``: asked through the run's adapter (once per
    run), else directly."""
    run = _run_of(env)
    if run is not None:
        offered: bool = run.host.has(wanted)
        return offered
    try:
        return bool(wanted.probe(env))
    except Exception:
        return False


def trading_day(env: Any) -> Any:
    """The trading day being run (a date-time), or None on a host that gives none."""
    return getattr(env, "trading_dt", None) if _offered(env, TRADING_DAY) else None


def broker_open_orders(env: Any) -> list[Any] | None:
    """The broker's open orders, or None on a host whose broker does not list them."""
    if not _offered(env, OPEN_ORDERS_OF_BROKER):
        return None
    return list(env.broker.get_open_orders())


def takes_amount_orders(env: Any) -> bool:
    """Whether the host's orders carry a cash amount."""
    return _offered(env, AMOUNT_ORDERS)


def cash_amount_of(env: Any, order: Any) -> float | None:
    """The cash amount of an amount order; None for a unit order or on a host without them."""
    if not takes_amount_orders(env):
        return None
    return getattr(order, "cash_amount", None)


def order_cash_amount(order: Any) -> float | None:
    """The cash amount of an order on a host whose orders carry one (the caller has checked
    ``takes_amount_orders``); None for a unit order."""
    amount: float | None = getattr(order, "cash_amount", None)
    return amount


def held_position(env: Any, account: Any, order_book_id: str) -> Any:
    """The account's position in the fund (before the day's fill is booked), or None."""
    if account is None or not _offered(env, HELD_POSITIONS):
        return None
    positions = getattr(account, "positions", None)
    return None if positions is None else positions.get(order_book_id)


def cost_args_instrument(
    env: Any, args: Any, host: HostAdapter | None = None
) -> tuple[Any, str | None]:
    """The fund the host's cost arguments are about: (its instrument when they carry it, its id
    when they name it); (None, None) when they name none. ``host``: the run's adapter of ``env``,
    when the caller holds it."""
    if not (
        host.has(COST_ARGS_FUND) if host is not None else _offered(env, COST_ARGS_FUND)
    ):
        return None, None
    instrument = getattr(args, "instrument", None)
    order_book_id = getattr(args, "order_book_id", None)
    if order_book_id is None:
        order_book_id = getattr(instrument, "order_book_id", None)
    return instrument, order_book_id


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
    lambda env: _data_proxy_offers(env, "get_previous_trading_date"),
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


ACCOUNT_OF = extra(
    "Environment.get_account",
    "the account that holds a fund: its positions for redemptions and targets, its cash for "
    "the rebalancer",
    "the host names no account of an instrument (Environment.get_account): the strategy "
    "functions see no holdings, so targets count nothing as held",
    lambda env: callable(getattr(env, "get_account", None)),
)
OPEN_ORDERS_OF_ENV = extra(
    "Environment.get_open_orders",
    "the orders placed and not yet matched: units already being redeemed and cash already "
    "ordered count towards targets",
    "orders placed and not yet matched are read from the broker's open orders when it lists "
    "them, else not counted (a target set twice in a day may be ordered twice)",
    lambda env: callable(getattr(env, "get_open_orders", None)),
    feature_off=False,
)
PREVIOUS_TRADING_DATE = extra(
    "DataProxy.get_previous_trading_date",
    "the last trading day before today, whose published values a strategy may read",
    "found with the contract's get_next_trading_date(day before today, n=-1) (same answers)",
    lambda env: _data_proxy_offers(env, "get_previous_trading_date"),
    feature_off=False,
)
VALUATION_PRICE = extra(
    "Position.valuation_price",
    "the last known price of a holding: units over a target are worked out at it",
    "the host's positions give no valuation price: the value of a holding over its target is "
    "worked out at its market value over its units",
    lambda env: _has_attribute(_position_class(), "valuation_price"),
    feature_off=False,
)
DAILY_EVENT = extra(
    "EVENT.BEFORE_TRADING",
    "each trading day, before the strategy, the rebalancer subscribes what the targets still owe",
    "the host has no before-trading event: what targets still owe is subscribed only when the "
    "strategy sets a target again",
    lambda env: _before_trading() is not None,
)
SUBMIT_ORDER = extra(
    "Environment.submit_order",
    "the strategy functions place their orders (subscribe, redeem, the targets' orders)",
    "the host takes no orders from a mod (Environment.submit_order): subscribe, redeem and the "
    "targets raise a clear error",
    lambda env: callable(getattr(env, "submit_order", None)),
)
PORTFOLIO = extra(
    "Environment.portfolio (stock_account: cash, frozen_cash, total_value)",
    "the free cash the rebalancer subscribes with, and the total value weights are taken of",
    "the host shows no portfolio: order_target_weights raises a clear error and the rebalancer "
    "subscribes nothing",
    lambda env: hasattr(env, "portfolio"),
)
BAR_OF_DAY = extra(
    "DataProxy.get_bar(order_book_id, date)",
    "the rebalancer leaves out a subscription that the last published status or lower limit "
    "already refuses, and says why",
    "the host gives no bar of a past day: the rebalancer places such subscriptions, and the "
    "matcher refuses them",
    lambda env: _data_proxy_offers(env, "get_bar"),
)
HISTORY_BARS = extra(
    "DataProxy.history_bars",
    "fund_nav of a bar field (close, ...)",
    "the host gives no bar history (DataProxy.history_bars): fund_nav of a bar field raises a "
    "clear error (fund_nav of a published value works)",
    lambda env: _data_proxy_offers(env, "history_bars"),
)
ALL_INSTRUMENTS = extra(
    "DataProxy.all_instruments",
    "the funds the host knows: all_funds, and the funds of the universe's panels",
    "the funds the plug-in registered with the host, read again from the data client's "
    "reference table (same answers)",
    lambda env: _data_proxy_offers(env, "all_instruments"),
    feature_off=False,
)
TRADING_CALENDAR = extra(
    "DataProxy.trading_calendar",
    "the host's trading days: the universe's panels are laid out over them, and dividends' "
    "book-closure dates are moved to trading days in one sorted search",
    "the host gives no trading calendar (DataProxy.trading_calendar): fund_universe, "
    "fund_history and fund_metrics raise a clear error (book-closure dates are moved one by one "
    "with the contract's get_next_trading_date, same answers)",
    lambda env: _data_proxy_offers(env, "trading_calendar", attribute=True),
)
UNIT_ORDERS = extra(
    "Order.__from_create__(order_book_id, quantity, side, position_effect=...)",
    "redemptions by units: redeem, and what the targets redeem",
    "the host makes no orders for a mod (Order.__from_create__): redeem and the targets' "
    "redemptions raise a clear error",
    lambda env: callable(getattr(_order_class(), "__from_create__", None)),
)
ORDER_STATE = extra(
    "Order.status / Order.is_final()",
    "whether an order the host lists as open is done, and whether a subscription was refused "
    "when placed (its amount then no longer waits for cash)",
    "the host's orders show no status (Order.status, Order.is_final): every order the host "
    "lists as open counts as open, and the rebalancer keeps waiting for cash for what a "
    "subscription refused when placed owed",
    lambda env: (
        _has_attribute(_order_class(), "status")
        and callable(getattr(_order_class(), "is_final", None))
    ),
)
ORDER_EVENTS = extra(
    "EVENT.ORDER_PENDING_NEW / EVENT.ORDER_CREATION_REJECT",
    "a redemption of more units than are redeemable is recorded as placed and rejected with its "
    "reason, as the host records an order it refuses",
    "the host has no order events: a redemption of more units than are redeemable is returned "
    "rejected with its reason, but the host's records do not show it",
    lambda env: all(
        getattr(_events(), name, None) is not None
        for name in ("ORDER_PENDING_NEW", "ORDER_CREATION_REJECT")
    ),
)
HOLDING_FIGURES = extra(
    "Position.quantity / .market_value (.closable_quantity / .unconfirmed_quantity / "
    ".unconfirmed_value where a position gives them)",
    "what is held of a fund: the units and their value that targets count, the units a "
    "redemption may take, and the units and value awaiting confirmation",
    "the host's positions show no units or value: the strategy functions count nothing as held "
    "(a position giving units and value but no confirmation figures counts every unit as "
    "confirmed and redeemable)",
    lambda env: all(
        _has_attribute(_position_class(), name) for name in ("quantity", "market_value")
    ),
)
RUN_WINDOW = extra(
    "config.base.start_date / config.base.end_date",
    "the warning about a fund's net-value days left out of its bars counts those in the run's "
    "window",
    "the warning counts every such day of the fund (no figure depends on it)",
    lambda env: all(
        getattr(getattr(getattr(env, "config", None), "base", None), name, None)
        is not None
        for name in ("start_date", "end_date")
    ),
    feature_off=False,
)


def _data_proxy_offers(env: Any, name: str, *, attribute: bool = False) -> bool:
    """Whether the host's data proxy offers ``name`` (a method; any attribute with
    ``attribute``). At start-up the environment may not hold its data proxy yet: the host's
    data-proxy class is asked then."""
    proxy = getattr(env, "data_proxy", None)
    if proxy is None:
        try:
            from quorvex.data.data_proxy import DataProxy
        except ImportError:
            return False
        if attribute:
            return _has_attribute(DataProxy, name)
        proxy = DataProxy
    if attribute:  # asked without reading it (a property may compute it)
        return _has_attribute(type(proxy), name) or name in getattr(
            proxy, "__dict__", {}
        )
    return callable(getattr(proxy, name, None))


def host_offers(env: Any, wanted: Extra) -> bool:
    """Whether the host of ``env`` offers ``wanted`` (asked once per run)."""
    return _offered(env, wanted)


def require(env: Any, wanted: Extra, what: str) -> None:
    """A clear error when ``what`` needs ``wanted`` and the host lacks it."""
    if not _offered(env, wanted):
        raise RuntimeError(
            "quorvex-mod-fund: {} needs {}, which this host does not offer".format(
                what, wanted.name
            )
        )


def stock_account(env: Any) -> Any:
    """The account the rebalancer works with, or None on a host that shows no portfolio."""
    if not _offered(env, PORTFOLIO):
        return None
    return env.portfolio.stock_account


def bar_of_day(env: Any, order_book_id: str, day: Any) -> Any:
    """The fund's bar of a past trading day, or None on a host that gives none."""
    if not _offered(env, BAR_OF_DAY):
        return None
    return env.data_proxy.get_bar(order_book_id, day)


STRATEGY_FUNCTIONS = extra(
    "quorvex.api.export_as_api",
    "offers the fund functions (subscribe, redeem, order_target_value, order_target_weights, "
    "fund_info, fund_nav, all_funds, ...) to strategies",
    "the host offers no way to add strategy functions (quorvex.api.export_as_api): the fund "
    "functions are not offered to strategies",
    lambda env: _export_as_api() is not None,
)


def _export_as_api() -> Any:
    try:
        from quorvex.api import export_as_api
    except ImportError:
        return None
    return export_as_api


def export_function(env: Any, function: Callable[..., Any]) -> bool:
    """Offer ``function`` to strategies; False on a host that offers no way to."""
    if not _offered(env, STRATEGY_FUNCTIONS):
        return False
    _export_as_api()(function)
    return True


def _position_class() -> Any:
    from quorvex.portfolio.position import Position

    return Position


def _events() -> Any:
    from quorvex.core.events import EVENT

    return EVENT


def _before_trading() -> Any:
    return getattr(_events(), "BEFORE_TRADING", None)


def running_env() -> Any:
    """The host's running environment, or None before one exists."""
    from quorvex.environment import Environment

    try:
        return Environment.get_instance()
    except Exception:  # no environment yet
        return None


def account_of(env: Any, order_book_id: str) -> Any:
    """The account that holds the fund, or None."""
    if not _offered(env, ACCOUNT_OF):
        return None
    return env.get_account(order_book_id)


def open_orders(env: Any, order_book_id: str | None = None) -> list[Any]:
    """The orders placed and not yet matched (of one fund when given)."""
    if _offered(env, OPEN_ORDERS_OF_ENV):
        return list(env.get_open_orders(order_book_id))
    orders = broker_open_orders(env)
    if orders is None:
        return []
    return [
        o for o in orders if order_book_id is None or o.order_book_id == order_book_id
    ]


def previous_trading_date(env: Any, day: Any) -> Any:
    """The last trading date before ``day``; ValueError when the calendar has none."""
    if _offered(env, PREVIOUS_TRADING_DATE):
        return env.data_proxy.get_previous_trading_date(day)
    import pandas as pd

    before = pd.Timestamp(day).normalize() - pd.Timedelta(days=1)
    return env.data_proxy.get_next_trading_date(before.strftime("%Y%m%d"), n=-1)


def valuation_price(env: Any, position: Any) -> float:
    """The price a holding is valued at: the host's, else its market value over its units."""
    if _offered(env, VALUATION_PRICE):
        return float(position.valuation_price)
    quantity = float(position.quantity)
    return float(position.market_value) / quantity if quantity else float("nan")


def listen_before_trading(env: Any, listener: Callable[[Any], Any]) -> bool:
    """Call ``listener`` each trading day before the strategy; False on a host without the event."""
    if not _offered(env, DAILY_EVENT):
        return False
    env.event_bus.add_listener(_before_trading(), listener)
    return True


def today(env: Any, what: str) -> Any:
    """The trading day being run, for ``what`` a strategy asks; a clear error on a host that gives
    none."""
    require(env, TRADING_DAY, what)
    return trading_day(env)


#: the host's constants module, imported when an order is first made (each order made after
#: reads it from here)
_const_module: list[Any] = []


def _const() -> Any:
    if not _const_module:
        import quorvex.const

        _const_module.append(quorvex.const)
    return _const_module[0]


def amount_order(env: Any, order_book_id: str, cash_amount: float) -> Any:
    """A new subscription of ``cash_amount`` (the caller has checked ``takes_amount_orders``)."""
    return _order_class().__from_create__(
        order_book_id, 0.0, _const().SIDE.BUY, cash_amount=float(cash_amount)
    )


def unit_order(env: Any, order_book_id: str, quantity: float, what: str) -> Any:
    """A new redemption of ``quantity`` units; a clear error on a host that makes no orders."""
    require(env, UNIT_ORDERS, what)
    const = _const()
    return _order_class().__from_create__(
        order_book_id,
        quantity,
        const.SIDE.SELL,
        position_effect=const.POSITION_EFFECT.CLOSE,
    )


def submit(env: Any, order: Any, what: str) -> Any:
    """Place ``order`` with the host: what it gives back (the order)."""
    require(env, SUBMIT_ORDER, what)
    return env.submit_order(order)


def publish_rejection(env: Any, account: Any, order: Any, reason: str) -> Any:
    """Mark ``order`` rejected with ``reason``; recorded by the host as placed and rejected when it
    has the order events."""
    from quorvex.core.events import Event

    events = _offered(env, ORDER_EVENTS)
    if events:
        env.event_bus.publish_event(
            Event(_events().ORDER_PENDING_NEW, account=account, order=order)
        )
    order.mark_rejected(reason)
    if events:
        env.event_bus.publish_event(
            Event(_events().ORDER_CREATION_REJECT, account=account, order=order)
        )
    return order


def order_is_open(env: Any, order: Any) -> bool:
    """Whether an order the host lists as open is still open (True when orders show no state)."""
    return not (_offered(env, ORDER_STATE) and order.is_final())


def order_refused(env: Any, order: Any) -> bool:
    """Whether the host refused ``order`` when it was placed (False when orders show no state)."""
    if not _offered(env, ORDER_STATE):
        return False
    from quorvex.const import ORDER_STATUS

    refused: bool = order.status == ORDER_STATUS.REJECTED
    return refused


@dataclass(frozen=True)
class Holding:
    """What a position holds, as the strategy functions count it."""

    quantity: float
    market_value: float
    #: units a redemption may take now
    closable_quantity: float
    #: units, and their value at cost, awaiting confirmation
    unconfirmed_quantity: float
    unconfirmed_value: float
    #: the price the units are valued at (NaN: none known)
    price: float


def holding(env: Any, position: Any) -> Holding | None:
    """The figures of ``position``; None when there is none or the host's positions show none."""
    if position is None or not _offered(env, HOLDING_FIGURES):
        return None
    quantity = float(position.quantity)
    return Holding(
        quantity,
        float(position.market_value),
        float(getattr(position, "closable_quantity", quantity)),
        float(getattr(position, "unconfirmed_quantity", 0.0)),
        float(getattr(position, "unconfirmed_value", 0.0)),
        valuation_price(env, position),
    )


def closable_units(env: Any, position: Any) -> float | None:
    """The units of ``position`` a redemption may take now, as ``holding`` counts them, without
    the holding's other figures; None when there is none or the host's positions show none."""
    if position is None or not _offered(env, HOLDING_FIGURES):
        return None
    quantity = float(position.quantity)
    return float(getattr(position, "closable_quantity", quantity))


def free_cash(env: Any, account: Any) -> float:
    """Cash of the portfolio's account not held for open orders."""
    return max(float(account.cash) - float(account.frozen_cash), 0.0)


def portfolio_value(env: Any, what: str) -> float:
    """The total value of the portfolio's account; a clear error on a host that shows none."""
    require(env, PORTFOLIO, what)
    return float(env.portfolio.stock_account.total_value)


def bar_history(env: Any, order_book_id: str, count: int, end: Any, what: str) -> Any:
    """The fund's last ``count`` day bars up to ``end``; a clear error on a host without them."""
    require(env, HISTORY_BARS, what)
    return env.data_proxy.history_bars(order_book_id, count, "1d", None, end)


def fund_instruments(env: Any) -> list[Any]:
    """Every fund the host knows: its list, else the funds the plug-in registered (from the data
    client's reference table)."""
    if _offered(env, ALL_INSTRUMENTS):
        from quorvex.const import INSTRUMENT_TYPE

        return list(env.data_proxy.all_instruments([INSTRUMENT_TYPE.PUBLIC_FUND]))
    from quorvex_mod_fund.data.paper_registry import get_instruments

    return list(get_instruments())


def trading_calendar(env: Any, what: str | None = None) -> Any:
    """The host's trading days (a DatetimeIndex); None on a host that gives none, or a clear error
    naming ``what`` needs them."""
    if not _offered(env, TRADING_CALENDAR):
        if what is not None:
            require(env, TRADING_CALENDAR, what)
        return None
    return env.data_proxy.trading_calendar


def run_window(env: Any) -> tuple[Any, Any] | None:
    """The run's first and last day as its settings give them; None when they give none."""
    if env is None or not _offered(env, RUN_WINDOW):
        return None
    base = env.config.base
    return base.start_date, base.end_date


# --- logs ---------------------------------------------------------------------------------------


def _logs() -> Any:
    from quorvex.utils import logger

    return logger


SYSTEM_WARNING = extra(
    "system_log.warning",
    "warnings about a fund's data: net-value days left out of its bars, a dividend skipped",
    "the same text is logged with system_log.info",
    lambda env: callable(getattr(_logs().system_log, "warning", None)),
    feature_off=False,
)
USER_INFO = extra(
    "user_system_log.info(message, extra={'decision': ...})",
    "what the rebalancer did not place or still owes, and why: a line of the user's log, its "
    "facts attached for a host that keeps them with the run's results",
    "the same line, facts attached, is logged with user_system_log.warn",
    lambda env: callable(getattr(_logs().user_system_log, "info", None)),
    feature_off=False,
)


def system_warning(text: str) -> None:
    """Log ``text`` as a warning of the host's system log (at info level on a host without one)."""
    log = _logs().system_log
    if _offered(running_env(), SYSTEM_WARNING):
        log.warning(text)
    else:
        log.info(text)


def user_note(text: str, facts: dict[str, Any]) -> None:
    """Log ``text`` in the user's log, ``facts`` attached as the record's ``decision``."""
    log = _logs().user_system_log
    if _offered(running_env(), USER_INFO):
        log.info(text, extra={"decision": facts})
    else:
        log.warn(text, extra={"decision": facts})


# --- runs, records and research tools -----------------------------------------------------------
# (extras the research tools use to start runs and read what happened go here)


def _host_names(module: str, *names: str) -> bool:
    """Whether the host module ``module`` offers every attribute path in ``names``."""
    import importlib

    try:
        found: Any = importlib.import_module(module)
    except ImportError:
        return False
    for name in names:
        target = found
        for part in name.split("."):
            if not hasattr(target, part):
                return False
            target = getattr(target, part)
    return True


HOST_RUN = extra(
    "quorvex.run.run_strategy",
    "starts a backtest of a strategy with a configuration whose mod sections it loads "
    "(the research tools' run, report, sweep and walk-forward)",
    "the research tools are off: this host offers no run function "
    "(quorvex.run.run_strategy)",
    lambda env: _host_names("quorvex.run", "run_strategy"),
)
SETTLEMENT_EVENTS = extra(
    "EVENT.POST_SETTLEMENT",
    "the end of each trading day's settlement: the research tools record the day's "
    "figures and holdings",
    "the research tools' daily record is off: this host publishes no "
    "EVENT.POST_SETTLEMENT",
    lambda env: _host_names("quorvex.core.events", "EVENT.POST_SETTLEMENT"),
)
ORDER_EVENTS = extra(
    "EVENT.ORDER_PENDING_NEW",
    "every order as it is placed: the research tools' orders.csv and order counts",
    "the research tools' order record is off: this host publishes no "
    "EVENT.ORDER_PENDING_NEW",
    lambda env: _host_names("quorvex.core.events", "EVENT.ORDER_PENDING_NEW"),
)
PREPEND_LISTENER = extra(
    "EventBus.prepend_listener",
    "a listener that runs before the accounts book a trade: the lots a redemption takes, "
    "for redemption fees by holding band",
    "the research tools' redemption fees by holding band are off: this host's event "
    "bus has no prepend_listener",
    lambda env: _host_names("quorvex.core.events", "EventBus.prepend_listener"),
)


def _portfolio_offers(env: Any, *names: str) -> bool:
    """Whether the run's portfolio (the host's portfolio class before it exists) offers ``names``."""
    portfolio = getattr(env, "portfolio", None)
    if portfolio is None:
        try:
            from quorvex.portfolio import Portfolio
        except ImportError:
            return False
        portfolio = Portfolio
    return all(_has_attribute(portfolio, name) for name in names)


RUN_ACCOUNTS = extra(
    "Portfolio.accounts",
    "the run's accounts: the research tools record each day's figures of their holdings (from "
    "the plug-in's ledger) and the holdings themselves",
    "the research tools' daily record is off: this host shows no accounts of the run "
    "(Portfolio.accounts)",
    lambda env: _portfolio_offers(env, "accounts"),
)
RUN_MONEY = extra(
    "Portfolio.cash_in, Portfolio.unit_value",
    "the cash paid in so far (deposits included) and the unit value that does not count "
    "deposits as gains: the research tools' daily record, returns and XIRR",
    "deposits are not told apart in the research tools' record: the cash paid in is the "
    "starting cash (base.accounts) and the unit value the total value over it",
    lambda env: _portfolio_offers(env, "cash_in", "unit_value"),
)
HOST_DAILY_RECORD = extra(
    "Portfolio.daily_records",
    "a run whose holdings the host values itself (the fund mod off, or its settlement rules "
    "off): the research tools record the host's own figures of the day; in every run, the "
    "day's cash paid in and unit value as the settlement recorded them, read without valuing "
    "the holdings again",
    "the research tools' daily record is off for a run whose holdings the host values "
    "itself: this host keeps no daily record (Portfolio.daily_records); in other runs the "
    "cash paid in and the unit value are read from the portfolio (same answers)",
    lambda env: _portfolio_offers(env, "daily_records"),
)
HOLDING_OWED = extra(
    "Position.dividend_receivable",
    "dividends owed (declared, not yet paid) on a holding the host keeps itself: the research "
    "tools' funds.csv counts them in the fund's total P&L",
    "dividends owed on holdings this host keeps itself are not told per fund: funds.csv shows "
    "none for them (they stay in the daily record, the end value and the profit)",
    lambda env: _has_attribute(_position_class(), "dividend_receivable"),
)


HOLDING_WAITING = extra(
    "Position.unconfirmed_value",
    "units bought and not yet delivered of a holding the host keeps itself (beside the "
    "plug-in's fund holdings): the research tools' daily record counts them",
    "units awaiting delivery of holdings this host keeps itself are not shown in the research "
    "tools' daily record beside the plug-in's fund holdings",
    lambda env: _has_attribute(_position_class(), "unconfirmed_value"),
)


def holding_waiting(host: HostAdapter, position: Any) -> float:
    """Units bought and not yet delivered of a holding the host keeps itself, at what they cost;
    0 on a host that does not tell."""
    if not host.has(HOLDING_WAITING):
        return 0.0
    return float(getattr(position, "unconfirmed_value", 0.0))


def holding_owed(host: HostAdapter, position: Any) -> float:
    """Dividends owed on a holding the host keeps itself; 0 on a host that does not tell."""
    if not host.has(HOLDING_OWED):
        return 0.0
    return float(getattr(position, "dividend_receivable", 0.0))


DAY_CLOSES = extra(
    "DataProxy.get_closes(order_book_ids, date)",
    "the closes of every holding on the day in one call: the research tools tell the "
    "holdings valued at a stale price",
    "each holding's bar of the day read with the contract's get_bar (same answers)",
    lambda env: _data_proxy_offers(env, "get_closes"),
    feature_off=False,
)


def day_closes(env: Any, order_book_ids: list[str]) -> list[float]:
    """The close of each fund on the current trading day (NaN where none was published)."""
    day = trading_day(env)
    if day is not None and _offered(env, DAY_CLOSES):
        closes: list[float] = env.data_proxy.get_closes(order_book_ids, day)
        return closes
    return [env.get_bar(oid).last for oid in order_book_ids]


def _accounts_offer(env: Any, name: str) -> bool:
    """Whether the run's accounts (the host's account class before they exist) carry ``name``."""
    accounts = getattr(getattr(env, "portfolio", None), "accounts", None)
    if accounts:
        return all(hasattr(a, name) for a in accounts.values())
    return _has_attribute(_account_class(), name)


POSITION_VALUES = extra(
    "Account.position_values",
    "each holding's market value as the day's settlement valued it, read without valuing the "
    "holding again: the research tools' holdings record and the value held at stale prices",
    "each holding's market_value is read (same answers)",
    lambda env: _accounts_offer(env, "position_values"),
    feature_off=False,
)


def position_values(env: Any, account: Any) -> Any:
    """The market value of each of the account's holdings at the day's settlement, by fund (a
    mapping; a holding it does not name is valued by its ``market_value``); None on a host whose
    accounts do not keep them."""
    if not _offered(env, POSITION_VALUES):
        return None
    return account.position_values


class FeatureOff(RuntimeError):
    """A feature the host does not allow; its text is the one line that says which."""


def host_run() -> Callable[..., Any]:
    """The host's run function, or ``FeatureOff`` saying the research tools are off."""
    if not HostAdapter(None).has(HOST_RUN):
        raise FeatureOff("quorvex-mod-fund: {}".format(HOST_RUN.without))
    import importlib

    run: Callable[..., Any] = importlib.import_module("quorvex.run").run_strategy
    return run
