// Reading a generation on demand: chunks of distributions and joints, the
// key table and each variable's part of the index are decoded on first use
// and checked against each other; and the images a flush writes, which
// copy the stored bytes of everything unchanged.
#include <tbb/parallel_for.h>

#include <algorithm>

#include "engine/core/error.h"
#include "engine/storage/binary_codec.h"
#include "engine/storage/database.h"
#include "engine/storage/record_codec.h"

namespace murv::storage {

namespace {

// Runs `decode` on the chunk's bytes; any failure is Corruption naming the
// file, like the same damage found by a whole-file read.
template <class F>
void decode_items(const StoredFile& file, const std::string& raw, F&& decode) {
  try {
    with_context("deserialize " + file.path().string(), [&] {
      Decoder d(raw);
      decode(d);
      // A chunk must be consumed exactly; leftover bytes mean its count or its encoding is off.
      if (d.remaining() != 0) throw EngineError(ErrorCode::Corruption, "chunk holds bytes after its items");
    });
  } catch (const EngineError& e) {
    // Corruption passes through as it is; any other decode failure is rethrown as Corruption by
    // as_corruption, so a damaged chunk always reports as damage.
    if (e.code() == ErrorCode::Corruption) throw;
    throw as_corruption(e);
  }
}

template <class T>
void check_ids(const std::vector<T>& items, const ChunkEntry& entry, const StoredFile& file) {
  // Items must be non-empty, strictly ascending by id, and start and end at the ids the chunk
  // table records.
  bool ok = !items.empty() && items.front().id == entry.first_id && items.back().id == entry.last_id;
  for (size_t i = 1; ok && i < items.size(); ++i) ok = items[i - 1].id < items[i].id;
  if (!ok) {
    throw EngineError(ErrorCode::Corruption,
                      "corrupt data file " + file.path().string() + ": chunk ids disagree with its table entry");
  }
}

// The records of a stored chunk, decoded, their ids checked against its
// table entry.
template <class T>
std::vector<T> read_records(const typename ChunkList<T>::Chunk& c) {
  const StoredFile& file = *c.file;
  const std::string raw = file.read_chunk(c.entry);
  std::vector<T> items;
  decode_items(file, raw, [&](Decoder& d) {
    items.reserve(c.count);
    for (size_t i = 0; i < c.count; ++i) decode(d, items.emplace_back());
  });
  check_ids(items, c.entry, file);
  return items;
}

}  // namespace

void Database::corrupt_index(const std::string& why) const {
  // When no index file is open, the message names the database path.
  const std::string file = index_file_ ? index_file_->path().string() : path_.string();
  throw EngineError(ErrorCode::Corruption, "corrupt data file " + file + ": " + why);
}

void Database::decode_chunk(size_t chunk) const {
  auto& c = dists_.chunks()[chunk];
  // Decoding happens once per chunk; later calls return at once.
  if (c.decoded) return;
  std::vector<core::DistributionObject> items = read_records<core::DistributionObject>(c);
  // Each distribution shares the key table's copy of its key. Whether the
  // index lists it where it is, with that key, is checked against every
  // variable part read so far (below) and against each part read later
  // (load_lookup): a position that the index lists under another variable
  // or key is found whichever is read first.
  load_keys();
  // load_keys must run first so that keys_.find can swap each decoded key for the table's shared
  // copy.
  for (core::DistributionObject& d : items) {
    d.variable = shared_name(d.variable);
    // A key missing from the table keeps its own decoded copy; check_lookup_chunk then falls back
    // to comparing by value.
    if (std::optional<uint32_t> kid = keys_.find(d.dimension_key)) d.dimension_key = keys_.at(*kid);
    // shared_categories hands out one list per variable, and only when it matches the schema.
    if (auto* cat = d.repr.categorical()) cat->categories = shared_categories(d.variable, cat->categories);
  }
  dists_.adopt(chunk, std::move(items));
  try {
    for (const auto& [name, lookup] : lookups_) {
      if (lookup.loaded) check_lookup_chunk(name, lookup, chunk);
    }
  } catch (...) {
    c.items.clear();
    c.decoded = false;
    throw;
  }
}

void Database::check_lookup_chunk(const std::string& variable, const VariableLookup& lookup, size_t chunk) const {
  // Every chunk before this one is full, so chunk 2 with per_chunk 1000 and count 500 covers
  // positions [2000, 2500).
  const size_t begin = chunk * dists_.per_chunk();
  const size_t end = begin + dists_.chunks()[chunk].count;
  // Positions are strictly ascending (load_lookup rejects anything else), so a binary search finds
  // the first one in this chunk.
  auto it = std::lower_bound(lookup.positions.begin(), lookup.positions.end(), begin);
  for (; it != lookup.positions.end() && *it < end; ++it) {
    const core::DistributionObject& d = dists_.item(*it);
    // key_ids runs parallel to positions, so the same offset gives the key the index lists for
    // this position.
    const core::SharedKey& key = keys_.at(lookup.key_ids[it - lookup.positions.begin()]);
    // A match is either the table's shared copy itself or an equal key kept after a failed find.
    if (d.variable != variable || !(d.dimension_key.shares(key) || d.dimension_key == key)) {
      corrupt_index("distribution " + std::to_string(d.id) + " disagrees with the index");
    }
  }
}

void Database::decode_joint_chunk(size_t chunk) const {
  if (joints_.chunks()[chunk].decoded) return;
  // Joint chunks are only decoded and their ids checked; no index refers to them.
  joints_.adopt(chunk, read_records<core::JointDistributionObject>(joints_.chunks()[chunk]));
}

core::DistributionObject& Database::mutable_at(size_t position) {
  const size_t chunk = dists_.chunk_index(position);
  decode_chunk(chunk);
  // A chunk no longer clean is encoded afresh by the next encode_distributions_image instead of
  // having its stored bytes copied.
  dists_.chunks()[chunk].clean = false;
  return dists_.item(position);
}

core::JointDistributionObject& Database::mutable_joint(size_t position) {
  const size_t chunk = joints_.chunk_index(position);
  decode_joint_chunk(chunk);
  // As in mutable_at: marking the chunk dirty forces it to be re-encoded at the next flush.
  joints_.chunks()[chunk].clean = false;
  return joints_.item(position);
}

void Database::load_all_joints() const {
  if (joints_loaded_) return;
  for (size_t c = 0; c < joints_.chunks().size(); ++c) decode_joint_chunk(c);
  // joint_position_ is rebuilt from every decoded joint; joints_loaded_ is set only once that has
  // succeeded, so a throw leaves loading to be retried.
  joint_position_.clear();
  for (size_t i = 0; i < joints_.size(); ++i) {
    const auto& j = joints_.item(i);
    joint_position_.emplace(joint_lookup_key(j.variables.first, j.variables.second, j.dimension_key), i);
  }
  joints_loaded_ = true;
}

void Database::load_keys() const {
  if (keys_loaded_) return;
  // keys_part_ is the stored keys chunk of the current index file.
  const std::string raw = index_file_->read_chunk(*keys_part_);
  KeyTable table;
  decode_items(*index_file_, raw, [&](Decoder& d) {
    const size_t n = d.count(8);
    if (n != keys_part_->items) throw EngineError(ErrorCode::Corruption, "key table holds another count than its entry");
    table.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      core::DimensionKey key;
      decode(d, key);
      // Rejected because intern would return the earlier id without appending, which would shift
      // every later key off the id the index stores for it.
      if (table.find(key)) throw EngineError(ErrorCode::Corruption, "key table lists a key twice");
      table.intern(core::SharedKey(std::move(key)));
    }
  });
  // The table is built aside and moved in only after the whole part has decoded, so a failure
  // leaves keys_ as it was and unloaded.
  keys_ = std::move(table);
  keys_loaded_ = true;
}

