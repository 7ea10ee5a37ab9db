/*
 * Tests the JSON readers schema_from_json and record_from_json against the storage record types.
 * Reading must accept what to_json writes, take members in any order, ignore unknown members and
 * fill optional ones. Errors must use the exact messages listed in the tables.
 * kDistributionFileJson is a hand-written text that must read back equal to
 * rich_distribution_file.
 */
#include <gtest/gtest.h>

#include "engine/core/schema_json_reader.h"
#include "engine/storage/json_records.h"
#include "storage/codec_fixtures.h"

namespace murv::storage {
namespace {

using namespace murv::storage::testing;
using core::schema_from_json;
using core::VariableType;

TEST(SchemaJsonTest, ReadsWhatToJsonWrites) {
  EXPECT_EQ(schema_from_json(rich_schema().to_json()), rich_schema());
  // Three empty arrays read back as a default Schema.
  EXPECT_EQ(schema_from_json(R"({"variables":[],"dimensions":[],"joints":[]})"), core::Schema{});
}

TEST(SchemaJsonTest, AnyMemberOrderUnknownMembersAndOptionalMembers) {
  // The text reorders members, adds unknown members (extra, junk, note), leaves out or nulls range
  // and granularity, and ends in tab whitespace.
  const char* text = R"(
    {"joints":[["x","z"]],"extra":{"deep":[1,{"a":null}]},
     "dimensions":[{"source_column":"c","name":"d"},
                   {"granularity":null,"name":"e","source_column":"f"},
                   {"name":"g","source_column":"h","granularity":"weekly","note":1}],
     "variables":[{"var_type":{"Continuous":{"bins":3}},"name":"x"},
                  {"name":"y","var_type":{"Continuous":{"range":[1,2.5],"junk":true,"bins":4}}},
                  {"name":"n","var_type":{"Continuous":{"range":null,"bins":5}}},
                  {"name":"z","var_type":{"Categorical":{"allow_unknown":false,"categories":["p","q"]}}}]}
  	)";
  core::Schema want;
  // A missing range and a null range both read as no range.
  want.variables.push_back({"x", VariableType{VariableType::Continuous{3, std::nullopt}}});
  want.variables.push_back({"y", VariableType{VariableType::Continuous{4, core::Range{1.0, 2.5}}}});
  want.variables.push_back({"n", VariableType{VariableType::Continuous{5, std::nullopt}}});
  want.variables.push_back({"z", VariableType{VariableType::Categorical{{"p", "q"}, false}}});
  want.dimensions.push_back({"d", "c", std::nullopt});
  want.dimensions.push_back({"e", "f", std::nullopt});
  want.dimensions.push_back({"g", "h", std::string("weekly")});
  want.joints.push_back({"x", "z"});
  EXPECT_EQ(schema_from_json(text), want);
}

TEST(SchemaJsonTest, ErrorsNameTheProblem) {
  // Wraps one var_type text in a full schema that has a single variable v.
  auto var = [](std::string_view var_type) {
    return R"({"variables":[{"name":"v","var_type":)" + std::string(var_type) +
           R"(}],"dimensions":[],"joints":[]})";
  };
  // Repeated members in a schema object are errors here, whereas repeated map keys in a DistIndex
  // keep the last value.
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {R"({"variables":[],"dimensions":[],"variables":[],"joints":[]})", "duplicate field `variables`"},
      {R"({"variables":[{"name":"a","name":"b","var_type":{"Categorical":{"categories":[],"allow_unknown":true}}}],"dimensions":[],"joints":[]})",
       "duplicate field `name`"},
      {R"({"variables":[],"dimensions":[]})", "missing field `joints`"},
      {var(R"({"Categorical":{"categories":["a"]}})"), "missing field `allow_unknown`"},
      {var(R"({"Continuous":{"range":[0,1]}})"), "missing field `bins`"},
      {R"({"variables":[],"dimensions":[{"name":"d"}],"joints":[]})", "missing field `source_column`"},
      {var(R"({"Ordinal":{}})"), "unknown variant `Ordinal`, expected `Continuous` or `Categorical`"},
      {var(R"({"Continuous":{"bins":1},"Categorical":{}})"),
       "expected an object with exactly one variant of enum VariableType, found 2 members"},
      {var(R"("Continuous")"), "invalid type: string \"Continuous\", expected enum VariableType"},
      {var(R"({"Continuous":{"bins":-1}})"), "invalid value: integer `-1`, expected u32"},
      {var(R"({"Continuous":{"bins":4294967296}})"), "invalid value: integer `4294967296`, expected u32"},
      {var(R"({"Continuous":{"bins":1.5}})"), "invalid type: floating point `1.5`, expected u32"},
      {var(R"({"Continuous":{"bins":2,"range":[1]}})"), "invalid length 1, expected a tuple of size 2"},
      {var(R"({"Continuous":{"bins":2,"range":[0,null]}})"), "invalid type: null, expected f64"},
      {var(R"({"Categorical":{"categories":"a","allow_unknown":true}})"),
       "invalid type: string \"a\", expected a sequence"},
      {var(R"({"Categorical":{"categories":[],"allow_unknown":1}})"),
       "invalid type: integer `1`, expected a boolean"},
      {R"({"variables":[],"dimensions":[],"joints":[["a"]]})", "invalid length 1, expected a tuple of size 2"},
      {R"([])", "invalid type: sequence, expected struct Schema"},
      {R"({"variables":[],"dimensions":[],"joints":[]} x)",
       "The JSON document has an improper structure: missing or superfluous commas, braces, missing keys, etc."},
      {"", "Empty: no JSON found"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { schema_from_json(c.text); }), c.message) << c.text;
  }
}

