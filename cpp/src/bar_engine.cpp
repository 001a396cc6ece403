#include "fundcore/bar_engine.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "fundcore/value_text.hpp"

namespace fundcore {

static_assert(std::endian::native == std::endian::little,
              "record fields are written in the host's byte order, which must be "
              "little-endian");
static_assert(sizeof(double) == 8 && std::numeric_limits<double>::is_iec559);

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kTwoTo64 = 18446744073709551616.0;
// Rows per block of the write loop: 64 records of a usual bar fit in a few KiB.
constexpr std::size_t kBlockRows = 64;

// What the row loop does for one field, decided once before the loop.
enum class Op : std::uint8_t {
  Bytes8,      // write `bits`
  Byte1,       // write the low byte of `bits`
  CopyU64,     // uint column -> U8
  U64ToF8,     // uint column -> F8
  CopyF8,      // float column -> F8
  F8ToU8,      // float column -> U8 (values checked beforehand)
  F8ToBool,    // float column -> Bool (values checked beforehand)
  ShiftedF8,   // previous row of a float column -> F8
  IsNaNF8,     // NaN flag -> F8
  IsNaNU8,     // NaN flag -> U8
  IsNaNBool,   // NaN flag -> Bool
  Suspended,   // two code columns -> Bool
  StatusText,  // code column -> S10
};

struct Step {
  Op op = Op::Bytes8;
  std::size_t offset = 0;
  const double* floats = nullptr;
  const std::uint64_t* uints = nullptr;
  const std::int64_t* codes = nullptr;
  const std::int64_t* codes2 = nullptr;
  std::uint64_t bits = 0;  // the value of Bytes8 and Byte1
};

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

// Checks one field against the columns and turns it into a Step.
class StepBuilder {
 public:
  explicit StepBuilder(const BarColumns& cols)
      : cols_(cols), code_checked_(cols.code_columns.size(), false) {}

