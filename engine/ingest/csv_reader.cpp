#include "engine/ingest/csv_reader.h"

#include <simdjson.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "engine/core/error.h"

namespace murv::ingest {
namespace {

constexpr char kReadHeaders[] = "read csv headers";
constexpr char kReadRecord[] = "read csv record";

// First byte at or after p that ends an unquoted field. The input must
// hold such a byte (the sentinel) and 15 readable bytes after it.
inline char* find_stop(char* p, char delimiter) {
#if defined(__SSE2__)
  const __m128i comma = _mm_set1_epi8(delimiter);
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  for (;; p += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, comma), _mm_cmpeq_epi8(v, lf)), _mm_cmpeq_epi8(v, cr));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask != 0) return p + __builtin_ctz(mask);
  }
#else
  while (*p != delimiter && *p != '\n' && *p != '\r') ++p;
  return p;
#endif
}

uint64_t count_line_breaks(const char* p, const char* end) {
  uint64_t n = 0;
  for (; p < end; ++p) {
    if (*p == '\n' || (*p == '\r' && (p + 1 == end || p[1] != '\n'))) ++n;
  }
  return n;
}

// Walks the records of a buffer whose byte at `end` is a line break
// (the sentinel that stops unquoted scans), followed by readable padding. Each record's fields are
// rewritten in place from the record's first byte on: field contents one
// after the other with one spare byte between them, so a field is known by
// where it ends (relative to the record start).
class CsvScanner {
 public:
  CsvScanner(char* begin, char* end, char delimiter, uint64_t line = 1)
      : p_(begin), end_(end), delimiter_(delimiter), line_(line) {}

  // Skips line breaks (empty lines). False at the end of the input.
  bool next_record() {
    while (p_ < end_ && (*p_ == '\n' || *p_ == '\r')) {
      if (*p_ == '\n' || p_ + 1 == end_ || p_[1] != '\n') ++line_;
      ++p_;
    }
    return p_ < end_;
  }

  char* position() const { return p_; }
  uint64_t line() const { return line_; }

  // Parses the record at position(): appends each field's end to `ends`
  // and returns the number of fields.
  size_t parse_record(std::vector<uint32_t>& ends) {
    char* const base = p_;
    char* p = p_;
    char* w = p_;
    size_t fields = 0;
    for (;;) {
      if (p < end_ && *p == '"') {
        ++p;
        for (;;) {
          char* q = static_cast<char*>(std::memchr(p, '"', static_cast<size_t>(end_ - p)));
          char* stop = q ? q : end_;
          line_ += count_line_breaks(p, stop);
          std::memmove(w, p, static_cast<size_t>(stop - p));
          w += stop - p;
          p = stop;
          if (!q) break;
          ++p;
          if (p < end_ && *p == '"') {
            *w++ = '"';
            ++p;
            continue;
          }
          break;
        }
      }
      // Unquoted text, or text after a closing quote, runs to the next
      // delimiter or line break; quotes in it are ordinary characters.
      char* q = find_stop(p, delimiter_);
      if (w != p) std::memmove(w, p, static_cast<size_t>(q - p));
      w += q - p;
      p = q;
      const auto rel = static_cast<uint64_t>(w - base);
      if (rel > std::numeric_limits<uint32_t>::max()) {
        throw EngineError("record at line " + std::to_string(line_) + " is longer than 4 GiB");
      }
      ends.push_back(static_cast<uint32_t>(rel));
      ++fields;
      if (p < end_ && *p == delimiter_) {
        ++p;
        ++w;
        continue;
      }
      break;
    }
    p_ = p;
    return fields;
  }

 private:
  char* p_;
  char* end_;
  char delimiter_;
  uint64_t line_;
};

bool valid_utf8(std::string_view s) { return simdjson::validate_utf8(s.data(), s.size()); }

std::string_view field_text(const char* base, const uint32_t* ends, size_t k) {
  uint32_t start = k == 0 ? 0 : ends[k - 1] + 1;
  return {base + start, ends[k] - start};
}

// The columns a header record names: names in byte order with the field
// each comes from. A name given twice is refused; with `check_fields`, so
// is a name that is not UTF-8.
struct HeaderColumns {
  std::vector<std::string> names;
  std::vector<uint32_t> column_field;
  uint32_t field_count = 0;
};

