"""Tests of the mod object: start-up wiring in order, runs it stays out of, settings checked before anything
is registered."""

import logging
import re
import sys
import types

import lumerac.fund
import pandas as pd
import pytest
import quorvex.mod.quorvex_mod_sys_simulation.simulation_broker as broker_module
from lumerac.share.errors import PermissionDenied
from quorvex.const import DEFAULT_ACCOUNT_TYPE, INSTRUMENT_TYPE, RUN_TYPE
from quorvex.core.events import EVENT
from quorvex.data.base_data_source import BaseDataSource, BaseDataSourceProtocol
from quorvex.environment import Environment

import quorvex_mod_fund
from quorvex_mod_fund import api
from quorvex_mod_fund.data import (
    LumeraFundDayBarStore,
    LumeraFundDividendStore,
    LumeraFundSplitStore,
)
from quorvex_mod_fund.fund_run import FundRun
from quorvex_mod_fund.ledger import ledger_of
from quorvex_mod_fund.matcher import FundMatcher
from quorvex_mod_fund.mod import FundMod
from quorvex_mod_fund.transaction import (
    FundScheduleTransactionDecider,
    FundTransactionDecider,
)

from .conftest import FakeEventBus

MISSING = object()


class RecordingDataSource(BaseDataSourceProtocol):
    def __init__(self, calls):
        self.calls = calls

    def register_instruments(self, instruments):
        self.calls.append(("register_instruments", instruments))

    def register_day_bar_store(self, instrument_type, store):
        self.calls.append(("register_day_bar_store", instrument_type, store))

    def register_dividend_store(self, instrument_type, store):
        self.calls.append(("register_dividend_store", instrument_type, store))

    def register_split_store(self, instrument_type, store):
        self.calls.append(("register_split_store", instrument_type, store))


class FakeBroker:
    def __init__(self, env, mod_config):
        self.made_with = (env, mod_config)
        self.matchers = []

    def register_matcher(self, instrument_type, matcher):
        self.matchers.append((instrument_type, matcher))


class ModEnv:
    """An environment that records what the mod hands it."""

    def __init__(
        self,
        run_type=RUN_TYPE.BACKTEST,
        accounts=None,
        data_source="recording",
        broker=None,
    ):
        self.calls = []
        self.sim_config = types.SimpleNamespace(name="sys_simulation")
        self.config = types.SimpleNamespace(
            base=types.SimpleNamespace(
                run_type=run_type,
                accounts=accounts
                if accounts is not None
                else {DEFAULT_ACCOUNT_TYPE.STOCK: 1e6},
            ),
            mod=types.SimpleNamespace(sys_simulation=self.sim_config),
        )
        self.event_bus = FakeEventBus()
        self.broker = broker
        if data_source == "recording":
            self.data_source = RecordingDataSource(self.calls)
        elif data_source is not MISSING:
            self.data_source = data_source

    def set_data_source(self, data_source):
        self.calls.append(("set_data_source", data_source))
        self.data_source = data_source

    def set_transaction_cost_decider(self, instrument_type, decider):
        self.calls.append(("set_transaction_cost_decider", instrument_type, decider))

    def set_broker(self, broker):
        self.calls.append(("set_broker", broker))
        self.broker = broker

    def add_frontend_validator(self, validator, instrument_type):
        self.calls.append(("add_frontend_validator", validator, instrument_type))


def config(**overrides):
    values = dict(quorvex_mod_fund.__config__)
    values.update(overrides)
    return types.SimpleNamespace(**values)


@pytest.fixture
def service(monkeypatch, fake_env):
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
    monkeypatch.setattr(broker_module, "SimulationBroker", FakeBroker)
    for name in ("quorvex_mod_fund.validator",):
        monkeypatch.delitem(sys.modules, name, raising=False)
    return state


def logged(caplog):
    return [
        (r.levelname, r.getMessage())
        for r in caplog.records
        if r.name.startswith("quorvex")
    ]


