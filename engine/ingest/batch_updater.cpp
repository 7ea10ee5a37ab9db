#include "engine/ingest/batch_updater.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "engine/core/distribution.h"
#include "engine/core/error.h"
#include "engine/core/saturating.h"
#include "engine/core/json_text.h"
#include "engine/ingest/cell.h"
#include "engine/ingest/date_bucket.h"
#include "engine/ingest/number_parse.h"

namespace murv::ingest {

namespace {

// Per-variable code of a resolved row: nothing, the unknown bucket, or a
// bin / category index offset by kIndexBase.
constexpr uint32_t kNone = 0;
constexpr uint32_t kUnknown = 1;
constexpr uint32_t kIndexBase = 2;
// Set on a bin code whose value lay outside the variable's range.
constexpr uint32_t kClipped = 0x80000000u;
constexpr uint64_t kNoCell = std::numeric_limits<uint64_t>::max();
constexpr size_t kChunkRows = 1024;

struct VariableInfo {
  bool continuous = false;
  uint32_t bins = 0;
  double min = 0.0, max = 1.0;
  bool allow_unknown = false;
  size_t category_count = 0;
  std::unordered_map<std::string_view, uint32_t> category_index;  // first match wins
};

struct JointInfo {
  int first = -1;   // variable position of the stored joint's first axis
  int second = -1;  // ... and of its second axis
};

struct DimensionCache {
  std::unordered_map<std::string_view, uint32_t> raw_ids;
  std::unordered_map<std::string, uint32_t> value_ids;
  std::vector<std::string> values;
};

struct KeyInfo {
  core::DimensionKey key;
  std::vector<int64_t> joint_position;  // stored joint position per declared joint, -1 unknown
};

std::optional<double> as_number(Cell c) {
  if (c.is_number()) return c.number_as_double();
  if (c.kind() == CellKind::Text) return parse_f64(c.text_value());
  return std::nullopt;
}

// The text a value is counted as in a categorical variable: the text the
// schema inference saw for it (strings as they are, "true"/"false", numbers
// as written by the JSON writer); nothing for null or a missing column.
std::optional<std::string_view> category_text(Cell c, std::string& scratch) {
  switch (c.kind()) {
    case CellKind::Absent:
    case CellKind::Null: return std::nullopt;
    case CellKind::Text:
    case CellKind::Json: return c.text_value();
    case CellKind::Bool: return c.bool_value() ? std::string_view("true") : std::string_view("false");
    default:
      scratch.clear();
      append_cell_text(scratch, c);
      return std::string_view(scratch);
  }
}

}  // namespace

struct BatchUpdater::Impl {
  core::Schema schema;
  const MappedRows& rows;
  std::vector<VariableInfo> vars;
  std::vector<JointInfo> joints;
  std::vector<std::string> payload_names;  // `"name":` per mapped variable position
  std::vector<DimensionCache> dims;
  bool all_dimensions_fed = true;
  std::unordered_map<std::string, uint32_t> key_ids;
  std::vector<KeyInfo> keys;
  std::vector<int64_t> positions;  // key * V + v -> distribution position, -1 not known yet
  std::vector<int32_t> slot_of;        // key * V + v -> delta slot of this batch, -1 none
  std::vector<int32_t> joint_slot_of;  // key * J + j -> joint delta slot of this batch, -1 none

  // Number of positions on a joint axis: bins or categories.
  size_t axis_size(int v) const {
    return vars[v].continuous ? vars[v].bins : vars[v].category_count;
  }

