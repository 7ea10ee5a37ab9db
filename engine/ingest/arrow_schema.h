// The column types of an Arrow record batch stream, read from the schema an
// Arrow producer exports (a struct whose children are the columns).
//
// Supported value types: null, boolean, signed and unsigned 8- to 64-bit
// integers, 32- and 64-bit floats, 128-bit decimals, utf8, large utf8 and
// utf8 views, date32, date64 and timestamps of any unit with or without a
// time zone; a column may also be dictionary-encoded strings (integer
// indices into a dictionary of utf8, large utf8 or utf8 views). Any other
// column type is refused with an error naming the column and the type, so
// that no column of an input is silently left out.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ingest/arrow_c_abi.h"
#include "engine/ingest/arrow_time_zone.h"

namespace murv::ingest {

enum class ArrowKind : uint8_t {
  Null,
  Bool,
  Int8,
  Int16,
  Int32,
  Int64,
  UInt8,
  UInt16,
  UInt32,
  UInt64,
  Float32,
  Float64,
  Decimal128,
  Utf8,       // 32-bit offsets
  LargeUtf8,  // 64-bit offsets
  Utf8View,   // 16-byte views into variadic data buffers
  Date32,     // days since 1970-01-01
  Date64,     // milliseconds since 1970-01-01
  Timestamp,  // units since 1970-01-01T00:00:00 UTC (or local wall time without a zone)
};

// The type of one column's values.
struct ArrowValueType {
  ArrowKind kind = ArrowKind::Null;
  int64_t units_per_second = 1;  // timestamps
  int32_t decimal_scale = 0;     // decimals: value = integer / 10^scale
  // Timestamps with a zone: the zone whose local date and time are written.
  std::shared_ptr<const TimeZone> zone;
};

struct ArrowColumn {
  std::string name;
  std::string format;  // the producer's format text, for messages
  ArrowValueType value;
  // Dictionary-encoded: `index` is the integer kind of the indices and
  // `value` the type of the dictionary's values.
  bool dictionary = false;
  ArrowKind index = ArrowKind::Int32;
};

struct ArrowRecordSchema {
  std::vector<ArrowColumn> columns;
};

// Throws EngineError (Schema) for a schema that is not a struct of columns,
// a column of an unsupported type, or an unknown time zone.
ArrowRecordSchema parse_arrow_schema(const ArrowSchema& schema);

// Bytes per value of a fixed-width kind (booleans: 0, they are bits).
size_t arrow_value_width(ArrowKind kind);
bool arrow_is_integer(ArrowKind kind);

}  // namespace murv::ingest
