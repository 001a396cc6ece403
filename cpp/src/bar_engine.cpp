// The bar engine's entry: builds the plan of a field layout and runs the writer.
#include "fundcore/bar_engine.hpp"

#include <bit>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "fundcore/plan.hpp"
#include "fundcore/writer.hpp"

namespace fundcore {

// Fields are copied straight from host values, so a big-endian build is rejected at compile time
// instead of writing wrong bytes.
static_assert(std::endian::native == std::endian::little,
              "record fields are written in the host's byte order, which must be "
              "little-endian");
// F8 fields are written as 8 raw IEEE-754 bytes, so a double of any other size or format fails the
// build.
static_assert(sizeof(double) == 8 && std::numeric_limits<double>::is_iec559);

// Gives the byte width of each field type, which the plan uses to check that offset plus width
// fits in a record. A value outside the enum falls past the switch to the throw.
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

// Turns raw integer codes into a FieldSpec, rejecting codes past the last enumerator and negative
// offsets. Source indices and the constant are checked later, when the plan is built against the
// columns.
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
  // Guards the multiplication below, so that with itemsize 16 at most SIZE_MAX/16 rows pass. An
  // itemsize of 0 skips the check because the product is 0.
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
  // Row counts above 2^32-1 are rejected even when the buffer size matches.
  if (nrows > std::numeric_limits<std::uint32_t>::max()) {
    throw std::invalid_argument("bar records: " + std::to_string(nrows) +
                                " rows are more than one call can write");
  }
  // The steps point into made's date-time integers, text codes and tables, so made must stay alive
  // until write_records returns.
  PlanColumns made;
  const std::vector<Step> steps = build_plan(fields, itemsize, cols, made);
  write_records(out.data(), nrows, itemsize, steps);
}

}  // namespace fundcore