  Impl(const core::Schema& s, const MappedRows& r) : schema(s), rows(r) {
    for (const auto& def : schema.variables) {
      VariableInfo info;
      if (auto* c = def.var_type.continuous()) {
        info.continuous = true;
        info.bins = c->bins;
        if (c->range) std::tie(info.min, info.max) = *c->range;
      } else {
        const auto& k = *def.var_type.categorical();
        info.allow_unknown = k.allow_unknown;
        info.category_count = k.categories.size();
        for (size_t i = 0; i < k.categories.size(); ++i) {
          info.category_index.emplace(k.categories[i], static_cast<uint32_t>(i));
        }
      }
      vars.push_back(std::move(info));
    }
    auto position_of = [&](const std::string& name) -> int {
      for (size_t i = 0; i < schema.variables.size(); ++i) {
        if (schema.variables[i].name == name) return static_cast<int>(i);
      }
      return -1;
    };
    for (const auto& [a, b] : schema.joints) {
      JointInfo j;
      int pa = position_of(a), pb = position_of(b);
      if (pa >= 0 && pb >= 0) {
        const bool ca = vars[pa].continuous, cb = vars[pb].continuous;
        if (ca == cb) {
          // Same kind: the byte-wise smaller name is the first axis.
          bool a_first = a <= b;
          j.first = a_first ? pa : pb;
          j.second = a_first ? pb : pa;
        } else {
          // Mixed: categories first, bins second.
          j.first = ca ? pb : pa;
          j.second = ca ? pa : pb;
        }
      }
      joints.push_back(j);
    }
    for (const auto& name : rows.variable_names()) {
      std::string p;
      core::append_json_string(p, name);
      p.push_back(':');
      payload_names.push_back(std::move(p));
    }
    dims.resize(schema.dimensions.size());
    for (size_t d = 0; d < schema.dimensions.size(); ++d) {
      if (d >= rows.dimension_names().size() || !rows.dimension_fed(d)) all_dimensions_fed = false;
    }
  }

  uint32_t dimension_value_id(size_t d, std::string_view raw) {
    DimensionCache& cache = dims[d];
    auto it = cache.raw_ids.find(raw);
    if (it != cache.raw_ids.end()) return it->second;
    std::string bucketed = normalize_dimension_value(raw, schema.dimensions[d].granularity);
    auto [vit, inserted] = cache.value_ids.emplace(bucketed, static_cast<uint32_t>(cache.values.size()));
    if (inserted) cache.values.push_back(std::move(bucketed));
    cache.raw_ids.emplace(raw, vit->second);
    return vit->second;
  }

  // The row's key id, or -1 when the row does not resolve.
  int64_t resolve_key(size_t i, std::string& scratch) {
    const size_t D = schema.dimensions.size();
    if (D > 0 && !all_dimensions_fed) return -1;
    scratch.clear();
    for (size_t d = 0; d < D; ++d) {
      uint32_t id = dimension_value_id(d, rows.dimension(i, d));
      scratch.append(reinterpret_cast<const char*>(&id), sizeof id);
    }
    auto found = key_ids.find(scratch);
    if (found != key_ids.end()) return found->second;
    auto [it, inserted] = key_ids.emplace(scratch, static_cast<uint32_t>(keys.size()));
    if (inserted) {
      KeyInfo info;
      for (size_t d = 0; d < D; ++d) {
        uint32_t id;
        std::memcpy(&id, scratch.data() + d * sizeof id, sizeof id);
        info.key.emplace(schema.dimensions[d].name, dims[d].values[id]);
      }
      positions.resize(positions.size() + schema.variables.size(), -1);
      info.joint_position.assign(schema.joints.size(), -1);
      keys.push_back(std::move(info));
    }
    return it->second;
  }

  // A continuous variable's bin for a number; nothing for a value that is not
  // a number or is NaN. Values outside the range land in the edge bins.
  std::optional<uint32_t> bin_of(const VariableInfo& info, Cell c, bool* clipped) const {
    auto x = as_number(c);
    if (!x || std::isnan(*x)) return std::nullopt;
    if (clipped) *clipped = *x < info.min || *x > info.max;
    return core::histogram_bin(*x, info.bins, info.min, info.max);
  }

  uint32_t resolve_single(size_t v, Cell c) const {
    const VariableInfo& info = vars[v];
    if (info.continuous) {
      bool clipped = false;
      auto bin = bin_of(info, c, &clipped);
      if (!bin) return kNone;
      return (kIndexBase + *bin) | (clipped ? kClipped : 0u);
    }
    std::string scratch;
    auto text = category_text(c, scratch);
    if (!text) return kNone;
    auto it = info.category_index.find(*text);
    if (it != info.category_index.end()) return kIndexBase + it->second;
    return info.allow_unknown ? kUnknown : kNone;
  }

