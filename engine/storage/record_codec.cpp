/*
 * Implements the field-by-field binary encoding of schema, distribution, joint, meta, index and
 * snapshot records on top of Encoder and Decoder. Each encode writes its fields in a fixed order,
 * and the matching decode reads them back in the same order, so the two must always change
 * together. Variants are written as a tag followed by the fields of that alternative; lists and
 * maps are written as a count followed by their elements. When decoding, each count is passed to
 * Decoder::count together with a minimum element size taken from the constants below.
 */
#include "engine/storage/record_codec.h"

namespace murv::storage {

namespace {

using core::DistributionRepr;
using core::JointRepr;
using core::VariableType;

// Smallest encoded size of each element kind, used to reject counts that
// cannot fit in the remaining bytes before reserving memory for them.
constexpr size_t kMinText = 8;
constexpr size_t kMinU64 = 8;
// Two texts back to back, 16 bytes at least, which bounds joint pairs and dimension-key entries.
// Worked example from the constants: a distribution object is at least 8+8+8+36+32+16 = 108 bytes.
constexpr size_t kMinTextPair = 2 * kMinText;
// name, tag, Continuous(bins, absent range)
constexpr size_t kMinVariableDefinition = kMinText + 4 + 4 + 1;
// name, source_column, absent granularity
constexpr size_t kMinDimensionDefinition = 2 * kMinText + 1;
// tag, Histogram(min, max, empty bin_counts, total) or
// Categorical(empty categories, empty counts, unknown, total)
constexpr size_t kMinDistributionRepr = 4 + 32;
// id, variable, empty key, repr, sample_count, entropy, last_updated,
// version, two reserved words
constexpr size_t kMinDistributionObject = 8 + kMinText + 8 + kMinDistributionRepr + 4 * 8 + 16;
// tag, ConditionalHistograms(empty lists, total)
constexpr size_t kMinJointRepr = 4 + 3 * 8;
// id, variables, empty key, repr, sample_count, last_updated, version
constexpr size_t kMinJointObject = 8 + kMinTextPair + 8 + kMinJointRepr + 3 * 8;
// version, timestamp, distribution
constexpr size_t kMinSnapshotEntry = 16 + kMinDistributionObject;
// key, empty list
constexpr size_t kMinSnapshotMapEntry = kMinText + 8;

// Writes the count followed by each value.
void encode_u64s(Encoder& e, const std::vector<uint64_t>& v) {
  e.count(v.size());
  for (uint64_t x : v) e.u64(x);
}

// The count is bounded with 8 bytes per element; out is cleared first, so anything it held before
// is dropped.
void decode_u64s(Decoder& d, std::vector<uint64_t>& out) {
  size_t n = d.count(kMinU64);
  out.clear();
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(d.u64());
}

void encode_texts(Encoder& e, const std::vector<std::string>& v) {
  e.count(v.size());
  for (const auto& s : v) e.text(s);
}

void decode_texts(Decoder& d, std::vector<std::string>& out) {
  size_t n = d.count(kMinText);
  out.clear();
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(d.text());
}

// Each row carries its own count, so nested lists of any width round-trip.
void encode_rows(Encoder& e, const std::vector<std::vector<uint64_t>>& rows) {
  e.count(rows.size());
  for (const auto& row : rows) encode_u64s(e, row);
}

// An empty row still takes its 8-byte count, which is why the outer count is bounded with kMinU64.
void decode_rows(Decoder& d, std::vector<std::vector<uint64_t>>& out) {
  size_t n = d.count(kMinU64);
  out.clear();
  out.resize(n);
  for (auto& row : out) decode_u64s(d, row);
}

// Each element goes through the encode overload for T declared in the header.
template <class T>
void encode_list(Encoder& e, const std::vector<T>& v) {
  e.count(v.size());
  for (const auto& x : v) encode(e, x);
}

// Resizes to n default-constructed elements and decodes each in place; the caller supplies the
// minimum element size.
template <class T>
void decode_list(Decoder& d, size_t min_element_size, std::vector<T>& out) {
  size_t n = d.count(min_element_size);
  out.clear();
  out.resize(n);
  for (auto& x : out) decode(d, x);
}

}  // namespace

// ---- schema ----

void encode(Encoder& e, const core::Schema& v) {
  // Variables, then dimensions, then joints written as a count followed by pairs of names.
  encode_list(e, v.variables);
  encode_list(e, v.dimensions);
  e.count(v.joints.size());
  for (const auto& [a, b] : v.joints) {
    e.text(a);
    e.text(b);
  }
}

void decode(Decoder& d, core::Schema& out) {
  decode_list(d, kMinVariableDefinition, out.variables);
  decode_list(d, kMinDimensionDefinition, out.dimensions);
  size_t n = d.count(kMinTextPair);
  out.joints.clear();
  out.joints.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // The first name is read into a local because the evaluation order of the two d.text() calls
    // as emplace_back arguments is unspecified.
    std::string a = d.text();
    out.joints.emplace_back(std::move(a), d.text());
  }
}

