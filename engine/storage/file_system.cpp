/*
 * Forwards each FileSystem call straight to the POSIX function of the same name, returning its
 * result and leaving errno as that call set it. It also provides write_all, which loops until the
 * whole buffer is written or a write fails.
 */
#include "engine/storage/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace murv::storage {

namespace {

class PosixFileSystem final : public FileSystem {
 public:
  int open(const char* path, int flags, mode_t mode) override { return ::open(path, flags, mode); }
  ssize_t write(int fd, const void* data, size_t size) override { return ::write(fd, data, size); }
  int fsync(int fd) override { return ::fsync(fd); }
  int close(int fd) override { return ::close(fd); }
  int rename(const char* from, const char* to) override { return ::rename(from, to); }
  int unlink(const char* path) override { return ::unlink(path); }
  int mkdir(const char* path, mode_t mode) override { return ::mkdir(path, mode); }
  int ftruncate(int fd, off_t length) override { return ::ftruncate(fd, length); }
};

}  // namespace

int write_all(FileSystem& files, int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = files.write(fd, data.data(), data.size());
    if (n < 0) {
      // An interrupted write wrote nothing, so the same remaining range is tried again. Any other
      // failure returns errno at once, and the bytes written before it stay written.
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

FileSystem& FileSystem::posix() {
  // A function-local static is built once, on the first call, with thread-safe initialization, and
  // every caller shares it.
  static PosixFileSystem instance;
  return instance;
}

}  // namespace murv::storage
