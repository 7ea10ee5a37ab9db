#include "engine/ingest/arena.h"

#include <cstring>

namespace murv::ingest {

char* Arena::allocate(size_t n) {
  if (n > left_) {
    // Large requests get a block of their own so the current block's rest
    // is not wasted.
    if (n > kBlockSize / 4) {
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(n));
      reserved_ += n;
      return blocks_.back().get();
    }
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlockSize));
    reserved_ += kBlockSize;
    next_ = blocks_.back().get();
    left_ = kBlockSize;
  }
  char* out = next_;
  next_ += n;
  left_ -= n;
  return out;
}

std::string_view Arena::copy(std::string_view bytes) {
  if (bytes.empty()) return {};
  char* out = allocate(bytes.size());
  std::memcpy(out, bytes.data(), bytes.size());
  return {out, bytes.size()};
}

}  // namespace murv::ingest