void encode(Encoder& e, const core::VariableDefinition& v) {
  e.text(v.name);
  encode(e, v.var_type);
}

void decode(Decoder& d, core::VariableDefinition& out) {
  out.name = d.text();
  decode(d, out.var_type);
}

void encode(Encoder& e, const core::VariableType& v) {
  // Tag 0 is Continuous: bins, then an option flag, then the range only when present. Tag 1 is
  // Categorical.
  if (const auto* c = v.continuous()) {
    e.tag(0);
    e.u32(c->bins);
    e.option(c->range.has_value());
    if (c->range) {
      e.f64(c->range->first);
      e.f64(c->range->second);
    }
  } else {
    const auto& k = *v.categorical();
    e.tag(1);
    encode_texts(e, k.categories);
    e.boolean(k.allow_unknown);
  }
}

void decode(Decoder& d, core::VariableType& out) {
  // Tag 0 decodes Continuous, and any other accepted tag decodes Categorical.
  if (d.tag("VariableType", 2) == 0) {
    VariableType::Continuous c;
    c.bins = d.u32();
    if (d.option()) {
      // min is read into a local so that it is read before max, whatever the argument evaluation
      // order.
      double min = d.f64();
      c.range = core::Range(min, d.f64());
    }
    out.value = std::move(c);
  } else {
    VariableType::Categorical c;
    decode_texts(d, c.categories);
    c.allow_unknown = d.boolean();
    out.value = std::move(c);
  }
}

// The granularity is written as an option flag followed by the text only when it is present.
void encode(Encoder& e, const core::DimensionDefinition& v) {
  e.text(v.name);
  e.text(v.source_column);
  e.option(v.granularity.has_value());
  if (v.granularity) e.text(*v.granularity);
}

void decode(Decoder& d, core::DimensionDefinition& out) {
  out.name = d.text();
  out.source_column = d.text();
  // The reset is explicit because decode overwrites out, which may already hold a granularity.
  if (d.option()) {
    out.granularity = d.text();
  } else {
    out.granularity.reset();
  }
}

// ---- distributions ----

void encode(Encoder& e, const core::DimensionKey& v) {
  // The key is written in the map's iteration order: a count, then name and value pairs.
  e.count(v.size());
  for (const auto& [name, value] : v) {
    e.text(name);
    e.text(value);
  }
}

void decode(Decoder& d, core::DimensionKey& out) {
  size_t n = d.count(kMinTextPair);
  out.clear();
  for (size_t i = 0; i < n; ++i) {
    // The name is read first for the same argument-order reason as the joint pairs above.
    std::string name = d.text();
    out.insert_or_assign(std::move(name), d.text());
  }
}

