// Tests of the trailing metrics: figures worked out by hand, holes, bad values and
// arguments, and the same answers whatever the number of threads.
#include "fundcore/trailing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

namespace {

using fundcore::kMetricCount;
using fundcore::Metric;

// Marks a day with no value, a hole in the series.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Runs one computation and expects no bad value to be reported; the panel has values.size() / days
// rows, and the output holds every metric for every row at every end day.
std::vector<double> run(const std::vector<double>& values, std::size_t days,
                        std::vector<std::int64_t> rows, std::vector<std::int64_t> ends,
                        fundcore::TrailingWindow params, unsigned threads = 1) {
  // Panel takes the values, then the row count, then the day count, stored row by row.
  const fundcore::Panel panel{values, values.size() / days, days};
  std::vector<double> out(ends.size() * kMetricCount * rows.size());
  const auto bad = fundcore::trailing_metrics(panel, rows, ends, params, out, threads);
  EXPECT_FALSE(bad.has_value());
  return out;
}

// Equality under which two NaNs match, for comparing whole outputs.
bool same(double a, double b) {
  return a == b || (std::isnan(a) && std::isnan(b));
}

// Reads the block for the first end day and first row, where metric m sits at index m.
double at(const std::vector<double>& out, Metric m) {
  return out[static_cast<std::size_t>(m)];
}

TEST(Trailing, ReturnsWorkedOutByHand) {
  // 1 -> 1.1 -> 0.99 -> 1.089: returns 0.1, -0.1, 0.1
  const auto out = run({1.0, 1.1, 0.99, 1.089}, 4, {0}, {3}, {3, 3, 252.0});
  // 1.089 / 1 - 1 over the window of 3 returns.
  EXPECT_NEAR(at(out, Metric::TotalReturn), 0.089, 1e-12);
  // Three returns at 252 per year compound 252 / 3 = 84 times.
  EXPECT_NEAR(at(out, Metric::AnnualReturn), std::pow(1.089, 84.0) - 1.0, 1e-9);
  // mean 1/30, sample variance ((2/30)^2 * 2 + (4/30)^2) / 2
  const double std_dev =
      std::sqrt((2 * (0.2 / 3) * (0.2 / 3) + (0.4 / 3) * (0.4 / 3)) / 2);
  EXPECT_NEAR(at(out, Metric::AnnualVolatility), std_dev * std::sqrt(252.0), 1e-12);
  EXPECT_NEAR(at(out, Metric::SharpeRatio), (0.1 / 3) / std_dev * std::sqrt(252.0),
              1e-12);
  // The downside term squares only the -0.1 return but averages it over all three: 0.01 / 3.
  EXPECT_NEAR(at(out, Metric::SortinoRatio),
              (0.1 / 3) * 252.0 / (std::sqrt(0.01 / 3) * std::sqrt(252.0)), 1e-12);
  // Deepest fall from a peak: 1.1 down to 0.99 is -10%.
  EXPECT_NEAR(at(out, Metric::MaxDrawdown), -0.1, 1e-12);
  EXPECT_NEAR(at(out, Metric::CalmarRatio), at(out, Metric::AnnualReturn) / 0.1, 1e-6);
}

TEST(Trailing, AHoleIsOneReturnAcrossIt) {
  // 1, (none), 1.21, 1.331: two returns, 21% across the hole, then 10%
  const auto holed = run({1.0, kNaN, 1.21, 1.331}, 4, {0}, {3}, {3, 2, 252.0});
  // The same figures with the hole removed, so both runs must agree on every metric.
  const auto whole = run({1.0, 1.21, 1.331}, 3, {0}, {2}, {2, 2, 252.0});
  for (std::size_t m = 0; m < kMetricCount; ++m) {
    EXPECT_TRUE(same(holed[m], whole[m])) << "metric " << m;
  }
  // with the whole window asked, one return short: every metric missing
  const auto strict = run({1.0, kNaN, 1.21, 1.331}, 4, {0}, {3}, {3, 3, 252.0});
  for (const double x : strict) {
    EXPECT_TRUE(std::isnan(x));
  }
}

TEST(Trailing, TheWindowEndsOnItsDayAndLooksNoFurther) {
  // window 2 ending on day 2 reads days 0..2, never day 3
  const auto a = run({1.0, 1.1, 1.2, 9.0}, 4, {0}, {2}, {2, 2, 252.0});
  // 1.2 / 1.0 - 1 = 0.2; the 9.0 on day 3 must not leak in.
  EXPECT_NEAR(a[0], 0.2, 1e-12);
  // a window longer than the history starts on day 0
  const auto b = run({1.0, 1.1, 1.2, 9.0}, 4, {0}, {1}, {5, 1, 252.0});
  // Window 5 ending on day 1 covers days 0 and 1 only: 1.1 / 1.0 - 1 = 0.1.
  EXPECT_NEAR(b[0], 0.1, 1e-12);
}

TEST(Trailing, AValueThatIsNoPositiveNumberIsNamed) {
  const std::vector<double> values{1.0, 1.0, 1.0, 1.0, -2.0, 1.0};
  std::vector<double> out(2 * kMetricCount);
  const std::vector<std::int64_t> rows{0, 1};
  const std::vector<std::int64_t> ends{2};
  const auto bad =
      fundcore::trailing_metrics({values, 2, 3}, rows, ends, {2, 1, 252.0}, out, 1);
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->row, 1U);
  EXPECT_EQ(bad->day, 1U);
  EXPECT_EQ(bad->value, -2.0);
}

