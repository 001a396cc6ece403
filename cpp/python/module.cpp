// quorvex_mod_fund._core: converts Python arguments for the fundcore library.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include "fundcore/bar_engine.hpp"
#include "fundcore/trailing.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

template <class T>
using Column = nb::ndarray<const T, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using RecordBytes =
    nb::ndarray<std::uint8_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
// (type, kind, offset, source, source2, constant)
using FieldTuple = std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                              std::int64_t, double>;

template <class T>
std::vector<std::span<const T>> spans_of(const std::vector<Column<T>>& arrays) {
  std::vector<std::span<const T>> spans;
  spans.reserve(arrays.size());
  for (const auto& a : arrays) {
    spans.emplace_back(a.data(), a.shape(0));
  }
  return spans;
}

std::size_t non_negative(std::int64_t value, const char* name) {
  if (value < 0) {
    throw std::invalid_argument(std::string(name) + " must not be negative, got " +
                                std::to_string(value));
  }
  return static_cast<std::size_t>(value);
}

// Releases a buffer view of a Python object when it goes out of scope.
class BufferView {
 public:
  BufferView() = default;
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;
  ~BufferView() {
    if (held_) {
      PyBuffer_Release(&view_);
    }
  }

  // Takes a strided view of `obj`; throws the Python error when it has none.
  const Py_buffer& take(PyObject* obj) {
    if (PyObject_GetBuffer(obj, &view_, PyBUF_RECORDS_RO) != 0) {
      throw nb::python_error();
    }
    held_ = true;
    return view_;
  }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

// The objects of a text column's values: any one-dimensional buffer of object
// pointers (a numpy array of objects, a ctypes array of py_object, ...).
struct ObjectItems {
  const char* base = nullptr;  // address of the first object pointer
  std::size_t count = 0;
  Py_ssize_t stride = 0;  // bytes between object pointers
};

// The objects of `values`, read through a buffer view held by `view`. A buffer
// without strides is contiguous; anything but one dimension of object pointers is a
// TypeError.
ObjectItems object_items(nb::handle values, const std::string& name, BufferView& view) {
  PyObject* obj = values.ptr();
  if (PyObject_CheckBuffer(obj)) {
    const Py_buffer& buf = view.take(obj);
    std::string_view format = buf.format != nullptr ? buf.format : "B";
    if (!format.empty() &&
        std::string_view("@=<>!|").find(format.front()) != std::string_view::npos) {
      format.remove_prefix(1);
    }
    if (format == "O" && buf.ndim == 1 && buf.shape != nullptr &&
        buf.itemsize == static_cast<Py_ssize_t>(sizeof(PyObject*)) &&
        buf.shape[0] >= 0) {
      const Py_ssize_t stride = buf.strides != nullptr ? buf.strides[0] : buf.itemsize;
      return {static_cast<const char*>(buf.buf), static_cast<std::size_t>(buf.shape[0]),
              stride};
    }
  }
  throw nb::type_error(
      ("text column " + name + " must be a one-dimensional buffer of objects").c_str());
}

// The UTF-8 bytes of a str object. `holder` receives the object that holds them: the
// str itself, or a new bytes object kept in `made`. A str that has no UTF-8 form (a
// lone surrogate) gives its bytes with the surrogate passed through, which are not
// ASCII and so get the engine's error naming the text.
fundcore::TextValue utf8_of(PyObject* text, PyObject*& holder, nb::object& made) {
  if (PyUnicode_IS_COMPACT_ASCII(text)) {  // the usual status: its own bytes are UTF-8
    holder = text;
    return {static_cast<const char*>(PyUnicode_DATA(text)),
            static_cast<std::size_t>(PyUnicode_GET_LENGTH(text))};
  }
  Py_ssize_t size = 0;
  if (const char* data = PyUnicode_AsUTF8AndSize(text, &size)) {
    holder = text;
    return {data, static_cast<std::size_t>(size)};
  }
  PyErr_Clear();
  made = nb::steal(PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass"));
  if (!made.is_valid()) {
    throw nb::python_error();
  }
  holder = made.ptr();
  return {PyBytes_AS_STRING(holder),
          static_cast<std::size_t>(PyBytes_GET_SIZE(holder))};
}

// The text of one object, or missing (holder null). `holder` receives the object that
// holds the bytes: `obj` itself, or a new object kept in `made` (its str(), or the
// UTF-8 form of that).
fundcore::TextValue text_of(PyObject* obj, PyObject*& holder, nb::object& made) {
  holder = nullptr;
  if (obj == nullptr || obj == Py_None) {
    return {};
  }
  if (PyUnicode_Check(obj)) {
    return utf8_of(obj, holder, made);
  }
  if (PyBytes_Check(obj)) {
    holder = obj;
    return {PyBytes_AS_STRING(obj), static_cast<std::size_t>(PyBytes_GET_SIZE(obj))};
  }
  if (PyFloat_Check(obj) && std::isnan(PyFloat_AS_DOUBLE(obj))) {
    return {};
  }
  nb::object text = nb::steal(PyObject_Str(obj));
  if (!text.is_valid()) {
    throw nb::python_error();
  }
  const fundcore::TextValue value = utf8_of(text.ptr(), holder, made);
  if (!made.is_valid()) {
    made = std::move(text);
  }
  return value;
}

// Whether `size` bytes at `a` are those of `b`, a present text. Statuses are short:
// comparing in words costs less than a call to memcmp.
bool same_text(const char* a, std::size_t size, const fundcore::TextValue& b) {
  if (b.data == nullptr || b.size != size) {
    return false;
  }
  const char* c = b.data;
  const auto same = [&a, &c](auto word) {
    decltype(word) x;
    decltype(word) y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, c, sizeof y);
    a += sizeof x;
    c += sizeof y;
    return x == y;
  };
  for (; size >= 8; size -= 8) {
    if (!same(std::uint64_t{})) {
      return false;
    }
  }
  return (size < 4 || same(std::uint32_t{})) &&
         (size % 4 < 2 || same(std::uint16_t{})) &&
         (size % 2 == 0 || same(std::uint8_t{}));
}

// The texts of one column: str as UTF-8, bytes as they are, None and a float NaN as
// missing, anything else as its str(). The objects whose bytes are used go to `keep`,
// which holds them for as long as the engine reads them. A text equal to the one
// before is given the earlier bytes, so that a run of one status is one text to the
// engine however many objects the column holds.
std::vector<fundcore::TextValue> text_values(nb::handle values, const std::string& name,
                                             std::vector<nb::object>& keep) {
  BufferView view;
  const ObjectItems items = object_items(values, name, view);
  std::vector<fundcore::TextValue> out(items.count);
  fundcore::TextValue* next = out.data();
  PyObject* prev = nullptr;
  fundcore::TextValue prev_value;
  const char* at = items.base;
  for (std::size_t i = 0; i < items.count; ++i, at += items.stride) {
    PyObject* obj = nullptr;
    std::memcpy(&obj, at, sizeof obj);
    if (obj == prev && obj != nullptr) {
      *next++ = prev_value;
      continue;
    }
    prev = obj;
    if (obj != nullptr && PyUnicode_CheckExact(obj) &&
        PyUnicode_IS_COMPACT_ASCII(obj)) {
      // the usual status: an ASCII str, whose own bytes are its UTF-8 form
      const char* data = static_cast<const char*>(PyUnicode_DATA(obj));
      const auto size = static_cast<std::size_t>(PyUnicode_GET_LENGTH(obj));
      if (!same_text(data, size, prev_value)) {
        prev_value = {data, size};
        keep.push_back(nb::borrow(obj));
      }
    } else {
      PyObject* holder = nullptr;
      nb::object made;
      const fundcore::TextValue value = text_of(obj, holder, made);
      if (made.is_valid()) {
        // str() may have run any code, and the address of this object may be another
        // object's by the next row: compare that one by its text.
        prev = nullptr;
      }
      if (value.data == nullptr || !same_text(value.data, value.size, prev_value)) {
        prev_value = value;
        if (holder != nullptr) {
          keep.push_back(made.is_valid() ? std::move(made) : nb::borrow(holder));
        }
      }
    }
    *next++ = prev_value;
  }
  return out;
}

// A str, bytes or bytearray where a sequence of texts belongs: Python would read it as
// a sequence of its characters, so it is refused with its name and value.
void refuse_single_text(nb::handle value, const std::string& what) {
  if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) ||
      PyByteArray_Check(value.ptr())) {
    const std::string shown = nb::cast<std::string>(nb::repr(value));
    throw nb::type_error((what + " must be a sequence of texts, not the single text " +
                          (shown.size() > 60 ? shown.substr(0, 57) + "..." : shown))
                             .c_str());
  }
}