// A Histogram is tag 0 with min, max, bins and total; a Categorical is tag 1 with categories,
// counts, unknown and total.
void encode(Encoder& e, const core::DistributionRepr& v) {
  if (const auto* h = v.histogram()) {
    e.tag(0);
    e.f64(h->min);
    e.f64(h->max);
    encode_u64s(e, h->bin_counts);
    e.u64(h->total_count);
  } else {
    const auto& k = *v.categorical();
    e.tag(1);
    encode_texts(e, k.categories);
    encode_u64s(e, k.counts);
    e.u64(k.unknown_count);
    e.u64(k.total_count);
  }
}

void decode(Decoder& d, core::DistributionRepr& out) {
  if (d.tag("DistributionRepr", 2) == 0) {
    DistributionRepr::Histogram h;
    h.min = d.f64();
    h.max = d.f64();
    decode_u64s(d, h.bin_counts);
    h.total_count = d.u64();
    out.value = std::move(h);
  } else {
    DistributionRepr::Categorical c;
    std::vector<std::string> names;
    decode_texts(d, names);
    c.categories = std::move(names);
    decode_u64s(d, c.counts);
    c.unknown_count = d.u64();
    c.total_count = d.u64();
    out.value = std::move(c);
  }
}

// This field order is the file layout; decode must read it back in the same sequence.
void encode(Encoder& e, const core::DistributionObject& v) {
  e.u64(v.id);
  e.text(v.variable);
  encode(e, v.dimension_key);
  encode(e, v.repr);
  e.u64(v.sample_count);
  e.f64(v.entropy);
  e.u64(v.last_updated);
  e.u64(v.version);
  // Two reserved words, written as zero: earlier versions kept a range of
  // raw-record ids here that nothing ever set or read.
  e.u64(0);
  e.u64(0);
}

// The two reserved words are read and discarded, so a file holding nonzero values there still
// loads.
void decode(Decoder& d, core::DistributionObject& out) {
  out.id = d.u64();
  out.variable = d.text();
  core::DimensionKey key;
  decode(d, key);
  out.dimension_key = std::move(key);
  decode(d, out.repr);
  out.sample_count = d.u64();
  out.entropy = d.f64();
  out.last_updated = d.u64();
  out.version = d.u64();
  d.u64();  // reserved
  d.u64();
}

void encode(Encoder& e, const core::JointRepr& v) {
  // There are three alternatives, tagged 0, 1 and 2; anything other than the first two is taken as
  // ConditionalHistograms through std::get.
  if (const auto* g = std::get_if<JointRepr::HistogramGrid>(&v.value)) {
    e.tag(0);
    e.f64(g->x_min);
    e.f64(g->x_max);
    e.u32(g->x_bins);
    e.f64(g->y_min);
    e.f64(g->y_max);
    e.u32(g->y_bins);
    encode_rows(e, g->counts);
    e.u64(g->total_count);
  } else if (const auto* t = std::get_if<JointRepr::ContingencyTable>(&v.value)) {
    e.tag(1);
    encode_texts(e, t->x_categories);
    encode_texts(e, t->y_categories);
    encode_rows(e, t->counts);
    e.u64(t->total_count);
  } else {
    const auto& k = std::get<JointRepr::ConditionalHistograms>(v.value);
    e.tag(2);
    encode_texts(e, k.condition_categories);
    encode_list(e, k.histograms);
    e.u64(k.total_count);
  }
}

void decode(Decoder& d, core::JointRepr& out) {
  // Tag 2 and any other accepted value land in the default branch.
  switch (d.tag("JointRepr", 3)) {
    case 0: {
      JointRepr::HistogramGrid g;
      g.x_min = d.f64();
      g.x_max = d.f64();
      g.x_bins = d.u32();
      g.y_min = d.f64();
      g.y_max = d.f64();
      g.y_bins = d.u32();
      decode_rows(d, g.counts);
      g.total_count = d.u64();
      out.value = std::move(g);
      break;
    }
    case 1: {
      JointRepr::ContingencyTable t;
      decode_texts(d, t.x_categories);
      decode_texts(d, t.y_categories);
      decode_rows(d, t.counts);
      t.total_count = d.u64();
      out.value = std::move(t);
      break;
    }
    default: {
      JointRepr::ConditionalHistograms c;
      decode_texts(d, c.condition_categories);
      // Each histogram is bounded with the smallest DistributionRepr size.
      decode_list(d, kMinDistributionRepr, c.histograms);
      c.total_count = d.u64();
      out.value = std::move(c);
      break;
    }
  }
}

