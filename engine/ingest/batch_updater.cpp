#include "engine/ingest/batch_updater.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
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

// The counts of one distribution met in this call: its table in the
// database, which rows are counted into directly, and the batches that
// counted into it, numbered from the last restart of the slots.
struct Slot {
  core::DistributionRepr* repr = nullptr;  // null: not met yet
  uint32_t position = 0;                   // in the database
  uint32_t last_batch = 0;                 // the last batch that counted into it
  uint32_t batches = 0;                    // how many did
};

struct KeyInfo {
  // The database's stored copy once a distribution of the key exists.
  core::SharedKey key;
  // One slot per schema variable, made with the key's first counted row.
  std::unique_ptr<Slot[]> slots;
  std::vector<int64_t> joint_position;  // stored joint position per declared joint, -1 unknown
};

// Counting one row into a cell or total: saturating, like every other
// addition to stored counts.
inline void bump(uint64_t& count) { count += count != std::numeric_limits<uint64_t>::max(); }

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
  // Interned dimension keys: key k is keys[k], its value ids per dimension
  // key_dims[k * D, (k + 1) * D), its hash key_hash[k]; key_table is an
  // open-addressing table of key ids (a power of two in size, at most half
  // full).
  static constexpr uint32_t kNoKey = std::numeric_limits<uint32_t>::max();
  std::vector<KeyInfo> keys;
  std::vector<uint32_t> key_dims;
  std::vector<uint64_t> key_hash;
  std::vector<uint32_t> key_table;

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

  // The row's key id, or -1 when the row does not resolve. `ids` is scratch
  // space.
  int64_t resolve_key(size_t i, std::vector<uint32_t>& ids) {
    const size_t D = schema.dimensions.size();
    if (D > 0 && !all_dimensions_fed) return -1;
    ids.resize(D);
    uint64_t hash = 0x243F6A8885A308D3ull;
    for (size_t d = 0; d < D; ++d) {
      ids[d] = dimension_value_id(d, rows.dimension(i, d));
      hash = (hash ^ ids[d]) * 0x9E3779B97F4A7C15ull;
    }
    hash ^= hash >> 29;
    if (key_table.empty()) key_table.assign(1024, kNoKey);
    size_t mask = key_table.size() - 1;
    size_t slot = hash & mask;
    for (; key_table[slot] != kNoKey; slot = (slot + 1) & mask) {
      const uint32_t k = key_table[slot];
      if (key_hash[k] == hash && std::equal(ids.begin(), ids.end(), key_dims.begin() + k * D)) return k;
    }
    const auto k = static_cast<uint32_t>(keys.size());
    if (k == kNoKey) throw EngineError(ErrorCode::InvalidArgument, "too many distinct dimension keys in one call");
    KeyInfo info;
    core::DimensionKey key;
    for (size_t d = 0; d < D; ++d) key.emplace(schema.dimensions[d].name, dims[d].values[ids[d]]);
    info.key = core::SharedKey(std::move(key));
    info.joint_position.assign(schema.joints.size(), -1);
    keys.push_back(std::move(info));
    key_dims.insert(key_dims.end(), ids.begin(), ids.end());
    key_hash.push_back(hash);
    key_table[slot] = k;
    if (keys.size() * 2 > key_table.size()) {
      // Grow to keep probes short: every key again, in a table twice the size.
      key_table.assign(key_table.size() * 2, kNoKey);
      mask = key_table.size() - 1;
      for (uint32_t j = 0; j <= k; ++j) {
        size_t s = key_hash[j] & mask;
        while (key_table[s] != kNoKey) s = (s + 1) & mask;
        key_table[s] = j;
      }
    }
    return k;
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

  // `cells`: the row's value per mapped variable position.
  uint64_t resolve_joint(const Cell* cells, const JointInfo& j) const {
    if (j.first < 0) return kNoCell;
    Cell a = cells[j.first], b = cells[j.second];
    if (a.is_absent() || b.is_absent()) return kNoCell;
    auto x = joint_axis(j.first, a);
    if (!x) return kNoCell;
    auto y = joint_axis(j.second, b);
    if (!y) return kNoCell;
    return (static_cast<uint64_t>(*x) << 32) | *y;
  }

  // `cells` as for resolve_joint; `payload` is scratch space.
  void append_payload_line(std::string& out, const Cell* cells, uint64_t record_id, std::string& payload) const {
    payload.assign(1, '{');
    bool first = true;
    for (uint32_t v : rows.variables_by_name()) {
      Cell c = cells[v];
      if (c.is_absent()) continue;
      if (!first) payload.push_back(',');
      first = false;
      payload += payload_names[v];
      append_cell_json(payload, c);
    }
    payload.push_back('}');
    storage::RawLog::append_line(out, record_id, payload);
  }

  // Joint cells of one batch are counted densely: first axis size x
  // second axis size.
  struct JointDelta {
    uint32_t joint;
    uint32_t key;
    std::vector<uint64_t> cells;
  };
  // What one call to count works on, filled step by step; rows are
  // numbered from `begin`.
  struct Pass {
    size_t begin = 0;
    size_t n = 0;
    std::vector<int64_t> key_of;   // interned key, or < 0 for a skipped row
    std::vector<uint64_t> rank;    // among counted rows, in input order
    std::vector<uint32_t> codes;   // n x variables
    std::vector<uint64_t> cells;   // n x joints
    std::vector<JointDelta> joint_deltas;
  };

  // Slots number batches in 32 bits: after this many batches the
  // distributions met so far are finalised and the slots start again.
  uint64_t restart_batches = std::numeric_limits<uint32_t>::max() - 1;
  uint64_t open_slots = 0;  // slots met since the last restart
  bool batch_touched = false;  // the open batch counted into some slot
  std::vector<uint64_t> batch_time;  // per batch: when it was counted
  std::vector<int32_t> joint_slot_of;  // key * J + j -> joint delta slot of this batch, -1 none

  BatchResult count(storage::Database& db, size_t begin, size_t end);
  void resolve_keys(Pass& pass, BatchResult& result);
  void resolve_chunk(Pass& pass, size_t chunk, std::string* lines, uint64_t first_record_id) const;
  static void append_raw_log(storage::Database& db, storage::RawLog& log, std::vector<std::string>& lines,
                             uint64_t processed);
  // Counting a batch: prepare_counting(), count_rows() over its rows in
  // order (in ranges), end_counting().
  void prepare_counting();
  void count_rows(storage::Database& db, Pass& pass, BatchResult& result, size_t lo, size_t hi);
  void end_counting(const Pass& pass);
  Slot& open_slot(storage::Database& db, uint32_t key, uint32_t v);
  void end_batch() {
    batch_time.push_back(core::unix_now());
    batch_touched = false;
  }
  void finish(storage::Database& db);
  void increment_joints(storage::Database& db, const Pass& pass);
};

