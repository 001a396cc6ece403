// Text form of numbers in error messages.
#pragma once

#include <string>

namespace fundcore {

// The shortest text that reads back to x, laid out as the host language prints a
// float: "12500.0001", "10000.0", "1e-05", "1e+16", "-0.0", "nan", "inf".
std::string value_text(double x);

}  // namespace fundcore
