// quorvex_mod_fund._core: converts Python arguments for the fundcore library.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include "fundcore/bar_engine.hpp"
#include "fundcore/rounding.hpp"
#include "fundcore/subscription.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

template <class T>
using Column = nb::ndarray<const T, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using RecordBytes =
    nb::ndarray<std::uint8_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
// (type, kind, offset, source, source2, constant)
using FieldTuple = std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                              std::int64_t, double>;

template <class T>
std::vector<std::span<const T>> spans_of(const std::vector<Column<T>>& arrays) {
  std::vector<std::span<const T>> spans;
  spans.reserve(arrays.size());
  for (const auto& a : arrays) {
    spans.emplace_back(a.data(), a.shape(0));
  }
  return spans;
}

std::size_t non_negative(std::int64_t value, const char* name) {
  if (value < 0) {
    throw std::invalid_argument(std::string(name) + " must not be negative, got " +
                                std::to_string(value));
  }
  return static_cast<std::size_t>(value);
}

void register_rounding(nb::module_& m) {
  m.def("round_half_even", &fundcore::round_half_even, "x"_a, "ndigits"_a,
        "x rounded to ndigits (0..22) decimal places, ties to even, as round(x, "
        "ndigits).");
  m.def("subscription_amount", &fundcore::subscription_amount, "last"_a, "quantity"_a,
        "round(last * quantity + 0.00005, 4): the amount of a subscription.");
}

void register_subscription(nb::module_& m) {
  m.attr("OUTCOME_FILL") = static_cast<int>(fundcore::Outcome::Fill);
  m.attr("OUTCOME_CAP") = static_cast<int>(fundcore::Outcome::Cap);
  m.attr("OUTCOME_REJECT") = static_cast<int>(fundcore::Outcome::Reject);

  m.def(
      "check_subscription",
      [](bool is_buy, double quantity, double last, double upper, double lower,
         bool limit_on) {
        const auto check = fundcore::check_subscription(is_buy, quantity, last, upper,
                                                        lower, limit_on);
        return std::make_tuple(static_cast<int>(check.outcome), check.total_cost);
      },
      "is_buy"_a, "quantity"_a, "last"_a, "upper"_a, "lower"_a, "limit_on"_a,
      "(outcome, total_cost) of an order, without the trading lot.");
  m.def("capped_lots", &fundcore::capped_lots, "upper"_a, "last"_a, "round_lot"_a,
        "Whole lots under the upper limit: trunc(upper / last / round_lot).");
  m.def(
      "decide_subscription",
      [](bool is_buy, double quantity, double last, double upper, double lower,
         double round_lot, bool limit_on) {
        const auto d = fundcore::decide_subscription(
            {is_buy, quantity, last, upper, lower, round_lot, limit_on});
        return std::make_tuple(static_cast<int>(d.outcome), d.total_cost, d.lots);
      },
      "is_buy"_a, "quantity"_a, "last"_a, "upper"_a, "lower"_a, "round_lot"_a,
      "limit_on"_a,
      "(outcome, total_cost, lots) of an order; lots is NaN unless capped.");
  m.def("commission", &fundcore::commission, "is_buy"_a, "quantity"_a, "price"_a,
        "fee_ratio"_a, "quantity * price * fee_ratio for a buy, 0.0 otherwise.");
}

void register_bar_engine(nb::module_& m) {
  using fundcore::FieldType;
  using fundcore::RuleKind;
  m.attr("FIELD_U8") = static_cast<int>(FieldType::U8);
  m.attr("FIELD_F8") = static_cast<int>(FieldType::F8);
  m.attr("FIELD_BOOL") = static_cast<int>(FieldType::Bool);
  m.attr("FIELD_S10") = static_cast<int>(FieldType::S10);
  m.attr("RULE_UINT_COLUMN") = static_cast<int>(RuleKind::UIntColumn);
  m.attr("RULE_NAN") = static_cast<int>(RuleKind::NaN);
  m.attr("RULE_FLOAT_COLUMN") = static_cast<int>(RuleKind::FloatColumn);
  m.attr("RULE_FLOAT_OR_NAN") = static_cast<int>(RuleKind::FloatOrNaN);
  m.attr("RULE_CONSTANT") = static_cast<int>(RuleKind::Constant);
  m.attr("RULE_SHIFTED") = static_cast<int>(RuleKind::Shifted);
  m.attr("RULE_ISNAN_FLAG") = static_cast<int>(RuleKind::IsNaNFlag);
  m.attr("RULE_SUSPENDED") = static_cast<int>(RuleKind::Suspended);
  m.attr("RULE_STATUS_TEXT") = static_cast<int>(RuleKind::StatusText);

  m.def(
      "assemble_bars",
      [](RecordBytes out, std::int64_t itemsize, const std::vector<FieldTuple>& fields,
         std::int64_t nrows, const std::vector<Column<double>>& float_columns,
         const std::vector<Column<std::uint64_t>>& uint_columns,
         const std::vector<Column<std::int64_t>>& code_columns,
         const nb::bytes& text_table, const nb::bytes& halted) {
        std::vector<fundcore::FieldSpec> layout;
        layout.reserve(fields.size());
        for (const auto& [type, kind, offset, source, source2, constant] : fields) {
          layout.push_back(
              fundcore::make_field(type, kind, offset, source, source2, constant));
        }
        fundcore::BarColumns cols;
        cols.nrows = non_negative(nrows, "nrows");
        cols.float_columns = spans_of(float_columns);
        cols.uint_columns = spans_of(uint_columns);
        cols.code_columns = spans_of(code_columns);
        cols.text_table = {text_table.c_str(), text_table.size()};
        cols.halted = {reinterpret_cast<const std::uint8_t*>(halted.c_str()),
                       halted.size()};
        const std::span<std::uint8_t> bytes(out.data(), out.shape(0));
        const std::size_t item = non_negative(itemsize, "itemsize");
        nb::gil_scoped_release release;
        fundcore::assemble_bars(bytes, item, layout, cols);
      },
      "out"_a.noconvert(), "itemsize"_a, "fields"_a, "nrows"_a,
      "float_columns"_a.noconvert(), "uint_columns"_a.noconvert(),
      "code_columns"_a.noconvert(), "text_table"_a, "halted"_a,
      "Fill the bytes of a record array (a uint8 view) from fund columns in one pass.");
}

}  // namespace

NB_MODULE(_core, m) {
  m.doc() = "Numeric core of the fund plug-in: rounding, subscription decisions, bars.";
  // Lookups that find nothing surface as KeyError; std::invalid_argument is ValueError.
  nb::register_exception_translator([](const std::exception_ptr& p, void*) {
    try {
      std::rethrow_exception(p);
    } catch (const std::out_of_range& e) {
      PyErr_SetString(PyExc_KeyError, e.what());
    }
  });
  register_rounding(m);
  register_subscription(m);
  register_bar_engine(m);
}
