#include "fundcore/bar_engine.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using fundcore::BarColumns;
using fundcore::FieldSpec;
using fundcore::FieldType;
using fundcore::RuleKind;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::uint8_t kUntouched = 0xAB;

// A record with every rule kind, a one-byte gap at 120, and five rows of statuses
// covering both suspended and not suspended pairs.
struct Bars {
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
  };
  std::size_t itemsize = 121;
  std::vector<std::uint64_t> dates{20240102, 20240103, 20240104, 20240105, 20240108};
  std::vector<double> nav{1.0, kNaN, 1.2, 1.3, 1.4};
  std::vector<double> limit{5.0, 6.0, 7.0, kNaN, 9.0};
  std::vector<double> counts{0.0, 3.0, 9007199254740992.0, 1.0, 18446744073709549568.0};
  std::vector<std::int64_t> subscribe{0, 0, 1, 2, -1};
  std::vector<std::int64_t> redeem{0, 2, 1, 2, -1};
  std::string texts{"Suspended\0Open\0\0\0\0\0\0Close\0\0\0\0\0", 30};
  std::vector<std::uint8_t> halted{1, 0, 1};
  std::vector<std::uint8_t> out = std::vector<std::uint8_t>(5 * 121, kUntouched);

  BarColumns columns() const {
    BarColumns cols;
    cols.nrows = dates.size();
    cols.float_columns = {nav, limit, counts};
    cols.uint_columns = {dates};
    cols.code_columns = {subscribe, redeem};
    cols.text_table = texts;
    cols.halted = halted;
    return cols;
  }

  void run() { fundcore::assemble_bars(out, itemsize, fields, columns()); }

  template <class T>
  T at(std::size_t row, std::size_t offset) const {
    T value;
    std::memcpy(&value, out.data() + row * itemsize + offset, sizeof(T));
    return value;
  }

  std::string text(std::size_t row, std::size_t offset) const {
    return {reinterpret_cast<const char*>(out.data() + row * itemsize + offset), 10};
  }
};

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
    EXPECT_TRUE(std::isnan(bars.at<double>(row, 8)));
    EXPECT_TRUE(std::isnan(bars.at<double>(row, 16)));
    EXPECT_EQ(std::isnan(bars.at<double>(row, 24)), std::isnan(bars.limit[row]));
    EXPECT_EQ(bars.at<std::uint64_t>(row, 32), 1u);
    EXPECT_EQ(bars.at<double>(row, 40), 1.0);
    const double nav = bars.nav[row];
    EXPECT_EQ(std::isnan(bars.at<double>(row, 48)), std::isnan(nav));
    EXPECT_EQ(bars.at<double>(row, 64), std::isnan(nav) ? 1.0 : 0.0);
    EXPECT_EQ(bars.at<double>(row, 93), static_cast<double>(bars.dates[row]));
    EXPECT_EQ(bars.at<std::uint64_t>(row, 101), std::isnan(nav) ? 1u : 0u);
    EXPECT_EQ(bars.at<std::uint8_t>(row, 109), std::isnan(nav) ? 1 : 0);
    EXPECT_EQ(bars.at<std::uint64_t>(row, 110),
              static_cast<std::uint64_t>(bars.counts[row]));
    EXPECT_EQ(bars.at<std::uint8_t>(row, 118), bars.counts[row] != 0.0 ? 1 : 0);
    EXPECT_EQ(bars.at<std::uint8_t>(row, 119), 1);
    EXPECT_EQ(bars.at<std::uint8_t>(row, 120), kUntouched);  // gap between records
  }
  EXPECT_EQ(bars.at<double>(2, 48), 1.2);
  EXPECT_EQ(bars.at<double>(0, 24), 5.0);
  EXPECT_EQ(bars.at<double>(4, 24), 9.0);
  // prev_close: NaN first, then the previous close (NaN after a NaN net value)
  EXPECT_TRUE(std::isnan(bars.at<double>(0, 56)));
  EXPECT_EQ(bars.at<double>(1, 56), 1.0);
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

TEST(AssembleBars, NoRowsWritesNothing) {
  Bars bars;
  bars.dates.clear();
  bars.nav.clear();
  bars.limit.clear();
  bars.counts.clear();
  bars.subscribe.clear();
  bars.redeem.clear();
  bars.out.clear();
  EXPECT_NO_THROW(bars.run());
}

TEST(AssembleBars, RecordWithoutFields) {
  Bars bars;
  bars.fields.clear();
  bars.run();
  EXPECT_EQ(bars.out, std::vector<std::uint8_t>(5 * 121, kUntouched));
}

