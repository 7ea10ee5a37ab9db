#include "engine/storage/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <pthread.h>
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

}  // namespace

DatabaseLock DatabaseLock::acquire(const std::filesystem::path& lock_path) {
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
      throw EngineError("database is already open for writing in this process")
          .add_context("acquire exclusive lock");
    }
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    std::lock_guard<std::mutex> guard(g_held_mutex);
    g_held.erase({st.st_dev, st.st_ino});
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
