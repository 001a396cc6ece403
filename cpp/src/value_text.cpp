// Text form of numbers in error messages.
#include "fundcore/value_text.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <string>
#include <string_view>

namespace fundcore {

// NaN and the infinities come back as words; any other value is split into its sign, its digit
// string and its decimal exponent, then laid out in fixed or scientific form. Example: -1.0 gives
// "-1e+00", so the digits are "1", point is 1, and the output is "-1.0".
std::string value_text(double x) {
  if (std::isnan(x)) {
    return "nan";
  }
  if (std::isinf(x)) {
    return x > 0 ? "inf" : "-inf";
  }
  // Shortest round-trip digits in scientific form, e.g. "-1.25e+04".
  std::array<char, 64> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), x,
                                 std::chars_format::scientific);
  std::string_view sci(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  // The digits are the mantissa with its point removed, for example "25" from "2.5e+00".
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (const char c : sci.substr(0, e_pos)) {
    if (c != '.') {
      digits += c;
    }
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  const bool exp_negative = exp_text.front() == '-';
  exp_text.remove_prefix(1);  // the sign is always written
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  if (exp_negative) {
    exponent = -exponent;
  }

  // Fixed notation for 1e-4 <= |x| < 1e16, as the host language does.
  const int point = exponent + 1;  // digits before the decimal point
  const auto ndigits = static_cast<int>(digits.size());
  if (point > -4 && point <= 16) {
    // Example: 0.001 is "1e-03", so point is -2 and the output is "0.001". Point -4 (1e-05) falls
    // through to scientific form.
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-point), '0');
      out += digits;
    } else if (point >= ndigits) {
      out += digits;
      out.append(static_cast<std::size_t>(point - ndigits), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(point));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(point));
    }
    return out;
  }
  // Example: 2^64 gives "1.8446744073709552e+19", since point 20 is past 16.
  out += digits.front();
  if (ndigits > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += exponent < 0 ? "e-" : "e+";
  const int magnitude = exponent < 0 ? -exponent : exponent;
  // Exponents below 10 get two digits, as in "1e-05".
  if (magnitude < 10) {
    out += '0';
  }
  out += std::to_string(magnitude);
  return out;
}

}  // namespace fundcore
