#include "fundcore/bar_engine.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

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
// Distinct texts of a column searched one by one; past this many, through a hash map.
constexpr std::size_t kLinearDistinct = 8;
// Characters of a text shown in an error message.
constexpr std::size_t kShownChars = 64;

// What the row loop does for one field, decided once before the loop.
enum class Op : std::uint8_t {
  Bytes8,      // write `bits`
  Fill,        // write the first `width` bytes of `fill` (adjacent constants)
  Spread,      // float column -> `width` / 8 adjacent F8 fields
  Byte1,       // write the low byte of `bits`
  CopyU64,     // uint column or date-time integers -> U8
  U64ToF8,     // uint column or date-time integers -> F8
  CopyF8,      // float column -> F8
  F8ToU8,      // float column -> U8 (values checked beforehand)
  F8ToBool,    // float column -> Bool (values checked beforehand)
  ShiftedF8,   // previous row of a float column -> F8
  IsNaNF8,     // NaN flag -> F8
  IsNaNU8,     // NaN flag -> U8
  IsNaNBool,   // NaN flag -> Bool
  Suspended,   // halt indexes of two text columns -> Bool
  StatusText,  // text codes -> S10
};

// A text column reduced to one code per row: code 0 is a missing text, code k > 0 the
// k-th distinct text. Per code: the 10 bytes to store, and the index of the text in
// the halt texts (-1 when it is none of them, and for code 0).
struct TextCodes {
  std::vector<std::uint32_t> codes;
  std::vector<char> stored;
  std::vector<std::int32_t> halt;
};

// Most bytes of adjacent 8-byte fields that one step writes together.
constexpr std::size_t kMaxRun = 32;

struct Step {
  Op op = Op::Bytes8;
  std::size_t offset = 0;
  std::size_t width = 8;  // bytes written per row
  const double* floats = nullptr;
  const std::uint64_t* uints = nullptr;
  const TextCodes* texts = nullptr;
  const TextCodes* texts2 = nullptr;
  std::uint64_t bits = 0;  // the value of Bytes8 and Byte1
  std::array<std::uint8_t, kMaxRun> fill{};  // the bytes of Fill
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

bool is_ascii(std::string_view text) {
  std::uint8_t any = 0;
  for (const char c : text) {
    any |= static_cast<std::uint8_t>(c);
  }
  return (any & 0x80U) == 0;
}

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 if there is none.
std::size_t utf8_sequence(std::string_view s) {
  const auto byte = [&s](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t lead = byte(0);
  std::size_t len = 0;
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  if (lead < 0x80) {
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    lo = lead == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
    hi = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    lo = lead == 0xF0 ? 0x90 : 0x80;
    hi = lead == 0xF4 ? 0x8F : 0xBF;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < len || byte(1) < lo || byte(1) > hi) {
    return 0;
  }
  for (std::size_t i = 2; i < len; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) {
      return 0;
    }
  }
  return len;
}

// A text as it is shown in a message: well-formed UTF-8 as it is, any other byte and
// the control characters as \xNN, at most kShownChars characters and then "...".
std::string shown_text(std::string_view text) {
  std::string out;
  std::size_t chars = 0;
  while (!text.empty()) {
    if (chars == kShownChars) {
      out += "...";
      break;
    }
    const std::size_t len = utf8_sequence(text);
    const auto lead = static_cast<std::uint8_t>(text.front());
    if (len == 0 || lead < 0x20 || lead == 0x7F) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned>(lead));
      out += hex;
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, len));
      text.remove_prefix(len);
    }
    ++chars;
  }
  return out;
}

// Whether n bytes at a and b are equal; status texts are short, and a call to memcmp
// per row would cost more than the comparison.
bool same_bytes(const char* a, const char* b, std::size_t n) {
  for (; n >= 8; a += 8, b += 8, n -= 8) {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    if (x != y) {
      return false;
    }
  }
  for (; n > 0; ++a, ++b, --n) {
    if (*a != *b) {
      return false;
    }
  }
  return true;
}

