// Tests of the bar engine: every rule kind over tables of cases, and the errors of bad
// layouts and columns.
#include "fundcore/bar_engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using fundcore::BarColumns;
using fundcore::FieldSpec;
using fundcore::FieldType;
using fundcore::RuleKind;
using fundcore::TextValue;

// Output buffers are filled with kUntouched before a run, so a test can see each byte the engine
// does not write, such as gaps or the whole buffer after a refused call.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::uint8_t kUntouched = 0xAB;

// Nanoseconds since 1970-01-01 of a civil date and time.
std::int64_t nanos(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0,
                   std::int64_t ns = 0) {
  using namespace std::chrono;
  // sys_days counts days from 1970-01-01, negative before it. Example: nanos(1970, 1, 1, 0, 0, 1)
  // is 1'000'000'000.
  const sys_days date{year{y} / month{m} / day{d}};
  return (duration_cast<nanoseconds>(date.time_since_epoch()) + hours{hh} +
          minutes{mm} + seconds{ss} + nanoseconds{ns})
      .count();
}

// A text column over C strings; nullptr is a missing text.
std::vector<TextValue> texts_of(const std::vector<const char*>& texts) {
  // A null pointer becomes a default TextValue, which the engine reads as a missing text.
  std::vector<TextValue> out;
  for (const char* t : texts) {
    out.push_back(t == nullptr ? TextValue{} : TextValue{t, std::strlen(t)});
  }
  return out;
}

// A record with every rule kind, a one-byte gap at 120, and five rows of statuses
// covering both suspended and not suspended pairs.
struct Bars {
  // Each spec is {type, kind, offset, source, source2, constant}. Sources index the column lists
  // built in columns(): float 0 nav, 1 limit, 2 counts; text 0 subscribe, 1 redeem. Rules that
  // read no column get -1. F8 and U8 fields take 8 bytes, Bool 1 and S10 10, so fields 0 to 17 end
  // at 120 and byte 120 is the gap.
  std::vector<FieldSpec> fields{
      {FieldType::U8, RuleKind::UIntColumn, 0, 0, 0, 0.0},     // datetime
      {FieldType::F8, RuleKind::NaN, 8, -1, -1, 0.0},          // volume
      {FieldType::F8, RuleKind::FloatOrNaN, 16, -1, -1, 0.0},  // absent limit
      {FieldType::F8, RuleKind::FloatOrNaN, 24, 1, -1, 0.0},   // present limit
      {FieldType::U8, RuleKind::Constant, 32, -1, -1, 1.0},    // open of accrued-daily
      {FieldType::F8, RuleKind::Constant, 40, -1, -1, 1.0},    // high
      {FieldType::F8, RuleKind::FloatColumn, 48, 0, -1, 0.0},  // close
      {FieldType::F8, RuleKind::Shifted, 56, 0, -1, 0.0},      // prev_close
      {FieldType::F8, RuleKind::IsNaNFlag, 64, 0, -1, 0.0},    // isnan
      {FieldType::Bool, RuleKind::Suspended, 72, 0, 1, 0.0},   // suspended
      {FieldType::S10, RuleKind::StatusText, 73, 0, -1, 0.0},  // subscribe_status
      {FieldType::S10, RuleKind::StatusText, 83, 1, -1, 0.0},  // redeem_status
      {FieldType::F8, RuleKind::UIntColumn, 93, 0, -1, 0.0},   // date as a float
      {FieldType::U8, RuleKind::IsNaNFlag, 101, 0, -1, 0.0},
      {FieldType::Bool, RuleKind::IsNaNFlag, 109, 0, -1, 0.0},
      {FieldType::U8, RuleKind::FloatColumn, 110, 2, -1, 0.0},  // whole floats
      {FieldType::Bool, RuleKind::FloatColumn, 118, 2, -1, 0.0},
      {FieldType::Bool, RuleKind::Constant, 119, -1, -1, -2.0},
      {FieldType::U8, RuleKind::DateTimeNs, 121, 0, -1, 0.0},  // date-time integers
      {FieldType::F8, RuleKind::DateTimeNs, 129, 0, -1, 0.0},
  };
  // 137 is the end of the last field, which is 8 bytes at 129.
  std::size_t itemsize = 137;
  std::vector<std::uint64_t> dates{20240102, 20240103, 20240104, 20240105, 20240108};
  std::vector<double> nav{1.0, kNaN, 1.2, 1.3, 1.4};
  std::vector<double> limit{5.0, 6.0, 7.0, kNaN, 9.0};
  // Whole values for the U8 field 15 and the Bool field 16. The large ones must convert exactly,
  // and 0.0 gives the only false flag.
  std::vector<double> counts{0.0, 3.0, 9007199254740992.0, 1.0, 18446744073709549568.0};
  // a day, half a second before 1970, a leap day, and the first and last moments the
  // nanoseconds of a 64-bit integer reach
  std::vector<std::int64_t> moments{nanos(2024, 1, 2), -500'000'000,
                                    nanos(2000, 2, 29, 12, 34, 56), INT64_MIN + 1,
                                    INT64_MAX};
  // Rows pair up as both halt texts, different texts, both a non-halt text, both halt texts, and
  // both missing.
  std::vector<TextValue> subscribe =
      texts_of({"Suspended", "Suspended", "Open", "Close", nullptr});
  std::vector<TextValue> redeem =
      texts_of({"Suspended", "Close", "Open", "Close", nullptr});
  // A row is suspended only when both texts are present, equal and in this list.
  std::vector<std::string> halt{"Suspended", "Close"};
  std::vector<std::uint8_t> out = std::vector<std::uint8_t>(5 * 137, kUntouched);

