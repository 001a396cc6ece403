"""The run's one rebalancer: made once when the fund functions are offered, kept in the run object,
working its targets on the host's daily event."""

from __future__ import annotations

import re
import types

import pytest
from quorvex.core.events import EVENT

from quorvex_mod_fund import api
from quorvex_mod_fund.fund_run import FundRun
from quorvex_mod_fund.rebalance import Rebalancer


def test_one_rebalancer_per_run_with_its_daily_listener(fake_env):
    run = FundRun(fake_env, types.SimpleNamespace())
    api.init_fund_api(None)
    rebalancer = run.rebalancer
    api.init_fund_api(None)
    assert run.rebalancer is rebalancer
    daily = [kind for kind, _ in fake_env.event_bus.listeners]
    assert daily == [EVENT.BEFORE_TRADING]


def test_targets_outside_a_run_of_the_mod_are_a_clear_error(fake_env):
    fake_env.get_instrument = lambda order_book_id: types.SimpleNamespace(
        type=api.INSTRUMENT_TYPE.PUBLIC_FUND
    )
    with pytest.raises(
        RuntimeError,
        match=re.escape(
            "quorvex-mod-fund: fund targets need the fund mod to take part in the run "
            "(its functions are offered when the run starts)"
        ),
    ):
        api.order_target_value("F1", 100.0)


def test_a_finished_run_keeps_nothing_alive():
    """The run holds its environment weakly, and so the parts that hold the environment: once the
    host lets the environment go, the run goes with it."""
    import gc
    import weakref

    class Env:
        pass

    class Part:
        def __init__(self, env):
            self._env = env

    env = Env()
    env.held = [Part(env), Part(env)]  # what the host holds: the matcher, the validator
    run = FundRun(env, types.SimpleNamespace())
    run.matcher, run.status_validator = env.held
    run.rebalancer = Rebalancer(api.subscribe, api.redeem)
    assert run.matcher is env.held[0] and FundRun.of(env) is run
    gone, run_gone = weakref.ref(env), weakref.ref(run)
    del env, run
    gc.collect()
    assert gone() is None and run_gone() is None
