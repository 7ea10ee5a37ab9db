// The rows of one input: each row maps column names to JSON values (cells),
// and its columns are visited in ascending byte order of their names.
//
// Column names are interned once per row set; their ids follow the names'
// byte order, so walking a row by ascending id walks it in name order.
// A row set owns every byte its cells view: the input file buffer and an
// arena for texts that had to be rewritten (unescaped strings, canonical
// nested JSON, texts copied in by RowSetBuilder).
//
// Three layouts share one interface. CSV rows are dense: every row has every
// column and stores only where its fields end in the (rewritten in place)
// file buffer. JSON-lines and builder rows are sparse: each row is a run of
// (column id, cell) entries sorted by id. Columnar rows (inputs that arrive
// column by column, such as Arrow record batches) also have every column,
// and keep their cells in one row-major array, so that reading a row, as
// mapping and counting do, touches adjacent memory; their texts may view
// memory the row set does not own (see ColumnarRowSetBuilder).
//
// A finished row set is read-only: any number of threads may read it at once.
#pragma once

#include <cstdint>
#include <deque>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/ingest/arena.h"
#include "engine/ingest/cell.h"
#include "engine/ingest/file_buffer.h"

namespace murv::ingest {

using ColumnId = uint32_t;

class RowSet;
class CsvRowsWriter;
class ColumnarRowSetBuilder;

// A view of one row of a RowSet; valid while the RowSet lives.
class RowRef {
 public:
  struct Entry {
    ColumnId column;
    Cell cell;
  };

  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Entry;
    Iterator(const RowSet* set, size_t index, size_t k) : set_(set), index_(index), k_(k) {}
    Entry operator*() const;
    Iterator& operator++() {
      ++k_;
      return *this;
    }
    bool operator==(const Iterator& o) const { return k_ == o.k_; }

   private:
    const RowSet* set_;
    size_t index_;
    size_t k_;
  };

  RowRef(const RowSet* set, size_t index) : set_(set), index_(index) {}

  // Number of columns the row has.
  size_t size() const;
  // The k-th column of the row in name order (k < size()).
  Entry entry(size_t k) const;
  Iterator begin() const;
  Iterator end() const;

  // The row's value for a column; an Absent cell when the row lacks it.
  Cell get(ColumnId column) const;
  Cell get(std::string_view column_name) const;

  size_t index() const { return index_; }

 private:
  const RowSet* set_;
  size_t index_;
};

inline RowRef::Iterator RowRef::begin() const { return Iterator(set_, index_, 0); }
inline RowRef::Iterator RowRef::end() const { return Iterator(set_, index_, size()); }
inline RowRef::Entry RowRef::Iterator::operator*() const { return RowRef(set_, index_).entry(k_); }

class RowSet {
 public:
  RowSet() = default;
  RowSet(RowSet&&) noexcept = default;
  RowSet& operator=(RowSet&&) noexcept = default;
  RowSet(const RowSet&) = delete;
  RowSet& operator=(const RowSet&) = delete;

  size_t size() const { return row_count_; }
  bool empty() const { return row_count_ == 0; }
  RowRef row(size_t i) const { return RowRef(this, i); }
  RowRef operator[](size_t i) const { return RowRef(this, i); }

  // Column names by id, in ascending byte order.
  const std::vector<std::string>& column_names() const { return names_; }
  size_t column_count() const { return names_.size(); }
  std::string_view column_name(ColumnId id) const { return names_[id]; }
  std::optional<ColumnId> find_column(std::string_view name) const;

  // Bytes held for the rows: file buffer, arena and row tables.
  size_t memory_bytes() const;

  // The cell array of a columnar row set, emptied of rows, for a later
  // ColumnarRowSetBuilder to reuse; empty for other layouts.
  std::vector<Cell> take_cells() &&;

 private:
  friend class RowRef;
  friend class RowSetBuilder;
  friend class CsvRowsWriter;
  friend class ColumnarRowSetBuilder;

  Cell dense_field(size_t row, uint32_t field) const;

  FileBuffer buffer_;
  Arena arena_;
  std::vector<std::string> names_;
  size_t row_count_ = 0;

