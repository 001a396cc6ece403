import math

from quorvex.const import SIDE
from quorvex.core.events import EVENT, Event
from quorvex.environment import Environment
from quorvex.mod.quorvex_mod_sys_simulation.matcher import AbstractMatcher
from quorvex.model.order import Order
from quorvex.model.trade import Trade
from quorvex.portfolio.account import Account
from quorvex.utils.logger import user_system_log


class FundMatcher(AbstractMatcher):
    def __init__(self, env: Environment, subscription_limit):
        self._env = env
        self._subscription_limit = subscription_limit

    def match(self, account: Account, order: Order, open_auction: bool) -> None:
        fill = order.unfilled_quantity
        bar = self._env.get_bar(order.order_book_id)
        if math.isnan(bar.last):
            # No net value published for the day: a trade at that price would corrupt the account.
            trading_dt = getattr(self._env, "trading_dt", None)
            order.mark_rejected(
                "委托失败：基金{} 在 {} 没有净值".format(
                    order.order_book_id,
                    trading_dt.strftime("%Y-%m-%d") if trading_dt is not None else "当日",
                )
            )
            return

        if self._subscription_limit:
            is_buy = order.side == SIDE.BUY
            upper = bar.subscribe_upper_limit if is_buy else float("nan")
            lower = bar.subscribe_lower_limit if is_buy else float("nan")
            quantity = order.unfilled_quantity
            if is_buy and not quantity >= 0:
                raise ValueError(
                    "subscription quantity must be a non-negative number, got {}".format(quantity)
                )
            total_cost = round(bar.last * quantity + 0.00005, 4)
            if not math.isnan(upper) and upper < total_cost:
                round_lot = self._env.data_proxy.instruments(order.order_book_id).round_lot
                if not (math.isfinite(round_lot) and round_lot > 0):
                    raise ValueError(
                        "round_lot must be a finite positive number, got {}".format(round_lot)
                    )
                fill = int(upper / bar.last / round_lot) * round_lot
                user_system_log.warn(
                    "申购金额 {} 超过上限 {}，实际成交数量：{}".format(total_cost, upper, fill)
                )
            elif not math.isnan(lower) and lower > total_cost:
                order.mark_rejected("申购失败：申购金额{}低于申购下限{}".format(total_cost, lower))
                return

        trade = Trade.__from_create__(
            order_id=order.order_id,
            price=bar.last,
            amount=fill,
            side=order.side,
            position_effect=order.position_effect,
            frozen_price=order.frozen_price,
            order_book_id=order.order_book_id,
        )
        order.fill(trade)
        self._env.event_bus.publish_event(
            Event(EVENT.TRADE, account=account, trade=trade, order=order)
        )
        if order.unfilled_quantity != 0:
            order.mark_cancelled(None, user_warn=False)

    def update(self, event):
        pass