// Rows are resolved in chunks by the worker pool while this thread counts
// the chunks already resolved, in input order: every chunk is claimed by
// exactly one thread, and this thread resolves a chunk itself when no
// worker has claimed it yet (so counting never waits for a worker that
// does not run), and resolves later chunks while it waits for one.
BatchResult BatchUpdater::Impl::count(storage::Database& db, size_t begin, size_t end) {
  BatchResult result;
  if (end <= begin) return result;
  // A restart comes between batches, never inside one that counted.
  if (!batch_touched && batch_time.size() >= restart_batches) finish(db);
  Pass pass;
  pass.begin = begin;
  pass.n = end - begin;
  resolve_keys(pass, result);

  const bool log_rows = db.raw_log_enabled() && result.processed > 0;
  if (log_rows) db.require_writable();
  storage::RawLog* log = log_rows ? db.raw_log() : nullptr;
  const uint64_t first_record_id = db.meta().next_raw_record_id;
  const size_t n = pass.n;
  pass.codes.assign(n * schema.variables.size(), kNone);
  pass.cells.assign(n * joints.size(), kNoCell);
  const size_t chunks = (n + kChunkRows - 1) / kChunkRows;
  std::vector<std::string> lines(log ? chunks : 0);

  enum : int { kFree = 0, kClaimed = 1, kResolved = 2 };
  std::unique_ptr<std::atomic<int>[]> state(new std::atomic<int>[chunks]);
  for (size_t c = 0; c < chunks; ++c) state[c].store(kFree, std::memory_order_relaxed);
  std::atomic<bool> failed{false};
  std::mutex error_mutex;
  std::exception_ptr error;
  auto claim = [&](size_t c) {
    int expected = kFree;
    if (!state[c].compare_exchange_strong(expected, kClaimed, std::memory_order_acq_rel)) return false;
    try {
      resolve_chunk(pass, c, log ? &lines[c] : nullptr, first_record_id);
    } catch (...) {
      std::lock_guard<std::mutex> lock(error_mutex);
      if (!error) error = std::current_exception();
      failed.store(true);
    }
    state[c].store(kResolved, std::memory_order_release);
    return true;
  };
  tbb::task_group helpers;
  const size_t helper_count =
      std::min(chunks > 0 ? chunks - 1 : 0, static_cast<size_t>(std::max(tbb::this_task_arena::max_concurrency() - 1, 0)));
  for (size_t h = 0; h < helper_count; ++h) {
    helpers.run([&] {
      for (size_t c = 1; c < chunks && !failed.load(); ++c) claim(c);
    });
  }
  try {
    prepare_counting();
    for (size_t c = 0; c < chunks && !failed.load(); ++c) {
      if (!claim(c)) {
        // A worker resolves this chunk: resolve a later one meanwhile.
        while (state[c].load(std::memory_order_acquire) != kResolved) {
          bool helped = false;
          for (size_t k = c + 1; k < chunks && !helped; ++k) helped = claim(k);
          if (!helped) std::this_thread::yield();
        }
      }
      if (failed.load()) break;
      count_rows(db, pass, result, c * kChunkRows, std::min(n, (c + 1) * kChunkRows));
    }
  } catch (...) {
    failed.store(true);
    helpers.wait();
    throw;
  }
  helpers.wait();
  if (error) std::rethrow_exception(error);
  end_counting(pass);
  if (log) append_raw_log(db, *log, lines, result.processed);
  increment_joints(db, pass);
  return result;
}