struct BadInput {
  const char* name;
  std::function<void(Bars&)> spoil;
  const char* message;
};

class AssembleBarsRejects : public ::testing::TestWithParam<BadInput> {};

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

FieldSpec& last_field(Bars& b) {
  return b.fields.back();
}

INSTANTIATE_TEST_SUITE_P(
    Table, AssembleBarsRejects,
    ::testing::Values(
        BadInput{"buffer too small", [](Bars& b) { b.out.pop_back(); },
                 "bar records: buffer holds 604 bytes, expected 5 rows of 121 bytes"},
        BadInput{"offset outside item", [](Bars& b) { last_field(b).offset = 121; },
                 "bar field 17: offset 121 with size 1 does not fit in a record of 121 "
                 "bytes"},
        BadInput{"field overhangs item", [](Bars& b) { b.fields[12].offset = 115; },
                 "bar field 12: offset 115 with size 8 does not fit in a record of 121 "
                 "bytes"},
        BadInput{"huge offset", [](Bars& b) { b.fields[10].offset = std::size_t(-4); },
                 "bar field 10: offset 18446744073709551612 with size 10 does not fit "
                 "in a record of 121 bytes"},
        BadInput{"unknown type",
                 [](Bars& b) { b.fields[0].type = static_cast<FieldType>(7); },
                 "bar field 0: unknown field type 7"},
        BadInput{"unknown rule",
                 [](Bars& b) { b.fields[0].kind = static_cast<RuleKind>(9); },
                 "bar field 0: unknown rule kind 9"},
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
        BadInput{"float column out of range", [](Bars& b) { b.fields[6].source = 3; },
                 "bar field 6: float column 3 does not exist (3 given)"},
        BadInput{"negative float column", [](Bars& b) { b.fields[7].source = -1; },
                 "bar field 7: float column -1 does not exist (3 given)"},
        BadInput{"uint column out of range", [](Bars& b) { b.fields[0].source = 1; },
                 "bar field 0: uint column 1 does not exist (1 given)"},
        BadInput{"second code column out of range",
                 [](Bars& b) { b.fields[9].source2 = 2; },
                 "bar field 9: code column 2 does not exist (2 given)"},
        BadInput{"float column too short", [](Bars& b) { b.counts.pop_back(); },
                 "bar field 15: float column 2 has 4 rows, expected 5"},
        BadInput{"code column too long", [](Bars& b) { b.redeem.push_back(0); },
                 "bar field 9: code column 1 has 6 rows, expected 5"},
        BadInput{"code past the table", [](Bars& b) { b.redeem[3] = 3; },
                 "bar field 9: status code 3 in row 3 of code column 1 is outside "
                 "-1..2"},
        BadInput{"code below -1", [](Bars& b) { b.subscribe[4] = -2; },
                 "bar field 9: status code -2 in row 4 of code column 0 is outside "
                 "-1..2"},
        BadInput{"text table size", [](Bars& b) { b.texts.pop_back(); },
                 "bar records: status text table holds 29 bytes, expected 10 per "
                 "status for 3 statuses"},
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
                 [](Bars& b) { last_field(b).constant = kNaN; },
                 "bar field 17: constant nan cannot be stored as a boolean"}),
    [](const auto& info) {
      std::string name = info.param.name;
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

TEST(AssembleBars, RowCountTimesItemsizeMustNotOverflow) {
  BarColumns cols;
  cols.nrows = std::numeric_limits<std::size_t>::max() / 2;
  std::vector<std::uint8_t> out;
  EXPECT_THROW(fundcore::assemble_bars(out, 4, {}, cols), std::invalid_argument);
}

TEST(MakeField, ChecksTheIntegers) {
  const FieldSpec f = fundcore::make_field(3, 8, 73, 0, -1, 0.5);
  EXPECT_EQ(f.type, FieldType::S10);
  EXPECT_EQ(f.kind, RuleKind::StatusText);
  EXPECT_EQ(f.offset, 73u);
  EXPECT_EQ(f.source, 0);
  EXPECT_EQ(f.source2, -1);
  EXPECT_EQ(f.constant, 0.5);
  EXPECT_THROW(fundcore::make_field(4, 0, 0, 0, 0, 0.0), std::invalid_argument);
  EXPECT_THROW(fundcore::make_field(-1, 0, 0, 0, 0, 0.0), std::invalid_argument);
  EXPECT_THROW(fundcore::make_field(0, 9, 0, 0, 0, 0.0), std::invalid_argument);
  EXPECT_THROW(fundcore::make_field(0, 0, -8, 0, 0, 0.0), std::invalid_argument);
}

}  // namespace
