"""The simulation mod: a broker that fills orders from day bars, stock costs and basic order checks."""

from __future__ import annotations

from typing import Any

__config__: dict[str, Any] = {
    # default stock costs: commission on both sides (with a minimum), stamp tax on sells
    "commission_rate": 0.0008,
    "min_commission": 5.0,
    "tax_rate": 0.001,
    # refuse buys that the free cash cannot pay and sells of more than is held
    "validate_cash": True,
    "validate_position": True,
}


def load_mod() -> Any:
    from quorvex.mod.quorvex_mod_sys_simulation.mod import SimulationMod

    return SimulationMod()
