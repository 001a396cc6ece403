"""The report page: one self-contained HTML file, charts embedded as data URIs.

Every text that comes from the run (fund ids, names, figures) is escaped.
"""

from __future__ import annotations

import base64
import math
from html import escape
from typing import TYPE_CHECKING, Any

import pandas as pd

from quorvex_mod_fund.tools.metrics import MONTHS, fund_pnl, no_negative_zero

if TYPE_CHECKING:
    from quorvex_mod_fund.tools.tearsheet import TearSheet

CHART_TITLES = {
    "value": "Value against cash paid in",
    "growth": "Growth of 1",
    "drawdown": "Drawdown",
    "rolling": "Rolling volatility and Sharpe ratio",
    "beta": "Rolling beta",
    "histogram": "Daily returns",
    "allocation": "Allocation by fund and by fund type",
    "stale": "Value held at stale prices",
    "monthly_returns": "Monthly returns",
}
FUND_HEADINGS = {
    "order_book_id": "Fund",
    "symbol": "Name",
    "fund_type": "Type",
    "cash_in": "Cash in",
    "cash_out": "Cash out",
    "dividends": "Dividends paid",
    "dividends_owed": "Dividends owed",
    "fees": "Fees",
    "realized_gain": "Realised gain",
    "unrealized_gain": "Unrealised gain",
    "quantity": "Units held",
    "market_value": "Value",
    "total_pnl": "Total P&L",
}
STYLE = """
body { font-family: sans-serif, "Noto Sans CJK SC", "Noto Sans CJK JP"; margin: 2em auto; max-width: 1040px; color: #222; }
h1 { font-size: 1.5em; } h2 { font-size: 1.15em; margin-top: 1.6em; }
table { border-collapse: collapse; font-size: 0.9em; }
th, td { padding: 3px 10px; border-bottom: 1px solid #ddd; }
td.n { text-align: right; font-variant-numeric: tabular-nums; }
th { text-align: left; background: #f4f4f4; }
img { max-width: 100%; }
.neg { color: #b00; }
"""


def _number(value: Any, digits: int = 2) -> str:
    if not isinstance(value, (int, float)) or not math.isfinite(value):
        return "n/a"
    return no_negative_zero(f"{value:,.{digits}f}")


def _percent(value: Any) -> str:
    if not isinstance(value, (int, float)) or not math.isfinite(value):
        return ""
    return no_negative_zero(f"{value:.2%}")


def _table(rows: list[list[str]], headings: list[str], numeric_from: int = 1) -> str:
    head = "".join(f"<th>{escape(h)}</th>" for h in headings)
    body = []
    for row in rows:
        cells = []
        for i, text in enumerate(row):
            css = ' class="n' + (" neg" if text.startswith("-") else "") + '"'
            cells.append(f"<td{css if i >= numeric_from else ''}>{escape(text)}</td>")
        body.append("<tr>" + "".join(cells) + "</tr>")
    return (
        f"<table><thead><tr>{head}</tr></thead><tbody>{''.join(body)}</tbody></table>"
    )


def table_html(rows: list[list[str]], headings: list[str]) -> str:
    """A table of text, escaped; every column after the first aligned as numbers."""
    return _table(rows, headings)


def _summary_rows(s: dict[str, Any]) -> list[list[str]]:
    return [
        [
            "Period",
            f"{s['start_date']} to {s['end_date']} ({s['trading_days']} trading days)",
        ],
        ["Start value", _number(s["start_value"])],
        ["End value", _number(s["end_value"])],
        ["Cash paid in", _number(s["cash_in"])],
        ["Profit", _number(s["profit"])],
        ["Fees paid", _number(s["fees"])],
        ["Dividends received", _number(s["dividends"])],
        *(
            [["Dividends owed", _number(s["dividends_owed"])]]
            if "dividends_owed" in s
            else []
        ),
        [
            "Orders",
            f"{s['orders_filled']} filled, {s['orders_capped']} capped, "
            f"{s['orders_rejected']} rejected, {s['orders_cancelled']} cancelled",
        ],
    ]


