"""The host's logs, thin wrappers over the standard ``logging`` module."""

from __future__ import annotations

import logging
from typing import Any


class Log:
    """A log with the usual level methods; the message text reaches ``logging`` unchanged."""

    def __init__(self, name: str) -> None:
        self.logger = logging.getLogger(name)

    def debug(self, msg: object, *args: Any, **kwargs: Any) -> None:
        self.logger.debug(msg, *args, **kwargs)

    def info(self, msg: object, *args: Any, **kwargs: Any) -> None:
        self.logger.info(msg, *args, **kwargs)

    def warning(self, msg: object, *args: Any, **kwargs: Any) -> None:
        self.logger.warning(msg, *args, **kwargs)

    warn = warning

    def error(self, msg: object, *args: Any, **kwargs: Any) -> None:
        self.logger.error(msg, *args, **kwargs)

    def exception(self, msg: object, *args: Any, **kwargs: Any) -> None:
        self.logger.exception(msg, *args, **kwargs)


# the host's own decisions
system_log = Log("quorvex.system")
# what the user of a backtest should see (rejections, capped orders, ...)
user_system_log = Log("quorvex.user_system")
# the strategy's own log, exported to strategies as ``logger``
user_log = Log("quorvex.user")