// Keys are interned on this thread: distinct raw values are few, so each is
// bucketed once, and a row's key is one hash lookup.
void BatchUpdater::Impl::resolve_keys(Pass& pass, BatchResult& result) {
  pass.key_of.resize(pass.n);
  pass.rank.resize(pass.n);
  std::vector<uint32_t> ids;
  for (size_t r = 0; r < pass.n; ++r) {
    pass.key_of[r] = resolve_key(pass.begin + r, ids);
    pass.rank[r] = result.processed;
    if (pass.key_of[r] >= 0) ++result.processed;
  }
  result.skipped = pass.n - result.processed;
  result.clipped.assign(schema.variables.size(), 0);
}

// Resolves the rows of one chunk: codes, joint cells and, with `lines`,
// their raw-log lines. Writes only the chunk's own slots.
void BatchUpdater::Impl::resolve_chunk(Pass& pass, size_t chunk, std::string* lines, uint64_t first_record_id) const {
  const size_t V = schema.variables.size();
  const size_t J = joints.size();
  const size_t lo = chunk * kChunkRows, hi = std::min(pass.n, lo + kChunkRows);
  // Each value is read once (mapping checks it for a missing text) and
  // serves the counts, the joints and the raw log.
  const size_t mapped_variables = rows.variable_names().size();
  const size_t read = lines || J > 0 ? mapped_variables : V;
  std::vector<Cell> cells(mapped_variables);
  std::string payload;
  for (size_t r = lo; r < hi; ++r) {
    if (pass.key_of[r] < 0) continue;
    const size_t i = pass.begin + r;
    for (size_t v = 0; v < read; ++v) cells[v] = rows.variable(i, v);
    for (size_t v = 0; v < V; ++v) pass.codes[r * V + v] = resolve_single(v, cells[v]);
    for (size_t j = 0; j < J; ++j) pass.cells[r * J + j] = resolve_joint(cells.data(), joints[j]);
    if (lines) append_payload_line(*lines, cells.data(), first_record_id + pass.rank[r], payload);
  }
}