// A sequence of str, each as UTF-8.
std::vector<std::string> text_list(nb::handle value, const std::string& what) {
  refuse_single_text(value, what);
  std::vector<std::string> out;
  if (!nb::try_cast(value, out, false)) {
    throw nb::type_error((what + " must be a sequence of texts (str)").c_str());
  }
  return out;
}

// The dictionary of a coded text column: each entry read as a row of per-row texts is.
std::vector<fundcore::TextValue> dictionary_values(nb::handle dictionary,
                                                   const std::string& name,
                                                   std::vector<nb::object>& keep) {
  refuse_single_text(dictionary, "text column " + name + ": the dictionary");
  nb::object items = nb::steal(PySequence_Tuple(dictionary.ptr()));
  if (!items.is_valid()) {
    throw nb::python_error();
  }
  keep.push_back(items);
  const Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
  std::vector<fundcore::TextValue> out(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* holder = nullptr;
    nb::object made;
    out[static_cast<std::size_t>(i)] =
        text_of(PyTuple_GET_ITEM(items.ptr(), i), holder, made);
    if (made.is_valid()) {
      keep.push_back(std::move(made));
    }
  }
  return out;
}

// The layout constants: stored field types and rule kinds.
void register_bar_layout(nb::module_& m) {
  using fundcore::FieldType;
  using fundcore::RuleKind;
  m.attr("FIELD_U8") = static_cast<int>(FieldType::U8);
  m.attr("FIELD_F8") = static_cast<int>(FieldType::F8);
  m.attr("FIELD_BOOL") = static_cast<int>(FieldType::Bool);
  m.attr("FIELD_S10") = static_cast<int>(FieldType::S10);
  m.attr("RULE_UINT_COLUMN") = static_cast<int>(RuleKind::UIntColumn);
  m.attr("RULE_NAN") = static_cast<int>(RuleKind::NaN);
  m.attr("RULE_FLOAT_COLUMN") = static_cast<int>(RuleKind::FloatColumn);
  m.attr("RULE_FLOAT_OR_NAN") = static_cast<int>(RuleKind::FloatOrNaN);
  m.attr("RULE_CONSTANT") = static_cast<int>(RuleKind::Constant);
  m.attr("RULE_SHIFTED") = static_cast<int>(RuleKind::Shifted);
  m.attr("RULE_ISNAN_FLAG") = static_cast<int>(RuleKind::IsNaNFlag);
  m.attr("RULE_SUSPENDED") = static_cast<int>(RuleKind::Suspended);
  m.attr("RULE_STATUS_TEXT") = static_cast<int>(RuleKind::StatusText);
  m.attr("RULE_DATETIME_NS") = static_cast<int>(RuleKind::DateTimeNs);
}

