// The fixed-width binary encoding of the data files: little-endian integers,
// f64 as its IEEE bits, bool and option presence as one byte 0/1, text and
// lists prefixed by a u64 length, union variants by a u32 tag.
//
// The Decoder treats its input as hostile: every length and count is checked
// against the bytes that remain before anything is allocated, and every
// malformed value throws EngineError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace murv::storage {

class Encoder {
 public:
  void u32(uint32_t v);
  void u64(uint64_t v);
  void f64(double v);
  void boolean(bool v);
  // Presence byte of an optional value; the value follows when present.
  void option(bool present) { boolean(present); }
  // Throws EngineError for text that is not valid UTF-8: it could never be
  // read back.
  void text(std::string_view s);
  // Element count of a list or map.
  void count(size_t n) { u64(n); }
  void tag(uint32_t t) { u32(t); }

  const std::string& bytes() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

class Decoder {
 public:
  explicit Decoder(std::string_view in) : in_(in) {}

  uint32_t u32();
  uint64_t u64();
  double f64();
  bool boolean();
  // Presence byte of an optional value.
  bool option();
  std::string text();
  // A list or map count whose elements take at least `min_element_size`
  // bytes each; a count that cannot fit in the remaining bytes is an error,
  // so callers may reserve() the result.
  size_t count(size_t min_element_size);
  // A union tag; `type_name` names the union in the error message.
  uint32_t tag(std::string_view type_name, uint32_t variant_count);

  size_t remaining() const { return in_.size() - pos_; }

 private:
  const char* take(size_t n);

  std::string_view in_;
  size_t pos_ = 0;
};

}  // namespace murv::storage
