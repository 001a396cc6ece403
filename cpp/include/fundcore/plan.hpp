// The plan of a bar array: every field's rule turned into one write step, checked
// against the columns before anything is written.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fundcore/bar_engine.hpp"
#include "fundcore/buffer.hpp"
#include "fundcore/text_codes.hpp"

namespace fundcore {

// What the row loop does for one field.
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
  TextRun,     // adjacent Suspended and StatusText fields of at most two text
               // columns: the bytes of each pair of codes, from a table
  Invalid,     // the rule cannot write a field of this type
};

// Most bytes of adjacent 8-byte fields that one step writes together.
inline constexpr std::size_t kMaxRun = 32;

struct Step {
  Op op = Op::Bytes8;
  std::size_t offset = 0;
  std::size_t width = 8;  // bytes written per row
  const double* floats = nullptr;
  const std::uint64_t* uints = nullptr;
  const TextCodes* texts = nullptr;
  const TextCodes* texts2 = nullptr;
  std::uint64_t bits = 0;                    // the value of Bytes8 and Byte1
  std::array<std::uint8_t, kMaxRun> fill{};  // the bytes of Fill
  // TextRun: kMaxRun bytes per pair of codes (codes of `texts` times `pairs`, plus
  // those of `texts2`; texts2 null when the run reads one column).
  const std::uint8_t* table = nullptr;
  std::size_t pairs = 0;
};

// The columns a plan's steps point into: date-time integers and text codes made from
// the caller's columns, each on its first use. Must outlive the steps.
struct PlanColumns {
  std::vector<std::optional<Buffer<std::uint64_t>>> dates;
  std::vector<std::optional<TextCodes>> texts;
  std::vector<std::vector<std::uint8_t>> tables;  // of TextRun steps
};

// The steps of `fields` over `cols`, adjacent alike steps joined. Throws
// std::invalid_argument naming the field for anything that does not fit.
std::vector<Step> build_plan(std::span<const FieldSpec> fields, std::size_t itemsize,
                             const BarColumns& cols, PlanColumns& made);

}  // namespace fundcore
