/*
 * Turns the ArrowSchema a producer exports into an ArrowRecordSchema. Each child of the top-level
 * struct becomes a column whose format text is parsed into a kind, plus a unit, zone or decimal
 * scale. For a dictionary column, the child's own format gives the index kind and the dictionary's
 * format gives the value type, which must be text. Any unsupported format throws a Schema error
 * naming the column, with describe_format giving a readable type name.
 */
#include "engine/ingest/arrow_schema.h"

#include <charconv>

#include "engine/core/error.h"

namespace murv::ingest {
namespace {

[[noreturn]] void schema_error(const std::string& message) { throw EngineError(ErrorCode::Schema, message); }

// A readable name for a format the engine does not count, for messages.
std::string describe_format(std::string_view f) {
  struct Known {
    std::string_view prefix;
    std::string_view name;
  };
  // Matching is on the leading characters of the format and the first match wins. For example,
  // "d:38,4,256" gives "decimal ('d:38,4,256')", and an unknown "xyz" falls through to "'xyz'".
  static constexpr Known kKnown[] = {
      {"e", "float16"},          {"z", "binary"},           {"Z", "large binary"},
      {"vz", "binary view"},     {"w:", "fixed-size binary"}, {"d:", "decimal"},
      {"tt", "time of day"},     {"tD", "duration"},        {"ti", "interval"},
      {"+l", "list"},            {"+L", "large list"},      {"+vl", "list view"},
      {"+w", "fixed-size list"}, {"+s", "struct"},          {"+m", "map"},
      {"+u", "union"},           {"+r", "run-end encoded"},
  };
  for (const auto& k : kKnown) {
    if (f.substr(0, k.prefix.size()) == k.prefix) return std::string(k.name) + " ('" + std::string(f) + "')";
  }
  return "'" + std::string(f) + "'";
}

// Only one-character formats qualify: a lower-case letter is signed and its upper-case twin is
// unsigned.
bool parse_integer_kind(std::string_view f, ArrowKind& out) {
  if (f.size() != 1) return false;
  switch (f[0]) {
    case 'c': out = ArrowKind::Int8; return true;
    case 'C': out = ArrowKind::UInt8; return true;
    case 's': out = ArrowKind::Int16; return true;
    case 'S': out = ArrowKind::UInt16; return true;
    case 'i': out = ArrowKind::Int32; return true;
    case 'I': out = ArrowKind::UInt32; return true;
    case 'l': out = ArrowKind::Int64; return true;
    case 'L': out = ArrowKind::UInt64; return true;
    default: return false;
  }
}

// "d:precision,scale" or "d:precision,scale,128".
bool parse_decimal(std::string_view f, ArrowValueType& out) {
  if (f.substr(0, 2) != "d:") return false;
  std::string_view rest = f.substr(2);
  int values[3] = {0, 0, 128};
  size_t n = 0;
  // Reads up to three comma-separated integers, and the third defaults to 128. "d:10,2" gives
  // scale 2. "d:10" fails since n ends at 1. "d:10,2," fails because from_chars finds nothing
  // after the last comma. "d:1,2,128,4" fails because ",4" is left over.
  while (n < 3) {
    const char* end = rest.data() + rest.size();
    auto [p, ec] = std::from_chars(rest.data(), end, values[n]);
    if (ec != std::errc() || p == rest.data()) return false;
    ++n;
    rest.remove_prefix(static_cast<size_t>(p - rest.data()));
    if (rest.empty()) break;
    if (rest[0] != ',') return false;
    rest.remove_prefix(1);
  }
  // A third value other than 128 is refused. The precision in values[0] is parsed but not kept.
  if (n < 2 || !rest.empty() || values[2] != 128) return false;
  out.kind = ArrowKind::Decimal128;
  out.decimal_scale = values[1];
  return true;
}

// The type of a column's values; false for a type the engine does not count.
bool parse_value_type(const std::string& column, std::string_view f, ArrowValueType& out) {
  if (parse_integer_kind(f, out.kind)) return true;
  if (f == "n") out.kind = ArrowKind::Null;
  else if (f == "b") out.kind = ArrowKind::Bool;
  else if (f == "f") out.kind = ArrowKind::Float32;
  else if (f == "g") out.kind = ArrowKind::Float64;
  else if (f == "u") out.kind = ArrowKind::Utf8;
  else if (f == "U") out.kind = ArrowKind::LargeUtf8;
  else if (f == "vu") out.kind = ArrowKind::Utf8View;
  else if (f == "tdD") out.kind = ArrowKind::Date32;
  else if (f == "tdm") out.kind = ArrowKind::Date64;
  else if (f.size() >= 4 && f.substr(0, 2) == "ts" && f[3] == ':') {
    out.kind = ArrowKind::Timestamp;
    switch (f[2]) {
      case 's': out.units_per_second = 1; break;
      case 'm': out.units_per_second = 1000; break;
      case 'u': out.units_per_second = 1000000; break;
      case 'n': out.units_per_second = 1000000000; break;
      default: return false;
    }
    std::string_view zone = f.substr(4);
    if (!zone.empty()) {
      try {
        out.zone = TimeZone::find(zone);
      } catch (const EngineError& e) {
        schema_error("column '" + column + "': " + e.what());
      }
    }
  } else {
    // Every other format falls to the decimal parser, which returns false for anything that is not
    // "d:" text. Such a column is therefore reported as unsupported.
    return parse_decimal(f, out);
  }
  return true;
}

bool is_text(ArrowKind k) { return k == ArrowKind::Utf8 || k == ArrowKind::LargeUtf8 || k == ArrowKind::Utf8View; }

}  // namespace

// Null, Bool and the offset-based strings have no fixed width and give 0. A Utf8View value is its
// 16-byte view.
size_t arrow_value_width(ArrowKind kind) {
  switch (kind) {
    case ArrowKind::Int8:
    case ArrowKind::UInt8: return 1;
    case ArrowKind::Int16:
    case ArrowKind::UInt16: return 2;
    case ArrowKind::Int32:
    case ArrowKind::UInt32:
    case ArrowKind::Float32:
    case ArrowKind::Date32: return 4;
    case ArrowKind::Int64:
    case ArrowKind::UInt64:
    case ArrowKind::Float64:
    case ArrowKind::Date64:
    case ArrowKind::Timestamp: return 8;
    case ArrowKind::Decimal128:
    case ArrowKind::Utf8View: return 16;
    default: return 0;
  }
}

// Relies on the enum listing the eight integer kinds contiguously from Int8 to UInt64.
bool arrow_is_integer(ArrowKind kind) { return kind >= ArrowKind::Int8 && kind <= ArrowKind::UInt64; }

ArrowRecordSchema parse_arrow_schema(const ArrowSchema& schema) {
  if (schema.release == nullptr) schema_error("the Arrow schema was already released");
  if (schema.format == nullptr || std::string_view(schema.format) != "+s") {
    schema_error("an Arrow stream of record batches must have a struct schema, not " +
                 describe_format(schema.format == nullptr ? "" : schema.format));
  }
  // A negative count, or a positive count with no children array, is refused. Zero children gives
  // a schema with no columns.
  if (schema.n_children < 0 || (schema.n_children > 0 && schema.children == nullptr)) {
    schema_error("the Arrow schema lists no columns");
  }
  ArrowRecordSchema out;
  for (int64_t c = 0; c < schema.n_children; ++c) {
    const ArrowSchema* child = schema.children[c];
    if (child == nullptr || child->format == nullptr) schema_error("the Arrow schema has a missing column");
    ArrowColumn column;
    // A missing name becomes the empty string.
    column.name = child->name == nullptr ? "" : child->name;
    column.format = child->format;
    if (child->dictionary != nullptr) {
      const ArrowSchema* dict = child->dictionary;
      if (dict->format == nullptr) schema_error("column '" + column.name + "': dictionary without a type");
      if (!parse_integer_kind(column.format, column.index) ||
          !parse_value_type(column.name, dict->format, column.value) || !is_text(column.value.kind)) {
        schema_error("column '" + column.name + "' has unsupported Arrow type dictionary of " +
                     describe_format(dict->format) + " (dictionaries must hold strings)");
      }
      column.dictionary = true;
      // Rewritten for messages only. For example, index "i" over dictionary "u" becomes
      // "dictionary<u, i>".
      column.format = "dictionary<" + std::string(dict->format) + ", " + column.format + ">";
    } else if (!parse_value_type(column.name, column.format, column.value)) {
      schema_error("column '" + column.name + "' has unsupported Arrow type " + describe_format(column.format));
    }
    // Duplicate names are not checked here.
    out.columns.push_back(std::move(column));
  }
  return out;
}

}  // namespace murv::ingest
