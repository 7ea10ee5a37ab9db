// The raw record log: every ingested row as one JSON line in
// raw/log_000001.raw, {"payload":<row values>,"record_id":<id>}.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace murv::storage {

class RawLog {
 public:
  // Creates `dir` (and parents) and an empty segment if none exists.
  static RawLog create(const std::filesystem::path& dir);

  const std::filesystem::path& segment_path() const { return segment_; }

  // Appends one line. `payload_json` must be compact JSON whose object
  // members are in ascending byte order of their names.
  void append(uint64_t record_id, std::string_view payload_json);

  // Appends many complete lines (each ending in '\n', built with
  // append_line) in as few writes as possible.
  void append_lines(std::string_view lines);

  // Appends the text of one line, newline included, to `out`.
  static void append_line(std::string& out, uint64_t record_id, std::string_view payload_json);

 private:
  explicit RawLog(std::filesystem::path segment) : segment_(std::move(segment)) {}

  std::filesystem::path segment_;
};

}  // namespace murv::storage
