"""The mod's settings, checked where they enter: once, at start-up, before anything is built.

The host hands the mod its section of the run configuration: the package defaults (``__config__``)
with the user's values laid over them, and the host's own keys for loading the mod. A value that
would run but mean something else (a negative fee, a switch spelled ``maybe``, a misspelled key
that is silently ignored) ends start-up with an error naming the key and the value instead. A section
the checks accept starts exactly as it would unchecked: switches given as anything but text, for
instance, reach the components as given.
"""

from __future__ import annotations

import difflib
import math
import numbers
import types
from collections.abc import Callable, Mapping
from typing import Any

from quorvex_mod_fund.texts import NAV_TYPE_ERROR
from quorvex_mod_fund.transaction import FEE_MODELS

# Keys the host itself puts into every mod section: they load the mod and are not the mod's.
HOST_KEYS = frozenset({"enabled", "lib", "priority"})

# Defaults of keys a section may lack: the package's own defaults, then these for keys that a
# host handing an older section (the four original keys only) would not carry.
FALLBACK_DEFAULTS: dict[str, Any] = {"fee_model": "flat"}

_NAV_TYPES = ("unit", "adjusted")
#: The words a switch given as text is read by, everywhere (settings, options, arguments).
TRUE_WORDS = frozenset({"true", "1", "yes", "on"})
FALSE_WORDS = frozenset({"false", "0", "no", "off"})
_TRUE_WORDS = TRUE_WORDS
_FALSE_WORDS = FALSE_WORDS


def _nav_type(key: str, value: Any) -> str:
    if isinstance(value, str) and value in _NAV_TYPES:
        return value
    raise KeyError(NAV_TYPE_ERROR.format(value))


def _fee_ratio(key: str, value: Any) -> float:
    number = None
    if isinstance(value, numbers.Real) and not isinstance(value, bool):
        number = float(value)
    elif isinstance(value, str):
        try:
            number = float(value.strip())
        except ValueError:
            number = None
    if number is None or not math.isfinite(number) or not 0.0 <= number < 1.0:
        raise ValueError(
            "mod fund: {} must be a finite number from 0 up to (not including) 1, not {!r}".format(
                key, value
            )
        )
    return number


def _switch(key: str, value: Any) -> Any:
    """A switch: text is read as the word it spells; any other value is kept as given.

    Text is the one mend: "false" is a true value in Python, so a switch spelled as text is read
    against the switch words and becomes the boolean it names. Anything else (a boolean, a number,
    an object a host hands over) reaches the components unchanged and counts by its truth value.
    """
    if not isinstance(value, str):
        return value
    word = value.strip().lower()
    if word in _TRUE_WORDS:
        return True
    if word in _FALSE_WORDS:
        return False
    raise ValueError(
        "mod fund: {} must be true or false (true/false, 1/0, yes/no, on/off), not {!r}".format(
            key, value
        )
    )


def _fee_model(key: str, value: Any) -> str:
    if isinstance(value, str) and value in FEE_MODELS:
        return value
    raise ValueError(
        "mod fund: {} must be {}, not {!r}".format(
            key, " or ".join(repr(m) for m in FEE_MODELS), value
        )
    )


CHECKS: dict[str, Callable[[str, Any], Any]] = {
    "fund_nav_type": _nav_type,
    "fee_ratio": _fee_ratio,
    "subscription_limit": _switch,
    "status_limit": _switch,
    "fee_model": _fee_model,
}


def _section_items(section: Any) -> dict[str, Any]:
    """The keys and values of a section read by attribute: a mapping or a plain namespace."""
    if section is None:
        return {}
    if isinstance(section, Mapping):
        return dict(section)
    if hasattr(section, "__dict__"):
        return {k: v for k, v in vars(section).items() if not k.startswith("_")}
    return {k: getattr(section, k) for k in CHECKS if hasattr(section, k)}


def check_settings(
    section: Any, defaults: Mapping[str, Any] | None = None
) -> types.SimpleNamespace:
    """The mod's settings from its configuration section, every value checked and normalised.

    Keys the section lacks take the package defaults (``defaults``, else the package's
    ``__config__``). Raises ``KeyError`` for a net-value type other than "unit" or "adjusted"
    (the day-bar store's own text), ``ValueError`` for any other bad value or an unknown key.
    """
    if defaults is None:
        from quorvex_mod_fund import __config__

        defaults = __config__
    given = _section_items(section)
    known = set(CHECKS) | set(defaults)
    for key in given:
        if key in known or key in HOST_KEYS:
            continue
        closest = difflib.get_close_matches(
            str(key), sorted(known | HOST_KEYS), n=1, cutoff=0.0
        )
        raise ValueError(
            "mod fund: unknown setting {!r}; the closest known setting is {!r} (known: {})".format(
                key, closest[0], ", ".join(sorted(known))
            )
        )
    values = {
        **FALLBACK_DEFAULTS,
        **defaults,
        **{k: v for k, v in given.items() if k in known},
    }
    checked = {}
    for key, value in values.items():
        check = CHECKS.get(key)
        checked[key] = check(key, value) if check is not None else value
    return types.SimpleNamespace(**checked)
