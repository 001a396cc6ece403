"""Enumerations shared by the host and its mods."""

from __future__ import annotations

import enum


class CustomEnum(enum.Enum):
    """An enum with text values that also accepts its name or value in any letter case."""

    @classmethod
    def _missing_(cls, value: object) -> CustomEnum | None:
        if isinstance(value, str):
            wanted = value.strip().upper()
            for member in cls:
                if member.name.upper() == wanted or str(member.value).upper() == wanted:
                    return member
        return None

    def __repr__(self) -> str:
        return f"{type(self).__name__}.{self.name}"


class RUN_TYPE(CustomEnum):
    BACKTEST = "BACKTEST"
    PAPER_TRADING = "PAPER_TRADING"
    LIVE_TRADING = "LIVE_TRADING"


class DEFAULT_ACCOUNT_TYPE(CustomEnum):
    STOCK = "STOCK"
    FUTURE = "FUTURE"


class INSTRUMENT_TYPE(CustomEnum):
    CS = "CS"
    ETF = "ETF"
    LOF = "LOF"
    INDX = "INDX"
    PUBLIC_FUND = "PublicFund"


class SIDE(CustomEnum):
    BUY = "BUY"
    SELL = "SELL"


class POSITION_EFFECT(CustomEnum):
    OPEN = "OPEN"
    CLOSE = "CLOSE"


class ORDER_STATUS(CustomEnum):
    PENDING_NEW = "PENDING_NEW"
    ACTIVE = "ACTIVE"
    FILLED = "FILLED"
    REJECTED = "REJECTED"
    CANCELLED = "CANCELLED"


class ORDER_TYPE(CustomEnum):
    MARKET = "MARKET"
    LIMIT = "LIMIT"


class EXIT_CODE(CustomEnum):
    EXIT_SUCCESS = "EXIT_SUCCESS"
    EXIT_USER_ERROR = "EXIT_USER_ERROR"
    EXIT_INTERNAL_ERROR = "EXIT_INTERNAL_ERROR"