def test_package_entry_gives_a_fresh_mod_with_defaults():
    mod = quorvex_mod_fund.load_mod()
    assert isinstance(mod, FundMod)
    assert (
        mod._navseries_depot,
        mod._payout_depot,
        mod._ratio_depot,
        mod._paper_registry_store,
    ) == (None,) * 4
    assert set(quorvex_mod_fund.__config__) == {
        "fund_nav_type",
        "fee_ratio",
        "subscription_limit",
        "status_limit",
        "fee_model",
    }
    assert quorvex_mod_fund.__config__["fee_model"] == "flat"
    assert mod.tear_down(0) is None and mod.tear_down(0, RuntimeError("x")) is None


@pytest.mark.parametrize(
    "env, level, message",
    [
        (
            ModEnv(run_type=RUN_TYPE.PAPER_TRADING, accounts={}),
            "INFO",
            "quorvex-mod-fund: only support backtest, disabled",
        ),
        (
            ModEnv(accounts={DEFAULT_ACCOUNT_TYPE.FUTURE: 1e6}),
            "DEBUG",
            "stock account has not been set, quorvex-mod-fund disabled",
        ),
    ],
)
def test_the_mod_stays_out_of_runs_it_does_not_serve(
    caplog, monkeypatch, service, env, level, message
):
    caplog.set_level(logging.DEBUG)
    monkeypatch.delitem(sys.modules, "quorvex_mod_fund.api", raising=False)
    mod = FundMod()
    assert mod.start_up(env, config()) is None
    assert logged(caplog) == [(level, message)]
    assert env.event_bus.listeners == [] and env.calls == []
    assert mod._navseries_depot is None
    assert "quorvex_mod_fund.api" not in sys.modules


def test_full_wiring_in_order(service, caplog):
    env = ModEnv()
    mod = FundMod()
    mod.start_up(env=env, mod_config=config(fee_ratio=0.5, status_limit=True))
    ledger = ledger_of(env)  # the holdings' day, on the host's usual events
    assert env.event_bus.listeners == [
        (EVENT.POST_SYSTEM_INIT, api.init_fund_api),
        (EVENT.TRADE, ledger._on_trade),
        (EVENT.PRE_BEFORE_TRADING, ledger._on_start_of_day),
        (EVENT.SETTLEMENT, ledger._on_settlement),
    ]
    assert isinstance(mod._navseries_depot, LumeraFundDayBarStore)
    assert isinstance(mod._payout_depot, LumeraFundDividendStore)
    assert isinstance(mod._ratio_depot, LumeraFundSplitStore)
    assert mod._navseries_depot.investor == "institution"

    names = [call[0] for call in env.calls]
    assert names == [
        "register_instruments", "register_day_bar_store", "register_dividend_store", "register_split_store",
        "set_transaction_cost_decider", "set_broker", "add_frontend_validator",
    ]  # fmt: skip
    assert env.calls[1][1:] == (INSTRUMENT_TYPE.PUBLIC_FUND, mod._navseries_depot)
    assert env.calls[2][1:] == (INSTRUMENT_TYPE.PUBLIC_FUND, mod._payout_depot)
    assert env.calls[3][1:] == (INSTRUMENT_TYPE.PUBLIC_FUND, mod._ratio_depot)
    decider = env.calls[4][2]
    assert isinstance(decider, FundTransactionDecider) and decider.fee_ratio == 0.5
    broker = env.calls[5][1]
    assert broker.made_with == (env, env.sim_config)
    ((instrument_type, matcher),) = broker.matchers
    assert instrument_type == INSTRUMENT_TYPE.PUBLIC_FUND and isinstance(
        matcher, FundMatcher
    )
    assert matcher._env is env and matcher._subscription_limit is True
    # the day's status is checked when the order is matched, with the day's net value
    validator = FundRun.of(env).status_validator
    assert type(validator).__name__ == "FundStatusValidator" and validator._env is env
    # ... and the same object is the front-end validator of fund orders, which lets orders through
    assert env.calls[6][1:] == (validator, INSTRUMENT_TYPE.PUBLIC_FUND)
    assert "quorvex_mod_fund.position" in sys.modules
    assert logged(caplog) == []


