"""The mod object the host creates: decides whether funds take part in a run and wires the components."""

from __future__ import annotations

from typing import Any

import numpy as np
from lumerac.share.errors import PermissionDenied
from quorvex.const import DEFAULT_ACCOUNT_TYPE, INSTRUMENT_TYPE, RUN_TYPE
from quorvex.core.events import EVENT
from quorvex.data.base_data_source import BaseDataSource, BaseDataSourceProtocol
from quorvex.environment import Environment
from quorvex.interface import AbstractMod, AbstractTransactionCostDecider
from quorvex.utils.logger import system_log

from quorvex_mod_fund.data import (
    LumeraFundDayBarStore,
    LumeraFundDividendStore,
    LumeraFundFeeStore,
    LumeraFundSplitStore,
    get_instruments,
)
from quorvex_mod_fund.data.client_adapter import FEE_SCHEDULES, client_startup_lines
from quorvex_mod_fund.fund_run import FundRun
from quorvex_mod_fund.settings import check_settings
from quorvex_mod_fund.transaction import (
    FundScheduleTransactionDecider,
    FundTransactionDecider,
    schedules_from,
)


class FundMod(AbstractMod):
    def __init__(self) -> None:
        self._navseries_depot: LumeraFundDayBarStore | None = None
        self._payout_depot: LumeraFundDividendStore | None = None
        self._ratio_depot: LumeraFundSplitStore | None = None
        # named by the mod's contract for an instrument store; no component fills it
        self._paper_registry_store: object | None = None

    def start_up(self, env: Environment, mod_config: Any) -> None:
        if env.config.base.run_type != RUN_TYPE.BACKTEST:
            system_log.info("quorvex-mod-fund: only support backtest, disabled")
            return
        if DEFAULT_ACCOUNT_TYPE.STOCK not in env.config.base.accounts:
            system_log.debug(
                "stock account has not been set, quorvex-mod-fund disabled"
            )
            return
        # Every setting is checked before anything is registered: a bad value ends start-up here.
        settings = check_settings(mod_config)
        # The run object: the parts of the plug-in find the settings and each other through it.
        run = FundRun(env, settings)

        from quorvex_mod_fund import api

        env.event_bus.add_listener(EVENT.POST_SYSTEM_INIT, api.init_fund_api)

        try:
            self._navseries_depot = LumeraFundDayBarStore(settings.fund_nav_type)
            run.bars = self._navseries_depot
            self._payout_depot = LumeraFundDividendStore()
            run.dividends = self._payout_depot
            self._ratio_depot = LumeraFundSplitStore()
            run.splits = self._ratio_depot
        except PermissionDenied:
            system_log.error("quorvex-mod-fund: permission error, disabled")
            return

        from quorvex_mod_fund import position  # noqa: F401  (registers the fund position model)
        from quorvex_mod_fund.ledger import install

        # the holdings' day: settlement, cash in transit, income, dividends, splits
        install(env, self._payout_depot, self._ratio_depot)

        if not hasattr(env, "data_source"):
            env.set_data_source(BaseDataSource(env.config.base))
        data_source = env.data_source
        if not isinstance(data_source, BaseDataSourceProtocol):
            raise ValueError(
                "Only support BaseDataSource like data source, current: {}".format(
                    type(data_source)
                )
            )

        data_source.register_instruments(get_instruments())
        data_source.register_day_bar_store(
            INSTRUMENT_TYPE.PUBLIC_FUND, self._navseries_depot
        )
        data_source.register_dividend_store(
            INSTRUMENT_TYPE.PUBLIC_FUND, self._payout_depot
        )
        data_source.register_split_store(INSTRUMENT_TYPE.PUBLIC_FUND, self._ratio_depot)
        decider: AbstractTransactionCostDecider
        if settings.fee_model == "schedule":
            # each fund's own fees; the host gets them through the decider's calc
            decider = FundScheduleTransactionDecider(
                schedules_from(LumeraFundFeeStore()), run
            )
        else:
            decider = FundTransactionDecider(settings.fee_ratio)
        run.decider = decider
        env.set_transaction_cost_decider(INSTRUMENT_TYPE.PUBLIC_FUND, decider)

        from .matcher import FundMatcher  # noqa: I001  (the matcher first, then the broker class)
        from quorvex.mod.quorvex_mod_sys_simulation.simulation_broker import (
            SimulationBroker,
        )

        broker = (
            env.broker
            if env.broker
            else SimulationBroker(env, env.config.mod.sys_simulation)
        )
        if isinstance(broker, SimulationBroker):
            matcher = FundMatcher(env, settings.subscription_limit)
            broker.register_matcher(INSTRUMENT_TYPE.PUBLIC_FUND, matcher)
            run.matcher = matcher
            env.set_broker(broker)

        if settings.status_limit:
            from .validator import FundStatusValidator

            # At placement it refuses nothing; the matcher checks the day's status, which comes
            # with the day's net value, through the run object.
            validator = FundStatusValidator(env)
            env.add_frontend_validator(validator, INSTRUMENT_TYPE.PUBLIC_FUND)
            run.status_validator = validator

        unused = () if settings.fee_model == "schedule" else (FEE_SCHEDULES,)
        run.host.announce()
        for line in client_startup_lines(unused):
            system_log.info(line)
        return None

    def tear_down(self, code: Any, exception: BaseException | None = None) -> None:
        return None

    def get_bars(self, order_book_id: str) -> np.ndarray:
        if self._navseries_depot is None:
            raise RuntimeError(
                "quorvex-mod-fund: no day-bar store for {}: start_up has not built it".format(
                    order_book_id
                )
            )
        bars: np.ndarray = self._navseries_depot.get_bars(order_book_id)
        return bars
