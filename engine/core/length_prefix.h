// Keys built from several strings. Each part is written after its length,
// so that different lists of parts never produce the same key (a plain
// separator would let "a/b" + "c" collide with "a" + "b/c").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace murv::core {

// Appends the 8-byte length of `s` (host order) and then `s` itself. The
// result is an in-memory lookup key only; it is never stored.
inline void append_sized(std::string& out, std::string_view s) {
  const uint64_t n = s.size();
  out.append(reinterpret_cast<const char*>(&n), sizeof n);
  out.append(s);
}

}  // namespace murv::core
