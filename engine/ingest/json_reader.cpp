/*
 * Turns JSON-lines text, or one JSON array of objects, into rows using simdjson's on-demand
 * parser. Each object becomes a row with one typed cell per member, and nested arrays and objects
 * are stored as canonical compact JSON text. A line holding any other value is parsed and checked,
 * then adds no row. Because buffers carry kFilePadding zero bytes, the parser can work directly on
 * file memory. JsonLinesFileReader reads a file in blocks through BlockFile, cuts each block after
 * its last newline, and carries the byte offset and line count from one part to the next.
 */
#include "engine/ingest/json_reader.h"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "engine/core/error.h"
#include "engine/core/json_text.h"

namespace murv::ingest {
namespace {

namespace od = simdjson::ondemand;

// The parser is handed capacities that reach into this padding, so the padding must be at least as
// large as the read-ahead simdjson needs.
static_assert(kFilePadding >= simdjson::SIMDJSON_PADDING);

constexpr char kReadLine[] = "read json line";
constexpr char kParseLine[] = "parse json line";
// This limits the recursion of write_value and write_array over nested values.
constexpr int kMaxDepth = 1024;

std::string_view trim_json_space(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  return s;
}

// An integer too wide for 64 bits ("-?(0|[1-9][0-9]*)") read as a double;
// nothing when the text is not such an integer or exceeds the double range.
std::optional<double> wide_integer(std::string_view s) {
  size_t i = s.size() > 0 && s[0] == '-' ? 1 : 0;
  // i skips one leading minus. An empty text, a lone "-", or a leading zero followed by more
  // digits such as "007" is not an integer of this form.
  if (i == s.size() || (s[i] == '0' && s.size() > i + 1)) return std::nullopt;
  for (size_t k = i; k < s.size(); ++k) {
    if (s[k] < '0' || s[k] > '9') return std::nullopt;
  }
  double v = 0;
  // For example, "18446744073709551616" becomes 1.8446744073709552e19. A value beyond the double
  // range returns an error and gives nothing.
  auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Parses the lines of one file into a builder. Strings without escapes are
// viewed in the file buffer; everything rewritten goes to the arena.
class LineParser {
 public:
  explicit LineParser(RowSetBuilder& builder) : builder_(builder) {}

  void parse(const char* line, size_t len, size_t capacity, uint64_t line_no) {
    line_no_ = line_no;
    od::document doc;
    // capacity runs to the end of the buffer's padding, so the parser may read past len without
    // copying the line.
    check(parser_.iterate(line, len, capacity).get(doc));
    od::json_type type;
    check(doc.type().get(type));
    switch (type) {
      case od::json_type::object: {
        od::object obj;
        check(doc.get_object().get(obj));
        add_row(obj);
        break;
      }
      case od::json_type::array: {
        od::array arr;
        check(doc.get_array().get(arr));
        // An array line is written out only to walk and check every element; the text is thrown
        // away and no row is added.
        scratch_.clear();
        write_array(arr, scratch_, 1);
        break;
      }
      case od::json_type::string: {
        std::string_view s;
        // A scalar line is read only so that its syntax is checked.
        check(doc.get_string().get(s));
        break;
      }
      case od::json_type::number: {
        od::number n;
        auto err = doc.get_number().get(n);
        // The whole trimmed line is then that integer, so the trailing-content check can be
        // skipped.
        if (err == simdjson::NUMBER_ERROR && wide_integer(trim_json_space({line, len}))) return;
        check(err);
        break;
      }
      case od::json_type::boolean: {
        bool b;
        check(doc.get_bool().get(b));
        break;
      }
      case od::json_type::null:
        // The whole trimmed line must be exactly "null", so a line like "nullx" fails. The
        // comparison covers the whole line, so the trailing-content check is skipped.
        if (trim_json_space({line, len}) != "null") fail(simdjson::N_ATOM_ERROR);
        return;
    }
    // Nothing may follow the value.
    const char* rest = nullptr;
    // OUT_OF_BOUNDS means the iterator reached the end of the input. Any location short of that
    // means more bytes follow, as in "{} {}".
    if (doc.current_location().get(rest) != simdjson::OUT_OF_BOUNDS) fail(simdjson::TRAILING_CONTENT);
  }

  // One row: a cell per member of the object.
  void add_row(od::object& obj) {
    builder_.begin_row();
    for (auto member : obj) {
      od::field field;
      // simdjson requires its result to be moved out when the value is read.
      check(std::move(member).get(field));
      std::string_view key;
      check(field.unescaped_key().get(key));
      builder_.add_stored(key, read_cell(field.value()));
    }
    builder_.end_row();
  }

  // The whole buffer as one JSON array whose elements are objects.
  void parse_array(const char* data, size_t len, size_t capacity) {
    od::document doc;
    check(parser_.iterate(data, len, capacity).get(doc));
    od::array arr;
    check(doc.get_array().get(arr));
    // Counting starts at 1 for the message, so the third element gives "array element 3 is not an
    // object".
    uint64_t index = 0;
    for (auto element : arr) {
      ++index;
      od::value v;
      check(std::move(element).get(v));
      od::json_type type;
      check(v.type().get(type));
      if (type != od::json_type::object) {
        throw EngineError(ErrorCode::InvalidArgument,
                          "array element " + std::to_string(index) + " is not an object");
      }
      od::object obj;
      check(v.get_object().get(obj));
      add_row(obj);
    }
    const char* rest = nullptr;
    if (doc.current_location().get(rest) != simdjson::OUT_OF_BOUNDS) fail(simdjson::TRAILING_CONTENT);
  }

 private:
  [[noreturn]] void fail(simdjson::error_code code) {
    if (line_no_ == 0) throw EngineError(ErrorCode::Parse, simdjson::error_message(code));
    throw EngineError("line " + std::to_string(line_no_) + ": " + simdjson::error_message(code));
  }
  void check(simdjson::error_code code) {
    if (code != simdjson::SUCCESS) fail(code);
  }

  Cell read_number(od::value& v) {
    // The raw token is taken before get_number because it is needed both for the wide-integer
    // fallback and for the sign of a zero.
    std::string_view raw = trim_json_space(v.raw_json_token());
    od::number n;
    auto err = v.get_number().get(n);
    if (err == simdjson::NUMBER_ERROR) {
      if (auto wide = wide_integer(raw)) return Cell::float64(*wide);
    }
    check(err);
    switch (n.get_number_type()) {
      case od::number_type::signed_integer:
        // "-0" is a float, so that it prints back as -0.0.
        if (n.get_int64() == 0 && !raw.empty() && raw[0] == '-') return Cell::float64(-0.0);
        return Cell::int64(n.get_int64());
      // Integers above the int64 range but within uint64, such as 18446744073709551615, become
      // uint64. Larger ones take the NUMBER_ERROR path and become float64.
      case od::number_type::unsigned_integer: return Cell::uint64(n.get_uint64());
      default: return Cell::float64(n.get_double());
    }
  }

  Cell read_cell(od::value v) {
    od::json_type type;
    check(v.type().get(type));
    switch (type) {
      case od::json_type::string: {
        std::string_view raw = trim_json_space(v.raw_json_token());
        if (raw.size() >= 2 && raw.back() == '"') {
          std::string_view content = raw.substr(1, raw.size() - 2);
          // A string with no backslash is the same text once unescaped. It is viewed in place in
          // the file buffer, which the builder holds. Reading it as a raw string moves the parser
          // past the value.
          if (content.find('\\') == std::string_view::npos) {
            simdjson::ondemand::raw_json_string consumed;
            check(v.get_raw_json_string().get(consumed));
            return Cell::text(content);
          }
        }
        std::string_view s;
        check(v.get_string().get(s));
        // An unescaped string sits in the parser's string buffer, which is reused for each line,
        // so it is copied into the builder's arena.
        return Cell::text(builder_.arena().copy(s));
      }
      case od::json_type::number: return read_number(v);
      case od::json_type::boolean: {
        bool b;
        check(v.get_bool().get(b));
        return Cell::boolean(b);
      }
      case od::json_type::null: {
        bool is_null = false;
        // This checks that the atom really is null and not a malformed word that merely starts
        // with 'n'.
        check(v.is_null().get(is_null));
        if (!is_null) fail(simdjson::N_ATOM_ERROR);
        return Cell::null();
      }
      case od::json_type::array:
      case od::json_type::object:
        scratch_.clear();
        write_value(v, scratch_, 1);
        // scratch_ is reused for every nested value; the finished text is copied into the arena
        // because scratch_ is overwritten later.
        return Cell::json(builder_.arena().copy(scratch_));
    }
    // Only reached for a type value outside the cases listed above.
    fail(simdjson::INCORRECT_TYPE);
  }

  // Canonical compact JSON: object members sorted by name (the later of
  // equal names kept), numbers and strings as the system's writer prints them.
  void write_value(od::value v, std::string& out, int depth) {
    // The top value is at depth 1, so 1025 nested arrays fail with DEPTH_ERROR.
    if (depth > kMaxDepth) fail(simdjson::DEPTH_ERROR);
    od::json_type type;
    check(v.type().get(type));
    switch (type) {
      case od::json_type::object: {
        od::object obj;
        check(v.get_object().get(obj));
        write_object(obj, out, depth);
        return;
      }
      case od::json_type::array: {
        od::array arr;
        check(v.get_array().get(arr));
        write_array(arr, out, depth);
        return;
      }
      case od::json_type::string: {
        std::string_view s;
        check(v.get_string().get(s));
        core::append_json_string(out, s);
        return;
      }
      // Numbers go through read_number so that wide integers and -0 are printed the same way here
      // as they are stored in cells.
      case od::json_type::number: append_cell_text(out, read_number(v)); return;
      default: append_cell_text(out, read_cell(v)); return;
    }
  }

  void write_array(od::array arr, std::string& out, int depth) {
    out.push_back('[');
    bool first = true;
    for (auto element : arr) {
      od::value v;
      check(std::move(element).get(v));
      if (!first) out.push_back(',');
      first = false;
      write_value(v, out, depth + 1);
    }
    out.push_back(']');
  }

  void write_object(od::object obj, std::string& out, int depth) {
    struct Member {
      std::string_view key;  // in the parser's string buffer, valid for the line
      std::string json;
    };
    std::vector<Member> members;
    for (auto m : obj) {
      od::field field;
      check(std::move(m).get(field));
      Member member;
      check(field.unescaped_key().get(member.key));
      write_value(field.value(), member.json, depth + 1);
      members.push_back(std::move(member));
    }
    // A stable sort keeps equal keys in their input order, so the last of each run of equal keys
    // is the member written last, and it is the only one the next loop keeps. For example,
    // {"b":1,"a":2,"b":3} becomes {"a":2,"b":3}.
    std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
    out.push_back('{');
    bool first = true;
    for (size_t i = 0; i < members.size(); ++i) {
      if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;  // later wins
      if (!first) out.push_back(',');
      first = false;
      core::append_json_string(out, members[i].key);
      out.push_back(':');
      out += members[i].json;
    }
    out.push_back('}');
  }

  RowSetBuilder& builder_;
  // The parser and scratch_ are reused across lines, which keeps their buffers allocated.
  od::parser parser_;
  std::string scratch_;
  uint64_t line_no_ = 0;
};

}  // namespace

RowSet parse_json_lines_rows(FileBuffer buffer) { return parse_json_lines_part(std::move(buffer), 0); }

RowSet parse_json_lines_part(FileBuffer buffer, uint64_t lines_before) {
  RowSetBuilder builder;
  const char* const data = buffer.data();
  const size_t size = buffer.size();
  // data is taken before the move. The builder takes ownership of the same heap block, so data and
  // the string views into it stay valid.
  builder.adopt_buffer(std::move(buffer));  // the heap block stays where it is
  // A default buffer has no memory, which gives an empty row set.
  if (!data) return std::move(builder).finish();
  // Each line's capacity runs from the line's start to here, the end of the shared padding.
  const char* const alloc_end = data + size + kFilePadding;
  // A valid file needs no check per line; an invalid one is checked line by
  // line so that earlier lines still report their own errors first.
  const bool check_lines = !simdjson::validate_utf8(data, size);
  LineParser parser(builder);
  const char* p = data;
  const char* const end = data + size;
  uint64_t line_no = lines_before;
  while (p < end) {
    ++line_no;
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    const char* line_end = nl ? nl : end;
    // Only a CR directly before LF is removed, so "a\r\n" gives "a".
    if (nl && line_end > p && line_end[-1] == '\r') --line_end;
    const auto len = static_cast<size_t>(line_end - p);
    if (check_lines && !simdjson::validate_utf8(p, len)) {
      throw EngineError("line " + std::to_string(line_no) + " is not valid UTF-8").add_context(kReadLine);
    }
    // A parse error gets the context "parse json line" on top of the line number in its message.
    with_context(kParseLine, [&] { parser.parse(p, len, static_cast<size_t>(alloc_end - p), line_no); });
    p = nl ? nl + 1 : end;
    // This happens once per part, after its 1024th line. For example, with 100,000 of 1,000,000
    // bytes consumed the scale is 10.2, so 1024 rows reserve about 10,444. Only object lines count
    // as rows.
    if (line_no == lines_before + 1024 && p < end) {
      // Reserve for the whole file from the lines seen so far, so the row
      // tables do not grow by doubling (which would briefly hold them twice).
      const double scale = static_cast<double>(size) / static_cast<double>(p - data) * 1.02;
      builder.reserve(static_cast<size_t>(static_cast<double>(builder.row_count()) * scale),
                      static_cast<size_t>(static_cast<double>(builder.entry_count()) * scale));
    }
  }
  return std::move(builder).finish();
}

RowSet parse_json_array_rows(FileBuffer buffer) {
  RowSetBuilder builder;
  const char* const data = buffer.data();
  const size_t size = buffer.size();
  builder.adopt_buffer(std::move(buffer));
  if (!data) return std::move(builder).finish();
  if (!simdjson::validate_utf8(data, size)) {
    throw EngineError(ErrorCode::Parse, "the file is not valid UTF-8").add_context("read json array");
  }
  LineParser parser(builder);
  // parse_array never sets a line number, so its errors carry only the context "parse json array".
  with_context("parse json array", [&] { parser.parse_array(data, size, size + kFilePadding); });
  return std::move(builder).finish();
}

bool starts_with_array(const FileBuffer& buffer) {
  for (size_t i = 0; i < buffer.size(); ++i) {
    const char c = buffer.data()[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    // Only the first byte that is not whitespace decides. An empty or all-whitespace buffer gives
    // false and is then parsed as JSON lines, giving no rows.
    return c == '[';
  }
  return false;
}

RowSet read_json_rows(const std::string& path) {
  FileBuffer buffer;
  {
    // The file is held in an optional inside this block, so the descriptor is closed before
    // parsing begins.
    std::optional<InputFile> file;
    try {
      file.emplace(path);
    } catch (EngineError& e) {
      e.add_context("open json file " + path);
      throw;
    }
    buffer = with_context(kReadLine, [&] { return file->read_all(); });
  }
  if (starts_with_array(buffer)) return parse_json_array_rows(std::move(buffer));
  return parse_json_lines_rows(std::move(buffer));
}

RowSet read_json_lines_rows(const std::string& path) {
  FileBuffer buffer;
  {
    std::optional<InputFile> file;
    try {
      file.emplace(path);
    } catch (EngineError& e) {
      e.add_context("open json file " + path);
      throw;
    }
    buffer = with_context(kReadLine, [&] { return file->read_all(); });
  }
  return parse_json_lines_rows(std::move(buffer));
}

struct JsonLinesFileReader::Impl {
  explicit Impl(const std::string& path) : file(path, "open json file") {}

  FileBuffer read_block(uint64_t at, size_t size) {
    return with_context(kReadLine, [&] { return file.read_block(at, size); });
  }

  struct Part {
    RowSet rows;
    uint64_t end_offset = 0;
    uint64_t end_line = 0;
  };
  // Whole lines from `offset` on: those of one block, or with `min_rows`,
  // as many as give at least that many rows (all, at the end).
  Part read_part(size_t min_rows) {
    // Every retry reads again from the same offset with twice the size. A line of 10 MiB with a 4
    // MiB block is read at 4, then 8, then 16 MiB.
    for (size_t want = block;; want *= 2) {
      FileBuffer buffer = read_block(offset, want);
      // A short read means the end of the file is inside this buffer, so everything in it is used.
      const bool eof = buffer.size() < want;
      size_t cut = buffer.size();
      if (!eof) {
        const void* nl = memrchr(buffer.data(), '\n', buffer.size());
        if (!nl) continue;  // a line longer than the block
        cut = static_cast<size_t>(static_cast<const char*>(nl) - buffer.data()) + 1;
      }
      // Newline-ended lines are counted, plus a last line without a newline, so "a\nb" counts as
      // 2.
      const uint64_t lines = static_cast<uint64_t>(std::count(buffer.data(), buffer.data() + cut, '\n')) +
                             (cut > 0 && buffer.data()[cut - 1] != '\n' ? 1 : 0);
      // The bytes past the cut are read again with the next part: the
      // parser's padding may take their place.
      buffer.truncate(cut);
      RowSet rows = parse_json_lines_part(std::move(buffer), line);
      // rows.size() counts only object lines, so lines with other values do not help reach
      // min_rows.
      if (!eof && rows.size() < min_rows) continue;
      // offset and line are not moved here; next() moves them, which lets peek() read the same
      // part again.
      return {std::move(rows), offset + cut, line + lines};
    }
  }

  BlockFile file;
  size_t block = 0;
  uint64_t offset = 0;  // where the next line starts
  uint64_t line = 0;    // lines before it
};

JsonLinesFileReader::JsonLinesFileReader(const std::string& path, JsonPartOptions options)
    : impl_(std::make_unique<Impl>(path)) {
  // A block size of 0 becomes 1, so the doubling in read_part always makes progress.
  impl_->block = std::max<size_t>(options.block_bytes, 1);
  // prepare() runs once, before any block is read, as BlockFile requires.
  with_context(kReadLine, [&] { impl_->file.prepare(); });
}

JsonLinesFileReader::~JsonLinesFileReader() = default;

bool JsonLinesFileReader::starts_with_array() {
  // This always looks from offset 0, whatever has already been read, and doubles the read while it
  // has found only whitespace.
  for (size_t want = impl_->block;; want *= 2) {
    FileBuffer head = impl_->read_block(0, want);
    const std::string_view text = head.view();
    const size_t first = text.find_first_not_of(" \t\n\r");
    if (first != std::string_view::npos) return text[first] == '[';
    if (head.size() < want) return false;
  }
}

// Asking for 0 rows is treated as 1.
RowSet JsonLinesFileReader::peek(size_t rows) { return impl_->read_part(std::max<size_t>(rows, 1)).rows; }

RowSet JsonLinesFileReader::next() {
  for (;;) {
    Impl::Part part = impl_->read_part(0);
    // If the end did not move past the offset, nothing was left to read, and the empty row set
    // marks the end of the file.
    const bool at_end = part.end_offset == impl_->offset;
    impl_->offset = part.end_offset;
    impl_->line = part.end_line;
    // A part of lines that are not objects has no rows: read on.
    if (!part.rows.empty() || at_end) return std::move(part.rows);
  }
}

}  // namespace murv::ingest
