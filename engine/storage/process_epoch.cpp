/*
 * Counts forks: a child-side pthread_atfork handler bumps a global epoch, installed at most once
 * per process.
 */
#include "engine/storage/process_epoch.h"

#include <pthread.h>

#include <mutex>

namespace murv::storage {

std::atomic<uint64_t> g_process_epoch{0};

void watch_forks() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::pthread_atfork(nullptr, nullptr, [] { g_process_epoch.fetch_add(1, std::memory_order_relaxed); });
  });
}

}  // namespace murv::storage
