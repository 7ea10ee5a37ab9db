/*
 * Writes and recovers the segmented raw record log. open picks the current segment from the
 * committed position or the highest file on disk, runs any cut it owes, trims a torn tail and
 * recovers the highest record id from the last complete line. append_lines rolls to a new segment
 * once the size limit is reached and tracks size_ in memory, so sync only has to fsync the current
 * segment. cut removes later segments and truncates; pending_cut_ holds a cut still owed, which
 * settle_pending_cut runs before any non-empty append and before any sync.
 */
#include "engine/storage/raw_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <set>
#include <system_error>

#include "engine/core/error.h"
#include "engine/core/json_text.h"
#include "engine/storage/file_format.h"

namespace murv::storage {

namespace fs = std::filesystem;

namespace {

// Accepts only 14-character names of the form log_ plus six digits plus .raw, e.g.
// "log_000042.raw" gives 42. from_chars must consume all six characters, and 0 is rejected because
// segments start at 1.
std::optional<uint64_t> segment_of(std::string_view name) {
  if (name.size() != 14 || name.substr(0, 4) != "log_" || name.substr(10) != ".raw") return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(name.data() + 4, name.data() + 10, n);
  if (ec != std::errc() || end != name.data() + 10 || n == 0) return std::nullopt;
  return n;
}

// A directory that cannot be read leaves ec set and yields an empty set instead of throwing.
std::set<uint64_t> list_segments(const fs::path& dir) {
  std::set<uint64_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (auto n = segment_of(entry.path().filename().string())) out.insert(*n);
  }
  return out;
}

// A missing or unreadable file counts as size 0.
uint64_t file_size_or_zero(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The last `size` bytes at most of a file ending at `end`.
std::string read_range(const fs::path& p, uint64_t begin, uint64_t end) {
  std::string out;
  // A failed open gives an empty string, and a read that stops early (end of file or error)
  // shrinks the result to the bytes actually read; EINTR is retried.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  out.resize(static_cast<size_t>(end - begin));
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(begin + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

// The length of the file up to and including its last line feed, and that
// last complete line (without its line feed).
std::pair<uint64_t, std::string> last_complete_line(const fs::path& p, uint64_t size) {
  // Read backwards in growing windows until two line feeds (or the start)
  // bound the last complete line.
  uint64_t window = 64 << 10;
  // Example: size 204800 with no earlier line feed in the last 64 KiB reads from 139264, finds
  // only the final line feed, widens the window to 256 KiB, and then reads from 0.
  while (true) {
    const uint64_t begin = size > window ? size - window : 0;
    std::string tail = read_range(p, begin, size);
    const size_t last_lf = tail.rfind('\n');
    // Once the whole file has been read without finding a line feed, nothing in it is complete:
    // length 0 and an empty line.
    if (last_lf == std::string::npos) {
      if (begin == 0) return {0, ""};
      window *= 4;
      continue;
    }
    // With last_lf at 0 there is no earlier byte, and last_lf - 1 would wrap to npos, which would
    // search the whole string and find the same line feed again.
    const size_t prev_lf = last_lf == 0 ? std::string::npos : tail.rfind('\n', last_lf - 1);
    if (prev_lf == std::string::npos && begin != 0) {
      window *= 4;
      continue;
    }
    const size_t start = prev_lf == std::string::npos ? 0 : prev_lf + 1;
    // The length counts from the file start, e.g. a window beginning at 1000 with last_lf 49 gives
    // 1050.
    return {begin + last_lf + 1, tail.substr(start, last_lf - start)};
  }
}

// The record id at the end of a line {"payload":...,"record_id":N}.
uint64_t record_id_of(std::string_view line) {
  // Searching from the end avoids a "record_id": that appears inside payload text; a missing key
  // or unparsable digits give 0.
  constexpr std::string_view kKey = "\"record_id\":";
  const size_t at = line.rfind(kKey);
  if (at == std::string_view::npos) return 0;
  uint64_t id = 0;
  const char* first = line.data() + at + kKey.size();
  std::from_chars(first, line.data() + line.size(), id);
  return id;
}

}  // namespace

// Numbers below a million pad to six digits, e.g. 7 gives log_000007.raw.
std::string RawLog::segment_name(uint64_t segment) {
  char name[32];
  std::snprintf(name, sizeof name, "log_%06llu.raw", static_cast<unsigned long long>(segment));
  return name;
}

fs::path RawLog::segment_path() const { return dir_ / segment_name(segment_); }

RawLog RawLog::open(const fs::path& dir, FileSystem& files, std::optional<RawLogPosition> committed,
                    RawLogOptions options) {
  // An existing directory is accepted; any other mkdir failure throws.
  if (files.mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
    throw EngineError::from_errno(errno).add_context("create raw dir " + dir.string());
  }
  RawLog log(dir, files, options);
  std::set<uint64_t> segments = list_segments(dir);
  // A segment beyond the committed one, or a current segment longer than the committed bytes,
  // means uncommitted lines exist, so a cut back to the commit is scheduled. A committed segment
  // of 0 is treated like no commit.
  if (committed && committed->segment > 0) {
    log.segment_ = committed->segment;
    for (uint64_t s : segments) {
      if (s > committed->segment) log.pending_cut_ = *committed;
    }
    if (file_size_or_zero(log.segment_path()) > committed->bytes) log.pending_cut_ = *committed;
  } else {
    // Without a commit, writing continues in the highest segment on disk, or in segment 1 for an
    // empty directory.
    log.segment_ = segments.empty() ? 1 : *segments.rbegin();
  }
  const fs::path current = log.segment_path();
  struct stat st {};
  // The segment is created empty only when no entry exists at all; O_CREAT without O_TRUNC keeps
  // any existing contents.
  if (::lstat(current.c_str(), &st) != 0) {
    int fd = files.open(current.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) throw EngineError::from_errno(errno).add_context("create " + current.string());
    files.close(fd);
  }
  // The cut runs before size_ is measured, so the size reflects the truncated file.
  if (log.pending_cut_) {
    with_context("cut raw log " + dir.string(), [&] { log.settle_pending_cut(); });
  }
  log.size_ = file_size_or_zero(current);
  // Whatever follows the last line feed is a line torn by a crash.
  auto tail = last_complete_line(current, log.size_);
  const uint64_t complete = tail.first;
  std::string last = std::move(tail.second);
  // Example: size 1030 with the last line feed at byte 1000 gives complete 1001, and the cut drops
  // the 29 torn bytes and sets size_ to 1001.
  if (complete != log.size_) {
    with_context("cut raw log " + dir.string(), [&] { log.cut({log.segment_, complete}); });
  }
  // An empty current segment: the last line is in the one before.
  for (uint64_t s = log.segment_; last.empty() && s > 1 && log.size_ == 0;) {
    --s;
    const fs::path prev = dir / segment_name(s);
    last = last_complete_line(prev, file_size_or_zero(prev)).second;
    if (!segments.count(s)) break;
  }
  // Stays 0 when no complete line was found anywhere.
  log.highest_id_ = record_id_of(last);
  return log;
}

// record_id comes last so that record_id_of can find it with rfind, e.g. id 5 and payload {"a":1}
// give {"payload":{"a":1},"record_id":5} followed by a line feed.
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

// Empty input returns before settling a pending cut.
void RawLog::append_lines(std::string_view lines) {
  if (lines.empty()) return;
  settle_pending_cut();
  // The limit is checked before writing, so one batch can carry a segment past it; size_ > 0
  // prevents rolling from an empty segment when the limit is 0.
  if (size_ >= options_.segment_limit && size_ > 0) {
    // The full segment is made durable before the next one starts, so a
    // commit only ever needs to sync the last segment.
    sync();
    const fs::path next = dir_ / segment_name(segment_ + 1);
    // The next file is created and the directory synced before segment_ advances, so a failure
    // here leaves the log on the old segment.
    int fd = files_->open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw EngineError::from_errno(errno).add_context("create " + next.string());
    files_->close(fd);
    sync_directory(*files_, dir_);
    ++segment_;
    size_ = 0;
  }
  const fs::path path = segment_path();
  int fd = files_->open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throw EngineError::from_errno(errno).add_context("open raw segment " + path.string());
  int err = write_all(*files_, fd, lines);
  files_->close(fd);
  // A failed write may have landed partly, so size_ is re-read from disk instead of being left
  // stale.
  if (err != 0) {
    size_ = file_size_or_zero(path);
    throw EngineError::from_errno(err).add_context("append raw line");
  }
  size_ += lines.size();
}

void RawLog::sync() {
  settle_pending_cut();
  const fs::path path = segment_path();
  // Only the current segment is synced; earlier ones were synced when the log rolled over.
  int fd = files_->open(path.c_str(), O_WRONLY | O_CLOEXEC, 0);
  if (fd < 0) throw EngineError::from_errno(errno).add_context("sync raw segment " + path.string());
  int rc = files_->fsync(fd);
  // errno is saved before close, which may overwrite it.
  int err = errno;
  files_->close(fd);
  if (rc != 0) throw EngineError::from_errno(err).add_context("sync raw segment " + path.string());
}

void RawLog::cut(RawLogPosition position) {
  // Every listed segment numbered above the target is removed, tolerating ENOENT, before the
  // target segment is truncated (or created if missing).
  for (uint64_t s : list_segments(dir_)) {
    if (s <= position.segment) continue;
    const fs::path p = dir_ / segment_name(s);
    if (files_->unlink(p.c_str()) != 0 && errno != ENOENT) throw EngineError::from_errno(errno).add_context("remove " + p.string());
  }
  const fs::path p = dir_ / segment_name(position.segment);
  int fd = files_->open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throw EngineError::from_errno(errno).add_context("truncate " + p.string());
  int rc = files_->ftruncate(fd, static_cast<off_t>(position.bytes));
  int err = errno;
  files_->close(fd);
  if (rc != 0) throw EngineError::from_errno(err).add_context("truncate " + p.string());
  // The in-memory position moves only after truncation succeeds; a throw leaves segment_ and size_
  // unchanged.
  segment_ = position.segment;
  size_ = position.bytes;
}

// The pending cut is cleared only after cut returns, so a throwing cut stays pending for the next
// append or sync.
void RawLog::settle_pending_cut() {
  if (!pending_cut_) return;
  cut(*pending_cut_);
  pending_cut_.reset();
}

void RawLog::truncate_to(RawLogPosition position) noexcept {
  pending_cut_ = position;
  try {
    settle_pending_cut();
  } catch (...) {
    // Kept pending: retried before anything else is written.
  }
}

}  // namespace murv::storage