HeaderColumns header_columns(const char* base, const std::vector<uint32_t>& ends, bool check_fields) {
  const size_t field_count = ends.size();
  std::vector<std::pair<std::string, uint32_t>> named;  // (name, field position)
  for (size_t k = 0; k < field_count; ++k) {
    std::string_view name = field_text(base, ends.data(), k);
    if (check_fields && !valid_utf8(name)) {
      throw EngineError("invalid UTF-8 in header field " + std::to_string(k + 1)).add_context(kReadHeaders);
    }
    named.emplace_back(std::string(name), static_cast<uint32_t>(k));
  }
  std::stable_sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  HeaderColumns out;
  for (size_t i = 0; i < named.size(); ++i) {
    if (i + 1 < named.size() && named[i + 1].first == named[i].first) {
      throw EngineError(ErrorCode::InvalidArgument, "the header names column '" + named[i].first + "' twice")
          .add_context(kReadHeaders);
    }
    out.names.push_back(std::move(named[i].first));
    out.column_field.push_back(named[i].second);
  }
  out.field_count = static_cast<uint32_t>(field_count);
  return out;
}

}  // namespace

char sniff_delimiter(std::string_view text) {
  static constexpr char kCandidates[] = {',', ';', '\t', '|'};
  size_t counts[4] = {0, 0, 0, 0};
  bool quoted = false;
  for (char c : text) {
    if (c == '"') quoted = !quoted;
    if (quoted) continue;
    if (c == '\n' || c == '\r') break;
    for (size_t k = 0; k < 4; ++k) counts[k] += c == kCandidates[k];
  }
  size_t best = 0;
  for (size_t k = 1; k < 4; ++k) {
    if (counts[k] > counts[best]) best = k;
  }
  return kCandidates[best];
}

class CsvRowsWriter {
 public:
  static RowSet read(FileBuffer buffer, std::optional<char> delimiter);
  // An empty dense row set with the given columns.
  static RowSet with_columns(const CsvHeader& header) {
    RowSet set;
    set.dense_ = true;
    set.names_ = header.names;
    set.column_field_ = header.column_field;
    set.field_count_ = header.field_count;
    return set;
  }
  static void add_record(RowSet& set, uint64_t base) {
    set.row_base_.push_back(base);
    ++set.row_count_;
  }
  static std::vector<uint32_t>& field_ends(RowSet& set) { return set.field_end_; }
  static void adopt(RowSet& set, FileBuffer buffer) { set.buffer_ = std::move(buffer); }
  // What a part no longer needed leaves for the next: its buffer and tables.
  static void take_memory(RowSet& set, FileBuffer& buffer, std::vector<uint64_t>& bases, std::vector<uint32_t>& ends) {
    buffer = std::move(set.buffer_);
    bases = std::move(set.row_base_);
    ends = std::move(set.field_end_);
    bases.clear();
    ends.clear();
  }
  static void give_memory(RowSet& set, std::vector<uint64_t>& bases, std::vector<uint32_t>& ends) {
    set.row_base_ = std::move(bases);
    set.field_end_ = std::move(ends);
  }
};

RowSet CsvRowsWriter::read(FileBuffer buffer, std::optional<char> delimiter) {
  RowSet set;
  set.dense_ = true;
  if (!buffer.data()) return set;
  char* const data = buffer.data();
  const size_t size = buffer.size();
  set.buffer_ = std::move(buffer);  // the heap block stays where it is
  size_t start = 0;
  if (size >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0) start = 3;
  // Valid UTF-8 overall means every field is valid (fields are cut at ASCII
  // bytes); only an invalid file is checked field by field, to report where.
  const bool check_fields = !valid_utf8({data + start, size - start});
  data[size] = '\n';  // sentinel, in the padding

  CsvScanner probe(data + start, data + size, ',');
  if (!probe.next_record()) return set;
  const char delim = delimiter ? *delimiter : sniff_delimiter({probe.position(), size - (probe.position() - data)});
  CsvScanner scanner(data + start, data + size, delim);
  scanner.next_record();

  // Header line.
  std::vector<uint32_t> header_ends;
  const char* header_base = scanner.position();
  with_context(kReadHeaders, [&] { scanner.parse_record(header_ends); });
  HeaderColumns columns = header_columns(header_base, header_ends, check_fields);
  set.names_ = std::move(columns.names);
  set.column_field_ = std::move(columns.column_field);
  set.field_count_ = columns.field_count;
  const size_t field_count = columns.field_count;

  // Records.
  const char* first_record = nullptr;
  uint64_t records = 0;
  while (scanner.next_record()) {
    ++records;
    const uint64_t line = scanner.line();
    char* base = scanner.position();
    if (!first_record) first_record = base;
    const size_t before = set.field_end_.size();
    size_t n = with_context(kReadRecord, [&] { return scanner.parse_record(set.field_end_); });
    if (n != field_count) {
      throw EngineError("record " + std::to_string(records) + " (line " + std::to_string(line) + ") has " +
                        std::to_string(n) + " fields, but the header has " + std::to_string(field_count))
          .add_context(kReadRecord);
    }
    if (check_fields) {
      for (size_t k = 0; k < n; ++k) {
        if (!valid_utf8(field_text(base, set.field_end_.data() + before, k))) {
          throw EngineError("invalid UTF-8 in field " + std::to_string(k + 1) + " of record " +
                            std::to_string(records) + " (line " + std::to_string(line) + ")")
              .add_context(kReadRecord);
        }
      }
    }
    set.row_base_.push_back(static_cast<uint64_t>(base - data));
    if (records == 1024) {
      // Reserve for the whole file from the rows seen so far, so the tables
      // do not grow by doubling (which would briefly hold them twice).
      const double per_row = static_cast<double>(scanner.position() - first_record) / 1024.0;
      const auto estimate = static_cast<size_t>(static_cast<double>(size - start) / std::max(per_row, 1.0) * 1.02);
      set.row_base_.reserve(estimate);
      set.field_end_.reserve(estimate * field_count);
    }
  }
  set.row_count_ = records;
  return set;
}