  // Dense layout. Field k of row r is the text [s, e) at buffer offset
  // row_base_[r], with e = field_end_[r * field_count_ + k] and s = 0 for the
  // first field and the previous field's end + 1 otherwise.
  bool dense_ = false;
  uint32_t field_count_ = 0;
  std::vector<uint32_t> column_field_;  // column id -> field position
  std::vector<uint64_t> row_base_;
  std::vector<uint32_t> field_end_;

  // Columnar layout: the cell of row r in column c is cells_[r * names_.size() + c].
  bool columnar_ = false;
  std::vector<Cell> cells_;

  // Sparse layout: row r is entries [row_end_[r-1], row_end_[r]).
  std::vector<uint64_t> row_end_;
  std::vector<ColumnId> entry_column_;
  std::vector<Cell> entry_cell_;
};

// Builds a sparse RowSet from values given row by row, for example from
// Python dicts:
//   RowSetBuilder b;
//   b.begin_row(); b.add("price", Cell::float64(2.5)); b.end_row();
//   RowSet rows = std::move(b).finish();
// Column names are interned on first use; when a row names a column twice the
// later value replaces the earlier one.
class RowSetBuilder {
 public:
  RowSetBuilder() = default;

  void begin_row();
  // Text and nested-JSON bytes are copied into the row set.
  void add(std::string_view column, Cell value);
  void end_row();
  RowSet finish() &&;

  size_t row_count() const { return set_.row_count_; }
  size_t entry_count() const { return set_.entry_column_.size(); }
  // Room for this many rows and (column, value) entries in total.
  void reserve(size_t rows, size_t entries);

  // For readers that parse a buffer the row set will own: hand the buffer
  // over first, then add cells whose bytes lie in it or in arena() with
  // add_stored, which copies nothing.
  void adopt_buffer(FileBuffer buffer) { set_.buffer_ = std::move(buffer); }
  Arena& arena() { return set_.arena_; }
  void add_stored(std::string_view column, Cell value);

 private:
  ColumnId intern(std::string_view name);

  RowSet set_;
  std::deque<std::string> names_;  // by provisional id (order of first use)
  std::unordered_map<std::string_view, ColumnId> ids_;
  std::vector<ColumnId> recent_;  // column at each position of the last row
  std::vector<uint64_t> row_mark_;  // per column: 1 + last row that set it
  // The columns of the last reordered row, as added, and their name order.
  std::vector<ColumnId> shape_;
  std::vector<uint32_t> shape_order_;
  bool shape_in_order_ = true;
  std::vector<ColumnId> tmp_columns_;
  std::vector<Cell> tmp_cells_;
  uint64_t row_start_ = 0;
  size_t position_ = 0;  // columns added to the current row
  bool in_row_ = false;
};

// Builds a columnar RowSet whose row count is known up front, one column at
// a time:
//   ColumnarRowSetBuilder b({"price", "region"}, n);
//   // Cells start as Null; the price of row r is cells()[r * stride() + slot(0)].
//   ...
//   RowSet rows = std::move(b).finish();
// Text cells may view bytes held in arena() or bytes the caller keeps alive
// for as long as the row set is read (an Arrow buffer, say): the builder
// copies nothing.
class ColumnarRowSetBuilder {
 public:
  // Throws EngineError (Schema) when two columns share a name. `storage`
  // may hand over the cells of a row set no longer needed (see
  // RowSet::take_cells), whose memory is then reused.
  ColumnarRowSetBuilder(std::vector<std::string> names, size_t rows, std::vector<Cell> storage = {});

  size_t row_count() const { return set_.row_count_; }
  // All cells, row by row; a row has stride() cells.
  Cell* cells() { return set_.cells_.data(); }
  size_t stride() const { return set_.names_.size(); }
  // Where in a row the cell of the k-th column of the names given is.
  size_t slot(size_t k) const { return slot_[k]; }
  Arena& arena() { return set_.arena_; }
  RowSet finish() && { return std::move(set_); }

 private:
  RowSet set_;
  std::vector<size_t> slot_;  // by position in the names given
};

}  // namespace murv::ingest