// (name, values, dictionary): per-row texts when dictionary is None, else int8 codes.
using TextTuple = std::tuple<std::string, nb::object, nb::object>;

// A field layout made ready once: every field checked and converted, with the halt
// texts, so that filling the records of a fund converts only its columns.
struct BarPlan {
  std::size_t itemsize = 0;
  std::vector<fundcore::FieldSpec> fields;
  std::vector<std::string> halt_texts;
};

BarPlan make_plan(std::int64_t itemsize, const std::vector<FieldTuple>& fields,
                  nb::handle halt_texts) {
  BarPlan plan;
  plan.itemsize = non_negative(itemsize, "itemsize");
  plan.fields.reserve(fields.size());
  for (const auto& [type, kind, offset, source, source2, constant] : fields) {
    plan.fields.push_back(
        fundcore::make_field(type, kind, offset, source, source2, constant));
  }
  plan.halt_texts = text_list(halt_texts, "halt_texts");
  return plan;
}

// Fills the records of `out` by `plan` from the columns given.
void fill_records(const BarPlan& plan, RecordBytes out, std::int64_t nrows,
                  const std::vector<Column<double>>& float_columns,
                  const std::vector<Column<std::uint64_t>>& uint_columns,
                  const std::vector<Column<std::int64_t>>& datetime_columns,
                  const std::vector<TextTuple>& text_columns) {
  fundcore::BarColumns cols;
  cols.nrows = non_negative(nrows, "nrows");
  cols.float_columns = spans_of(float_columns);
  cols.uint_columns = spans_of(uint_columns);
  cols.datetime_columns = spans_of(datetime_columns);
  cols.halt_texts = plan.halt_texts;
  std::vector<nb::object> keep;
  std::vector<std::vector<fundcore::TextValue>> texts;
  std::vector<Column<std::int8_t>> codes;
  texts.reserve(text_columns.size());
  codes.reserve(text_columns.size());
  cols.text_columns.reserve(text_columns.size());
  for (const auto& [name, values, dictionary] : text_columns) {
    if (dictionary.is_none()) {
      texts.push_back(text_values(values, name, keep));
      cols.text_columns.push_back({name, texts.back()});
    } else {
      Column<std::int8_t> column;
      if (!nb::try_cast(values, column, false)) {
        throw nb::type_error(
            ("text column " + name + ": codes must be a one-dimensional int8 array")
                .c_str());
      }
      codes.push_back(std::move(column));
      fundcore::TextColumn col{name, {}};
      col.codes = {codes.back().data(), codes.back().shape(0)};
      col.dictionary = dictionary_values(dictionary, name, keep);
      col.coded = true;
      cols.text_columns.push_back(std::move(col));
    }
  }
  const std::span<std::uint8_t> bytes(out.data(), out.shape(0));
  nb::gil_scoped_release release;
  fundcore::assemble_bars(bytes, plan.itemsize, plan.fields, cols);
}

