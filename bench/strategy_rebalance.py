"""Equal weights over 20 to 50 funds, rebalanced every month.

On the first trading day of a month the strategy draws how many funds to hold (20 to 50), keeps most of
last month's and fills up with others drawn at random, each listed, staying listed for a while and priced
on the previous day. It redeems whatever it holds beyond the new weights that day, and subscribes the
shortfalls on the next trading day, once the redemptions have paid out. The draw is seeded, so every run
trades alike.

    python -m quorvex_mod_fund run bench/strategy_rebalance.py --store STORE --start 2015-01-01 --end 2024-12-31 \
        --cash 10000000
"""

import math
import random

MIN_FUNDS, MAX_FUNDS = 20, 50
#: Share of the portfolio kept in cash for fees.
CASH_BUFFER = 0.01
#: Differences from the target weight smaller than this share of it are left alone.
TOLERANCE = 0.02
#: Share of last month's funds swapped for others.
TURNOVER = 0.2
#: A fund leaving the index within this many days is not picked.
DELISTING_MARGIN_DAYS = 90
SEED = 20150101
#: ``universe``: the ids to draw from, in this order (None: every fund of the run, as ``all_funds``
#: lists them); a comparison with another engine names them, so both draw from the same list.
PARAMS = {"universe": None}


def init(context):
    universe = context.params.universe
    if universe is None:
        funds = all_funds()  # noqa: F821  (fund mod)
    else:
        funds = [fund_info(oid) for oid in universe]  # noqa: F821
    context.by_id = {fund.order_book_id: fund for fund in funds}
    context.random = random.Random(SEED)
    context.month = None
    context.targets = {}
    context.to_subscribe = False
    context.rebalances = 0


def _eligible(context, order_book_id, bar_dict):
    """Listed, not leaving soon, and priced on the previous trading day."""
    fund = context.by_id[order_book_id]
    now = context.now
    if (
        fund.listed_date > now
        or (fund.de_listed_date - now).days < DELISTING_MARGIN_DAYS
    ):
        return False
    return math.isfinite(bar_dict[order_book_id].last)


def _draw(context, bar_dict):
    """This month's funds: most of last month's kept, some swapped, the count drawn anew."""
    rng = context.random
    count = rng.randint(MIN_FUNDS, MAX_FUNDS)
    kept = [oid for oid in context.targets if _eligible(context, oid, bar_dict)]
    kept = rng.sample(kept, min(len(kept), count, int(len(kept) * (1 - TURNOVER))))
    chosen = set(kept)
    others = [oid for oid in context.by_id if oid not in chosen]
    rng.shuffle(others)
    for order_book_id in others:
        if len(chosen) >= count:
            break
        if _eligible(context, order_book_id, bar_dict):
            chosen.add(order_book_id)
    each = context.portfolio.total_value * (1 - CASH_BUFFER) / max(len(chosen), 1)
    return dict.fromkeys(sorted(chosen), each)


def _redeem_excess(context):
    for order_book_id, position in list(context.portfolio.positions.items()):
        if position.quantity <= 0:
            continue
        target = context.targets.get(order_book_id, 0.0)
        if target == 0.0:
            redeem(order_book_id)  # noqa: F821
            continue
        excess = position.market_value - target
        if excess > TOLERANCE * target and position.last_price > 0:
            units = math.floor(excess / position.last_price * 100) / 100
            if units > 0:
                redeem(order_book_id, min(units, position.quantity))  # noqa: F821


def _subscribe_shortfalls(context):
    positions = context.portfolio.positions
    wanted = {}
    for order_book_id, target in context.targets.items():
        held = positions.get(order_book_id)
        shortfall = target - (held.market_value if held is not None else 0.0)
        if shortfall > TOLERANCE * target:
            wanted[order_book_id] = shortfall
    cash = context.portfolio.cash * (1 - CASH_BUFFER)
    scale = min(1.0, cash / sum(wanted.values())) if wanted else 0.0
    for order_book_id, shortfall in wanted.items():
        if shortfall * scale >= 1.0:
            subscribe(order_book_id, shortfall * scale)  # noqa: F821


def handle_bar(context, bar_dict):
    if context.to_subscribe:
        context.to_subscribe = False
        _subscribe_shortfalls(context)
    month = (context.now.year, context.now.month)
    if month == context.month:
        return
    context.month = month
    context.targets = _draw(context, bar_dict)
    context.rebalances += 1
    _redeem_excess(context)
    context.to_subscribe = True
