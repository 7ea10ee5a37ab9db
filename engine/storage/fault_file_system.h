// A FileSystem for tests: forwards to POSIX, counts every call by kind, and
// fails the Nth call of a chosen kind with a chosen errno (or throws
// std::bad_alloc from it, to stand for memory running out at that point).
#pragma once

#include <array>
#include <cstdint>

#include "engine/storage/file_system.h"

namespace murv::storage {

class FaultFileSystem final : public FileSystem {
 public:
  enum class Op { Open, Write, Fsync, Close, Rename, Unlink, Mkdir, Truncate, kCount };

  struct Fault {
    Op op = Op::Write;
    uint64_t nth = 0;  // 1-based among calls of `op` since arm(); 0 never fails
    int error = 5;     // EIO
    bool bad_alloc = false;
  };

  // Starts counting afresh and fails the call described by `fault`.
  void arm(Fault fault);
  // Stops failing and resets the counts.
  void disarm() { arm(Fault{}); }
  // Calls of `op` since the last arm().
  uint64_t calls(Op op) const { return counts_[static_cast<size_t>(op)]; }
  bool fired() const { return fired_; }

  int open(const char* path, int flags, mode_t mode) override;
  ssize_t write(int fd, const void* data, size_t size) override;
  int fsync(int fd) override;
  int close(int fd) override;
  int rename(const char* from, const char* to) override;
  int unlink(const char* path) override;
  int mkdir(const char* path, mode_t mode) override;
  int ftruncate(int fd, off_t length) override;

 private:
  // True when this call must fail (errno is then set).
  bool hit(Op op);

  Fault fault_;
  std::array<uint64_t, static_cast<size_t>(Op::kCount)> counts_{};
  bool fired_ = false;
};

}  // namespace murv::storage