void register_bar_engine(nb::module_& m) {
  nb::class_<BarPlan>(
      m, "BarPlan",
      "A record layout's fields, checked once, for filling the records of\n"
      "many funds.")
      .def(
          "__init__",
          [](BarPlan* self, std::int64_t itemsize,
             const std::vector<FieldTuple>& fields,
             const nb::typed<nb::sequence, nb::str>& halt_texts) {
            new (self) BarPlan(make_plan(itemsize, fields, halt_texts));
          },
          "itemsize"_a, "fields"_a, "halt_texts"_a,
          "Fields as (type, kind, offset, source, source2, constant) tuples.")
      .def_prop_ro(
          "itemsize",
          [](const BarPlan& plan) { return static_cast<std::int64_t>(plan.itemsize); })
      .def(
          "fill", &fill_records, "out"_a.noconvert(), "nrows"_a,
          "float_columns"_a.noconvert(), "uint_columns"_a.noconvert(),
          "datetime_columns"_a.noconvert(), "text_columns"_a,
          "Fill the bytes of a record array (a uint8 view) from one fund's columns in\n"
          "one pass; text columns as assemble_bars takes them.");
  m.def(
      "assemble_bars",
      [](RecordBytes out, std::int64_t itemsize, const std::vector<FieldTuple>& fields,
         std::int64_t nrows, const std::vector<Column<double>>& float_columns,
         const std::vector<Column<std::uint64_t>>& uint_columns,
         const std::vector<Column<std::int64_t>>& datetime_columns,
         const std::vector<TextTuple>& text_columns,
         const nb::typed<nb::sequence, nb::str>& halt_texts) {
        const BarPlan plan = make_plan(itemsize, fields, halt_texts);
        fill_records(plan, out, nrows, float_columns, uint_columns, datetime_columns,
                     text_columns);
      },
      "out"_a.noconvert(), "itemsize"_a, "fields"_a, "nrows"_a,
      "float_columns"_a.noconvert(), "uint_columns"_a.noconvert(),
      "datetime_columns"_a.noconvert(), "text_columns"_a, "halt_texts"_a,
      "Fill the bytes of a record array (a uint8 view) from fund columns in one "
      "pass.\n\n"
      "A text column is (name, buffer of objects, None) with one text per row, or\n"
      "(name, int8 codes, dictionary) with -1 for a missing text.");
}

