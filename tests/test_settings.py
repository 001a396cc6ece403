"""The mod's settings: every value checked at start-up, unknown keys named, defaults for keys left out."""

import math
import re
import types

import numpy as np
import pytest

import quorvex_mod_fund
from quorvex_mod_fund.settings import check_settings

ORIGINAL_FOUR = {
    "fund_nav_type": "unit",
    "fee_ratio": 0.0015,
    "subscription_limit": True,
    "status_limit": True,
}


@pytest.mark.parametrize(
    ("key", "given", "read"),
    [
        ("fee_ratio", 0, 0.0),
        ("fee_ratio", 0.999, 0.999),
        (
            "fee_ratio",
            " 0.001 ",
            0.001,
        ),  # a number given as text, e.g. from a file of settings
        ("status_limit", "On", True),
        ("status_limit", "OFF", False),
        ("subscription_limit", "Yes", True),
        ("subscription_limit", "no", False),
        ("subscription_limit", "1", True),
        ("subscription_limit", " 0 ", False),
        ("status_limit", "TRUE", True),
        ("status_limit", False, False),
        ("fund_nav_type", "adjusted", "adjusted"),
        ("fee_model", "schedule", "schedule"),
    ],
)
def test_good_values_are_read(key, given, read):
    settings = check_settings({**ORIGINAL_FOUR, key: given})
    assert getattr(settings, key) == read
    assert type(getattr(settings, key)) is type(read)


class Flag:
    """A switch object a host may hand over: it counts by its truth value."""

    def __init__(self, on):
        self.on = on

    def __bool__(self):
        return self.on


# Anything but text reaches the components as given (the same object) and counts by its truth.
OTHER_SWITCHES = [True, False, 1, 0, 2, None, np.bool_(False), Flag(True), Flag(False), [], ["off"]]  # fmt: skip


@pytest.mark.parametrize("key", ["subscription_limit", "status_limit"])
@pytest.mark.parametrize("given", OTHER_SWITCHES, ids=repr)
def test_a_switch_other_than_text_is_kept_as_given(key, given):
    assert getattr(check_settings({**ORIGINAL_FOUR, key: given}), key) is given


@pytest.mark.parametrize(
    ("key", "given", "error", "message"),
    [
        # A negative fee books money into the account; -1 divides by zero; 1 takes everything.
        ("fee_ratio", -0.05, ValueError, "mod fund: fee_ratio must be a finite number from 0 up to (not including) 1, not -0.05"),
        ("fee_ratio", -1, ValueError, "not -1"),
        ("fee_ratio", 1, ValueError, "not 1"),
        ("fee_ratio", math.nan, ValueError, "not nan"),
        ("fee_ratio", math.inf, ValueError, "not inf"),
        ("fee_ratio", "0,1", ValueError, "not '0,1'"),
        ("fee_ratio", True, ValueError, "not True"),
        ("fee_ratio", None, ValueError, "not None"),
        # Any word but a switch word used to mean "on".
        ("status_limit", "maybe", ValueError, "mod fund: status_limit must be true or false (true/false, 1/0, yes/no, on/off), not 'maybe'"),
        ("subscription_limit", "2", ValueError, "mod fund: subscription_limit must be true or false (true/false, 1/0, yes/no, on/off), not '2'"),
        ("subscription_limit", "", ValueError, "not ''"),
        ("status_limit", "none", ValueError, "not 'none'"),
        ("fee_model", "tiered", ValueError, "mod fund: fee_model must be 'flat' or 'schedule', not 'tiered'"),
        ("fund_nav_type", "Unit", KeyError, "mod fund 参数fund_nav_type输入错误(Unit),请输入:unit (单位净值) / adjusted (复权净值)"),
    ],
)  # fmt: skip
def test_bad_values_are_an_error_naming_key_and_value(key, given, error, message):
    with pytest.raises(error, match=re.escape(message)):
        check_settings({**ORIGINAL_FOUR, key: given})


@pytest.mark.parametrize(
    ("key", "closest"),
    [("fee_rato", "fee_ratio"), ("statuslimit", "status_limit"), ("nav_type", "fund_nav_type"), ("enable", "enabled")],
)  # fmt: skip
def test_an_unknown_key_names_itself_and_the_closest_known_key(key, closest):
    with pytest.raises(
        ValueError,
        match=re.escape(
            "mod fund: unknown setting {!r}; the closest known setting is {!r} (known: "
            "fee_model, fee_ratio, fund_nav_type, status_limit, subscription_limit)".format(
                key, closest
            )
        ),
    ):
        check_settings({**ORIGINAL_FOUR, key: 0.5})


def test_the_four_original_keys_alone_start_and_the_rest_takes_defaults():
    settings = check_settings(types.SimpleNamespace(**ORIGINAL_FOUR))
    assert vars(settings) == {**ORIGINAL_FOUR, "fee_model": "flat"}


def test_host_keys_of_a_mod_section_are_not_unknown():
    section = {
        "enabled": True,
        "lib": "quorvex_mod_fund",
        "priority": 200,
        "fee_ratio": 0.0,
    }
    settings = check_settings(section)
    assert settings.fee_ratio == 0.0
    assert settings.fund_nav_type == quorvex_mod_fund.__config__["fund_nav_type"]
    assert not hasattr(settings, "lib")


def test_an_empty_section_takes_the_package_defaults():
    settings = check_settings({})
    for key, value in quorvex_mod_fund.__config__.items():
        assert getattr(settings, key) == value
