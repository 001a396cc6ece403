"""The Shanghai exchange's trading days, the calendar of a store whose data bring none.

Fund net values are published on some days that are no trading days (quarter-end weekends,
the home-market holidays of funds investing abroad), so the dates of the data cannot serve as
the calendar. The exchange's own calendar comes from exchange_calendars (XSHG), whose holiday
list covers a fixed span of years; data outside it are refused with the span named.
"""

from __future__ import annotations

import numpy as np


def exchange_days(
    first: np.datetime64, last: np.datetime64, what: str, hint: str
) -> np.ndarray:
    """The exchange's trading days from `first` to `last` (datetime64[D], ascending).

    `what` names the data in an error ("nav.csv: net values"), `hint` says what else to do.
    """
    import exchange_calendars
    from exchange_calendars.exchange_calendar_xshg import XSHGExchangeCalendar

    lo = np.datetime64(XSHGExchangeCalendar.bound_min().date(), "D")
    hi = np.datetime64(XSHGExchangeCalendar.bound_max().date(), "D")
    first, last = first.astype("datetime64[D]"), last.astype("datetime64[D]")
    if first < lo or last > hi:
        raise ValueError(
            f"{what} run from {first} to {last}, but the Shanghai exchange calendar (XSHG) of "
            f"exchange_calendars {exchange_calendars.__version__} covers {lo} to {hi} only; {hint}"
        )
    # the calendar wants start before end: ask a week around the span and keep the span
    week = np.timedelta64(7, "D")
    start, end = max(lo, first - week), min(hi, last + week)
    calendar = exchange_calendars.get_calendar("XSHG", start=str(start), end=str(end))
    days: np.ndarray = calendar.sessions.to_numpy().astype("datetime64[D]")
    return days[(days >= first) & (days <= last)]