def test_an_existing_broker_of_another_kind_gets_no_matcher(service):
    other = object()
    env = ModEnv(broker=other)
    FundMod().start_up(env, config(status_limit=False))
    names = [call[0] for call in env.calls]
    assert "set_broker" not in names and env.broker is other
    assert names[-1] == "set_transaction_cost_decider"
    assert "quorvex_mod_fund.validator" not in sys.modules


def test_an_existing_simulation_broker_is_reused(service):
    broker = FakeBroker(None, None)
    env = ModEnv(broker=broker)
    FundMod().start_up(env, config())
    assert ("set_broker", broker) in env.calls and len(broker.matchers) == 1


def test_permission_refused_disables_the_mod_but_keeps_the_listener(service, caplog):
    service["refuse"] = True
    env = ModEnv()
    mod = FundMod()
    assert mod.start_up(env, config()) is None
    assert logged(caplog) == [("ERROR", "quorvex-mod-fund: permission error, disabled")]
    assert isinstance(mod._navseries_depot, LumeraFundDayBarStore)
    assert (mod._payout_depot, mod._ratio_depot) == (None, None)
    assert env.event_bus.listeners == [(EVENT.POST_SYSTEM_INIT, api.init_fund_api)]
    assert env.calls == []


def test_a_missing_data_source_is_installed(service):
    env = ModEnv(data_source=MISSING)
    FundMod().start_up(env, config())
    assert env.calls[0][0] == "set_data_source"
    assert isinstance(env.data_source, BaseDataSource)


@pytest.mark.parametrize(
    "data_source, shown", [(None, "<class 'NoneType'>"), (object(), "<class 'object'>")]
)
def test_a_data_source_of_another_kind_is_an_error(service, data_source, shown):
    env = ModEnv(data_source=data_source)
    with pytest.raises(
        ValueError,
        match=re.escape(
            "Only support BaseDataSource like data source, current: " + shown
        ),
    ):
        FundMod().start_up(env, config())
    assert env.event_bus.listeners  # what came before stays registered


def test_a_bad_net_value_type_ends_start_up(service):
    with pytest.raises(
        KeyError, match=re.escape("mod fund 参数fund_nav_type输入错误(weekly)")
    ):
        FundMod().start_up(ModEnv(), config(fund_nav_type="weekly"))


@pytest.mark.parametrize(
    "setting, error, message",
    [
        ({"fee_ratio": -0.05}, ValueError, "fee_ratio must be a finite number"),
        ({"status_limit": "maybe"}, ValueError, "status_limit must be true or false"),
        ({"fee_rato": 0.5}, ValueError, "unknown setting 'fee_rato'"),
        ({"fund_nav_type": "weekly"}, KeyError, "fund_nav_type输入错误(weekly)"),
    ],
)
def test_a_bad_setting_ends_start_up_before_anything_is_registered(
    service, setting, error, message
):
    env = ModEnv()
    mod = FundMod()
    with pytest.raises(error, match=re.escape(message)):
        mod.start_up(env, config(**setting))
    assert env.event_bus.listeners == [] and env.calls == []
    assert mod._navseries_depot is None


class Flag:
    """A switch object a host may hand over: it counts by its truth value."""

    def __init__(self, on):
        self.on = on

    def __bool__(self):
        return self.on


ON, OFF = Flag(True), Flag(False)


