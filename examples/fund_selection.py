"""Choosing funds from the whole universe: each month, the five with the best trailing Sharpe ratio.

On the first trading day of every month the strategy ranks the funds it can subscribe to
(``fund_universe()``: listed, publishing, open for subscriptions), money-market funds left out, by
the Sharpe ratio of their last ``window`` trading days of adjusted net values (dividends included),
and holds the ``top`` best at equal weights. What is not invested (fewer than ``top`` funds ranked)
is parked in a money-market fund, chosen each month among those publishing and open (the one held
stays while it is; with none, the rest stays in cash). A top-up smaller than the fund takes (its
lower limit, or a whole lot of an exchange-listed fund) is not asked for: the holding stays as it is.
Everything it reads ends on the previous trading day: it cannot pick a fund that is not listed yet,
nor rank on a value not yet published.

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
#: A whole lot's cost over its value at the last published net value: the subscription fee (1.5%
#: at most) and room for the day's move of the net value it is bought at.
LOT_MARGIN = 1.05


def init(context):
    context.month = None
    context.parking = None
    context.lots_owed = {}


def _lot_cost(fund):
    """What a whole lot of ``fund`` costs at its last published value, fee included; 0 for a fund
    bought in any amount (a lot of 1 unit: units to 0.01)."""
    lot = fund_info(fund).round_lot or 1.0  # noqa: F821  (offered by the fund mod)
    nav = fund_nav(fund)  # noqa: F821
    return lot * float(nav.iloc[-1]) * LOT_MARGIN if lot > 1 and len(nav) else 0.0


def _lower_limit(fund):
    """The fund's last published lower limit of a subscription (0 when it published none)."""
    limit = fund_nav(fund, 1, "subscribe_lower_limit")  # noqa: F821
    return (
        float(limit.iloc[-1]) if len(limit) and math.isfinite(limit.iloc[-1]) else 0.0
    )


def _shortfall(context, fund, weight):
    """How much ``fund`` is under ``weight`` of the portfolio (negative: over it)."""
    positions = context.portfolio.positions
    position = positions[fund] if fund in positions else None
    held = (
        0.0 if position is None else position.market_value + position.unconfirmed_value
    )
    return weight * context.portfolio.total_value - held


def _placeable(context, weights):
    """``weights`` for ``order_target_weights``: without a top-up under the fund's lower limit (the
    holding stays as it is), and without the top-ups of funds bought in whole lots, which are owed
    (``context.lots_owed``) and bought lot by lot as free cash allows (``_buy_lots``): the rebalancer
    would pay a top-up with each day's share of the cash arriving, often less than a lot."""
    kept, context.lots_owed = {}, {}
    for fund, weight in weights.items():
        short = _shortfall(context, fund, weight)
        if short >= 1.0 and short < _lower_limit(fund):
            continue
        if short >= 1.0 and _lot_cost(fund) > 0:
            if short >= _lot_cost(fund):
                context.lots_owed[fund] = short
            continue
        kept[fund] = weight
    return kept


def _buy_lots(context):
    """Whole lots of what is owed, as far as the cash free now pays for them; what is left under a
    lot is dropped."""
    account = context.portfolio.stock_account
    free = account.cash - account.frozen_cash
    subscribable = set(fund_universe()) if context.lots_owed else set()  # noqa: F821
    for fund, owed in list(context.lots_owed.items()):
        cost = _lot_cost(fund)
        if fund not in subscribable or cost <= 0:
            continue
        amount = math.floor(min(owed, free) / cost) * cost
        if amount >= cost and amount >= _lower_limit(fund):
            subscribe(fund, round(amount, 2))  # noqa: F821
            free -= amount
            owed -= amount
        if owed < cost:
            del context.lots_owed[fund]
        else:
            context.lots_owed[fund] = owed


def _parking(context):
    """This month's parking: the one held while it publishes and takes subscriptions, else the
    first money-market fund that does (None when none does)."""
    open_now = fund_universe(PARKING)  # noqa: F821
    if context.parking in open_now:
        return context.parking
    return open_now[0] if open_now else None


def handle_bar(context, bar_dict):
    month = (context.now.year, context.now.month)
    if month == context.month:
        _buy_lots(context)
        return
    context.month = month
    # offered by the fund mod: fund_universe, fund_metrics, order_target_weights
    parking = set(fund_universe(PARKING, tradable=False))  # noqa: F821
    candidates = [f for f in fund_universe() if f not in parking]  # noqa: F821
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
    park = _parking(context)
    # funds dropped (a parking fund replaced too) are redeemed; one that publishes no value any
    # more cannot be, and is left
    publishing = set(fund_universe(tradable=False))  # noqa: F821
    weights = {
        fund: 0.0
        for fund, position in context.portfolio.positions.items()
        if position.quantity > 0
        and fund not in best
        and fund != park
        and fund in publishing
    }
    weights.update(dict.fromkeys(best, share))
    if park is not None:
        weights[park] = INVESTED - share * len(best)
    if park != context.parking:
        logger.info("{:%Y-%m}: parking {}".format(context.now, park or "none"))  # noqa: F821
    context.parking = park
    context.picks = best
    logger.info("{:%Y-%m}: {}".format(context.now, ", ".join(best) or "nothing ranked"))  # noqa: F821
    order_target_weights(_placeable(context, weights))  # noqa: F821
    _buy_lots(context)