  Step build(std::size_t index, const FieldSpec& field, std::size_t itemsize) {
    index_ = index;
    const auto type_code = static_cast<unsigned>(field.type);
    const auto kind_code = static_cast<unsigned>(field.kind);
    if (type_code > static_cast<unsigned>(FieldType::S10)) {
      fail("unknown field type " + std::to_string(type_code));
    }
    if (kind_code > static_cast<unsigned>(RuleKind::StatusText)) {
      fail("unknown rule kind " + std::to_string(kind_code));
    }
    const std::size_t size = field_size(field.type);
    if (field.offset > itemsize || size > itemsize - field.offset) {
      fail("offset " + std::to_string(field.offset) + " with size " +
           std::to_string(size) + " does not fit in a record of " +
           std::to_string(itemsize) + " bytes");
    }
    Step step;
    step.offset = field.offset;
    const FieldType type = field.type;
    switch (field.kind) {
      case RuleKind::UIntColumn:
        step.uints = uint_column(field.source);
        if (type == FieldType::U8) {
          step.op = Op::CopyU64;
        } else if (type == FieldType::F8) {
          step.op = Op::U64ToF8;
        } else {
          bad_type(field);
        }
        break;
      case RuleKind::NaN:
        expect_type(field, FieldType::F8);
        step.op = Op::Bytes8;
        step.bits = bits_of(kNaN);
        break;
      case RuleKind::FloatColumn:
        step.floats = float_column(field.source);
        if (type == FieldType::F8) {
          step.op = Op::CopyF8;
        } else if (type == FieldType::U8) {
          step.op = Op::F8ToU8;
          for (std::size_t row = 0; row < cols_.nrows; ++row) {
            if (!fits_u64(step.floats[row])) {
              fail_value(row, step.floats[row],
                         "cannot be stored as an unsigned integer");
            }
          }
        } else if (type == FieldType::Bool) {
          step.op = Op::F8ToBool;
          for (std::size_t row = 0; row < cols_.nrows; ++row) {
            if (std::isnan(step.floats[row])) {
              fail_value(row, step.floats[row], "cannot be stored as a boolean");
            }
          }
        } else {
          bad_type(field);
        }
        break;
      case RuleKind::FloatOrNaN:
        expect_type(field, FieldType::F8);
        if (field.source < 0) {
          step.op = Op::Bytes8;
          step.bits = bits_of(kNaN);
        } else {
          step.op = Op::CopyF8;
          step.floats = float_column(field.source);
        }
        break;
      case RuleKind::Constant:
        if (type == FieldType::F8) {
          step.op = Op::Bytes8;
          step.bits = bits_of(field.constant);
        } else if (type == FieldType::U8) {
          if (!fits_u64(field.constant)) {
            fail("constant " + value_text(field.constant) +
                 " cannot be stored as an unsigned integer");
          }
          step.op = Op::Bytes8;
          step.bits = static_cast<std::uint64_t>(field.constant);
        } else if (type == FieldType::Bool) {
          if (std::isnan(field.constant)) {
            fail("constant nan cannot be stored as a boolean");
          }
          step.op = Op::Byte1;
          step.bits = field.constant != 0.0 ? 1 : 0;
        } else {
          bad_type(field);
        }
        break;
      case RuleKind::Shifted:
        expect_type(field, FieldType::F8);
        step.op = Op::ShiftedF8;
        step.floats = float_column(field.source);
        break;
      case RuleKind::IsNaNFlag:
        step.floats = float_column(field.source);
        if (type == FieldType::F8) {
          step.op = Op::IsNaNF8;
        } else if (type == FieldType::U8) {
          step.op = Op::IsNaNU8;
        } else if (type == FieldType::Bool) {
          step.op = Op::IsNaNBool;
        } else {
          bad_type(field);
        }
        break;
      case RuleKind::Suspended:
        expect_type(field, FieldType::Bool);
        step.op = Op::Suspended;
        step.codes = code_column(field.source);
        step.codes2 = code_column(field.source2);
        break;
      case RuleKind::StatusText:
        expect_type(field, FieldType::S10);
        step.op = Op::StatusText;
        step.codes = code_column(field.source);
        break;
    }
    return step;
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw std::invalid_argument("bar field " + std::to_string(index_) + ": " + what);
  }

  [[noreturn]] void fail_value(std::size_t row, double value, const char* what) const {
    fail("value " + value_text(value) + " in row " + std::to_string(row) + " " + what);
  }

  [[noreturn]] void bad_type(const FieldSpec& field) const {
    fail(std::string("rule kind ") + std::to_string(static_cast<unsigned>(field.kind)) +
         " cannot write a field of type " + type_name(field.type));
  }

  void expect_type(const FieldSpec& field, FieldType type) const {
    if (field.type != type) {
      bad_type(field);
    }
  }

  // Index `source` into columns of one kind, with the column's length checked.
  template <class T>
  const T* column(const std::vector<std::span<const T>>& columns, std::int64_t source,
                  const char* what) const {
    if (source < 0 || static_cast<std::uint64_t>(source) >= columns.size()) {
      fail(std::string(what) + " column " + std::to_string(source) +
           " does not exist (" + std::to_string(columns.size()) + " given)");
    }
    const auto& col = columns[static_cast<std::size_t>(source)];
    if (col.size() != cols_.nrows) {
      fail(std::string(what) + " column " + std::to_string(source) + " has " +
           std::to_string(col.size()) + " rows, expected " +
           std::to_string(cols_.nrows));
    }
    return col.data();
  }

  const double* float_column(std::int64_t source) const {
    return column(cols_.float_columns, source, "float");
  }

  const std::uint64_t* uint_column(std::int64_t source) const {
    return column(cols_.uint_columns, source, "uint");
  }