constexpr const char* kDistributionFileJson = R"({
  "joints": [
    {"id": 1, "variables": ["amount", "ratio"], "dimension_key": {}, "sample_count": 3,
     "last_updated": 99, "version": 1,
     "repr": {"HistogramGrid": {"x_min": 0, "x_max": 500.5, "x_bins": 2, "y_min": -1.5, "y_max": 1.5,
              "y_bins": 3, "counts": [[1, 0, 2], [0, 0, 0]], "total_count": 3}}},
    {"variables": ["flag", "Ünïcode ✓"], "id": 2, "dimension_key": {"month": "2024-02"},
     "repr": {"ContingencyTable": {"x_categories": ["yes"], "y_categories": ["b", "a"], "counts": [[4, 5]],
              "total_count": 9}},
     "sample_count": 9, "last_updated": 100, "version": 2},
    {"id": 3, "variables": ["amount", "flag"],
     "dimension_key": {"z": "last", "region": "us", "month": "2024-02"},
     "repr": {"ConditionalHistograms": {"condition_categories": ["yes", "no"], "total_count": 3,
              "histograms": [{"Histogram": {"min": 0.0, "max": 1.0, "bin_counts": [1, 2], "total_count": 3}},
                             {"Histogram": {"min": -2, "max": 2, "bin_counts": [], "total_count": 0}}]}},
     "sample_count": 3, "last_updated": 101, "version": 1}
  ],
  "distributions": [
    {"id": 1, "variable": "amount", "dimension_key": {}, "sample_count": 6, "entropy": -0.0,
     "last_updated": 1700000000, "version": 3, "raw_record_range": [0, 0], "unknown": [1, 2, 3],
     "repr": {"Histogram": {"min": -0.0, "max": 1e300, "bin_counts": [0, 5, 18446744073709551615, 1],
              "total_count": 6}}},
    {"id": 2, "variable": "\u00dcn\u00efcode \u2713",
     "dimension_key": {"region": "old", "month": "2024-01", "a:b": "", "region": "eu/west"},
     "repr": {"Categorical": {"categories": ["b", "a", ""], "counts": [2, 0, 1], "unknown_count": 4,
              "total_count": 7}},
     "sample_count": 7, "entropy": 0.985228136034, "last_updated": 1, "version": 1,
     "raw_record_range": [10, 20]}
  ]
})";

TEST(RecordJsonTest, DistributionFileWithEveryVariant) {
  auto got = record_from_json<DistributionFile>(kDistributionFileJson);
  EXPECT_EQ(got, rich_distribution_file());
  // Negative zero compares equal to 0.0, so signbit checks that the sign survived the read.
  EXPECT_TRUE(std::signbit(std::get<0>(got.distributions[0].repr.value).min));
}

TEST(RecordJsonTest, MetaFileDefaultsForMissingRawLogAndHighWaterMark) {
  std::string schema = rich_schema().to_json();
  // raw_log_enabled and high_water_mark are left out here, and raw_log_enabled defaults to true.
  auto meta = record_from_json<MetaFile>(R"({"schema":)" + schema +
                                         R"(,"next_distribution_id":42,"next_joint_id":7,)"
                                         R"("next_raw_record_id":1048576,"format_version":3})");
  EXPECT_EQ(meta.schema, rich_schema());
  EXPECT_EQ(meta.next_distribution_id, 42u);
  EXPECT_TRUE(meta.raw_log_enabled);

  // With both fields present, the record must equal rich_meta.
  auto full = record_from_json<MetaFile>(
      R"({"high_water_mark":18446744073709551615,"raw_log_enabled":false,"schema":)" + schema +
      R"(,"next_distribution_id":42,"next_joint_id":7,"next_raw_record_id":1048576,"format_version":3})");
  EXPECT_EQ(full, rich_meta());
}