RowSet parse_csv_rows(FileBuffer buffer, std::optional<char> delimiter) {
  return CsvRowsWriter::read(std::move(buffer), delimiter);
}

RowSet read_csv_rows(const std::string& path, std::optional<char> delimiter) {
  FileBuffer buffer;
  {
    std::optional<InputFile> file;
    try {
      file.emplace(path);
    } catch (EngineError& e) {
      e.add_context("open csv file " + path);
      throw;
    }
    // Reading happens before the header is parsed, so a failing read is
    // reported as a failure to read the header.
    buffer = with_context(kReadHeaders, [&] { return file->read_all(); });
  }
  return parse_csv_rows(std::move(buffer), delimiter);
}

namespace {

// Whether sniff_delimiter would find the end of the first line in `text`
// (rather than run to its end).
bool first_line_ends(std::string_view text) {
  bool quoted = false;
  for (char c : text) {
    if (c == '"') quoted = !quoted;
    if (quoted) continue;
    if (c == '\n' || c == '\r') return true;
  }
  return false;
}

// Bytes up to and including the last line break: a cut there splits no
// UTF-8 sequence, and every whole record of a part ends before it.
size_t up_to_last_break(const char* data, size_t size) {
  for (size_t i = size; i-- > 0;) {
    if (data[i] == '\n' || data[i] == '\r') return i + 1;
  }
  return 0;
}

}  // namespace

struct CsvFileReader::Impl {
  explicit Impl(const std::string& path) : file(path, "open csv file") {}

  // `size` bytes from `at` on, fewer at the end of the file.
  FileBuffer read_block(uint64_t at, size_t size) { return file.read_block(at, size, std::move(spare)); }

  void read_header(std::optional<char> given);

  struct Part {
    RowSet rows;
    uint64_t end_offset = 0;
    uint64_t end_line = 1;
  };
  // Records from `offset` (at line `line`) on: at most `max_rows`, and all
  // of them when `fill` (else those of one block).
  Part read_part(size_t max_rows, bool fill);

  BlockFile file;
  // The memory of the last part handed back, for the next.
  FileBuffer spare;
  std::vector<uint64_t> spare_bases;
  std::vector<uint32_t> spare_ends;
  size_t block = 0;
  char delimiter = ',';
  CsvHeader header;
  uint64_t offset = 0;   // where the next record, or the line break before it, starts
  uint64_t line = 1;     // the line number there
  uint64_t records = 0;  // records handed out
};

void CsvFileReader::Impl::read_header(std::optional<char> given) {
  // Reading happens before the header is parsed, so a failing read is
  // reported as a failure to read the header.
  with_context(kReadHeaders, [&] { file.prepare(); });
  for (size_t want = block;; want *= 2) {
    FileBuffer buffer = with_context(kReadHeaders, [&] { return read_block(0, want); });
    const bool eof = buffer.size() < want;
    char* const data = buffer.data();
    const size_t size = buffer.size();
    size_t start = 0;
    if (size >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0) start = 3;
    data[size] = '\n';  // sentinel, in the padding
    CsvScanner probe(data + start, data + size, ',');
    if (!probe.next_record()) {
      if (!eof) continue;
      offset = size;  // no header line: no columns, no records
      return;
    }
    const std::string_view rest(probe.position(), size - static_cast<size_t>(probe.position() - data));
    if (!eof && !first_line_ends(rest)) continue;
    const bool check_fields = !valid_utf8({data + start, (eof ? size : up_to_last_break(data, size)) - start});
    delimiter = given ? *given : sniff_delimiter(rest);
    CsvScanner scanner(data + start, data + size, delimiter);
    scanner.next_record();
    std::vector<uint32_t> header_ends;
    const char* header_base = scanner.position();
    with_context(kReadHeaders, [&] { scanner.parse_record(header_ends); });
    if (!eof && scanner.position() == data + size) continue;  // the header goes on
    HeaderColumns columns = header_columns(header_base, header_ends, check_fields);
    header.names = std::move(columns.names);
    header.column_field = std::move(columns.column_field);
    header.field_count = columns.field_count;
    offset = static_cast<uint64_t>(scanner.position() - data);
    line = scanner.line();
    return;
  }
}

