// Date-time integers (YYYYMMDDhhmmss) of moments given in nanoseconds since 1970-01-01.
#pragma once

#include <cstdint>
#include <span>

namespace fundcore {

// The value of a missing entry (NaT) of a datetime column.
inline constexpr std::int64_t kNaT = INT64_MIN;

// YYYYMMDDhhmmss of one moment; any value but kNaT.
std::uint64_t datetime_int(std::int64_t ns);

// The date-time integers of a whole column into `out` (same length), fractions of a
// second dropped (towards the past). Returns the row of the first missing date (kNaT),
// or nanos.size() when there is none; rows from the missing one on are left
// unwritten. Fund dates advance a day or a few at a time, so the calendar is worked out
// once a month, and a midnight within the month in hand is found by a subtraction and
// a division by a constant.
std::size_t datetime_ints(std::span<const std::int64_t> nanos,
                          std::span<std::uint64_t> out);

}  // namespace fundcore
