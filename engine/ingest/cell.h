// One value of an input row: a JSON value (null, boolean, number, string,
// array or object) in 16 bytes, or the mark that the row lacks the column.
//
// Strings and nested values do not own their bytes: they view the file
// buffer or the arena of the row set they belong to. A nested array or
// object is kept as its canonical compact JSON text (object members sorted
// by name, byte-wise, the later of two equal names kept; numbers and strings
// written as the system's JSON writer writes them), which is exactly the
// text that inference and the raw record log print for it.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace murv::ingest {

enum class CellKind : uint8_t {
  Absent,  // the row has no such column
  Null,
  Bool,
  Int,     // signed 64-bit integer
  UInt,    // unsigned 64-bit integer above the signed range
  Double,
  Text,    // a JSON string
  Json,    // a nested array or object, as canonical JSON text
};

class Cell {
 public:
  Cell() : bits_(0), size_(0), kind_(CellKind::Absent) {}

  static Cell null() { return Cell(CellKind::Null, 0, 0); }
  static Cell boolean(bool b) { return Cell(CellKind::Bool, b ? 1 : 0, 0); }
  static Cell int64(int64_t v) { return Cell(CellKind::Int, static_cast<uint64_t>(v), 0); }
  static Cell uint64(uint64_t v) { return Cell(CellKind::UInt, v, 0); }
  static Cell float64(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return Cell(CellKind::Double, bits, 0);
  }
  // The cell views `s`; the bytes must outlive it. Throws EngineError for
  // texts of 4 GiB or more.
  static Cell text(std::string_view s) { return viewing(CellKind::Text, s); }
  static Cell json(std::string_view canonical) { return viewing(CellKind::Json, canonical); }

  CellKind kind() const { return kind_; }
  bool is_absent() const { return kind_ == CellKind::Absent; }
  bool is_null() const { return kind_ == CellKind::Null; }
  bool is_number() const {
    return kind_ == CellKind::Int || kind_ == CellKind::UInt || kind_ == CellKind::Double;
  }
  // Null, boolean, number or string: what a dimension value may be.
  bool is_scalar() const { return kind_ >= CellKind::Null && kind_ <= CellKind::Text; }

  bool bool_value() const { return bits_ != 0; }
  int64_t int_value() const { return static_cast<int64_t>(bits_); }
  uint64_t uint_value() const { return bits_; }
  double double_value() const {
    double v;
    std::memcpy(&v, &bits_, sizeof v);
    return v;
  }
  // The payload bits: equal for two numbers of one kind exactly when the
  // numbers are identical.
  uint64_t bits() const { return bits_; }
  // Any number as a double (integers by ordinary conversion).
  double number_as_double() const;
  // The string of a Text cell, or the canonical JSON of a Json cell.
  std::string_view text_value() const {
    const char* p;
    std::memcpy(&p, &bits_, sizeof p);
    return {p, size_};
  }

 private:
  Cell(CellKind kind, uint64_t bits, uint32_t size) : bits_(bits), size_(size), kind_(kind) {}
  static Cell viewing(CellKind kind, std::string_view s);

  uint64_t bits_;  // integer, double bits, boolean, or text pointer
  uint32_t size_;  // text length
  CellKind kind_;
};

static_assert(sizeof(Cell) == 16);

// Appends the cell as JSON: strings quoted and escaped, nested values as
// their canonical text, integers plain, floats in the shortest form ("1.0"),
// null for null and for an absent cell.
void append_cell_json(std::string& out, Cell cell);
std::string cell_json(Cell cell);

// Appends the cell's plain text: a string as it is, "true"/"false", integers
// plain, floats in the shortest form, nested values as their JSON text,
// "null" for null and for an absent cell.
void append_cell_text(std::string& out, Cell cell);
std::string cell_text(Cell cell);

}  // namespace murv::ingest
