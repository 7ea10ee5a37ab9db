// Reading a whole input file into memory. The bytes are followed by
// kFilePadding zero bytes that belong to the buffer: the JSON parser reads
// ahead up to that many bytes, and scanners may use them as sentinels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace murv::ingest {

inline constexpr size_t kFilePadding = 64;

class FileBuffer {
 public:
  FileBuffer() = default;
  // `size` bytes followed by kFilePadding zero bytes.
  static FileBuffer with_size(size_t size);
  static FileBuffer from_text(std::string_view text);

  char* data() { return data_.get(); }
  const char* data() const { return data_.get(); }
  size_t size() const { return size_; }
  std::string_view view() const { return {data_.get(), size_}; }
  // Keeps the first `size` bytes (at most size()); zero padding follows them.
  void truncate(size_t size);

 private:
  friend class InputFile;
  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;  // bytes allocated, padding included
};

// An open file descriptor for reading. Both operations throw EngineError with
// the operating system's message; callers add their context.
class InputFile {
 public:
  explicit InputFile(const std::string& path);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  FileBuffer read_all();

  // Whether the file is a regular file (which read_at can read at any
  // offset; pipes and devices cannot).
  bool regular() const;
  // Up to `size` bytes from `offset` on, fewer only at the end of the file,
  // in `reuse` when that buffer is large enough.
  FileBuffer read_at(uint64_t offset, size_t size, FileBuffer reuse = {});

 private:
  int fd_ = -1;
};

// A file read in blocks at offsets, as the readers of files in parts do: a
// regular file is read where asked; anything else (a pipe, a device) is
// read whole by prepare() and served from memory.
class BlockFile {
 public:
  // Opens `path`; a failure has the context `open_context` + " " + path.
  BlockFile(const std::string& path, std::string_view open_context);

  // Finds out whether the file can be read at offsets, and reads it whole
  // when not. Call it once, before read_block.
  void prepare();
  // Up to `size` bytes from `at` on, fewer only at the end of the file, in
  // `reuse` when that buffer is large enough.
  FileBuffer read_block(uint64_t at, size_t size, FileBuffer reuse = {});

 private:
  InputFile file_;
  bool regular_ = true;
  FileBuffer whole_;  // the file, when it cannot be read at offsets
};

}  // namespace murv::ingest
