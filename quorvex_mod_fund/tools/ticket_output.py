"""A ticket as a person reads it: the console table, ticket.csv, ticket.json and a printable page."""

from __future__ import annotations

import html
import json
import math
from pathlib import Path
from typing import TYPE_CHECKING, Any

import pandas as pd

from quorvex_mod_fund.tools.command import whole_folder
from quorvex_mod_fund.tools.holdings import holdings_text

if TYPE_CHECKING:
    from quorvex_mod_fund.tools.ticket import Ticket

#: The console's and the page's columns, with their headings.
SHOWN = [
    ("order_id", "order"),
    ("order_book_id", "fund"),
    ("side", "side"),
    ("amount", "amount"),
    ("units", "units"),
    ("expected_fee", "fee"),
    ("priced_on", "priced on"),
    ("confirmation_date", "confirmed"),
    ("cash_date", "cash"),
    ("action", "action"),
    ("reason", "reason"),
]


#: The printable page's columns: the console's, with the fund's name and the net value used.
SHOWN_ON_PAGE = (
    SHOWN[:2]
    + [
        ("symbol", "name"),
        ("last_net_value", "last net value"),
        ("last_net_value_date", "of"),
    ]
    + SHOWN[2:]
)


def _text(value: Any, money: bool = False) -> str:
    if value is None:
        return ""
    if isinstance(value, float):
        if math.isnan(value):
            return ""
        return "{:,.2f}".format(value)
    if hasattr(value, "isoformat"):
        return str(value.isoformat())
    return str(value)


def _rows(frame: pd.DataFrame, shown: list[tuple[str, str]] = SHOWN) -> list[list[str]]:
    return [
        [
            "{:.4f}".format(row[c])
            if c == "last_net_value"
            and isinstance(row[c], float)
            and math.isfinite(row[c])
            else _text(row[c])
            for c, _ in shown
        ]
        for _, row in frame.iterrows()
    ]


def console_text(ticket: Ticket) -> str:
    """The ticket as the console shows it."""
    lines = ["Ticket for {} (cut-off 15:00)".format(ticket.day.isoformat())]
    for amount in ticket.deposits:
        lines.append("  deposit {:,.2f} into the account first".format(amount))
    frame = ticket.frame
    if len(frame) == 0:
        lines.append("  nothing to subscribe or redeem today")
        return "\n".join(lines + _skipped_lines(ticket))
    headings = [h for _, h in SHOWN]
    rows = _rows(frame)
    widths = [max(len(h), *(len(r[i]) for r in rows)) for i, h in enumerate(headings)]
    numeric = {"amount", "units", "fee"}

    def fmt(cells: list[str]) -> str:
        return (
            "  "
            + "  ".join(
                c.rjust(w) if h in numeric else c.ljust(w)
                for c, w, h in zip(cells, widths, headings, strict=True)
            ).rstrip()
        )

    lines.append(fmt(headings))
    lines.extend(fmt(r) for r in rows)
    for _, row in frame.iterrows():
        if row["lots"]:
            lines.append("  {} takes {}".format(row["order_id"], row["lots"]))
    return "\n".join(lines + _skipped_lines(ticket))


def _skipped_lines(ticket: Ticket) -> list[str]:
    if not ticket.skipped:
        return []
    return [
        "  not carried to the next day (not plain values): {}".format(
            ", ".join("context." + name for name in ticket.skipped)
        )
    ]


def _json_value(value: Any) -> Any:
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if hasattr(value, "isoformat"):
        return value.isoformat()
    return value


def ticket_json(ticket: Ticket) -> dict[str, Any]:
    return {
        "day": ticket.day.isoformat(),
        "deposits": ticket.deposits,
        "orders": [
            {k: _json_value(v) for k, v in row.items()}
            for row in ticket.frame.to_dict(orient="records")
        ],
    }


def ticket_html(ticket: Ticket) -> str:
    """One printable page."""
    esc = html.escape
    head = "".join("<th>{}</th>".format(esc(h)) for _, h in SHOWN_ON_PAGE)
    body = "".join(
        "<tr>" + "".join("<td>{}</td>".format(esc(c)) for c in row) + "</tr>"
        for row in _rows(ticket.frame, SHOWN_ON_PAGE)
    )
    lots = "".join(
        "<li>{}: {}</li>".format(esc(str(row["order_id"])), esc(str(row["lots"])))
        for _, row in ticket.frame.iterrows()
        if row["lots"]
    )
    deposits = "".join(
        "<p>Deposit {:,.2f} into the account first.</p>".format(a)
        for a in ticket.deposits
    )
    return (
        "<!DOCTYPE html><html><head><meta charset='utf-8'><title>Ticket {day}</title>"
        "<style>body{{font-family:sans-serif;margin:2em}}table{{border-collapse:collapse}}"
        "td,th{{border:1px solid #999;padding:4px 8px;font-size:11pt}}"
        "@page{{size:A4 landscape;margin:1.5cm}}</style></head><body>"
        "<h1>Ticket for {day}</h1><p>Place before the 15:00 cut-off. Amounts and fees are "
        "expected at the last published net value; each order is priced at the net value of "
        "the day it names.</p>{deposits}<table><thead><tr>{head}</tr></thead><tbody>{body}"
        "</tbody></table>{lots}</body></html>\n"
    ).format(
        day=esc(ticket.day.isoformat()),
        deposits=deposits,
        head=head,
        body=body,
        lots="<h2>Lots redeemed (first in, first out)</h2><ul>{}</ul>".format(lots)
        if lots
        else "",
    )


def write_ticket(directory: Path, ticket: Ticket) -> None:
    """ticket.csv, ticket.json, ticket.html and holdings.csv (the holdings with the day's orders,
    for ``reconcile``), the folder written whole or not at all."""
    with whole_folder(directory) as folder:
        ticket.frame.to_csv(folder / "ticket.csv", index=False)
        (folder / "ticket.json").write_text(
            json.dumps(ticket_json(ticket), indent=2, ensure_ascii=False) + "\n",
            encoding="utf-8",
        )
        (folder / "ticket.html").write_text(ticket_html(ticket), encoding="utf-8")
        (folder / "holdings.csv").write_text(
            holdings_text(ticket.holdings), encoding="utf-8"
        )
