"""A strategy that places no order: what a run costs before any work of its own.

``PARAMS["list_funds"]``: when true, ``init`` lists the universe with ``all_funds()`` as most strategies do.
"""

PARAMS = {"list_funds": False}


def init(context):
    if context.params.list_funds:
        context.funds = all_funds()  # noqa: F821  (fund mod)


def handle_bar(context, bar_dict):
    pass
