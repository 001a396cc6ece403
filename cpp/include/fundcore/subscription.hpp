// The fund matcher's decision for one order, and the cost decider's commission.
#pragma once

namespace fundcore {

enum class Outcome : int {
  Fill = 0,    // fill the whole unfilled quantity
  Cap = 1,     // fill only what the subscription upper limit allows
  Reject = 2,  // the amount is under the subscription lower limit
};

struct SubscriptionInput {
  bool is_buy;
  double quantity;     // the order's unfilled quantity
  double last;         // the bar's price
  double upper_limit;  // NaN when the fund has no upper limit
  double lower_limit;  // NaN when the fund has no lower limit
  double round_lot;    // read only when the upper limit caps the order
  bool limit_on;       // the subscription-limit switch
};

struct SubscriptionCheck {
  Outcome outcome;
  double total_cost;  // NaN when the switch is off
};

struct SubscriptionDecision {
  Outcome outcome;
  double total_cost;  // NaN when the switch is off
  double lots;        // whole lots allowed under the upper limit; NaN unless Cap
};

// Decides the outcome without the trading lot. With the switch off every order fills
// and nothing is computed; with it on the amount is computed for both sides, and a buy
// is capped when the upper limit is below the amount, or else rejected when the lower
// limit is above it. Throws std::invalid_argument for a buy whose quantity is negative
// or NaN, or whose price is NaN.
SubscriptionCheck check_subscription(bool is_buy, double quantity, double last,
                                     double upper, double lower, bool limit_on);

// Whole lots that fit under the upper limit: trunc(upper / last / round_lot), never
// -0.0. Throws std::invalid_argument when round_lot is not a finite positive number
// or the quotient is not finite (for instance a zero price).
double capped_lots(double upper, double last, double round_lot);

// check_subscription followed, for a capped order, by capped_lots.
SubscriptionDecision decide_subscription(const SubscriptionInput& input);

// Commission of one trade: quantity * price * fee_ratio for a buy, 0.0 otherwise.
double commission(bool is_buy, double quantity, double price, double fee_ratio);

}  // namespace fundcore
