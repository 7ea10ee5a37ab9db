/*
 * Writes and reads the engine's data files. A record is encoded, split into chunks, and each chunk
 * is zstd-compressed; distribution files get separate distribution and joint chunks. A header
 * table gives each chunk's offset, sizes and checksum, and a checksum of its own follows the
 * table. replace_file writes an image to a temporary file, fsyncs it, renames it over the target
 * and syncs the directory. Reads come from read_whole, an mmap or a StoredFile. deserialize_bytes
 * then picks a decoder by magic and version: the chunk table for chunked versions, one zstd body
 * for version 3, the raw encoding for older headers, and JSON when there is no magic. Any
 * EngineError raised while decoding leaves with ErrorCode::Corruption.
 */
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
#include "engine/storage/checksum.h"
#include "engine/storage/json_records.h"
#include "engine/storage/record_codec.h"

namespace murv::storage {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMagic = "MURV";
// Four bytes of magic followed by a four-byte version.
constexpr size_t kHeaderSize = 8;
constexpr int kZstdLevel = 3;

// Reads errno when it runs, so it must come before any other call that could change errno.
[[noreturn]] void throw_errno() { throw EngineError::from_errno(errno); }

// A descriptor opened through a FileSystem (reads use the POSIX one),
// closed on every path out; close() reports the error a destructor drops.
class FsDescriptor {
 public:
  FsDescriptor(FileSystem& files, int fd) : fs_(files), fd_(fd) {}
  ~FsDescriptor() {
    if (fd_ >= 0) fs_.close(fd_);
  }
  FsDescriptor(const FsDescriptor&) = delete;
  FsDescriptor& operator=(const FsDescriptor&) = delete;
  int get() const { return fd_; }
  // fd_ is cleared before the close call, so the destructor cannot close the descriptor again,
  // even when this close fails and throws.
  void close() {
    int fd = fd_;
    fd_ = -1;
    if (fs_.close(fd) != 0) throw_errno();
  }

 private:
  FileSystem& fs_;
  int fd_;
};

constexpr uint64_t kKindRecord = kChunkRecord;
constexpr uint64_t kKindDistributions = kChunkDistributions;
constexpr uint64_t kKindJoints = kChunkJoints;
// An entry holds eight u64 words: kind, items, first id, last id, offset, stored size, decoded
// size and checksum. That makes 64 bytes per entry.
constexpr size_t kEntryWords = 8;
constexpr size_t kEntrySize = kEntryWords * 8;
// The 8-byte header checksum follows the last entry.
constexpr size_t kV4Fixed = 16;  // magic, version, chunk count

// A plain message with the code of damaged data.
[[noreturn]] void corrupt(std::string message) { throw EngineError(ErrorCode::Corruption, std::move(message)); }

[[noreturn]] void checksum_mismatch(const fs::path& path) {
  corrupt("corrupt data file " + path.string() + ": checksum mismatch");
}

}  // namespace

// Copies e with the Corruption code. The last chain entry becomes the message, and earlier entries
// are added back as context from chain[size-2] down to chain[0]. With an empty chain, full()
// becomes the message.
EngineError as_corruption(const EngineError& e) {
  const auto& chain = e.chain();
  EngineError out(ErrorCode::Corruption, chain.empty() ? e.full() : chain.back());
  for (size_t i = chain.size(); i-- > 1;) out.add_context(chain[i - 1]);
  return out;
}

