"""The figures of a finished run, and the files written for it."""

from __future__ import annotations

import json
import math
from pathlib import Path
from typing import Any

import pandas as pd
from quorvex.const import ORDER_STATUS
from quorvex.model.order import Order
from quorvex.model.trade import Trade

from quorvex_mod_fund.tools.decisions import (
    decision_counts,
    decisions_frame,
    stale_lines,
)
from quorvex_mod_fund.tools.metrics import format_figure
from quorvex_mod_fund.tools.outputs import not_a_directory

TRADE_COLUMNS = [
    "datetime",
    "exec_id",
    "order_id",
    "order_book_id",
    "side",
    "position_effect",
    "price",
    "quantity",
    "commission",
    "tax",
    "transaction_cost",
]
ORDER_COLUMNS = [
    "order_id",
    "datetime",
    "order_book_id",
    "side",
    "type",
    "quantity",
    "cash_amount",
    "filled_quantity",
    "avg_price",
    "fee",
    "status",
    "message",
]


def trades_frame(trades: list[Trade]) -> pd.DataFrame:
    rows = [
        {
            "datetime": t.trading_datetime,
            "exec_id": t.exec_id,
            "order_id": t.order_id,
            "order_book_id": t.order_book_id,
            "side": t.side.name,
            "position_effect": t.position_effect.name,
            "price": t.last_price,
            "quantity": t.last_quantity,
            "commission": t.commission,
            "tax": t.tax,
            "transaction_cost": t.transaction_cost,
        }
        for t in trades
    ]
    return pd.DataFrame(rows, columns=TRADE_COLUMNS)


def orders_frame(orders: list[Order]) -> pd.DataFrame:
    rows = [
        {
            "order_id": o.order_id,
            "datetime": o.datetime,
            "order_book_id": o.order_book_id,
            "side": o.side.name,
            "type": o.type.name,
            "quantity": o.quantity,
            "cash_amount": getattr(o, "cash_amount", None),
            "filled_quantity": o.filled_quantity,
            "avg_price": o.avg_price,
            "fee": o.fee,
            "status": o.status.name,
            "message": o.message,
        }
        for o in orders
    ]
    return pd.DataFrame(rows, columns=ORDER_COLUMNS)


def order_counts(orders: list[Order]) -> dict[str, int]:
    """Filled, capped (partly filled, the rest cancelled), rejected and cancelled orders."""
    counts = {"filled": 0, "capped": 0, "rejected": 0, "cancelled": 0, "open": 0}
    for o in orders:
        if o.status == ORDER_STATUS.FILLED:
            counts["filled"] += 1
        elif o.status == ORDER_STATUS.REJECTED:
            counts["rejected"] += 1
        elif o.status == ORDER_STATUS.CANCELLED:
            counts["capped" if o.filled_quantity > 0 else "cancelled"] += 1
        else:
            counts["open"] += 1
    return counts


def summarize(
    daily: pd.DataFrame, orders: list[Order], portfolio: Any, start_value: float
) -> dict[str, Any]:
    """The run's money: period, start and end value, cash in, profit, fees, dividends received
    and owed at the end (declared, not yet paid: in the end value and the profit), orders.

    The performance figures (returns, risk, XIRR) come from ``metrics.run_figures`` and are
    added to the same dictionary by the runner.
    """
    counts = order_counts(orders)
    return {
        "start_date": f"{daily.index[0]:%Y-%m-%d}",
        "end_date": f"{daily.index[-1]:%Y-%m-%d}",
        "trading_days": len(daily),
        "start_value": float(start_value),
        "end_value": float(daily["total_value"].iloc[-1]),
        "cash_in": float(daily["cash_in"].iloc[-1]),
        "profit": float(daily["total_value"].iloc[-1] - daily["cash_in"].iloc[-1]),
        "fees": float(portfolio.transaction_cost),
        "dividends": float(portfolio.dividends_received),
        "dividends_owed": float(daily["dividends_owed"].iloc[-1])
        if "dividends_owed" in daily
        else 0.0,
        "orders_filled": counts["filled"],
        "orders_capped": counts["capped"],
        "orders_rejected": counts["rejected"],
        "orders_cancelled": counts["cancelled"],
    }


def format_summary(
    summary: dict[str, Any],
    decisions: pd.DataFrame | None = None,
    days: pd.DatetimeIndex | None = None,
) -> str:
    """The run's money for the terminal, what was not placed or still owed, counted by reason
    (each intended order once, over the run's trading ``days``), and the holdings valued at
    stale prices; the figures follow in ``metrics.format_metrics``."""
    s = summary
    lines = [
        f"Backtest {s['start_date']} to {s['end_date']} ({s['trading_days']} trading days)",
        f"  start value        {format_figure('start_value', s['start_value']):>16}",
        f"  end value          {format_figure('end_value', s['end_value']):>16}",
        f"  total cash in      {format_figure('cash_in', s['cash_in']):>16}",
        f"  profit             {format_figure('profit', s['profit']):>16}",
        f"  fees paid          {format_figure('fees', s['fees']):>16}",
        f"  dividends received {format_figure('dividends', s['dividends']):>16}",
        *(
            [f"  dividends owed     {format_figure('dividends_owed', owed):>16}"]
            if (owed := s.get("dividends_owed")) is not None
            else []
        ),
        f"  orders: {s['orders_filled']} filled, {s['orders_capped']} capped, "
        f"{s['orders_rejected']} rejected, {s['orders_cancelled']} cancelled",
    ]
    if decisions is not None:
        lines.extend(f"  {line}" for line in decision_counts(decisions, days))
        lines.extend(f"  stale price: {line}" for line in stale_lines(decisions))
    return "\n".join(lines)


def _json_safe(value: Any) -> Any:
    if isinstance(value, float) and not math.isfinite(value):
        return None
    return value


def write_outputs(
    directory: Path,
    daily: pd.DataFrame,
    trades: pd.DataFrame,
    orders: pd.DataFrame,
    summary: dict[str, Any],
    decisions: pd.DataFrame | None = None,
) -> None:
    """trades.csv, daily.csv, orders.csv, decisions.csv and summary.json (the charts come with
    the report)."""
    if directory.exists() and not directory.is_dir():
        raise not_a_directory(directory)
    directory.mkdir(parents=True, exist_ok=True)
    daily_out = daily.reset_index()
    daily_out["date"] = pd.to_datetime(daily_out["date"]).dt.strftime("%Y-%m-%d")
    daily_out.to_csv(directory / "daily.csv", index=False)
    trades.to_csv(directory / "trades.csv", index=False)
    orders.to_csv(directory / "orders.csv", index=False)
    if decisions is None:
        decisions = decisions_frame([])
    decisions.to_csv(directory / "decisions.csv", index=False)
    (directory / "summary.json").write_text(
        json.dumps({k: _json_safe(v) for k, v in summary.items()}, indent=2) + "\n",
        encoding="utf-8",
    )
