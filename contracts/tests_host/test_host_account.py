"""Tests of the host's stock account: cash moved by trades and their costs, dividends booked and paid or
reinvested, splits."""

import math

import pytest
from host_fakes import goto, make_bars, publish_trade
from quorvex.const import INSTRUMENT_TYPE, SIDE
from quorvex.interface import AbstractTransactionCostDecider, TransactionCost
from quorvex.model.order import Order
from quorvex.model.trade import Trade
from quorvex.portfolio.position import (
    Position,
    get_position_model,
    register_position_model,
)


class FlatFee(AbstractTransactionCostDecider):
    """1% on buys, 2.0 flat on sells, so both sides show in the arithmetic."""

    def calc(self, args):
        if args.side == SIDE.BUY:
            return TransactionCost(
                commission=args.price * args.quantity * 0.01, tax=0.0, other_fees=0.0
            )
        return TransactionCost(commission=1.5, tax=0.5, other_fees=0.0)

    def get_order_transaction_cost(self, order):
        return order.fee


class NoFee(FlatFee):
    def calc(self, args):
        return TransactionCost()


def trade(order_book_id, side, amount, price):
    return Trade.__from_create__(
        order_id=0,
        price=price,
        amount=amount,
        side=side,
        position_effect=None,
        order_book_id=order_book_id,
    )


def test_buy_then_sell_moves_cash_by_value_and_cost(make_env):
    env = make_env(instrument_type=INSTRUMENT_TYPE.PUBLIC_FUND, cash=10_000.0)
    env.set_transaction_cost_decider(INSTRUMENT_TYPE.PUBLIC_FUND, FlatFee())
    goto(env, "2024-01-02")
    account = env.portfolio.stock_account
    order = Order.__from_create__("A", 100, SIDE.BUY)
    buy = trade("A", SIDE.BUY, 100, 10.0)
    order.fill(buy)
    publish_trade(env, account, buy, order)
    assert account.cash == pytest.approx(10_000 - 1000 - 10)
    assert (buy.commission, buy.transaction_cost, order.fee) == pytest.approx(
        (10.0, 10.0, 10.0)
    )
    assert account.positions[
        "A"
    ].quantity == 100 and account.total_value == pytest.approx(9_990)

    sell = trade("A", SIDE.SELL, 40, 12.0)
    publish_trade(env, account, sell)
    assert account.cash == pytest.approx(8_990 + 480 - 2.0)
    assert (sell.commission, sell.tax, sell.transaction_cost) == (1.5, 0.5, 2.0)
    assert account.transaction_cost == pytest.approx(12.0)
    assert account.positions["A"].quantity == 60


def test_a_trade_priced_at_matching_is_booked_at_that_cost(make_env):
    env = make_env(instrument_type=INSTRUMENT_TYPE.PUBLIC_FUND, cash=10_000.0)
    env.set_transaction_cost_decider(INSTRUMENT_TYPE.PUBLIC_FUND, FlatFee())
    goto(env, "2024-01-02")
    account = env.portfolio.stock_account
    order = Order.__from_create__("A", 100, SIDE.BUY)
    buy = trade("A", SIDE.BUY, 100, 10.0)
    buy.set_cost(
        3.0, 0.25, 3.25
    )  # not the decider's 10.0: the account does not price it again
    order.fill(buy)
    publish_trade(env, account, buy, order)
    assert account.cash == pytest.approx(10_000 - 1000 - 3.25)
    assert (buy.commission, buy.tax, buy.transaction_cost, order.fee) == (
        3.0,
        0.25,
        3.25,
        3.25,
    )
    assert account.positions["A"].fees_paid == 3.25


def test_default_stock_decider_and_trades_of_other_accounts(make_env):
    env = make_env(cash=10_000.0)  # CS: commission 0.08%, at least 5, tax 0.1% on sells
    goto(env, "2024-01-02")
    account = env.portfolio.stock_account
    publish_trade(
        env, object(), trade("A", SIDE.BUY, 100, 10.0)
    )  # another account's trade
    assert account.cash == 10_000.0
    publish_trade(env, account, trade("A", SIDE.BUY, 100, 10.0))
    assert account.cash == pytest.approx(10_000 - 1000 - 5.0)
    with pytest.raises(ValueError, match="A: cannot sell 150.0, only 100.0 held"):
        publish_trade(env, account, trade("A", SIDE.SELL, 150.0, 10.0))


FUND_BARS = {
    "F": make_bars(
        {
            "2024-01-02": 1.0,
            "2024-01-03": 1.0,
            "2024-01-04": 0.9,
            "2024-01-05": 0.95,
            "2024-01-08": 1.0,
            "2024-01-09": 1.0,
            "2024-01-10": 1.0,
        }
    )
}


def holding(make_env, quantity=1000.0, **stores):
    env = make_env(
        bars=FUND_BARS, instrument_type=INSTRUMENT_TYPE.PUBLIC_FUND, cash=0.0, **stores
    )
    # the host's own position model, whatever model a plug-in has registered for the type
    position = env.portfolio.stock_account.positions["F"] = Position("F")
    position.quantity, position.avg_price, position.last_price = quantity, 1.0, 1.0
    return env, env.portfolio.stock_account


