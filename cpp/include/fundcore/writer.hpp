// The writer of a bar array: runs a plan's steps over every row, block by block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "fundcore/plan.hpp"

namespace fundcore {

// Writes every step into the nrows records of `itemsize` bytes at `out`.
void write_records(std::uint8_t* out, std::size_t nrows, std::size_t itemsize,
                   std::span<const Step> steps);

}  // namespace fundcore
