/*
 * Passes each POSIX file call through hit(), which counts calls of that kind. On the armed call,
 * hit() either throws std::bad_alloc or sets errno, and the wrapper then returns -1 without
 * touching the disk.
 */
#include "engine/storage/fault_file_system.h"

#include <cerrno>
#include <new>

namespace murv::storage {

void FaultFileSystem::arm(Fault fault) {
  fault_ = fault;
  counts_.fill(0);
  fired_ = false;
}

bool FaultFileSystem::hit(Op op) {
  // The count goes up before the check, so calls() includes the call that failed.
  uint64_t n = ++counts_[static_cast<size_t>(op)];
  // With nth 0 nothing fails. With Write and nth 2, the second write after arm() fails and later
  // writes go through.
  if (fault_.nth == 0 || op != fault_.op || n != fault_.nth) return false;
  fired_ = true;
  if (fault_.bad_alloc) throw std::bad_alloc();
  errno = fault_.error;
  return true;
}

int FaultFileSystem::open(const char* path, int flags, mode_t mode) {
  return hit(Op::Open) ? -1 : posix().open(path, flags, mode);
}
ssize_t FaultFileSystem::write(int fd, const void* data, size_t size) {
  return hit(Op::Write) ? -1 : posix().write(fd, data, size);
}
int FaultFileSystem::fsync(int fd) { return hit(Op::Fsync) ? -1 : posix().fsync(fd); }
int FaultFileSystem::close(int fd) {
  // The descriptor is released even when the call reports a failure, as
  // close(2) does on Linux.
  if (hit(Op::Close)) {
    // Kept because the real close may overwrite errno.
    int err = errno;
    posix().close(fd);
    errno = err;
    return -1;
  }
  return posix().close(fd);
}
int FaultFileSystem::rename(const char* from, const char* to) {
  return hit(Op::Rename) ? -1 : posix().rename(from, to);
}
int FaultFileSystem::unlink(const char* path) { return hit(Op::Unlink) ? -1 : posix().unlink(path); }
int FaultFileSystem::mkdir(const char* path, mode_t mode) { return hit(Op::Mkdir) ? -1 : posix().mkdir(path, mode); }
int FaultFileSystem::ftruncate(int fd, off_t length) {
  return hit(Op::Truncate) ? -1 : posix().ftruncate(fd, length);
}

}  // namespace murv::storage
