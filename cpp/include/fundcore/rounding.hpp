// Decimal rounding of amounts, matching the host language's round(x, ndigits).
#pragma once

namespace fundcore {

// Largest number of decimal places round_half_even accepts.
inline constexpr int kMaxRoundDigits = 22;

// The double nearest to x rounded to `ndigits` decimal places, ties to even on the
// exact binary value of x (so round_half_even(2.675, 2) == 2.67). Non-finite x comes
// back unchanged and the sign of a zero result follows x. Throws
// std::invalid_argument when ndigits is outside 0..kMaxRoundDigits.
double round_half_even(double x, int ndigits);

// The amount charged for buying `quantity` units at `last`: last * quantity, lifted
// by 0.00005 and rounded to 4 places, so that amounts move up to the next 0.0001.
double subscription_amount(double last, double quantity);

}  // namespace fundcore
