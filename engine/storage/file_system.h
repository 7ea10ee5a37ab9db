// The file-system calls through which every storage write goes: opening
// files for writing, writing, syncing, renaming, removing, truncating and
// making directories. The default forwards to POSIX; tests substitute an
// implementation that fails a chosen call (see fault_file_system.h), so
// every failure path of a write is exercised without sleeping or filling a
// disk. Reads do not go through it.
//
// Each call follows the POSIX convention: -1 (or a negative count) and errno
// set on failure.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string_view>

namespace murv::storage {

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual int open(const char* path, int flags, mode_t mode) = 0;
  virtual ssize_t write(int fd, const void* data, size_t size) = 0;
  virtual int fsync(int fd) = 0;
  virtual int close(int fd) = 0;
  virtual int rename(const char* from, const char* to) = 0;
  virtual int unlink(const char* path) = 0;
  virtual int mkdir(const char* path, mode_t mode) = 0;
  virtual int ftruncate(int fd, off_t length) = 0;

  // The process-wide POSIX implementation.
  static FileSystem& posix();
};

// Writes all of `data` to `fd`, retrying short writes and EINTR. Returns 0,
// or the errno of the write that failed (part of `data` may be written).
int write_all(FileSystem& files, int fd, std::string_view data);

}  // namespace murv::storage
