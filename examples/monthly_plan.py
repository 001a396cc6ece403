"""A monthly savings plan into funds, with idle cash parked in a money-market fund.

On the first trading day the starting cash goes into a money-market fund, where it earns its daily income.
On the first trading day of every month the saver adds ``saving`` in cash and subscribes it, ``bond_weight``
(60%) into a bond fund and the rest into an equity fund. On the demo store the plan holds a bond fund that pays monthly dividends
and suspends subscriptions for a while, and an equity fund with yearly dividends (``PREFERRED``); on any
other store it takes the first open-end fund of each type that is listed before the run starts and stays
listed to its end.

    python -m quorvex run examples/monthly_plan.py --store demo.duckdb \
        --start 2016-01-01 --end 2024-12-31 --cash 100000 --output out/demo

Its parameters (``PARAMS``, read from ``context.params``) can be set with ``--param NAME=VALUE``, or swept:

    python -m quorvex sweep examples/monthly_plan.py --store demo.duckdb \
        --start 2016-01-01 --end 2024-12-31 --cash 100000 \
        --param saving=1000,2000 --param bond_weight=0.2,0.4,0.6,0.8 --workers 4
"""

#: Monthly saving and the bond fund's share of it (the equity fund takes the rest).
PARAMS = {"saving": 2000.0, "bond_weight": 0.6}
FUND_TYPES = ("Bond", "Equity")
PARKING = "MoneyMarket"
#: Funds of the demo store (python -m lumerac demo-store) that show dividends and a suspension.
PREFERRED = {"Bond": "900030", "Equity": "900020"}
#: Cash kept out of the money-market fund on the first day.
CASH_BUFFER = 0.02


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
    context.weights = {"Bond": weight, "Equity": 1.0 - weight}
    context.plan = {fund_type: _pick(fund_type, start, end) for fund_type in FUND_TYPES}
    context.parking = _pick(PARKING, start, end)
    context.month = None
    context.parked = False
    logger.info("plan {} parking {}".format(context.plan, context.parking))  # noqa: F821


def handle_bar(context, bar_dict):
    if not context.parked:
        cash = context.portfolio.cash * (1 - CASH_BUFFER)
        context.parked = subscribe(context.parking, cash) is not None  # noqa: F821
    month = (context.now.year, context.now.month)
    if month == context.month:
        return
    context.month = month
    saving = float(context.params.saving)
    deposit(saving)  # noqa: F821
    for fund_type, weight in context.weights.items():
        if weight > 0:
            subscribe(context.plan[fund_type], saving * weight)  # noqa: F821
