/*
 * Decides whether a cell or text counts as missing. Each constructor indexes the null texts into
 * two bitmasks, one by length and one by first byte, so is_null_text turns most values away with
 * two bit tests before scanning the list.
 */
#include "engine/ingest/null_values.h"

#include <algorithm>
#include <cmath>

namespace murv::ingest {

const std::vector<std::string>& NullValues::default_texts() {
  static const std::vector<std::string> kTexts = {"NA", "N/A", "NaN", "nan", "null", "NULL", "None", "-"};
  return kTexts;
}

namespace {
// Lengths of 63 bytes or more share bit 63, so a 100-byte value passes this test whenever any null
// text has 63 bytes or more, and the later checks decide.
uint64_t length_bit(size_t n) { return uint64_t{1} << (n < 63 ? n : 63); }
}  // namespace

NullValues::NullValues() : texts_(default_texts()) { index_lengths(); }

NullValues::NullValues(std::vector<std::string> texts) : texts_(std::move(texts)) { index_lengths(); }

void NullValues::index_lengths() {
  lengths_ = 0;
  first_bytes_.fill(0);
  for (const auto& t : texts_) {
    lengths_ |= length_bit(t.size());
    if (!t.empty()) {
      const auto b = static_cast<unsigned char>(t[0]);
      // Byte b sets bit b%64 of word b/64; "N" (78) sets bit 14 of word 1.
      first_bytes_[b / 64] |= uint64_t{1} << (b % 64);
    }
  }
}

bool NullValues::is_null_text(std::string_view text) const {
  if (text.empty()) return true;
  if ((lengths_ & length_bit(text.size())) == 0) return false;
  const auto b = static_cast<unsigned char>(text[0]);
  if ((first_bytes_[b / 64] & (uint64_t{1} << (b % 64))) == 0) return false;
  // The list is short; a linear scan beats hashing for it.
  return std::find(texts_.begin(), texts_.end(), text) != texts_.end();
}

bool NullValues::is_null(Cell cell) const {
  switch (cell.kind()) {
    case CellKind::Null: return true;
    case CellKind::Text: return is_null_text(cell.text_value());
    case CellKind::Double: return std::isnan(cell.double_value());
    default: return false;
  }
}

}  // namespace murv::ingest
