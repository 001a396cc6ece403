/*
 * Decides how a subscription (buy) or redemption order is treated under amount limits, and what it
 * costs. check_subscription validates a buy's quantity and price and compares the total from
 * subscription_amount with the optional upper and lower limits, giving Fill, Cap or Reject; sells
 * always fill. decide_subscription runs that check and, only for Cap, adds the whole number of
 * round lots the upper limit buys. commission is independent of the other functions.
 */
#include "fundcore/subscription.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "fundcore/rounding.hpp"
#include "fundcore/value_text.hpp"

namespace fundcore {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

SubscriptionCheck check_subscription(bool is_buy, double quantity, double last,
                                     double upper, double lower, bool limit_on) {
  // With limits off nothing is validated and no cost is worked out; the NaN total marks that.
  if (!limit_on) {
    return {Outcome::Fill, kNaN};
  }
  if (is_buy) {
    // Only buys are validated, so a sell's NaN quantity or price reaches subscription_amount as
    // given.
    if (std::isnan(quantity) || quantity < 0.0) {
      throw std::invalid_argument(
          "subscription quantity must be a non-negative number, got " +
          value_text(quantity));
    }
    if (std::isnan(last)) {
      throw std::invalid_argument("subscription price is NaN (quantity " +
                                  value_text(quantity) + ")");
    }
  }
  const double total_cost = subscription_amount(last, quantity);
  if (!is_buy) {
    return {Outcome::Fill, total_cost};
  }
  // A NaN limit leaves that side unbounded; upper is tested first, so Cap wins when both would
  // apply. Example: total 1000, upper 800 gives Cap.
  if (!std::isnan(upper) && upper < total_cost) {
    return {Outcome::Cap, total_cost};
  }
  // Example: total 1000, lower 1200, upper NaN gives Reject.
  if (!std::isnan(lower) && lower > total_cost) {
    return {Outcome::Reject, total_cost};
  }
  return {Outcome::Fill, total_cost};
}

double capped_lots(double upper, double last, double round_lot) {
  if (!std::isfinite(round_lot) || round_lot <= 0.0) {
    throw std::invalid_argument("round_lot must be a finite positive number, got " +
                                value_text(round_lot));
  }
  // Example: upper 10000, last 3, round_lot 100 gives 33.33, truncated to 33 lots; a zero last
  // gives infinity and throws.
  const double lots = upper / last / round_lot;
  if (!std::isfinite(lots)) {
    throw std::invalid_argument("capped lots are not finite: upper limit " +
                                value_text(upper) + " / last " + value_text(last) +
                                " / round_lot " + value_text(round_lot));
  }
  // Adding +0.0 turns a truncated -0.0 into 0.0, as an integer part would be.
  return std::trunc(lots) + 0.0;
}

SubscriptionDecision decide_subscription(const SubscriptionInput& input) {
  const SubscriptionCheck check =
      check_subscription(input.is_buy, input.quantity, input.last, input.upper_limit,
                         input.lower_limit, input.limit_on);
  double lots = kNaN;
  // Lots stay NaN for Fill and Reject.
  if (check.outcome == Outcome::Cap) {
    lots = capped_lots(input.upper_limit, input.last, input.round_lot);
  }
  return {check.outcome, check.total_cost, lots};
}

double commission(bool is_buy, double quantity, double price, double fee_ratio) {
  // Sells are charged nothing here.
  if (!is_buy) {
    return 0.0;
  }
  return quantity * price * fee_ratio;
}

}  // namespace fundcore
