#include "engine/storage/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <utility>

#include "engine/core/error.h"

namespace murv::storage {

namespace {

// Lock files (device, inode) held by this process, with their descriptors.
std::mutex g_held_mutex;
std::map<std::pair<dev_t, ino_t>, int> g_held;

// A forked child must not keep the parent's locks: its copy of a lock
// descriptor would share the parent's lock and make the child's own
// read-write open wait for itself.
void close_held_in_child() {
  for (const auto& [key, fd] : g_held) ::close(fd);
  g_held.clear();
}

void register_fork_handler() {
  static std::once_flag once;
  std::call_once(once, [] { ::pthread_atfork(nullptr, nullptr, close_held_in_child); });
}

// Takes the flock on `fd`. Without a timeout or a wait callback it blocks in
// the kernel; otherwise it polls, sleeping between attempts (1 ms growing to
// 50 ms), so the deadline and the callback are honoured. Returns 0 or an
// errno value; throws the Lock error on timeout and whatever on_wait throws.
int take_flock(int fd, const LockOptions& options) {
  if (!options.timeout_seconds && !options.on_wait) {
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
  }
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return errno;
    const auto waited = Clock::now() - start;
    if (options.timeout_seconds && std::chrono::duration<double>(waited).count() >= *options.timeout_seconds) {
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%g", *options.timeout_seconds);
      throw EngineError(ErrorCode::Lock, std::string("another process holds the lock; gave up after ") + seconds +
                                             " s");
    }
    if (options.on_wait) options.on_wait();
    auto sleep_for = pause;
    if (options.timeout_seconds) {
      const auto left = std::chrono::duration<double>(*options.timeout_seconds) - waited;
      sleep_for = std::min(sleep_for, std::chrono::duration_cast<std::chrono::milliseconds>(left) +
                                          std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(sleep_for);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace

DatabaseLock DatabaseLock::acquire(const std::filesystem::path& lock_path, const LockOptions& options) {
  int fd;
  do {
    fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    throw EngineError::from_errno(errno).add_context("open lock file " + lock_path.string());
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    throw EngineError::from_errno(err).add_context("acquire exclusive lock");
  }
  register_fork_handler();
  {
    std::lock_guard<std::mutex> guard(g_held_mutex);
    if (!g_held.emplace(std::make_pair(st.st_dev, st.st_ino), fd).second) {
      ::close(fd);
      throw EngineError(ErrorCode::Lock, "database is already open for writing in this process")
          .add_context("acquire exclusive lock");
    }
  }
  auto forget = [&] {
    ::close(fd);
    std::lock_guard<std::mutex> guard(g_held_mutex);
    g_held.erase({st.st_dev, st.st_ino});
  };
  int err;
  try {
    err = take_flock(fd, options);
  } catch (EngineError& e) {
    forget();
    e.add_context("acquire exclusive lock");
    throw;
  } catch (...) {
    forget();
    throw;
  }
  if (err != 0) {
    forget();
    throw EngineError::from_errno(err).add_context("acquire exclusive lock");
  }
  return DatabaseLock(fd, st.st_dev, st.st_ino);
}

DatabaseLock::DatabaseLock(DatabaseLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), dev_(other.dev_), ino_(other.ino_) {}

DatabaseLock& DatabaseLock::operator=(DatabaseLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    dev_ = other.dev_;
    ino_ = other.ino_;
  }
  return *this;
}

DatabaseLock::~DatabaseLock() { release(); }

void DatabaseLock::release() {
  if (fd_ < 0) return;
  std::lock_guard<std::mutex> guard(g_held_mutex);
  auto it = g_held.find({dev_, ino_});
  // Absent in a forked child, whose copy was closed at the fork.
  if (it != g_held.end() && it->second == fd_) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    g_held.erase(it);
  }
  fd_ = -1;
}

}  // namespace murv::storage