namespace {

std::string zstd_frame(std::string_view raw) {
  // Compressed data is usually far smaller than its bound: an uninitialised
  // buffer leaves the pages zstd never writes untouched.
  const size_t bound = ZSTD_compressBound(raw.size());
  // ZSTD_compressBound is the worst case, so compression cannot run out of room. Only the n bytes
  // produced are copied out.
  std::unique_ptr<char[]> body(new char[bound]);
  size_t n = ZSTD_compress(body.get(), bound, raw.data(), raw.size(), kZstdLevel);
  if (ZSTD_isError(n)) throw EngineError(ZSTD_getErrorName(n));
  return std::string(body.get(), n);
}

// Decompresses one zstd stream. The output grows only as bytes are
// produced, never beyond `limit`; a declared frame size is not trusted.
std::string decompress(std::string_view body, uint64_t limit) {
  // For example, a 10 KiB body starts with max(40 KiB, 64 KiB) = 64 KiB, capped at limit+1. The
  // extra byte lets a stream of exactly `limit` bytes fit with room to spare, while a longer one
  // fills the buffer and is refused.
  size_t capacity = static_cast<size_t>(std::min<uint64_t>(std::max<size_t>(body.size() * 4, 64 << 10), limit + 1));
  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!ctx) throw EngineError("cannot allocate a zstd decompression context");
  std::string out(capacity, '\0');
  ZSTD_inBuffer in{body.data(), body.size(), 0};
  size_t produced = 0;
  size_t hint = 1;
  while (true) {
    // A full buffer may mean zstd still holds output. The buffer doubles (64 KiB, 128 KiB, …) up
    // to limit+1, and reaching that size full raises the error.
    if (produced == out.size()) {
      if (out.size() > limit) {
        throw EngineError(ErrorCode::Corruption, "decompressed size exceeds " + std::to_string(limit) +
                                                     " bytes, more than any real database expands to");
      }
      out.resize(static_cast<size_t>(std::min<uint64_t>(out.size() * 2, limit + 1)));
    }
    ZSTD_outBuffer ob{out.data(), out.size(), produced};
    // zstd returns 0 once a frame is complete. Any other value means more input is expected.
    hint = ZSTD_decompressStream(ctx.get(), &ob, &in);
    if (ZSTD_isError(hint)) throw EngineError(ErrorCode::Corruption, ZSTD_getErrorName(hint));
    produced = ob.pos;
    // With all input consumed and room left over, nothing more will come.
    if (in.pos == in.size && produced < out.size()) break;
  }
  // All input was used but the frame did not finish.
  if (hint != 0) throw EngineError(ErrorCode::Corruption, "truncated zstd stream");
  out.resize(produced);
  return out;
}

// Allows kMaxCompressionRatio decoded bytes per stored byte, plus 64 KiB of slack so that tiny
// frames are not refused.
uint64_t ratio_limit(size_t stored) { return static_cast<uint64_t>(stored) * kMaxCompressionRatio + (64 << 10); }

using Chunk = ImageChunk;

}  // namespace

// Each chunk takes one of three paths. With `from`, the existing frame is reused together with its
// stored checksum and decoded size. With `compressed`, its own frame is used. Otherwise, raw is
// compressed now into out.made.
ChunkedImage build_chunked_parts(std::vector<Chunk>& chunks) {
  ChunkedImage out;
  out.made.resize(chunks.size());
  std::vector<uint64_t> sums(chunks.size()), decoded(chunks.size());
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (chunks[i].from) {
      sums[i] = chunks[i].stored.checksum;
      decoded[i] = chunks[i].stored.decoded;
    } else if (chunks[i].compressed) {
      sums[i] = checksum64(chunks[i].frame);
      decoded[i] = chunks[i].decoded;
    } else {
      out.made[i] = zstd_frame(chunks[i].raw);
      sums[i] = checksum64(out.made[i]);
      decoded[i] = chunks[i].raw.size();
    }
  }
  // The views are taken in a second pass, only after every out.made string is final. They point
  // into out.made, the chunks' own frames or the source file, so those must outlive the image.
  out.frames.reserve(chunks.size());
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (chunks[i].from) {
      out.frames.push_back(chunks[i].from->frame(chunks[i].stored));
    } else {
      out.frames.push_back(chunks[i].compressed ? std::string_view(chunks[i].frame) : std::string_view(out.made[i]));
    }
  }
  Encoder head;
  // The magic bytes are later copied over these four bytes verbatim.
  head.u32(0);  // magic placeholder, replaced below
  head.u32(kFormatVersion);
  head.u64(chunks.size());
  // The first frame starts after the fixed part, the table and the header checksum. With 2 chunks
  // that is 16 + 128 + 8 = 152.
  uint64_t offset = kV4Fixed + chunks.size() * kEntrySize + 8;
  for (size_t i = 0; i < chunks.size(); ++i) {
    head.u64(chunks[i].kind);
    head.u64(chunks[i].items);
    head.u64(chunks[i].first_id);
    head.u64(chunks[i].last_id);
    head.u64(offset);
    head.u64(out.frames[i].size());
    head.u64(decoded[i]);
    head.u64(sums[i]);
    offset += out.frames[i].size();
  }
  out.header = head.take();
  out.header.replace(0, 4, kMagic);
  // The checksum covers magic, version, count and table, but not itself. It is appended as the
  // final 8 header bytes.
  out.header_checksum = checksum64(out.header);
  Encoder sum;
  sum.u64(out.header_checksum);
  out.header += sum.bytes();
  return out;
}

