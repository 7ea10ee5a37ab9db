#include "engine/storage/file_format.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "engine/core/error.h"
#include "engine/storage/json_records.h"
#include "engine/storage/record_codec.h"

namespace murv::storage {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMagic = "MURV";
constexpr size_t kHeaderSize = 8;
constexpr int kZstdLevel = 3;

// A zstd block of 128 KiB can shrink to 4 bytes, so no stream expands by
// more than this factor. Bodies that are almost all zero counts really do
// approach it (thousands to one), so the output is not capped below it; the
// buffer only grows as bytes are actually produced.
constexpr size_t kMaxZstdExpansion = 32768;

[[noreturn]] void throw_errno() { throw EngineError::from_errno(errno); }

// Closes the descriptor on every path out of a scope.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  // Closes now, reporting the error that a destructor would have to drop.
  void close() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw_errno();
  }

 private:
  int fd_;
};

// "MURV", the format version as u32 little-endian, the zstd stream.
std::string make_image(std::string_view raw) {
  // Compressed data is usually far smaller than its bound: an uninitialised
  // buffer leaves the pages zstd never writes untouched.
  const size_t bound = ZSTD_compressBound(raw.size());
  std::unique_ptr<char[]> body(new char[bound]);
  size_t n = ZSTD_compress(body.get(), bound, raw.data(), raw.size(), kZstdLevel);
  if (ZSTD_isError(n)) throw EngineError(ZSTD_getErrorName(n));
  std::string image;
  image.reserve(kHeaderSize + n);
  image.append(kMagic.data(), 4);
  Encoder version;
  version.u32(kFormatVersion);
  image.append(version.bytes().data(), 4);
  image.append(body.get(), n);
  return image;
}

std::string decompress(std::string_view body) {
  // The size a frame declares is only a hint for the first allocation, and
  // never beyond what the body could really expand to. One spare byte lets an
  // exactly declared stream finish without growing.
  size_t capacity = std::max<size_t>(body.size() * 4, 64 << 10);
  unsigned long long declared = ZSTD_getFrameContentSize(body.data(), body.size());
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR) {
    unsigned long long bound = static_cast<unsigned long long>(body.size()) * kMaxZstdExpansion + (64 << 10);
    capacity = static_cast<size_t>(std::min(declared + 1, bound));
  }

  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!ctx) throw EngineError("cannot allocate a zstd decompression context");
  std::string out(capacity, '\0');
  ZSTD_inBuffer in{body.data(), body.size(), 0};
  size_t produced = 0;
  size_t hint = 1;
  while (true) {
    if (produced == out.size()) out.resize(out.size() * 2);
    ZSTD_outBuffer ob{out.data(), out.size(), produced};
    hint = ZSTD_decompressStream(ctx.get(), &ob, &in);
    if (ZSTD_isError(hint)) throw EngineError(ZSTD_getErrorName(hint));
    produced = ob.pos;
    // With all input consumed and room left over, nothing more will come.
    if (in.pos == in.size && produced < out.size()) break;
  }
  if (hint != 0) throw EngineError("truncated zstd stream");
  out.resize(produced);
  return out;
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno();
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void sync_directory(const fs::path& dir) {
  FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) throw_errno();
  // Some file systems cannot sync a directory; the rename is done anyway.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) throw_errno();
  fd.close();
}

// Replaces `path` with `image` atomically: readers and a crash see either the
// old file or the whole new one, never a torn write.
void replace_file(const fs::path& path, std::string_view image) {
  static std::atomic<uint64_t> counter{0};
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  fs::path tmp;
  int raw_fd = -1;
  // A name left behind by a crashed process with the same pid is skipped.
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp = dir / ("." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                 std::to_string(counter.fetch_add(1)));
    raw_fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (raw_fd >= 0 || errno != EEXIST) break;
  }
  if (raw_fd < 0) throw_errno();
  {
    FileDescriptor fd(raw_fd);
    try {
      write_all(fd.get(), image);
      if (::fsync(fd.get()) != 0) throw_errno();
      fd.close();
      if (::rename(tmp.c_str(), path.c_str()) != 0) throw_errno();
    } catch (...) {
      ::unlink(tmp.c_str());
      throw;
    }
  }
  sync_directory(dir);
}

std::string read_whole(const fs::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw_errno();
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw_errno();
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno();
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// A read-only mapping of a whole file, unmapped on scope exit. An empty file
// cannot be mapped and is seen as an empty view.
class MappedFile {
 public:
  MappedFile(int fd, const fs::path& path) {
    with_context("mmap " + path.string(), [&] {
      struct stat st;
      if (::fstat(fd, &st) != 0) throw_errno();
      size_ = static_cast<size_t>(st.st_size);
      if (size_ == 0) return;
      void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (p == MAP_FAILED) throw_errno();
      data_ = p;
    });
  }
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  std::string_view bytes() const {
    return data_ == nullptr ? std::string_view() : std::string_view(static_cast<const char*>(data_), size_);
  }

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace

template <class Record>
void write_file(const fs::path& path, const Record& record) {
  std::string raw = with_context("serialize record", [&] { return encode_record(record); });
  std::string image = with_context("zstd compress", [&] { return make_image(raw); });
  with_context("write file " + path.string(), [&] { replace_file(path, image); });
}

template <class Record>
void ensure_file(const fs::path& path, const Record& default_record) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return;
  write_file(path, default_record);
}

void ensure_snapshot_file(const fs::path& path) { ensure_file(path, SnapshotStore{}); }

template <class Record>
Record read_file(const fs::path& path) {
  std::string bytes = with_context("read file " + path.string(), [&] { return read_whole(path); });
  return deserialize_bytes<Record>(bytes, path);
}

template <class Record>
Record read_file_mmap(const fs::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw EngineError::from_errno(errno).add_context("open file " + path.string());
  MappedFile map(fd.get(), path);
  return deserialize_bytes<Record>(map.bytes(), path);
}

template <class Record>
Record deserialize_bytes(std::string_view bytes, const fs::path& path) {
  const std::string shown = path.string();
  if (bytes.size() >= kHeaderSize && bytes.substr(0, 4) == kMagic) {
    uint32_t version = Decoder(bytes.substr(4, 4)).u32();
    if (version > kFormatVersion) {
      throw EngineError("file " + shown + " has format version " + std::to_string(version) +
                        " but this build supports up to " + std::to_string(kFormatVersion));
    }
    std::string_view body = bytes.substr(kHeaderSize);
    if (version == kFormatVersion) {
      std::string raw = with_context("zstd decompress " + shown, [&] { return decompress(body); });
      return with_context("deserialize " + shown, [&] { return decode_record<Record>(raw); });
    }
    // Versions 0 to 2 stored the encoding uncompressed.
    return with_context("deserialize " + shown, [&] { return decode_record<Record>(body); });
  }
  return with_context("parse " + shown + " (tried binary and JSON)",
                      [&] { return record_from_json<Record>(bytes); });
}

#define MURV_FILE_RECORD(Record)                                                        \
  template void write_file<Record>(const fs::path&, const Record&);                     \
  template void ensure_file<Record>(const fs::path&, const Record&);                    \
  template Record read_file<Record>(const fs::path&);                                   \
  template Record read_file_mmap<Record>(const fs::path&);                              \
  template Record deserialize_bytes<Record>(std::string_view, const fs::path&);

MURV_FILE_RECORD(MetaFile)
MURV_FILE_RECORD(DistributionFile)
MURV_FILE_RECORD(DistIndex)
MURV_FILE_RECORD(SnapshotStore)

#undef MURV_FILE_RECORD

}  // namespace murv::storage
