"""Tests of the mod object: start-up wiring in order, runs it stays out of, settings checked before anything
is registered."""

import datetime as dt
import logging
import re
import subprocess
import sys
import types
from typing import Any

import lumerac.fund
import pandas as pd
import pytest
import quorvex.mod.quorvex_mod_sys_simulation.simulation_broker as broker_module
from lumerac.share.errors import PermissionDenied
from quorvex.const import DEFAULT_ACCOUNT_TYPE, INSTRUMENT_TYPE, ORDER_STATUS, RUN_TYPE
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
from .harness import place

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
    # the day's status is checked when the order is matched, with the day's net value
    validator = FundRun.of(env).status_validator
    assert type(validator).__name__ == "FundStatusValidator"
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


# --- what each setting does to a run ---------------------------------------------------------------

SETTING_DAYS = ["2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05"]
#: F1 takes at most 5,000 of subscriptions on 01-03; F2 suspends subscriptions that day.
SETTING_FUNDS = {
    "F1": {"nav": [1.00, 1.25, 1.30, 1.20], "adjusted": [1.10, 1.40, 1.45, 1.35]},
    "F2": {"nav": [1.00] * 4, "adjusted": [1.00] * 4},
}
SETTING_STATUS = {
    ("F1", "2024-01-03"): {"subscribe_upper_limit": 5000.0},
    ("F2", "2024-01-03"): {"subscribe_status": "Suspended"},
}
FILLED, CANCELLED, REJECTED = (
    ORDER_STATUS.FILLED,
    ORDER_STATUS.CANCELLED,
    ORDER_STATUS.REJECTED,
)


@pytest.mark.parametrize(
    ("setting", "f1", "f2"),
    [
        # the defaults: F1 capped to the 4,000 units of 5,000 at 1.25, a 0.15% fee; F2 refused
        ({}, (CANCELLED, 1.25, 4000.0, 0.0015), REJECTED),
        # no limits: 10,000 / (1.25 x 1.0015) = 7988.017... units
        ({"subscription_limit": False}, (FILLED, 1.25, 7988.01, 0.0015), REJECTED),
        ({"status_limit": False}, (CANCELLED, 1.25, 4000.0, 0.0015), FILLED),
        # switch words as the settings read them; a switch object by its truth
        ({"subscription_limit": "off", "status_limit": " No "},
         (FILLED, 1.25, 7988.01, 0.0015), FILLED),
        ({"subscription_limit": 0, "status_limit": 2}, (FILLED, 1.25, 7988.01, 0.0015), REJECTED),
        ({"subscription_limit": None, "status_limit": []}, (FILLED, 1.25, 7988.01, 0.0015), FILLED),
        ({"subscription_limit": ON, "status_limit": OFF}, (CANCELLED, 1.25, 4000.0, 0.0015), FILLED),
        # the fee ratio: 10,000 / (1.25 x 1.01) = 7920.79 units, 1% on their value
        ({"subscription_limit": False, "fee_ratio": 0.01}, (FILLED, 1.25, 7920.79, 0.01), REJECTED),
        # prices from the adjusted net value: 5,000 / 1.40 = 3571.4..., 3571 whole units
        ({"fund_nav_type": "adjusted"}, (CANCELLED, 1.40, 3571.0, 0.0015), REJECTED),
        # each fund's own fees: an open-end fund without a schedule pays 0.15% whatever fee_ratio is
        ({"subscription_limit": False, "fee_ratio": 0.01, "fee_model": "schedule"},
         (FILLED, 1.25, 7988.01, 0.0015), REJECTED),
    ],
)  # fmt: skip
def test_what_each_setting_does_to_a_run(backtest, setting, f1, f2):
    store = backtest.store(SETTING_FUNDS, SETTING_DAYS, status=SETTING_STATUS)
    placed: list[Any] = []
    orders = {"01-03": [("subscribe", "F1", 10_000), ("subscribe", "F2", 1000)]}
    result = backtest.run(
        store, {"handle_bar": place(orders, placed)}, SETTING_DAYS, fund=setting
    )
    first, second = placed
    trade = result.trades[result.trades["order_book_id"] == "F1"].iloc[0]
    rate = trade["commission"] / (trade["price"] * trade["quantity"])
    assert (first.status, trade["price"], trade["quantity"]) == f1[:3]
    assert rate == pytest.approx(f1[3], abs=5e-6)  # the fee rounded to the cent
    assert second.status == f2


#: What a plain run of the host with the fund mod never needs: the research tools and what they use.
NOT_IMPORTED_BY_A_RUN = (
    "quorvex_mod_fund.tools",
    "empyrical",
    "scipy",
    "matplotlib",
    "lumerac.demo",
    "lumerac.realfunds",
    "lumerac.csv_import",
)
_IMPORTED = """
import runpy, sys
sys.argv = ["quorvex", *sys.argv[1:]]
try:
    runpy.run_module("quorvex", run_name="__main__")
except SystemExit as end:
    assert not end.code, end.code
heavy = {heavy!r}
print(sorted(n for n in sys.modules if n.split(".")[0] in heavy or n.startswith(heavy)))
"""


def test_a_plain_run_imports_none_of_the_research_tools(tmp_path):
    from lumerac.demo import build_demo_store

    store = tmp_path / "demo.duckdb"
    build_demo_store(
        store, funds=3, start=dt.date(2024, 1, 1), end=dt.date(2024, 1, 31), seed=1
    )
    strategy = tmp_path / "strategy.py"
    strategy.write_text("def init(context):\n    all_funds()\n")
    done = subprocess.run(
        [
            sys.executable,
            "-c",
            _IMPORTED.format(heavy=NOT_IMPORTED_BY_A_RUN),
            "run",
            str(strategy),
            "--store",
            str(store),
            "--start",
            "2024-01-02",
            "--end",
            "2024-01-31",
            "--cash",
            "1000",
            "--quiet",
        ],
        capture_output=True,
        text=True,
        check=False,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[0].startswith("Backtest 2024-01-02 to 2024-01-31")
    assert done.stdout.splitlines()[-1] == "[]"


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
