// The data files of a database directory.
//
// On-disk layout, format version 5 (written by this build):
//
//   A database directory holds one committed *generation* of data files and
//   the small file CURRENT that names it:
//
//     CURRENT                   the commit record (below), replaced by one rename
//     meta-<G>.edb              MetaFile          (G = generation, at least 6 digits)
//     distributions-<G>.edb     distributions and joints, in chunks
//     dist_index-<G>.edb        the key table and one index part per variable
//     lock.edb                  the advisory lock of read-write opens (empty)
//     raw/log_<NNNNNN>.raw      the raw record log, a new segment past 256 MB
//
//   CURRENT (64 bytes): "MURV", u32 version 5, u64 generation, u64 raw-log
//   segment number, u64 committed byte length of that segment, three u64:
//   the header checksum of each data file of the generation (meta,
//   distributions, index; binds the files to this commit, so a file swapped
//   in from another database or generation is refused), then XXH3-64 of the
//   preceding 56 bytes. All integers little-endian.
//
//   A flush writes the next generation's files under new names, fsyncs them
//   and the directory, then replaces CURRENT (temporary file, fsync, rename,
//   directory fsync): that rename is the one commit point. The previous
//   generation is deleted after it. Readers read CURRENT first and then only
//   files of that generation, so they always see one whole generation; a
//   file deleted under them makes them start over. Files are never changed
//   in place, so a reader may map them and read their chunks later.
//
//   Data file (every file of a generation):
//
//     0-3    "MURV"
//     4-7    u32 format version (5)
//     8-15   u64 chunk count C
//     16-    C chunk entries of 8 u64 each:
//              kind, item count, first id, last id, offset of the chunk
//              from the start of the file, stored length, decoded length,
//              XXH3-64 of the stored chunk bytes
//     then   u64 XXH3-64 of every byte before it (the header checksum)
//     then   the chunks, each one independent zstd frame (level 3) holding
//            the binary encoding of its items, concatenated
//
//   Chunk kinds: 0 a whole record (meta is one such chunk), 1 distributions,
//   2 joints, 3 the key table, 4 a variable's index part.
//
//   distributions-<G>.edb: the distributions in creation order, in chunks
//   of kDistributionsPerChunk (every chunk but the last full, so position p
//   is in chunk p / kDistributionsPerChunk), then the joints in chunks of
//   kJointsPerChunk. Ids ascend in creation order: each entry's first and
//   last id bound its chunk's ids, entries ascend without overlapping, and
//   the meta counters lie above the last; an open checks exactly that, and
//   reading a chunk checks its ids against its entry.
//
//   dist_index-<G>.edb: one key table chunk (kind 3, item count = keys):
//   u64 count, then each distinct dimension key of the distributions (u64
//   pair count, then name and value texts in ascending name order), in
//   order of first use; a key's id is its place in this list. Then one part
//   per variable that has distributions (kind 4, first id = the variable's
//   position in the schema, item count = its distributions): the variable's
//   name, u64 count, then per distribution u32 position and u32 key id,
//   positions ascending. One variable's lookup reads the key table and its
//   own part, nothing else. Each part read is checked against the chunks
//   read (and each chunk read against the parts read): a position listed
//   under another variable or key is Corruption whichever is read first;
//   together the parts list every position once (their counts must add up
//   to the distributions).
//
//   The header checksum is verified before anything else is read, each
//   chunk's checksum before it is decoded; a mismatch is "corrupt data file
//   FILE: checksum mismatch". A decoded length is never trusted beyond
//   kMaxCompressionRatio times the stored length, and output grows only as
//   zstd produces it. An open reads CURRENT, meta and the two chunk tables;
//   everything else is read on first use (see database.h). A flush copies
//   the stored bytes of every chunk and index part that did not change.
//
// Older versions keep opening, read whole, and are converted at their next
// flush: version 4 is the same data file layout with a fourth file,
// snapshots-<G>.edb (a store of past copies that nothing fills; checked,
// then dropped), its index file holding the record "{variable}|{key}" -> id
// (derived, never read), and a 72-byte CURRENT binding four files; version 3
// is one zstd stream per file with no checksum; versions 0 to 2 are the
// uncompressed encoding; a file without the header is read as JSON. A
// directory without CURRENT holding meta.edb, distributions.edb,
// dist_index.edb and snapshots.edb is a database of the earlier layout; its
// next flush writes generation 1 and removes the old files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/distribution.h"
#include "engine/core/error.h"
#include "engine/core/schema.h"
#include "engine/storage/dist_index.h"
#include "engine/storage/file_system.h"
#include "engine/storage/snapshot_store.h"

