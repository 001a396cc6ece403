// The writer of a bar array: runs a plan's steps over every row, block by block.
#include "fundcore/writer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

namespace fundcore {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Rows per block of the write loop: 64 records of a usual bar fit in a few KiB.
constexpr std::size_t kBlockRows = 64;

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
void fill_rows(std::size_t first, std::size_t end, std::uint8_t* dst,
               std::size_t itemsize, const std::uint8_t* fill) {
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
    case Op::TextRun: {
      // Two 16-byte stores that together cover the run's width (16 to 32 bytes).
      const std::uint32_t* const codes = step.texts->codes.data();
      const std::uint8_t* const table = step.table;
      const std::size_t tail = step.width - 16;
      if (step.texts2 == nullptr) {
        each_row(first, end, dst, itemsize,
                 [codes, table, tail](std::size_t row, std::uint8_t* d) {
                   const std::uint8_t* entry =
                       table + std::size_t{codes[row]} * kMaxRun;
                   std::memcpy(d, entry, 16);
                   std::memcpy(d + tail, entry + tail, 16);
                 });
      } else {
        const std::uint32_t* const codes2 = step.texts2->codes.data();
        const std::size_t pairs = step.pairs;
        each_row(first, end, dst, itemsize,
                 [codes, codes2, pairs, table, tail](std::size_t row, std::uint8_t* d) {
                   const std::uint8_t* entry =
                       table + (codes[row] * pairs + codes2[row]) * kMaxRun;
                   std::memcpy(d, entry, 16);
                   std::memcpy(d + tail, entry + tail, 16);
                 });
      }
      break;
    }
    case Op::Invalid:  // refused when the plan was built
      break;
  }
}

}  // namespace

void write_records(std::uint8_t* out, std::size_t nrows, std::size_t itemsize,
                   std::span<const Step> steps) {
  // Rows go in blocks small enough to stay in the first-level cache; within a block
  // each field is written for every row, so the choice of what to write is made once
  // per field and block rather than once per field and row.
  for (std::size_t first = 0; first < nrows; first += kBlockRows) {
    const std::size_t end = std::min(nrows, first + kBlockRows);
    std::uint8_t* block = out + first * itemsize;
    for (const Step& step : steps) {
      write_rows(step, first, end, block + step.offset, itemsize);
    }
  }
}

}  // namespace fundcore
