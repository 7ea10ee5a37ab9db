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

}  // namespace murv::ingest