def run_days(env, days):
    calendar = env.data_source.get_trading_calendar()
    for day in days:
        goto(env, day)
        pos = calendar.searchsorted(day)
        env.portfolio.start_of_day(env, day, calendar[pos - 1])
        env.portfolio.settle(env, day)


def test_dividend_booked_on_ex_date_and_paid_in_cash_on_payable_date(make_env):
    # 0.1 per unit, ex 2024-01-04 (holding at the end of 01-03), payable 2024-01-08
    env, account = holding(make_env, dividends={"F": [(20240104, 20240108, 0.1, 1.0)]})
    run_days(env, ["2024-01-03"])
    assert account.dividend_receivable == 0
    run_days(env, ["2024-01-04", "2024-01-05"])
    assert account.dividend_receivable == pytest.approx(100.0) and account.cash == 0
    assert account.total_value == pytest.approx(
        1000 * 0.95 + 100
    )  # no dip from going ex
    run_days(env, ["2024-01-08"])
    assert (
        account.cash,
        account.dividend_receivable,
        account.dividends_received,
    ) == pytest.approx((100, 0, 100))


@pytest.mark.parametrize(
    "records",
    [
        [(20240104, 20240108, 0.1, 1.0), (20240110, 20240111, 0.2, 1.0)],
        [
            (20240110, 20240111, 0.2, 1.0),
            (20240104, 20240108, 0.1, 1.0),
        ],  # not sorted by ex date
    ],
)
def test_dividends_due_are_found_in_any_record_order(make_env, records):
    env, account = holding(make_env, dividends={"F": records})
    run_days(env, ["2024-01-03", "2024-01-04"])
    assert account.dividend_receivable == pytest.approx(100.0)
    run_days(env, ["2024-01-05", "2024-01-08", "2024-01-09", "2024-01-10"])
    assert account.dividends_received == pytest.approx(100.0)
    assert account.dividend_receivable == pytest.approx(200.0)


def test_dividend_ex_on_a_holiday_or_payable_at_once(make_env):
    # ex date on the 2024-01-15 holiday: booked on the next trading day; payable date 0: paid at once
    env, account = holding(make_env, dividends={"F": [(20240115, 0, 0.05, 1.0)]})
    run_days(env, ["2024-01-12"])
    assert account.cash == 0
    goto(env, "2024-01-16")
    env.portfolio.start_of_day(env, "2024-01-16", "2024-01-12")
    assert account.cash == pytest.approx(50.0)


def test_dividend_reinvested_at_the_payable_days_price(make_env):
    env, account = holding(make_env, dividends={"F": [(20240104, 20240105, 0.19, 1.0)]})
    account.dividend_reinvestment = True
    run_days(env, ["2024-01-04", "2024-01-05"])
    position = account.positions["F"]
    assert position.quantity == pytest.approx(1000 + 190 / 0.95)
    assert account.cash == 0 and account.dividends_received == pytest.approx(190)
    assert account.total_value == pytest.approx(1000 * 0.95 + 190)


def test_split_on_ex_date_before_trading(make_env):
    env, account = holding(make_env, splits={"F": [(20240105000000, 2.0)]})
    run_days(env, ["2024-01-04"])
    assert account.positions["F"].quantity == 1000
    run_days(env, ["2024-01-05"])
    position = account.positions["F"]
    assert (position.quantity, position.avg_price) == (2000, 0.5)
    assert position.market_value == pytest.approx(2000 * 0.95)


def test_position_models_by_instrument_type(make_env):
    class IncomePosition(Position):
        def settle(self, env, trading_date):
            super().settle(env, trading_date)
            self.quantity += 1

    assert get_position_model(INSTRUMENT_TYPE.INDX) is Position
    register_position_model(INSTRUMENT_TYPE.INDX)(IncomePosition)
    try:
        env = make_env(instrument_type=INSTRUMENT_TYPE.INDX)
        goto(env, "2024-01-02")
        account = env.portfolio.stock_account
        publish_trade(env, account, trade("A", SIDE.BUY, 10, 10.0))
        assert type(account.positions["A"]) is IncomePosition
        env.portfolio.settle(env, "2024-01-02")
        assert account.positions["A"].quantity == 11
    finally:
        from quorvex.portfolio import position as position_module

        position_module._POSITION_MODELS.pop(INSTRUMENT_TYPE.INDX)


def test_deposits_add_units_not_returns(make_env):
    env = make_env(cash=1000.0)
    portfolio = env.portfolio
    assert portfolio.unit_value == 1.0
    portfolio.stock_account.cash = 1100.0  # a 10% gain
    portfolio.deposit(550.0)
    assert portfolio.unit_value == pytest.approx(1.1)
    assert portfolio.units == pytest.approx(1500.0) and portfolio.cash_in == 1550.0
    with pytest.raises(ValueError, match="deposit must be a positive amount, got -5"):
        portfolio.deposit(-5)
    assert not math.isnan(portfolio.total_value)