  // The columns are built on each run, so a test's edits to the vectors take effect.
  BarColumns columns() const {
    BarColumns cols;
    cols.nrows = dates.size();
    cols.float_columns = {nav, limit, counts};
    cols.uint_columns = {dates};
    cols.datetime_columns = {moments};
    cols.text_columns = {{"subscribe_status", subscribe}, {"redeem_status", redeem}};
    cols.halt_texts = halt;
    return cols;
  }

  void run() { fundcore::assemble_bars(out, itemsize, fields, columns()); }

  // Read through memcpy, because offsets such as 93 and 101 are not aligned for the type.
  template <class T>
  T at(std::size_t row, std::size_t offset) const {
    T value;
    std::memcpy(&value, out.data() + row * itemsize + offset, sizeof(T));
    return value;
  }

  // All 10 stored bytes, trailing NULs included, so padding is compared too.
  std::string text(std::size_t row, std::size_t offset) const {
    return {reinterpret_cast<const char*>(out.data() + row * itemsize + offset), 10};
  }
};

// Expected S10 bytes: the text padded with NULs to 10 bytes, and a missing text as 10 NULs.
const std::string kSuspended{"Suspended\0", 10};
const std::string kOpen{"Open\0\0\0\0\0\0", 10};
const std::string kClose{"Close\0\0\0\0\0", 10};
const std::string kNone(10, '\0');

TEST(AssembleBars, WritesEveryRuleKind) {
  Bars bars;
  bars.run();
  for (std::size_t row = 0; row < 5; ++row) {
    SCOPED_TRACE("row " + std::to_string(row));
    EXPECT_EQ(bars.at<std::uint64_t>(row, 0), bars.dates[row]);
    // The NaN rule writes NaN on every row, and FloatOrNaN with source -1 does the same.
    EXPECT_TRUE(std::isnan(bars.at<double>(row, 8)));
    EXPECT_TRUE(std::isnan(bars.at<double>(row, 16)));
    EXPECT_EQ(std::isnan(bars.at<double>(row, 24)), std::isnan(bars.limit[row]));
    EXPECT_EQ(bars.at<std::uint64_t>(row, 32), 1u);
    EXPECT_EQ(bars.at<double>(row, 40), 1.0);
    const double nav = bars.nav[row];
    EXPECT_EQ(std::isnan(bars.at<double>(row, 48)), std::isnan(nav));
    EXPECT_EQ(bars.at<double>(row, 64), std::isnan(nav) ? 1.0 : 0.0);
    // A uint column written into an F8 field is converted to double.
    EXPECT_EQ(bars.at<double>(row, 93), static_cast<double>(bars.dates[row]));
    EXPECT_EQ(bars.at<std::uint64_t>(row, 101), std::isnan(nav) ? 1u : 0u);
    EXPECT_EQ(bars.at<std::uint8_t>(row, 109), std::isnan(nav) ? 1 : 0);
    EXPECT_EQ(bars.at<std::uint64_t>(row, 110),
              static_cast<std::uint64_t>(bars.counts[row]));
    EXPECT_EQ(bars.at<std::uint8_t>(row, 118), bars.counts[row] != 0.0 ? 1 : 0);
    // The Bool constant -2.0 is stored as 1: any nonzero constant counts as true.
    EXPECT_EQ(bars.at<std::uint8_t>(row, 119), 1);
    EXPECT_EQ(bars.at<std::uint8_t>(row, 120), kUntouched);  // gap between records
  }
  // Expected YYYYMMDDhhmmss values. Half a second before 1970 rounds down to the last whole second
  // of 1969-12-31.
  const std::vector<std::uint64_t> stamps{
      20240102000000, 19691231235959, 20000229123456, 16770921001243, 22620411234716};
  for (std::size_t row = 0; row < 5; ++row) {
    EXPECT_EQ(bars.at<std::uint64_t>(row, 121), stamps[row]) << row;
    EXPECT_EQ(bars.at<double>(row, 129), static_cast<double>(stamps[row])) << row;
  }
  EXPECT_EQ(bars.at<double>(2, 48), 1.2);
  EXPECT_EQ(bars.at<double>(0, 24), 5.0);
  EXPECT_EQ(bars.at<double>(4, 24), 9.0);
  // prev_close: NaN first, then the previous close (NaN after a NaN net value)
  EXPECT_TRUE(std::isnan(bars.at<double>(0, 56)));
  EXPECT_EQ(bars.at<double>(1, 56), 1.0);
  // Row 1's close is NaN, so row 2's prev_close is NaN too.
  EXPECT_TRUE(std::isnan(bars.at<double>(2, 56)));
  EXPECT_EQ(bars.at<double>(3, 56), 1.2);
  EXPECT_EQ(bars.at<double>(4, 56), 1.3);
  // suspended: both "Suspended"; differing; both "Open"; both "Close"; no status
  const std::vector<std::uint8_t> suspended{1, 0, 0, 1, 0};
  const std::vector<std::string> sub_text{kSuspended, kSuspended, kOpen, kClose, kNone};
  const std::vector<std::string> red_text{kSuspended, kClose, kOpen, kClose, kNone};
  for (std::size_t row = 0; row < 5; ++row) {
    EXPECT_EQ(bars.at<std::uint8_t>(row, 72), suspended[row]) << row;
    EXPECT_EQ(bars.text(row, 73), sub_text[row]) << row;
    EXPECT_EQ(bars.text(row, 83), red_text[row]) << row;
  }
}

