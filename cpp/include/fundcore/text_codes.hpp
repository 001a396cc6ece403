// Status texts as dictionary codes: each distinct text is checked and cut once, and a
// row carries only its code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fundcore/bar_engine.hpp"
#include "fundcore/buffer.hpp"

namespace fundcore {

// A text column reduced to one code per row: code 0 is a missing text, code k > 0 the
// k-th distinct text. Per code: the 10 bytes to store, and the index of the text in
// the halt texts (-1 when it is none of them, and for code 0).
struct TextCodes {
  Buffer<std::uint32_t> codes;  // every row written by the coding
  std::vector<char> stored;
  std::vector<std::int32_t> halt;
};

// Codes a text column, per-row texts or dictionary codes alike. Throws
// std::invalid_argument naming the column for a text that is not ASCII, and for a
// code outside the column's dictionary.
TextCodes encode_texts(const TextColumn& column, const std::vector<std::string>& halt);

// A text as it is shown in a message: well-formed UTF-8 as it is, any other byte and
// the control characters as \xNN, at most 64 characters and then "...".
std::string shown_text(std::string_view text);

}  // namespace fundcore
