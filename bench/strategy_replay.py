"""Places given trades: on each trade's day, an order for its units (sells first), nothing else.

``PARAMS["trades"]``: a JSON file of [day, fund, side, units, price] rows. A sale is cut to the units
held: trades made with fund rules may sell units that came from reinvested dividends, splits or
money-market income, which a plain position never receives.
"""

import json
from collections import defaultdict

PARAMS = {"trades": None}


def init(context):
    with open(context.params.trades, encoding="utf-8") as file:
        rows = json.load(file)
    context.by_day = defaultdict(list)
    for day, fund, side, units, _ in rows:
        context.by_day[day[:10]].append(
            (side != "BUY", fund, -units if side != "BUY" else units)
        )
    for orders in context.by_day.values():
        orders.sort(key=lambda order: order[0], reverse=True)


def handle_bar(context, bar_dict):
    for _, fund, units in context.by_day.get(context.now.strftime("%Y-%m-%d"), ()):
        if units < 0:
            units = -min(-units, get_position(fund).quantity)  # noqa: F821  (host)
            if units == 0:
                continue
        order_shares(fund, units)  # noqa: F821  (host)
