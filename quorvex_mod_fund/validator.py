"""The check of fund orders against the day's subscription and redemption status.

A fund's status of a day is served with its net value of that day, so the check runs when the order is
matched, after the strategy's day (``validate_matching``, called by the fund matcher): refusing an order when
it is placed would tell the strategy whether the day's net value exists. The answer depends only on the
fund, the side and the day (``refusal``), and the matcher asks it with the bar it already holds. The same
object is the host's front-end validator of fund orders; at placement it lets every order through.
"""

from __future__ import annotations

from typing import Any

from quorvex.const import SIDE
from quorvex.interface import AbstractFrontendValidator

from quorvex_mod_fund.host_adapter import bar_status, trading_day
from quorvex_mod_fund.texts import HALT_STATUSES, day_text


def _text(status: Any) -> Any:
    return status.decode("ascii", "replace") if isinstance(status, bytes) else status


class FundStatusValidator(AbstractFrontendValidator):
    """Refuses a subscription while subscription is suspended or closed, and a redemption likewise."""

    def __init__(self, env: Any) -> None:
        self._env = env

    def validate_submission(self, order: Any, account: Any = None) -> str | None:
        """Nothing to refuse when an order is placed: the day's status is not yet known to the strategy."""
        return None

    def validate_matching(self, order: Any, account: Any = None) -> str | None:
        """The reason to refuse ``order`` when it is matched on the current trading day, or None."""
        env = self._env
        return self.refusal(
            order.order_book_id,
            order.side,
            env.get_bar(order.order_book_id),
            trading_day(env),
        )

    def refusal(self, order_book_id: str, side: Any, bar: Any, day: Any) -> str | None:
        """The reason to refuse an order of ``side`` of the fund on ``day``, whose bar of that
        day is ``bar``, or None: what ``validate_matching`` answers for every such order."""
        if side == SIDE.BUY:
            action, field = "申购", "subscribe_status"
        else:
            action, field = "赎回", "redeem_status"
        status = _text(bar_status(self._env, bar, field))
        if status in HALT_STATUSES:
            return "基金{} 在 {} 不接受{}：{}状态为 {}".format(
                order_book_id, day_text(day), action, action, status
            )
        return None
