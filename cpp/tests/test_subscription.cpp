/*
 * Table-driven tests of decide_subscription, which turns an order, its last price and optional
 * upper and lower limits into Fill, Cap or Reject with a total cost and a lot count. Each table
 * row is checked for outcome, cost and lots, with NaN in the expected value meaning the result
 * must be NaN. Further tests check which bad inputs raise std::invalid_argument and only then, the
 * exact message texts of check_subscription and capped_lots, and that commission charges buys
 * alone.
 */
#include "fundcore/subscription.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace {

using fundcore::Outcome;
using fundcore::SubscriptionInput;

// Used both as an input meaning "no limit" or "not read" and as an expected value meaning "must
// come back NaN".
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Builds a buy with the switch on; the first true marks a buy and the last true is the switch that
// the "off" case clears.
SubscriptionInput buy(double quantity, double last, double upper, double lower,
                      double round_lot = 1.0) {
  return {true, quantity, last, upper, lower, round_lot, true};
}

struct DecisionCase {
  const char* name;
  SubscriptionInput input;
  Outcome outcome;
  double total_cost;  // NaN: expected NaN
  double lots;        // NaN: expected NaN
};

// Empty fixture so that each DecisionCase runs as its own named test.
class Decision : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(Decision, FollowsTheLimits) {
  const DecisionCase& c = GetParam();
  const auto d = fundcore::decide_subscription(c.input);
  EXPECT_EQ(d.outcome, c.outcome) << c.name;
  // NaN never compares equal, so an expected NaN needs isnan instead of EXPECT_EQ.
  if (std::isnan(c.total_cost)) {
    EXPECT_TRUE(std::isnan(d.total_cost)) << c.name;
  } else {
    // Exact equality: the expected costs are quantity times price lifted to four decimals, e.g.
    // 10000 * 1.25 = 12500 becomes 12500.0001.
    EXPECT_EQ(d.total_cost, c.total_cost) << c.name;
  }
  if (std::isnan(c.lots)) {
    EXPECT_TRUE(std::isnan(d.lots)) << c.name;
  } else {
    EXPECT_EQ(d.lots, c.lots) << c.name;
    // EXPECT_EQ treats -0.0 as equal to 0.0, so the sign bit is checked on its own to insist on
    // +0, as the negative-limit case needs.
    EXPECT_FALSE(std::signbit(d.lots)) << c.name;
  }
}

