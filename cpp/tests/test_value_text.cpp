// Tests of the text form of numbers in error messages.
#include "fundcore/value_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>

namespace {

// Pairs each double with its expected message text.
class ValueText : public ::testing::TestWithParam<std::pair<double, std::string>> {};

TEST_P(ValueText, PrintsLikeTheHostLanguage) {
  EXPECT_EQ(fundcore::value_text(GetParam().first), GetParam().second);
}

// Integral values keep a trailing ".0"; exponent form starts at 1e16 and below 1e-4, with at least
// two exponent digits; the sign of -0.0 is kept; infinities and NaN print in lower case.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValueText,
    ::testing::Values(std::pair{12500.0001, "12500.0001"},
                      std::pair{10000.0, "10000.0"}, std::pair{-0.0, "-0.0"},
                      std::pair{0.0, "0.0"}, std::pair{0.0001, "0.0001"},
                      std::pair{0.00001, "1e-05"}, std::pair{1.5e-7, "1.5e-07"},
                      std::pair{1e15, "1000000000000000.0"}, std::pair{1e16, "1e+16"},
                      std::pair{-2.5e300, "-2.5e+300"}, std::pair{5e-324, "5e-324"},
                      std::pair{0.1, "0.1"}, std::pair{123.456, "123.456"},
                      std::pair{std::numeric_limits<double>::infinity(), "inf"},
                      std::pair{-std::numeric_limits<double>::infinity(), "-inf"},
                      std::pair{std::nan(""), "nan"}));

}  // namespace
