/*
 * Tests schema inference from JSON-lines input. Each case turns text lines into a RowSet, runs
 * infer_schema with an InferConfig, and compares the schema's JSON text with an expected string
 * built by the helpers below. The cases decide when a column becomes a continuous variable, a
 * categorical variable, a dimension, or nothing, and how continuous ranges are padded. Other tests
 * check column order and the sample limit, check that ranges stay binnable at the limits of
 * double, and check how identity_mapping maps schema names back to source columns.
 */
#include "engine/ingest/schema_inference.h"

#include <gtest/gtest.h>

#include <limits>

#include "engine/core/distribution.h"
#include "engine/core/json_text.h"
#include "engine/core/range_check.h"
#include "engine/ingest/json_reader.h"
#include "ingest/ingest_test_util.h"

namespace murv::ingest {
namespace {

// Each line is ended with a newline so that it becomes one record. An empty list gives empty text,
// which is the "no rows" case.
RowSet json_rows(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return parse_json_lines_rows(FileBuffer::from_text(text));
}

// {"x":v} per value.
std::vector<std::string> column_x(const std::vector<std::string>& values) {
  std::vector<std::string> lines;
  for (const auto& v : values) lines.push_back("{\"x\":" + v + "}");
  return lines;
}

std::vector<std::string> integers(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back(std::to_string(i));
  return out;
}

// Formats both bounds with core::json_double_text so that the expected string can be compared with
// the whole serialised schema, character by character.
std::string continuous_x(double min, double max) {
  return R"({"variables":[{"name":"x","var_type":{"Continuous":{"bins":20,"range":[)" + core::json_double_text(min) +
         "," + core::json_double_text(max) + R"(]}}}],"dimensions":[],"joints":[]})";
}
std::string categorical_x(const std::string& categories) {
  return R"({"variables":[{"name":"x","var_type":{"Categorical":{"categories":[)" + categories +
         R"(],"allow_unknown":true}}}],"dimensions":[],"joints":[]})";
}
// The granularity is inserted as raw JSON, so callers pass either a quoted string or null.
std::string dimension_x(const std::string& granularity) {
  return R"({"variables":[],"dimensions":[{"name":"x","source_column":"x","granularity":)" + granularity +
         R"(}],"joints":[]})";
}
// The schema expected when no column has a usable value.
const std::string kEmpty = R"({"variables":[],"dimensions":[],"joints":[]})";

// The cases show the padding rule: the upper bound gains width * 0.001, or 1 when the width is
// zero. For example, 0 and 1000 give 1000 + 1 = 1001, and a constant 5 gives (5, 6).
TEST(SchemaInferenceTest, ColumnOutcomes) {
  auto years = integers(1990, 2020);
  // One value past 2100 is enough to turn the year column back into a continuous variable.
  auto years_and_2101 = years;
  years_and_2101.push_back("2101");
  // 201 distinct years is one too many for a date dimension, while the 200 in the next vector
  // still qualify.
  auto years_201 = integers(1900, 2100);
  auto years_200 = integers(1900, 2099);
  // With a limit of 3, three distinct texts stay categorical, and a fourth one drops the column to
  // a dimension with null granularity.
  InferConfig three_categories;
  three_categories.max_categories = 3;
  // Replaces the default "daily" granularity of inferred dimensions.
  InferConfig yearly;
  yearly.date_granularity = "yearly";

  // The config defaults to InferConfig{}, so only the cases that list one change the defaults.
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string schema;
    InferConfig config = {};
  } cases[] = {
      {"no rows", {}, kEmpty},
      {"only nulls", column_x({"null", "null"}), kEmpty},
      {"constant", column_x({"5", "5", "5"}), continuous_x(5, 6)},
      {"zero and thousand", column_x({"0", "1000"}), continuous_x(0, 1001)},
      {"numeric strings", column_x({"\"1.5\"", "\"2.5\""}), continuous_x(1.5, 2.5 + 0.001)},
      {"NaN changes no bound", column_x({"\"nan\"", "5"}), continuous_x(5, 6)},
      {"only NaN is missing", column_x({"\"NaN\""}), kEmpty},
      {"null texts and empty texts are missing", column_x({"\"N/A\"", "3", "\"\"", "\"-\"", "5"}),
       continuous_x(3, 5 + 2 * 0.001)},
      {"years", column_x(years), dimension_x(R"("daily")")},
      {"years with one beyond 2100", column_x(years_and_2101), continuous_x(1990, 2101 + 111 * 0.001)},
      {"201 distinct years", column_x(years_201), continuous_x(1900, 2100 + 200 * 0.001)},
      {"200 distinct years", column_x(years_200), dimension_x(R"("daily")")},
      {"fractional year", column_x({"2000", "2000.5"}), continuous_x(2000, 2000.5 + 0.5 * 0.001)},
      {"granularity from the config", column_x({"\"2001\"", "2001.0", "2002"}), dimension_x(R"("yearly")"), yearly},
      {"numbers and a text", column_x({"1", "2", "\"x\"", "1"}), categorical_x(R"("1","2","x")")},
      {"booleans", column_x({"false", "true", "false"}), categorical_x(R"("false","true")")},
      {"inf counts but takes no part in the range", column_x({"1", "\"inf\""}), continuous_x(1.0, 2.0)},
      {"floats print in shortest form", column_x({"2.5", "3.0", "\"a\""}), categorical_x(R"("2.5","3.0","a")")},
      {"nested values print as JSON", column_x({"{\"b\":1,\"a\":[true]}"}),
       categorical_x(R"("{\"a\":[true],\"b\":1}")")},
      {"exactly max_categories", column_x({"\"a\"", "\"b\"", "\"c\"", "\"a\""}), categorical_x(R"("a","b","c")"),
       three_categories},
      {"one more than max_categories", column_x({"\"a\"", "\"b\"", "\"c\"", "\"d\""}), dimension_x("null"),
       three_categories},
      {"date texts", column_x({"\" 2024-01-15 \"", "\"2024/01/15T08:00\"", "\"1999-12-31 23:59:59+01:00\"",
                               "\"2024-01-15\\t\""}),
       dimension_x(R"("daily")")},
      {"a date followed by other text", column_x({"\"2024-01-15\"", "\"1999-12-31x\""}),
       categorical_x(R"("2024-01-15","1999-12-31x")")},
      {"one text not date-like", column_x({"\"2024-01-15\"", "\"24-01-15\""}), categorical_x(R"("2024-01-15","24-01-15")")},
      {"date-like needs digits", column_x({"\"2024-0a-15\""}), categorical_x(R"("2024-0a-15")")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Categories come out in order of first appearance with duplicates dropped, not sorted:
    // "2024-01-15" stays ahead of "1999-12-31x".
    EXPECT_EQ(infer_schema(json_rows(c.lines), c.config).to_json(), c.schema);
  }
}

// A listed date column becomes a daily dimension even when its values are numbers or null. A
// listed name found in no row ("never") and an all-null column ("w") yield nothing.
TEST(SchemaInferenceTest, DateColumnsWinEvenWithoutValues) {
  InferConfig config;
  config.date_columns = {"when", "never"};
  RowSet rows = json_rows({R"({"when":5,"w":null})", R"({"when":null})"});
  EXPECT_EQ(infer_schema(rows, config).to_json(),
            R"({"variables":[],"dimensions":[{"name":"when","source_column":"when","granularity":"daily"}],"joints":[]})");
}

TEST(SchemaInferenceTest, ColumnOrderAndSample) {
  // First row's columns by name, then columns first met later; rows after
  // the sample change nothing.
  InferConfig config;
  // Only the first three rows are read, so the fourth row's text value for b and its column "late"
  // change nothing.
  config.sample_size = 3;
  RowSet rows = json_rows({R"({"b":1,"a":"x"})", R"({"d":"2024-01-01","c":2,"b":3})", R"({"a":"y"})",
                           R"({"b":"text","late":1})"});
  core::Schema schema = infer_schema(rows, config);
  std::vector<std::string> variables, dimensions;
  for (const auto& v : schema.variables) variables.push_back(v.name);
  for (const auto& d : schema.dimensions) dimensions.push_back(d.name);
  EXPECT_EQ(variables, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(dimensions, (std::vector<std::string>{"d"}));
  // b saw 1 and 3 within the sample, giving width 2 and a pad of 2 * 0.001.
  EXPECT_EQ(schema.variables[1].var_type.continuous()->range, core::Range(1.0, 3.0 + 2 * 0.001));
  EXPECT_TRUE(schema.joints.empty());
}

// Every range inference proposes must bin the values it was built from:
// finite, non-empty, with a finite width, each value in the bin its
// magnitude says (the lowest in the first bin, the highest in the last).
TEST(SchemaInferenceTest, ExtremeValuesGiveFiniteRanges) {
  struct Case {
    std::vector<std::string> values;
    double lowest, highest;  // the finite extremes
    bool spread;             // in the first and last bins (else both in one bin)
  };
  // big keeps the width 2e308 beyond double's range, while top is the largest finite double.
  const double big = 1e308, top = std::numeric_limits<double>::max();
  const std::vector<Case> cases = {
      {{"-1e308", "1e308", "0"}, -big, big, true},                    // width overflows
      {{"0", "1.7976931348623157e308"}, 0.0, top, true},              // padding overflows
      {{"1.7976931348623157e308", "1.7976931348623157e308"}, top, top, false},  // zero width at the top
      {{"-1.7976931348623157e308", "-1.7976931348623157e308"}, -top, -top, false},
      {{"1e300", "1e300"}, 1e300, 1e300, false},                      // a pad of 1 is lost to rounding
      {{"\"inf\"", "5", "\"-inf\"", "7"}, 5.0, 7.0, true},            // infinities take no part in the range
      {{"-5e-324", "5e-324"}, -5e-324, 5e-324, false},                // subnormal width
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values[0] + " .. " + c.values[1]);
    core::Schema schema = infer_schema(json_rows(column_x(c.values)));
    ASSERT_EQ(schema.variables.size(), 1u);
    const auto* k = schema.variables[0].var_type.continuous();
    ASSERT_NE(k, nullptr);
    ASSERT_TRUE(k->range);
    // A failure prints both bounds, so an infinite or inverted range shows up in the output.
    EXPECT_TRUE(core::usable_range(*k->range, k->bins)) << k->range->first << " " << k->range->second;
    const auto low = core::histogram_bin(c.lowest, *k), high = core::histogram_bin(c.highest, *k);
    ASSERT_TRUE(low && high);
    // Spread cases need the lowest value in bin 0 and the highest in the last bin. Degenerate ones
    // only need both values in one bin.
    if (c.spread) {
      EXPECT_EQ(*low, 0u);
      EXPECT_EQ(*high, k->bins - 1);
    } else {
      EXPECT_EQ(*low, *high);
    }
  }
  // Declared forms that take their range from the data obey the same rule.
  for (auto found : {padded_range({-big, big}), quantile_range({-top, top}), quantile_range({top, top})}) {
    ASSERT_TRUE(found);
    EXPECT_TRUE(core::usable_range(*found, 20));
  }
}

// The variable maps to itself, while dimensions are keyed by source column. Of d1 and d2, which
// share "col", only d2 appears in the map.
TEST(SchemaInferenceTest, IdentityMapping) {
  core::Schema schema;
  schema.variables.push_back({"v", core::VariableType{core::VariableType::Continuous{3, std::nullopt}}});
  schema.dimensions.push_back({"d1", "col", std::nullopt});
  schema.dimensions.push_back({"d2", "col", std::string("daily")});
  schema.dimensions.push_back({"d3", "other", std::nullopt});
  IngestMapping mapping = identity_mapping(schema);
  EXPECT_EQ(mapping.variable_columns, (std::unordered_map<std::string, std::string>{{"v", "v"}}));
  EXPECT_EQ(mapping.dimension_columns,
            (std::unordered_map<std::string, std::string>{{"col", "d2"}, {"other", "d3"}}));
}

}  // namespace
}  // namespace murv::ingest