// Codes a text column, checking each distinct text once. Statuses come in long runs,
// so a text equal to the one before (often the very same bytes) is settled first.
TextCodes encode_texts(const TextColumn& column, const std::vector<std::string>& halt) {
  TextCodes out;
  const std::size_t nrows = column.values.size();
  out.codes.resize(nrows);
  out.stored.assign(kStatusTextSize, '\0');
  out.halt.push_back(-1);
  std::vector<std::string_view> distinct;
  std::unordered_map<std::string_view, std::uint32_t> index;

  const auto add = [&](std::string_view text) -> std::uint32_t {
    if (!is_ascii(text)) {
      throw std::invalid_argument("column " + column.name + " holds '" +
                                  shown_text(text) + "', which is not ASCII text");
    }
    distinct.push_back(text);
    const auto code = static_cast<std::uint32_t>(distinct.size());
    if (distinct.size() > kLinearDistinct) {
      if (index.empty()) {
        for (std::size_t i = 0; i < distinct.size(); ++i) {
          index.emplace(distinct[i], static_cast<std::uint32_t>(i + 1));
        }
      } else {
        index.emplace(text, code);
      }
    }
    const std::size_t kept = std::min(text.size(), kStatusTextSize);
    out.stored.insert(out.stored.end(), text.data(), text.data() + kept);
    out.stored.insert(out.stored.end(), kStatusTextSize - kept, '\0');
    const auto found = std::find(halt.begin(), halt.end(), text);
    out.halt.push_back(found == halt.end()
                           ? -1
                           : static_cast<std::int32_t>(found - halt.begin()));
    return code;
  };
  const auto find_or_add = [&](std::string_view text) -> std::uint32_t {
    if (index.empty()) {
      for (std::size_t i = 0; i < distinct.size(); ++i) {
        if (distinct[i] == text) {
          return static_cast<std::uint32_t>(i + 1);
        }
      }
    } else if (const auto it = index.find(text); it != index.end()) {
      return it->second;
    }
    return add(text);
  };

  // The row before, and its code; a missing text (null data, size 0) is code 0.
  const char* prev_data = nullptr;
  std::size_t prev_size = 0;
  std::uint32_t prev_code = 0;
  const TextValue* const values = column.values.data();
  std::uint32_t* const codes = out.codes.data();
  for (std::size_t row = 0; row < nrows; ++row) {
    const char* const data = values[row].data;
    const std::size_t size = values[row].size;
    if (data != prev_data || size != prev_size) {
      if (data == nullptr) {
        prev_code = 0;
      } else if (prev_data == nullptr || size != prev_size ||
                 !same_bytes(data, prev_data, size)) {
        prev_code = find_or_add({data, size});
      }
      prev_data = data;
      prev_size = data == nullptr ? 0 : size;
    }
    codes[row] = prev_code;
  }
  return out;
}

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

// YYYYMMDDhhmmss of moments in nanoseconds since 1970-01-01, fractions of a second
// dropped (towards the past). Fund dates advance a day or a few at a time, so the
// calendar is worked out once a month and the day within it found by a subtraction.
class DateTimeInts {
 public:
  std::uint64_t operator()(std::int64_t ns) {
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
      month_base_ = (date.year * 100 + date.month) * 100 * 1'000'000;
    }
    std::int64_t value = month_base_ + (days - month_first_ + 1) * 1'000'000;
    if (nanos_of_day != 0) {
      const std::int64_t second = nanos_of_day / kNanosPerSecond;
      value += second / 3600 * 10'000 + second / 60 % 60 * 100 + second % 60;
    }
    return static_cast<std::uint64_t>(value);
  }

 private:
  std::int64_t month_first_ = 0;  // day count of the first day of the month in hand
  std::int64_t month_days_ = 0;   // its length; 0 before the first value
  std::int64_t month_base_ = 0;   // YYYYMM00000000 of it
};

