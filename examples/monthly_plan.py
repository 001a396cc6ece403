"""A monthly savings plan into funds, rebalanced by weight, with a reserve in a money-market fund.

On the first trading day of every month the saver adds ``saving`` in cash and brings the portfolio back to
its weights: ``RESERVE`` of it in a money-market fund, the rest ``bond_weight`` (60%) in a bond fund and
the remainder in an equity fund.
``order_target_weights`` redeems what is over its weight at once and subscribes what is under it as cash
allows: redemption cash arrives days later (the fund's own delay), and the subscriptions it pays for follow
on the day it arrives. On the demo store the plan holds a bond fund that pays monthly dividends and suspends
subscriptions for a while, and an equity fund with yearly dividends (``PREFERRED``); on any other store it
takes the first open-end fund of each type listed and publishing on the day it chooses (point in time: a fund
that stops publishing is replaced then; none is chosen for how long it will last).

Fees are each fund's own (``fee_model`` "schedule" below): the bond and equity funds charge their
subscription tiers and the money-market parking is free. Run with ``--mod-config fee_model=flat`` for
the flat ``fee_ratio`` on every subscription.

    python -m quorvex_mod_fund run examples/monthly_plan.py --store demo.duckdb \
        --start 2016-01-01 --end 2024-12-31 --cash 100000 --output out/demo

Its parameters (``PARAMS``, read from ``context.params``) can be set with ``--param NAME=VALUE``, or swept:

    python -m quorvex_mod_fund sweep examples/monthly_plan.py --store demo.duckdb \
        --start 2016-01-01 --end 2024-12-31 --cash 100000 \
        --param saving=1000,2000 --param bond_weight=0.2,0.4,0.6,0.8 --workers 4
"""

__config__ = {"mod": {"fund": {"fee_model": "schedule"}}}

#: Monthly saving and the bond fund's share of what is not in reserve (the equity fund takes the rest).
PARAMS = {"saving": 2000.0, "bond_weight": 0.6}
FUND_TYPES = ("Bond", "Equity")
PARKING = "MoneyMarket"
#: Funds of the demo store (python -m lumerac demo-store) that show dividends and a suspension.
PREFERRED = {"Bond": "900030", "Equity": "900020"}
#: Share of the portfolio kept in the money-market fund.
RESERVE = 0.1


def _choose(fund_type, held):
    """``held`` while it publishes, else the preferred or first open-end fund publishing today."""
    funds = fund_universe(fund_type, tradable=False)  # noqa: F821  (listed, publishing)
    if held in funds:
        return held
    for fund in sorted(funds, key=lambda f: f != PREFERRED.get(fund_type)):
        if not fund_info(fund).exchange:  # noqa: F821
            return fund
    return None


def init(context):
    weight = float(context.params.bond_weight)
    if not 0.0 <= weight <= 1.0:
        raise ValueError("bond_weight must be between 0 and 1, got {!r}".format(weight))
    context.shares = {
        "Bond": weight * (1 - RESERVE),
        "Equity": (1 - weight) * (1 - RESERVE),
        PARKING: RESERVE,
    }
    context.plan, context.parking, context.month = {}, None, None


def _rechoose(context):
    """Chooses each fund anew where it is missing or stopped publishing; True when one changed."""
    before = (dict(context.plan), context.parking)
    for fund_type in FUND_TYPES:
        context.plan[fund_type] = _choose(fund_type, context.plan.get(fund_type))
    context.parking = _choose(PARKING, context.parking)
    return (context.plan, context.parking) != before


def handle_bar(context, bar_dict):
    month = (context.now.year, context.now.month)
    if month == context.month:
        return
    context.month = month
    if _rechoose(context):
        logger.info("plan {} parking {}".format(context.plan, context.parking))  # noqa: F821
        chosen = {**context.plan, PARKING: context.parking}
        context.weights = {
            fund: context.shares[role]
            for role, fund in chosen.items()
            if fund is not None
        }
    saving = float(context.params.saving)
    deposit(saving)  # noqa: F821
    order_target_weights(context.weights)  # noqa: F821  (offered by the fund mod)