  // Index of a joint axis value by the rule of single variables: a bin for a
  // number, a category for a value whose text is one of the categories;
  // none otherwise (a joint has no unknown bucket).
  std::optional<uint32_t> joint_axis(size_t v, Cell c) const {
    const VariableInfo& info = vars[v];
    if (info.continuous) return bin_of(info, c, nullptr);
    std::string scratch;
    auto text = category_text(c, scratch);
    if (!text) return std::nullopt;
    auto it = info.category_index.find(*text);
    if (it == info.category_index.end()) return std::nullopt;
    return it->second;
  }

  uint64_t resolve_joint(size_t i, const JointInfo& j) const {
    if (j.first < 0) return kNoCell;
    Cell a = rows.variable(i, j.first), b = rows.variable(i, j.second);
    if (a.is_absent() || b.is_absent()) return kNoCell;
    auto x = joint_axis(j.first, a);
    if (!x) return kNoCell;
    auto y = joint_axis(j.second, b);
    if (!y) return kNoCell;
    return (static_cast<uint64_t>(*x) << 32) | *y;
  }

  void append_payload_line(std::string& out, size_t i, uint64_t record_id) const {
    std::string payload = "{";
    bool first = true;
    for (uint32_t v : rows.variables_by_name()) {
      Cell c = rows.variable(i, v);
      if (c.is_absent()) continue;
      if (!first) payload.push_back(',');
      first = false;
      payload += payload_names[v];
      append_cell_json(payload, c);
    }
    payload.push_back('}');
    storage::RawLog::append_line(out, record_id, payload);
  }

  // Merged counts of one call. All deltas' counts live in one buffer:
  // `offset` is where a delta's bins or categories start.
  struct Delta {
    uint32_t variable;
    uint32_t key;
    size_t offset;
    uint64_t unknown;
  };
  // Joint cells are counted densely: first axis size x second axis size.
  struct JointDelta {
    uint32_t joint;
    uint32_t key;
    std::vector<uint64_t> cells;
  };
  // What one call to apply works on, filled step by step; rows are
  // numbered from `begin`.
  struct Pass {
    size_t begin = 0;
    size_t n = 0;
    std::vector<int64_t> key_of;   // interned key, or < 0 for a skipped row
    std::vector<uint64_t> rank;    // among counted rows, in input order
    std::vector<uint32_t> codes;   // n x variables
    std::vector<uint64_t> cells;   // n x joints
    std::vector<uint64_t> delta_counts;
    std::vector<Delta> deltas;
    std::vector<JointDelta> joint_deltas;
    std::vector<size_t> touched;   // positions of the counted distributions
  };

