/*
 * Renders a slice as `{"k": "v", ...}` message text, with each key and value quoted by the core
 * quoting helper.
 */
#include "engine/query/slice.h"

#include "engine/core/debug_text.h"

namespace murv::query {

std::string debug_map(const Slice& slice) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : slice) {
    if (!first) out += ", ";
    first = false;
    out += core::debug_quote(key);
    out += ": ";
    out += core::debug_quote(value);
  }
  out += '}';
  return out;
}

}  // namespace murv::query
