/*
 * Implements the three row-set layouts behind RowRef's one interface, and the two builders that
 * produce them. Each RowRef accessor branches on the layout: columnar rows index a row-major cell
 * array, dense rows cut fields out of the file buffer, and sparse rows read a run of (column,
 * cell) entries. RowSetBuilder interns names under provisional ids in order of first use and sorts
 * each row's entries by name in end_row. finish() then renumbers the ids in name order, so the
 * sorted runs stay sorted. ColumnarRowSetBuilder settles the name order up front and sets every
 * cell to Null.
 */
#include "engine/ingest/row_set.h"

#include <algorithm>
#include <numeric>

#include "engine/core/error.h"

namespace murv::ingest {

// ---- RowRef ----

size_t RowRef::size() const {
  // Dense and columnar rows have every column; a sparse row spans from the previous row's end to
  // its own.
  if (set_->dense_ || set_->columnar_) return set_->names_.size();
  uint64_t start = index_ == 0 ? 0 : set_->row_end_[index_ - 1];
  return set_->row_end_[index_] - start;
}

RowRef::Entry RowRef::entry(size_t k) const {
  if (set_->columnar_) return {static_cast<ColumnId>(k), set_->cells_[index_ * set_->names_.size() + k]};
  if (set_->dense_) {
    auto id = static_cast<ColumnId>(k);
    // column_field_ turns a name-ordered column id into the field's position in the input line.
    return {id, set_->dense_field(index_, set_->column_field_[id])};
  }
  uint64_t at = (index_ == 0 ? 0 : set_->row_end_[index_ - 1]) + k;
  return {set_->entry_column_[at], set_->entry_cell_[at]};
}

Cell RowRef::get(ColumnId column) const {
  if (set_->columnar_) {
    const size_t n = set_->names_.size();
    if (column >= n) return Cell();
    return set_->cells_[index_ * n + column];
  }
  if (set_->dense_) {
    if (column >= set_->names_.size()) return Cell();
    return set_->dense_field(index_, set_->column_field_[column]);
  }
  uint64_t start = index_ == 0 ? 0 : set_->row_end_[index_ - 1];
  uint64_t end = set_->row_end_[index_];
  const ColumnId* cols = set_->entry_column_.data();
  // Binary search is valid because end_row sorted each run by name, and finish gave ids in that
  // same order.
  const ColumnId* it = std::lower_bound(cols + start, cols + end, column);
  if (it == cols + end || *it != column) return Cell();
  return set_->entry_cell_[it - cols];
}

Cell RowRef::get(std::string_view column_name) const {
  auto id = set_->find_column(column_name);
  return id ? get(*id) : Cell();
}

// ---- RowSet ----

std::optional<ColumnId> RowSet::find_column(std::string_view name) const {
  // names_ is in ascending byte order, so lower_bound finds a name or the place it would go.
  auto it = std::lower_bound(names_.begin(), names_.end(), name,
                             [](const std::string& a, std::string_view b) { return a < b; });
  if (it == names_.end() || *it != name) return std::nullopt;
  return static_cast<ColumnId>(it - names_.begin());
}

Cell RowSet::dense_field(size_t row, uint32_t field) const {
  const uint32_t* ends = field_end_.data() + row * field_count_;
  // A field starts one byte after the previous field's end, skipping the delimiter. With ends {3,
  // 7}, field 1 is [4, 7).
  uint32_t start = field == 0 ? 0 : ends[field - 1] + 1;
  return Cell::text({buffer_.data() + row_base_[row] + start, ends[field] - start});
}

size_t RowSet::memory_bytes() const {
  // Vector capacities, not sizes, are counted, since that is what the memory actually holds.
  size_t bytes = buffer_.size() + kFilePadding + arena_.reserved_bytes();
  bytes += row_base_.capacity() * sizeof(uint64_t) + field_end_.capacity() * sizeof(uint32_t);
  bytes += row_end_.capacity() * sizeof(uint64_t) + entry_column_.capacity() * sizeof(ColumnId) +
           entry_cell_.capacity() * sizeof(Cell);
  bytes += cells_.capacity() * sizeof(Cell);
  for (const auto& n : names_) bytes += sizeof n + n.capacity();
  return bytes;
}

// ---- RowSetBuilder ----

void RowSetBuilder::begin_row() {
  in_row_ = true;
  position_ = 0;
  row_start_ = set_.entry_column_.size();
}

void RowSetBuilder::add(std::string_view column, Cell value) {
  if (value.kind() == CellKind::Text) {
    value = Cell::text(set_.arena_.copy(value.text_value()));
  } else if (value.kind() == CellKind::Json) {
    value = Cell::json(set_.arena_.copy(value.text_value()));
  }
  add_stored(column, value);
}

void RowSetBuilder::add_stored(std::string_view column, Cell value) {
  if (!in_row_) begin_row();
  ColumnId id = intern(column);
  // Marks are the row number plus one, so a new column's mark of 0 never matches. A column
  // repeated within the current row is detected without clearing any per-row state.
  const uint64_t mark = set_.row_count_ + 1;
  if (row_mark_[id] == mark) {
    // A repeated column overwrites its earlier value, and the row keeps one entry per column.
    for (uint64_t i = row_start_; i < set_.entry_column_.size(); ++i) {
      if (set_.entry_column_[i] == id) set_.entry_cell_[i] = value;
    }
    return;
  }
  row_mark_[id] = mark;
  set_.entry_column_.push_back(id);
  set_.entry_cell_.push_back(value);
}

void RowSetBuilder::end_row() {
  if (!in_row_) begin_row();
  // Order the row's entries by column name. Rows of one input mostly
  // repeat one column sequence, whose order is computed once.
  const size_t n = set_.entry_column_.size() - row_start_;
  ColumnId* cols = set_.entry_column_.data() + row_start_;
  Cell* cells = set_.entry_cell_.data() + row_start_;
  // The sort order is recomputed only when this row's column sequence differs from the last one
  // that was computed.
  if (n > 1 && !(shape_.size() == n && std::equal(shape_.begin(), shape_.end(), cols))) {
    shape_.assign(cols, cols + n);
    shape_order_.resize(n);
    std::iota(shape_order_.begin(), shape_order_.end(), 0u);
    std::sort(shape_order_.begin(), shape_order_.end(),
              [&](uint32_t a, uint32_t b) { return names_[shape_[a]] < names_[shape_[b]]; });
    // When the sequence is already in name order, the permutation below is skipped entirely.
    shape_in_order_ = std::is_sorted(shape_order_.begin(), shape_order_.end());
  }
  if (n > 1 && !shape_in_order_) {
    // Copies are taken first, because permuting in place would overwrite entries that are still
    // needed.
    tmp_columns_.assign(cols, cols + n);
    tmp_cells_.assign(cells, cells + n);
    for (size_t k = 0; k < n; ++k) {
      cols[k] = tmp_columns_[shape_order_[k]];
      cells[k] = tmp_cells_[shape_order_[k]];
    }
  }
  set_.row_end_.push_back(set_.entry_column_.size());
  ++set_.row_count_;
  in_row_ = false;
}

void RowSetBuilder::reserve(size_t rows, size_t entries) {
  set_.row_end_.reserve(rows);
  set_.entry_column_.reserve(entries);
  set_.entry_cell_.reserve(entries);
}

ColumnId RowSetBuilder::intern(std::string_view name) {
  // Rows of one input mostly repeat the previous row's column sequence, so
  // try the column seen at this position last time before hashing.
  const size_t pos = position_++;
  if (pos < recent_.size() && names_[recent_[pos]] == name) return recent_[pos];
  ColumnId id;
  auto it = ids_.find(name);
  if (it != ids_.end()) {
    id = it->second;
  } else {
    id = static_cast<ColumnId>(names_.size());
    names_.emplace_back(name);
    // The map key views the string inside the deque; deque emplace_back keeps existing elements in
    // place, so earlier views stay valid.
    ids_.emplace(names_.back(), id);
    row_mark_.push_back(0);
  }
  if (pos >= recent_.size()) recent_.resize(pos + 1);
  recent_[pos] = id;
  return id;
}

RowSet RowSetBuilder::finish() && {
  if (in_row_) end_row();
  // Final ids follow the names' byte order.
  const size_t n = names_.size();
  // Example: names {"price", "area"} give order {1, 0}, so final_id maps 1 to 0 and 0 to 1.
  std::vector<ColumnId> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](ColumnId a, ColumnId b) { return names_[a] < names_[b]; });
  std::vector<ColumnId> final_id(n);
  set_.names_.clear();
  set_.names_.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    final_id[order[i]] = static_cast<ColumnId>(i);
    set_.names_.push_back(std::move(names_[order[i]]));
  }
  // Rows are already in name order, which the final ids follow.
  for (auto& c : set_.entry_column_) c = final_id[c];
  names_.clear();
  // ids_ views strings that were just moved out of names_, so it is cleared along with them.
  ids_.clear();
  return std::move(set_);
}