const Database::VariableLookup& Database::lookup_for(std::string_view variable) const {
  auto it = lookups_.find(std::string(variable));
  if (it == lookups_.end()) {
    // A name without distributions (any text a caller asks about) gets no
    // entry of its own.
    static const VariableLookup kNone = [] {
      VariableLookup none;
      none.loaded = true;
      return none;
    }();
    return kNone;
  }
  // A variable's part of the index is read and checked on first use.
  if (!it->second.loaded) load_lookup(it->first, it->second);
  return it->second;
}

void Database::load_lookup(const std::string& variable, VariableLookup& lookup) const {
  load_keys();
  VariableLookup loaded;
  loaded.part = lookup.part;
  const std::string raw = index_file_->read_chunk(*lookup.part);
  decode_items(*index_file_, raw, [&](Decoder& d) {
    // A part holds the variable's name, a count, then one (position, key id) pair per entry.
    if (d.text() != variable) throw EngineError(ErrorCode::Corruption, "index part names another variable");
    const size_t n = d.count(8);
    if (n != lookup.part->items) throw EngineError(ErrorCode::Corruption, "index part holds another count than its entry");
    loaded.positions.reserve(n);
    loaded.key_ids.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      const uint32_t position = d.u32();
      const uint32_t key = d.u32();
      // Positions must be below the distribution count and strictly ascending, and key ids must
      // fall inside the key table.
      if (position >= dists_.size() || (i > 0 && position <= loaded.positions.back()) || key >= keys_.size()) {
        throw EngineError(ErrorCode::Corruption, "index part lists a position or key that does not exist");
      }
      // first_by_key keeps each key's first entry; a second entry for the same key only sets
      // repeated_keys.
      if (!loaded.first_by_key.insert(key, static_cast<uint32_t>(i))) loaded.repeated_keys = true;
      loaded.positions.push_back(position);
      loaded.key_ids.push_back(key);
    }
  });
  loaded.loaded = true;
  // Positions in chunks already decoded must hold what the part says.
  for (size_t c = 0; c < dists_.chunks().size(); ++c) {
    if (dists_.chunks()[c].decoded) check_lookup_chunk(variable, loaded, c);
  }
  // lookup is replaced only after every check has passed, so a throw leaves it unloaded with its
  // stored part.
  lookup = std::move(loaded);
}

