/*
 * Implements the out-of-line parts of Cell: building a cell that views text by storing the
 * pointer's bits, reading any number as a double, and writing a cell as JSON or as plain text. The
 * JSON writer hands every kind except strings, absent and null to the plain-text writer, so the
 * two agree on booleans, numbers and nested values.
 */
#include "engine/ingest/cell.h"

#include <limits>

#include "engine/core/error.h"
#include "engine/core/json_text.h"

namespace murv::ingest {

Cell Cell::viewing(CellKind kind, std::string_view s) {
  // The length is kept in 32 bits, so a longer view cannot be represented.
  if (s.size() > std::numeric_limits<uint32_t>::max()) {
    throw EngineError("value of " + std::to_string(s.size()) + " bytes is too long");
  }
  uint64_t bits = 0;
  const char* p = s.data();
  // The pointer is copied into the 64-bit payload byte for byte; text_value copies it back the
  // same way.
  std::memcpy(&bits, &p, sizeof p);
  return Cell(kind, bits, static_cast<uint32_t>(s.size()));
}

double Cell::number_as_double() const {
  switch (kind_) {
    case CellKind::Int: return static_cast<double>(int_value());
    case CellKind::UInt: return static_cast<double>(uint_value());
    case CellKind::Double: return double_value();
    // Non-number kinds give NaN rather than failing.
    default: return std::numeric_limits<double>::quiet_NaN();
  }
}

void append_cell_json(std::string& out, Cell cell) {
  switch (cell.kind()) {
    // Strings are the one kind the writers treat differently: quoted and escaped here, written raw
    // as text.
    case CellKind::Text: core::append_json_string(out, cell.text_value()); break;
    case CellKind::Absent:
    case CellKind::Null: out += "null"; break;
    default: append_cell_text(out, cell);
  }
}

std::string cell_json(Cell cell) {
  std::string out;
  append_cell_json(out, cell);
  return out;
}

void append_cell_text(std::string& out, Cell cell) {
  switch (cell.kind()) {
    case CellKind::Absent:
    case CellKind::Null: out += "null"; break;
    case CellKind::Bool: out += cell.bool_value() ? "true" : "false"; break;
    case CellKind::Int: core::append_i64(out, cell.int_value()); break;
    case CellKind::UInt: core::append_u64(out, cell.uint_value()); break;
    case CellKind::Double: core::append_json_double(out, cell.double_value()); break;
    case CellKind::Text:
    // A Json cell already holds canonical JSON, so it is written unchanged.
    case CellKind::Json: out += cell.text_value(); break;
  }
}

std::string cell_text(Cell cell) {
  std::string out;
  append_cell_text(out, cell);
  return out;
}

}  // namespace murv::ingest
