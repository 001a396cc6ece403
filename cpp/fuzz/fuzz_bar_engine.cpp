// libFuzzer target: any layout and columns either fill the records or are refused
// with std::invalid_argument; nothing is read or written out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "fundcore/bar_engine.hpp"

namespace {

// Reads the fuzzer's bytes front to back; zeros once they run out.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }

  double number() {
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) {
      bits = (bits << 8) | byte();
    }
    double value = 0.0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }

  // A length near `nrows`, sometimes off by one so that length checks are exercised.
  std::size_t length(std::size_t nrows) {
    switch (byte() % 8) {
      case 0:
        return nrows + 1;
      case 1:
        return nrows == 0 ? 0 : nrows - 1;
      default:
        return nrows;
    }
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const std::size_t nrows = in.byte() % 9;
  const std::size_t itemsize = in.byte() % 72;
  const std::size_t nstatus = in.byte() % 4;

  std::vector<fundcore::FieldSpec> fields(in.byte() % 8);
  for (auto& f : fields) {
    f.type = static_cast<fundcore::FieldType>(in.byte() % 5);
    f.kind = static_cast<fundcore::RuleKind>(in.byte() % 10);
    f.offset = in.byte() % 80;
    f.source = static_cast<std::int8_t>(in.byte()) % 4;
    f.source2 = static_cast<std::int8_t>(in.byte()) % 4;
    f.constant = in.number();
  }

  std::vector<std::vector<double>> floats(2);
  for (auto& col : floats) {
    col.resize(in.length(nrows));
    for (double& v : col) v = in.number();
  }
  std::vector<std::uint64_t> uints(in.length(nrows));
  for (auto& v : uints) v = in.byte();
  std::vector<std::vector<std::int64_t>> codes(2);
  for (auto& col : codes) {
    col.resize(in.length(nrows));
    for (auto& v : col) v = static_cast<std::int8_t>(in.byte()) % 5;
  }
  std::vector<char> texts(nstatus * fundcore::kStatusTextSize + (in.byte() % 8 == 0));
  for (char& c : texts) c = static_cast<char>(in.byte());
  std::vector<std::uint8_t> halted(nstatus);
  for (auto& h : halted) h = in.byte() % 2;

  fundcore::BarColumns cols;
  cols.nrows = nrows;
  cols.float_columns = {floats[0], floats[1]};
  cols.uint_columns = {uints};
  cols.code_columns = {codes[0], codes[1]};
  cols.text_table = texts;
  cols.halted = halted;
  std::vector<std::uint8_t> out(nrows * itemsize + (in.byte() % 8 == 0));
  try {
    fundcore::assemble_bars(out, itemsize, fields, cols);
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
