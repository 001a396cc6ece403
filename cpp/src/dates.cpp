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

// The month in hand while a column is converted.
struct Month {
  std::int64_t first_day = 0;  // day count of its first day
  std::int64_t days = 0;       // its length; 0 before the first value
  std::uint64_t base = 0;      // YYYYMM00000000 of it
  std::int64_t first_ns = 0;   // its first moment in nanoseconds
  std::uint64_t span_ns = 0;   // its length in nanoseconds; 0: beyond what ns hold
};

constexpr std::uint64_t kDayNanos = static_cast<std::uint64_t>(kNanosPerDay);
constexpr double kPerDay = 1.0 / static_cast<double>(kNanosPerDay);

Month month_of(std::int64_t day) {
  const CivilDate date = civil_from_days(day);
  Month month;
  month.first_day = day - (date.day - 1);
  month.days = days_in_month(date.year, date.month);
  month.base =
      static_cast<std::uint64_t>((date.year * 100 + date.month) * 100 * 1'000'000);
  std::int64_t first_ns = 0;
  if (!__builtin_mul_overflow(month.first_day, kNanosPerDay, &first_ns)) {
    month.first_ns = first_ns;
    month.span_ns = static_cast<std::uint64_t>(month.days) * kDayNanos;
  }
  return month;
}

// The month after `month`, from its year and month (no calendar arithmetic).
Month next_month(const Month& month) {
  std::int64_t year = static_cast<std::int64_t>(month.base / 10'000'000'000);
  std::int64_t number = static_cast<std::int64_t>(month.base / 100'000'000 % 100) + 1;
  if (number == 13) {
    number = 1;
    ++year;
  }
  Month next;
  next.first_day = month.first_day + month.days;
  next.days = days_in_month(year, number);
  next.base = static_cast<std::uint64_t>((year * 100 + number) * 100 * 1'000'000);
  std::int64_t first_ns = 0;
  if (!__builtin_mul_overflow(next.first_day, kNanosPerDay, &first_ns)) {
    next.first_ns = first_ns;
    next.span_ns = static_cast<std::uint64_t>(next.days) * kDayNanos;
  }
  return next;
}

// Days of the shortest month: a step of fewer days past a month's end lands in the
// next.
constexpr std::int64_t kShortestMonth = 28;

}  // namespace

std::size_t datetime_ints(std::span<const std::int64_t> nanos,
                          std::span<std::uint64_t> out) {
  Month month;  // a local whose address is never taken: kept in registers
  const std::size_t n = nanos.size() < out.size() ? nanos.size() : out.size();
  for (std::size_t row = 0; row < n; ++row) {
    const std::int64_t ns = nanos[row];
    if (ns == kNaT) {
      return row;
    }
    // Unsigned arithmetic: a moment far from the month in hand wraps to a large value.
    const std::uint64_t since =
        static_cast<std::uint64_t>(ns) - static_cast<std::uint64_t>(month.first_ns);
    if (since < month.span_ns) {
      // A month's nanoseconds are below 2^53, exact in a double: the nearest whole day
      // by a multiplication, confirmed by one (cheaper than a 64-bit division).
      const auto within = static_cast<std::int64_t>(since);  // below 2^53: exact
      const auto day =
          static_cast<std::int64_t>(static_cast<double>(within) * kPerDay + 0.5);
      if (within == day * kNanosPerDay) {  // a midnight of the month in hand
        out[row] = month.base + static_cast<std::uint64_t>(day + 1) * 1'000'000;
        continue;
      }
    }
    std::int64_t days = ns / kNanosPerDay;
    std::int64_t nanos_of_day = ns % kNanosPerDay;
    if (nanos_of_day < 0) {
      nanos_of_day += kNanosPerDay;
      --days;
    }
    if (static_cast<std::uint64_t>(days - month.first_day) >=
        static_cast<std::uint64_t>(month.days)) {
      const std::int64_t past = days - month.first_day - month.days;
      month = month.days != 0 && past >= 0 && past < kShortestMonth
                  ? next_month(month)  // the usual step: into the next month
                  : month_of(days);
    }
    std::uint64_t value =
        month.base + static_cast<std::uint64_t>(days - month.first_day + 1) * 1'000'000;
    if (nanos_of_day != 0) {
      const std::int64_t second = nanos_of_day / kNanosPerSecond;
      value += static_cast<std::uint64_t>(second / 3600 * 10'000 +
                                          second / 60 % 60 * 100 + second % 60);
    }
    out[row] = value;
  }
  return nanos.size();
}

std::uint64_t datetime_int(std::int64_t ns) {
  std::uint64_t value = 0;
  datetime_ints({&ns, 1}, {&value, 1});
  return value;
}

}  // namespace fundcore