// Takes one record id per counted row and appends the chunks' lines in
// order, each chunk as it is (joining them first would copy every byte once
// more).
void BatchUpdater::Impl::append_raw_log(storage::Database& db, storage::RawLog& log,
                                        std::vector<std::string>& lines, uint64_t processed) {
  for (uint64_t k = 0; k < processed; ++k) db.take_raw_record_id();
  for (auto& l : lines) {
    log.append_lines(l);
    std::string().swap(l);
  }
}

// The slot of (key, variable), opened on the first row of the call (or
// since the last restart) that counts into it. A distribution new to the
// database is created here, so distributions are created in the order
// their first rows arrive; an existing one gives its undo copy first.
Slot& BatchUpdater::Impl::open_slot(storage::Database& db, uint32_t key, uint32_t v) {
  KeyInfo& info = keys[key];
  const uint64_t cells = axis_size(static_cast<int>(v));
  if (cells > storage::kMaxCountCells) throw storage::too_many_bins(schema.variables[v].name, cells);
  db.require_writable();
  const size_t position = db.ensure_distribution_position(schema.variables[v].name, info.key);
  core::DistributionRepr& repr = db.repr_for_counting(position);
  // Whichever repr kind the stored table has, rows count only into the
  // kind of the variable (as additions of the other kind change nothing).
  const bool matches = vars[v].continuous ? repr.histogram() != nullptr : repr.categorical() != nullptr;
  if (!matches) throw EngineError(ErrorCode::Corruption, "distribution of '" + schema.variables[v].name +
                                                             "' does not have its variable's kind");
  // The key's later distributions share the database's copy of it.
  const core::SharedKey& stored = db.distribution_at(position).dimension_key;
  if (!info.key.shares(stored)) info.key = stored;
  if (!info.slots) info.slots = std::make_unique<Slot[]>(schema.variables.size());
  Slot& slot = info.slots[v];
  slot.repr = &repr;
  slot.position = static_cast<uint32_t>(position);
  ++open_slots;
  return slot;
}

// Finalises every distribution met since the last restart: entropies on
// the worker pool (they only read the counts), the rest on this thread. A
// distribution ends as if it had been finalised after every batch that
// counted into it: the same counts, entropy from the same final counts,
// one version per batch, the time of its last batch. Then every slot is
// closed and batches are numbered from zero again.
void BatchUpdater::Impl::finish(storage::Database& db) {
  if (open_slots > 0) {
    const size_t V = schema.variables.size();
    std::vector<double> entropies(keys.size() * V);
    tbb::parallel_for(tbb::blocked_range<size_t>(0, keys.size(), 256), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t k = r.begin(); k < r.end(); ++k) {
        if (!keys[k].slots) continue;
        for (size_t v = 0; v < V; ++v) {
          const Slot& slot = keys[k].slots[v];
          if (slot.repr) entropies[k * V + v] = core::stored_entropy(*slot.repr);
        }
      }
    });
    for (size_t k = 0; k < keys.size(); ++k) {
      if (!keys[k].slots) continue;
      for (size_t v = 0; v < V; ++v) {
        const Slot& slot = keys[k].slots[v];
        if (!slot.repr) continue;
        db.finalize_batches_at(slot.position, batch_time[slot.last_batch], slot.batches, entropies[k * V + v]);
      }
      keys[k].slots.reset();
    }
    open_slots = 0;
  }
  batch_time.clear();
}

void BatchUpdater::Impl::prepare_counting() {
  const size_t J = joints.size();
  if (joint_slot_of.size() < keys.size() * J) joint_slot_of.resize(keys.size() * J, -1);
}

void BatchUpdater::Impl::end_counting(const Pass& pass) {
  for (const auto& jd : pass.joint_deltas) joint_slot_of[jd.key * joints.size() + jd.joint] = -1;
}

