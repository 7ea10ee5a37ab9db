/*
 * Tests how rows read from JSON lines or CSV are mapped onto a schema's dimensions and variables.
 * Mapping is done both for one row with map_row and for a whole RowSet with map_rows, and the two
 * results are compared case by case. A row without a usable value for a fed dimension is dropped,
 * while a missing variable value is kept as absent. Dimension values become text, and some
 * null-like texts become null or count as missing. The mapped set orders variables by the schema,
 * then by names known only to the mapping. The last test covers how RowSetBuilder stores column
 * names and texts.
 */
#include "engine/ingest/column_mapper.h"

#include <gtest/gtest.h>

#include <map>

#include "engine/ingest/csv_reader.h"
#include "engine/ingest/json_reader.h"
#include "engine/ingest/schema_inference.h"
#include "ingest/ingest_test_util.h"

namespace murv::ingest {
namespace {

// Parses newline-separated JSON objects into a RowSet.
RowSet json_rows(const std::string& text) { return parse_json_lines_rows(FileBuffer::from_text(text)); }

// One continuous variable v (4 bins over [0, 1]) and one dimension d fed by the column d with no
// granularity.
core::Schema schema_v_d() {
  core::Schema s;
  s.variables.push_back({"v", core::VariableType{core::VariableType::Continuous{4, core::Range{0, 1}}}});
  s.dimensions.push_back({"d", "d", std::nullopt});
  return s;
}

// "d=<text>|v=<json>|" of a mapped row (dimensions, then variables, each
// by name), or "unusable".
std::string describe(const std::optional<MappedRow>& row) {
  if (!row) return "unusable";
  std::string out;
  // Copying into std::map sorts by name, so the output does not depend on the order of the mapped
  // row's containers.
  for (const auto& [name, text] : std::map<std::string, std::string>(row->dimensions.begin(), row->dimensions.end())) {
    out += name + "=" + text + "|";
  }
  for (const auto& [name, cell] : std::map<std::string, Cell>(row->variables.begin(), row->variables.end())) {
    out += name + "=" + cell_json(cell) + "|";
  }
  return out;
}

// Dimension values become text: numbers keep their JSON form, with 3.0 staying "3.0" and -0
// becoming "-0.0", and booleans become "true". A dimension that is null, missing, an array, an
// object, empty or a null text makes the row unusable.
TEST(ColumnMapperTest, DimensionValuesAndVariableValues) {
  IngestMapping mapping = identity_mapping(schema_v_d());
  struct Case {
    const char* row;
    const char* mapped;
  } cases[] = {
      {R"({"d":"x","v":1.5})", "d=x|v=1.5|"},
      {R"({"d":7})", "d=7|"},
      {R"({"d":2.5})", "d=2.5|"},
      {R"({"d":3.0})", "d=3.0|"},
      {R"({"d":-0})", "d=-0.0|"},
      {R"({"d":18446744073709551615})", "d=18446744073709551615|"},
      {R"({"d":1e21})", "d=1e21|"},
      {R"({"d":true,"v":null})", "d=true|v=null|"},
      {R"({"d":"e","v":[1,{"b":2,"a":1}]})", R"(d=e|v=[1,{"a":1,"b":2}]|)"},
      {R"({"d":"","v":1})", "unusable"},      // an empty text is missing
      {R"({"d":"N/A","v":1})", "unusable"},   // so is a null text
      {R"({"d":"x","v":"NA"})", "d=x|v=null|"},
      {R"({"d":"x","v":""})", "d=x|v=null|"},
      {R"({"d":"x","v":"n/a"})", R"(d=x|v="n/a"|)"},  // null texts match exactly
      {R"({"d":" spaced ","v":"abc"})", R"(d= spaced |v="abc"|)"},
      {R"({"d":null,"v":1})", "unusable"},
      {R"({"v":1})", "unusable"},
      {R"({"d":[1]})", "unusable"},
      {R"({"d":{}})", "unusable"},
      {R"({})", "unusable"},
  };
  std::string text;
  for (const auto& c : cases) text += std::string(c.row) + "\n";
  RowSet rows = json_rows(text);
  ASSERT_EQ(rows.size(), std::size(cases));

  // Maps the whole set once, so the per-row loop below can walk it in step with map_row.
  MappedRows mapped = map_rows(rows, schema_v_d(), mapping);
  size_t next = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(cases[i].row);
    auto one = map_row(rows[i], mapping);
    EXPECT_EQ(describe(one), cases[i].mapped);
    // The whole-set mapping keeps the same rows with the same values.
    if (one) {
      ASSERT_LT(next, mapped.size());
      // source_row gives the index of the input row that the mapped row came from, here the i-th
      // case.
      EXPECT_EQ(mapped.source_row(next), i);
      EXPECT_EQ(describe(mapped.to_mapped_row(next)), cases[i].mapped);
      ++next;
    }
  }
  EXPECT_EQ(mapped.size(), next);
}

TEST(ColumnMapperTest, WithoutDimensionsEveryRowMaps) {
  core::Schema schema;
  schema.variables.push_back({"v", core::VariableType{core::VariableType::Categorical{{"a"}, true}}});
  RowSet rows = json_rows("{}\n{\"other\":1}\n{\"v\":\"a\"}\n");
  IngestMapping mapping = identity_mapping(schema);
  MappedRows mapped = map_rows(rows, schema, mapping);
  ASSERT_EQ(mapped.size(), 3u);
  // With no dimensions and no matching columns, the mapped row is empty but still usable.
  EXPECT_EQ(describe(map_row(rows[0], mapping)), "");
  EXPECT_TRUE(mapped[1].variable(0).is_absent());
  EXPECT_EQ(mapped[2].variable(0).text_value(), "a");
}

TEST(ColumnMapperTest, MapRowsOverCsvRows) {
  RowSet rows = parse_csv_rows(FileBuffer::from_text("region,price,year\nnorth,1.5,2020\nsouth,,2021\n"));
  // The inferred schema makes price and region variables and year a dimension.
  core::Schema schema = infer_schema(rows);
  MappedRows mapped = map_rows(rows, schema, identity_mapping(schema));
  ASSERT_EQ(mapped.size(), 2u);
  ASSERT_EQ(mapped.variable_names(), (std::vector<std::string>{"price", "region"}));
  ASSERT_EQ(mapped.dimension_names(), (std::vector<std::string>{"year"}));
  EXPECT_EQ(mapped[1].dimension(0), "2021");
  // The empty CSV field of price stays an empty text here.
  EXPECT_EQ(mapped[1].variable(0).text_value(), "");
  EXPECT_EQ(mapped[0].variable(1).text_value(), "north");
}

TEST(ColumnMapperTest, PositionsFollowTheSchemaThenTheMapping) {
  core::Schema schema;
  schema.variables.push_back({"z", core::VariableType{core::VariableType::Continuous{1, std::nullopt}}});
  schema.variables.push_back({"unfed", core::VariableType{core::VariableType::Continuous{1, std::nullopt}}});
  schema.dimensions.push_back({"dim", "c", std::nullopt});
  schema.dimensions.push_back({"unfed_dim", "nowhere", std::nullopt});
  IngestMapping mapping;
  mapping.variable_columns = {{"z", "z"}, {"extra_col", "extra"}, {"a1", "both"}, {"a2", "both"}};
  mapping.dimension_columns = {{"c", "dim"}};
  RowSet rows = json_rows(
      "{\"z\":1,\"extra_col\":2,\"a1\":\"first\",\"a2\":\"second\",\"c\":\"k\"}\n"
      "{\"a1\":\"only first\",\"c\":\"k\"}\n");
  MappedRows mapped = map_rows(rows, schema, mapping);
  // Schema variables come first in schema order, then names that only the mapping feeds, by name
  // ("both" before "extra").
  EXPECT_EQ(mapped.variable_names(), (std::vector<std::string>{"z", "unfed", "both", "extra"}));
  // The positions of the variables listed by name: both at 2, extra at 3, unfed at 1 and z at 0.
  EXPECT_EQ(mapped.variables_by_name(), (std::vector<uint32_t>{2, 3, 1, 0}));
  EXPECT_EQ(mapped.dimension_names(), (std::vector<std::string>{"dim", "unfed_dim"}));
  EXPECT_TRUE(mapped.dimension_fed(0));
  // No column maps to unfed_dim, so it is not fed.
  EXPECT_FALSE(mapped.dimension_fed(1));
  ASSERT_EQ(mapped.size(), 2u);  // an unfed dimension rejects nothing here
  EXPECT_TRUE(mapped[0].variable(1).is_absent());
  // Of two columns feeding one variable, the later by name wins when present.
  EXPECT_EQ(mapped[0].variable(2).text_value(), "second");
  EXPECT_EQ(mapped[1].variable(2).text_value(), "only first");
  EXPECT_EQ(describe(map_row(rows[0], mapping)), R"(dim=k|both="second"|extra=2|z=1|)");
  EXPECT_EQ(describe(mapped.to_mapped_row(0)), R"(dim=k|both="second"|extra=2|z=1|)");
}

TEST(ColumnMapperTest, DimensionColumnMissingFromTheInput) {
  RowSet rows = json_rows("{\"v\":1}\n{\"v\":2}\n");
  MappedRows mapped = map_rows(rows, schema_v_d(), identity_mapping(schema_v_d()));
  // A fed dimension whose column appears in no row rejects every row.
  EXPECT_EQ(mapped.size(), 0u);
}

TEST(RowSetBuilderTest, InternsNamesAndCopiesTexts) {
  RowSetBuilder builder;
  {
    std::string column = "name", value = "first";
    builder.begin_row();
    builder.add(column, Cell::text(value));
    builder.add("n", Cell::int64(1));
    builder.add(column, Cell::text("second"));  // later wins
    builder.end_row();
    // The source strings are changed after add; the expected output below shows the builder kept
    // its own copies.
    value.assign("xxxxx");
    column.assign("xxxx");
  }
  builder.begin_row();
  builder.add("a", Cell::json("[1]"));
  builder.add("n", Cell::null());
  builder.end_row();
  builder.begin_row();
  builder.end_row();
  RowSet rows = std::move(builder).finish();
  // Column names come out sorted, and a column a row lacks is left out of that row's JSON. The
  // empty row stays as {}.
  EXPECT_EQ(rows.column_names(), (std::vector<std::string>{"a", "n", "name"}));
  EXPECT_EQ(testing::rows_json(rows), "{\"n\":1,\"name\":\"second\"}\n{\"a\":[1],\"n\":null}\n{}\n");
}

}  // namespace
}  // namespace murv::ingest