// Reserves the exact total once, then appends header and frames in table order.
std::string ChunkedImage::joined() const {
  size_t size = header.size();
  for (std::string_view f : frames) size += f.size();
  std::string image;
  image.reserve(size);
  image += header;
  for (std::string_view f : frames) image += f;
  return image;
}

namespace {

std::string build_image(std::vector<Chunk>& chunks) { return build_chunked_parts(chunks).joined(); }

// The verified chunk table of a version-4 image.
struct ChunkTable {
  std::vector<ChunkEntry> entries;
  uint64_t header_checksum = 0;
};

ChunkTable read_table(std::string_view bytes, const fs::path& path) {
  ChunkTable table;
  // At least the fixed 16 bytes plus the header checksum must be present before the count is read.
  if (bytes.size() < kV4Fixed + 8) corrupt("corrupt data file " + path.string() + ": truncated header");
  const uint64_t count = Decoder(bytes.substr(8, 8)).u64();
  // Divides instead of multiplying, so a huge count cannot overflow. A 100-byte file allows at
  // most (100 - 24) / 64 = 1 entry.
  if (count > (bytes.size() - kV4Fixed - 8) / kEntrySize) {
    corrupt("corrupt data file " + path.string() + ": truncated header");
  }
  const size_t header_end = kV4Fixed + static_cast<size_t>(count) * kEntrySize;
  // The checks above guarantee that these 8 bytes lie inside `bytes`.
  table.header_checksum = Decoder(bytes.substr(header_end, 8)).u64();
  if (checksum64(bytes.substr(0, header_end)) != table.header_checksum) checksum_mismatch(path);
  Decoder d(bytes.substr(kV4Fixed, header_end - kV4Fixed));
  table.entries.resize(static_cast<size_t>(count));
  for (auto& e : table.entries) {
    // Braced initialisation evaluates the eight reads left to right, which matches the field order
    // on disk.
    e = {d.u64(), d.u64(), d.u64(), d.u64(), d.u64(), d.u64(), d.u64(), d.u64()};
    // Written as two comparisons so that offset + stored cannot overflow.
    if (e.offset > bytes.size() || e.stored > bytes.size() - e.offset) {
      corrupt("corrupt data file " + path.string() + ": chunk extends past the end of the file");
    }
    // Refuses an absurd declared size before any memory is set aside for it.
    if (e.decoded > ratio_limit(e.stored)) {
      corrupt("corrupt data file " + path.string() + ": chunk declares " + std::to_string(e.decoded) +
              " decoded bytes, more than any real database expands to");
    }
  }
  return table;
}

std::string chunk_bytes(std::string_view bytes, const ChunkEntry& e, const fs::path& path) {
  std::string_view stored = bytes.substr(static_cast<size_t>(e.offset), static_cast<size_t>(e.stored));
  // The checksum is checked on the stored frame before decompression. Decompression may produce at
  // most e.decoded bytes, and the size check after it catches a shorter result.
  if (checksum64(stored) != e.checksum) checksum_mismatch(path);
  std::string raw = with_context("zstd decompress " + path.string(), [&] { return decompress(stored, e.decoded); });
  if (raw.size() != e.decoded) {
    corrupt("corrupt data file " + path.string() + ": chunk decodes to " + std::to_string(raw.size()) +
            " bytes, not the " + std::to_string(e.decoded) + " its entry declares");
  }
  return raw;
}

template <class Record>
std::vector<Chunk> chunks_of(const Record& record) {
  // One chunk holds the whole encoding. kind, items and ids keep ImageChunk's defaults.
  std::vector<Chunk> out(1);
  out[0].raw = encode_record(record);
  return out;
}

std::vector<Chunk> distribution_chunks(const DistributionFile& file) {
  std::vector<Chunk> out;
  // Splits items into runs of per_chunk. For example, 2500 items with per_chunk 1000 make chunks
  // of 1000, 1000 and 500. An empty list adds no chunk.
  auto add = [&](const auto& items, uint64_t kind, size_t per_chunk) {
    for (size_t begin = 0; begin < items.size(); begin += per_chunk) {
      const size_t end = std::min(items.size(), begin + per_chunk);
      Chunk c;
      c.kind = kind;
      c.items = end - begin;
      c.first_id = items[begin].id;
      c.last_id = items[end - 1].id;
      Encoder e;
      for (size_t i = begin; i < end; ++i) encode(e, items[i]);
      c.raw = e.take();
      out.push_back(std::move(c));
    }
  };
  add(file.distributions, kKindDistributions, kDistributionsPerChunk);
  // Joints come after every distribution chunk. The reader refuses any other order.
  add(file.joints, kKindJoints, kJointsPerChunk);
  return out;
}

template <>
std::vector<Chunk> chunks_of(const DistributionFile& file) {
  return distribution_chunks(file);
}

template <class Record>
Record record_from_chunks(std::string_view bytes, const ChunkTable& table, const fs::path& path) {
  // Anything but exactly one chunk of the record kind is refused.
  if (table.entries.size() != 1 || table.entries[0].kind != kKindRecord) {
    corrupt("corrupt data file " + path.string() + ": expected one record chunk");
  }
  std::string raw = chunk_bytes(bytes, table.entries[0], path);
  return with_context("deserialize " + path.string(), [&] { return decode_record<Record>(raw); });
}

template <>
DistributionFile record_from_chunks(std::string_view bytes, const ChunkTable& table, const fs::path& path) {
  DistributionFile out;
  bool joints_started = false;
  for (const auto& e : table.entries) {
    if (e.kind != kKindDistributions && e.kind != kKindJoints) {
      corrupt("corrupt data file " + path.string() + ": unknown chunk kind " + std::to_string(e.kind));
    }
    // Once a joint chunk has been seen, a later distribution chunk is corruption.
    if (e.kind == kKindDistributions && joints_started) {
      corrupt("corrupt data file " + path.string() + ": distributions after joints");
    }
    joints_started = joints_started || e.kind == kKindJoints;
    std::string raw = chunk_bytes(bytes, e, path);
    with_context("deserialize " + path.string(), [&] {
      Decoder d(raw);
      // Decodes exactly the declared number of items. Bytes left over are treated as damage, not
      // ignored.
      for (uint64_t i = 0; i < e.items; ++i) {
        if (e.kind == kKindDistributions) {
          decode(d, out.distributions.emplace_back());
        } else {
          decode(d, out.joints.emplace_back());
        }
      }
      if (d.remaining() != 0) throw EngineError(ErrorCode::Corruption, "chunk holds bytes after its items");
    });
  }
  return out;
}

}  // namespace