// Counts rows [lo, hi) of the pass, in input order, into the distributions
// of their slots, and their joint cells into one dense delta per (joint,
// key) of the batch.
void BatchUpdater::Impl::count_rows(storage::Database& db, Pass& pass, BatchResult& result, size_t lo, size_t hi) {
  const size_t V = schema.variables.size();
  const size_t J = joints.size();
  const auto batch = static_cast<uint32_t>(batch_time.size());
  auto& joint_deltas = pass.joint_deltas;
  // Rows of many keys touch memory far apart: a row's slots are fetched
  // a few rows ahead, then its tables, then its cells.
  constexpr size_t kSlotsAhead = 8, kTablesAhead = 4, kCellsAhead = 2;
  auto slots_of_row = [&](size_t r) -> const Slot* {
    return r < hi && pass.key_of[r] >= 0 ? keys[static_cast<size_t>(pass.key_of[r])].slots.get() : nullptr;
  };
  for (size_t r = lo; r < hi; ++r) {
    if (const Slot* ahead = slots_of_row(r + kSlotsAhead)) {
      __builtin_prefetch(ahead);
      __builtin_prefetch(ahead + V - 1);
    }
    if (const Slot* ahead = slots_of_row(r + kTablesAhead)) {
      for (size_t v = 0; v < V; ++v) {
        if (ahead[v].repr) __builtin_prefetch(ahead[v].repr);
      }
    }
    if (const Slot* ahead = slots_of_row(r + kCellsAhead)) {
      const uint32_t* codes = &pass.codes[(r + kCellsAhead) * V];
      for (size_t v = 0; v < V; ++v) {
        const uint32_t code = codes[v] & ~kClipped;
        if (!ahead[v].repr || code < kIndexBase) continue;
        const auto& counts = ahead[v].repr->counts();
        if (code - kIndexBase < counts.size()) __builtin_prefetch(counts.data() + (code - kIndexBase));
      }
    }
    if (pass.key_of[r] < 0) continue;
    const uint32_t key = static_cast<uint32_t>(pass.key_of[r]);
    for (size_t v = 0; v < V; ++v) {
      uint32_t code = pass.codes[r * V + v];
      if (code == kNone) continue;
      if (code & kClipped) {
        ++result.clipped[v];
        code &= ~kClipped;
      }
      Slot* slot = keys[key].slots ? &keys[key].slots[v] : nullptr;
      if (!slot || !slot->repr) {
        slot = &open_slot(db, key, static_cast<uint32_t>(v));
        slot->last_batch = batch;
        slot->batches = 1;
        ++result.distributions_updated;
      } else if (slot->last_batch != batch) {
        slot->last_batch = batch;
        ++slot->batches;
        ++result.distributions_updated;
      }
      batch_touched = true;
      core::DistributionRepr& repr = *slot->repr;
      if (vars[v].continuous) {
        auto& h = *repr.histogram();
        const uint32_t bin = code - kIndexBase;
        if (bin < h.bin_counts.size()) {
          bump(h.bin_counts[bin]);
          bump(h.total_count);
        }
      } else {
        auto& c = *repr.categorical();
        if (code == kUnknown) {
          bump(c.unknown_count);
          bump(c.total_count);
        } else if (code - kIndexBase < c.counts.size()) {
          bump(c.counts[code - kIndexBase]);
          bump(c.total_count);
        }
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
  BatchResult result = count(db, begin, end);
  if (end > begin) end_batch();
  return result;
}

BatchResult BatchUpdater::count(storage::Database& db, size_t begin, size_t end) {
  return impl_->count(db, begin, std::min(end, impl_->rows.size()));
}

void BatchUpdater::end_batch() { impl_->end_batch(); }

void BatchUpdater::finish(storage::Database& db) { impl_->finish(db); }

void BatchUpdater::set_restart_batches(uint64_t batches) {
  impl_->restart_batches = std::clamp<uint64_t>(batches, 1, std::numeric_limits<uint32_t>::max() - 1);
}

BatchResult apply_batch(storage::Database& db, const core::Schema& schema, const MappedRows& rows) {
  BatchUpdater updater(schema, rows);
  BatchResult result = updater.apply(db, 0, rows.size());
  updater.finish(db);
  return result;
}

}  // namespace murv::ingest
