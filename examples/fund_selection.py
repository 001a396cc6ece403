"""Choosing funds from the whole universe: each month, the five with the best trailing Sharpe ratio.

On the first trading day of every month the strategy ranks the funds it can subscribe to
(``fund_universe()``: listed, publishing, open for subscriptions), money-market funds left out, by
the Sharpe ratio of their last ``window`` trading days of adjusted net values (dividends included),
and holds the ``top`` best at equal weights. What is not invested (fewer than ``top`` funds ranked)
is parked in a money-market fund. Everything it reads ends on the previous trading day: it cannot
pick a fund that is not listed yet, nor rank on a value not yet published.

Settlement is the funds' own (units confirmed and redemption cash paid days later) and the fees are
each fund's own (``fee_model`` "schedule" below).

    python -m quorvex_mod_fund run examples/fund_selection.py --store demo.duckdb \
        --start 2016-01-01 --end 2024-12-31 --cash 100000 --output out/selection
"""

import math

__config__ = {"mod": {"fund": {"fee_model": "schedule"}}}

#: Funds held, trailing window (trading days: about six months), and the returns it needs at least.
PARAMS = {"top": 5, "window": 126, "min_periods": 120}
PARKING = "MoneyMarket"
#: Share of the portfolio invested (in the chosen funds and the parking); the rest pays the fees.
INVESTED = 0.98


def init(context):
    context.month = None
    context.parking = None


def handle_bar(context, bar_dict):
    month = (context.now.year, context.now.month)
    if month == context.month:
        return
    context.month = month
    # offered by the fund mod: fund_universe, fund_metrics, order_target_weights
    parking = fund_universe(PARKING)  # noqa: F821
    if context.parking is None and parking:
        context.parking = parking[0]
    candidates = [f for f in fund_universe() if f not in set(parking)]  # noqa: F821
    top = int(context.params.top)
    sharpe = fund_metrics(  # noqa: F821
        candidates,
        window=int(context.params.window),
        metrics="sharpe_ratio",
        min_periods=int(context.params.min_periods),
    )["sharpe_ratio"]
    ranked = sharpe[sharpe.map(math.isfinite)].sort_values(
        ascending=False, kind="stable"
    )
    best = ranked.index[:top].tolist()
    share = INVESTED / top
    # funds dropped are redeemed; one that publishes no value any more cannot be, and is left
    publishing = set(fund_universe(tradable=False))  # noqa: F821
    weights = {
        fund: 0.0
        for fund, position in context.portfolio.positions.items()
        if position.quantity > 0
        and fund not in best
        and fund != context.parking
        and fund in publishing
    }
    weights.update(dict.fromkeys(best, share))
    if context.parking is not None:
        weights[context.parking] = INVESTED - share * len(best)
    context.picks = best
    logger.info("{:%Y-%m}: {}".format(context.now, ", ".join(best) or "nothing ranked"))  # noqa: F821
    order_target_weights(weights)  # noqa: F821
