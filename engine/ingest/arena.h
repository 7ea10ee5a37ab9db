// A bump allocator for bytes that live as long as their owner (a row set or
// a set of mapped rows). Blocks never move, so views into them stay valid
// when the arena itself is moved.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace murv::ingest {

class Arena {
 public:
  Arena() = default;
  Arena(Arena&&) noexcept = default;
  Arena& operator=(Arena&&) noexcept = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  char* allocate(size_t n);
  std::string_view copy(std::string_view bytes);

  // Bytes reserved in blocks.
  size_t reserved_bytes() const { return reserved_; }

 private:
  static constexpr size_t kBlockSize = 64 * 1024;

  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;
  size_t left_ = 0;
  size_t reserved_ = 0;
};

}  // namespace murv::ingest