TEST(RecordJsonTest, IndexAndSnapshots) {
  // The key amount| appears twice, and the later value, 9, is kept.
  EXPECT_EQ(record_from_json<DistIndex>(R"({"by_key":{"amount|":1,"x|m:1":2,"amount|":9}})").by_key,
            (std::unordered_map<std::string, uint64_t>{{"amount|", 9}, {"x|m:1", 2}}));

  SnapshotStore want;
  // An entry key with an empty list is kept as a key.
  want.entries["empty"] = {};
  auto d = histogram_object();
  d.dimension_key = {{"k", "v"}};
  want.entries["amount|k:v"] = {{2, 1700000001, d}};
  std::string dist = R"({"id":1,"variable":"amount","dimension_key":{"k":"v"},"sample_count":6,"entropy":-0.0,)"
                     R"("last_updated":1700000000,"version":3,"raw_record_range":[0,0],)"
                     R"("repr":{"Histogram":{"min":-0.0,"max":1e300,"bin_counts":[0,5,18446744073709551615,1],"total_count":6}}})";
  EXPECT_EQ(record_from_json<SnapshotStore>(
                R"({"entries":{"empty":[],"amount|k:v":[{"timestamp":1700000001,"version":2,"distribution":)" +
                dist + "}]}}"),
            want);
}

TEST(RecordJsonTest, ErrorsNameTheProblem) {
  // Builds a DistributionObject text with every common member, followed by the members given.
  auto dist = [](std::string_view members) {
    return R"({"id":1,"variable":"v","dimension_key":{},"sample_count":0,"entropy":0,"last_updated":0,)"
           R"("version":1,)" + std::string(members) + "}";
  };
  const std::string hist = R"("repr":{"Histogram":{"min":0,"max":1,"bin_counts":[],"total_count":0}})";
  struct Case {
    std::function<void()> read;
    std::string message;
  } cases[] = {
      {[&] { record_from_json<core::DistributionObject>(dist(hist)); }, "missing field `raw_record_range`"},
      {[&] { record_from_json<core::DistributionObject>(dist(hist + R"(,"raw_record_range":[1,2,3])")); },
       "invalid length 3, expected a tuple of size 2"},
      {[&] { record_from_json<core::DistributionObject>(dist(hist + R"(,"raw_record_range":[1,2],"id":2)")); },
       "duplicate field `id`"},
      {[&] { record_from_json<core::DistributionObject>(dist(R"("raw_record_range":[0,0],"repr":{"Histogram":{"min":0,"max":1,"bin_counts":[-3],"total_count":0}})")); },
       "invalid value: integer `-3`, expected u64"},
      {[&] { record_from_json<core::JointRepr>(R"({"Grid":{}})"); },
       "unknown variant `Grid`, expected one of `HistogramGrid`, `ContingencyTable`, `ConditionalHistograms`"},
      {[&] { record_from_json<core::DistributionRepr>(R"({"Categorical":{"categories":[],"counts":[],"total_count":0}})"); },
       "missing field `unknown_count`"},
      {[&] { record_from_json<core::JointRepr>(R"({"HistogramGrid":{"x_min":0,"x_max":1,"x_bins":-1}})"); },
       "invalid value: integer `-1`, expected u32"},
      {[&] { record_from_json<SnapshotEntry>(R"({"version":1,"timestamp":2})"); }, "missing field `distribution`"},
      {[&] { record_from_json<DistIndex>(R"({"by_key":{"a|":"1"}})"); }, "invalid type: string \"1\", expected u64"},
      {[&] { record_from_json<DistIndex>(R"({"by_key":[]})"); }, "invalid type: sequence, expected a map"},
      {[&] { record_from_json<DistIndex>(R"({"by_key":{"a|":1}} {})"); },
       "The JSON document has an improper structure: missing or superfluous commas, braces, missing keys, etc."},
      {[&] { record_from_json<MetaFile>(R"({"schema":{"variables":[],"dimensions":[],"joints":[]}})"); },
       "missing field `next_distribution_id`"},
      {[&] { record_from_json<DistributionFile>(R"({"distributions":[{"id":1}],"joints":[]})"); },
       "missing field `variable`"},
  };
  // Each reader call must fail with exactly its listed message.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.read), c.message);
}

}  // namespace
}  // namespace murv::storage
