// The exclusive advisory lock on a database directory's "lock.edb".
#pragma once

#include <filesystem>

namespace murv::storage {

class DatabaseLock {
 public:
  // Opens (creating if missing, mode 0666 before the umask) and takes an
  // exclusive flock, waiting while another process holds it. A lock already
  // held by this process fails at once instead of waiting for ever: the
  // holder runs on the same interpreter and could never release it.
  static DatabaseLock acquire(const std::filesystem::path& lock_path);

  DatabaseLock(DatabaseLock&& other) noexcept;
  DatabaseLock& operator=(DatabaseLock&& other) noexcept;
  DatabaseLock(const DatabaseLock&) = delete;
  DatabaseLock& operator=(const DatabaseLock&) = delete;
  // Unlocks (errors ignored) and closes.
  ~DatabaseLock();

 private:
  DatabaseLock(int fd, dev_t dev, ino_t ino) : fd_(fd), dev_(dev), ino_(ino) {}
  void release();

  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

}  // namespace murv::storage
