"""Buy-and-hold of a few real public funds, on their published net values, dividends and splits.

The starting cash is split evenly between the funds of ``FUNDS``. Each fund is subscribed on the first day
after it has published a net value inside the run (and while it takes subscriptions), then held to the end.
Dividends are paid in cash, or bought back into the fund with ``--dividend-reinvestment``.

Build the store once from the real data kept beside the repository, then run:

    python -m lumerac import-realfunds ../shared/realfunds --store realfunds.duckdb
    python -m quorvex_mod_fund run examples/real_funds.py --store realfunds.duckdb \
        --start 2024-01-02 --end 2025-06-30 --cash 100000 --output out/real_funds

In that window 007467 and 008163 pay a cash dividend nearly every month. 161725 publishes net values with
its trading status from 2018-09 to 2019-09 and converts its units twice (2018-12-17 and 2019-07-02): run
``--start 2018-09-03 --end 2019-09-20`` to hold it through both. A fund without a net value in the window
is not bought; its share of the cash stays in cash.

Fees are each fund's own (``fee_model`` "schedule" below); the real data publishes no schedules, so these
funds pay the defaults of an open-end fund (0.15% on subscriptions under 1 million).
"""

from quorvex.const import ORDER_STATUS

__config__ = {"mod": {"fund": {"fee_model": "schedule"}}}

FUNDS = ("007467", "008163", "161725")
#: Part of the starting cash kept aside.
CASH_BUFFER = 0.01


def init(context):
    context.budget = context.portfolio.cash * (1 - CASH_BUFFER) / len(FUNDS)


def handle_bar(context, bar_dict):
    for fund in FUNDS:
        if get_position(fund).quantity > 0:  # noqa: F821  (offered by the host)
            continue
        if bar_dict[fund].isnan:  # nothing published on the previous trading day
            continue
        order = subscribe(fund, context.budget)  # noqa: F821  (offered by the fund mod)
        if order is not None and order.status != ORDER_STATUS.REJECTED:
            note = f"{context.now:%Y-%m-%d}: subscribing {context.budget:.2f} of {fund}"
            logger.info(note)  # noqa: F821
