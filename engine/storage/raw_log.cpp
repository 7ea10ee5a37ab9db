#include "engine/storage/raw_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "engine/core/error.h"
#include "engine/core/json_text.h"

namespace murv::storage {

namespace {

constexpr const char* kSegmentName = "log_000001.raw";

// Writes all of `data`, retrying short writes and EINTR; returns errno or 0.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace

RawLog RawLog::create(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    throw EngineError(ec.message()).add_context("create raw dir " + dir.string());
  }
  std::filesystem::path segment = dir / kSegmentName;
  struct stat st {};
  if (::lstat(segment.c_str(), &st) != 0) {
    int fd = ::open(segment.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw EngineError::from_errno(errno).add_context("create " + segment.string());
    ::close(fd);
  }
  return RawLog(std::move(segment));
}

void RawLog::append_line(std::string& out, uint64_t record_id, std::string_view payload_json) {
  out += "{\"payload\":";
  out += payload_json;
  out += ",\"record_id\":";
  core::append_u64(out, record_id);
  out += "}\n";
}

void RawLog::append(uint64_t record_id, std::string_view payload_json) {
  std::string line;
  append_line(line, record_id, payload_json);
  append_lines(line);
}

void RawLog::append_lines(std::string_view lines) {
  if (lines.empty()) return;
  int fd = ::open(segment_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throw EngineError::from_errno(errno).add_context("open raw segment " + segment_.string());
  int err = write_all(fd, lines);
  ::close(fd);
  if (err != 0) throw EngineError::from_errno(err).add_context("append raw line");
}

}  // namespace murv::storage
