// Date-time integers (YYYYMMDDhhmmss) of moments given in nanoseconds since 1970-01-01.
#pragma once

#include <cstdint>
#include <span>

namespace fundcore {

// The value of a missing entry (NaT) of a datetime column.
inline constexpr std::int64_t kNaT = INT64_MIN;

// YYYYMMDDhhmmss of moments in nanoseconds since 1970-01-01, fractions of a second
// dropped (towards the past). Fund dates advance a day or a few at a time, so the
// calendar is worked out once a month, and a midnight within the month in hand is
// found by a subtraction and a division by a constant.
class DateTimeInts {
 public:
  // Any value but kNaT.
  std::uint64_t operator()(std::int64_t ns) {
    // Unsigned arithmetic: a moment far from the month in hand wraps to a large value
    // and takes the general path.
    const std::uint64_t since =
        static_cast<std::uint64_t>(ns) - static_cast<std::uint64_t>(month_first_ns_);
    if (since < month_ns_) {
      const std::uint64_t day = since / kDayNanos;
      if (since == day * kDayNanos) {
        return month_base_ + (day + 1) * 1'000'000;
      }
    }
    return convert(ns);
  }

 private:
  static constexpr std::uint64_t kDayNanos = 86'400'000'000'000;

  // Any moment: works out its month (kept for the next) and its time of day.
  std::uint64_t convert(std::int64_t ns);

  std::int64_t month_first_ = 0;     // day count of the first day of the month in hand
  std::int64_t month_days_ = 0;      // its length; 0 before the first value
  std::uint64_t month_base_ = 0;     // YYYYMM00000000 of it
  std::int64_t month_first_ns_ = 0;  // its first moment in nanoseconds
  std::uint64_t month_ns_ = 0;       // its length in nanoseconds; 0: not in range
};

// YYYYMMDDhhmmss of one moment; any value but kNaT.
std::uint64_t datetime_int(std::int64_t ns);

// The date-time integers of a whole column into `out` (same length). Returns the row
// of the first missing date (kNaT), or nanos.size() when there is none; rows from
// the missing one on are left unwritten.
std::size_t datetime_ints(std::span<const std::int64_t> nanos,
                          std::span<std::uint64_t> out);

}  // namespace fundcore
