// The plan of a bar array: each field's rule checked against the columns and turned
// into a write step.
#include "fundcore/plan.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "fundcore/value_text.hpp"

namespace fundcore {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kTwoTo64 = 18446744073709551616.0;

// The columns a rule reads.
enum class Source : std::uint8_t {
  None,         // a constant
  Float,        // float column `source`
  FloatOrNone,  // float column `source`, or none when source < 0
  UInt,         // uint column `source`
  DateTime,     // datetime column `source`, as date-time integers
  Text,         // text column `source`
  TwoTexts,     // text columns `source` and `source2`
};

// What each rule reads, and the step that writes it into a field of each type
// (U8, F8, Bool, S10); Invalid where the rule cannot write that type.
struct RuleRow {
  Source source;
  std::array<Op, 4> ops;
};

constexpr Op X = Op::Invalid;
constexpr std::array<RuleRow, 10> kRules = {{
    /* UIntColumn  */ {Source::UInt, {Op::CopyU64, Op::U64ToF8, X, X}},
    /* NaN         */ {Source::None, {X, Op::Bytes8, X, X}},
    /* FloatColumn */ {Source::Float, {Op::F8ToU8, Op::CopyF8, Op::F8ToBool, X}},
    /* FloatOrNaN  */ {Source::FloatOrNone, {X, Op::CopyF8, X, X}},
    /* Constant    */ {Source::None, {Op::Bytes8, Op::Bytes8, Op::Byte1, X}},
    /* Shifted     */ {Source::Float, {X, Op::ShiftedF8, X, X}},
    /* IsNaNFlag   */ {Source::Float, {Op::IsNaNU8, Op::IsNaNF8, Op::IsNaNBool, X}},
    /* Suspended   */ {Source::TwoTexts, {X, X, Op::Suspended, X}},
    /* StatusText  */ {Source::Text, {X, X, X, Op::StatusText}},
    /* DateTimeNs  */ {Source::DateTime, {Op::CopyU64, Op::U64ToF8, X, X}},
}};
static_assert(kRules.size() == static_cast<std::size_t>(RuleKind::DateTimeNs) + 1);

const char* type_name(FieldType type) {
  switch (type) {
    case FieldType::U8:
      return "<u8";
    case FieldType::F8:
      return "<f8";
    case FieldType::Bool:
      return "bool";
    case FieldType::S10:
      return "S10";
  }
  return "?";
}

bool fits_u64(double v) {
  return std::isfinite(v) && v >= 0.0 && v < kTwoTo64 && std::trunc(v) == v;
}

std::uint64_t bits_of(double value) {
  return std::bit_cast<std::uint64_t>(value);
}

// Checks one field against the columns and turns it into a Step; the date-time
// integers and text codes it needs are made once, into `made`.
class StepBuilder {
 public:
  StepBuilder(const BarColumns& cols, PlanColumns& made) : cols_(cols), made_(made) {
    made_.dates.assign(cols.datetime_columns.size(), std::nullopt);
    made_.texts.assign(cols.text_columns.size(), std::nullopt);
  }

  Step build(std::size_t index, const FieldSpec& field, std::size_t itemsize) {
    index_ = index;
    const auto type_code = static_cast<unsigned>(field.type);
    const auto kind_code = static_cast<unsigned>(field.kind);
    if (type_code > static_cast<unsigned>(FieldType::S10)) {
      fail("unknown field type " + std::to_string(type_code));
    }
    if (kind_code >= kRules.size()) {
      fail("unknown rule kind " + std::to_string(kind_code));
    }
    const std::size_t size = field_size(field.type);
    if (field.offset > itemsize || size > itemsize - field.offset) {
      fail("offset " + std::to_string(field.offset) + " with size " +
           std::to_string(size) + " does not fit in a record of " +
           std::to_string(itemsize) + " bytes");
    }
    const RuleRow& rule = kRules[kind_code];
    Step step;
    step.offset = field.offset;
    step.width = size;
    step.op = rule.ops[type_code];
    if (step.op == Op::Invalid) {
      fail(std::string("rule kind ") + std::to_string(kind_code) +
           " cannot write a field of type " + type_name(field.type));
    }
    switch (rule.source) {
      case Source::None:
        break;
      case Source::Float:
        step.floats = float_column(field.source);
        break;
      case Source::FloatOrNone:
        if (field.source >= 0) {
          step.floats = float_column(field.source);
        }
        break;
      case Source::UInt:
        step.uints = column(cols_.uint_columns, field.source, "uint");
        break;
      case Source::DateTime:
        step.uints = datetime_column(field.source);
        break;
      case Source::Text:
        step.texts = text_column(field.source);
        break;
      case Source::TwoTexts:
        step.texts = text_column(field.source);
        step.texts2 = text_column(field.source2);
        break;
    }
    set_values(step, field);
    return step;
  }