// Checks one field against the columns and turns it into a Step. Text columns are
// coded on first use and kept here for the write loop.
class StepBuilder {
 public:
  explicit StepBuilder(const BarColumns& cols)
      : cols_(cols),
        dates_(cols.datetime_columns.size()),
        texts_(cols.text_columns.size()) {}

  Step build(std::size_t index, const FieldSpec& field, std::size_t itemsize) {
    index_ = index;
    const auto type_code = static_cast<unsigned>(field.type);
    const auto kind_code = static_cast<unsigned>(field.kind);
    if (type_code > static_cast<unsigned>(FieldType::S10)) {
      fail("unknown field type " + std::to_string(type_code));
    }
    if (kind_code > static_cast<unsigned>(RuleKind::DateTimeNs)) {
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
    step.width = size;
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
        step.texts = text_column(field.source);
        step.texts2 = text_column(field.source2);
        break;
      case RuleKind::StatusText:
        expect_type(field, FieldType::S10);
        step.op = Op::StatusText;
        step.texts = text_column(field.source);
        break;
      case RuleKind::DateTimeNs:
        if (type == FieldType::U8) {
          step.op = Op::CopyU64;
        } else if (type == FieldType::F8) {
          step.op = Op::U64ToF8;
        } else {
          bad_type(field);
        }
        step.uints = datetime_ints(field.source);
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

  const std::uint64_t* uint_column(std::int64_t source) const {
    return column(cols_.uint_columns, source, "uint");
  }

  // The date-time integers of a datetime column, computed on its first use; a missing
  // date is an error naming its row.
  const std::uint64_t* datetime_ints(std::int64_t source) {
    const std::int64_t* nanos = column(cols_.datetime_columns, source, "datetime");
    auto& ints = dates_[static_cast<std::size_t>(source)];
    if (!ints) {
      std::vector<std::uint64_t> values(cols_.nrows);
      DateTimeInts convert;
      for (std::size_t row = 0; row < cols_.nrows; ++row) {
        if (nanos[row] == kNaT) {
          fail("missing date-time (NaT) in row " + std::to_string(row) +
               " of datetime column " + std::to_string(source));
        }
        values[row] = convert(nanos[row]);
      }
      ints = std::move(values);
    }
    return ints->data();
  }

  // The codes of a text column, computed on its first use.
  const TextCodes* text_column(std::int64_t source) {
    const std::size_t i =
        column_index(cols_.text_columns.size(), source, "text");
    const TextColumn& col = cols_.text_columns[i];
    check_length(col.values.size(), source, "text");
    if (!texts_[i]) {
      texts_[i] = encode_texts(col, cols_.halt_texts);
    }
    return &*texts_[i];
  }

  const BarColumns& cols_;
  std::vector<std::optional<std::vector<std::uint64_t>>> dates_;
  std::vector<std::optional<TextCodes>> texts_;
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

// Writes the same N bytes into rows first..end-1.
template <std::size_t N>
void fill_rows(std::size_t first, std::size_t end, std::uint8_t* dst, std::size_t itemsize,
               const std::uint8_t* fill) {
  std::array<std::uint8_t, N> bytes;
  std::memcpy(bytes.data(), fill, N);
  each_row(first, end, dst, itemsize,
           [&bytes](std::size_t, std::uint8_t* d) { std::memcpy(d, bytes.data(), N); });
}

// Writes each row's value of a float column into K adjacent 8-byte fields.
template <std::size_t K>
void spread_rows(std::size_t first, std::size_t end, std::uint8_t* dst,
                 std::size_t itemsize, const double* floats) {
  each_row(first, end, dst, itemsize, [floats](std::size_t row, std::uint8_t* d) {
    std::uint64_t bits;
    std::memcpy(&bits, floats + row, 8);
    std::array<std::uint64_t, K> copies;
    copies.fill(bits);
    std::memcpy(d, copies.data(), 8 * K);
  });
}

// Writes one field of rows first..end-1; dst points at the field in row `first`.
// The step's pointers are copied to locals first: stores through a byte pointer may
// alias anything, and would otherwise force a reload of the step on every row.
void write_rows(const Step& step, std::size_t first, std::size_t end, std::uint8_t* dst,
                std::size_t itemsize) {
  const double* const floats = step.floats;
  const std::uint64_t* const uints = step.uints;
  switch (step.op) {
    case Op::Bytes8: {
      const std::uint64_t bits = step.bits;
      each_row(first, end, dst, itemsize,
               [bits](std::size_t, std::uint8_t* d) { put8(d, &bits); });
      break;
    }
    case Op::Fill:
      switch (step.width) {
        case 16:
          fill_rows<16>(first, end, dst, itemsize, step.fill.data());
          break;
        case 24:
          fill_rows<24>(first, end, dst, itemsize, step.fill.data());
          break;
        default:
          fill_rows<kMaxRun>(first, end, dst, itemsize, step.fill.data());
          break;
      }
      break;
    case Op::Spread:
      switch (step.width) {
        case 16:
          spread_rows<2>(first, end, dst, itemsize, floats);
          break;
        case 24:
          spread_rows<3>(first, end, dst, itemsize, floats);
          break;
        default:
          spread_rows<kMaxRun / 8>(first, end, dst, itemsize, floats);
          break;
      }
      break;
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
        if (row == 0) {
          put8(d, &kNaN);
        } else {
          put8(d, floats + row - 1);
        }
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
      const std::uint32_t* const codes = step.texts->codes.data();
      const std::uint32_t* const codes2 = step.texts2->codes.data();
      const std::int32_t* const halt = step.texts->halt.data();
      const std::int32_t* const halt2 = step.texts2->halt.data();
      each_row(first, end, dst, itemsize,
               [codes, codes2, halt, halt2](std::size_t row, std::uint8_t* d) {
                 const std::int32_t h = halt[codes[row]];
                 *d = h >= 0 && h == halt2[codes2[row]] ? 1 : 0;
               });
      break;
    }
    case Op::StatusText: {
      const std::uint32_t* const codes = step.texts->codes.data();
      const char* const stored = step.texts->stored.data();
      each_row(first, end, dst, itemsize,
               [codes, stored](std::size_t row, std::uint8_t* d) {
                 std::memcpy(d, stored + std::size_t{codes[row]} * kStatusTextSize,
                             kStatusTextSize);
               });
      break;
    }
  }
}

// Joins runs of steps that write adjacent 8-byte fields alike -- constants, or one float
// column copied into several fields (open, high, low and close) -- so that a row takes
// one wider store where it took several. Only neighbours in field order are joined, so
// fields that overlap are still written in their order.
std::vector<Step> join_adjacent(const std::vector<Step>& steps) {
  std::vector<Step> out;
  out.reserve(steps.size());
  for (const Step& step : steps) {
    if (!out.empty()) {
      Step& last = out.back();
      const bool next_to = step.offset == last.offset + last.width &&
                           last.width + step.width <= kMaxRun;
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

}  // namespace

std::uint64_t datetime_int(std::int64_t ns) {
  return DateTimeInts{}(ns);
}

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
  if (kind < 0 || kind > static_cast<std::int64_t>(RuleKind::DateTimeNs)) {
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
  if (nrows > std::numeric_limits<std::uint32_t>::max()) {
    throw std::invalid_argument("bar records: " + std::to_string(nrows) +
                                " rows are more than one call can write");
  }

  std::vector<Step> steps;
  steps.reserve(fields.size());
  StepBuilder builder(cols);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    steps.push_back(builder.build(i, fields[i], itemsize));
  }
  steps = join_adjacent(steps);

  // Rows go in blocks small enough to stay in the first-level cache; within a block
  // each field is written for every row, so the choice of what to write is made once
  // per field and block rather than once per field and row.
  for (std::size_t first = 0; first < nrows; first += kBlockRows) {
    const std::size_t end = std::min(nrows, first + kBlockRows);
    std::uint8_t* block = out.data() + first * itemsize;
    for (const Step& step : steps) {
      write_rows(step, first, end, block + step.offset, itemsize);
    }
  }
}

}  // namespace fundcore