  // A code column with every code checked to name a status (or -1), once per column.
  const std::int64_t* code_column(std::int64_t source) {
    const std::int64_t* codes = column(cols_.code_columns, source, "code");
    const auto index = static_cast<std::size_t>(source);
    if (!code_checked_[index]) {
      const auto nstatus = static_cast<std::int64_t>(cols_.halted.size());
      for (std::size_t row = 0; row < cols_.nrows; ++row) {
        if (codes[row] < -1 || codes[row] >= nstatus) {
          fail("status code " + std::to_string(codes[row]) + " in row " +
               std::to_string(row) + " of code column " + std::to_string(source) +
               " is outside -1.." + std::to_string(nstatus - 1));
        }
      }
      code_checked_[index] = true;
    }
    return codes;
  }

  const BarColumns& cols_;
  std::vector<bool> code_checked_;
  std::size_t index_ = 0;
};

void put8(std::uint8_t* dst, const void* src) {
  std::memcpy(dst, src, 8);
}

// Calls put(row, dst) for rows first..end-1, dst stepping through the records.
template <class Put>
void each_row(std::size_t first, std::size_t end, std::uint8_t* dst,
              std::size_t itemsize, Put put) {
  for (std::size_t row = first; row < end; ++row, dst += itemsize) {
    put(row, dst);
  }
}

// Writes one field of rows first..end-1; dst points at the field in row `first`.
// The step's pointers are copied to locals first: stores through a byte pointer may
// alias anything, and would otherwise force a reload of the step on every row.
void write_rows(const Step& step, std::size_t first, std::size_t end, std::uint8_t* dst,
                std::size_t itemsize, const BarColumns& cols) {
  const double* const floats = step.floats;
  const std::uint64_t* const uints = step.uints;
  const std::int64_t* const codes = step.codes;
  const std::int64_t* const codes2 = step.codes2;
  switch (step.op) {
    case Op::Bytes8: {
      const std::uint64_t bits = step.bits;
      each_row(first, end, dst, itemsize,
               [bits](std::size_t, std::uint8_t* d) { put8(d, &bits); });
      break;
    }
    case Op::Byte1: {
      const auto byte = static_cast<std::uint8_t>(step.bits);
      each_row(first, end, dst, itemsize,
               [byte](std::size_t, std::uint8_t* d) { *d = byte; });
      break;
    }
    case Op::CopyU64:
      each_row(first, end, dst, itemsize,
               [uints](std::size_t row, std::uint8_t* d) { put8(d, uints + row); });
      break;
    case Op::U64ToF8:
      each_row(first, end, dst, itemsize, [uints](std::size_t row, std::uint8_t* d) {
        const auto value = static_cast<double>(uints[row]);
        put8(d, &value);
      });
      break;
    case Op::CopyF8:
      each_row(first, end, dst, itemsize,
               [floats](std::size_t row, std::uint8_t* d) { put8(d, floats + row); });
      break;
    case Op::F8ToU8:
      each_row(first, end, dst, itemsize, [floats](std::size_t row, std::uint8_t* d) {
        const auto value = static_cast<std::uint64_t>(floats[row]);
        put8(d, &value);
      });
      break;
    case Op::F8ToBool:
      each_row(first, end, dst, itemsize, [floats](std::size_t row, std::uint8_t* d) {
        *d = floats[row] != 0.0 ? 1 : 0;
      });
      break;
    case Op::ShiftedF8:
      each_row(first, end, dst, itemsize, [floats](std::size_t row, std::uint8_t* d) {
        const double value = row == 0 ? kNaN : floats[row - 1];
        put8(d, &value);
      });
      break;
    case Op::IsNaNF8:
      each_row(first, end, dst, itemsize, [floats](std::size_t row, std::uint8_t* d) {
        const double value = std::isnan(floats[row]) ? 1.0 : 0.0;
        put8(d, &value);
      });
      break;
    case Op::IsNaNU8:
      each_row(first, end, dst, itemsize, [floats](std::size_t row, std::uint8_t* d) {
        const std::uint64_t value = std::isnan(floats[row]) ? 1 : 0;
        put8(d, &value);
      });
      break;
    case Op::IsNaNBool:
      each_row(first, end, dst, itemsize, [floats](std::size_t row, std::uint8_t* d) {
        *d = std::isnan(floats[row]) ? 1 : 0;
      });
      break;
    case Op::Suspended: {
      const std::uint8_t* const halted = cols.halted.data();
      each_row(first, end, dst, itemsize,
               [codes, codes2, halted](std::size_t row, std::uint8_t* d) {
                 const std::int64_t code = codes[row];
                 *d = code >= 0 && code == codes2[row] &&
                              halted[static_cast<std::size_t>(code)] != 0
                          ? 1
                          : 0;
               });
      break;
    }
    case Op::StatusText: {
      const char* const texts = cols.text_table.data();
      each_row(
          first, end, dst, itemsize, [codes, texts](std::size_t row, std::uint8_t* d) {
            const std::int64_t code = codes[row];
            if (code < 0) {
              std::memset(d, 0, kStatusTextSize);
            } else {
              std::memcpy(d, texts + static_cast<std::size_t>(code) * kStatusTextSize,
                          kStatusTextSize);
            }
          });
      break;
    }
  }
}

}  // namespace

