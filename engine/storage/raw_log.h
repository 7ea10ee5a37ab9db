// The raw record log: every ingested row as one JSON line,
// {"payload":<row values>,"record_id":<id>}, in raw/log_000001.raw and, once
// a segment passes the size limit, log_000002.raw and so on.
//
// Lines are written as rows are counted but belong to the database only
// once a flush commits them: the commit record holds the committed length of
// the last segment, and a read-write open cuts whatever follows it (a failed
// or interrupted call's lines, a torn last line). A failed call cuts its own
// lines at once (truncate_to).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/storage/file_system.h"

namespace murv::storage {

struct RawLogOptions {
  // A new segment is started when the current one has reached this size.
  uint64_t segment_limit = uint64_t{256} << 20;
};

// A point in the log: a segment number (1-based) and a byte length in it.
struct RawLogPosition {
  uint64_t segment = 1;
  uint64_t bytes = 0;
  bool operator==(const RawLogPosition&) const = default;
};

class RawLog {
 public:
  // Opens the log in `dir` for writing, making the directory and the first
  // segment when missing. With `committed`, later segments are removed and
  // the committed segment is cut to its committed length; without it (a
  // database of the earlier layout), a torn last line is cut off.
  static RawLog open(const std::filesystem::path& dir, FileSystem& files, std::optional<RawLogPosition> committed,
                     RawLogOptions options = {});

  static std::string segment_name(uint64_t segment);
  std::filesystem::path segment_path() const;
  RawLogPosition position() const { return {segment_, size_}; }
  // The record id of the last line in the log, 0 when it is empty.
  uint64_t highest_record_id() const { return highest_id_; }

  // Appends one line. `payload_json` must be compact JSON whose object
  // members are in ascending byte order of their names.
  void append(uint64_t record_id, std::string_view payload_json);

  // Appends many complete lines (each ending in '\n', built with
  // append_line) in as few writes as possible.
  void append_lines(std::string_view lines);

  // Appends the text of one line, newline included, to `out`.
  static void append_line(std::string& out, uint64_t record_id, std::string_view payload_json);

  // Makes everything appended so far durable.
  void sync();
  // Cuts the log back to `position` (removing later segments). A cut that
  // fails is retried before the next append or sync.
  void truncate_to(RawLogPosition position) noexcept;

 private:
  RawLog(std::filesystem::path dir, FileSystem& files, RawLogOptions options)
      : dir_(std::move(dir)), files_(&files), options_(options) {}

  void cut(RawLogPosition position);
  void settle_pending_cut();

  std::filesystem::path dir_;
  FileSystem* files_;
  RawLogOptions options_;
  uint64_t segment_ = 1;
  uint64_t size_ = 0;
  uint64_t highest_id_ = 0;
  std::optional<RawLogPosition> pending_cut_;
};

}  // namespace murv::storage