  BatchResult apply(storage::Database& db, size_t begin, size_t end);
  void resolve_keys(Pass& pass, BatchResult& result);
  std::vector<std::string> resolve_rows(Pass& pass, storage::RawLog* log, uint64_t first_record_id);
  static void append_raw_log(storage::Database& db, storage::RawLog& log, std::vector<std::string>& lines,
                             uint64_t processed);
  void merge_deltas(Pass& pass, BatchResult& result);
  void increment_distributions(storage::Database& db, Pass& pass);
  static void store_entropies(storage::Database& db, const Pass& pass);
  void increment_joints(storage::Database& db, const Pass& pass);
};

BatchResult BatchUpdater::Impl::apply(storage::Database& db, size_t begin, size_t end) {
  BatchResult result;
  if (end <= begin) return result;
  Pass pass;
  pass.begin = begin;
  pass.n = end - begin;
  resolve_keys(pass, result);

  const bool log_rows = db.raw_log_enabled() && result.processed > 0;
  if (log_rows) db.require_writable();
  storage::RawLog* log = log_rows ? db.raw_log() : nullptr;
  std::vector<std::string> lines = resolve_rows(pass, log, db.meta().next_raw_record_id);
  if (log) append_raw_log(db, *log, lines, result.processed);

  merge_deltas(pass, result);
  // Distributions are created in the order their deltas first appeared and
  // counted on this thread. Counting the joints cannot fail (both variables
  // of every joint delta are in the schema), so finalising the distributions
  // before it ends in the same state as finalising after it.
  if (!pass.deltas.empty()) db.require_writable();
  increment_distributions(db, pass);
  store_entropies(db, pass);
  increment_joints(db, pass);

  result.distributions_updated = pass.deltas.size();
  return result;
}

// Keys are interned on this thread: distinct raw values are few, so each is
// bucketed once, and a row's key is one hash lookup.
void BatchUpdater::Impl::resolve_keys(Pass& pass, BatchResult& result) {
  pass.key_of.resize(pass.n);
  pass.rank.resize(pass.n);
  std::string scratch;
  for (size_t r = 0; r < pass.n; ++r) {
    pass.key_of[r] = resolve_key(pass.begin + r, scratch);
    pass.rank[r] = result.processed;
    if (pass.key_of[r] >= 0) ++result.processed;
  }
  result.skipped = pass.n - result.processed;
  result.clipped.assign(schema.variables.size(), 0);
}

// Per-row work runs on the worker pool; each chunk writes only its own
// slots, so results stay in input order. Returns the raw-log lines of each
// chunk (none without a log).
std::vector<std::string> BatchUpdater::Impl::resolve_rows(Pass& pass, storage::RawLog* log,
                                                          uint64_t first_record_id) {
  const size_t n = pass.n;
  const size_t V = schema.variables.size();
  const size_t J = joints.size();
  pass.codes.assign(n * V, kNone);
  pass.cells.assign(n * J, kNoCell);
  const size_t chunks = (n + kChunkRows - 1) / kChunkRows;
  std::vector<std::string> lines(log ? chunks : 0);
  tbb::parallel_for(size_t{0}, chunks, [&](size_t chunk) {
    const size_t lo = chunk * kChunkRows, hi = std::min(n, lo + kChunkRows);
    for (size_t r = lo; r < hi; ++r) {
      if (pass.key_of[r] < 0) continue;
      const size_t i = pass.begin + r;
      for (size_t v = 0; v < V; ++v) pass.codes[r * V + v] = resolve_single(v, rows.variable(i, v));
      for (size_t j = 0; j < J; ++j) pass.cells[r * J + j] = resolve_joint(i, joints[j]);
      if (log) append_payload_line(lines[chunk], i, first_record_id + pass.rank[r]);
    }
  });
  return lines;
}

// Takes one record id per counted row and appends every chunk's lines in
// one write.
void BatchUpdater::Impl::append_raw_log(storage::Database& db, storage::RawLog& log,
                                        std::vector<std::string>& lines, uint64_t processed) {
  for (uint64_t k = 0; k < processed; ++k) db.take_raw_record_id();
  size_t total = 0;
  for (const auto& l : lines) total += l.size();
  std::string all;
  all.reserve(total);
  for (auto& l : lines) {
    all += l;
    std::string().swap(l);
  }
  log.append_lines(all);
}

// Merges the rows, in input order, into one delta per (variable, key) and
// one per (joint, key).
void BatchUpdater::Impl::merge_deltas(Pass& pass, BatchResult& result) {
  const size_t V = schema.variables.size();
  const size_t J = joints.size();
  auto& deltas = pass.deltas;
  auto& delta_counts = pass.delta_counts;
  auto& joint_deltas = pass.joint_deltas;
  if (slot_of.size() < keys.size() * V) slot_of.resize(keys.size() * V, -1);
  if (joint_slot_of.size() < keys.size() * J) joint_slot_of.resize(keys.size() * J, -1);
  for (size_t r = 0; r < pass.n; ++r) {
    if (pass.key_of[r] < 0) continue;
    const uint32_t key = static_cast<uint32_t>(pass.key_of[r]);
    for (size_t v = 0; v < V; ++v) {
      uint32_t code = pass.codes[r * V + v];
      if (code == kNone) continue;
      if (code & kClipped) {
        ++result.clipped[v];
        code &= ~kClipped;
      }
      int32_t& slot = slot_of[key * V + v];
      if (slot < 0) {
        slot = static_cast<int32_t>(deltas.size());
        if (axis_size(static_cast<int>(v)) > storage::kMaxCountCells) {
          throw storage::too_many_bins(schema.variables[v].name, axis_size(static_cast<int>(v)));
        }
        deltas.push_back({static_cast<uint32_t>(v), key, delta_counts.size(), 0});
        delta_counts.resize(delta_counts.size() + axis_size(static_cast<int>(v)), 0);
      }
      Delta& delta = deltas[slot];
      if (code == kUnknown) {
        ++delta.unknown;
      } else {
        ++delta_counts[delta.offset + code - kIndexBase];
      }
    }
    for (size_t j = 0; j < J; ++j) {
      const uint64_t cell = pass.cells[r * J + j];
      if (cell == kNoCell) continue;
      int32_t& slot = joint_slot_of[key * J + j];
      if (slot < 0) {
        const uint64_t x_size = axis_size(joints[j].first), y_size = axis_size(joints[j].second);
        if (x_size > storage::kMaxCountCells || y_size > storage::kMaxCountCells ||
            x_size * y_size > storage::kMaxCountCells) {
          throw storage::joint_too_large(schema.joints[j].first, schema.joints[j].second);
        }
        slot = static_cast<int32_t>(joint_deltas.size());
        joint_deltas.push_back({static_cast<uint32_t>(j), key,
                                std::vector<uint64_t>(axis_size(joints[j].first) * axis_size(joints[j].second), 0)});
      }
      ++joint_deltas[slot].cells[(cell >> 32) * axis_size(joints[j].second) + (cell & 0xFFFFFFFFu)];
    }
  }
  for (const auto& jd : joint_deltas) joint_slot_of[jd.key * J + jd.joint] = -1;
  for (const auto& d : deltas) slot_of[d.key * V + d.variable] = -1;
}

void BatchUpdater::Impl::increment_distributions(storage::Database& db, Pass& pass) {
  pass.touched.reserve(pass.deltas.size());
  for (const Delta& d : pass.deltas) {
    int64_t& pos = positions[static_cast<size_t>(d.key) * schema.variables.size() + d.variable];
    if (pos < 0) {
      pos = static_cast<int64_t>(db.ensure_distribution_position(schema.variables[d.variable].name, keys[d.key].key));
    }
    const auto kind = vars[d.variable].continuous ? storage::CountDelta::Kind::Histogram
                                                  : storage::CountDelta::Kind::Categorical;
    db.increment_at(static_cast<size_t>(pos), kind,
                    std::span<const uint64_t>(pass.delta_counts.data() + d.offset,
                                              axis_size(static_cast<int>(d.variable))),
                    d.unknown);
    pass.touched.push_back(static_cast<size_t>(pos));
  }
}

// The entropies of the counted distributions are computed on the worker
// pool (they only read the counts) and stored on this thread.
void BatchUpdater::Impl::store_entropies(storage::Database& db, const Pass& pass) {
  const auto& touched = pass.touched;
  std::vector<double> entropies(touched.size());
  // Every touched distribution was just counted, so reading it decodes
  // nothing: distribution_at only reads here.
  tbb::parallel_for(tbb::blocked_range<size_t>(0, touched.size(), 1024), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i < r.end(); ++i) entropies[i] = core::stored_entropy(db.distribution_at(touched[i]).repr);
  });
  const uint64_t now = core::unix_now();
  for (size_t i = 0; i < touched.size(); ++i) db.finalize_at(touched[i], now, entropies[i]);
}