// Syncing the directory makes a rename in it durable.
void sync_directory(FileSystem& files, const fs::path& dir) {
  FsDescriptor fd(files, files.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (fd.get() < 0) throw_errno();
  // Some file systems cannot sync a directory; the rename is done anyway.
  if (files.fsync(fd.get()) != 0 && errno != EINVAL) throw_errno();
  // Closed explicitly so that a failing close throws instead of being dropped by the destructor.
  fd.close();
}

void write_new_file(FileSystem& files, const fs::path& path, std::string_view image) {
  FsDescriptor fd(files, files.open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) throw_errno();
  // A nonzero result from write_all is an errno value.
  if (int err = write_all(files, fd.get(), image)) throw EngineError::from_errno(err);
  if (files.fsync(fd.get()) != 0) throw_errno();
  fd.close();
}

void write_new_file(FileSystem& files, const fs::path& path, const ChunkedImage& image) {
  FsDescriptor fd(files, files.open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) throw_errno();
  // Frames are small: they are gathered into writes of about a megabyte.
  constexpr size_t kGather = size_t{1} << 20;
  std::string gathered;
  // Writes straight through write_all, with no further buffering.
  auto write = [&](std::string_view bytes) {
    if (int err = write_all(files, fd.get(), bytes)) throw EngineError::from_errno(err);
  };
  auto put = [&](std::string_view piece) {
    // A piece that would push the buffer past 1 MiB flushes it first. For example, 900 KiB
    // buffered plus a 200 KiB piece writes the 900 KiB, then buffers the 200 KiB.
    if (!gathered.empty() && gathered.size() + piece.size() > kGather) {
      write(gathered);
      gathered.clear();
    }
    // A piece of 1 MiB or more goes out on its own after the flush, which keeps the bytes in
    // order.
    if (piece.size() >= kGather) {
      write(piece);
    } else {
      if (gathered.capacity() < kGather) gathered.reserve(kGather);
      gathered += piece;
    }
  };
  put(image.header);
  for (std::string_view f : image.frames) put(f);
  // Flushes the last partial buffer before fsync.
  if (!gathered.empty()) write(gathered);
  if (files.fsync(fd.get()) != 0) throw_errno();
  fd.close();
}

// Replaces `path` with `image` atomically: readers and a crash see either the
// old file or the whole new one, never a torn write.
void replace_file(FileSystem& files, const fs::path& path, std::string_view image) {
  // Shared by all threads, so concurrent replacements in one process get distinct temporary names.
  static std::atomic<uint64_t> counter{0};
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  fs::path tmp;
  int raw_fd = -1;
  // A name left behind by a crashed process with the same pid is skipped.
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp = dir / ("." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                 std::to_string(counter.fetch_add(1)));
    raw_fd = files.open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // Stops on success or on any error other than EEXIST. After 100 names in use, the EEXIST is
    // thrown.
    if (raw_fd >= 0 || errno != EEXIST) break;
  }
  if (raw_fd < 0) throw_errno();
  {
    FsDescriptor fd(files, raw_fd);
    // The data is written, synced and closed before the rename, so the name never points at an
    // incomplete file.
    try {
      if (int err = write_all(files, fd.get(), image)) throw EngineError::from_errno(err);
      if (files.fsync(fd.get()) != 0) throw_errno();
      fd.close();
      if (files.rename(tmp.c_str(), path.c_str()) != 0) throw_errno();
    } catch (...) {
      ::unlink(tmp.c_str());
      throw;
    }
  }
  // Runs after the descriptor's scope ends, so the file is already closed.
  sync_directory(files, dir);
}

