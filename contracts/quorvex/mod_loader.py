"""Loading mods: import the package, lay the user's settings over its ``__config__``, call ``load_mod()``."""

from __future__ import annotations

import importlib
from collections.abc import Iterable, Iterator, Mapping
from dataclasses import dataclass
from typing import Any

from quorvex.interface import AbstractMod
from quorvex.utils.config import AttrDict, deep_merge
from quorvex.utils.logger import system_log


@dataclass
class LoadedMod:
    name: str
    mod: AbstractMod
    config: AttrDict


class ModHandler:
    """The loaded mods, started up in order and torn down in reverse order."""

    def __init__(self, mods: list[LoadedMod]) -> None:
        self.mods = mods

    def __iter__(self) -> Iterator[LoadedMod]:
        return iter(self.mods)

    def start_up(self, env: Any) -> None:
        for loaded in self.mods:
            env.mod_dict[loaded.name] = loaded.mod
            system_log.debug(f"mod {loaded.name}: start up")
            loaded.mod.start_up(env, loaded.config)

    def tear_down(self, code: Any, exception: BaseException | None = None) -> None:
        for loaded in reversed(self.mods):
            loaded.mod.tear_down(code, exception)


def load_mods(
    names_and_configs: Iterable[tuple[str, Mapping[str, Any] | None]],
) -> ModHandler:
    """Import each mod package and make its mod object with the merged configuration."""
    loaded = []
    for name, user_config in names_and_configs:
        package = importlib.import_module(name)
        config = deep_merge(getattr(package, "__config__", {}) or {}, user_config)
        mod = package.load_mod()
        if not isinstance(mod, AbstractMod):
            raise TypeError(
                f"mod {name}: load_mod() returned {type(mod).__name__}, not an AbstractMod"
            )
        loaded.append(LoadedMod(name, mod, config))
    return ModHandler(loaded)
