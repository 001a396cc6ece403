"""The matcher, the cost deciders and the mod's wiring in a host that offers only the host contract's
names (``contract_host``): fills, caps and rejections of fund orders, costs that reach the host through
the decider it was given, and start-up with one line per feature that is off."""

from __future__ import annotations

import logging
import math
import re
import sys
import types

import lumerac.fund
import pandas as pd
import pytest
from lumerac.share.errors import PermissionDenied
from quorvex.const import INSTRUMENT_TYPE, SIDE
from quorvex.core.events import EVENT

import quorvex_mod_fund
from quorvex_mod_fund import api
from quorvex_mod_fund.fund_run import FundRun
from quorvex_mod_fund.host_adapter import EXTRAS, HostAdapter
from quorvex_mod_fund.matcher import FundMatcher
from quorvex_mod_fund.mod import FundMod
from quorvex_mod_fund.transaction import (
    FeeSchedule,
    FundScheduleTransactionDecider,
    FundTransactionDecider,
    SubscriptionTier,
)

from .contract_host import (
    ContractAccount,
    ContractBar,
    ContractBroker,
    ContractCostArgs,
    ContractInstrument,
    ContractOrder,
    ContractTrade,
    contract_host,
)

NAN = math.nan


def settings(**overrides):
    return types.SimpleNamespace(**{**quorvex_mod_fund.__config__, **overrides})


def warnings_of(caplog):
    return [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING]


def match(env, order, day_bar, limit, round_lot=1.0, account=None):
    """One order through a matcher of ``env``; the order's log with the trade events in place."""
    env._c_bars[order.order_book_id] = day_bar
    env.event_bus.add_listener(
        EVENT.TRADE, lambda event: order._c_log.append(("event", event.event_type))
    )
    FundMatcher(env, limit).match(account or ContractAccount(), order, False)
    return order._c_log


# --- the matcher ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("quantity", "side", "limit", "day_bar", "round_lot", "log", "warning"),
    [
        # switch off: the whole order at the day's price, whatever the limits
        (10000, SIDE.BUY, False, ContractBar(1.25, upper=1000.0), 1.0,
         [("fill", 10000), ("event", EVENT.TRADE)], None),
        # a sell passes every check
        (10000, SIDE.SELL, True, ContractBar(1.25, upper=1.0, lower=1e9), 1.0,
         [("fill", 10000), ("event", EVENT.TRADE)], None),
        # 12500.0001 over 10000: 8000 units, the trade published before the cancellation
        (10000, SIDE.BUY, True, ContractBar(1.25, upper=10000.0), 1.0,
         [("fill", 8000.0), ("event", EVENT.TRADE), ("cancelled", None, False)],
         "申购金额 12500.0001 超过上限 10000.0，实际成交数量：8000.0"),
        # the rounding lifts exactly 10000 over the limit: capped to 10000, filled whole
        (10000, SIDE.BUY, True, ContractBar(1.0, upper=10000.0), 1.0,
         [("fill", 10000.0), ("event", EVENT.TRADE)],
         "申购金额 10000.0001 超过上限 10000.0，实际成交数量：10000.0"),
        # under the lower limit: rejected, no trade and no event
        (50, SIDE.BUY, True, ContractBar(1.0, lower=100.0), 1.0,
         [("rejected", "申购失败：申购金额50.0001低于申购下限100.0")], None),
        # exactly at the lower limit after the rounding: not rejected
        (50, SIDE.BUY, True, ContractBar(2.0, lower=100.0001), 1.0,
         [("fill", 50), ("event", EVENT.TRADE)], None),
        # both limits would apply: only the upper one does
        (10000, SIDE.BUY, True, ContractBar(1.25, upper=10000.0, lower=1e9), 1.0,
         [("fill", 8000.0), ("event", EVENT.TRADE), ("cancelled", None, False)],
         "申购金额 12500.0001 超过上限 10000.0，实际成交数量：8000.0"),
        # a limit below one lot's value: a trade of 0 is made and published, then all is cancelled
        (10000, SIDE.BUY, True, ContractBar(1.25, upper=120.0), 100,
         [("fill", 0), ("event", EVENT.TRADE), ("cancelled", None, False)],
         "申购金额 12500.0001 超过上限 120.0，实际成交数量：0"),
    ],
)  # fmt: skip
def test_fund_orders_settle_in_one_call(
    monkeypatch, caplog, quantity, side, limit, day_bar, round_lot, log, warning
):
    env = contract_host(monkeypatch, ContractInstrument("F1", round_lot=round_lot))
    order = ContractOrder(quantity, side)
    assert match(env, order, day_bar, limit) == log
    assert warnings_of(caplog) == ([warning] if warning else [])
    fills = [entry[1] for entry in log if entry[0] == "fill"]
    assert ContractTrade.created == [
        dict(order_id=7, price=day_bar.last, amount=fill, side=side,
             position_effect=order.position_effect, frozen_price=0.0, order_book_id="F1")
        for fill in fills
    ]  # fmt: skip
    (published,) = env.event_bus._c_published or [None]
    if fills:
        assert published.order is order and published.trade is not None
    if side == SIDE.SELL:  # neither a limit nor the lot is read for a redemption
        assert env.data_proxy._c_asked == []