TEST(Trailing, BadArgumentsAreRefused) {
  const std::vector<double> values{1.0, 1.1};
  std::vector<double> out(kMetricCount);
  const std::vector<std::int64_t> row{0};
  const std::vector<std::int64_t> end{1};
  const std::vector<std::int64_t> far{2};
  const fundcore::Panel panel{values, 1, 2};
  // In turn: end day 2 past two days, row 2 past one row, a zero window, more returns required
  // than the window holds, NaN periods per year, a panel claiming four values over two, and an
  // output too small.
  EXPECT_THROW(fundcore::trailing_metrics(panel, row, far, {1, 1, 252.0}, out),
               std::invalid_argument);
  EXPECT_THROW(fundcore::trailing_metrics(panel, far, end, {1, 1, 252.0}, out),
               std::invalid_argument);
  EXPECT_THROW(fundcore::trailing_metrics(panel, row, end, {0, 0, 252.0}, out),
               std::invalid_argument);
  EXPECT_THROW(fundcore::trailing_metrics(panel, row, end, {1, 2, 252.0}, out),
               std::invalid_argument);
  EXPECT_THROW(fundcore::trailing_metrics(panel, row, end, {1, 1, kNaN}, out),
               std::invalid_argument);
  EXPECT_THROW(fundcore::trailing_metrics({values, 2, 2}, row, end, {1, 1, 252.0}, out),
               std::invalid_argument);
  std::vector<double> small(1);
  EXPECT_THROW(fundcore::trailing_metrics(panel, row, end, {1, 1, 252.0}, small),
               std::invalid_argument);
}

// A large panel run with one and with eight threads must give bit-identical figures, NaNs
// included.
TEST(Trailing, ThreadsGiveTheSameFigures) {
  const std::size_t funds = 2000;
  const std::size_t days = 800;
  std::vector<double> values(funds * days);
  double x = 0.5;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Deterministic pseudo-random values in [1, 2), with a hole at every index where i % 97 == 5.
    x = std::fmod(x * 9301.0 + 0.49297, 1.0);
    values[i] = (i % 97 == 5) ? kNaN : 1.0 + x;
  }
  std::vector<std::int64_t> rows(funds);
  for (std::size_t r = 0; r < funds; ++r) {
    // Rows are asked in reverse order to check each result lands in its requested slot.
    rows[r] = static_cast<std::int64_t>(funds - 1 - r);
  }
  const std::vector<std::int64_t> ends{100, 500, 799};
  const fundcore::TrailingWindow params{250, 200, 244.0};
  const auto one = run(values, days, rows, ends, params, 1);
  const auto many = run(values, days, rows, ends, params, 8);
  ASSERT_EQ(one.size(), many.size());
  for (std::size_t i = 0; i < one.size(); ++i) {
    EXPECT_TRUE(same(one[i], many[i]));
  }
}

}  // namespace
