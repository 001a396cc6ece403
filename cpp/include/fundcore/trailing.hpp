// Trailing metrics of many funds' value series: return, volatility, Sharpe and Sortino
// ratios, drawdown and Calmar ratio over a window of trading days, as of given days.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace fundcore {

// The metrics, in the order they are written for each window end.
enum class Metric : int {
  TotalReturn = 0,
  AnnualReturn,
  AnnualVolatility,
  SharpeRatio,
  SortinoRatio,
  MaxDrawdown,
  CalmarRatio,
};
inline constexpr std::size_t kMetricCount = 7;

// Values of funds (rows) over trading days (columns), row-major; NaN where a fund
// published nothing that day.
struct Panel {
  std::span<const double> values;
  std::size_t rows = 0;
  std::size_t days = 0;
};

struct TrailingWindow {
  std::size_t window = 250;       // returns per window: the values of window + 1 days
  std::size_t min_periods = 250;  // fewer returns than this give NaN metrics
  double periods_per_year = 252.0;
};

// A value that is neither missing (NaN) nor a positive finite number.
struct BadValue {
  std::size_t row = 0;
  std::size_t day = 0;
  double value = 0.0;
};

// For each day e of `ends` and each row of `rows`, the metrics over the returns of the
// row's values on days [e - window, e] (from day 0 when e < window). A return is the
// change from one published value to the next published one: a day without a value
// has no return, and the change across it is one return, on the day the values resume.
// Written to out[(end * kMetricCount + metric) * rows.size() + row]; the definitions
// are those of the usual daily-returns statistics (sample standard deviation, drawdown
// as a negative fraction of the running peak, returns compounded to the annual rate).
//
// Throws std::invalid_argument for rows or ends out of range, a window of 0,
// min_periods outside [1, window], a non-positive or non-finite periods_per_year, or
// buffers of the wrong size. Returns the first bad value met (by window end, then row)
// when there is one; `out` then holds no meaning. Uses up to `threads` threads (0: as
// many as the machine has) when the work is large enough.
std::optional<BadValue> trailing_metrics(const Panel& panel,
                                         std::span<const std::int64_t> rows,
                                         std::span<const std::int64_t> ends,
                                         const TrailingWindow& params,
                                         std::span<double> out, unsigned threads = 0);

}  // namespace fundcore