def test_the_opening_auction_flag_changes_nothing(monkeypatch):
    logs = []
    for auction in (True, False):
        env = contract_host(monkeypatch, ContractInstrument("F1"))
        env._c_bars["F1"] = ContractBar(1.25, upper=10000.0)
        order = ContractOrder(10000)
        FundMatcher(env, True).match(ContractAccount(), order, auction)
        logs.append(order._c_log)
    assert logs[0] == logs[1]


# --- costs ------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("side", "quantity", "price", "ratio", "commission"),
    [
        (SIDE.SELL, 10**6, 3.0, 0.5, 0.0),  # a redemption is free
        (SIDE.BUY, 100, 1.5, 0.01, 100 * 1.5 * 0.01),
        (SIDE.BUY, 100, 1.5, 0.0, 0.0),
    ],
)
def test_the_flat_decider_prices_the_contracts_arguments(
    side, quantity, price, ratio, commission
):
    decider = FundTransactionDecider(ratio)
    cost = decider.calc(ContractCostArgs(side, quantity, price))
    assert (cost.commission, cost.tax, cost.other_fees) == (commission, 0, 0)
    assert decider.get_order_transaction_cost(ContractOrder(1)) == 0.0


OWN = FeeSchedule(subscription=(SubscriptionTier(0.0, rate=0.01),))


def test_the_fee_models_cost_reaches_the_host_through_the_decider(monkeypatch):
    """The host prices the published trade with the decider it was given: it gets the fund's own fee,
    although its cost arguments name no fund; asked again afterwards it gets a price of the arguments."""
    env = contract_host(monkeypatch, ContractInstrument("F1"))
    run = FundRun(env, settings(fee_model="schedule"))
    run.decider = FundScheduleTransactionDecider({"F1": OWN}.get, run)
    priced = []
    env.event_bus.add_listener(
        EVENT.TRADE,
        lambda event: priced.append(
            run.decider.calc(ContractCostArgs(SIDE.BUY, 10000, 1.0))
        ),
    )
    order = ContractOrder(10000)
    log = match(env, order, ContractBar(1.0), False)
    assert log == [("fill", 10000), ("event", EVENT.TRADE)]
    assert [c.commission for c in priced] == [100.0]  # the fund's own 1%
    # outside the trade's publication: the default schedule of an open-end fund (0.15%)
    assert run.decider.calc(ContractCostArgs(SIDE.BUY, 10000, 1.0)).commission == 15.0
    assert run.priced_fill is None