std::vector<Cell> RowSet::take_cells() && {
  std::vector<Cell> out = std::move(cells_);
  // clear() keeps the vector's capacity, which is what a later builder reuses.
  out.clear();
  return out;
}

// ---- ColumnarRowSetBuilder ----

ColumnarRowSetBuilder::ColumnarRowSetBuilder(std::vector<std::string> names, size_t rows,
                                             std::vector<Cell> storage) {
  set_.cells_ = std::move(storage);
  // Column ids follow the names' byte order.
  const size_t n = names.size();
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return names[a] < names[b]; });
  slot_.resize(n);
  for (size_t i = 0; i < n; ++i) {
    // After sorting, equal names are adjacent, so comparing neighbours finds every duplicate.
    if (i > 0 && names[order[i]] == names[order[i - 1]]) {
      throw EngineError(ErrorCode::Schema, "duplicate column name '" + names[order[i]] + "'");
    }
    // slot_ maps a name's position as given to its sorted column id.
    slot_[order[i]] = i;
  }
  for (size_t i = 0; i < n; ++i) set_.names_.push_back(std::move(names[order[i]]));
  set_.columnar_ = true;
  set_.row_count_ = rows;
  // Every cell starts as Null. When the handed-over storage is large enough, its memory is reused.
  set_.cells_.assign(rows * n, Cell::null());
}

}  // namespace murv::ingest