void BatchUpdater::Impl::increment_joints(storage::Database& db, const Pass& pass) {
  for (const auto& jd : pass.joint_deltas) {
    const auto& [a, b] = schema.joints[jd.joint];
    KeyInfo& info = keys[jd.key];
    int64_t& jpos = info.joint_position[jd.joint];
    if (jpos < 0) jpos = static_cast<int64_t>(db.ensure_joint_position(a, b, info.key));
    db.increment_joint_at(static_cast<size_t>(jpos), axis_size(joints[jd.joint].second), jd.cells);
  }
}

BatchUpdater::BatchUpdater(const core::Schema& schema, const MappedRows& rows)
    : impl_(std::make_unique<Impl>(schema, rows)) {}

BatchUpdater::~BatchUpdater() = default;

void BatchUpdater::rows_replaced() {
  for (auto& cache : impl_->dims) cache.raw_ids.clear();  // keys viewed the previous rows
}

BatchResult BatchUpdater::apply(storage::Database& db, size_t begin, size_t end) {
  return impl_->apply(db, begin, std::min(end, impl_->rows.size()));
}

BatchResult apply_batch(storage::Database& db, const core::Schema& schema, const MappedRows& rows) {
  BatchUpdater updater(schema, rows);
  return updater.apply(db, 0, rows.size());
}

}  // namespace murv::ingest