@pytest.mark.parametrize(
    ("side", "quantity", "frozen_price", "refusal"),
    [
        (SIDE.BUY, 90, 10.0, None),
        (SIDE.BUY, 101, 10.0, "needs about 1010.00 but only 1000.00 cash is free"),
        (
            SIDE.BUY,
            101,
            0.0,
            "needs about 1010.00",
        ),  # no known price: today's price (10.0) is used
        (SIDE.SELL, 5, 0.0, None),
        (SIDE.SELL, 6, 0.0, "selling 6 of A but only 5.0 units are held and free"),
    ],
)
def test_submission_checks_of_cash_and_units(
    make_env, side, quantity, frozen_price, refusal
):
    from quorvex.mod.quorvex_mod_sys_simulation.validators import (
        CashValidator,
        PositionValidator,
    )

    env = make_env(cash=1000.0)
    env.set_transaction_cost_decider(INSTRUMENT_TYPE.CS, NoFee())
    env.add_frontend_validator(CashValidator(env))
    env.add_frontend_validator(PositionValidator(env), INSTRUMENT_TYPE.CS)
    goto(env, "2024-01-02")
    env.portfolio.stock_account._position("A").quantity = 5.0
    order = Order.__from_create__("A", quantity, side)
    order.frozen_price = frozen_price
    env.submit_order(order)
    if refusal is None:
        assert order.status.name == "ACTIVE" and env.get_open_orders() == [order]
    else:
        assert order.status.name == "REJECTED" and refusal in order.message
        assert env.get_open_orders() == []


def test_frozen_cash_follows_each_open_buy_order(make_env):
    """Open unit orders hold their units at their price, cost included, as they stand now."""
    env = make_env(cash=10_000.0, bars={"A": make_bars({"2024-01-02": 10.0})})
    env.set_transaction_cost_decider(INSTRUMENT_TYPE.CS, FlatFee())
    goto(env, "2024-01-02")
    account = env.portfolio.stock_account
    first = Order.__from_create__("A", 100, SIDE.BUY)
    first.frozen_price = 10.0
    second = Order.__from_create__("A", 50, SIDE.BUY)
    second.frozen_price = 20.0
    for order in (first, second):
        env.submit_order(order)
    assert account.frozen_cash == pytest.approx(1010.0 + 1010.0)
    first.fill(trade("A", SIDE.BUY, 40, 10.0))  # 60 units left open
    assert account.frozen_cash == pytest.approx(606.0 + 1010.0)
    second.frozen_price = 30.0
    assert account.frozen_cash == pytest.approx(606.0 + 1515.0)
    goto(env, "2024-01-03")  # the same orders on another day
    assert account.frozen_cash == pytest.approx(606.0 + 1515.0)


class OwnRules(Position):
    """A position that keeps its own cash rules: its sales' cash comes back a day later, through
    ``released_cash``, and it says what it holds beyond its units."""

    def __init__(self, order_book_id):
        super().__init__(order_book_id)
        self.coming: list[float] = []
        self.released: list[tuple[float, float]] = []

    def trade_cash(self, trade):
        value = trade.last_price * trade.last_quantity
        if trade.side == SIDE.BUY:
            return -(value + trade.transaction_cost)
        self.coming.append(value - trade.transaction_cost)
        return 0.0

    def released_cash(self):
        released, self.released = self.released, []
        return released

    def value_parts(self):
        return self.market_value, 0.0, sum(self.coming), 0.0

    def finished(self):
        return self.quantity == 0 and not self.coming


def test_a_position_with_its_own_rules_reaches_cash_only_through_them(make_env):
    # F pays 0.1 a unit going ex on 01-04: the account's own dividend handling leaves it alone
    env, account = holding(make_env, dividends={"F": [(20240104, 20240104, 0.1, 1.0)]})
    env.set_transaction_cost_decider(INSTRUMENT_TYPE.PUBLIC_FUND, NoFee())
    position = account.positions["F"] = OwnRules("F")
    position.quantity, position.last_price = 1000.0, 1.0
    goto(env, "2024-01-03")
    publish_trade(env, account, trade("F", SIDE.SELL, 600.0, 1.0))
    run_days(env, ["2024-01-03"])
    assert (account.cash, account.cash_in_transit, account.total_value) == (
        0.0,
        600.0,
        1000.0,
    )
    # the sale's cash arrives, and the position pays a dividend of its own reckoning
    position.released, position.coming = [(600.0, 0.0), (7.0, 7.0)], []
    run_days(env, ["2024-01-04"])
    assert (account.cash, account.dividends_received, account.dividend_receivable) == (
        607.0,
        7.0,  # not also the account's 0.1 x 400 units
        0.0,
    )
    goto(env, "2024-01-05")
    publish_trade(env, account, trade("F", SIDE.SELL, 400.0, 1.0))
    run_days(env, ["2024-01-05"])
    assert account.positions["F"] is position  # emptied, with cash to come: kept
    position.released, position.coming = [(400.0, 0.0)], []
    run_days(env, ["2024-01-08"])
    assert account.cash == 1007.0 and "F" not in account.positions  # finished: let go
