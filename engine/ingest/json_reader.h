// Reading JSON-lines files: one JSON value per line, objects become rows.
//
// Lines end at LF; a CR right before the LF goes with it; text after the
// last LF is the last line. Every line must be one complete JSON value (an
// empty or blank line is an error); values other than objects are dropped.
// An object's members become the row's columns (the later of two equal
// names wins), nested arrays and objects are kept as canonical JSON text,
// and numbers keep their kind: signed or unsigned 64-bit integer, or double.
// Integers beyond 64 bits are read as doubles, and -0 as the double -0.0.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/ingest/file_buffer.h"
#include "engine/ingest/row_set.h"

namespace murv::ingest {

// Throws EngineError with the context "open json file {path}", "read json
// line" (unreadable or not UTF-8) or "parse json line" (not one JSON value).
RowSet read_json_lines_rows(const std::string& path);

// The same over bytes already in memory (the rows keep the buffer).
RowSet parse_json_lines_rows(FileBuffer buffer);

// A buffer holding one JSON array of objects, each object a row (members as
// for JSON lines). An element that is not an object is an error naming its
// position (from 1); so is anything after the array.
RowSet parse_json_array_rows(FileBuffer buffer);

// Whether the first byte other than JSON white space is "[".
bool starts_with_array(const FileBuffer& buffer);

// A ".json" file: one JSON array of objects when its first non-space byte is
// "[", JSON lines otherwise.
RowSet read_json_rows(const std::string& path);

// parse_json_lines_rows for a part of a file that follows `lines_before`
// lines: errors name lines by their number in the file.
RowSet parse_json_lines_part(FileBuffer buffer, uint64_t lines_before);

struct JsonPartOptions {
  // Bytes read at once. A longer line is read with a buffer doubled as
  // often as needed.
  size_t block_bytes = size_t{4} << 20;
};

// A JSON-lines file read part by part, by the rules above, so that memory
// holds one part rather than the file: each part is a RowSet of the rows of
// whole lines. Errors are those of read_json_lines_rows, each raised when
// the part holding its line is read. A file that cannot be read at offsets
// (a pipe) is read whole first.
class JsonLinesFileReader {
 public:
  explicit JsonLinesFileReader(const std::string& path, JsonPartOptions options = {});
  ~JsonLinesFileReader();
  JsonLinesFileReader(const JsonLinesFileReader&) = delete;
  JsonLinesFileReader& operator=(const JsonLinesFileReader&) = delete;

  // Whether the first byte other than JSON white space is "[".
  bool starts_with_array();
  // At least the next `rows` rows (all there are, at the end), without
  // moving on: next() still starts with them.
  RowSet peek(size_t rows);
  // The rows of the next part; no rows at the end.
  RowSet next();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace murv::ingest