 private:
  // The values a step writes that are not a column's: constants, NaN; and the check
  // that a float column's values can be stored in an integer or boolean field.
  void set_values(Step& step, const FieldSpec& field) const {
    switch (step.op) {
      case Op::Bytes8:
        if (field.kind == RuleKind::Constant && field.type == FieldType::U8) {
          if (!fits_u64(field.constant)) {
            fail("constant " + value_text(field.constant) +
                 " cannot be stored as an unsigned integer");
          }
          step.bits = static_cast<std::uint64_t>(field.constant);
        } else {
          step.bits = bits_of(field.kind == RuleKind::Constant ? field.constant : kNaN);
        }
        break;
      case Op::Byte1:
        if (std::isnan(field.constant)) {
          fail("constant nan cannot be stored as a boolean");
        }
        step.bits = field.constant != 0.0 ? 1 : 0;
        break;
      case Op::CopyF8:
        if (step.floats == nullptr) {  // a column the frame lacks
          step.op = Op::Bytes8;
          step.bits = bits_of(kNaN);
        }
        break;
      case Op::F8ToU8:
        for (std::size_t row = 0; row < cols_.nrows; ++row) {
          if (!fits_u64(step.floats[row])) {
            fail_value(row, step.floats[row],
                       "cannot be stored as an unsigned integer");
          }
        }
        break;
      case Op::F8ToBool:
        for (std::size_t row = 0; row < cols_.nrows; ++row) {
          if (std::isnan(step.floats[row])) {
            fail_value(row, step.floats[row], "cannot be stored as a boolean");
          }
        }
        break;
      default:
        break;
    }
  }

  [[noreturn]] void fail(const std::string& what) const {
    throw std::invalid_argument("bar field " + std::to_string(index_) + ": " + what);
  }

  [[noreturn]] void fail_value(std::size_t row, double value, const char* what) const {
    fail("value " + value_text(value) + " in row " + std::to_string(row) + " " + what);
  }

  // Index `source` into `count` columns of one kind.
  std::size_t column_index(std::size_t count, std::int64_t source,
                           const char* what) const {
    if (source < 0 || static_cast<std::uint64_t>(source) >= count) {
      fail(std::string(what) + " column " + std::to_string(source) +
           " does not exist (" + std::to_string(count) + " given)");
    }
    return static_cast<std::size_t>(source);
  }

  void check_length(std::size_t length, std::int64_t source, const char* what) const {
    if (length != cols_.nrows) {
      fail(std::string(what) + " column " + std::to_string(source) + " has " +
           std::to_string(length) + " rows, expected " + std::to_string(cols_.nrows));
    }
  }

  // Column `source` of one kind, with its length checked.
  template <class T>
  const T* column(const std::vector<std::span<const T>>& columns, std::int64_t source,
                  const char* what) const {
    const std::size_t i = column_index(columns.size(), source, what);
    check_length(columns[i].size(), source, what);
    return columns[i].data();
  }

  const double* float_column(std::int64_t source) const {
    return column(cols_.float_columns, source, "float");
  }

  // The date-time integers of a datetime column, computed on its first use; a missing
  // date is an error naming its row.
  const std::uint64_t* datetime_column(std::int64_t source) {
    const std::int64_t* nanos = column(cols_.datetime_columns, source, "datetime");
    auto& ints = made_.dates[static_cast<std::size_t>(source)];
    if (!ints) {
      Buffer<std::uint64_t> values(cols_.nrows);  // each row written below
      const std::size_t missing = datetime_ints({nanos, cols_.nrows}, values);
      if (missing != cols_.nrows) {
        fail("missing date-time (NaT) in row " + std::to_string(missing) +
             " of datetime column " + std::to_string(source));
      }
      ints = std::move(values);
    }
    return ints->data();
  }

  // The codes of a text column, computed on its first use.
  const TextCodes* text_column(std::int64_t source) {
    const std::size_t i = column_index(cols_.text_columns.size(), source, "text");
    const TextColumn& col = cols_.text_columns[i];
    check_length(col.size(), source, "text");
    auto& codes = made_.texts[i];
    if (!codes) {
      codes = encode_texts(col, cols_.halt_texts);
    }
    return &*codes;
  }

