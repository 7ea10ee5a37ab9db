// Reading CSV files with a header line into rows of strings.
//
// The dialect is fixed: fields separated by ",", quoted with '"' where a
// doubled quote inside a quoted field stands for one quote, no other escape,
// no comments; records end at LF, CR or CR LF and empty lines are skipped; a
// UTF-8 byte-order mark at the very start is skipped; the first record names
// the columns; nothing is trimmed; every record must have exactly as many
// fields as the header; all text must be valid UTF-8.
//
// A quote only opens a quoted field as the field's first byte. Elsewhere it
// is an ordinary character ('a"b' is the text a"b), and text after a
// closing quote up to the next delimiter is appended as it is ('"a"b' is
// ab). A quoted field left open at the end of the file ends there.
//
// Every cell is a string (the texts 42, true and the empty text alike). When
// the header names a column twice, the later field's value is the column's.
#pragma once

#include <string>

#include "engine/ingest/file_buffer.h"
#include "engine/ingest/row_set.h"

namespace murv::ingest {

// Throws EngineError with the context "open csv file {path}", "read csv
// headers" or "read csv record".
RowSet read_csv_rows(const std::string& path);

// The same over bytes already in memory (the rows keep the buffer).
RowSet parse_csv_rows(FileBuffer buffer);

}  // namespace murv::ingest
