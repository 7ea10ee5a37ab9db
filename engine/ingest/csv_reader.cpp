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
  CsvScanner(char* begin, char* end, char delimiter) : p_(begin), end_(end), delimiter_(delimiter) {}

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
  uint64_t line_ = 1;
};

bool valid_utf8(std::string_view s) { return simdjson::validate_utf8(s.data(), s.size()); }

std::string_view field_text(const char* base, const uint32_t* ends, size_t k) {
  uint32_t start = k == 0 ? 0 : ends[k - 1] + 1;
  return {base + start, ends[k] - start};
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
  const size_t field_count = header_ends.size();
  std::vector<std::pair<std::string, uint32_t>> named;  // (name, field position)
  for (size_t k = 0; k < field_count; ++k) {
    std::string_view name = field_text(header_base, header_ends.data(), k);
    if (check_fields && !valid_utf8(name)) {
      throw EngineError("invalid UTF-8 in header field " + std::to_string(k + 1)).add_context(kReadHeaders);
    }
    named.emplace_back(std::string(name), static_cast<uint32_t>(k));
  }
  // Ids in name order; a name given twice is refused.
  std::stable_sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < named.size(); ++i) {
    if (i + 1 < named.size() && named[i + 1].first == named[i].first) {
      throw EngineError(ErrorCode::InvalidArgument, "the header names column '" + named[i].first + "' twice")
          .add_context(kReadHeaders);
    }
    set.names_.push_back(std::move(named[i].first));
    set.column_field_.push_back(named[i].second);
  }
  set.field_count_ = static_cast<uint32_t>(field_count);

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

}  // namespace murv::ingest
