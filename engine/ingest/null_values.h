// Which input values are missing. A missing value is counted nowhere: a
// variable gets nothing from it, a row whose dimension value is missing is
// skipped, and schema inference ignores it.
//
// Missing are: a JSON null, an empty text, a NaN number, and a text equal
// (exactly, case included) to one of the null texts. The default null texts
// are the spellings common in exported data: NA, N/A, NaN, nan, null, NULL,
// None and -. A caller may replace the list; an empty list leaves only the
// empty text, nulls and NaN numbers missing.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ingest/cell.h"

namespace murv::ingest {

class NullValues {
 public:
  // The default null texts.
  NullValues();
  explicit NullValues(std::vector<std::string> texts);

  static const std::vector<std::string>& default_texts();

  const std::vector<std::string>& texts() const { return texts_; }
  bool is_null_text(std::string_view text) const;
  // An absent cell is not null: the row lacks the column, which callers
  // treat on their own.
  bool is_null(Cell cell) const;

 private:
  void index_lengths();

  std::vector<std::string> texts_;
  // Bit n set when some null text has n bytes (bit 63: 63 bytes or more),
  // so that most texts are told apart by their length alone.
  uint64_t lengths_ = 0;
  // Bit b set when some null text starts with the byte b: with the lengths,
  // most values are told apart without comparing a single text.
  std::array<uint64_t, 4> first_bytes_{};
};

}  // namespace murv::ingest
