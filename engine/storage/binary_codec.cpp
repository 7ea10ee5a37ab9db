/*
 * Writes and reads the fixed-width encoding by copying the native bytes of integers, which the
 * static_assert pins to little-endian. Decoder keeps a read position into input it does not own,
 * and every read goes through take, which throws a Corruption error instead of reading past the
 * end. Values carry no framing, so they must be read back in exactly the order they were written.
 */
#include "engine/storage/binary_codec.h"

#include <bit>
#include <cstring>

#include <simdjson.h>

#include "engine/core/error.h"

namespace murv::storage {

namespace {

static_assert(std::endian::native == std::endian::little,
              "the encoding copies integers as little-endian bytes");

template <class T>
void put(std::string& out, T v) {
  char buf[sizeof(T)];
  // memcpy copies the bytes without any alignment or aliasing requirement on the buffer.
  std::memcpy(buf, &v, sizeof(T));
  out.append(buf, sizeof(T));
}

template <class T>
T get(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

bool valid_utf8(std::string_view s) { return simdjson::validate_utf8(s.data(), s.size()); }

}  // namespace

void Encoder::u32(uint32_t v) { put(out_, v); }
void Encoder::u64(uint64_t v) { put(out_, v); }
// Stored as its raw bits, so NaN payloads and -0.0 round-trip exactly.
void Encoder::f64(double v) { put(out_, std::bit_cast<uint64_t>(v)); }
void Encoder::boolean(bool v) { out_.push_back(v ? 1 : 0); }

void Encoder::text(std::string_view s) {
  // Checked on write with the same validator the Decoder uses, so accepted text decodes back.
  if (!valid_utf8(s)) throw EngineError("invalid utf-8 in text");
  u64(s.size());
  out_.append(s);
}

const char* Decoder::take(size_t n) {
  // Compared against remaining() rather than computing pos_ + n, so a huge n cannot wrap around.
  if (n > remaining()) throw EngineError(ErrorCode::Corruption, "unexpected end of data");
  const char* p = in_.data() + pos_;
  pos_ += n;
  return p;
}

uint32_t Decoder::u32() { return get<uint32_t>(take(4)); }
uint64_t Decoder::u64() { return get<uint64_t>(take(8)); }
double Decoder::f64() { return std::bit_cast<double>(u64()); }

bool Decoder::boolean() {
  auto b = static_cast<unsigned char>(*take(1));
  if (b > 1) throw EngineError(ErrorCode::Corruption, "invalid bool byte " + std::to_string(b));
  return b == 1;
}

bool Decoder::option() {
  auto b = static_cast<unsigned char>(*take(1));
  if (b > 1) throw EngineError(ErrorCode::Corruption, "invalid option byte " + std::to_string(b));
  return b == 1;
}

std::string Decoder::text() {
  uint64_t len = u64();
  // Checked before the cast to size_t, so a 64-bit length larger than the input cannot be
  // truncated into a small one.
  if (len > remaining()) throw EngineError(ErrorCode::Corruption, "unexpected end of data");
  std::string_view s(take(static_cast<size_t>(len)), static_cast<size_t>(len));
  if (!valid_utf8(s)) throw EngineError(ErrorCode::Corruption, "invalid utf-8 in text");
  return std::string(s);
}

size_t Decoder::count(size_t min_element_size) {
  uint64_t n = u64();
  // Dividing rather than multiplying avoids overflow: with 100 bytes left and 8-byte elements at
  // most 12 are accepted, and a size of 0 counts as 1.
  if (n > remaining() / (min_element_size == 0 ? 1 : min_element_size)) {
    throw EngineError(ErrorCode::Corruption, "element count " + std::to_string(n) + " exceeds the " +
                      std::to_string(remaining()) + " remaining bytes");
  }
  return static_cast<size_t>(n);
}

uint32_t Decoder::tag(std::string_view type_name, uint32_t variant_count) {
  uint32_t t = u32();
  if (t >= variant_count) {
    throw EngineError(ErrorCode::Corruption, "invalid " + std::string(type_name) + " tag " + std::to_string(t));
  }
  return t;
}

}  // namespace murv::storage