std::size_t field_size(FieldType type) {
  switch (type) {
    case FieldType::U8:
    case FieldType::F8:
      return 8;
    case FieldType::Bool:
      return 1;
    case FieldType::S10:
      return kStatusTextSize;
  }
  throw std::invalid_argument("unknown field type " +
                              std::to_string(static_cast<unsigned>(type)));
}

FieldSpec make_field(std::int64_t type, std::int64_t kind, std::int64_t offset,
                     std::int64_t source, std::int64_t source2, double constant) {
  if (type < 0 || type > static_cast<std::int64_t>(FieldType::S10)) {
    throw std::invalid_argument("unknown field type " + std::to_string(type));
  }
  if (kind < 0 || kind > static_cast<std::int64_t>(RuleKind::StatusText)) {
    throw std::invalid_argument("unknown rule kind " + std::to_string(kind));
  }
  if (offset < 0) {
    throw std::invalid_argument("field offset must not be negative, got " +
                                std::to_string(offset));
  }
  return {static_cast<FieldType>(type),
          static_cast<RuleKind>(kind),
          static_cast<std::size_t>(offset),
          source,
          source2,
          constant};
}

void assemble_bars(std::span<std::uint8_t> out, std::size_t itemsize,
                   std::span<const FieldSpec> fields, const BarColumns& cols) {
  const std::size_t nrows = cols.nrows;
  if (itemsize != 0 && nrows > std::numeric_limits<std::size_t>::max() / itemsize) {
    throw std::invalid_argument("bar records: " + std::to_string(nrows) + " rows of " +
                                std::to_string(itemsize) + " bytes overflow");
  }
  if (out.size() != nrows * itemsize) {
    throw std::invalid_argument("bar records: buffer holds " +
                                std::to_string(out.size()) + " bytes, expected " +
                                std::to_string(nrows) + " rows of " +
                                std::to_string(itemsize) + " bytes");
  }
  if (cols.text_table.size() % kStatusTextSize != 0 ||
      cols.text_table.size() / kStatusTextSize != cols.halted.size()) {
    throw std::invalid_argument("bar records: status text table holds " +
                                std::to_string(cols.text_table.size()) +
                                " bytes, expected " + std::to_string(kStatusTextSize) +
                                " per status for " +
                                std::to_string(cols.halted.size()) + " statuses");
  }

  std::vector<Step> steps;
  steps.reserve(fields.size());
  StepBuilder builder(cols);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    steps.push_back(builder.build(i, fields[i], itemsize));
  }

  // Rows go in blocks small enough to stay in the first-level cache; within a block
  // each field is written for every row, so the choice of what to write is made once
  // per field and block rather than once per field and row.
  for (std::size_t first = 0; first < nrows; first += kBlockRows) {
    const std::size_t end = std::min(nrows, first + kBlockRows);
    std::uint8_t* block = out.data() + first * itemsize;
    for (const Step& step : steps) {
      write_rows(step, first, end, block + step.offset, itemsize, cols);
    }
  }
}

}  // namespace fundcore
