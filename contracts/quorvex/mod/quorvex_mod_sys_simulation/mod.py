"""Start-up of the simulation mod."""

from __future__ import annotations

from typing import Any

from quorvex.interface import AbstractMod
from quorvex.mod.quorvex_mod_sys_simulation.simulation_broker import SimulationBroker
from quorvex.mod.quorvex_mod_sys_simulation.validators import (
    CashValidator,
    PositionValidator,
)


class SimulationMod(AbstractMod):
    """Installs the simulation broker (unless one is set) and the basic front-end checks."""

    def start_up(self, env: Any, mod_config: Any) -> None:
        if not env.broker:
            env.set_broker(SimulationBroker(env, mod_config))
        if mod_config.get("validate_cash", True):
            env.add_frontend_validator(CashValidator(env))
        if mod_config.get("validate_position", True):
            env.add_frontend_validator(PositionValidator(env))