@pytest.mark.parametrize(
    "subscription_limit, status_limit, matcher_gets, validator",
    [
        # text: the boolean the word names (the text "off" is a true value)
        ("off", "No", False, False),
        (" TRUE ", "1", True, True),
        (True, False, True, False),
        (0, 2, 0, True),  # numbers as given, by their truth
        (None, [], None, False),
        (ON, OFF, ON, False),  # the very object, by its truth
        (OFF, ON, OFF, True),
    ],
)  # fmt: skip
def test_switches_reach_the_components_as_the_parts_pass_them(
    service, subscription_limit, status_limit, matcher_gets, validator
):
    env = ModEnv()
    FundMod().start_up(
        env, config(subscription_limit=subscription_limit, status_limit=status_limit)
    )
    ((_, matcher),) = env.calls[5][1].matchers
    assert matcher._subscription_limit is matcher_gets
    installed = [call for call in env.calls if call[0] == "add_frontend_validator"]
    assert len(installed) == int(validator)
    assert [call[0] for call in env.calls if call[0] != "add_frontend_validator"] == [
        "register_instruments", "register_day_bar_store", "register_dividend_store",
        "register_split_store", "set_transaction_cost_decider", "set_broker",
    ]  # fmt: skip


def test_adjusted_net_values_configure_the_store(service):
    mod = FundMod()
    mod.start_up(ModEnv(), config(fund_nav_type="adjusted"))
    assert mod._navseries_depot._nav_type == "adjusted_net_value"


@pytest.mark.parametrize(
    "section, decider_class",
    [
        # a section of only the four keys, as a host may hand it: the flat model
        (
            {"fund_nav_type": "unit", "fee_ratio": 0.002, "subscription_limit": True,
             "status_limit": False},
            FundTransactionDecider,
        ),
        (dict(quorvex_mod_fund.__config__), FundTransactionDecider),
        ({**quorvex_mod_fund.__config__, "fee_model": "schedule"}, FundScheduleTransactionDecider),
    ],
)  # fmt: skip
def test_the_fee_model_chooses_the_decider(service, section, decider_class):
    env = ModEnv()
    FundMod().start_up(env, types.SimpleNamespace(**section))
    ((decider,),) = [
        call[2:] for call in env.calls if call[0] == "set_transaction_cost_decider"
    ]
    assert type(decider) is decider_class


def test_an_unknown_fee_model_ends_start_up(service):
    env = ModEnv()
    with pytest.raises(
        ValueError,
        match=re.escape(
            "mod fund: fee_model must be 'flat' or 'schedule', not 'tiered'"
        ),
    ):
        FundMod().start_up(env, config(fee_model="tiered"))
    assert env.calls == []


def test_adjusted_net_values_keep_the_stores_but_they_serve_no_corporate_actions(
    service, monkeypatch
):
    mod = FundMod()
    env = ModEnv()
    monkeypatch.setattr(Environment, "get_instance", classmethod(lambda cls: env))
    split = pd.DataFrame(
        {"split_ratio": [2.0]},
        index=pd.Index([pd.Timestamp("2019-07-02")], name="ex_dividend_date"),
    )
    monkeypatch.setattr(lumerac.fund, "get_split", lambda order_book_id: split)
    mod.start_up(env, config(fund_nav_type="adjusted"))
    assert env.calls[2][1:] == (INSTRUMENT_TYPE.PUBLIC_FUND, mod._payout_depot)
    assert env.calls[3][1:] == (INSTRUMENT_TYPE.PUBLIC_FUND, mod._ratio_depot)
    # the prices hold splits already: none is served on top of them
    assert mod._ratio_depot.get_factors("F1") is None


def test_get_bars_before_start_up_is_a_clear_error():
    with pytest.raises(RuntimeError, match="no day-bar store for F1"):
        FundMod().get_bars("F1")


def test_each_environment_finds_its_own_run():
    """Asked in turns, each environment gets its run; a new run for an environment replaces
    the old one; an environment the plug-in does not serve, or one gone, has none."""

    class Env:
        pass

    first, second, other = Env(), Env(), Env()
    runs = {first: FundRun(first, None), second: FundRun(second, None)}
    for env in (first, second, first, first, second):
        assert FundRun.of(env) is runs[env]
    assert FundRun.of(other) is None
    assert FundRun.of(first) is runs[first]
    replaced = FundRun(first, None)
    assert FundRun.of(first) is replaced
    assert FundRun.of(types.SimpleNamespace()) is None  # cannot be looked up weakly
    del runs, replaced, first
    assert FundRun.of(Env()) is None
    assert FundRun.of(second) is not None
