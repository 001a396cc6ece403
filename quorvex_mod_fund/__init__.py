"""Public (open-end) funds for Quorvex backtests.

The host finds the plug-in through this package: ``load_mod()`` gives the mod object and ``__config__`` the
defaults of its settings, which a run's own settings override.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from .mod import FundMod

__version__ = "0.1.0"

__config__ = {
    # Prices from the unit net value: it is what a subscriber pays and a redeemer receives, and the host pays
    # cash dividends on top of it. "adjusted" puts dividends and splits into the price already; the dividend
    # and split stores stay registered but then serve none, so they are not counted twice.
    "fund_nav_type": "unit",
    # Subscription fee as a plain fraction of the traded value; redemptions are free. 0.15% is the usual
    # discounted front-end fee of an equity fund bought through a platform.
    "fee_ratio": 0.0015,
    # Honour each fund's daily subscription limits: a backtest that buys more than the fund accepts is wrong.
    "subscription_limit": True,
    # Refuse orders on days when the fund suspends or closes subscription or redemption.
    "status_limit": True,
    # "flat": fee_ratio on subscriptions, redemptions free, as callers have relied on. "schedule": each
    # fund's own tiers from the store (defaults by fund type where it has none): subscriptions by amount,
    # redemptions by holding period per lot, under 7 days at least 1.5%, money-market funds free.
    "fee_model": "flat",
}


def load_mod() -> FundMod:
    """The host's entry: a new mod object for one run."""
    from .mod import FundMod

    return FundMod()