def test_a_different_fill_is_priced_from_its_arguments(monkeypatch):
    env = contract_host(monkeypatch, ContractInstrument("F1"))
    run = FundRun(env, settings(fee_model="schedule"))
    run.decider = FundScheduleTransactionDecider({"F1": OWN}.get, run)
    asked = []
    env.event_bus.add_listener(
        EVENT.TRADE,
        lambda event: asked.append(
            run.decider.calc(ContractCostArgs(SIDE.BUY, 5000, 1.0)).commission
        ),
    )
    match(env, ContractOrder(10000), ContractBar(1.0), False)
    assert asked == [7.5]  # not the noted 10000 units: priced as asked


# --- start-up ---------------------------------------------------------------------------------------


@pytest.fixture
def service(monkeypatch):
    """A data service with no funds; ``refuse`` makes the dividend query raise PermissionDenied."""
    state = {"refuse": False}
    monkeypatch.setattr(
        lumerac.fund, "all_instruments", lambda: pd.DataFrame({"order_book_id": []})
    )

    def get_dividend(order_book_ids):
        if state["refuse"]:
            raise PermissionDenied("no licence")
        return None

    monkeypatch.setattr(lumerac.fund, "get_dividend", get_dividend)
    monkeypatch.delitem(sys.modules, "quorvex_mod_fund.validator", raising=False)
    return state


def calls_of(env):
    return [call[0] for call in env._c_calls]


REGISTERED = [
    "register_instruments",
    "register_day_bar_store",
    "register_dividend_store",
    "register_split_store",
    "set_transaction_cost_decider",
]


@pytest.mark.parametrize(
    ("broker", "status_limit", "calls"),
    [
        # no broker: a new simulation broker gets the matcher and becomes the environment's
        (None, True, [*REGISTERED, "set_broker", "add_frontend_validator"]),
        (None, False, [*REGISTERED, "set_broker"]),
        # a broker of another kind: no matcher, the broker stays
        (object(), False, REGISTERED),
    ],
)
def test_wiring(monkeypatch, service, broker, status_limit, calls):
    env = contract_host(monkeypatch, broker=broker)
    mod = FundMod()
    mod.start_up(env, settings(status_limit=status_limit, fee_ratio=0.25))
    assert calls_of(env) == calls
    decider = env._c_deciders[INSTRUMENT_TYPE.PUBLIC_FUND]
    assert type(decider) is FundTransactionDecider and decider.fee_ratio == 0.25
    if broker is None:
        assert isinstance(env.broker, ContractBroker)
        assert env.broker._c_made_with == (env, env._c_sim_config)
        matcher = env.broker._c_matchers[INSTRUMENT_TYPE.PUBLIC_FUND]
        assert isinstance(matcher, FundMatcher)
    else:
        assert env.broker is broker
    assert ("quorvex_mod_fund.validator" in sys.modules) is status_limit


def test_a_refused_dividend_query_disables_the_mod(monkeypatch, service, caplog):
    service["refuse"] = True
    env = contract_host(monkeypatch)
    mod = FundMod()
    assert mod.start_up(env, settings()) is None
    assert [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR] == [
        "quorvex-mod-fund: permission error, disabled"
    ]
    assert mod._navseries_depot is not None
    assert (mod._payout_depot, mod._ratio_depot) == (None, None)
    assert env.event_bus._c_listeners == [(EVENT.POST_SYSTEM_INIT, api.init_fund_api)]
    assert env._c_calls == []


def test_adjusted_net_values_serve_no_splits(monkeypatch, service):
    env = contract_host(monkeypatch)
    split = pd.DataFrame(
        {"split_ratio": [2.0]},
        index=pd.Index([pd.Timestamp("2019-07-02")], name="ex_dividend_date"),
    )
    monkeypatch.setattr(lumerac.fund, "get_split", lambda order_book_id: split)
    mod = FundMod()
    mod.start_up(env, settings(fund_nav_type="adjusted"))
    assert mod._navseries_depot._nav_type == "adjusted_net_value"
    assert mod._ratio_depot.get_factors("F1") is None
    assert mod._payout_depot.get_dividend("F1") is None  # the service has no table


