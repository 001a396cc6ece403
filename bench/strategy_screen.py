"""Each month the 20 funds with the best trailing 126-day total return, at equal weights.

On the first trading day of a month the strategy redeems everything it holds and ranks the funds
by ``fund_metrics`` (total return over the last 126 trading days, to the previous day; ties keep
the order of the fund ids); on the next trading day, once the redemptions have paid out, it
subscribes an equal amount of the cash (cut to the cent) to each of the 20. The screening row of
the benchmarks runs it with instant settlement, a flat fee and no dividends, splits or limits, and
bt runs the same plan (``screen_bt.py``).
"""

import math

TOP = 20
WINDOW = 126


def init(context):
    context.month = None
    context.picks = None


def handle_bar(context, bar_dict):
    if context.picks is not None:
        amount = math.floor(context.portfolio.cash / len(context.picks) * 100) / 100
        for fund in context.picks:
            subscribe(fund, amount)  # noqa: F821  (fund mod)
        context.picks = None
    month = (context.now.year, context.now.month)
    if month == context.month:
        return
    context.month = month
    for fund, position in list(context.portfolio.positions.items()):
        if position.quantity > 0:
            redeem(fund)  # noqa: F821
    scores = fund_metrics(window=WINDOW, metrics="total_return")["total_return"]  # noqa: F821
    ranked = scores.dropna().sort_values(ascending=False, kind="stable")
    context.picks = ranked.index[:TOP].tolist() or None
