"""Public (open-end) funds for Quorvex backtests.

The host finds the plug-in through this package: ``load_mod()`` gives the mod object and ``__config__`` the
defaults of its settings, which a run's own settings override.
"""

__version__ = "0.1.0"

__config__ = {
    # Prices from the unit net value: it is what a subscriber pays and a redeemer receives, and the host pays
    # cash dividends on top of it. "adjusted" puts the dividends into the price already; the dividend store
    # stays registered, so a run on adjusted prices that also books cash dividends counts them twice.
    "fund_nav_type": "unit",
    # Subscription fee as a plain fraction of the traded value; redemptions are free. 0.15% is the usual
    # discounted front-end fee of an equity fund bought through a platform.
    "fee_ratio": 0.0015,
    # Honour each fund's daily subscription limits: a backtest that buys more than the fund accepts is wrong.
    "subscription_limit": True,
    # Refuse orders on days when the fund suspends or closes subscription or redemption.
    "status_limit": True,
}


def load_mod():
    """The host's entry: a new mod object for one run."""
    from .mod import FundMod

    return FundMod()
