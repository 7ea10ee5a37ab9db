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

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The columns of a CSV file: names in ascending byte order, each with the
// position of its field in a record.
struct CsvHeader {
  std::vector<std::string> names;
  std::vector<uint32_t> column_field;
  uint32_t field_count = 0;
};

struct CsvPartOptions {
  // Bytes read at once. A record longer than this is read with a buffer
  // doubled as often as needed.
  size_t block_bytes = size_t{4} << 20;
};

// A CSV file read part by part, by the rules above, so that memory holds
// one part rather than the file: each part is a dense RowSet of whole
// records that owns its bytes. Errors carry the texts and contexts of
// read_csv_rows (record and line numbers count from the start of the
// file), each raised when the part holding it is read. A file that cannot
// be read at offsets (a pipe) is read whole first.
class CsvFileReader {
 public:
  // Opens the file and reads the header line.
  CsvFileReader(const std::string& path, std::optional<char> delimiter, CsvPartOptions options = {});
  ~CsvFileReader();
  CsvFileReader(const CsvFileReader&) = delete;
  CsvFileReader& operator=(const CsvFileReader&) = delete;

  // No columns for a file without a header line.
  const CsvHeader& header() const;
  // The next `rows` records (fewer at the end of the file) in one row set,
  // without moving on: next() still starts with them.
  RowSet peek(size_t rows);
  // The next at most `max_rows` (> 0) records; no rows at the end.
  RowSet next(size_t max_rows);
  // Hands back a part no longer read, whose memory the next part reuses.
  void recycle(RowSet rows);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace murv::ingest
