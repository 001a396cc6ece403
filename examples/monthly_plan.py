"""A monthly savings plan into funds, rebalanced by weight, with a reserve in a money-market fund.

On the first trading day of every month the saver adds ``saving`` in cash and brings the portfolio back to
its weights: ``RESERVE`` of it in a money-market fund, the rest ``bond_weight`` (60%) in a bond fund and
the remainder in an equity fund.
``order_target_weights`` redeems what is over its weight at once and subscribes what is under it as cash
allows: redemption cash arrives days later (the fund's own delay), and the subscriptions it pays for follow
on the day it arrives. On the demo store the plan holds a bond fund that pays monthly dividends and suspends
subscriptions for a while, and an equity fund with yearly dividends (``PREFERRED``); on any other store it
takes the first open-end fund of each type that is listed before the run starts and stays listed to its end.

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


def _pick(fund_type, start, end):
    funds = all_funds(fund_type)  # noqa: F821  (offered by the fund mod)
    preferred = [f for f in funds if f.order_book_id == PREFERRED.get(fund_type)]
    for fund in preferred + funds:
        listed, delisted = fund.listed_date, fund.de_listed_date
        if fund.exchange or listed > start or delisted < end:
            continue
        return fund.order_book_id
    raise ValueError("no open-end {} fund covers the run".format(fund_type))


def init(context):
    start, end = context.run_info.start_date, context.run_info.end_date
    weight = float(context.params.bond_weight)
    if not 0.0 <= weight <= 1.0:
        raise ValueError("bond_weight must be between 0 and 1, got {!r}".format(weight))
    context.plan = {fund_type: _pick(fund_type, start, end) for fund_type in FUND_TYPES}
    context.parking = _pick(PARKING, start, end)
    context.weights = {
        context.plan["Bond"]: weight * (1 - RESERVE),
        context.plan["Equity"]: (1 - weight) * (1 - RESERVE),
        context.parking: RESERVE,
    }
    context.month = None
    logger.info("plan {} parking {}".format(context.plan, context.parking))  # noqa: F821


def handle_bar(context, bar_dict):
    month = (context.now.year, context.now.month)
    if month == context.month:
        return
    context.month = month
    saving = float(context.params.saving)
    deposit(saving)  # noqa: F821
    order_target_weights(context.weights)  # noqa: F821  (offered by the fund mod)
