// Fills the bytes of a day-bar record array from a fund's columns in one pass.
//
// The work is split by idea: text_codes (status texts as dictionary codes), dates
// (date-time integers), plan (each field's rule turned into a write step, from a
// table) and writer (the block loop that runs the steps). The record array is allocated
// by the caller with its final layout; each field is described by its byte offset, its
// stored type and the rule that computes it. All inputs are checked before the first
// byte is written, so a bad input leaves the output untouched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fundcore/dates.hpp"

namespace fundcore {

// Stored type of a record field; sizes 8, 8, 1 and 10 bytes.
enum class FieldType : std::uint8_t {
  U8 = 0,    // little-endian unsigned 64-bit integer
  F8 = 1,    // little-endian 64-bit float
  Bool = 2,  // one byte, 0 or 1
  S10 = 3,   // 10 bytes of text, zero padded
};

// How a field is computed for each row. "column" means a column of BarColumns chosen
// by FieldSpec::source.
enum class RuleKind : std::uint8_t {
  UIntColumn = 0,   // uint column (date integers)                 -> U8, F8
  NaN = 1,          // quiet NaN                                    -> F8
  FloatColumn = 2,  // float column                                 -> F8, U8, Bool
  FloatOrNaN = 3,   // float column, or NaN when source < 0         -> F8
  Constant = 4,     // FieldSpec::constant                          -> U8, F8, Bool
  Shifted = 5,      // float column moved down a row, NaN in row 0  -> F8
  IsNaNFlag = 6,    // 1 where the float column is NaN, else 0      -> F8, U8, Bool
  Suspended = 7,    // true where text columns source and source2
                    // hold the same text and it is a halt text     -> Bool
  StatusText = 8,   // text of the text column, cut to 10 bytes;
                    // a missing text gives ten zero bytes          -> S10
  DateTimeNs = 9,   // datetime column as YYYYMMDDhhmmss            -> U8, F8
};

inline constexpr std::size_t kStatusTextSize = 10;

// Bytes a field of this type occupies in a record.
std::size_t field_size(FieldType type);

// One record field. A float written to a U8 field must be finite, non-negative,
// integral and below 2^64; a float written to a Bool field must not be NaN.
struct FieldSpec {
  FieldType type;
  RuleKind kind;
  std::size_t offset;    // byte offset within the record
  std::int64_t source;   // column index (see RuleKind); ignored by NaN and Constant
  std::int64_t source2;  // second text column of Suspended
  double constant;       // value of Constant
};

// A field from plain integers, as they arrive from the binding. Throws
// std::invalid_argument for an unknown type or rule, or a negative offset.
FieldSpec make_field(std::int64_t type, std::int64_t kind, std::int64_t offset,
                     std::int64_t source, std::int64_t source2, double constant);

// One entry of a text column: `size` bytes at `data`, or missing when data is null.
// The bytes are only read, and only during the call that receives them.
struct TextValue {
  const char* data = nullptr;
  std::size_t size = 0;
};

// A column of status texts, given either as one text per row (`values`) or, when
// `coded` is set, as one dictionary code per row (`codes`: -1 missing, k the k-th
// entry of `dictionary`). Its name appears in the errors about its texts.
struct TextColumn {
  std::string name;
  std::span<const TextValue> values;
  std::span<const std::int8_t> codes{};
  std::vector<TextValue> dictionary{};
  bool coded = false;

  std::size_t size() const { return coded ? codes.size() : values.size(); }
};

// The columns the rules read; every column a field uses holds nrows values.
struct BarColumns {
  std::size_t nrows = 0;
  std::vector<std::span<const double>> float_columns;
  std::vector<std::span<const std::uint64_t>> uint_columns;
  // Nanoseconds since 1970-01-01 00:00 (no time zone); kNaT marks a missing date.
  std::vector<std::span<const std::int64_t>> datetime_columns;
  std::vector<TextColumn> text_columns;
  // Statuses that halt trading when subscription and redemption both show them.
  std::vector<std::string> halt_texts;
};

// Writes every field of every row into `out`, which holds nrows records of `itemsize`
// bytes. Throws std::invalid_argument, before writing anything, when the buffer size,
// a field's place, type or rule, a column index or length does not fit, a datetime is
// missing, a status text is not ASCII, or a value cannot be stored in its field's
// type.
void assemble_bars(std::span<std::uint8_t> out, std::size_t itemsize,
                   std::span<const FieldSpec> fields, const BarColumns& cols);

}  // namespace fundcore