// Zero rows with an empty buffer are accepted, since 0 rows of 137 bytes need 0 bytes.
TEST(AssembleBars, NoRowsWritesNothing) {
  Bars bars;
  bars.dates.clear();
  bars.nav.clear();
  bars.limit.clear();
  bars.counts.clear();
  bars.moments.clear();
  bars.subscribe.clear();
  bars.redeem.clear();
  bars.out.clear();
  EXPECT_NO_THROW(bars.run());
}

// With no fields, not a byte of the buffer changes.
TEST(AssembleBars, RecordWithoutFields) {
  Bars bars;
  bars.fields.clear();
  bars.run();
  EXPECT_EQ(bars.out, std::vector<std::uint8_t>(5 * 137, kUntouched));
}

// One refused input: name becomes the test name, spoil breaks a fresh fixture, and message is the
// exact what() text.
struct BadInput {
  const char* name;
  std::function<void(Bars&)> spoil;
  const char* message;
};

class AssembleBarsRejects : public ::testing::TestWithParam<BadInput> {};

// The buffer is compared afterwards as well, so every check must come before the first write.
TEST_P(AssembleBarsRejects, BeforeWritingAnything) {
  Bars bars;
  GetParam().spoil(bars);
  const std::vector<std::uint8_t> before = bars.out;
  try {
    bars.run();
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), GetParam().message);
  }
  EXPECT_EQ(bars.out, before);
}

// The last field is field 19, the F8 date-time at offset 129.
FieldSpec& last_field(Bars& b) {
  return b.fields.back();
}

