/*
 * Checks fundcore's round_half_even and subscription_amount against fixed expectations, using
 * gtest value-parameterized suites plus a few standalone edge tests. Every comparison goes through
 * SameBits, so a result must match the expected double bit for bit, including the sign of zero.
 * The rounding cases cover binary values just off a decimal tie, exact ties, signed zeros,
 * denormals, the largest finite double and infinities. Separate tests pin the accepted digit range
 * and NaN handling.
 */
#include "fundcore/rounding.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace {

using fundcore::round_half_even;
using fundcore::subscription_amount;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMax = std::numeric_limits<double>::max();
// denorm_min is the smallest positive subnormal, far below 1e-22, so rounding it to 22 digits must
// give a zero that keeps its sign.
constexpr double kTiny = std::numeric_limits<double>::denorm_min();

// Bit equality, so that 0.0 and -0.0 differ.
::testing::AssertionResult SameBits(double actual, double expected) {
  // Comparing 64-bit patterns also lets a NaN match an identical NaN, which operator== never
  // reports as equal.
  if (std::bit_cast<std::uint64_t>(actual) == std::bit_cast<std::uint64_t>(expected)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "got " << actual << ", expected " << expected;
}

struct RoundCase {
  double x;
  int ndigits;
  double expected;
};

class RoundHalfEven : public ::testing::TestWithParam<RoundCase> {};

// Streams x and ndigits on failure so the failing instantiated case can be identified.
TEST_P(RoundHalfEven, MatchesDecimalRounding) {
  const RoundCase& c = GetParam();
  EXPECT_TRUE(SameBits(round_half_even(c.x, c.ndigits), c.expected))
      << "x=" << c.x << " ndigits=" << c.ndigits;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RoundHalfEven,
    ::testing::Values(RoundCase{2.675, 2, 2.67},  // binary value lies below the tie
                      RoundCase{0.125, 2, 0.12},  // exact tie goes to the even digit
                      RoundCase{0.375, 2, 0.38},  // exact tie goes to the even digit
                      RoundCase{2.5, 0, 2.0}, RoundCase{3.5, 0, 4.0},
                      RoundCase{-2.5, 0, -2.0}, RoundCase{0.5, 0, 0.0},
                      RoundCase{-0.5, 0, -0.0},  // sign of zero kept
                      RoundCase{-0.00001, 4, -0.0}, RoundCase{0.00001, 4, 0.0},
                      RoundCase{-0.0, 4, -0.0},
                      RoundCase{0.00005, 4, 0.0001},  // binary value lies above the tie
                      RoundCase{123456.78915, 4, 123456.7891},
                      RoundCase{1e300, 4, 1e300}, RoundCase{-1e300, 22, -1e300},
                      RoundCase{kMax, 22, kMax}, RoundCase{-kMax, 0, -kMax},
                      RoundCase{kTiny, 22, 0.0},
                      RoundCase{-kTiny, 22, -0.0},  // denormals
                      RoundCase{5e-23, 22, 1e-22}, RoundCase{-1.5e-22, 22, -1e-22},
                      RoundCase{kInf, 4, kInf}, RoundCase{-kInf, 0, -kInf}));

TEST(RoundHalfEvenEdges, NaNComesBackUnchanged) {
  // Built from a fixed bit pattern so SameBits can check that this exact NaN comes back, not some
  // other NaN.
  const double nan = std::bit_cast<double>(std::uint64_t{0xfff8000000000123});
  EXPECT_TRUE(SameBits(round_half_even(nan, 4), nan));
}

// Together these bound ndigits to 0 through 22 inclusive: values just outside throw
// std::invalid_argument, while 22 with kMax must not throw.
TEST(RoundHalfEvenEdges, RejectsDigitsOutsideRange) {
  EXPECT_THROW(round_half_even(1.0, -1), std::invalid_argument);
  EXPECT_THROW(round_half_even(1.0, 23), std::invalid_argument);
  EXPECT_NO_THROW(round_half_even(1.0, 0));
  EXPECT_NO_THROW(round_half_even(kMax, 22));
}

struct AmountCase {
  double last;
  double quantity;
  double expected;
};

class SubscriptionAmount : public ::testing::TestWithParam<AmountCase> {};

TEST_P(SubscriptionAmount, MovesUpToTheNextTenThousandth) {
  const AmountCase& c = GetParam();
  EXPECT_TRUE(SameBits(subscription_amount(c.last, c.quantity), c.expected))
      << "last=" << c.last << " quantity=" << c.quantity;
}

// The last case expects infinity rather than an exception for inputs at the scale of 1e300 and
// 1e10.
INSTANTIATE_TEST_SUITE_P(
    Cases, SubscriptionAmount,
    ::testing::Values(AmountCase{1.25, 10000.0, 12500.0001},
                      AmountCase{1.0, 50.0, 50.0001},
                      AmountCase{1.0, 10000.0, 10000.0001},
                      AmountCase{1000.0, 1.0, 1000.0},  // on the grid already
                      AmountCase{987.6, 1.0, 987.6001}, AmountCase{150.0, 1.0, 150.0},
                      AmountCase{0.0, 0.0, 0.0001}, AmountCase{-0.0001, 1.0, -0.0001},
                      AmountCase{1e300, 1e10, kInf}));

TEST(SubscriptionAmountEdges, NaNStaysNaN) {
  EXPECT_TRUE(std::isnan(subscription_amount(std::nan(""), 1.0)));
  // An infinite last with zero quantity must also give NaN, matching IEEE infinity times zero.
  EXPECT_TRUE(std::isnan(subscription_amount(kInf, 0.0)));
}

}  // namespace
