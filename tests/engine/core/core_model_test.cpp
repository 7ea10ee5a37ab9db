/*
 * Unit tests for the core model. They cover the error chain and message prefixes, schema
 * validation and its JSON form, JSON number and string text, canonical dimension keys, the
 * histogram bin rule, stored entropy's sign of zero, and the empty distributions built from a
 * variable type. Each test states its cases as a table of inputs and exact expected outputs, so a
 * change to any text format or rule fails here first.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "engine/core/dimension_key.h"
#include "engine/core/distribution.h"
#include "engine/core/error.h"
#include "engine/core/json_text.h"
#include "engine/core/schema.h"

namespace murv::core {
namespace {

// These build VariableDefinitions without spelling out the nested VariableType variants in each
// case. The range defaults to none, and categorical allows unknown values by default.
VariableDefinition continuous(std::string name, uint32_t bins, std::optional<Range> range = {}) {
  return {std::move(name), VariableType{VariableType::Continuous{bins, range}}};
}
VariableDefinition categorical(std::string name, std::vector<std::string> cats, bool unknown = true) {
  return {std::move(name), VariableType{VariableType::Categorical{std::move(cats), unknown}}};
}

// Each add_context call prepends its text, so the last context added prints first: m, then c1,
// then c2 gives "c2: c1: m".
TEST(ErrorTest, ChainPrintsOutermostFirst) {
  EngineError e("m");
  e.add_context("c1");
  e.add_context("c2");
  EXPECT_EQ(e.full(), "c2: c1: m");
  EXPECT_EQ(EngineError(MurvError(ErrorKind::SchemaValidation, "dimension 'd' already exists")).full(),
            "schema validation error: dimension 'd' already exists");
  // An empty message still keeps the kind prefix and its ": ".
  EXPECT_STREQ(MurvError(ErrorKind::SchemaValidation, "").what(), "schema validation error: ");
}

// "x" with zero bins reports the duplicate name rather than the bad bin count, so the duplicate
// check runs first. Every rejected definition leaves the schema unchanged, which is why the size
// is still 1 afterwards.
TEST(SchemaTest, DefineVariableChecksInOrder) {
  Schema s;
  s.define_variable(continuous("x", 1));
  struct Case {
    VariableDefinition def;
    const char* message;
  } cases[] = {
      {continuous("x", 0), "schema validation error: variable 'x' already exists"},
      {continuous("y", 0), "schema validation error: variable 'y' must have bins > 0"},
      {categorical("z", {}, true), "schema validation error: variable 'z' must define at least one category"},
  };
  for (auto& c : cases) {
    try {
      s.define_variable(c.def);
      ADD_FAILURE() << "accepted " << c.def.name;
    } catch (const MurvError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::SchemaValidation);
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_EQ(s.variables.size(), 1u);
  // Names are compared case-sensitively, and a reversed range (5 to 1) is stored without
  // complaint.
  s.define_variable(continuous("X", 3, Range{5.0, 1.0}));  // case differs; bad range kept
  EXPECT_EQ(s.variables.size(), 2u);
  // Dimensions and variables have separate name spaces, but a second dimension named "x" is
  // refused.
  s.define_dimension({"x", "x", std::nullopt});  // dimension may share a variable's name
  EXPECT_THROW(s.define_dimension({"x", "other", std::string("daily")}), MurvError);
}

TEST(SchemaTest, JsonForm) {
  Schema s;
  EXPECT_EQ(s.to_json(), R"({"variables":[],"dimensions":[],"joints":[]})");
  s.define_variable(continuous("amount", 20, Range{0.0, 500.0}));
  s.define_variable(categorical("ch\"an", {"web", "store"}, false));
  s.define_variable(continuous("r", 4));
  s.define_dimension({"region", "region", std::nullopt});
  s.define_dimension({"time", "day", std::string("monthly")});
  s.joints.push_back({"amount", "r"});
  EXPECT_EQ(s.to_json(),
            R"({"variables":[{"name":"amount","var_type":{"Continuous":{"bins":20,"range":[0.0,500.0]}}},)"
            R"({"name":"ch\"an","var_type":{"Categorical":{"categories":["web","store"],"allow_unknown":false}}},)"
            R"({"name":"r","var_type":{"Continuous":{"bins":4,"range":null}}}],)"
            R"("dimensions":[{"name":"region","source_column":"region","granularity":null},)"
            R"({"name":"time","source_column":"day","granularity":"monthly"}],"joints":[["amount","r"]]})");
}

// Integral values keep a ".0" up to 1e15, and from 1e16 upward they switch to exponent form with
// no ".0". Non-finite values print as JSON null.
TEST(JsonTextTest, DoublesAndStrings) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{1.0, "1.0"},       {0.1, "0.1"},          {-0.0, "-0.0"},       {1e21, "1e21"},
               {1e16, "1e16"},     {1e15, "1000000000000000.0"}, {123.456, "123.456"},
               {0.0001, "0.0001"}, {1.5e-7, "1.5e-7"},    {5e-324, "5e-324"},   {0.1 + 0.2, "0.30000000000000004"},
               {NAN, "null"},      {-INFINITY, "null"},   {1.2345678901234567e20, "1.2345678901234567e20"}};
  for (auto& c : cases) EXPECT_EQ(json_double_text(c.v), c.text) << c.v;
  std::string s;
  append_json_string(s, std::string("a\"b\\c\n\x01\x7f\xc3\xa9", 10));
  EXPECT_EQ(s, std::string("\"a\\\"b\\\\c\\n\\u0001\x7f\xc3\xa9\""));
}

// The order of the pairs does not matter, and the canonical text sorts by dimension name. When a
// name repeats, the later value wins. The sort is by bytes, so "Zone" comes before "area", and an
// empty value is kept as "Zone:".
TEST(DimensionKeyTest, BuildAndPrint) {
  auto a = dimension_key_from_pairs({{"month", "2024-01"}, {"region", "north"}});
  auto b = dimension_key_from_pairs({{"region", "north"}, {"month", "2024-01"}});
  EXPECT_EQ(a, b);
  EXPECT_EQ(canonical_dimension_key(a), "month:2024-01/region:north");
  EXPECT_EQ(canonical_dimension_key(dimension_key_from_pairs({{"region", "north"}, {"region", "south"}})),
            "region:south");
  EXPECT_EQ(canonical_dimension_key({}), "");
  EXPECT_EQ(canonical_dimension_key(dimension_key_from_pairs({{"area", "x"}, {"Zone", ""}})), "Zone:/area:x");
}

// With no range, a 4-bin variable is binned over [0, 1). Values outside the range are clamped to
// the edge bins (-5 goes to 0, 7 and infinity go to 3), and NaN lands in bin 0.
TEST(DistributionTest, HistogramBinRule) {
  VariableType::Continuous unit{4, std::nullopt};
  struct Case {
    double v;
    std::optional<uint32_t> bin;
  } cases[] = {{0.0, 0}, {0.25, 1}, {0.999, 3}, {1.0, 3}, {-5.0, 0}, {7.0, 3}, {NAN, 0}, {INFINITY, 3}};
  for (auto& c : cases) EXPECT_EQ(histogram_bin(c.v, unit), c.bin) << c.v;
  // 5 bins over [10, 20] are 2 wide each, so 12 falls in bin (12 - 10) / 2 = 1. An empty or
  // reversed range, or zero bins, gives no bin.
  EXPECT_EQ(histogram_bin(12.0, 5, 10.0, 20.0), 1u);
  EXPECT_EQ(histogram_bin(5.0, 5, 5.0, 5.0), std::nullopt);
  EXPECT_EQ(histogram_bin(5.0, 5, 5.0, 1.0), std::nullopt);
  EXPECT_EQ(histogram_bin(5.0, 0, 0.0, 1.0), std::nullopt);
}

// Two equal counts give 1.0 bit. A single filled bin, or all-zero counts with a nonzero total,
// gives -0.0. A zero total gives +0.0.
TEST(DistributionTest, EntropyKeepsNegativeZero) {
  EXPECT_EQ(stored_entropy({1, 1}, 2), 1.0);
  EXPECT_TRUE(std::signbit(stored_entropy({4}, 4)));
  EXPECT_TRUE(std::signbit(stored_entropy({0, 0}, 3)));
  EXPECT_EQ(stored_entropy({2, 2}, 8), 1.0);
  EXPECT_FALSE(std::signbit(stored_entropy({0, 0}, 0)));
}

// A categorical variable starts with one zero count per category. A new distribution has 0 samples
// at version 1. Two continuous variables give a 2×3 grid that takes y's range. Continuous ×
// categorical gives one histogram of x's bins per category, in category order.
TEST(DistributionTest, EmptyRepresentations) {
  auto cat = DistributionRepr::from_variable(categorical("c", {"a", "b", "c"}).var_type);
  EXPECT_EQ(cat.categorical()->counts, (std::vector<uint64_t>{0, 0, 0}));
  auto d = DistributionObject::make(1, "c", {}, cat);
  EXPECT_EQ(d.sample_count, 0u);
  EXPECT_EQ(d.version, 1u);
  auto grid = JointRepr::empty_for(continuous("a", 2), continuous("b", 3, Range{1, 2}));
  auto& g = std::get<JointRepr::HistogramGrid>(grid.value);
  EXPECT_EQ(g.counts.size(), 2u);
  EXPECT_EQ(g.counts[0].size(), 3u);
  EXPECT_EQ(g.y_min, 1.0);
  auto mixed = JointRepr::empty_for(continuous("a", 2), categorical("z", {"p", "q"}));
  auto& ch = std::get<JointRepr::ConditionalHistograms>(mixed.value);
  EXPECT_EQ(ch.condition_categories, (std::vector<std::string>{"p", "q"}));
  EXPECT_EQ(ch.histograms[1].histogram()->bin_counts.size(), 2u);
}

}  // namespace
}  // namespace murv::core