namespace {

// Opens a file for reading, refusing anything that is not a regular file
// (a FIFO is opened without blocking so that it can be refused).
int open_regular(const fs::path& path) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    // -2 tells the caller that the file opened but is not a regular file, unlike -1 for an open or
    // fstat failure.
    return -2;
  }
  return fd;
}

[[noreturn]] void throw_open_error(int rc, const fs::path& path) {
  // A directory is reported through errno EISDIR. Any other non-regular file gets an Io message
  // that names the path.
  if (rc == -2 && errno != EISDIR) throw EngineError(ErrorCode::Io, "not a regular file: " + path.string());
  throw_errno();
}

std::string read_whole(const fs::path& path) {
  int rc = open_regular(path);
  if (rc < 0) throw_open_error(rc, path);
  FsDescriptor fd(FileSystem::posix(), rc);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw_errno();
  std::string out;
  // st_size is only a capacity hint. Reading continues until read returns 0.
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // An interrupted read is retried rather than reported.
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
      // mmap refuses a length of zero, so an empty file keeps a null mapping.
      if (size_ == 0) return;
      void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (p == MAP_FAILED) throw_errno();
      data_ = p;
    });
  }
  ~MappedFile() {
    // The mapping does not depend on the descriptor, which can be closed before this runs.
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
std::string encode_image(const Record& record) {
  std::vector<Chunk> chunks = with_context("serialize record", [&] { return chunks_of(record); });
  return with_context("zstd compress", [&] { return build_image(chunks); });
}

uint64_t image_checksum(std::string_view image, const fs::path& path) { return read_table(image, path).header_checksum; }

template <class Record>
void write_file(const fs::path& path, const Record& record, FileSystem& files) {
  std::string image = encode_image(record);
  with_context("write file " + path.string(), [&] { replace_file(files, path, image); });
}

template <class Record>
void ensure_file(const fs::path& path, const Record& default_record) {
  struct stat st;
  // lstat also counts a dangling symlink as present. Any lstat failure, not only a missing file,
  // leads to writing the default.
  if (::lstat(path.c_str(), &st) == 0) return;
  write_file(path, default_record);
}

void ensure_snapshot_file(const fs::path& path) { ensure_file(path, SnapshotStore{}); }

template <class Record>
Record read_file(const fs::path& path, const ReadOptions& options) {
  std::string bytes = with_context("read file " + path.string(), [&] { return read_whole(path); });
  return deserialize_bytes<Record>(bytes, path, options);
}

template <class Record>
Record read_file_mmap(const fs::path& path, const ReadOptions& options) {
  int rc = open_regular(path);
  if (rc < 0) {
    with_context("open file " + path.string(), [&] { throw_open_error(rc, path); });
  }
  FsDescriptor fd(FileSystem::posix(), rc);
  MappedFile map(fd.get(), path);
  // Decodes straight from the mapping, without copying the file.
  return deserialize_bytes<Record>(map.bytes(), path, options);
}

template <class Record>
Record deserialize_bytes(std::string_view bytes, const fs::path& path, const ReadOptions& options) {
  const std::string shown = path.string();
  // Files shorter than 8 bytes or without the magic are treated as version 0 with no header.
  const bool has_header = bytes.size() >= kHeaderSize && bytes.substr(0, 4) == kMagic;
  const uint32_t version = has_header ? Decoder(bytes.substr(4, 4)).u32() : 0;
  // Only chunked files carry a header checksum, so an expected checksum cannot be matched by
  // anything else.
  if (options.expected_checksum && (!has_header || version < kFirstChunkedVersion)) checksum_mismatch(path);
  // A version newer than this build is reported before any decoding is tried.
  if (has_header && version > kFormatVersion) {
    throw EngineError(ErrorCode::Corruption, "file " + shown + " has format version " + std::to_string(version) +
                                                 " but this build supports up to " + std::to_string(kFormatVersion));
  }
  try {
    if (has_header && version >= kFirstChunkedVersion) {
      ChunkTable table = read_table(bytes, path);
      // Compares the expected checksum against the table's checksum, after read_table has verified
      // it against the header bytes.
      if (options.expected_checksum && *options.expected_checksum != table.header_checksum) {
        checksum_mismatch(path);
      }
      return record_from_chunks<Record>(bytes, table, path);
    }
    if (has_header) {
      std::string_view body = bytes.substr(kHeaderSize);
      // Version 3 is one zstd body, limited by the ratio check against the body size.
      if (version == 3) {
        std::string raw =
            with_context("zstd decompress " + shown, [&] { return decompress(body, ratio_limit(body.size())); });
        return with_context("deserialize " + shown, [&] { return decode_record<Record>(raw); });
      }
      // Versions 0 to 2 stored the encoding uncompressed.
      return with_context("deserialize " + shown, [&] { return decode_record<Record>(body); });
    }
    // With no magic, the bytes are parsed as JSON.
    return with_context("parse " + shown + " (tried binary and JSON)",
                        [&] { return record_from_json<Record>(bytes); });
  } catch (const EngineError& e) {
    // Other EngineErrors are re-coded as Corruption, so callers see one code for a damaged file.
    // Exceptions of other types pass through unchanged.
    if (e.code() == ErrorCode::Corruption) throw;
    throw as_corruption(e);
  }
}

void compress_chunk(ImageChunk& chunk, std::string encoding) {
  chunk.frame = with_context("zstd compress", [&] { return zstd_frame(encoding); });
  // Records the uncompressed size, which build_chunked_parts writes as the entry's decoded size.
  chunk.decoded = encoding.size();
  chunk.compressed = true;
}

ChunkedImage build_chunked_image(std::vector<ImageChunk>& chunks) {
  return with_context("zstd compress", [&] { return build_chunked_parts(chunks); });
}


StoredFile::~StoredFile() {
  if (map_ != nullptr) ::munmap(map_, map_size_);
}

// Maps the whole file for the object's lifetime and verifies its chunk table. Chunks are
// decompressed later, one at a time, by read_chunk.
std::shared_ptr<const StoredFile> StoredFile::open(const fs::path& path, std::optional<uint64_t> expected_checksum) {
  auto file = std::shared_ptr<StoredFile>(new StoredFile());
  file->path_ = path;
  int rc = open_regular(path);
  if (rc < 0) {
    with_context("open file " + path.string(), [&] { throw_open_error(rc, path); });
  }
  {
    // The descriptor is closed at the end of this block. The mapping stays valid after close.
    FsDescriptor fd(FileSystem::posix(), rc);
    with_context("mmap " + path.string(), [&] {
      struct stat st;
      if (::fstat(fd.get(), &st) != 0) throw_errno();
      file->map_size_ = static_cast<size_t>(st.st_size);
      if (file->map_size_ == 0) return;
      void* p = ::mmap(nullptr, file->map_size_, PROT_READ, MAP_PRIVATE, fd.get(), 0);
      if (p == MAP_FAILED) throw_errno();
      file->map_ = p;
    });
  }
  // An empty file gives an empty view, which read_header then refuses.
  file->bytes_ = file->map_ ? std::string_view(static_cast<const char*>(file->map_), file->map_size_) : std::string_view();
  file->read_header(expected_checksum);
  return file;
}

std::shared_ptr<const StoredFile> StoredFile::from_image(std::string image, const fs::path& path) {
  auto file = std::shared_ptr<StoredFile>(new StoredFile());
  file->path_ = path;
  // bytes_ views owned_ after the move into the member, so it points at the string the object
  // keeps.
  file->owned_ = std::move(image);
  file->bytes_ = file->owned_;
  file->read_header(std::nullopt);
  return file;
}

void StoredFile::read_header(std::optional<uint64_t> expected_checksum) {
  const bool has_header = bytes_.size() >= kHeaderSize && bytes_.substr(0, 4) == kMagic;
  version_ = has_header ? Decoder(bytes_.substr(4, 4)).u32() : 0;
  // Unlike deserialize_bytes, only chunked files are accepted. A missing magic or an older version
  // is reported as a checksum mismatch.
  if (!has_header || version_ < kFirstChunkedVersion) checksum_mismatch(path_);
  if (version_ > kFormatVersion) {
    throw EngineError(ErrorCode::Corruption, "file " + path_.string() + " has format version " +
                                                 std::to_string(version_) + " but this build supports up to " +
                                                 std::to_string(kFormatVersion));
  }
  ChunkTable table = read_table(bytes_, path_);
  if (expected_checksum && *expected_checksum != table.header_checksum) checksum_mismatch(path_);
  entries_ = std::move(table.entries);
  header_checksum_ = table.header_checksum;
}

std::string_view StoredFile::frame(const ChunkEntry& e) const {
  // Returns the stored bytes without checking them. Only the bounds were checked, by read_table.
  return bytes_.substr(static_cast<size_t>(e.offset), static_cast<size_t>(e.stored));
}

std::string StoredFile::read_chunk(const ChunkEntry& e) const {
  try {
    // Checks the checksum, then decompresses to exactly the declared size.
    return chunk_bytes(bytes_, e, path_);
  } catch (const EngineError& err) {
    if (err.code() == ErrorCode::Corruption) throw;
    throw as_corruption(err);
  }
}

// The templates are defined only here. The macro instantiates them for each record type listed
// below.
#define MURV_FILE_RECORD(Record)                                                                       \
  template std::string encode_image<Record>(const Record&);                                            \
  template void write_file<Record>(const fs::path&, const Record&, FileSystem&);                       \
  template void ensure_file<Record>(const fs::path&, const Record&);                                   \
  template Record read_file<Record>(const fs::path&, const ReadOptions&);                              \
  template Record read_file_mmap<Record>(const fs::path&, const ReadOptions&);                         \
  template Record deserialize_bytes<Record>(std::string_view, const fs::path&, const ReadOptions&);

MURV_FILE_RECORD(MetaFile)
MURV_FILE_RECORD(DistributionFile)
MURV_FILE_RECORD(DistIndex)
MURV_FILE_RECORD(SnapshotStore)

#undef MURV_FILE_RECORD

}  // namespace murv::storage
