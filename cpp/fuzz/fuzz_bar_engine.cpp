// libFuzzer target: any layout and columns either fill the records or are refused
// with std::invalid_argument; nothing is read or written out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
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

  std::vector<fundcore::FieldSpec> fields(in.byte() % 8);
  for (auto& f : fields) {
    f.type = static_cast<fundcore::FieldType>(in.byte() % 5);
    f.kind = static_cast<fundcore::RuleKind>(in.byte() % 11);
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
  std::vector<std::int64_t> moments(in.length(nrows));
  for (auto& v : moments) {
    const double x = in.number();
    std::memcpy(&v, &x, sizeof v);  // any 64 bits, NaT included
  }
  // Texts of up to 15 bytes cut from one pool of fuzzer bytes; length 15 is missing.
  std::vector<char> pool(64);
  for (char& c : pool) c = static_cast<char>(in.byte());
  std::vector<std::vector<fundcore::TextValue>> texts(2);
  for (auto& col : texts) {
    col.resize(in.length(nrows));
    for (auto& t : col) {
      const std::size_t len = in.byte() % 16;
      if (len < 15) {
        t = {pool.data() + in.byte() % (pool.size() - len), len};
      }
    }
  }

  fundcore::BarColumns cols;
  cols.nrows = nrows;
  cols.float_columns = {floats[0], floats[1]};
  cols.uint_columns = {uints};
  cols.datetime_columns = {moments};
  cols.text_columns = {{"a", texts[0]}, {"b", texts[1]}};
  cols.halt_texts = {std::string(pool.data(), in.byte() % 12), "Close"};
  std::vector<std::uint8_t> out(nrows * itemsize + (in.byte() % 8 == 0));
  try {
    fundcore::assemble_bars(out, itemsize, fields, cols);
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