namespace murv::storage {

inline constexpr uint32_t kFormatVersion = 5;
// Versions from this one on have a chunk table and checksums.
inline constexpr uint32_t kFirstChunkedVersion = 4;
inline constexpr size_t kDistributionsPerChunk = 1024;
inline constexpr size_t kJointsPerChunk = 256;
// The largest expansion a stored chunk or stream is allowed: databases of
// mostly-empty histograms really reach 1,600-5,800 to one, and a hostile
// file must not make a read allocate more than this many times its size.
inline constexpr uint64_t kMaxCompressionRatio = 8192;

struct MetaFile {
  core::Schema schema;
  uint64_t next_distribution_id = 1;
  uint64_t next_joint_id = 1;
  uint64_t next_raw_record_id = 1;
  uint32_t format_version = kFormatVersion;
  bool raw_log_enabled = true;
  bool operator==(const MetaFile&) const = default;
};

struct DistributionFile {
  std::vector<core::DistributionObject> distributions;  // creation order
  std::vector<core::JointDistributionObject> joints;    // creation order
  bool operator==(const DistributionFile&) const = default;
};

// Kinds of chunk in a chunk table.
inline constexpr uint64_t kChunkRecord = 0;
inline constexpr uint64_t kChunkDistributions = 1;
inline constexpr uint64_t kChunkJoints = 2;
inline constexpr uint64_t kChunkKeys = 3;
inline constexpr uint64_t kChunkVariableIndex = 4;

// One entry of a chunk table, as stored.
struct ChunkEntry {
  uint64_t kind = 0, items = 0, first_id = 0, last_id = 0, offset = 0, stored = 0, decoded = 0, checksum = 0;
};

// A data file of a chunked version, mapped read-only (or held in memory),
// with its header checksum verified and its chunk table read; no chunk is
// read until asked for. Files are never changed in place (a flush writes
// new ones), so the mapping stays valid while anyone holds it, even after
// the file is deleted.
class StoredFile {
 public:
  // Refuses anything that is not a regular file, a file of a version
  // without a chunk table, and (when given) another header checksum:
  // "corrupt data file FILE: checksum mismatch".
  static std::shared_ptr<const StoredFile> open(const std::filesystem::path& path,
                                                std::optional<uint64_t> expected_checksum);
  static std::shared_ptr<const StoredFile> from_image(std::string image, const std::filesystem::path& path);
  ~StoredFile();
  StoredFile(const StoredFile&) = delete;
  StoredFile& operator=(const StoredFile&) = delete;

  uint32_t version() const { return version_; }
  uint64_t header_checksum() const { return header_checksum_; }
  const std::vector<ChunkEntry>& entries() const { return entries_; }
  const std::filesystem::path& path() const { return path_; }
  // The stored (compressed) bytes of a chunk.
  std::string_view frame(const ChunkEntry& entry) const;
  // The decompressed bytes of a chunk, its checksum and length verified;
  // ErrorCode::Corruption naming the file otherwise.
  std::string read_chunk(const ChunkEntry& entry) const;

 private:
  StoredFile() = default;
  void read_header(std::optional<uint64_t> expected_checksum);

