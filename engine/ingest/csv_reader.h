// Reading CSV files with a header line into rows of strings.
//
// Fields are separated by one delimiter byte: the given one, or else the one
// of ",", ";", tab and "|" that occurs most often (outside quotes) in the
// header line, "," on a tie or when none occurs. Fields are quoted with '"' where a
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
// Every cell is a string (the texts 42, true and the empty text alike). A
// header that names a column twice is an error naming the column.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/ingest/file_buffer.h"
#include "engine/ingest/row_set.h"

namespace murv::ingest {

// Throws EngineError with the context "open csv file {path}", "read csv
// headers" or "read csv record".
RowSet read_csv_rows(const std::string& path, std::optional<char> delimiter = ',');

// The same over bytes already in memory (the rows keep the buffer).
RowSet parse_csv_rows(FileBuffer buffer, std::optional<char> delimiter = ',');

// The delimiter guessed from the first line of `text`.
char sniff_delimiter(std::string_view text);

}  // namespace murv::ingest