CsvFileReader::Impl::Part CsvFileReader::Impl::read_part(size_t max_rows, bool fill) {
  for (size_t want = block;; want *= 2) {
    FileBuffer buffer = with_context(kReadRecord, [&] { return read_block(offset, want); });
    const bool eof = buffer.size() < want;
    char* const data = buffer.data();
    const size_t size = buffer.size();
    data[size] = '\n';  // sentinel, in the padding
    // Valid UTF-8 overall means every field is valid (fields are cut at ASCII
    // bytes); only an invalid part is checked field by field, to report where.
    const bool check_fields = !valid_utf8({data, eof ? size : up_to_last_break(data, size)});
    RowSet set = CsvRowsWriter::with_columns(header);
    CsvRowsWriter::give_memory(set, spare_bases, spare_ends);
    std::vector<uint32_t>& ends = CsvRowsWriter::field_ends(set);
    CsvScanner scanner(data, data + size, delimiter, line);
    size_t rows = 0;
    const char* resume = data;
    uint64_t resume_line = line;
    while (rows < max_rows && scanner.next_record()) {
      const uint64_t record_line = scanner.line();
      char* base = scanner.position();
      const size_t before = ends.size();
      const size_t n = with_context(kReadRecord, [&] { return scanner.parse_record(ends); });
      if (!eof && scanner.position() == data + size) {
        ends.resize(before);  // the record goes on past the block: read again with the next part
        break;
      }
      const uint64_t number = records + rows + 1;
      if (n != header.field_count) {
        throw EngineError("record " + std::to_string(number) + " (line " + std::to_string(record_line) + ") has " +
                          std::to_string(n) + " fields, but the header has " + std::to_string(header.field_count))
            .add_context(kReadRecord);
      }
      if (check_fields) {
        for (size_t k = 0; k < n; ++k) {
          if (!valid_utf8(field_text(base, ends.data() + before, k))) {
            throw EngineError("invalid UTF-8 in field " + std::to_string(k + 1) + " of record " +
                              std::to_string(number) + " (line " + std::to_string(record_line) + ")")
                .add_context(kReadRecord);
          }
        }
      }
      CsvRowsWriter::add_record(set, static_cast<uint64_t>(base - data));
      ++rows;
      resume = scanner.position();
      resume_line = scanner.line();
    }
    if (!eof && (rows == 0 || (fill && rows < max_rows))) continue;  // a larger block holds more
    CsvRowsWriter::adopt(set, std::move(buffer));
    return {std::move(set), offset + static_cast<uint64_t>(resume - data), resume_line};
  }
}

CsvFileReader::CsvFileReader(const std::string& path, std::optional<char> delimiter, CsvPartOptions options)
    : impl_(std::make_unique<Impl>(path)) {
  impl_->block = std::max<size_t>(options.block_bytes, 2);
  impl_->read_header(delimiter);
}

CsvFileReader::~CsvFileReader() = default;

const CsvHeader& CsvFileReader::header() const { return impl_->header; }

RowSet CsvFileReader::peek(size_t rows) {
  if (rows == 0 || impl_->header.names.empty()) return RowSet();
  return impl_->read_part(rows, true).rows;
}

void CsvFileReader::recycle(RowSet rows) {
  CsvRowsWriter::take_memory(rows, impl_->spare, impl_->spare_bases, impl_->spare_ends);
}

RowSet CsvFileReader::next(size_t max_rows) {
  if (impl_->header.names.empty()) return RowSet();
  Impl::Part part = impl_->read_part(std::max<size_t>(max_rows, 1), false);
  impl_->offset = part.end_offset;
  impl_->line = part.end_line;
  impl_->records += part.rows.size();
  return std::move(part.rows);
}

}  // namespace murv::ingest
