/*
 * Encodes and reads the CURRENT commit record, and maps generation numbers to data file names and
 * back. encode_commit writes the magic, version, generation, raw log position and one checksum per
 * committed file, then appends a checksum over all of it. read_commit checks the magic, the
 * version range, the exact size for that version, the trailing checksum and a nonzero generation,
 * in that order.
 */
#include "engine/storage/commit_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>

#include "engine/core/error.h"
#include "engine/storage/binary_codec.h"
#include "engine/storage/checksum.h"
#include "engine/storage/file_format.h"

namespace murv::storage {

namespace {

// Version 5: three checksums (64 bytes); version 4: four (72 bytes).
constexpr size_t commit_size(uint32_t version) { return 40 + 8 * committed_files(version); }
// The version-4 size; reading one byte more than this lets an oversized file fail the size check.
constexpr size_t kLargestCommit = 72;

[[noreturn]] void damaged(const std::filesystem::path& path, std::string_view why) {
  throw EngineError(ErrorCode::Corruption, "corrupt data file " + path.string() + ": " + std::string(why));
}

}  // namespace

std::string encode_commit(const CommitRecord& r) {
  Encoder e;
  // Placeholder for the four magic bytes, replaced by "MURV" before the checksum is taken.
  e.u32(0);
  e.u32(r.version);
  e.u64(r.generation);
  e.u64(r.raw_segment);
  e.u64(r.raw_bytes);
  for (size_t i = 0; i < committed_files(r.version); ++i) e.u64(r.checksums[i]);
  std::string out = e.take();
  out.replace(0, 4, "MURV");
  Encoder sum;
  // The checksum covers the magic and every field and becomes the last 8 bytes.
  sum.u64(checksum64(out));
  return out + sum.bytes();
}

std::optional<CommitRecord> read_commit(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / kCurrentFile;
  // O_NONBLOCK keeps a FIFO at this name from blocking the open; fstat then refuses anything not
  // regular.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw EngineError::from_errno(errno).add_context("read file " + path.string());
  }
  struct stat st {};
  std::string bytes(kLargestCommit + 1, '\0');
  ssize_t n = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    do {
      n = ::read(fd, bytes.data(), bytes.size());
    } while (n < 0 && errno == EINTR);
  } else {
    errno = EINVAL;
  }
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (n < 0) {
    // n stays -1 when fstat failed or the file is not regular.
    if (!S_ISREG(st.st_mode)) throw EngineError(ErrorCode::Io, "not a regular file: " + path.string());
    throw EngineError::from_errno(err).add_context("read file " + path.string());
  }
  // Fewer than 8 bytes cannot hold the magic and version.
  if (n < 8) damaged(path, "wrong size");
  if (bytes.compare(0, 4, "MURV") != 0) damaged(path, "bad magic");
  Decoder d(std::string_view(bytes).substr(4));
  const uint32_t version = d.u32();
  if (version < kFirstChunkedVersion || version > kFormatVersion) {
    throw EngineError(ErrorCode::Corruption, "file " + path.string() + " has format version " +
                                                 std::to_string(version) + " but this build supports up to " +
                                                 std::to_string(kFormatVersion));
  }
  const size_t size = commit_size(version);
  // For example, version 5 must be exactly 64 bytes.
  if (static_cast<size_t>(n) != size) damaged(path, "wrong size");
  CommitRecord r;
  r.version = version;
  r.generation = d.u64();
  r.raw_segment = d.u64();
  r.raw_bytes = d.u64();
  for (size_t i = 0; i < committed_files(version); ++i) r.checksums[i] = d.u64();
  if (d.u64() != checksum64(std::string_view(bytes).substr(0, size - 8))) damaged(path, "checksum mismatch");
  if (r.generation == 0) damaged(path, "generation 0");
  return r;
}

std::string generation_file_name(std::string_view base, uint64_t generation) {
  char digits[32];
  // Shorter numbers are zero-padded to six digits; 1234567 keeps all seven.
  std::snprintf(digits, sizeof digits, "%06llu", static_cast<unsigned long long>(generation));
  return std::string(base) + "-" + digits + ".edb";
}

std::optional<uint64_t> generation_of_file_name(std::string_view name) {
  constexpr std::string_view kExt = ".edb";
  if (name.size() <= kExt.size() || name.substr(name.size() - kExt.size()) != kExt) return std::nullopt;
  name.remove_suffix(kExt.size());
  const size_t dash = name.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view base = name.substr(0, dash);
  bool known = false;
  for (const char* b : kGenerationBases) known = known || base == b;
  const std::string_view digits = name.substr(dash + 1);
  uint64_t g = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), g);
  // For example, "meta-7.edb" and "meta-00000x.edb" give none, and "meta-0000007.edb" gives 7; an
  // out-of-range number also gives none.
  if (!known || digits.size() < 6 || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return g;
}

}  // namespace murv::storage