def test_start_up_names_each_feature_that_is_off(monkeypatch, service, caplog):
    caplog.set_level(logging.INFO)
    env = contract_host(monkeypatch)
    FundMod().start_up(env, settings())
    lines = [
        r.getMessage()
        for r in caplog.records
        if r.levelno == logging.INFO and r.getMessage().startswith("quorvex-mod-fund: ")
    ]
    assert sorted(lines) == sorted(FundRun.of(env).host.startup_lines())
    assert len(lines) == len(set(lines))
    off = "\n".join(lines)
    for name in (
        "Environment.trading_dt",
        "carry no cash amount",
        "Account.positions",
        "name no fund",
        "Environment.submit_order",
        "shows no portfolio",
        "no bar of a past day",
        "no bar history",
        "carry no subscription or redemption status",
        "Environment.get_account",
        "quorvex.api.export_as_api",
        "before-trading event",
        "makes no orders for a mod",
        "orders show no status",
        "has no order events",
        "no trading calendar",
        "show no units or value",
    ):
        assert name in off


@pytest.mark.parametrize(
    "with_data_proxy", [False, True]
)  # at start-up it has none yet
def test_the_stand_in_host_offers_every_extra(with_data_proxy):
    from quorvex.data.data_proxy import DataProxy
    from quorvex.environment import Environment
    from quorvex.mod.quorvex_mod_sys_simulation.simulation_broker import (
        SimulationBroker,
    )

    base = types.SimpleNamespace(start_date="2024-01-02", end_date="2024-01-31")
    env = Environment(types.SimpleNamespace(base=base))
    if with_data_proxy:
        env.data_proxy = DataProxy.__new__(DataProxy)
    env.broker = SimulationBroker(env, None)
    adapter = HostAdapter(env)
    assert [e.name for e in EXTRAS if not adapter.has(e)] == []


def test_subscriptions_by_amount_are_off_with_a_clear_error(monkeypatch):
    env = contract_host(monkeypatch, ContractInstrument("F1"))
    FundRun(env, settings())
    with pytest.raises(
        RuntimeError,
        match=re.escape(
            "quorvex-mod-fund: subscription of fund F1 by the amount 1000.0: this host's "
            "orders carry no cash amount, so subscriptions by amount are off"
        ),
    ):
        api.subscribe("F1", 1000.0)


def test_no_fund_function_is_offered_without_the_hook(monkeypatch):
    env = contract_host(monkeypatch)
    FundRun(env, settings())
    api.init_fund_api(None)  # reaches for no host name it lacks
    assert FundRun.of(env).rebalancer is not None
    assert env.event_bus._c_listeners == []  # no daily event to listen to


def test_a_bar_without_net_value_is_refused_with_the_day_unknown(monkeypatch):
    env = contract_host(monkeypatch, ContractInstrument("F1"))
    log = match(env, ContractOrder(100, SIDE.SELL), ContractBar(NAN), True)
    assert log == [("rejected", "委托失败：基金F1 在 当日 没有净值")]


@pytest.mark.parametrize(
    ("side", "commission"),
    [
        (SIDE.BUY, 15.0),  # an open-end fund's default: 1.5% listed, 90% off
        (SIDE.SELL, 0.0),  # nothing held in lots the host shows: no holding-period fee
    ],
)
def test_the_wired_schedule_model_prices_the_hosts_trades(
    monkeypatch, service, side, commission
):
    monkeypatch.setattr(
        lumerac.fund, "get_fee_schedule", lambda order_book_id: None, raising=False
    )
    env = contract_host(monkeypatch, ContractInstrument("F1"))
    FundMod().start_up(env, settings(fee_model="schedule"))
    decider = env._c_deciders[INSTRUMENT_TYPE.PUBLIC_FUND]
    matcher = env.broker._c_matchers[INSTRUMENT_TYPE.PUBLIC_FUND]
    booked = []
    env.event_bus.add_listener(
        EVENT.TRADE,
        lambda event: booked.append(
            decider.calc(ContractCostArgs(side, 10000, 1.0)).commission
        ),
    )
    env._c_bars["F1"] = ContractBar(1.0)
    order = ContractOrder(10000, side)
    matcher.match(ContractAccount(), order, False)
    assert order._c_log == [("fill", 10000)]
    assert booked == [commission]


