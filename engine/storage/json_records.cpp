/*
 * Decodes JSON text into the storage records: meta, the whole distribution file, the index map,
 * snapshot stores and their parts. record_from_json parses the text and hands the root element to
 * the from_json overload for the record type. Each overload lists an object's field names, or a
 * variant's case names, and receives each field or the chosen case by its position in that list,
 * so a switch on the position assigns it. Nested values are decoded by calling the overload for
 * their own type.
 */
#include "engine/storage/json_records.h"

#include <simdjson.h>

#include "engine/core/schema_json_reader.h"

namespace murv::storage {

namespace {

using namespace core::json_read;
using core::DistributionRepr;
using core::JointRepr;

// The key is cleared first, so after the call it holds only the entries of this JSON map.
void from_json(const Element& value, core::DimensionKey& out) {
  out.clear();
  // A key given twice keeps its last value.
  read_map(value, [&](std::string_view k, const Element& v) {
    out.insert_or_assign(std::string(k), read_string(v));
  });
}

// Turns an array of arrays of unsigned integers into one vector per row, in order, with each row's
// length taken as written. For example, [[1,2],[3]] gives two rows, of lengths 2 and 1.
std::vector<std::vector<uint64_t>> rows_from_json(const Element& value) {
  std::vector<std::vector<uint64_t>> out;
  read_array(value, [&](size_t, const Element& row) { out.push_back(read_u64s(row)); });
  return out;
}

void from_json(const Element& value, DistributionRepr& out) {
  // The callback gets the index of the matched name in the list, so 0 is Histogram and 1 is
  // Categorical. The list and the branches must keep the same order.
  read_variant(value, "DistributionRepr", {"Histogram", "Categorical"}, [&](size_t variant, const Element& body) {
    if (variant == 0) {
      DistributionRepr::Histogram h;
      read_object(body, "struct variant DistributionRepr::Histogram",
                  {{"min"}, {"max"}, {"bin_counts"}, {"total_count"}}, [&](size_t f, const Element& v) {
                    // The index f follows the field list above, so the default case is
                    // total_count. Reordering that list without reordering the cases would store
                    // values in the wrong fields.
                    switch (f) {
                      case 0: h.min = read_f64(v); break;
                      case 1: h.max = read_f64(v); break;
                      case 2: h.bin_counts = read_u64s(v); break;
                      default: h.total_count = read_u64(v); break;
                    }
                  });
      out.value = std::move(h);
    } else {
      DistributionRepr::Categorical c;
      read_object(body, "struct variant DistributionRepr::Categorical",
                  {{"categories"}, {"counts"}, {"unknown_count"}, {"total_count"}},
                  [&](size_t f, const Element& v) {
                    switch (f) {
                      case 0: c.categories = read_strings(v); break;
                      case 1: c.counts = read_u64s(v); break;
                      case 2: c.unknown_count = read_u64(v); break;
                      default: c.total_count = read_u64(v); break;
                    }
                  });
      out.value = std::move(c);
    }
  });
}

void from_json(const Element& value, JointRepr& out) {
  // The case index follows the list: 0 is HistogramGrid, 1 is ContingencyTable and 2 is
  // ConditionalHistograms.
  read_variant(value, "JointRepr", {"HistogramGrid", "ContingencyTable", "ConditionalHistograms"},
               [&](size_t variant, const Element& body) {
    if (variant == 0) {
      JointRepr::HistogramGrid g;
      read_object(body, "struct variant JointRepr::HistogramGrid",
                  {{"x_min"}, {"x_max"}, {"x_bins"}, {"y_min"}, {"y_max"}, {"y_bins"}, {"counts"}, {"total_count"}},
                  [&](size_t f, const Element& v) {
                    switch (f) {
                      case 0: g.x_min = read_f64(v); break;
                      case 1: g.x_max = read_f64(v); break;
                      case 2: g.x_bins = read_u32(v); break;
                      case 3: g.y_min = read_f64(v); break;
                      case 4: g.y_max = read_f64(v); break;
                      case 5: g.y_bins = read_u32(v); break;
                      // The grid's cells are read as rows of counts, each row its own vector.
                      case 6: g.counts = rows_from_json(v); break;
                      default: g.total_count = read_u64(v); break;
                    }
                  });
      out.value = std::move(g);
    } else if (variant == 1) {
      JointRepr::ContingencyTable t;
      read_object(body, "struct variant JointRepr::ContingencyTable",
                  {{"x_categories"}, {"y_categories"}, {"counts"}, {"total_count"}},
                  [&](size_t f, const Element& v) {
                    switch (f) {
                      case 0: t.x_categories = read_strings(v); break;
                      case 1: t.y_categories = read_strings(v); break;
                      case 2: t.counts = rows_from_json(v); break;
                      default: t.total_count = read_u64(v); break;
                    }
                  });
      out.value = std::move(t);
    } else {
      JointRepr::ConditionalHistograms c;
      read_object(body, "struct variant JointRepr::ConditionalHistograms",
                  {{"condition_categories"}, {"histograms"}, {"total_count"}},
                  [&](size_t f, const Element& v) {
                    switch (f) {
                      case 0: c.condition_categories = read_strings(v); break;
                      case 1:
                        // Each histogram is decoded in place into a newly appended element by the
                        // DistributionRepr overload, keeping the array's order.
                        read_array(v, [&](size_t, const Element& item) {
                          from_json(item, c.histograms.emplace_back());
                        });
                        break;
                      default: c.total_count = read_u64(v); break;
                    }
                  });
      out.value = std::move(c);
    }
  });
}

void from_json(const Element& value, core::DistributionObject& out) {
  read_object(value, "struct DistributionObject",
              {{"id"}, {"variable"}, {"dimension_key"}, {"repr"}, {"sample_count"}, {"entropy"},
               {"last_updated"}, {"version"}, {"raw_record_range"}},
              [&](size_t f, const Element& v) {
                switch (f) {
                  case 0: out.id = read_u64(v); break;
                  case 1: out.variable = read_string(v); break;
                  // The key is decoded into a fresh local and then moved into the object.
                  case 2: {
                    core::DimensionKey key;
                    from_json(v, key);
                    out.dimension_key = std::move(key);
                    break;
                  }
                  case 3: from_json(v, out.repr); break;
                  case 4: out.sample_count = read_u64(v); break;
                  case 5: out.entropy = read_f64(v); break;
                  case 6: out.last_updated = read_u64(v); break;
                  case 7: out.version = read_u64(v); break;
                  default:
                    // A range of raw-record ids that nothing reads: checked, not kept.
                    read_pair(v, [&](size_t, const Element& x) { read_u64(x); });
                    break;
                }
              });
}

void from_json(const Element& value, core::JointDistributionObject& out) {
  read_object(value, "struct JointDistributionObject",
              {{"id"}, {"variables"}, {"dimension_key"}, {"repr"}, {"sample_count"}, {"last_updated"},
               {"version"}},
              [&](size_t f, const Element& v) {
                switch (f) {
                  case 0: out.id = read_u64(v); break;
                  case 1:
                    // read_pair calls back with the element index: 0 fills the first variable, and
                    // any other index fills the second.
                    read_pair(v, [&](size_t i, const Element& x) {
                      (i == 0 ? out.variables.first : out.variables.second) = read_string(x);
                    });
                    break;
                  case 2: {
                    core::DimensionKey key;
                    from_json(v, key);
                    out.dimension_key = std::move(key);
                    break;
                  }
                  case 3: from_json(v, out.repr); break;
                  case 4: out.sample_count = read_u64(v); break;
                  case 5: out.last_updated = read_u64(v); break;
                  default: out.version = read_u64(v); break;
                }
              });
}

// An absent "raw_log_enabled" keeps MetaFile's default (raw log enabled);
// "high_water_mark", which nothing reads, is checked and not kept.
void from_json(const Element& value, MetaFile& out) {
  // The fields marked false are the ones that may be absent. Absent fields keep the values
  // MetaFile's initializers gave them.
  read_object(
      value, "struct MetaFile",
      {{"schema"}, {"next_distribution_id"}, {"next_joint_id"}, {"next_raw_record_id"}, {"format_version"},
       {"raw_log_enabled", false}, {"high_water_mark", false}},
      [&](size_t f, const Element& v) {
        switch (f) {
          case 0: out.schema = core::schema_from_json(v); break;
          case 1: out.next_distribution_id = read_u64(v); break;
          case 2: out.next_joint_id = read_u64(v); break;
          case 3: out.next_raw_record_id = read_u64(v); break;
          // The stored value replaces the default of kFormatVersion, so a record read back reports
          // the version it was written with.
          case 4: out.format_version = read_u32(v); break;
          case 5: out.raw_log_enabled = read_bool(v); break;
          default: read_u64(v); break;
        }
      });
}

void from_json(const Element& value, DistributionFile& out) {
  // Field 0 holds the distributions and field 1 the joints. Each item is decoded in place into an
  // element appended at the back, so the file's order, which is creation order, is kept.
  read_object(value, "struct DistributionFile", {{"distributions"}, {"joints"}}, [&](size_t f, const Element& v) {
    if (f == 0) {
      read_array(v, [&](size_t, const Element& item) { from_json(item, out.distributions.emplace_back()); });
    } else {
      read_array(v, [&](size_t, const Element& item) { from_json(item, out.joints.emplace_back()); });
    }
  });
}

void from_json(const Element& value, DistIndex& out) {
  read_object(value, "struct DistIndex", {{"by_key"}}, [&](size_t, const Element& v) {
    // With insert_or_assign, a key that appears twice keeps the id given last.
    read_map(v, [&](std::string_view k, const Element& id) {
      out.by_key.insert_or_assign(std::string(k), read_u64(id));
    });
  });
}

void from_json(const Element& value, SnapshotEntry& out) {
  read_object(value, "struct SnapshotEntry", {{"version"}, {"timestamp"}, {"distribution"}},
              [&](size_t f, const Element& v) {
                switch (f) {
                  case 0: out.version = read_u64(v); break;
                  case 1: out.timestamp = read_u64(v); break;
                  default: from_json(v, out.distribution); break;
                }
              });
}

void from_json(const Element& value, SnapshotStore& out) {
  read_object(value, "struct SnapshotStore", {{"entries"}}, [&](size_t, const Element& v) {
    // Each key's list is decoded in full before it is stored, and a repeated key replaces the
    // earlier list.
    read_map(v, [&](std::string_view k, const Element& list) {
      std::vector<SnapshotEntry> entries;
      read_array(list, [&](size_t, const Element& item) { from_json(item, entries.emplace_back()); });
      out.entries.insert_or_assign(std::string(k), std::move(entries));
    });
  });
}

}  // namespace

// The record is default-constructed, so any optional field the JSON omits keeps its default. It is
// filled from the root element inside parse_document's callback.
template <class Record>
Record record_from_json(std::string_view text) {
  Record out;
  parse_document(text, [&](const Element& root) { from_json(root, out); });
  return out;
}

// The template is defined only in this file, so these explicit instantiations are the record types
// other files can decode with it.
template MetaFile record_from_json<MetaFile>(std::string_view);
template DistributionFile record_from_json<DistributionFile>(std::string_view);
template DistIndex record_from_json<DistIndex>(std::string_view);
template SnapshotStore record_from_json<SnapshotStore>(std::string_view);
template SnapshotEntry record_from_json<SnapshotEntry>(std::string_view);
template core::DistributionObject record_from_json<core::DistributionObject>(std::string_view);
template core::JointDistributionObject record_from_json<core::JointDistributionObject>(std::string_view);
template core::DistributionRepr record_from_json<core::DistributionRepr>(std::string_view);
template core::JointRepr record_from_json<core::JointRepr>(std::string_view);

}  // namespace murv::storage
