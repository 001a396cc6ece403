"""A monthly savings plan into funds, rebalanced by weight, with a reserve in a money-market fund.

On the first trading day of every month the saver adds ``SAVING`` in cash and brings the portfolio back to
its weights: ``RESERVE`` of it in a money-market fund, the rest 60% in a bond fund and 40% in an equity fund.
``order_target_weights`` redeems what is over its weight at once and subscribes what is under it as cash
allows: redemption cash arrives days later (the fund's own delay), and the subscriptions it pays for follow
on the day it arrives. On the demo store the plan holds a bond fund that pays monthly dividends and suspends
subscriptions for a while, and an equity fund with yearly dividends (``PREFERRED``); on any other store it
takes the first open-end fund of each type that is listed before the run starts and stays listed to its end.

Fees are each fund's own (``fee_model`` "schedule" below): the bond and equity funds charge their
subscription tiers and the money-market parking is free. Run with ``--mod-config fee_model=flat`` for
the flat ``fee_ratio`` on every subscription.

    python -m quorvex run examples/monthly_plan.py --store demo.duckdb \
        --start 2016-01-01 --end 2024-12-31 --cash 100000 --output out/demo
"""

__config__ = {"mod": {"fund": {"fee_model": "schedule"}}}

SAVING = 2000.0
WEIGHTS = {"Bond": 0.6, "Equity": 0.4}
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
    context.plan = {fund_type: _pick(fund_type, start, end) for fund_type in WEIGHTS}
    context.parking = _pick(PARKING, start, end)
    context.weights = {
        context.plan[fund_type]: weight * (1 - RESERVE) for fund_type, weight in WEIGHTS.items()
    }
    context.weights[context.parking] = RESERVE
    context.month = None
    logger.info("plan {} parking {}".format(context.plan, context.parking))  # noqa: F821


def handle_bar(context, bar_dict):
    month = (context.now.year, context.now.month)
    if month == context.month:
        return
    context.month = month
    deposit(SAVING)  # noqa: F821
    order_target_weights(context.weights)  # noqa: F821  (offered by the fund mod)