// Messages name fields by their index in the list and rule kinds by number: 0 uint column, 1 NaN,
// 2 float column, 4 constant, 5 shifted, 7 suspended, 8 status text, 9 date-time. The size is
// checked first (684 is 5 × 137 - 1). An offset near the top of size_t is still refused and shown
// as given. A column of the wrong length is reported at the first field that reads it, for example
// column 2 at field 15. NaN reaches a bool field only from row 3 of the limit column.
INSTANTIATE_TEST_SUITE_P(
    Table, AssembleBarsRejects,
    ::testing::Values(
        BadInput{"buffer too small", [](Bars& b) { b.out.pop_back(); },
                 "bar records: buffer holds 684 bytes, expected 5 rows of 137 bytes"},
        BadInput{"offset outside item", [](Bars& b) { last_field(b).offset = 137; },
                 "bar field 19: offset 137 with size 8 does not fit in a record of 137 "
                 "bytes"},
        BadInput{"field overhangs item", [](Bars& b) { b.fields[12].offset = 130; },
                 "bar field 12: offset 130 with size 8 does not fit in a record of 137 "
                 "bytes"},
        BadInput{"huge offset", [](Bars& b) { b.fields[10].offset = std::size_t(-4); },
                 "bar field 10: offset 18446744073709551612 with size 10 does not fit "
                 "in a record of 137 bytes"},
        BadInput{"unknown type",
                 [](Bars& b) { b.fields[0].type = static_cast<FieldType>(7); },
                 "bar field 0: unknown field type 7"},
        BadInput{"unknown rule",
                 [](Bars& b) { b.fields[0].kind = static_cast<RuleKind>(10); },
                 "bar field 0: unknown rule kind 10"},
        BadInput{"NaN into U8", [](Bars& b) { b.fields[1].type = FieldType::U8; },
                 "bar field 1: rule kind 1 cannot write a field of type <u8"},
        BadInput{"uint column into bool",
                 [](Bars& b) { b.fields[0].type = FieldType::Bool; },
                 "bar field 0: rule kind 0 cannot write a field of type bool"},
        BadInput{"shifted into U8", [](Bars& b) { b.fields[7].type = FieldType::U8; },
                 "bar field 7: rule kind 5 cannot write a field of type <u8"},
        BadInput{"float column into text",
                 [](Bars& b) { b.fields[6].type = FieldType::S10; },
                 "bar field 6: rule kind 2 cannot write a field of type S10"},
        BadInput{"constant into text",
                 [](Bars& b) { b.fields[4].type = FieldType::S10; },
                 "bar field 4: rule kind 4 cannot write a field of type S10"},
        BadInput{"suspended into F8", [](Bars& b) { b.fields[9].type = FieldType::F8; },
                 "bar field 9: rule kind 7 cannot write a field of type <f8"},
        BadInput{"status text into bool",
                 [](Bars& b) { b.fields[10].type = FieldType::Bool; },
                 "bar field 10: rule kind 8 cannot write a field of type bool"},
        BadInput{"date-time into bool",
                 [](Bars& b) { b.fields[18].type = FieldType::Bool; },
                 "bar field 18: rule kind 9 cannot write a field of type bool"},
        BadInput{"float column out of range", [](Bars& b) { b.fields[6].source = 3; },
                 "bar field 6: float column 3 does not exist (3 given)"},
        BadInput{"negative float column", [](Bars& b) { b.fields[7].source = -1; },
                 "bar field 7: float column -1 does not exist (3 given)"},
        BadInput{"uint column out of range", [](Bars& b) { b.fields[0].source = 1; },
                 "bar field 0: uint column 1 does not exist (1 given)"},
        BadInput{"datetime column out of range",
                 [](Bars& b) { b.fields[19].source = 1; },
                 "bar field 19: datetime column 1 does not exist (1 given)"},
        BadInput{"second text column out of range",
                 [](Bars& b) { b.fields[9].source2 = 2; },
                 "bar field 9: text column 2 does not exist (2 given)"},
        BadInput{"float column too short", [](Bars& b) { b.counts.pop_back(); },
                 "bar field 15: float column 2 has 4 rows, expected 5"},
        BadInput{"text column too long",
                 [](Bars& b) { b.redeem.push_back(TextValue{}); },
                 "bar field 9: text column 1 has 6 rows, expected 5"},
        BadInput{"datetime column too short", [](Bars& b) { b.moments.pop_back(); },
                 "bar field 18: datetime column 0 has 4 rows, expected 5"},
        BadInput{"missing date-time", [](Bars& b) { b.moments[3] = fundcore::kNaT; },
                 "bar field 18: missing date-time (NaT) in row 3 of datetime column 0"},
        BadInput{"text not ASCII",
                 [](Bars& b) { b.subscribe[2] = texts_of({"暂停申购"})[0]; },
                 "column subscribe_status holds '暂停申购', which is not ASCII text"},
        BadInput{
            "bytes not UTF-8 are shown escaped",
            [](Bars& b) {
              // The literal is split so that the hex escape ends after "ff"; otherwise "e" would
              // be read as part of it. The message shows 0xff and the newline as \xNN.
              b.redeem[4] =
                  texts_of({"Op\xff"
                            "en\n"})[0];
            },
            "column redeem_status holds 'Op\\xffen\\x0a', which is not ASCII text"},
        BadInput{"fraction into U8", [](Bars& b) { b.counts[4] = 2.5; },
                 "bar field 15: value 2.5 in row 4 cannot be stored as an unsigned "
                 "integer"},
        BadInput{"negative into U8", [](Bars& b) { b.counts[1] = -1.0; },
                 "bar field 15: value -1.0 in row 1 cannot be stored as an unsigned "
                 "integer"},
        BadInput{"2^64 into U8", [](Bars& b) { b.counts[4] = 18446744073709551616.0; },
                 "bar field 15: value 1.8446744073709552e+19 in row 4 cannot be stored "
                 "as an unsigned integer"},
        BadInput{"NaN into U8 from a column", [](Bars& b) { b.counts[0] = kNaN; },
                 "bar field 15: value nan in row 0 cannot be stored as an unsigned "
                 "integer"},
        BadInput{"NaN into bool", [](Bars& b) { b.fields[16].source = 1; },
                 "bar field 16: value nan in row 3 cannot be stored as a boolean"},
        BadInput{"negative constant into U8",
                 [](Bars& b) { b.fields[4].constant = -1.0; },
                 "bar field 4: constant -1.0 cannot be stored as an unsigned integer"},
        BadInput{"NaN constant into bool",
                 [](Bars& b) { b.fields[17].constant = kNaN; },
                 "bar field 17: constant nan cannot be stored as a boolean"}),
    [](const auto& info) {
      // Non-alphanumeric characters become '_', because gtest needs test names made of letters,
      // digits and underscores.
      std::string name = info.param.name;
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

// nrows × 4 exceeds size_t, and the call must throw rather than use a wrapped product.
TEST(AssembleBars, RowCountTimesItemsizeMustNotOverflow) {
  BarColumns cols;
  cols.nrows = std::numeric_limits<std::size_t>::max() / 2;
  std::vector<std::uint8_t> out;
  EXPECT_THROW(fundcore::assemble_bars(out, 4, {}, cols), std::invalid_argument);
}

// Type and kind are plain integers: type 3 is S10, kind 8 is StatusText and kind 9 is DateTimeNs.
// Type 4, type -1, kind 10 and a negative offset are refused.
TEST(MakeField, ChecksTheIntegers) {
  const FieldSpec f = fundcore::make_field(3, 8, 73, 0, -1, 0.5);
  EXPECT_EQ(f.type, FieldType::S10);
  EXPECT_EQ(f.kind, RuleKind::StatusText);
  EXPECT_EQ(fundcore::make_field(0, 9, 0, 0, -1, 0.0).kind, RuleKind::DateTimeNs);
  EXPECT_EQ(f.offset, 73u);
  EXPECT_EQ(f.source, 0);
  EXPECT_EQ(f.source2, -1);
  EXPECT_EQ(f.constant, 0.5);
  EXPECT_THROW(fundcore::make_field(4, 0, 0, 0, 0, 0.0), std::invalid_argument);
  EXPECT_THROW(fundcore::make_field(-1, 0, 0, 0, 0, 0.0), std::invalid_argument);
  EXPECT_THROW(fundcore::make_field(0, 10, 0, 0, 0, 0.0), std::invalid_argument);
  EXPECT_THROW(fundcore::make_field(0, 0, -8, 0, 0, 0.0), std::invalid_argument);
}

// Texts that exercise the coding of a column: runs, equal texts at other addresses,
// more distinct texts than a linear search takes, cut texts, empty and missing ones,
// and halt texts longer than the 10 stored bytes.
TEST(AssembleBars, StatusTextsMatchAPlainReference) {
  // Sixteen texts, more than the eight that encode_texts searches one by one. "TenLetters" fits
  // the 10 bytes exactly, while "ElevenChars" and "SuspendedForGood" are cut. Because the
  // reference compares whole texts, the cut "SuspendedF" of "SuspendedForGood" must still count as
  // a halt text, while "SuspendedForBad" must not.
  const std::vector<std::string> pool{"Open",
                                      "Suspended",
                                      "Close",
                                      "Limited",
                                      "",
                                      "SuspendedForGood",
                                      "SuspendedForBad",
                                      "A",
                                      "B",
                                      "C",
                                      "D",
                                      "E",
                                      "F",
                                      "G",
                                      "TenLetters",
                                      "ElevenChars"};
  const std::vector<std::string> halt{"Suspended", "Close", "SuspendedForGood"};
  // A fixed seed gives the same rows on every run, so the count checked at the end is repeatable.
  std::mt19937 rng(7);
  const std::size_t nrows = 3000;
  // Each row owns its text (distinct addresses); runs repeat the row before.
  std::vector<std::optional<std::string>> a(nrows);
  std::vector<std::optional<std::string>> b(nrows);
  for (std::size_t row = 0; row < nrows; ++row) {
    for (auto* col : {&a, &b}) {
      // pick runs from 0 to 16, and 16 leaves the row missing. It is drawn even for copied rows,
      // so the random sequence does not depend on the branch taken.
      const auto pick = rng() % (pool.size() + 1);
      // After row 0, three rows in four repeat the row before. This builds runs of equal texts
      // held at different addresses.
      if (row > 0 && rng() % 4 != 0) {
        (*col)[row] = (*col)[row - 1];
      } else if (pick < pool.size()) {
        (*col)[row] = pool[pick];
      }
    }
    // One row in five copies a into b, which makes equal pairs and so suspended rows.
    if (rng() % 5 == 0) {
      b[row] = a[row];  // equal pairs, so that some rows are suspended
    }
  }
  // The TextValues point into the strings of a and b, which must outlive assemble_bars.
  const auto values = [](const std::vector<std::optional<std::string>>& col) {
    std::vector<TextValue> out;
    for (const auto& t : col) {
      out.push_back(t ? TextValue{t->data(), t->size()} : TextValue{});
    }
    return out;
  };
  const std::vector<TextValue> va = values(a);
  const std::vector<TextValue> vb = values(b);
  BarColumns cols;
  cols.nrows = nrows;
  cols.text_columns = {{"a", va}, {"b", vb}};
  cols.halt_texts = halt;
  // The two Suspended fields read the columns in both orders, and both must give the same flag.
  const std::vector<FieldSpec> fields{
      {FieldType::S10, RuleKind::StatusText, 0, 0, -1, 0.0},
      {FieldType::S10, RuleKind::StatusText, 10, 1, -1, 0.0},
      {FieldType::Bool, RuleKind::Suspended, 20, 0, 1, 0.0},
      {FieldType::Bool, RuleKind::Suspended, 21, 1, 0, 0.0},
  };
  std::vector<std::uint8_t> out(nrows * 22, kUntouched);
  fundcore::assemble_bars(out, 22, fields, cols);

  // The expected S10 bytes: at most the first 10 bytes, NUL-padded, and all NULs for a missing
  // text.
  const auto stored = [](const std::optional<std::string>& t) {
    std::string s = t ? t->substr(0, 10) : "";
    s.resize(10, '\0');
    return s;
  };
  std::size_t suspended = 0;
  for (std::size_t row = 0; row < nrows; ++row) {
    SCOPED_TRACE("row " + std::to_string(row));
    const auto* rec = reinterpret_cast<const char*>(out.data() + row * 22);
    EXPECT_EQ(std::string(rec, 10), stored(a[row]));
    EXPECT_EQ(std::string(rec + 10, 10), stored(b[row]));
    const bool halted = a[row] && b[row] && *a[row] == *b[row] &&
                        std::find(halt.begin(), halt.end(), *a[row]) != halt.end();
    EXPECT_EQ(rec[20], halted ? 1 : 0);
    EXPECT_EQ(rec[21], halted ? 1 : 0);
    suspended += halted ? 1 : 0;
  }
  // Makes sure the suspended path is actually exercised, not just the zero flag.
  EXPECT_GT(suspended, 50u);
}

// A column given as dictionary codes writes the bytes its per-row texts write.
TEST(AssembleBars, DictionaryCodesWriteWhatTheirTextsWrite) {
  // The empty text is a present entry, distinct from the missing text that code -1 stands for.
  const std::vector<std::string> words{"Open", "Suspended", "Close", "SuspendedForGood",
                                       ""};
  const std::vector<std::string> halt{"Suspended", "Close"};
  std::mt19937 rng(11);
  const std::size_t nrows = 500;
  std::vector<std::int8_t> codes(nrows);
  std::vector<TextValue> rows(nrows);
  for (std::size_t row = 0; row < nrows; ++row) {
    // Codes run from -1 to 4; -1 leaves the per-row value as the default missing TextValue.
    const auto code = static_cast<std::int8_t>(static_cast<int>(rng() % 6) - 1);
    codes[row] = code;
    if (code >= 0) {
      const std::string& w = words[static_cast<std::size_t>(code)];
      rows[row] = {w.data(), w.size()};
    }
  }
  std::vector<TextValue> dictionary;
  for (const auto& w : words) dictionary.push_back({w.data(), w.size()});
  const std::vector<FieldSpec> fields{
      {FieldType::S10, RuleKind::StatusText, 0, 0, -1, 0.0},
      {FieldType::Bool, RuleKind::Suspended, 10, 0, 0, 0.0},
  };
  BarColumns per_row;
  per_row.nrows = nrows;
  per_row.text_columns = {{"s", rows}};
  per_row.halt_texts = halt;
  // coded starts as a copy of per_row and swaps its values for codes into the same dictionary, so
  // both runs must write identical bytes.
  BarColumns coded = per_row;
  coded.text_columns[0].values = {};
  coded.text_columns[0].codes = codes;
  coded.text_columns[0].dictionary = dictionary;
  coded.text_columns[0].coded = true;
  std::vector<std::uint8_t> a(nrows * 11, kUntouched);
  std::vector<std::uint8_t> b(nrows * 11, kUntouched);
  fundcore::assemble_bars(a, 11, fields, per_row);
  fundcore::assemble_bars(b, 11, fields, coded);
  EXPECT_EQ(a, b);

  // 5 equals the dictionary size, one past the last valid code. No byte may be written before it
  // is refused.
  codes[nrows - 1] = 5;  // past the dictionary
  coded.text_columns[0].codes = codes;
  std::vector<std::uint8_t> c(nrows * 11, kUntouched);
  EXPECT_THROW(fundcore::assemble_bars(c, 11, fields, coded), std::invalid_argument);
  EXPECT_TRUE(
      std::all_of(c.begin(), c.end(), [](std::uint8_t x) { return x == kUntouched; }));
}

TEST(AssembleBars, LongTextInAnErrorIsCut) {
  std::string text;
  // "é" takes two bytes in UTF-8, so 70 of them are 140 bytes. The message keeps 64 characters,
  // which is 128 bytes, followed by "...".
  for (int i = 0; i < 70; ++i) text += "é";
  const std::vector<TextValue> col{{text.data(), text.size()}};
  BarColumns cols;
  cols.nrows = 1;
  cols.text_columns = {{"s", col}};
  const std::vector<FieldSpec> fields{
      {FieldType::S10, RuleKind::StatusText, 0, 0, -1, 0}};
  std::vector<std::uint8_t> out(10);
  try {
    fundcore::assemble_bars(out, 10, fields, cols);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "column s holds '" + text.substr(0, 64 * 2) +
                                         "...', which is not ASCII text");
  }
}

// Adjacent 8-byte fields written alike are written together; the bytes must be those
// of the same fields written one by one (in reverse order nothing is adjacent).
TEST(AssembleBars, AdjacentFieldsWriteTheSameBytes) {
  // 100 rows cross the 64-row blocks of write_records.
  const std::size_t nrows = 100;  // more than one block of rows
  std::vector<double> a(nrows);
  std::vector<double> b(nrows);
  for (std::size_t i = 0; i < nrows; ++i) {
    // Every seventh row of a is NaN, rows 0 and 7 among them.
    a[i] = i % 7 == 0 ? kNaN : 1.0 + static_cast<double>(i) / 8;
    b[i] = -static_cast<double>(i);
  }
  BarColumns cols;
  cols.nrows = nrows;
  cols.float_columns = {a, b};
  std::vector<FieldSpec> fields;
  // Each field starts where the previous one ends, so neighbours are adjacent and may be joined
  // into one run.
  const auto add = [&fields](FieldType type, RuleKind kind, std::int64_t source,
                             double constant) {
    const std::size_t offset =
        fields.empty()
            ? 0
            : fields.back().offset + fundcore::field_size(fields.back().type);
    fields.push_back({type, kind, offset, source, -1, constant});
  };
  for (double c :
       {1.0, -0.0, kNaN, 2.5, 7.0}) {  // five constants: a run is cut at four
    add(FieldType::F8, RuleKind::Constant, -1, c);
  }
  add(FieldType::U8, RuleKind::Constant, -1, 9.0);
  add(FieldType::F8, RuleKind::NaN, -1, 0.0);
  for (int i = 0; i < 5; ++i) {  // one column into five fields
    add(FieldType::F8, RuleKind::FloatColumn, 0, 0.0);
  }
  add(FieldType::F8, RuleKind::FloatColumn, 1, 0.0);  // another column
  add(FieldType::F8, RuleKind::FloatOrNaN, 0, 0.0);
  add(FieldType::F8, RuleKind::FloatOrNaN, -1, 0.0);
  add(FieldType::Bool, RuleKind::Constant, -1, 1.0);
  add(FieldType::F8, RuleKind::FloatColumn, 0, 0.0);
  add(FieldType::F8, RuleKind::Shifted, 0, 0.0);
  // The last field is an F8, so the record ends 8 bytes past its offset.
  const std::size_t itemsize = fields.back().offset + 8;
  std::vector<std::uint8_t> joined(nrows * itemsize, kUntouched);
  fundcore::assemble_bars(joined, itemsize, fields, cols);
  // Reversed, no field is followed by its neighbour, so each one is written alone. The two buffers
  // must match byte for byte.
  const std::vector<FieldSpec> reversed(fields.rbegin(), fields.rend());
  std::vector<std::uint8_t> single(nrows * itemsize, kUntouched);
  fundcore::assemble_bars(single, itemsize, reversed, cols);
  EXPECT_EQ(joined, single);
  double nan_bits = 0;
  // Offset 64 is field 8, the second copy of column a, and a[7] is NaN, so NaN must survive the
  // joined copy.
  std::memcpy(&nan_bits, joined.data() + 7 * itemsize + 64, 8);  // row 7, field 8
  EXPECT_TRUE(std::isnan(nan_bits));
}

// Adjacent status fields of at most two text columns are written together from a
// table of their bytes per pair of codes; the bytes must be those of the same fields
// written one by one (in reverse order nothing is adjacent). Cases: the usual
// suspended flag and two statuses; one column twice; three columns (cut after two); a
// run wider than 32 bytes (cut); too narrow a run (left alone).
TEST(AssembleBars, AdjacentStatusFieldsWriteTheSameBytes) {
  using Layout = std::vector<std::pair<FieldType, std::pair<int, int>>>;
  // Each layout lists field types with their (source, source2) pair. Bool means a Suspended flag
  // over those two text columns, and S10 means the status text of source.
  const std::vector<Layout> layouts{
      {{FieldType::Bool, {1, 0}}, {FieldType::S10, {0, -1}}, {FieldType::S10, {1, -1}}},
      {{FieldType::S10, {0, -1}}, {FieldType::S10, {0, -1}}},
      {{FieldType::S10, {0, -1}}, {FieldType::S10, {1, -1}}, {FieldType::S10, {2, -1}}},
      {{FieldType::S10, {1, -1}},
       {FieldType::Bool, {0, 1}},
       {FieldType::S10, {0, -1}},
       {FieldType::S10, {1, -1}},
       {FieldType::Bool, {1, 1}}},
      {{FieldType::Bool, {0, 1}}, {FieldType::Bool, {1, 0}}},
  };
  const std::vector<const char*> words{"Open", "Suspended", "Close", "Limited",
                                       "SuspendedForGood"};
  const std::size_t nrows = 150;  // more than one block of rows
  std::mt19937 rng(5);
  std::vector<std::vector<TextValue>> columns(3, std::vector<TextValue>(nrows));
  for (auto& column : columns) {
    for (auto& value : column) {
      const auto pick = rng() % (words.size() + 1);
      if (pick < words.size()) {
        value = {words[pick], std::strlen(words[pick])};
      }
    }
  }
  BarColumns cols;
  cols.nrows = nrows;
  cols.text_columns = {{"a", columns[0]}, {"b", columns[1]}, {"c", columns[2]}};
  cols.halt_texts = {"Suspended", "Close"};
  for (std::size_t n = 0; n < layouts.size(); ++n) {
    SCOPED_TRACE("layout " + std::to_string(n));
    std::vector<FieldSpec> fields;
    // Byte 0 holds a Bool constant and bytes 1 and 2 are left as a gap, so the status fields start
    // at 3.
    std::size_t offset = 3;  // after a byte-wide constant and a gap
    fields.push_back({FieldType::Bool, RuleKind::Constant, 0, -1, -1, 1.0});
    for (const auto& [type, sources] : layouts[n]) {
      const RuleKind kind =
          type == FieldType::S10 ? RuleKind::StatusText : RuleKind::Suspended;
      fields.push_back({type, kind, offset, sources.first, sources.second, 0.0});
      offset += fundcore::field_size(type);
    }
    // One spare byte after the last field, which must stay untouched.
    const std::size_t itemsize = offset + 1;
    std::vector<std::uint8_t> joined(nrows * itemsize, kUntouched);
    fundcore::assemble_bars(joined, itemsize, fields, cols);
    const std::vector<FieldSpec> reversed(fields.rbegin(), fields.rend());
    std::vector<std::uint8_t> single(nrows * itemsize, kUntouched);
    fundcore::assemble_bars(single, itemsize, reversed, cols);
    EXPECT_EQ(joined, single);
    EXPECT_EQ(joined[itemsize - 1], kUntouched);  // the byte after the run is left
  }
}

// YYYYMMDDhhmmss from the standard library's calendar.
std::uint64_t calendar_int(std::int64_t ns) {
  using namespace std::chrono;
  // floor rounds toward negative infinity, so a moment before 1970 falls in the earlier day. For
  // example, -1 ns is 1969-12-31 23:59:59.
  const sys_time<nanoseconds> moment{nanoseconds{ns}};
  const auto day = floor<days>(moment);
  const year_month_day date{day};
  const hh_mm_ss clock{floor<seconds>(moment - day)};
  return static_cast<std::uint64_t>(static_cast<int>(date.year())) * 10'000'000'000ULL +
         unsigned{date.month()} * 100'000'000ULL + unsigned{date.day()} * 1'000'000ULL +
         static_cast<std::uint64_t>(clock.hours().count()) * 10'000 +
         static_cast<std::uint64_t>(clock.minutes().count()) * 100 +
         static_cast<std::uint64_t>(clock.seconds().count());
}

// Every month boundary and leap day from 1678 to 2261, at times that walk through the
// day, and runs of whole days: a column (whose months are reused from row to row) and
// single values must both agree with the calendar.
TEST(DateTimeInt, MatchesTheCalendar) {
  std::vector<std::int64_t> moments;
  const std::int64_t first = nanos(1678, 1, 1);
  const std::int64_t last = nanos(2261, 12, 31);
  const std::int64_t day = 86'400'000'000'000;
  // Each step is a day plus 1 h 1 min 1 s and 7 ns, so the time of day walks through the clock
  // across the whole range.
  for (std::int64_t t = first; t < last; t += day + 3'661'000'000'007) {
    moments.push_back(t);
  }
  for (std::int64_t t = nanos(1969, 12, 1); t < nanos(1970, 3, 1); t += day) {
    moments.push_back(t);
    // t - 1 is the last nanosecond of the day before, on both sides of 1970.
    moments.push_back(t - 1);
  }
  // Midnights, as fund dates come: day after day through a leap year's turn, backwards
  // through a leap month, and steps of 27 to 62 days from a month's last day.
  for (std::int64_t t = nanos(1999, 12, 1); t < nanos(2001, 3, 1); t += day) {
    moments.push_back(t);
  }
  for (std::int64_t t = nanos(2024, 3, 5); t > nanos(2024, 1, 25); t -= day) {
    moments.push_back(t);
  }
  for (const std::int64_t step : {27, 28, 29, 30, 31, 59, 62}) {
    for (std::int64_t t = nanos(2023, 1, 31); t < nanos(2026, 1, 1); t += step * day) {
      moments.push_back(t);
    }
  }
  moments.push_back(nanos(2261, 12, 31));
  moments.push_back(nanos(1678, 1, 1));
  BarColumns cols;
  cols.nrows = moments.size();
  cols.datetime_columns = {moments};
  const std::vector<FieldSpec> fields{
      {FieldType::U8, RuleKind::DateTimeNs, 0, 0, -1, 0}};
  std::vector<std::uint64_t> ints(moments.size());
  // The uint64 vector is handed over as bytes, one 8-byte record per row.
  fundcore::assemble_bars(
      {reinterpret_cast<std::uint8_t*>(ints.data()), ints.size() * 8}, 8, fields, cols);
  for (std::size_t i = 0; i < moments.size(); ++i) {
    const std::uint64_t expected = calendar_int(moments[i]);
    ASSERT_EQ(ints[i], expected) << moments[i];
    // The single-value datetime_int must agree with the column path as well.
    ASSERT_EQ(fundcore::datetime_int(moments[i]), expected) << moments[i];
  }
}

}  // namespace
