// Status texts as dictionary codes: each distinct text checked (ASCII) and cut to its
// 10 bytes once.
#include "fundcore/text_codes.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

namespace fundcore {

namespace {

// Distinct texts of a column searched one by one; past this many, through a hash map.
constexpr std::size_t kLinearDistinct = 8;
// Characters of a text shown in an error message.
constexpr std::size_t kShownChars = 64;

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
}  // namespace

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

namespace {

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

// The stored bytes and halt index of one distinct text, appended to `out`.
void add_text(TextCodes& out, const TextColumn& column, std::string_view text,
              const std::vector<std::string>& halt) {
  if (!is_ascii(text)) {
    throw std::invalid_argument("column " + column.name + " holds '" +
                                shown_text(text) + "', which is not ASCII text");
  }
  const std::size_t kept = std::min(text.size(), kStatusTextSize);
  out.stored.insert(out.stored.end(), text.data(), text.data() + kept);
  out.stored.insert(out.stored.end(), kStatusTextSize - kept, '\0');
  const auto found = std::find(halt.begin(), halt.end(), text);
  out.halt.push_back(
      found == halt.end() ? -1 : static_cast<std::int32_t>(found - halt.begin()));
}

// A dictionary-coded column: each dictionary entry checked once, each row's code
// checked against the dictionary and shifted so that 0 is the missing text.
TextCodes decode_dictionary(const TextColumn& column,
                            const std::vector<std::string>& halt) {
  TextCodes out;
  out.stored.assign(kStatusTextSize, '\0');
  out.halt.push_back(-1);
  for (const TextValue& entry : column.dictionary) {
    if (entry.data == nullptr) {
      // a missing entry: the bytes and halt index of code 0
      out.stored.insert(out.stored.end(), kStatusTextSize, '\0');
      out.halt.push_back(-1);
    } else {
      add_text(out, column, {entry.data, entry.size}, halt);
    }
  }
  const auto size = static_cast<std::int32_t>(column.dictionary.size());
  const std::size_t nrows = column.codes.size();
  out.codes.resize(nrows);
  const std::int8_t* const codes = column.codes.data();
  std::int32_t bad = 0;  // any code outside [-1, size) leaves a mark here
  for (std::size_t row = 0; row < nrows; ++row) {
    const std::int32_t code = codes[row];
    bad |= static_cast<std::int32_t>(code < -1 || code >= size);
    out.codes[row] = static_cast<std::uint32_t>(code + 1);
  }
  if (bad != 0) {
    for (std::size_t row = 0; row < nrows; ++row) {
      if (codes[row] < -1 || codes[row] >= size) {
        throw std::invalid_argument(
            "column " + column.name + " holds code " + std::to_string(codes[row]) +
            " in row " + std::to_string(row) + ", outside its dictionary of " +
            std::to_string(size) + " texts");
      }
    }
  }
  return out;
}

}  // namespace

// Codes a text column, checking each distinct text once. Statuses come in long runs,
// so a text equal to the one before (often the very same bytes) is settled first.
TextCodes encode_texts(const TextColumn& column, const std::vector<std::string>& halt) {
  if (column.coded) {
    return decode_dictionary(column, halt);
  }
  TextCodes out;
  const std::size_t nrows = column.values.size();
  out.codes.resize(nrows);
  out.stored.assign(kStatusTextSize, '\0');
  out.halt.push_back(-1);
  std::vector<std::string_view> distinct;
  std::unordered_map<std::string_view, std::uint32_t> index;

  const auto add = [&](std::string_view text) -> std::uint32_t {
    add_text(out, column, text, halt);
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

}  // namespace fundcore
