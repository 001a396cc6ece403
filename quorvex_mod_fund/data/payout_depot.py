"""Cash dividends of public funds, fetched for every fund at once.

With adjusted net values (``fund_nav_type`` "adjusted") the prices hold every dividend already: the store
then serves no dividend records, so none is paid a second time.
"""

from functools import lru_cache

import lumerac
import lumerac.fund
import numpy as np
from quorvex.data.base_data_source.storage_interface import AbstractDividendStore
from quorvex.environment import Environment
from quorvex.utils.datetime_func import convert_date_to_date_int


class LumeraFundDividendStore(AbstractDividendStore):
    """基金分红信息"""

    DATA_TYPE = [
        ("book_closure_date", "<i8"),
        ("announcement_date", "<i8"),
        ("dividend_cash_before_tax", "<f8"),
        ("ex_dividend_date", "<i8"),
        ("payable_date", "<i8"),
        ("round_lot", "<f8"),
    ]

    def __init__(self, fund_nav_type="unit"):
        # the prices hold the dividends themselves
        self._in_prices = fund_nav_type == "adjusted"
        ins_df = lumerac.fund.all_instruments()
        self._env = Environment.get_instance()
        _dividend_df = lumerac.fund.get_dividend(ins_df.order_book_id.to_list())
        if _dividend_df is None:
            self.dividend_df = None
            return
        missing = [
            name
            for name in ("book_closure_date", "payable_date", "dividend_before_tax")
            if name not in _dividend_df.columns
        ]
        if missing or "ex_dividend_date" not in _dividend_df.index.names:
            raise KeyError(
                "dividend table lacks {}".format(", ".join(missing) or "the ex_dividend_date index")
            )
        df = _dividend_df.reset_index(level="ex_dividend_date")
        for name in ("ex_dividend_date", "book_closure_date", "payable_date"):
            df[name] = convert_date_to_date_int(df[name].dt)
        df["announcement_date"] = df["book_closure_date"].copy()
        df["round_lot"] = 1.0
        df["dividend_cash_before_tax"] = df["dividend_before_tax"]
        self.dividend_df = df[[name for name, _ in self.DATA_TYPE]]

        # Every fund's rows, found once: each request then only gathers its own records.
        self._records = self.dividend_df.to_records(index=False).astype(np.dtype(self.DATA_TYPE))
        self._rows = self.dividend_df.groupby(level=0, sort=False).indices

    @lru_cache(maxsize=2048)  # noqa: B019  (per store and fund)
    def get_dividend(self, order_book_id):
        if self.dividend_df is None:
            return None
        if self._in_prices:
            return np.empty(0, dtype=np.dtype(self.DATA_TYPE))
        ret = self._records[self._rows.get(order_book_id, np.empty(0, dtype=np.intp))]
        for index in range(len(ret)):
            trading_date = self._env.data_proxy.get_next_trading_date(str(ret[index][0]), n=-1)
            ret[index][0] = int(trading_date.strftime("%Y%m%d"))
        return ret