// Cap figures: a limit of 10000 at price 1.25 allows 8000 units, and in lots of 300 that is 8000 /
// 300 = 26.67, kept as 26 whole lots.
INSTANTIATE_TEST_SUITE_P(
    Table, Decision,
    ::testing::Values(
        // switch off: fills whatever the limits, nothing computed
        DecisionCase{"off",
                     {true, 10000, 1.25, 1000.0, kNaN, 1.0, false},
                     Outcome::Fill,
                     kNaN,
                     kNaN},
        // a sell never checks the limits (and never reads round_lot)
        DecisionCase{"sell",
                     {false, 10000, 1.25, 1000.0, 1e9, kNaN, true},
                     Outcome::Fill,
                     12500.0001,
                     kNaN},
        DecisionCase{"no limits", buy(10000, 1.25, kNaN, kNaN), Outcome::Fill,
                     12500.0001, kNaN},
        DecisionCase{"cap", buy(10000, 1.25, 10000.0, kNaN), Outcome::Cap, 12500.0001,
                     8000.0},
        DecisionCase{"cap in lots of 300", buy(10000, 1.25, 10000.0, kNaN, 300.0),
                     Outcome::Cap, 12500.0001, 26.0},
        // rounding lifts 10000.0 to 10000.0001, over a limit of exactly 10000.0
        DecisionCase{"cap at limit", buy(10000, 1.0, 10000.0, kNaN), Outcome::Cap,
                     10000.0001, 10000.0},
        // 10.00005 lies just below the tie in binary, so the amount stays 10.0
        DecisionCase{"cap under one lot", buy(10, 1.0, 0.5, kNaN), Outcome::Cap, 10.0,
                     0.0},
        DecisionCase{"negative limit caps to +0", buy(10, 1.0, -0.5, kNaN),
                     Outcome::Cap, 10.0, 0.0},
        DecisionCase{"reject", buy(50, 1.0, kNaN, 100.0), Outcome::Reject, 50.0001,
                     kNaN},
        DecisionCase{"exactly at lower", buy(50, 1.0, kNaN, 50.0001), Outcome::Fill,
                     50.0001, kNaN},
        DecisionCase{"exactly at upper", buy(50, 1.0, 50.0001, kNaN), Outcome::Fill,
                     50.0001, kNaN},
        DecisionCase{"lower above upper: only cap", buy(50, 1.0, 10.0, 100.0),
                     Outcome::Cap, 50.0001, 10.0},
        DecisionCase{"within both", buy(50, 1.0, 100.0, 10.0), Outcome::Fill, 50.0001,
                     kNaN},
        DecisionCase{"zero quantity", buy(0, 1.0, kNaN, kNaN), Outcome::Fill, 0.0001,
                     kNaN}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so "cap in lots of 300" becomes
      // "cap_in_lots_of_300".
      std::string name = info.param.name;
      for (char& ch : name) {
        // The cast keeps isalnum defined for chars with the high bit set.
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

// 10000 * 1.25 = 12500 passes the 10000 limit, so the lot size is read and refused; 10 * 1.25 =
// 12.5 stays under it and fills without reading round_lot.
TEST(DecisionErrors, BadRoundLotThrowsOnlyWhenCapped) {
  for (const double lot : {0.0, -1.0, kNaN, kInf}) {
    EXPECT_THROW(fundcore::decide_subscription(buy(10000, 1.25, 10000.0, kNaN, lot)),
                 std::invalid_argument)
        << lot;
    EXPECT_NO_THROW(fundcore::decide_subscription(buy(10, 1.25, 10000.0, kNaN, lot)))
        << lot;
  }
}

// A negative or NaN quantity and a NaN price are each refused on a buy.
TEST(DecisionErrors, BadBuyQuantityOrPriceThrows) {
  EXPECT_THROW(fundcore::decide_subscription(buy(-1.0, 1.0, kNaN, kNaN)),
               std::invalid_argument);
  EXPECT_THROW(fundcore::decide_subscription(buy(kNaN, 1.0, kNaN, kNaN)),
               std::invalid_argument);
  EXPECT_THROW(fundcore::decide_subscription(buy(1.0, kNaN, kNaN, kNaN)),
               std::invalid_argument);
}

TEST(DecisionErrors, ZeroPriceUnderTheLimitIsNotFinite) {
  // 0 * q + 0.00005 rounds to 0.0001, above a zero limit; 0 / 0 has no lot count.
  EXPECT_THROW(fundcore::decide_subscription(buy(10, 0.0, 0.0, kNaN)),
               std::invalid_argument);
  try {
    fundcore::capped_lots(0.0, 0.0, 1.0);
    // Reached only if nothing was thrown, so a silent return fails the test.
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    // Compares string contents; the numbers appear in their printed text form, so 0 shows as
    // "0.0".
    EXPECT_STREQ(
        e.what(),
        "capped lots are not finite: upper limit 0.0 / last 0.0 / round_lot 1.0");
  }
}

TEST(DecisionErrors, MessagesNameTheValue) {
  try {
    // The limits are NaN here, so only the quantity can be at fault.
    fundcore::check_subscription(true, -5.0, 1.0, kNaN, kNaN, true);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "subscription quantity must be a non-negative number, got -5.0");
  }
  try {
    fundcore::capped_lots(100.0, 1.0, -2.0);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "round_lot must be a finite positive number, got -2.0");
  }
}

TEST(Commission, BuyPaysTheRatioSellPaysNothing) {
  // 100 * 1.5 * 0.01 is not exact in binary, so this compares within a few ulps.
  EXPECT_DOUBLE_EQ(fundcore::commission(true, 100.0, 1.5, 0.01), 1.5);
  // A zero ratio gives exactly zero.
  EXPECT_EQ(fundcore::commission(true, 100.0, 1.5, 0.0), 0.0);
  EXPECT_EQ(fundcore::commission(false, 100.0, 1.5, 0.01), 0.0);
  // quantity * price first: 1e308 * 10 overflows before the ratio could shrink it
  EXPECT_EQ(fundcore::commission(true, 1e308, 10.0, 1e-10), kInf);
}

}  // namespace
