"""Run configuration: nested dictionaries read by attribute, and the defaults."""

from __future__ import annotations

import copy
from collections.abc import Mapping
from typing import Any

from quorvex.const import DEFAULT_ACCOUNT_TYPE, RUN_TYPE


class AttrDict(dict[str, Any]):
    """A dict whose keys can also be read and set as attributes; nested dicts become AttrDicts."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__()
        self.update(*args, **kwargs)

    def update(self, *args: Any, **kwargs: Any) -> None:
        for key, value in dict(*args, **kwargs).items():
            self[key] = value

    def __setitem__(self, key: Any, value: Any) -> None:
        if isinstance(value, Mapping) and not isinstance(value, AttrDict):
            value = AttrDict(value)
        super().__setitem__(key, value)

    def __getattr__(self, name: str) -> Any:
        try:
            return self[name]
        except KeyError:
            raise AttributeError(f"configuration has no key {name!r}") from None

    def __setattr__(self, name: str, value: Any) -> None:
        self[name] = value

    def __delattr__(self, name: str) -> None:
        try:
            del self[name]
        except KeyError:
            raise AttributeError(name) from None

    def __deepcopy__(self, memo: dict[int, Any]) -> AttrDict:
        return AttrDict({k: copy.deepcopy(v, memo) for k, v in self.items()})


def deep_merge(base: Mapping[str, Any], overlay: Mapping[str, Any] | None) -> AttrDict:
    """A new AttrDict: ``base`` with ``overlay`` laid over it, nested mappings merged key by key."""
    result = AttrDict(copy.deepcopy(dict(base)))
    for key, value in (overlay or {}).items():
        if isinstance(value, Mapping) and isinstance(result.get(key), Mapping):
            result[key] = deep_merge(result[key], value)
        else:
            result[key] = copy.deepcopy(value)
    return result


DEFAULT_CONFIG: dict[str, Any] = {
    "base": {
        "start_date": None,
        "end_date": None,
        "run_type": RUN_TYPE.BACKTEST,
        "frequency": "1d",
        "accounts": {DEFAULT_ACCOUNT_TYPE.STOCK: 1_000_000.0},
        # sorted DatetimeIndex of all trading dates the data knows; read from the data client
        # when not given
        "trading_calendar": None,
        "dividend_reinvestment": False,
        # "realistic": bought units are delivered and sale proceeds paid on the later trading
        # days the instruments' position models give; "instant": both at once, on the trade day
        "settlement": "realistic",
    },
    "mod": {
        "sys_simulation": {
            "enabled": True,
            "lib": "quorvex.mod.quorvex_mod_sys_simulation",
        },
        "fund": {"enabled": True, "lib": "quorvex_mod_fund"},
    },
    "extra": {
        "show_progress": False,
        "output": None,
        # data-client store file; falls back on the LUMERAC_STORE environment variable
        "store": None,
    },
}


SETTLEMENTS = ("realistic", "instant")


def default_config() -> AttrDict:
    """A fresh copy of the default configuration."""
    return deep_merge(DEFAULT_CONFIG, None)
