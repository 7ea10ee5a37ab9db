// A number that changes in every forked child, so that an object can tell
// that it was made in another process without a system call per check.
#pragma once

#include <atomic>
#include <cstdint>

namespace murv::storage {

extern std::atomic<uint64_t> g_process_epoch;

// Installs the fork handler (once); call before taking process_epoch() for
// an object that must notice a fork.
void watch_forks();

inline uint64_t process_epoch() { return g_process_epoch.load(std::memory_order_relaxed); }

}  // namespace murv::storage