def _fund_columns(funds: pd.DataFrame) -> list[str]:
    """The columns of the funds table that ``funds`` holds (a run saved before dividends owed
    were kept has none)."""
    return [c for c in FUND_HEADINGS if c in funds.columns]


def _fund_rows(funds: pd.DataFrame) -> list[list[str]]:
    rows = []
    for record in funds.to_dict("records"):
        row = []
        for column in _fund_columns(funds):
            value = record[column]
            row.append(str(value) if isinstance(value, str) else _number(value))
        rows.append(row)
    return rows


def _yearly_section(sheet: TearSheet) -> str:
    from quorvex_mod_fund.tools.metrics import yearly_returns

    table = yearly_returns(sheet.returns, sheet.benchmark_returns)
    rows = [[str(year), *(_percent(v) for v in row)] for year, row in table.iterrows()]
    headings = ["Year", "Plan", *(["Benchmark"] if "benchmark" in table else [])]
    return (
        '<h2>Yearly returns</h2><div id="yearly">' + _table(rows, headings) + "</div>"
    )


def _drawdowns_section(sheet: TearSheet) -> str:
    from quorvex_mod_fund.tools.metrics import worst_drawdowns

    table = worst_drawdowns(sheet.returns)
    rows = [
        [
            _day(r["peak"], "before the start"),
            _day(r["valley"], ""),
            _day(r["recovery"], "not yet"),
            _percent(r["depth"]),
            f"{int(r['days']):,}",
        ]
        for r in table.to_dict("records")
    ]
    headings = ["Peak", "Valley", "Recovery", "Depth", "Trading days"]
    body = (
        _table(rows, headings, numeric_from=3)
        if rows
        else "<p>The value never fell below an earlier peak.</p>"
    )
    return '<h2>Five worst drawdowns</h2><div id="drawdowns">' + body + "</div>"


def _day(value: Any, missing: str) -> str:
    return missing if pd.isna(value) else f"{pd.Timestamp(value):%Y-%m-%d}"


def _trading_section(sheet: TearSheet) -> str:
    """Turnover per year, fees by side and redemption fees by holding band."""
    from quorvex_mod_fund.tools.metrics import fees_by_side, turnover

    years = turnover(sheet.trades, sheet.daily)
    rows = [
        [
            str(year),
            _number(r["bought"]),
            _number(r["sold"]),
            _number(r["average_value"]),
            _percent(r["turnover"]),
        ]
        for year, r in years.iterrows()
    ]
    sides = fees_by_side(sheet.trades)
    fees = [
        ["Subscriptions", _number(sides["subscription"])],
        ["Redemptions", _number(sides["redemption"])],
    ]
    fees += [
        [f"Redemptions of units held {band}", _number(fee)]
        for band, fee in sheet.redemption_fees.items()
    ]
    return (
        '<h2>Turnover</h2><div id="turnover">'
        + _table(rows, ["Year", "Bought", "Sold", "Average value", "Turnover"])
        + "<p>Turnover is the smaller of bought and sold over the year's average value.</p>"
        + '</div><h2>Fees</h2><div id="fees">'
        + _table(fees, ["Fees paid on", "Amount"])
        + "</div>"
    )


def _monthly_rows(monthly: pd.DataFrame) -> list[list[str]]:
    return [
        [str(year), *(_percent(v) for v in row)] for year, row in monthly.iterrows()
    ]


def _frame_table(frame: pd.DataFrame) -> str:
    """Any table: numbers to four significant digits, the rest as text."""

    def cell(value: Any) -> str:
        if isinstance(value, float):
            return f"{value:.4g}" if math.isfinite(value) else ""
        return "" if value is None else str(value)

    rows = [[cell(v) for v in row] for row in frame.itertuples(index=False)]
    return _table(
        rows, [str(c) for c in frame.columns], numeric_from=len(frame.columns)
    )


