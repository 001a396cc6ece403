// Trailing metrics: each (window end, fund) pair is one task over at most window + 1
// values; tasks are split into contiguous runs, one per thread.
#include "fundcore/trailing.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace fundcore {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Values read by one thread at the least, so that a thread pays for its start.
constexpr std::size_t kValuesPerThread = 200'000;

struct Task {
  const Panel& panel;
  std::span<const std::int64_t> rows;
  std::span<const std::int64_t> ends;
  const TrailingWindow& params;
  std::span<double> out;
};

// What one pass over a fund's returns gathers, return after return.
// The drawdown under one peak is deepest at the lowest value before the next peak, and
// (value - peak) / peak rounds monotonically in value: one division per peak, not per
// day.
struct Pass {
  double sum = 0.0;
  double growth = 1.0;
  double down = 0.0;
  double peak = 100.0;
  double trough = 100.0;
  double drawdown = 0.0;

  void add(double x) {
    sum += x;
    growth *= 1.0 + x;
    // min(x, 0) without a branch (a compare on the sign of a return mispredicts half
    // the time); exact: x - |x| is 2x or 0
    const double below = 0.5 * (x - std::fabs(x));
    down += below * below;
    const double value = 100.0 * growth;
    if (value > peak) {
      drawdown = std::min(drawdown, (trough - peak) / peak);
      peak = value;
      trough = value;
    }
    trough = std::min(trough, value);
  }
};

// The metrics of one fund's returns r (n of them, gathered by `pass`) into out, stride
// apart.
void metrics_of(std::span<const double> r, const Pass& pass,
                const TrailingWindow& params, double* out, std::size_t stride) {
  const std::size_t n = r.size();
  double* const slot[kMetricCount] = {out,
                                      out + stride,
                                      out + 2 * stride,
                                      out + 3 * stride,
                                      out + 4 * stride,
                                      out + 5 * stride,
                                      out + 6 * stride};
  if (n == 0 || n < params.min_periods) {
    for (double* s : slot) {
      *s = kNaN;
    }
    return;
  }
  const double ppy = params.periods_per_year;
  const double growth = pass.growth;
  const double drawdown =
      std::min(pass.drawdown, (pass.trough - pass.peak) / pass.peak);
  const auto count = static_cast<double>(n);
  const double mean = pass.sum / count;
  const double annual = std::pow(growth, 1.0 / (count / ppy)) - 1.0;
  *slot[static_cast<int>(Metric::TotalReturn)] = growth - 1.0;
  *slot[static_cast<int>(Metric::AnnualReturn)] = annual;
  *slot[static_cast<int>(Metric::MaxDrawdown)] = drawdown;
  double calmar = kNaN;
  if (drawdown < 0.0) {
    calmar = annual / std::fabs(drawdown);
    if (std::isinf(calmar)) {
      calmar = kNaN;
    }
  }
  *slot[static_cast<int>(Metric::CalmarRatio)] = calmar;
  if (n < 2) {
    *slot[static_cast<int>(Metric::AnnualVolatility)] = kNaN;
    *slot[static_cast<int>(Metric::SharpeRatio)] = kNaN;
    *slot[static_cast<int>(Metric::SortinoRatio)] = kNaN;
    return;
  }
  double squares = 0.0;
  for (const double x : r) {
    const double d = x - mean;
    squares += d * d;
  }
  const double std_dev = std::sqrt(squares / (count - 1.0));
  const double root = std::sqrt(ppy);
  *slot[static_cast<int>(Metric::AnnualVolatility)] = std_dev * std::pow(ppy, 0.5);
  *slot[static_cast<int>(Metric::SharpeRatio)] = mean / std_dev * root;
  *slot[static_cast<int>(Metric::SortinoRatio)] =
      mean * ppy / (std::sqrt(pass.down / count) * root);
}

