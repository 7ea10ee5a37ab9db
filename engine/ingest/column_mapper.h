// Column mapping: which input column feeds which schema variable and
// dimension, and the mapped rows that counting works on.
//
// A row is usable when every dimension's source column holds a string,
// number or boolean that is not missing (see null_values.h); its dimension
// values are then texts (strings as they are, integers plain, floats in the
// JSON writer's shortest form, "true" or "false"). Variable values are
// passed on unchanged, except that a missing value becomes null; a variable
// whose column the row lacks is absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/core/schema.h"
#include "engine/ingest/arena.h"
#include "engine/ingest/cell.h"
#include "engine/ingest/null_values.h"
#include "engine/ingest/row_set.h"

namespace murv::ingest {

struct IngestMapping {
  std::unordered_map<std::string, std::string> variable_columns;   // column -> variable name
  std::unordered_map<std::string, std::string> dimension_columns;  // column -> dimension name
};

// One row after mapping, keyed by names. Text cells view the row set's bytes.
struct MappedRow {
  std::unordered_map<std::string, Cell> variables;
  std::unordered_map<std::string, std::string> dimensions;
};

// Nothing when the row is unusable. When several columns feed one variable
// or dimension, the column whose name sorts last wins.
std::optional<MappedRow> map_row(RowRef row, const IngestMapping& mapping, const NullValues& nulls = {});

class MappedRows;

// A view of one mapped row; valid while its MappedRows and RowSet live.
class MappedRowRef {
 public:
  MappedRowRef(const MappedRows* rows, size_t index) : rows_(rows), index_(index) {}
  // Value of the variable at position v (Absent when the row lacks it).
  Cell variable(size_t v) const;
  // Text of the dimension at position d (empty when no column feeds it).
  std::string_view dimension(size_t d) const;
  // Index of the row in the source RowSet.
  size_t source_row() const;

 private:
  const MappedRows* rows_;
  size_t index_;
};

// The usable rows of a RowSet mapped at once: column names are resolved
// once, dimension texts are computed once per row, and variable values are
// read from the RowSet when asked for.
//
// Positions: variable position v < schema.variables.size() is the schema's
// v-th variable, dimension position d < schema.dimensions.size() the schema's
// d-th dimension. Names the mapping feeds that the schema lacks follow, in
// name order. A schema entry no column feeds is always absent (a dimension
// that is absent from the mapping does not make rows unusable).
class MappedRows {
 public:
  MappedRows() = default;
  MappedRows(MappedRows&&) noexcept = default;
  MappedRows& operator=(MappedRows&&) noexcept = default;

  size_t size() const { return all_kept_ ? source_count_ : kept_.size(); }
  bool empty() const { return size() == 0; }
  MappedRowRef operator[](size_t i) const { return MappedRowRef(this, i); }

  const std::vector<std::string>& variable_names() const { return variable_names_; }
  const std::vector<std::string>& dimension_names() const { return dimension_names_; }
  // Variable positions ordered by variable name (the order of raw records).
  const std::vector<uint32_t>& variables_by_name() const { return variables_by_name_; }

  Cell variable(size_t i, size_t v) const;
  // Whether some column feeds the dimension at position d. Every mapped row
  // has a value for each fed dimension and none for the others.
  bool dimension_fed(size_t d) const { return dimension_fed_[d] != 0; }
  std::string_view dimension(size_t i, size_t d) const {
    return dimension_values_[i * dimension_names_.size() + d];
  }
  size_t source_row(size_t i) const { return all_kept_ ? i : kept_[i]; }
  const RowSet& source() const { return *source_; }

  // Per-row semantics of map_row, for one mapped row: both maps keyed by name.
  MappedRow to_mapped_row(size_t i) const;

 private:
  friend MappedRows map_rows(const RowSet& rows, const core::Schema& schema, const IngestMapping& mapping,
                             const NullValues& nulls, uint64_t first_row);

  const RowSet* source_ = nullptr;
  std::vector<std::string> variable_names_;
  std::vector<std::string> dimension_names_;
  std::vector<uint32_t> variables_by_name_;
  // Per variable position: the source columns feeding it, in name order;
  // a row's value comes from the last of them the row has.
  std::vector<std::vector<ColumnId>> variable_sources_;
  std::vector<char> dimension_fed_;
  bool all_kept_ = true;
  size_t source_count_ = 0;
  std::vector<uint64_t> kept_;  // source row per mapped row, unless all_kept_
  std::vector<std::string_view> dimension_values_;  // row-major
  Arena arena_;  // texts of numeric dimension values
  NullValues nulls_;
};

// The longest dimension value, in bytes. Each value is copied into keys,
// the index and the data files, so a huge one would cost many times its
// size; longer values fail the call (ErrorCode::InvalidArgument).
inline constexpr size_t kMaxDimensionValueBytes = 64 * 1024;

// Maps every row of `rows`, which must outlive the result and stay where it
// is (the result refers to it). Throws when a dimension value is longer
// than kMaxDimensionValueBytes, naming the row by its number in the input:
// `first_row` + its index + 1 (`rows` may be one part of a longer input).
MappedRows map_rows(const RowSet& rows, const core::Schema& schema, const IngestMapping& mapping,
                    const NullValues& nulls = {}, uint64_t first_row = 0);

inline Cell MappedRowRef::variable(size_t v) const { return rows_->variable(index_, v); }
inline std::string_view MappedRowRef::dimension(size_t d) const { return rows_->dimension(index_, d); }
inline size_t MappedRowRef::source_row() const { return rows_->source_row(index_); }

}  // namespace murv::ingest