void Database::add_to_lookup(const std::string& variable, size_t position, uint32_t key_id) {
  auto it = lookups_.find(variable);
  if (it == lookups_.end()) {
    // A variable new to this database has no stored part, so it starts empty and already loaded.
    it = lookups_.emplace(variable, VariableLookup{}).first;
    it->second.loaded = true;
  }
  VariableLookup& lookup = it->second;
  // An unloaded lookup must be read before appending; otherwise the next flush would write only
  // the new entries and lose the stored ones.
  if (!lookup.loaded) load_lookup(it->first, lookup);
  const uint32_t index = static_cast<uint32_t>(lookup.positions.size());
  // Positions must stay ascending for the binary search in check_lookup_chunk.
  lookup.positions.push_back(static_cast<uint32_t>(position));
  lookup.key_ids.push_back(key_id);
  if (!lookup.first_by_key.insert(key_id, index)) lookup.repeated_keys = true;
  // changed makes encode_index_image encode this part instead of copying its stored bytes.
  lookup.changed = true;
}

core::SharedName Database::shared_name(const std::string& variable) const {
  auto it = names_.find(variable);
  // One shared copy per variable name, created on first request and handed to every distribution
  // of that variable.
  if (it == names_.end()) it = names_.emplace(variable, core::SharedName(variable)).first;
  return it->second;
}

core::CategoryList Database::shared_categories(const std::string& variable, const core::CategoryList& names) const {
  auto it = categories_.find(variable);
  // The cached list is returned when it is the same object or equal to the one asked about.
  if (it != categories_.end() && (it->second.shares(names) || it->second == names)) return it->second;
  const core::VariableDefinition* def = variable_named(variable);
  const auto* cat = def ? def->var_type.categorical() : nullptr;
  // A list is cached only when it equals the schema's categories; any other list is returned as it
  // is and not shared.
  if (cat != nullptr && cat->categories == names.get()) categories_[variable] = names;
  return names;
}