#: Rows of the decisions table on the page (all of them are in decisions.csv).
DECISIONS_SHOWN = 20


def _distribution_section(sheet: TearSheet) -> str:
    """Best and worst periods, the shape of the daily returns and their tail."""
    from quorvex_mod_fund.tools.metrics import DISTRIBUTION_FIGURES, TAIL, figure_rows

    rows = [list(r) for r in figure_rows(sheet.metrics, DISTRIBUTION_FIGURES)]
    if not rows:
        return ""
    return (
        '<h2>Returns: best, worst and the tail</h2><div id="distribution">'
        + _table(rows, ["Figure", "Plan", "Benchmark" if sheet.benchmark_id else ""])
        + f"<p>Months and years compound the daily returns. Skew and excess kurtosis (0 for a "
        f"normal distribution) are sample figures of the daily returns. The value at risk is "
        f"the loss of the worst {TAIL:.0%} of days (the {TAIL:.0%} percentile of the daily "
        f"returns, historical), the expected shortfall the average loss of those days; both "
        f"are shown as positive losses, as the drawdown is.</p></div>"
    )


def _stale_section(sheet: TearSheet) -> str:
    """The holdings valued at a net value older than the set number of trading days."""
    from quorvex_mod_fund.tools.decisions import stale_lines

    if sheet.stale_share is None:
        return ""
    lines = stale_lines(sheet.decisions, shown=DECISIONS_SHOWN)
    head = '<h2>Stale prices</h2><div id="stale">'
    if not lines:
        return (
            head + f"<p>No holding went more than {sheet.stale_days} trading days "
            "without a net value.</p></div>"
        )
    items = "".join(f"<li>{escape(line)}</li>" for line in lines)
    share = sheet.stale_share
    chart = _image("stale", sheet.charts["stale"]) if "stale" in sheet.charts else ""
    return (
        head + f"<p>Holdings whose fund published no net value for more than "
        f"{sheet.stale_days} trading days, valued at their last one (the value held at such "
        f"prices peaked at {_percent(float(share.max()))} of the total, on "
        f"{share.index[int(share.to_numpy().argmax())]:%Y-%m-%d}):</p><ul>{items}</ul>"
        + chart
        + "</div>"
    )


def _decisions_section(
    decisions: pd.DataFrame, days: pd.DatetimeIndex | None = None
) -> str:
    """What was not placed or still owed: counts by reason, then the first rows."""
    from quorvex_mod_fund.tools.decisions import decision_counts

    if decisions is None or len(decisions) == 0:
        return '<h2>Decisions</h2><div id="decisions"><p>Every order the plan asked for was placed.</p></div>'
    counts = "".join(
        f"<li>{escape(line)}</li>" for line in decision_counts(decisions, days)
    )
    rows = [
        [
            str(r["date"]),
            str(r["order_book_id"]),
            str(r["side"]),
            str(r["action"]),
            str(r["reason"]),
            _number(r["amount"]),
        ]
        for r in decisions.head(DECISIONS_SHOWN).to_dict("records")
    ]
    more = len(decisions) - DECISIONS_SHOWN
    note = f"<p>{more:,} more in decisions.csv.</p>" if more > 0 else ""
    return (
        '<h2>Decisions</h2><div id="decisions">'
        "<p>What the plan asked for and was not placed, or waited (each intended order "
        f"once, however many days it waited; decisions.csv has a row per day):</p><ul>{counts}</ul>"
        + _table(rows, ["Date", "Fund", "Side", "Action", "Reason", "Amount"], 5)
        + note
        + "</div>"
    )


def _image(name: str, png: bytes) -> str:
    data = base64.b64encode(png).decode("ascii")
    title = escape(CHART_TITLES.get(name, name))
    return f'<figure id="chart-{escape(name)}"><img alt="{title}" src="data:image/png;base64,{data}"></figure>'