// --- trailing metrics
// -------------------------------------------------------------------

using PanelArray =
    nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using MetricsArray = nb::ndarray<nb::numpy, double, nb::ndim<3>>;

void register_metrics(nb::module_& m) {
  m.def(
      "metric_names",
      [] {
        return std::vector<std::string>{
            "total_return",  "annual_return", "annual_volatility", "sharpe_ratio",
            "sortino_ratio", "max_drawdown",  "calmar_ratio"};
      },
      "The metrics trailing_metrics writes, in its order.");
  m.def(
      "trailing_metrics",
      [](PanelArray values, Column<std::int64_t> rows, Column<std::int64_t> ends,
         std::int64_t window, std::int64_t min_periods, double periods_per_year,
         unsigned threads) {
        const fundcore::Panel panel{{values.data(), values.shape(0) * values.shape(1)},
                                    values.shape(0),
                                    values.shape(1)};
        const fundcore::TrailingWindow params{non_negative(window, "window"),
                                              non_negative(min_periods, "min_periods"),
                                              periods_per_year};
        const std::size_t nrows = rows.shape(0);
        const std::size_t nends = ends.shape(0);
        const std::size_t size = nends * fundcore::kMetricCount * nrows;
        auto* data = new double[size];
        nb::capsule owner(data,
                          [](void* p) noexcept { delete[] static_cast<double*>(p); });
        std::optional<fundcore::BadValue> bad;
        {
          nb::gil_scoped_release release;
          bad = fundcore::trailing_metrics(panel, {rows.data(), nrows},
                                           {ends.data(), nends}, params, {data, size},
                                           threads);
        }
        MetricsArray out(data, {nends, fundcore::kMetricCount, nrows}, owner);
        std::optional<std::tuple<std::size_t, std::size_t, double>> found;
        if (bad) {
          found.emplace(bad->row, bad->day, bad->value);
        }
        return std::make_pair(out, found);
      },
      "values"_a.noconvert(), "rows"_a.noconvert(), "ends"_a.noconvert(), "window"_a,
      "min_periods"_a, "periods_per_year"_a, "threads"_a = 0,
      "Trailing metrics of panel rows (funds x days, NaN where none) over the window\n"
      "ending on each day of ends: (array of ends x metrics x rows, None), or\n"
      "(array, (row, day, value)) naming the first value that is not a positive\n"
      "number. Metrics in the order of metric_names().");
}

}  // namespace

// std::invalid_argument from the core arrives as ValueError (nanobind's own mapping);
// the core throws nothing else on bad input.
NB_MODULE(_core, m) {
  m.doc() =
      "Numeric core of the fund plug-in: day-bar records from fund columns, trailing "
      "metrics of fund panels.";
  // Bar plans live in the plug-in's caches, which may still hold them when the
  // interpreter exits without collecting module state: that is not a leak.
  nb::set_leak_warnings(false);
  register_bar_layout(m);
  register_bar_engine(m);
  register_metrics(m);
}