// Tasks [first, last) in (end, row) order; the index of the first bad one, or last.
// `returns` holds at least window values.
std::size_t run_tasks(const Task& task, std::size_t first, std::size_t last,
                      std::span<double> returns, BadValue& bad) {
  const std::size_t nrows = task.rows.size();
  const std::size_t window = task.params.window;
  for (std::size_t t = first; t < last; ++t) {
    const std::size_t end_at = t / nrows;
    const std::size_t row_at = t % nrows;
    const auto end = static_cast<std::size_t>(task.ends[end_at]);
    const auto row = static_cast<std::size_t>(task.rows[row_at]);
    const std::size_t lo = end >= window ? end - window : 0;
    const double* values = task.panel.values.data() + row * task.panel.days;
    // the returns, gathered as they are worked out (the division overlaps the sums)
    std::size_t n = 0;
    double previous = kNaN;
    Pass pass;
    for (std::size_t d = lo; d <= end; ++d) {
      const double x = values[d];
      if (std::isnan(x)) {
        continue;
      }
      if (!(x > 0.0 && std::isfinite(x))) {
        bad = BadValue{row, d, x};
        return t;
      }
      if (!std::isnan(previous)) {
        const double r = x / previous - 1.0;
        returns[n++] = r;
        pass.add(r);
      }
      previous = x;
    }
    metrics_of({returns.data(), n}, pass, task.params,
               task.out.data() + end_at * kMetricCount * nrows + row_at, nrows);
  }
  return last;
}

std::size_t checked_index(std::int64_t value, std::size_t size, const char* what) {
  if (value < 0 || static_cast<std::uint64_t>(value) >= size) {
    throw std::invalid_argument(std::string(what) + " " + std::to_string(value) +
                                " is out of range [0, " + std::to_string(size) + ")");
  }
  return static_cast<std::size_t>(value);
}

}  // namespace

std::optional<BadValue> trailing_metrics(const Panel& panel,
                                         std::span<const std::int64_t> rows,
                                         std::span<const std::int64_t> ends,
                                         const TrailingWindow& params,
                                         std::span<double> out, unsigned threads) {
  if (panel.values.size() != panel.rows * panel.days) {
    throw std::invalid_argument(
        "the panel holds " + std::to_string(panel.values.size()) + " values, not " +
        std::to_string(panel.rows) + " x " + std::to_string(panel.days));
  }
  if (params.window < 1) {
    throw std::invalid_argument("window must be at least 1 day");
  }
  if (params.min_periods < 1 || params.min_periods > params.window) {
    throw std::invalid_argument("min_periods must be between 1 and the window (" +
                                std::to_string(params.window) + "), got " +
                                std::to_string(params.min_periods));
  }
  if (!(params.periods_per_year > 0.0 && std::isfinite(params.periods_per_year))) {
    throw std::invalid_argument("periods_per_year must be a positive number");
  }
  if (out.size() != ends.size() * kMetricCount * rows.size()) {
    throw std::invalid_argument("the output holds " + std::to_string(out.size()) +
                                " values, not " + std::to_string(ends.size()) + " x " +
                                std::to_string(kMetricCount) + " x " +
                                std::to_string(rows.size()));
  }
  for (const std::int64_t r : rows) {
    checked_index(r, panel.rows, "row");
  }
  for (const std::int64_t e : ends) {
    checked_index(e, panel.days, "window end");
  }
  const std::size_t tasks = rows.size() * ends.size();
  if (tasks == 0) {
    return std::nullopt;
  }
  const Task task{panel, rows, ends, params, out};
  const std::size_t work = tasks * (params.window + 1);
  std::size_t parts = threads != 0 ? threads : std::thread::hardware_concurrency();
  parts = std::clamp<std::size_t>(std::min(parts, work / kValuesPerThread), 1,
                                  std::min<std::size_t>(tasks, 64));
  std::vector<BadValue> bad(parts);
  std::vector<std::size_t> stop(parts);
  // every allocation before the threads start: a thread throws nothing
  std::vector<double> buffers(parts * params.window);
  const auto part = [&](std::size_t k) {
    const std::size_t first = tasks * k / parts;
    const std::size_t last = tasks * (k + 1) / parts;
    const std::span<double> returns(buffers.data() + k * params.window, params.window);
    stop[k] = run_tasks(task, first, last, returns, bad[k]);
    if (stop[k] == last) {
      stop[k] = tasks;  // no bad value in this part
    }
  };
  if (parts == 1) {
    part(0);
  } else {
    std::vector<std::thread> pool;
    pool.reserve(parts - 1);
    std::size_t started = 1;
    try {
      for (; started < parts; ++started) {
        pool.emplace_back(part, started);
      }
    } catch (const std::system_error&) {
      // no more threads to be had: the parts not started run here
    }
    for (std::size_t k = started; k < parts; ++k) {
      part(k);
    }
    part(0);
    for (auto& thread : pool) {
      thread.join();
    }
  }
  const auto first_bad = std::min_element(stop.begin(), stop.end());
  if (*first_bad < tasks) {
    return bad[static_cast<std::size_t>(first_bad - stop.begin())];
  }
  return std::nullopt;
}

}  // namespace fundcore