// Unlike DistributionObject, this record has no reserved words.
void encode(Encoder& e, const core::JointDistributionObject& v) {
  e.u64(v.id);
  e.text(v.variables.first);
  e.text(v.variables.second);
  encode(e, v.dimension_key);
  encode(e, v.repr);
  e.u64(v.sample_count);
  e.u64(v.last_updated);
  e.u64(v.version);
}

void decode(Decoder& d, core::JointDistributionObject& out) {
  out.id = d.u64();
  out.variables.first = d.text();
  out.variables.second = d.text();
  decode(d, out.dimension_key);
  decode(d, out.repr);
  out.sample_count = d.u64();
  out.last_updated = d.u64();
  out.version = d.u64();
}

// ---- data files ----

void encode(Encoder& e, const MetaFile& v) {
  encode(e, v.schema);
  e.u64(v.next_distribution_id);
  e.u64(v.next_joint_id);
  e.u64(v.next_raw_record_id);
  e.u32(v.format_version);
  e.boolean(v.raw_log_enabled);
  e.u64(0);  // reserved: a "high-water mark" of earlier versions that nothing set or read
}

void decode(Decoder& d, MetaFile& out) {
  // The schema comes first, and format_version is read as 32 bits, matching encode.
  decode(d, out.schema);
  out.next_distribution_id = d.u64();
  out.next_joint_id = d.u64();
  out.next_raw_record_id = d.u64();
  out.format_version = d.u32();
  out.raw_log_enabled = d.boolean();
  d.u64();  // reserved
}

void encode(Encoder& e, const DistributionFile& v) {
  // All distributions are written before all joints.
  encode_list(e, v.distributions);
  encode_list(e, v.joints);
}

void decode(Decoder& d, DistributionFile& out) {
  decode_list(d, kMinDistributionObject, out.distributions);
  decode_list(d, kMinJointObject, out.joints);
}

void encode(Encoder& e, const DistIndex& v) {
  // Entries are written in the map's iteration order as key and id pairs.
  e.count(v.by_key.size());
  for (const auto& [key, id] : v.by_key) {
    e.text(key);
    e.u64(id);
  }
}

void decode(Decoder& d, DistIndex& out) {
  // Each entry is at least a text plus one u64, 16 bytes.
  size_t n = d.count(kMinText + kMinU64);
  out.by_key.clear();
  out.by_key.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // The key is read into a local before the id for the same argument-order reason.
    std::string key = d.text();
    out.by_key.insert_or_assign(std::move(key), d.u64());
  }
}

// Version, then timestamp, then the distribution itself.
void encode(Encoder& e, const SnapshotEntry& v) {
  e.u64(v.version);
  e.u64(v.timestamp);
  encode(e, v.distribution);
}

void decode(Decoder& d, SnapshotEntry& out) {
  out.version = d.u64();
  out.timestamp = d.u64();
  decode(d, out.distribution);
}

void encode(Encoder& e, const SnapshotStore& v) {
  // A count, then for each map entry its key followed by its list.
  e.count(v.entries.size());
  for (const auto& [key, list] : v.entries) {
    e.text(key);
    encode_list(e, list);
  }
}

void decode(Decoder& d, SnapshotStore& out) {
  // Each map entry is at least a key and the count of an empty list.
  size_t n = d.count(kMinSnapshotMapEntry);
  out.entries.clear();
  out.entries.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::string key = d.text();
    // The list is decoded into a local and then moved into the map under its key.
    std::vector<SnapshotEntry> list;
    decode_list(d, kMinSnapshotEntry, list);
    out.entries.insert_or_assign(std::move(key), std::move(list));
  }
}

}  // namespace murv::storage
