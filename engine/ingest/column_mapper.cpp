/*
 * Maps input rows onto schema variables and dimensions, either one row at a time by name (map_row)
 * or a whole RowSet at once (map_rows). map_rows resolves column names to ColumnIds once and
 * assigns positions: schema names first, then names only the mapping has, in name order. It
 * precomputes every usable row's dimension texts row-major, while MappedRows::variable reads
 * variable values lazily through variable_sources_. Rows count as all kept until the first
 * unusable one, when kept_ is filled with the indices so far and grows from then on.
 */
#include "engine/ingest/column_mapper.h"

#include <algorithm>
#include <map>
#include <numeric>
#include <unordered_set>

#include "engine/core/error.h"
#include "engine/core/json_text.h"

namespace murv::ingest {
namespace {

// Name -> the columns feeding it, columns in name order.
std::map<std::string, std::vector<std::string>> feeds_by_name(
    const std::unordered_map<std::string, std::string>& columns) {
  std::map<std::string, std::vector<std::string>> out;
  // The unordered_map yields columns in no set order, so each list is sorted afterwards.
  for (const auto& [column, name] : columns) out[name].push_back(column);
  for (auto& [name, cols] : out) std::sort(cols.begin(), cols.end());
  return out;
}

// Mapping entries ordered by column name, so that of several columns
// feeding one name the last in name order wins.
std::vector<std::pair<std::string_view, std::string_view>> by_column(
    const std::unordered_map<std::string, std::string>& columns) {
  std::vector<std::pair<std::string_view, std::string_view>> out(columns.begin(), columns.end());
  // Pairs sort by column first; because later assignments in map_row overwrite earlier ones, the
  // column sorting last wins.
  std::sort(out.begin(), out.end());
  return out;
}

// Positions: schema names first, then the names only the mapping has.
template <class Defs>
std::vector<std::string> positions(const Defs& defs, const std::map<std::string, std::vector<std::string>>& fed) {
  std::vector<std::string> names;
  std::unordered_set<std::string_view> in_schema;
  for (const auto& d : defs) {
    names.push_back(d.name);
    in_schema.insert(d.name);
  }
  for (const auto& [name, cols] : fed) {
    // std::map iterates in name order, which gives the mapping-only names their order.
    if (in_schema.count(name) == 0) names.push_back(name);
  }
  return names;
}

// The dimension text of a number, written into `out`.
void number_text(std::string& out, Cell cell) {
  // Cleared because the caller reuses one scratch string for every number.
  out.clear();
  append_cell_text(out, cell);
}

}  // namespace

std::optional<MappedRow> map_row(RowRef row, const IngestMapping& mapping, const NullValues& nulls) {
  MappedRow out;
  for (auto [column, variable] : by_column(mapping.variable_columns)) {
    Cell cell = row.get(column);
    // A column the row lacks leaves the variable out; a value counted as missing becomes null.
    if (!cell.is_absent()) out.variables[std::string(variable)] = nulls.is_null(cell) ? Cell::null() : cell;
  }
  for (auto [column, dimension] : by_column(mapping.dimension_columns)) {
    Cell cell = row.get(column);
    // A nested value, an absent column or a missing value in any dimension column makes the whole
    // row unusable.
    if (!cell.is_scalar() || nulls.is_null(cell)) return std::nullopt;
    out.dimensions[std::string(dimension)] = cell_text(cell);
  }
  return out;
}

Cell MappedRows::variable(size_t i, size_t v) const {
  const auto& sources = variable_sources_[v];
  if (sources.empty()) return Cell();
  RowRef row = source_->row(source_row(i));
  // Walks backwards so that the last column in name order that the row has wins, as in map_row.
  for (size_t k = sources.size(); k-- > 0;) {
    Cell cell = row.get(sources[k]);
    if (!cell.is_absent()) return nulls_.is_null(cell) ? Cell::null() : cell;
  }
  return Cell();
}

// Dimensions no column feeds are left out of the result.
MappedRow MappedRows::to_mapped_row(size_t i) const {
  MappedRow out;
  for (size_t v = 0; v < variable_names_.size(); ++v) {
    Cell cell = variable(i, v);
    if (!cell.is_absent()) out.variables[variable_names_[v]] = cell;
  }
  for (size_t d = 0; d < dimension_names_.size(); ++d) {
    if (dimension_fed(d)) out.dimensions[dimension_names_[d]] = std::string(dimension(i, d));
  }
  return out;
}

MappedRows map_rows(const RowSet& rows, const core::Schema& schema, const IngestMapping& mapping,
                    const NullValues& nulls, uint64_t first_row) {
  MappedRows m;
  m.source_ = &rows;
  m.nulls_ = nulls;
  m.source_count_ = rows.size();

  const auto variable_feeds = feeds_by_name(mapping.variable_columns);
  m.variable_names_ = positions(schema.variables, variable_feeds);
  for (const auto& name : m.variable_names_) {
    std::vector<ColumnId> sources;
    if (auto it = variable_feeds.find(name); it != variable_feeds.end()) {
      for (const auto& column : it->second) {
        if (auto id = rows.find_column(column)) sources.push_back(*id);
      }
    }
    m.variable_sources_.push_back(std::move(sources));
  }
  m.variables_by_name_.resize(m.variable_names_.size());
  // For example, names {"z", "a"} give {0, 1}, which sorts to {1, 0}.
  std::iota(m.variables_by_name_.begin(), m.variables_by_name_.end(), 0u);
  std::sort(m.variables_by_name_.begin(), m.variables_by_name_.end(),
            [&](uint32_t a, uint32_t b) { return m.variable_names_[a] < m.variable_names_[b]; });

  const auto dimension_feeds = feeds_by_name(mapping.dimension_columns);
  m.dimension_names_ = positions(schema.dimensions, dimension_feeds);
  const size_t nd = m.dimension_names_.size();
  std::vector<std::vector<ColumnId>> dimension_sources(nd);
  bool any_row_usable = true;
  m.dimension_fed_.assign(nd, 0);
  for (size_t d = 0; d < nd; ++d) {
    auto it = dimension_feeds.find(m.dimension_names_[d]);
    if (it == dimension_feeds.end()) continue;
    m.dimension_fed_[d] = 1;
    for (const auto& column : it->second) {
      auto id = rows.find_column(column);
      // A fed dimension whose column the RowSet lacks makes every row unusable.
      if (!id) any_row_usable = false;  // no row has this column
      else dimension_sources[d].push_back(*id);
    }
  }
  if (!any_row_usable) {
    m.all_kept_ = false;
    // all_kept_ false with an empty kept_ makes size() 0; no dimension texts are computed.
    return m;
  }

  // Number texts are written once per distinct value in a row of equal
  // values (the common case of a numeric dimension column sorted or
  // repeated), otherwise once per row.
  struct LastNumber {
    CellKind kind = CellKind::Absent;
    uint64_t bits = 0;
    std::string_view text;
  };
  // One entry per dimension; its text views the arena, so it stays valid after scratch is
  // rewritten.
  std::vector<LastNumber> last(nd);
  std::string scratch;
  // Sized as if every row were usable, which is an upper bound.
  m.dimension_values_.reserve(rows.size() * nd);
  for (size_t r = 0; r < rows.size(); ++r) {
    RowRef row = rows.row(r);
    const size_t base = m.dimension_values_.size();
    bool usable = true;
    for (size_t d = 0; d < nd && usable; ++d) {
      std::string_view text;
      // Each source column overwrites text, so the last one wins, yet a missing value in any of
      // them makes the row unusable.
      for (ColumnId column : dimension_sources[d]) {
        Cell cell = row.get(column);
        if (nulls.is_null(cell)) {
          usable = false;
          break;
        }
        switch (cell.kind()) {
          case CellKind::Text:
            text = cell.text_value();
            if (text.size() > kMaxDimensionValueBytes) {
              throw EngineError(ErrorCode::InvalidArgument,
                                "dimension '" + m.dimension_names_[d] + "', row " + std::to_string(first_row + r + 1) +
                                    ": a value of " + std::to_string(text.size()) + " bytes is longer than " +
                                    std::to_string(kMaxDimensionValueBytes) +
                                    " bytes; leave its column out with ignore");
            }
            break;
          case CellKind::Bool: text = cell.bool_value() ? "true" : "false"; break;
          case CellKind::Int:
          case CellKind::UInt:
          case CellKind::Double:
            // Kind and bits are compared, so Int 1 and Double 1.0 get separate texts; values 5, 5,
            // 7 write text twice.
            if (last[d].kind != cell.kind() || last[d].bits != cell.bits()) {
              number_text(scratch, cell);
              // Copied into the arena because scratch is overwritten by the next number.
              last[d] = {cell.kind(), cell.bits(), m.arena_.copy(scratch)};
            }
            text = last[d].text;
            break;
          default: usable = false;
        }
        if (!usable) break;
      }
      // Pushed even when the row just became unusable; the partial row is cut back to base below.
      m.dimension_values_.push_back(text);
    }
    if (usable) {
      // While all rows are kept, indices stay implicit and nothing is stored.
      if (!m.all_kept_) m.kept_.push_back(r);
      continue;
    }
    m.dimension_values_.resize(base);
    if (m.all_kept_) {
      m.all_kept_ = false;
      // At the first unusable row r, rows 0 to r-1 were kept, so kept_ becomes 0..r-1 and r is not
      // added.
      m.kept_.resize(r);
      std::iota(m.kept_.begin(), m.kept_.end(), uint64_t{0});
    }
  }
  return m;
}

}  // namespace murv::ingest
