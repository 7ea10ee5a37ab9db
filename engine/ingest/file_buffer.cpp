/*
 * Allocates byte buffers followed by kFilePadding zero bytes and fills them from a file
 * descriptor, either whole or at offsets. Each function that sets a buffer's size writes the zero
 * padding again right after the new end. BlockFile decides once, in prepare(), whether to read a
 * regular file at offsets through InputFile::read_at or to read the file whole with read_all and
 * serve slices of that copy; read_block depends on that decision having been made.
 */
#include "engine/ingest/file_buffer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/core/error.h"

namespace murv::ingest {

// Only the padding is zeroed; the first `size` bytes are left uninitialized for the caller to
// fill.
FileBuffer FileBuffer::with_size(size_t size) {
  FileBuffer buf;
  buf.capacity_ = size + kFilePadding;
  buf.data_ = std::make_unique_for_overwrite<char[]>(buf.capacity_);
  buf.size_ = size;
  std::memset(buf.data_.get() + size, 0, kFilePadding);
  return buf;
}

// A larger size is ignored. Zeroing after the new end makes the cut bytes read as padding.
void FileBuffer::truncate(size_t size) {
  if (size >= size_) return;
  size_ = size;
  std::memset(data_.get() + size, 0, kFilePadding);
}

FileBuffer FileBuffer::from_text(std::string_view text) {
  FileBuffer buf = with_size(text.size());
  if (!text.empty()) std::memcpy(buf.data(), text.data(), text.size());
  return buf;
}

InputFile::InputFile(const std::string& path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw EngineError::from_errno(errno);
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

FileBuffer InputFile::read_all() {
  struct stat st;
  if (::fstat(fd_, &st) != 0) throw EngineError::from_errno(errno);
  // The size is a hint: the file may change while it is read, and pipes
  // report 0. Read until end of file, growing as needed.
  size_t capacity = st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 64 * 1024;
  // With room for one byte past the reported size, an unchanged 100-byte file gets a capacity of
  // 101: the first read returns 100, and the next returns 0 without the buffer ever growing.
  auto data = std::make_unique_for_overwrite<char[]>(capacity + kFilePadding);
  size_t size = 0;
  for (;;) {
    if (size == capacity) {
      size_t grown = capacity * 2;
      auto bigger = std::make_unique_for_overwrite<char[]>(grown + kFilePadding);
      std::memcpy(bigger.get(), data.get(), size);
      data = std::move(bigger);
      capacity = grown;
    }
    ssize_t n = ::read(fd_, data.get() + size, capacity - size);
    if (n < 0) {
      // A read interrupted by a signal is simply retried.
      if (errno == EINTR) continue;
      throw EngineError::from_errno(errno);
    }
    if (n == 0) break;
    size += static_cast<size_t>(n);
  }
  std::memset(data.get() + size, 0, kFilePadding);
  FileBuffer buf;
  buf.data_ = std::move(data);
  buf.size_ = size;
  // capacity_ counts the padding, which is how read_at decides whether a buffer can be reused.
  buf.capacity_ = capacity + kFilePadding;
  return buf;
}

namespace {

InputFile open_with_context(const std::string& path, std::string_view open_context) {
  try {
    return InputFile(path);
  } catch (EngineError& e) {
    // The error gets the caller's context and the path, for example "open json file data.jsonl",
    // and is thrown on.
    e.add_context(std::string(open_context) + " " + path);
    throw;
  }
}

}  // namespace

BlockFile::BlockFile(const std::string& path, std::string_view open_context)
    : file_(open_with_context(path, open_context)) {}

void BlockFile::prepare() {
  regular_ = file_.regular();
  if (!regular_) whole_ = file_.read_all();
}

FileBuffer BlockFile::read_block(uint64_t at, size_t size, FileBuffer reuse) {
  if (regular_) return file_.read_at(at, size, std::move(reuse));
  // A block asked for at or past the end is empty, which callers take as the end of the file.
  const size_t available = at < whole_.size() ? whole_.size() - static_cast<size_t>(at) : 0;
  FileBuffer out = FileBuffer::with_size(std::min(size, available));
  if (out.size() > 0) std::memcpy(out.data(), whole_.data() + at, out.size());
  return out;
}

bool InputFile::regular() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) throw EngineError::from_errno(errno);
  return S_ISREG(st.st_mode);
}

FileBuffer InputFile::read_at(uint64_t offset, size_t size, FileBuffer reuse) {
  // A reused buffer must hold `size` plus the padding; otherwise a new one is allocated and
  // `reuse` is freed.
  FileBuffer buf = reuse.data_ && reuse.capacity_ >= size + kFilePadding ? std::move(reuse) : FileBuffer::with_size(size);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd_, buf.data() + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EngineError::from_errno(errno);
    }
    // At the end of the file the buffer ends up shorter than `size`, which tells callers they have
    // reached the end.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  std::memset(buf.data() + done, 0, kFilePadding);
  buf.size_ = done;
  return buf;
}

}  // namespace murv::ingest
