// The exclusive advisory lock on a database directory's "lock.edb".
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

namespace murv::storage {

// How long to wait for a lock another process holds.
struct LockOptions {
  // Seconds before giving up with ErrorCode::Lock; nullopt waits for ever,
  // 0 fails at once.
  std::optional<double> timeout_seconds;
  // Called every few milliseconds while waiting, so a caller can notice an
  // interrupt (Ctrl-C) and abandon the wait by throwing; the exception
  // propagates after the lock file is closed.
  std::function<void()> on_wait;
};

class DatabaseLock {
 public:
  // Opens (creating if missing, mode 0666 before the umask) and takes an
  // exclusive flock, waiting while another process holds it as `options`
  // say. A lock already held by this process fails at once instead of
  // waiting for ever: the holder runs on the same interpreter and could
  // never release it.
  static DatabaseLock acquire(const std::filesystem::path& lock_path, const LockOptions& options = {});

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