  std::filesystem::path path_;
  void* map_ = nullptr;
  size_t map_size_ = 0;
  std::string owned_;
  std::string_view bytes_;
  uint32_t version_ = 0;
  uint64_t header_checksum_ = 0;
  std::vector<ChunkEntry> entries_;
};

// One chunk of an image being built: its table fields and either its raw
// encoding (compressed when the image is built) or a stored frame copied
// as is (`from` set, `stored` its entry there).
struct ImageChunk {
  uint64_t kind = kChunkRecord;
  uint64_t items = 1;
  uint64_t first_id = 0;
  uint64_t last_id = 0;
  // The chunk's encoding, compressed when the image is built ...
  std::string raw;
  // ... unless it was compressed ahead (compress_chunk): then its frame and
  // the length of the encoding it holds.
  bool compressed = false;
  std::string frame;
  uint64_t decoded = 0;
  const StoredFile* from = nullptr;
  ChunkEntry stored;
};

// Compresses `encoding` into the chunk's frame. Many chunks can be
// compressed at once, each on its own thread, and the encoding is dropped
// at once, so a file being built holds compressed chunks only.
void compress_chunk(ImageChunk& chunk, std::string encoding);

// The same error with the code of damaged data (messages unchanged).
EngineError as_corruption(const EngineError& e);

// A current-version data file ready to be written: its header (chunk table
// and header checksum), then each chunk's frame in file order, left where
// it is (a chunk compressed ahead, a stored file's mapping, or `made` here)
// rather than copied into one string, so a flush holds each frame once.
// Valid while the chunks it was built from and their stored files are.
struct ChunkedImage {
  std::string header;
  std::vector<std::string> made;
  std::vector<std::string_view> frames;
  uint64_t header_checksum = 0;
  // The whole file as one string.
  std::string joined() const;
};

// The data file holding `chunks` in order.
ChunkedImage build_chunked_image(std::vector<ImageChunk>& chunks);

// The file image of a record in the current version.
template <class Record>
std::string encode_image(const Record& record);

// The header checksum of a current-version image (its bytes must be a
// well-formed header; throws Corruption otherwise).
uint64_t image_checksum(std::string_view image, const std::filesystem::path& path);

// Writes one record. The image goes to a temporary file in the same
// directory, is fsynced and renamed over `path`, so a crash never leaves a
// torn file: readers see the old or the new image.
template <class Record>
void write_file(const std::filesystem::path& path, const Record& record, FileSystem& files = FileSystem::posix());

// write_file only when nothing exists at `path`.
template <class Record>
void ensure_file(const std::filesystem::path& path, const Record& default_record);
void ensure_snapshot_file(const std::filesystem::path& path);

struct ReadOptions {
  // When set, the file must be of a chunked version and its header
  // checksum must equal this (the value its commit record holds).
  std::optional<uint64_t> expected_checksum;
};

// Reads a whole file. Anything that is not a regular file (a FIFO, a
// device, a directory) is refused without reading it.
template <class Record>
Record read_file(const std::filesystem::path& path, const ReadOptions& options = {});
// Like read_file, decoding straight from a read-only memory map.
template <class Record>
Record read_file_mmap(const std::filesystem::path& path, const ReadOptions& options = {});
// Decodes a whole file image; `path` is used only in messages.
template <class Record>
Record deserialize_bytes(std::string_view bytes, const std::filesystem::path& path, const ReadOptions& options = {});

// Writes `image` to a new file at `path` (replacing whatever is there),
// fsyncs and closes it.
void write_new_file(FileSystem& files, const std::filesystem::path& path, std::string_view image);
void write_new_file(FileSystem& files, const std::filesystem::path& path, const ChunkedImage& image);
// Replaces `path` atomically (temporary file, fsync, rename, directory fsync).
void replace_file(FileSystem& files, const std::filesystem::path& path, std::string_view image);
void sync_directory(FileSystem& files, const std::filesystem::path& dir);

// The only instantiations: MetaFile, DistributionFile (the whole-file form,
// for earlier versions), DistIndex and SnapshotStore (records of version 4
// and earlier).

}  // namespace murv::storage