  const BarColumns& cols_;
  PlanColumns& made_;
  std::size_t index_ = 0;
};

// Joins runs of steps that write adjacent 8-byte fields alike -- constants, or one
// float column copied into several fields (open, high, low and close) -- so that a row
// takes one wider store where it took several. Only neighbours in field order are
// joined, so fields that overlap are still written in their order.
std::vector<Step> join_adjacent(const std::vector<Step>& steps) {
  std::vector<Step> out;
  out.reserve(steps.size());
  for (const Step& step : steps) {
    if (!out.empty()) {
      Step& last = out.back();
      const bool next_to =
          step.offset == last.offset + last.width && last.width + step.width <= kMaxRun;
      if (next_to && step.op == Op::Bytes8 &&
          (last.op == Op::Bytes8 || last.op == Op::Fill)) {
        if (last.op == Op::Bytes8) {
          std::memcpy(last.fill.data(), &last.bits, 8);
          last.op = Op::Fill;
        }
        std::memcpy(last.fill.data() + last.width, &step.bits, 8);
        last.width += 8;
        continue;
      }
      if (next_to && step.op == Op::CopyF8 && step.floats == last.floats &&
          (last.op == Op::CopyF8 || last.op == Op::Spread)) {
        last.op = Op::Spread;
        last.width += 8;
        continue;
      }
    }
    out.push_back(step);
  }
  return out;
}

// Most entries of a TextRun table (pairs of codes).
constexpr std::size_t kMaxTableEntries = 4096;

bool is_text_step(const Step& step) {
  return step.op == Op::Suspended || step.op == Op::StatusText;
}

// The code of `texts` in a pair of codes (a of `first`, b of the other column).
std::uint32_t code_in(const TextCodes* texts, const TextCodes* first, std::uint32_t a,
                      std::uint32_t b) {
  return texts == first ? a : b;
}

// Joins runs of adjacent Suspended and StatusText steps that read at most two text
// columns into one TextRun step, when the run is 16 to kMaxRun bytes wide: the bytes
// the run writes for each pair of codes are worked out once, and a row takes two
// 16-byte stores where it took one per field and text.
std::vector<Step> join_texts(const std::vector<Step>& steps, PlanColumns& made) {
  std::vector<Step> out;
  out.reserve(steps.size());
  std::size_t i = 0;
  while (i < steps.size()) {
    std::size_t end = i;
    const TextCodes* first = nullptr;
    const TextCodes* second = nullptr;
    std::size_t width = 0;
    const auto reads = [&first, &second](const TextCodes* texts) {
      if (first == nullptr || texts == first) {
        first = texts;
        return true;
      }
      if (second == nullptr || texts == second) {
        second = texts;
        return true;
      }
      return false;
    };
    while (end < steps.size() && is_text_step(steps[end]) &&
           steps[end].offset == steps[i].offset + width &&
           width + steps[end].width <= kMaxRun) {
      const Step& step = steps[end];
      const TextCodes* save_first = first;
      const TextCodes* save_second = second;
      if (!reads(step.texts) || (step.op == Op::Suspended && !reads(step.texts2))) {
        first = save_first;
        second = save_second;
        break;
      }
      width += step.width;
      ++end;
    }
    const std::size_t count_a = first != nullptr ? first->halt.size() : 0;
    const std::size_t count_b = second != nullptr ? second->halt.size() : 1;
    if (end - i < 2 || width < 16 || count_a * count_b > kMaxTableEntries) {
      out.push_back(steps[i]);
      ++i;
      continue;
    }
    std::vector<std::uint8_t> table(count_a * count_b * kMaxRun, 0);
    for (std::uint32_t a = 0; a < count_a; ++a) {
      for (std::uint32_t b = 0; b < count_b; ++b) {
        std::uint8_t* entry = table.data() + (a * count_b + b) * kMaxRun;
        for (std::size_t k = i; k < end; ++k) {
          const Step& step = steps[k];
          std::uint8_t* at = entry + (step.offset - steps[i].offset);
          const std::uint32_t code = code_in(step.texts, first, a, b);
          if (step.op == Op::StatusText) {
            std::memcpy(at, step.texts->stored.data() + code * kStatusTextSize,
                        kStatusTextSize);
          } else {
            const std::int32_t h = step.texts->halt[code];
            const std::int32_t h2 =
                step.texts2->halt[code_in(step.texts2, first, a, b)];
            *at = h >= 0 && h == h2 ? 1 : 0;
          }
        }
      }
    }
    Step run;
    run.op = Op::TextRun;
    run.offset = steps[i].offset;
    run.width = width;
    run.texts = first;
    run.texts2 = second;
    run.pairs = count_b;
    made.tables.push_back(std::move(table));
    run.table = made.tables.back().data();
    out.push_back(run);
    i = end;
  }
  return out;
}

}  // namespace

std::vector<Step> build_plan(std::span<const FieldSpec> fields, std::size_t itemsize,
                             const BarColumns& cols, PlanColumns& made) {
  std::vector<Step> steps;
  steps.reserve(fields.size());
  StepBuilder builder(cols, made);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    steps.push_back(builder.build(i, fields[i], itemsize));
  }
  return join_texts(join_adjacent(steps), made);
}

}  // namespace fundcore
