// Records that exercise every field, variant and corner of the stored
// encodings, shared by the codec and file-format tests.
#pragma once

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "engine/core/error.h"
#include "engine/storage/checksum.h"
#include "engine/storage/commit_record.h"
#include "engine/storage/file_format.h"
#include "engine/storage/record_codec.h"
#include "test_support.h"

#include <zstd.h>

#include <filesystem>
#include <fstream>

namespace murv::storage::testing {

// Covers both VariableType variants, with and without a range, a non-ASCII variable name,
// dimensions with and without their optional third field, and two joints; EveryRecordRoundTrips
// decodes it back and requires equality.
inline core::Schema rich_schema() {
  using core::VariableType;
  core::Schema s;
  // A -0.0 bound compares equal to 0.0, so only the byte re-encoding in expect_round_trip would
  // catch a codec that drops the sign.
  s.variables.push_back({"amount", VariableType{VariableType::Continuous{20, core::Range{-0.0, 500.5}}}});
  s.variables.push_back({"ratio", VariableType{VariableType::Continuous{1, std::nullopt}}});
  // The category list repeats "b" and ends with an empty name, so a round trip passes only if the
  // codec keeps the list exactly as given, duplicates and empty text included.
  s.variables.push_back({"Ünïcode ✓", VariableType{VariableType::Categorical{{"b", "a", "b", ""}, true}}});
  s.variables.push_back({"flag", VariableType{VariableType::Categorical{{"yes"}, false}}});
  s.dimensions.push_back({"month", "created_at", std::string("monthly")});
  s.dimensions.push_back({"region", "region", std::nullopt});
  s.joints.push_back({"amount", "ratio"});
  s.joints.push_back({"flag", "amount"});
  return s;
}

// Each counter gets a distinct value, so a codec that swaps two counters decodes to a different
// record and fails the round trip; raw_log_enabled is false here while SchemaLayoutIsFieldByField
// uses true, so both flag bytes get written.
inline MetaFile rich_meta() {
  MetaFile m;
  m.schema = rich_schema();
  m.next_distribution_id = 42;
  m.next_joint_id = 7;
  m.next_raw_record_id = 1u << 20;
  m.format_version = 3;
  m.raw_log_enabled = false;
  return m;
}

inline core::DistributionObject histogram_object() {
  core::DistributionObject d;
  d.id = 1;
  d.variable = "amount";
  // The bounds pair -0.0 with 1e300 and the counts include both 0 and the largest uint64_t value,
  // which stresses the sign bit and every bit of a count word.
  d.repr.value = core::DistributionRepr::Histogram{-0.0, 1e300, {0, 5, std::numeric_limits<uint64_t>::max(), 1}, 6};
  d.sample_count = 6;
  d.entropy = -0.0;
  d.last_updated = 1700000000;
  d.version = 3;
  return d;
}

inline core::DistributionObject categorical_object() {
  core::DistributionObject d;
  d.id = 2;
  d.variable = "Ünïcode ✓";
  // Inserted out of order: the map sorts by name.
  d.dimension_key = {{"region", "eu/west"}, {"month", "2024-01"}, {"a:b", ""}};
  // The categorical variant goes with a dimension key of three entries, one with an empty value,
  // so the map and the empty text are encoded inside the same record.
  d.repr.value = core::DistributionRepr::Categorical{{"b", "a", ""}, {2, 0, 1}, 4, 7};
  d.sample_count = 7;
  d.entropy = 0.985228136034;
  d.last_updated = 1;
  d.version = 1;
  return d;
}

inline core::JointDistributionObject grid_joint() {
  core::JointDistributionObject j;
  j.id = 1;
  j.variables = {"amount", "ratio"};
  // Both cell rows have three entries and there are two rows, matching the 2 and the 3 placed
  // beside the two ranges.
  j.repr.value = core::JointRepr::HistogramGrid{0.0, 500.5, 2, -1.5, 1.5, 3, {{1, 0, 2}, {0, 0, 0}}, 3};
  j.sample_count = 3;
  j.last_updated = 99;
  j.version = 1;
  return j;
}

// codec_test spells out this record's full encoding byte for byte, so changing any value here also
// means changing the expected bytes there.
inline core::JointDistributionObject table_joint() {
  core::JointDistributionObject j;
  j.id = 2;
  j.variables = {"flag", "Ünïcode ✓"};
  j.dimension_key = {{"month", "2024-02"}};
  j.repr.value = core::JointRepr::ContingencyTable{{"yes"}, {"b", "a"}, {{4, 5}}, 9};
  j.sample_count = 9;
  j.last_updated = 100;
  j.version = 2;
  return j;
}

inline core::JointDistributionObject conditional_joint() {
  core::JointDistributionObject j;
  j.id = 3;
  j.variables = {"amount", "flag"};
  j.dimension_key = {{"month", "2024-02"}, {"region", "us"}, {"z", "last"}};
  core::JointRepr::ConditionalHistograms c;
  c.condition_categories = {"yes", "no"};
  c.histograms.push_back({core::DistributionRepr::Histogram{0.0, 1.0, {1, 2}, 3}});
  // The second histogram has no bins and a zero count, which exercises an empty count list inside
  // a list of histograms.
  c.histograms.push_back({core::DistributionRepr::Histogram{-2.0, 2.0, {}, 0}});
  c.total_count = 3;
  j.repr.value = std::move(c);
  j.sample_count = 3;
  j.last_updated = 101;
  j.version = 1;
  return j;
}

// Holds one joint of each variant, in tag order 0, 1, 2, next to both distribution variants.
inline DistributionFile rich_distribution_file() {
  DistributionFile f;
  f.distributions = {histogram_object(), categorical_object()};
  f.joints = {grid_joint(), table_joint(), conditional_joint()};
  return f;
}

// The rebuilt index is then overwritten at "amount|" and given a key that names no distribution,
// so the index under test does not need to match the file it came from.
inline DistIndex rich_index() {
  DistIndex index = rebuild_index(rich_distribution_file().distributions);
  index.by_key["amount|"] = 9;
  index.by_key["x|month:2024-03"] = 0;
  return index;
}

inline SnapshotStore rich_snapshots() {
  SnapshotStore s;
  // Between them the keys hold two entries, no entries and one entry, so list lengths of 2, 0 and
  // 1 are all encoded.
  s.entries["amount|"] = {{1, 1700000000, histogram_object()}, {2, 1700000001, histogram_object()}};
  s.entries["empty"] = {};
  s.entries["cat"] = {{5, 6, categorical_object()}};
  return s;
}

using test_support::error_of;

// A file as the earlier format wrote it: "MURV", version 3, one zstd stream
// of the record's encoding, no checksum.
template <class Record>
void write_version3(const std::filesystem::path& path, const Record& record) {
  const std::string raw = encode_record(record);
  std::string body(ZSTD_compressBound(raw.size()), '\0');
  // The buffer is sized by ZSTD_compressBound and then cut to the length ZSTD_compress returns, so
  // only the compressed bytes follow the header.
  body.resize(ZSTD_compress(body.data(), body.size(), raw.data(), raw.size(), 3));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // The 8-byte header is the four magic bytes followed by the version as a little-endian 32-bit
  // value.
  out << std::string("MURV\x03\x00\x00\x00", 8) << body;
}

// A database directory in the layout before generations: four version-3
// files under fixed names and no CURRENT.
inline void write_earlier_layout(const std::filesystem::path& dir, const MetaFile& meta, const DistributionFile& data,
                                 const SnapshotStore& snapshots = {}) {
  std::filesystem::create_directories(dir);
  MetaFile m = meta;
  // The version is forced to 3 whatever the caller passed, so the stored meta agrees with the
  // version-3 headers written below.
  m.format_version = 3;
  write_version3(dir / "meta.edb", m);
  write_version3(dir / "distributions.edb", data);
  // The index is rebuilt from `data` rather than passed in, so it always matches the distributions
  // written beside it.
  write_version3(dir / "dist_index.edb", rebuild_index(data.distributions));
  write_version3(dir / "snapshots.edb", snapshots);
}

// The image of `record` as version 4 wrote it: the same header, chunk table
// and chunks, version 4, with the header checksum over those bytes.
template <class Record>
std::string version4_image(const Record& record) {
  std::string image = encode_image(record);
  // Only the low byte of the version changes, which is why the header checksum must be recomputed
  // below.
  image[4] = 4;
  const uint64_t count = Decoder(std::string_view(image).substr(8, 8)).u64();
  // The header is 16 bytes plus 64 per chunk-table entry; with 2 chunks, header_end is 16 + 2 * 64
  // = 144, so bytes 0 to 143 are summed and the 8 bytes at 144 are overwritten.
  const size_t header_end = 16 + static_cast<size_t>(count) * 64;
  Encoder sum;
  sum.u64(checksum64(std::string_view(image).substr(0, header_end)));
  // replace swaps 8 existing bytes for 8 new ones, so the image length stays the same.
  image.replace(header_end, 8, sum.bytes());
  return image;
}

// A database directory committed by version 4: generation `g` of four files
// (meta, distributions, dist_index, snapshots) bound by a 72-byte CURRENT.
inline void write_version4_layout(const std::filesystem::path& dir, const MetaFile& meta, const DistributionFile& data,
                                  const SnapshotStore& snapshots = {}, uint64_t g = 3) {
  std::filesystem::create_directories(dir);
  MetaFile m = meta;
  m.format_version = 4;
  const std::string images[4] = {version4_image(m), version4_image(data),
                                 version4_image(rebuild_index(data.distributions)), version4_image(snapshots)};
  CommitRecord commit;
  commit.version = 4;
  commit.generation = g;
  for (size_t i = 0; i < 4; ++i) {
    std::ofstream(dir / generation_file_name(kGenerationBases[i], g), std::ios::binary | std::ios::trunc) << images[i];
    // Each checksum is computed from the exact image written, so CURRENT can only be encoded after
    // the loop has filled all four.
    commit.checksums[i] = image_checksum(images[i], dir);
  }
  std::ofstream(dir / kCurrentFile, std::ios::binary | std::ios::trunc) << encode_commit(commit);
}

}  // namespace murv::storage::testing
