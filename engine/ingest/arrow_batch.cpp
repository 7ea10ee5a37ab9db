/*
 * Reads Arrow C data interface record batches into the engine's row sets. ArrowBatch takes
 * ownership of a struct array, checks its shape against an ArrowRecordSchema up front, and
 * releases it on destruction. arrow_rows then copies chosen row ranges of one or more batches into
 * a ColumnarRowSetBuilder. It fills blocks of rows one column at a time through fill_column, which
 * turns each Arrow value into a Cell. Date and timestamp text is formatted into the builder's
 * arena, while string values go to Cell::text as read from the batch's buffers.
 */
#include "engine/ingest/arrow_batch.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "engine/core/civil_date.h"
#include "engine/core/error.h"

namespace murv::ingest {
namespace {

// Every Arrow fault in this file is an InvalidArgument error naming the column.
[[noreturn]] void batch_error(const std::string& column, const std::string& fault) {
  throw EngineError(ErrorCode::InvalidArgument, "Arrow column '" + column + "': " + fault);
}

// Buffers an array of `kind` has: validity, then data (or offsets, data).
int64_t expected_buffers(ArrowKind kind) {
  // Null arrays have no buffers at all, and utf8 kinds carry offsets and data after validity.
  // Utf8View is checked separately because its buffer count varies.
  switch (kind) {
    case ArrowKind::Null: return 0;
    case ArrowKind::Utf8:
    case ArrowKind::LargeUtf8: return 3;
    default: return 2;
  }
}

// Checks the parts of `a` that every value read relies on: counts,
// buffers present, and room for `needed` elements.
void check_array(const ArrowArray& a, ArrowKind kind, int64_t needed, const std::string& column) {
  // needed is one past the highest element index that reads will use, so a child shorter than the
  // parent's offset + length is rejected here instead of being read past its end.
  if (a.release == nullptr) batch_error(column, "the array was already released");
  if (a.length < 0 || a.offset < 0 || a.n_buffers < 0 || a.n_children < 0) {
    batch_error(column, "negative length, offset or buffer count");
  }
  if (a.length < needed) {
    batch_error(column, "has " + std::to_string(a.length) + " values, but the batch has " + std::to_string(needed) +
                            " rows");
  }
  // Guards offset + length against int64 overflow before any index is formed from them.
  if (a.offset > std::numeric_limits<int64_t>::max() - a.length) batch_error(column, "offset out of range");
  if (kind == ArrowKind::Utf8View) {
    if (a.n_buffers < 3) batch_error(column, "a utf8 view array needs at least 3 buffers");
  } else if (a.n_buffers != expected_buffers(kind)) {
    batch_error(column, "expected " + std::to_string(expected_buffers(kind)) + " buffers, got " +
                            std::to_string(a.n_buffers));
  }
  if (a.n_buffers > 0 && a.buffers == nullptr) batch_error(column, "the buffer list is missing");
  if (kind == ArrowKind::Null || a.length == 0) return;
  // A missing validity buffer is accepted only when the null count is 0 or -1 (unknown); valid_at
  // then treats every element as valid.
  if (a.buffers[0] == nullptr && a.null_count != 0 && a.null_count != -1) {
    batch_error(column, "has nulls but no validity buffer");
  }
  for (int64_t b = 1; b < a.n_buffers; ++b) {
    // A utf8 array whose strings are all empty may omit its data buffer.
    const bool optional = (kind == ArrowKind::Utf8 || kind == ArrowKind::LargeUtf8) && b == 2;
    if (a.buffers[b] == nullptr && !optional) batch_error(column, "a required buffer is missing");
  }
}

// Arrow validity bits are least significant bit first: element 10 is bit 2 of byte 1. A null
// bitmap pointer means there are no nulls.
bool valid_at(const ArrowArray& a, int64_t j) {
  const auto* bits = static_cast<const uint8_t*>(a.buffers[0]);
  return bits == nullptr || ((bits[j >> 3] >> (j & 7)) & 1) != 0;
}

bool bit_at(const void* buffer, int64_t j) {
  return ((static_cast<const uint8_t*>(buffer)[j >> 3] >> (j & 7)) & 1) != 0;
}

// memcpy avoids assuming that the buffer is aligned for T.
template <class T>
T load(const void* buffer, int64_t j) {
  T v;
  std::memcpy(&v, static_cast<const char*>(buffer) + j * static_cast<int64_t>(sizeof(T)), sizeof v);
  return v;
}

// The text of element j of a utf8, large utf8 or utf8 view array.
std::string_view text_at(const ArrowArray& a, ArrowKind kind, int64_t j, const std::string& column) {
  if (kind == ArrowKind::Utf8View) {
    // A view is 16 bytes: a 4-byte length, then either up to 12 inline bytes or a 4-byte prefix, a
    // buffer index and an offset. The data buffers follow the views, and the last buffer holds
    // each data buffer's int64 size, which bounds offset + size.
    const char* view = static_cast<const char*>(a.buffers[1]) + j * 16;
    int32_t size;
    std::memcpy(&size, view, 4);
    if (size < 0) batch_error(column, "a utf8 view has a negative length");
    if (size <= 12) return {view + 4, static_cast<size_t>(size)};
    int32_t index, offset;
    std::memcpy(&index, view + 8, 4);
    std::memcpy(&offset, view + 12, 4);
    const int64_t data_buffers = a.n_buffers - 3;
    if (index < 0 || index >= data_buffers || offset < 0) batch_error(column, "a utf8 view points outside its buffers");
    const int64_t buffer_size = load<int64_t>(a.buffers[a.n_buffers - 1], index);
    if (static_cast<int64_t>(offset) + size > buffer_size) batch_error(column, "a utf8 view points outside its buffers");
    return {static_cast<const char*>(a.buffers[2 + index]) + offset, static_cast<size_t>(size)};
  }
  int64_t start, end;
  if (kind == ArrowKind::Utf8) {
    // Element j spans offsets[j] to offsets[j+1], which are 32-bit for Utf8 and 64-bit for
    // LargeUtf8. For example, offsets 3 and 7 give the 4 bytes at 3..6 of the data buffer.
    start = load<int32_t>(a.buffers[1], j);
    end = load<int32_t>(a.buffers[1], j + 1);
  } else {
    start = load<int64_t>(a.buffers[1], j);
    end = load<int64_t>(a.buffers[1], j + 1);
  }
  if (start < 0 || end < start) batch_error(column, "string offsets are out of order");
  // Empty strings return before the data buffer is touched, since that buffer may be absent.
  if (end == start) return {};
  if (a.buffers[2] == nullptr) batch_error(column, "a required buffer is missing");
  return {static_cast<const char*>(a.buffers[2]) + start, static_cast<size_t>(end - start)};
}

// Rounds toward negative infinity so that times before the epoch land on the previous day:
// floor_div(-1, 86400000) is -1, where plain division gives 0.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

void two_digits(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// "YYYY-MM-DD", with "THH:MM:SS" after it when `with_time`.
std::string_view date_text(Arena& arena, int64_t days, int64_t second_of_day, bool with_time) {
  int64_t y;
  unsigned m, d;
  core::civil_from_days(days, y, m, d);
  char buf[48];
  size_t n;
  // Years 0 to 9999 are written digit by digit in four places. Other years go through snprintf
  // without zero padding, with a minus sign when negative.
  if (y >= 0 && y <= 9999) {
    const auto yy = static_cast<unsigned>(y);
    two_digits(buf, yy / 100);
    two_digits(buf + 2, yy % 100);
    buf[4] = '-';
    two_digits(buf + 5, m);
    buf[7] = '-';
    two_digits(buf + 8, d);
    n = 10;
  } else {
    n = static_cast<size_t>(std::snprintf(buf, 32, "%lld-%02u-%02u", static_cast<long long>(y), m, d));
  }
  // second_of_day must lie in [0, 86400); 3723 becomes 01:02:03. snprintf writes at most 31
  // characters, so the nine added ones still fit the 48-byte buffer.
  if (with_time) {
    const auto s = static_cast<unsigned>(second_of_day);
    buf[n] = 'T';
    two_digits(buf + n + 1, s / 3600);
    buf[n + 3] = ':';
    two_digits(buf + n + 4, s / 60 % 60);
    buf[n + 6] = ':';
    two_digits(buf + n + 7, s % 60);
    n += 9;
  }
  return arena.copy({buf, n});
}

// Every integer type becomes an int64 cell except UInt64 values above INT64_MAX, which become
// uint64 cells.
Cell integer_cell(ArrowKind kind, const void* data, int64_t j) {
  switch (kind) {
    case ArrowKind::Int8: return Cell::int64(load<int8_t>(data, j));
    case ArrowKind::Int16: return Cell::int64(load<int16_t>(data, j));
    case ArrowKind::Int32: return Cell::int64(load<int32_t>(data, j));
    case ArrowKind::Int64: return Cell::int64(load<int64_t>(data, j));
    case ArrowKind::UInt8: return Cell::int64(load<uint8_t>(data, j));
    case ArrowKind::UInt16: return Cell::int64(load<uint16_t>(data, j));
    case ArrowKind::UInt32: return Cell::int64(load<uint32_t>(data, j));
    default: {
      const auto v = load<uint64_t>(data, j);
      return v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? Cell::int64(static_cast<int64_t>(v))
                                                                            : Cell::uint64(v);
    }
  }
}

int64_t index_at(ArrowKind kind, const void* data, int64_t j) {
  Cell c = integer_cell(kind, data, j);
  // Mapping uint64 cells to -1 lets the caller's range check reject indices too large for int64.
  return c.kind() == CellKind::Int ? c.int_value() : -1;
}

// The 128-bit unscaled value becomes a double before scaling, so precision beyond a double's is
// lost. Scale 2 and value 12345 give 123.45.
double decimal_value(const void* data, int64_t j, int32_t scale) {
  __int128 v;
  std::memcpy(&v, static_cast<const char*>(data) + j * 16, 16);
  const double x = static_cast<double>(v);
  if (scale == 0) return x;
  return scale > 0 ? x / std::pow(10.0, scale) : x * std::pow(10.0, -scale);
}

// Fills out[0], out[stride], ... out[(end - begin - 1) * stride] with
// elements [first + begin, first + end) of `a`, where `first` is the element
// of the batch's row 0.
void fill_column(const ArrowColumn& col, const ArrowArray& a, int64_t first, int64_t begin, int64_t end, Cell* out,
                 size_t stride, Arena& arena) {
  const ArrowValueType& t = col.value;
  // A plain Null column writes nothing, so its cells keep whatever the builder put there.
  if (!col.dictionary && t.kind == ArrowKind::Null) return;
  // Element index = child offset + batch offset + row, the same sum that check_array bounded
  // through needed.
  const int64_t base = a.offset + first;
  if (col.dictionary) {
    const ArrowArray& dict = *a.dictionary;
    for (int64_t i = begin; i < end; ++i) {
      const int64_t j = base + i;
      if (!valid_at(a, j)) continue;
      // A null index or a null dictionary entry leaves the cell unwritten; any other index must
      // lie in [0, dict.length).
      const int64_t k = index_at(col.index, a.buffers[1], j);
      if (k < 0 || k >= dict.length) batch_error(col.name, "a dictionary index is out of range");
      const int64_t dj = dict.offset + k;
      if (valid_at(dict, dj)) out[static_cast<size_t>(i - begin) * stride] = Cell::text(text_at(dict, t.kind, dj, col.name));
    }
    return;
  }
  const void* data = a.buffers[1];
  // The last date written, so runs of one date share one text.
  int64_t last_key = std::numeric_limits<int64_t>::min();
  std::string_view last_text;
  for (int64_t i = begin; i < end; ++i) {
    const int64_t j = base + i;
    if (!valid_at(a, j)) continue;
    Cell& cell = out[static_cast<size_t>(i - begin) * stride];
    switch (t.kind) {
      // Booleans become the text true or false, not a numeric cell.
      case ArrowKind::Bool: cell = Cell::text(bit_at(data, j) ? "true" : "false"); break;
      case ArrowKind::Float32:
      case ArrowKind::Float64: {
        const double x = t.kind == ArrowKind::Float32 ? load<float>(data, j) : load<double>(data, j);
        // NaN is left unwritten, so it reads the same as a null; infinities are kept.
        if (!std::isnan(x)) cell = Cell::float64(x);
        break;
      }
      case ArrowKind::Decimal128: cell = Cell::float64(decimal_value(data, j, t.decimal_scale)); break;
      case ArrowKind::Utf8:
      case ArrowKind::LargeUtf8:
      case ArrowKind::Utf8View: cell = Cell::text(text_at(a, t.kind, j, col.name)); break;
      case ArrowKind::Date32:
      case ArrowKind::Date64: {
        const int64_t days =
            t.kind == ArrowKind::Date32 ? load<int32_t>(data, j) : floor_div(load<int64_t>(data, j), 86400000);
        // Consecutive rows with the same day reuse last_text, so arena bytes are spent only when
        // the date changes.
        if (days != last_key) {
          last_key = days;
          last_text = date_text(arena, days, 0, false);
        }
        cell = Cell::text(last_text);
        break;
      }
      case ArrowKind::Timestamp: {
        // Units are floored to whole seconds before the zone offset is added, so sub-second parts
        // are dropped and instants before the epoch still fall on the correct second.
        int64_t seconds = floor_div(load<int64_t>(data, j), t.units_per_second);
        if (t.zone) seconds += t.zone->offset_at(seconds);
        if (seconds != last_key) {
          last_key = seconds;
          const int64_t days = floor_div(seconds, 86400);
          last_text = date_text(arena, days, seconds - days * 86400, true);
        }
        cell = Cell::text(last_text);
        break;
      }
      default: cell = integer_cell(t.kind, data, j);
    }
  }
}

}  // namespace

ArrowBatch::ArrowBatch(ArrowArray* array, const ArrowRecordSchema& schema) {
  // Ownership moves by copying the struct and clearing the caller's release pointer, so the
  // caller's copy counts as released and only this object will free the data.
  array_ = *array;
  array->release = nullptr;
  // Any validation failure releases the batch before rethrowing, so a rejected batch is not
  // leaked.
  try {
    const ArrowArray& a = array_;
    if (a.release == nullptr) throw EngineError(ErrorCode::InvalidArgument, "the Arrow batch was already released");
    if (a.length < 0 || a.offset < 0 || a.offset > std::numeric_limits<int64_t>::max() - a.length) {
      throw EngineError(ErrorCode::InvalidArgument, "the Arrow batch has a negative length or offset");
    }
    if (a.n_children != static_cast<int64_t>(schema.columns.size()) || (a.n_children > 0 && a.children == nullptr)) {
      throw EngineError(ErrorCode::InvalidArgument, "the Arrow batch has " + std::to_string(a.n_children) +
                                                        " columns, but its schema has " +
                                                        std::to_string(schema.columns.size()));
    }
    if (a.n_buffers != 1 || a.buffers == nullptr) {
      throw EngineError(ErrorCode::InvalidArgument, "the Arrow batch is not a struct array");
    }
    for (size_t c = 0; c < schema.columns.size(); ++c) {
      const ArrowColumn& col = schema.columns[c];
      const ArrowArray* child = a.children[c];
      if (child == nullptr) batch_error(col.name, "the array is missing");
      // A column must cover every element that the parent's offset + length can reach.
      // Dictionaries are checked only for shape, with no minimum length, since indices are checked
      // value by value.
      const int64_t needed = a.offset + a.length;
      if (col.dictionary) {
        check_array(*child, col.index, needed, col.name);
        if (child->dictionary == nullptr) batch_error(col.name, "the dictionary is missing");
        check_array(*child->dictionary, col.value.kind, 0, col.name);
      } else {
        check_array(*child, col.value.kind, needed, col.name);
      }
    }
  } catch (...) {
    release();
    throw;
  }
}

ArrowBatch::~ArrowBatch() { release(); }

// Moves leave the source with a null release pointer, so its destructor does nothing.
ArrowBatch::ArrowBatch(ArrowBatch&& other) noexcept : array_(other.array_) { other.array_.release = nullptr; }

ArrowBatch& ArrowBatch::operator=(ArrowBatch&& other) noexcept {
  if (this != &other) {
    release();
    array_ = other.array_;
    other.array_.release = nullptr;
  }
  return *this;
}

// Clearing release after calling it makes a second call to release do nothing.
void ArrowBatch::release() {
  if (array_.release != nullptr) array_.release(&array_);
  array_.release = nullptr;
}

RowSet arrow_rows(const ArrowRecordSchema& schema, std::span<const ArrowRowRange> ranges, std::vector<Cell> storage) {
  // Rows per block: the cells of a block stay in cache while its columns
  // are filled one after another.
  constexpr int64_t kBlockRows = 256;
  // ranges give rows relative to the batch's row 0 as [begin, end), and total sizes the builder
  // for all of them.
  size_t total = 0;
  for (const auto& r : ranges) total += static_cast<size_t>(r.end - r.begin);
  std::vector<std::string> names;
  names.reserve(schema.columns.size());
  for (const auto& col : schema.columns) names.push_back(col.name);
  ColumnarRowSetBuilder builder(std::move(names), total, std::move(storage));
  const size_t stride = builder.stride();
  size_t at = 0;  // first row of the current range in the row set
  for (const auto& r : ranges) {
    const ArrowArray& batch = r.batch->array();
    for (int64_t lo = r.begin; lo < r.end; lo += kBlockRows) {
      const int64_t hi = std::min(r.end, lo + kBlockRows);
      // block points at the first cell of row lo within the row set; slot(c) then picks column c
      // inside each row of stride cells.
      Cell* block = builder.cells() + (at + static_cast<size_t>(lo - r.begin)) * stride;
      for (size_t c = 0; c < schema.columns.size(); ++c) {
        fill_column(schema.columns[c], *batch.children[c], batch.offset, lo, hi, block + builder.slot(c), stride,
                    builder.arena());
      }
      // A row the batch itself marks null has no values.
      for (int64_t i = lo; i < hi; ++i) {
        // Rows that are null at the batch level are overwritten with nulls after all columns are
        // filled, whatever the children held.
        if (valid_at(batch, batch.offset + i)) continue;
        Cell* row = block + static_cast<size_t>(i - lo) * stride;
        std::fill(row, row + stride, Cell::null());
      }
    }
    // at advances by the range's length so that the next range's rows follow directly.
    at += static_cast<size_t>(r.end - r.begin);
  }
  return std::move(builder).finish();
}

}  // namespace murv::ingest
