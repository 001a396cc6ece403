"""Words and texts that more than one part of the plug-in uses, each defined here once.

The data service's status words that stop a side of a fund's trading, the text of the day a
message names, the message of a bad net-value type (raised by the settings check and the
day-bar store) and the matcher's messages (shared with the plain matcher of the benchmarks).
"""

from __future__ import annotations

import datetime

#: Statuses under which a fund takes no orders of that side; a day with both sides under the same
#: one of them is a suspended day of the fund's bar.
HALT_STATUSES = ("Suspended", "Close")

#: The net-value type is neither "unit" nor "adjusted"; formatted with the value given.
NAV_TYPE_ERROR = "mod fund 参数fund_nav_type输入错误({}),请输入:unit (单位净值) / adjusted (复权净值)"


#: An order on a day without a net value; formatted with the fund and the day.
NO_NET_VALUE = "委托失败：基金{} 在 {} 没有净值"
#: A subscription over the day's upper limit, cut to whole lots; with its amount, the limit
#: and the units filled.
OVER_UPPER_LIMIT = "申购金额 {} 超过上限 {}，实际成交数量：{}"
#: A subscription under the day's lower limit; with its amount and the limit.
UNDER_LOWER_LIMIT = "申购失败：申购金额{}低于申购下限{}"
#: A subscription by amount too small for the smallest unit step; with its amount, the day, the
#: net value and the fund.
NO_UNITS = "申购失败：申购金额{}不足以按 {} 的净值{}申购基金{}的最小份额"


def day_text(trading_dt: datetime.date | None) -> str:
    """The trading day as a message names it: YYYY-MM-DD, or "当日" (the day) outside a run's days."""
    return trading_dt.strftime("%Y-%m-%d") if trading_dt is not None else "当日"