def render(sheet: TearSheet) -> str:
    """The whole page as text."""
    from quorvex_mod_fund.tools.tearsheet import metric_rows

    s = sheet.summary
    benchmark = (
        f"<p>Benchmark: {escape(str(sheet.benchmark_id))}</p>"
        if sheet.benchmark_id
        else ""
    )
    sections = [
        f"<h1>Backtest report {escape(s['start_date'])} to {escape(s['end_date'])}</h1>",
        benchmark,
        '<h2>Summary</h2><div id="summary">'
        + _table(_summary_rows(s), ["", ""])
        + "</div>",
        '<h2>Performance</h2><div id="metrics">'
        + _table(
            [list(r) for r in metric_rows(sheet)],
            ["Figure", "Plan", "Benchmark" if sheet.benchmark_id else ""],
        )
        + "</div>",
        "<p>Time-weighted returns follow the plan's unit value, so money paid in is not counted "
        "as a gain; XIRR is money-weighted, the annual rate the saver's own payments earned. "
        + (
            "The benchmark holds the same cash, paid in on the same days. "
            if sheet.benchmark_id
            else "No benchmark was given. "
        )
        + "The max drawdown is the depth below the running peak, a positive share; its length "
        "counts the trading days of the deepest drawdown, the longest drawdown those of the "
        "longest. "
        + (
            f"Sharpe and Sortino ratios measure returns above a risk-free rate of "
            f"{_percent(sheet.risk_free)} a year."
            if sheet.risk_free
            else "Sharpe and Sortino ratios take no risk-free rate."
        )
        + "</p>",
        _distribution_section(sheet),
    ]
    sections.append(_yearly_section(sheet))
    for title, frame in sheet.tables.items():
        sections.append(f"<h2>{escape(title)}</h2>" + _frame_table(frame))
    for name in ("value", "growth", "drawdown"):
        if name in sheet.charts:
            sections.append(
                f"<h2>{escape(CHART_TITLES[name])}</h2>"
                + _image(name, sheet.charts[name])
            )
    sections.append(_drawdowns_section(sheet))
    for name in ("rolling", "beta", "histogram", "allocation"):
        if name in sheet.charts:
            sections.append(
                f"<h2>{escape(CHART_TITLES[name])}</h2>"
                + _image(name, sheet.charts[name])
            )
    sections.append(_stale_section(sheet))
    sections.append(
        _decisions_section(sheet.decisions, pd.DatetimeIndex(sheet.daily.index))
    )
    sections.append(
        '<h2>Funds</h2><div id="funds">'
        + _table(
            _fund_rows(fund_pnl(sheet.funds)),
            [FUND_HEADINGS[c] for c in _fund_columns(fund_pnl(sheet.funds))],
            numeric_from=3,
        )
        + "<p>Total P&amp;L is the realised and unrealised gain and the dividends, paid and "
        "owed (declared, not yet paid: counted from the ex date, as the value counts them); the "
        "funds' total P&amp;L is the profit. The fees "
        "are in the gains already (part of what units cost, taken off what they fetched).</p>"
        + "</div>"
    )
    sections.append(_trading_section(sheet))
    sections.append(
        '<h2>Monthly returns</h2><div id="monthly">'
        + _table(
            _monthly_rows(sheet.monthly),
            [
                "Year",
                *MONTHS,
                "Year",
            ],
        )
        + "</div>"
    )
    if "monthly_returns" in sheet.charts:
        sections.append(_image("monthly_returns", sheet.charts["monthly_returns"]))
    return (
        '<!DOCTYPE html>\n<html lang="en"><head><meta charset="utf-8">'
        f"<title>Backtest report</title><style>{STYLE}</style></head><body>\n"
        + "\n".join(sections)
        + "\n</body></html>\n"
    )
