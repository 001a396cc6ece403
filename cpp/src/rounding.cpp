#include "fundcore/rounding.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string>
#include <system_error>

namespace fundcore {

namespace {

// Fixed notation of the largest double with the most decimals: sign, 309 integer
// digits, point and kMaxRoundDigits decimals, with room to spare.
constexpr std::size_t kFixedBufferSize = 1 + 309 + 1 + kMaxRoundDigits + 32;

}  // namespace

double round_half_even(double x, int ndigits) {
  if (ndigits < 0 || ndigits > kMaxRoundDigits) {
    throw std::invalid_argument("round_half_even: ndigits must be in 0.." +
                                std::to_string(kMaxRoundDigits) + ", got " +
                                std::to_string(ndigits));
  }
  if (!std::isfinite(x)) {
    return x;
  }
  // to_chars with a precision is correctly rounded (ties to even on the exact binary
  // value) and from_chars reads back the nearest double, signs of zeros included.
  std::array<char, kFixedBufferSize> buf{};
  const auto written = std::to_chars(buf.data(), buf.data() + buf.size(), x,
                                     std::chars_format::fixed, ndigits);
  if (written.ec != std::errc{}) {
    throw std::invalid_argument("round_half_even: cannot format the value");
  }
  double result = 0.0;
  const auto read = std::from_chars(buf.data(), written.ptr, result);
  if (read.ec != std::errc{} || read.ptr != written.ptr) {
    throw std::invalid_argument("round_half_even: cannot read back the rounded value");
  }
  return result;
}

double subscription_amount(double last, double quantity) {
  const double product = last * quantity;
  const double lifted = product + 0.00005;
  return round_half_even(lifted, 4);
}

}  // namespace fundcore
