// Date-time integers (YYYYMMDDhhmmss) from nanoseconds since 1970-01-01, by civil-date
// arithmetic.
#include "fundcore/dates.hpp"

#include <cstddef>
#include <cstdint>

namespace fundcore {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kNanosPerDay = 86'400 * kNanosPerSecond;

struct CivilDate {
  std::int64_t year;
  std::int64_t month;  // 1..12
  std::int64_t day;    // 1..31
};

// The civil date of a count of days since 1970-01-01 (Howard Hinnant's
// civil_from_days): days are counted in 400-year eras from 0000-03-01, so that a leap
// day ends a year.
CivilDate civil_from_days(std::int64_t days) {
  const std::int64_t z = days + 719'468;
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const std::int64_t day_of_era = z - era * 146'097;
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36'524 - day_of_era / 146'096) /
      365;
  const std::int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t month_from_march = (5 * day_of_year + 2) / 153;
  const std::int64_t day = day_of_year - (153 * month_from_march + 2) / 5 + 1;
  const std::int64_t month =
      month_from_march < 10 ? month_from_march + 3 : month_from_march - 9;
  return {year_of_era + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

std::int64_t days_in_month(std::int64_t year, std::int64_t month) {
  if (month == 2) {
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    return leap ? 29 : 28;
  }
  return month == 4 || month == 6 || month == 9 || month == 11 ? 30 : 31;
}

}  // namespace

std::uint64_t DateTimeInts::convert(std::int64_t ns) {
  std::int64_t days = ns / kNanosPerDay;
  std::int64_t nanos_of_day = ns % kNanosPerDay;
  if (nanos_of_day < 0) {
    nanos_of_day += kNanosPerDay;
    --days;
  }
  if (static_cast<std::uint64_t>(days - month_first_) >=
      static_cast<std::uint64_t>(month_days_)) {
    const CivilDate date = civil_from_days(days);
    month_first_ = days - (date.day - 1);
    month_days_ = days_in_month(date.year, date.month);
    month_base_ =
        static_cast<std::uint64_t>((date.year * 100 + date.month) * 100 * 1'000'000);
    // The month's span in nanoseconds, for the quick path; left out (0) when its first
    // moment is beyond what nanoseconds since 1970 hold.
    std::int64_t first_ns = 0;
    month_ns_ = __builtin_mul_overflow(month_first_, kNanosPerDay, &first_ns)
                    ? 0
                    : static_cast<std::uint64_t>(month_days_) * kDayNanos;
    month_first_ns_ = first_ns;
  }
  std::uint64_t value =
      month_base_ + static_cast<std::uint64_t>(days - month_first_ + 1) * 1'000'000;
  if (nanos_of_day != 0) {
    const std::int64_t second = nanos_of_day / kNanosPerSecond;
    value += static_cast<std::uint64_t>(second / 3600 * 10'000 + second / 60 % 60 * 100 +
                                        second % 60);
  }
  return value;
}

std::uint64_t datetime_int(std::int64_t ns) {
  return DateTimeInts{}(ns);
}

std::size_t datetime_ints(std::span<const std::int64_t> nanos,
                          std::span<std::uint64_t> out) {
  DateTimeInts convert;
  const std::size_t n = nanos.size() < out.size() ? nanos.size() : out.size();
  for (std::size_t row = 0; row < n; ++row) {
    if (nanos[row] == kNaT) {
      return row;
    }
    out[row] = convert(nanos[row]);
  }
  return nanos.size();
}

}  // namespace fundcore