def test_the_status_check_is_off_on_bars_without_status(monkeypatch, service):
    """The host's bars carry no status: the check at matching names nothing and the order fills."""
    env = contract_host(monkeypatch, ContractInstrument("F1"))
    FundMod().start_up(env, settings(status_limit=True))
    matcher = env.broker._c_matchers[INSTRUMENT_TYPE.PUBLIC_FUND]
    env._c_bars["F1"] = ContractBar(1.0)
    order = ContractOrder(100)
    matcher.match(ContractAccount(), order, False)
    assert order._c_log == [("fill", 100)]


def needs(what: str, name: str) -> str:
    return "quorvex-mod-fund: {} needs {}, which this host does not offer".format(
        what, name
    )


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda: api.redeem("F1", 10.0), needs(
            "redeem", "Order.__from_create__(order_book_id, quantity, side, position_effect=...)")),
        (lambda: api.order_target_weights({"F1": 0.5}), needs(
            "order_target_weights",
            "Environment.portfolio (stock_account: cash, frozen_cash, total_value)")),
        (lambda: api.fund_nav("F1"), needs("fund_nav", "Environment.trading_dt")),
        (lambda: api.all_funds(), needs("all_funds", "Environment.trading_dt")),
        (lambda: api.fund_universe(), needs("fund_universe", "DataProxy.trading_calendar")),
        (lambda: api.fund_history("F1", 5), needs("fund_history", "DataProxy.trading_calendar")),
        (lambda: api.fund_metrics(), needs("fund_metrics", "DataProxy.trading_calendar")),
    ],
)  # fmt: skip
def test_a_strategy_function_whose_feature_is_off_says_which_extra_it_needs(
    monkeypatch, call, message
):
    """On a host with only the contract's names the functions whose feature is off raise a clear
    error naming the extra (their start-up lines said so), never an AttributeError."""
    env = contract_host(monkeypatch, ContractInstrument("F1"))
    FundRun(env, settings())
    with pytest.raises(RuntimeError, match=re.escape(message)):
        call()


def test_the_adapters_fallbacks_on_a_contract_host(monkeypatch):
    """Where the contract host lacks an extra the adapter answers from contract calls or counts the
    feature off, without reaching for a name the host lacks."""
    from quorvex_mod_fund import host_adapter as host

    env = contract_host(monkeypatch, ContractInstrument("F1"))
    FundRun(env, settings())
    order = ContractOrder(100, SIDE.SELL)
    assert host.order_is_open(env, order) and not host.order_refused(env, order)
    assert host.holding(env, object()) is None  # positions show no units
    assert host.trading_calendar(env) is None
    assert host.run_window(env) is None  # the settings name no run window
    assert host.trading_day(env) is None
    assert host.open_orders(env) == []
    # the day before a Monday, from the contract's get_next_trading_date(day before, n=-1)
    assert host.previous_trading_date(env, pd.Timestamp("2024-03-18")) == pd.Timestamp(
        "2024-03-15"
    )
    monkeypatch.setattr(
        lumerac.fund, "all_instruments", lambda: pd.DataFrame({"order_book_id": ["F1"]})
    )
    monkeypatch.setattr(
        lumerac.fund,
        "instruments",
        lambda ids: [
            types.SimpleNamespace(
                order_book_id="F1", symbol="F1", listed_date="", de_listed_date=""
            )
        ],
    )
    assert [f.order_book_id for f in host.fund_instruments(env)] == ["F1"]