ChunkedImage Database::encode_distributions_image(std::vector<ImageChunk>& chunks) const {
  chunks.clear();
  // Changed chunks are encoded and compressed on the worker pool, each
  // dropping its encoding at once: the flush of a large database holds its
  // compressed chunks, never the whole uncompressed file.
  auto add = [&](const auto& list, uint64_t kind) {
    const auto& all = list.chunks();
    const size_t first = chunks.size();
    for (const auto& c : all) {
      ImageChunk out;
      out.kind = kind;
      out.items = c.count;
      // A clean chunk that has a file refers to its stored bytes, which build_chunked_image copies
      // as they are.
      if (c.clean && c.file) {
        out.first_id = c.entry.first_id;
        out.last_id = c.entry.last_id;
        out.from = c.file.get();
        out.stored = c.entry;
      } else {
        out.first_id = c.items.front().id;
        out.last_id = c.items.back().id;
      }
      // Every slot is appended before the parallel pass starts, so the vector does not move while
      // workers write into it.
      chunks.push_back(std::move(out));
    }
    tbb::parallel_for(size_t{0}, all.size(), [&](size_t i) {
      ImageChunk& out = chunks[first + i];
      // Each worker touches only its own slot, and only for chunks that need encoding.
      if (out.from != nullptr) return;
      Encoder e;
      for (const auto& item : all[i].items) encode(e, item);
      compress_chunk(out, e.take());
    });
  };
  // Distributions come before joints; adopt_written pairs the written entries with chunks in this
  // same order.
  add(dists_, kChunkDistributions);
  add(joints_, kChunkJoints);
  return build_chunked_image(chunks);
}

ChunkedImage Database::encode_index_image(std::vector<ImageChunk>& chunks) const {
  chunks.clear();
  ImageChunk keys;
  keys.kind = kChunkKeys;
  // The keys chunk is copied from the stored index unless keys changed or no stored part exists.
  if (!keys_changed_ && keys_part_) {
    keys.items = keys_part_->items;
    keys.from = index_file_.get();
    keys.stored = *keys_part_;
  } else {
    load_keys();
    Encoder e;
    e.count(keys_.size());
    for (size_t i = 0; i < keys_.size(); ++i) encode(e, keys_.at(static_cast<uint32_t>(i)).get());
    keys.items = keys_.size();
    keys.raw = e.take();
  }
  chunks.push_back(std::move(keys));
  const auto& variables = meta_.schema.variables;
  for (size_t v = 0; v < variables.size(); ++v) {
    auto it = lookups_.find(variables[v].name);
    if (it == lookups_.end()) continue;
    const VariableLookup& lookup = it->second;
    ImageChunk part;
    part.kind = kChunkVariableIndex;
    // The variable's position in the schema identifies the part; adopt_written maps it back
    // through schema.variables.
    part.first_id = v;
    // An unloaded lookup, or a loaded one unchanged since it was stored, copies its stored part;
    // an unloaded lookup with no stored part is left out.
    if (!lookup.loaded || (!lookup.changed && lookup.part)) {
      if (!lookup.part) continue;
      part.items = lookup.part->items;
      part.from = index_file_.get();
      part.stored = *lookup.part;
    } else {
      // A variable with no positions gets no part.
      if (lookup.positions.empty()) continue;
      Encoder e;
      // Mirrors the layout load_lookup reads: name, count, then a (position, key id) pair per
      // entry.
      e.text(variables[v].name);
      e.count(lookup.positions.size());
      for (size_t i = 0; i < lookup.positions.size(); ++i) {
        e.u32(static_cast<uint32_t>(lookup.positions[i]));
        e.u32(lookup.key_ids[i]);
      }
      part.items = lookup.positions.size();
      part.raw = e.take();
    }
    chunks.push_back(std::move(part));
  }
  return build_chunked_image(chunks);
}

void Database::adopt_written(const std::shared_ptr<const StoredFile>& distributions,
                             const std::shared_ptr<const StoredFile>& index) {
  const auto& entries = distributions->entries();
  size_t e = 0;
  // Entries are taken in order, every distribution chunk and then every joint chunk, matching the
  // order encode_distributions_image built them.
  auto adopt = [&](auto& list) {
    for (auto& c : list.chunks()) {
      c.file = distributions;
      c.entry = entries.at(e++);
      c.clean = true;
    }
  };
  adopt(dists_);
  adopt(joints_);
  index_file_ = index;
  keys_part_.reset();
  // Every part is cleared first, so a variable whose part was left out of this index ends with no
  // part.
  for (auto& [name, lookup] : lookups_) {
    lookup.part.reset();
    lookup.changed = false;
  }
  // The new index gives the keys part and each variable's part; loaded lookups keep their
  // positions and are now unchanged.
  for (const ChunkEntry& entry : index->entries()) {
    if (entry.kind == kChunkKeys) {
      keys_part_ = entry;
    } else if (entry.kind == kChunkVariableIndex) {
      lookups_[meta_.schema.variables.at(static_cast<size_t>(entry.first_id)).name].part = entry;
    }
  }
  keys_changed_ = false;
}

}  // namespace murv::storage
