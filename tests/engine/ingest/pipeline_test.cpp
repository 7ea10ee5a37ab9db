// Whole-file ingestion: what a file's values count as, what the report
// says, which inputs are refused, and declared schemas.
#include <gtest/gtest.h>

#include <random>

#include "engine/core/error.h"
#include "engine/ingest/column_mapper.h"
#include "engine/ingest/date_bucket.h"
#include "engine/ingest/pipeline.h"
#include "engine/storage/database.h"
#include "ingest/ingest_test_util.h"

namespace murv::ingest {
namespace {

using testing::error_of;
using testing::TempDir;

// Each test, and each case that calls SetUp again, gets a database of its own under one TempDir.
// db_ is declared after dir_, so it is destroyed first, and the database closes before the
// directory is removed.
class PipelineTest : public ::testing::Test {
 protected:
  // A fresh database (the previous one, if any, is closed first).
  void SetUp() override {
    // Resetting closes the previous database before the next is created. count_ names the
    // directories db0, db1 and so on, so cases in one test never share a stored schema.
    db_.reset();
    db_ = storage::Database::create(dir_.path("db" + std::to_string(count_++)), {.raw_log = false, .open = {}});
  }

  IngestReport ingest(const std::string& name, const std::string& bytes, const IngestOptions& options = {}) {
    // Each call writes the bytes to a file of that name in the shared directory, replacing any
    // earlier file of the same name, then ingests it into the current database.
    return IngestionPipeline::ingest_file(*db_, dir_.write(name, bytes), options);
  }
  std::string ingest_error(const std::string& name, const std::string& bytes, const IngestOptions& options = {}) {
    return error_of([&] { ingest(name, bytes, options); });
  }
  // Counts of a variable at a slice ({} for the dimension-free slice).
  std::vector<uint64_t> counts(const std::string& variable, const std::map<std::string, std::string>& slice = {}) {
    const auto* d = db_->find_distribution_by_reference(variable, slice);
    // An empty vector means no distribution exists for that variable at that slice.
    if (!d) return {};
    return d->repr.counts();
  }
  // Returns 0 also when the variable is missing or not categorical, so 0 alone does not show that
  // the variable exists.
  uint64_t unknown(const std::string& variable) {
    const auto* d = db_->find_distribution_by_reference(variable, {});
    return d && d->repr.categorical() ? d->repr.categorical()->unknown_count : 0;
  }
  std::string schema() const { return db_->schema().to_json(); }
  const core::VariableDefinition* variable(const std::string& name) const { return db_->schema().find_variable(name); }

  TempDir dir_;
  int count_ = 0;
  std::unique_ptr<storage::Database> db_;
};

// A numeric column of 20 values; `extra` adds rows after them.
std::string numbers_csv(const std::string& extra) {
  std::string out = "v\n";
  for (int i = 0; i < 20; ++i) out += std::to_string(i) + "\n";
  return out + extra;
}

TEST_F(PipelineTest, NullTextsNeitherChangeTheSchemaNorCount) {
  // An unset nulls keeps the default null texts, and an empty list leaves only empty fields as
  // null. continuous is whether v must still come out continuous, and counted is the total of its
  // histogram counts.
  struct Case {
    const char* name;
    std::string extra;                   // rows after 20 numbers
    std::optional<std::vector<std::string>> nulls;
    bool continuous;
    uint64_t counted;
  } cases[] = {
      {"N/A cells", "N/A\nN/A\nN/A\n", std::nullopt, true, 20},
      {"every default null text", "NA\nN/A\nNaN\nnan\nnull\nNULL\nNone\n-\n\n", std::nullopt, true, 20},
      {"an empty list keeps only empty fields null", ",\nN/A\n", std::vector<std::string>{}, false, 0},
      {"a list of the user's", "missing\n?\n", std::vector<std::string>{"missing", "?"}, true, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    IngestOptions options;
    // A NullValues built from the case's list replaces the default null texts.
    if (c.nulls) options.nulls = NullValues(*c.nulls);
    // The CSV has one column; an empty line would be skipped, so the empty
    // field case writes "," with a second column.
    std::string csv = numbers_csv(c.extra);
    // With an empty list, "N/A" stays a text value, and that makes v categorical, so its counts
    // are not summed.
    if (std::string(c.name).find("empty list") != std::string::npos) {
      csv = "v,w\n";
      for (int i = 0; i < 20; ++i) csv += std::to_string(i) + ",1\n";
      csv += ",1\nN/A,1\n";
    }
    IngestReport r = ingest("nulls.csv", csv, options);
    ASSERT_NE(variable("v"), nullptr);
    EXPECT_EQ(variable("v")->var_type.continuous() != nullptr, c.continuous);
    // Null texts must not turn v into a dimension either.
    EXPECT_TRUE(db_->schema().dimensions.empty()) << schema();
    if (c.continuous) {
      uint64_t total = 0;
      for (uint64_t n : counts("v")) total += n;
      EXPECT_EQ(total, c.counted);
    }
    // Rows whose only value is null are still processed, not skipped.
    EXPECT_EQ(r.skipped_rows, 0u);
  }
}

TEST_F(PipelineTest, PandasStyleEmptyCellsKeepContinuousVariables) {
  // Empty cells are missing values in every column. a and b keep continuous types with ranges from
  // their two values each, the stored maximum sitting a little above the largest value (3.5
  // becomes 3.502). The all-empty last row counts toward nothing.
  ingest("p.csv", "a,b,c\n1.5,,x\n,2.0,y\n3.5,4.0,\n,,\n");
  EXPECT_EQ(schema(),
            R"({"variables":[{"name":"a","var_type":{"Continuous":{"bins":20,"range":[1.5,3.502]}}},)"
            R"({"name":"b","var_type":{"Continuous":{"bins":20,"range":[2.0,4.002]}}},)"
            R"({"name":"c","var_type":{"Categorical":{"categories":["x","y"],"allow_unknown":true}}}],)"
            R"("dimensions":[],"joints":[]})");
  // a has a value in two of its four rows, and c likewise.
  EXPECT_EQ(db_->find_distribution_by_reference("a", {})->repr.total_count(), 2u);
  EXPECT_EQ(db_->find_distribution_by_reference("c", {})->repr.total_count(), 2u);
  EXPECT_EQ(unknown("c"), 0u);  // an empty cell is missing, not unknown
}

// With 4 bins over [0, 4], -inf and inf land in the first and last bins and are both counted as
// clipped, and 1.5 lands in the second bin. The two NaNs are processed rows but are counted
// nowhere, which gives {1,1,0,1}, 5 processed and 2 clipped.
TEST_F(PipelineTest, NaNIsNeverCountedAndInfinitiesLandInEdgeBins) {
  db_->define_variable({"x", core::VariableType{core::VariableType::Continuous{4, core::Range{0, 4}}}});
  IngestOptions options;
  options.nulls = NullValues(std::vector<std::string>{});  // "nan" reaches counting as a number text
  IngestReport r = ingest("x.csv", "x\nnan\nNaN\n-inf\ninf\n1.5\n", options);
  EXPECT_EQ(counts("x"), (std::vector<uint64_t>{1, 1, 0, 1}));
  EXPECT_EQ(r.processed_rows, 5u);
  EXPECT_EQ(r.clipped, (std::vector<std::pair<std::string, uint64_t>>{{"x", 2}}));
}

// Booleans become the categories "true" and "false", and integers become "1" and "2" next to the
// text "x", each list in order of first appearance. Rows are then counted under those names.
TEST_F(PipelineTest, BooleansAndNumbersCountAsTheCategoriesInferenceMade) {
  IngestOptions options;
  options.schema.joints = {{"flag", "code"}};
  ingest("b.jsonl",
         "{\"flag\":true,\"code\":1}\n{\"flag\":false,\"code\":2}\n{\"flag\":true,\"code\":\"x\"}\n"
         "{\"flag\":true,\"code\":1}\n",
         options);
  EXPECT_EQ(schema(),
            R"({"variables":[{"name":"code","var_type":{"Categorical":{"categories":["1","2","x"],"allow_unknown":true}}},)"
            R"({"name":"flag","var_type":{"Categorical":{"categories":["true","false"],"allow_unknown":true}}}],)"
            R"("dimensions":[],"joints":[["flag","code"]]})");
  EXPECT_EQ(counts("flag"), (std::vector<uint64_t>{3, 1}));
  EXPECT_EQ(counts("code"), (std::vector<uint64_t>{2, 1, 1}));
  EXPECT_EQ(unknown("flag"), 0u);
  // The joint counts the integer codes as the variable does.
  const auto* j = db_->get_joint_distribution("flag", "code", {});
  ASSERT_NE(j, nullptr);
  EXPECT_EQ(j->sample_count, 4u);
  // Table rows follow code's categories 1, 2, x and columns follow flag's true, false. {2,0} is
  // the two code-1 rows, both true; {0,1} is code 2 with false; {1,0} is x with true.
  const auto& t = std::get<core::JointRepr::ContingencyTable>(j->repr.value);
  // Stored with the smaller name's categories first: code x flag.
  EXPECT_EQ(t.counts, (std::vector<std::vector<uint64_t>>{{2, 0}, {0, 1}, {1, 0}}));
}

// Dates written with - or /, with one-digit month or day, with a space or T before a time, with
// fractional seconds, with Z or a ±hh:mm offset, or with surrounding spaces all bucket to the
// written date. The offset never shifts the day, so 23:30-08:00 stays on the 31st. Mixed
// separators, trailing text, hour 25, a short offset, two spaces, a bare trailing dot, 30 February
// and day-first order are not dates and pass through unchanged.
TEST(DateFormsTest, WrittenDatesBucketByTheirLocalDate) {
  struct Case {
    const char* value;
    bool date;
    const char* daily;  // the value itself when it is not a date
  } cases[] = {
      {"2012-01-31", true, "2012-01-31"},
      {"2012/01/31", true, "2012-01-31"},
      {"2012/1/5", true, "2012-01-05"},
      {"2012-01-31 23:00:00", true, "2012-01-31"},
      {"2012-01-31T23:00:00", true, "2012-01-31"},
      {"2012-01-31T23:00", true, "2012-01-31"},
      {"2012-01-31T23:00:00.123456789", true, "2012-01-31"},
      {"2012-01-31T23:00:00Z", true, "2012-01-31"},
      {"2012-01-31T23:30:00+05:30", true, "2012-01-31"},
      {"2012-01-31 23:30:00-08:00", true, "2012-01-31"},
      {" 2012-01-31 ", true, "2012-01-31"},
      {"2012-01/31", false, "2012-01/31"},
      {"2012-01-31x", false, "2012-01-31x"},
      {"2012-01-31T25:00:00", false, "2012-01-31T25:00:00"},
      {"2012-01-31T23:00:00+5", false, "2012-01-31T23:00:00+5"},
      {"2012-01-31  23:00:00", false, "2012-01-31  23:00:00"},
      {"2012-01-31T23:00:00.", false, "2012-01-31T23:00:00."},
      {"2012-02-30", false, "2012-02-30"},
      {"31/01/2012", false, "31/01/2012"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_dimension_value(c.value, std::string("daily")), c.daily) << c.value;
    EXPECT_EQ(is_date_text(c.value), c.date) << c.value;
  }
}

// The two 1 January rows, at midnight and 13:00, share one daily slice, so three rows give two
// values.
TEST_F(PipelineTest, HourlyAndSlashedDatesGiveOneSlicePerDay) {
  ingest("h.csv", "when,v\n2012/01/01 00:00:00,1\n2012/01/01 13:00:00,2\n2012/01/02 01:00:00,3\n",
         [] {
           IngestOptions o;
           o.infer.date_granularity = "daily";
           return o;
         }());
  EXPECT_EQ(db_->dimension_values("when"), (std::vector<std::string>{"2012-01-01", "2012-01-02"}));
}

// Sixty distinct regions make region a dimension in the first file, which the assert checks. The
// second ingest must leave it a dimension and keep v the only variable, although v now holds text.
TEST_F(PipelineTest, ALaterFileNeverRedefinesAColumn) {
  std::string first = "region,v\n";
  for (int i = 0; i < 60; ++i) first += "r" + std::to_string(i) + "," + std::to_string(i) + "\n";
  ingest("a.csv", first);
  ASSERT_NE(db_->schema().find_dimension("region"), nullptr);
  // One region and text values: inference alone would make both categorical.
  ingest("b.csv", "region,v\nr1,x\nr1,y\n");
  EXPECT_EQ(db_->schema().variables.size(), 1u) << schema();
  EXPECT_EQ(db_->schema().dimensions.size(), 1u) << schema();
  EXPECT_EQ(variable("region"), nullptr);
}

TEST_F(PipelineTest, ReportCountsEveryRowAndClippedValues) {
  db_->define_variable({"x", core::VariableType{core::VariableType::Continuous{2, core::Range{0, 10}}}});
  db_->define_variable({"y", core::VariableType{core::VariableType::Continuous{2, core::Range{0, 10}}}});
  db_->define_dimension({"shop", "shop", std::nullopt});
  // Rows missing the dimension, whether the member is absent, null or the null text "N/A", are
  // skipped, which gives 3 of 6. The -1 and 11 for x and the 99 for y fall outside [0, 10], which
  // gives 2 clipped for x and 1 for y.
  IngestReport r = ingest("r.jsonl",
                          "{\"shop\":\"a\",\"x\":1,\"y\":1}\n{\"x\":2}\n{\"shop\":null,\"x\":3}\n"
                          "{\"shop\":\"N/A\",\"x\":3}\n{\"shop\":\"b\",\"x\":-1,\"y\":99}\n{\"shop\":\"b\",\"x\":11}\n");
  EXPECT_EQ(r.total_rows, 6u);
  EXPECT_EQ(r.processed_rows, 3u);
  EXPECT_EQ(r.skipped_rows, 3u);
  EXPECT_EQ(r.clipped, (std::vector<std::pair<std::string, uint64_t>>{{"x", 2}, {"y", 1}}));
}

TEST_F(PipelineTest, RefusedInputsNameTheirFault) {
  struct Case {
    const char* name;
    const char* bytes;
    // A header with no data and an empty .jsonl both count as having no rows. Array elements are
    // numbered from 1, so the failing 2 is element 2.
    const char* message;  // the error's end (the path varies)
  } cases[] = {
      {"empty.csv", "", "no rows in "},
      {"header.csv", "a,b\n", "no rows in "},
      {"empty.jsonl", "", "no rows in "},
      {"dup.csv", "a,b,a\n1,2,3\n", "read csv headers: the header names column 'a' twice"},
      {"arr.json", "[{\"a\":1}, 2]", "parse json array: array element 2 is not an object"},
      {"arr2.json", "[{\"a\":1}] {\"a\":2}", "parse json array: "},
  };
  for (const auto& c : cases) {
    std::string error = ingest_error(c.name, c.bytes);
    // The expected text must be a prefix of the error, and for "no rows in " the file name must
    // appear somewhere in the message.
    EXPECT_EQ(error.rfind(c.message, 0), 0u) << c.name << ": " << error;
    if (std::string(c.message) == "no rows in ") {
      EXPECT_NE(error.find(c.name), std::string::npos) << error;
    }
  }
  // No refused file may leave anything in the schema.
  EXPECT_EQ(schema(), R"({"variables":[],"dimensions":[],"joints":[]})");
}

TEST_F(PipelineTest, JsonFileHoldingOneArrayIsReadAsRecords) {
  // Whitespace around the array is allowed. The row with v null is processed but adds no count, so
  // v totals 2 of 3 rows.
  IngestReport r = ingest("a.json", " [ {\"k\":\"x\",\"v\":1}, {\"k\":\"y\",\"v\":2.5}, {\"v\":null} ]\n");
  EXPECT_EQ(r.total_rows, 3u);
  EXPECT_EQ(r.processed_rows, 3u);
  ASSERT_NE(variable("v"), nullptr);
  EXPECT_EQ(db_->find_distribution_by_reference("v", {})->repr.total_count(), 2u);
}

TEST_F(PipelineTest, DelimiterIsSniffedFromTheHeader) {
  struct Case {
    const char* name;
    const char* bytes;
    // When unset, the delimiter is sniffed from the header. A ';' inside a quoted header field is
    // ignored, so quoted.csv is split on commas; a given ':' skips sniffing.
    std::optional<char> delimiter;
  } cases[] = {
      {"semi.csv", "a;b;c\n1;2;x\n3;4;y\n", std::nullopt},
      {"tab.csv", "a\tb\tc\n1\t2\tx\n3\t4\ty\n", std::nullopt},
      {"pipe.csv", "a|b|c\n1|2|x\n3|4|y\n", std::nullopt},
      {"quoted.csv", "\"a;1\",b,c\n1,2,x\n3,4,y\n", std::nullopt},
      {"plain.tsv", "a\tb\tc\n1\t2\tx\n3\t4\ty\n", std::nullopt},
      {"given.csv", "a:b:c\n1:2:x\n3:4:y\n", ':'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    IngestOptions options;
    options.delimiter = c.delimiter;
    IngestReport r = ingest(c.name, c.bytes, options);
    EXPECT_EQ(r.processed_rows, 2u);
    EXPECT_EQ(db_->schema().variables.size(), 3u) << schema();
  }
}

// --- declared schemas ---

DeclaredVariable continuous(std::string name, std::optional<uint32_t> bins,
                            DeclaredVariable::RangeRule rule = DeclaredVariable::RangeRule::FromData,
                            core::Range range = {0, 1}) {
  // An unset bins leaves the bin count to the stored definition or to inference. range is stored
  // whatever the rule, but the cases pass it only with Fixed.
  DeclaredVariable v;
  v.name = std::move(name);
  v.kind = DeclaredVariable::Kind::Continuous;
  v.bins = bins;
  v.range_rule = rule;
  v.range = range;
  return v;
}

DeclaredVariable categorical(std::string name, std::optional<std::vector<std::string>> categories,
                             bool allow_unknown = true) {
  DeclaredVariable v;
  v.name = std::move(name);
  v.kind = DeclaredVariable::Kind::Categorical;
  v.categories = std::move(categories);
  v.allow_unknown = allow_unknown;
  return v;
}

// An empty source means the dimension reads the column of its own name, as the next test's schema
// shows.
DeclaredDimension dimension(std::string name, std::string source = "") {
  DeclaredDimension d;
  d.name = std::move(name);
  d.source_column = std::move(source);
  return d;
}

// amount keeps its declared 4 bins over [0, 100]. code holds integers but is declared categorical,
// so its categories 0, 1 and 2 come from the data. heavy, with no bin count and the Quantile rule,
// gets 20 bins over [0, 9], leaving out the single 1000000. note is ignored. day becomes a daily
// date dimension, while region gets no granularity.
TEST_F(PipelineTest, DeclaredColumnsWinOverInference) {
  IngestOptions options;
  options.schema.dimensions = {dimension("region"), dimension("day")};
  options.schema.variables = {continuous("amount", 4, DeclaredVariable::RangeRule::Fixed, {0, 100}),
                              categorical("code", std::nullopt), continuous("heavy", std::nullopt,
                                                                            DeclaredVariable::RangeRule::Quantile)};
  options.schema.ignore = {"note"};
  std::string csv = "region,day,amount,code,heavy,note\n";
  for (int i = 0; i < 1000; ++i) {
    // Row i: region alternates between EU and US, day cycles over three dates, amount is i % 150,
    // code is i % 3, heavy is i % 10 except the last row's 1000000, and note is unique to each
    // row.
    csv += std::string(i % 2 ? "EU" : "US") + ",2024-01-0" + std::to_string(1 + i % 3) + "," +
           std::to_string(i % 150) + "," + std::to_string(i % 3) + "," + (i == 999 ? "1000000" : std::to_string(i % 10)) +
           ",n" + std::to_string(i) + "\n";
  }
  IngestReport r = ingest("orders.csv", csv, options);
  EXPECT_EQ(r.processed_rows, 1000u);
  EXPECT_EQ(schema(),
            R"({"variables":[{"name":"amount","var_type":{"Continuous":{"bins":4,"range":[0.0,100.0]}}},)"
            R"({"name":"code","var_type":{"Categorical":{"categories":["0","1","2"],"allow_unknown":true}}},)"
            R"({"name":"heavy","var_type":{"Continuous":{"bins":20,"range":[0.0,9.0]}}}],)"
            R"("dimensions":[{"name":"region","source_column":"region","granularity":null},)"
            R"({"name":"day","source_column":"day","granularity":"daily"}],"joints":[]})");
  // Amounts 101..149 (49 in each of six full cycles of 150) and the one
  // extreme heavy value lie outside their ranges.
  EXPECT_EQ(r.clipped, (std::vector<std::pair<std::string, uint64_t>>{{"amount", 294}, {"heavy", 1}}));
}

// Every case also declares a valid new variable, "fresh". A rejected declaration must leave the
// schema exactly as it was, so declare checks every entry before changing anything. The last case
// repeats the stored definitions, an unset bins or category list standing for the stored one, and
// is accepted, adding only fresh: x, c and fresh make three variables.
TEST_F(PipelineTest, DeclarationConflictsFailBeforeAnyChange) {
  db_->define_variable({"x", core::VariableType{core::VariableType::Continuous{10, core::Range{0, 5}}}});
  db_->define_variable({"c", core::VariableType{core::VariableType::Categorical{{"a", "b"}, true}}});
  db_->define_dimension({"region", "region", std::nullopt});
  struct Case {
    const char* name;
    SchemaDeclaration declaration;
    const char* message;  // empty: accepted, nothing added
  } cases[] = {
      {"dimension declared a variable", {{}, {categorical("region", std::nullopt)}, {}, {}},
       "column 'region' is a dimension; it cannot be declared a variable"},
      {"variable declared a dimension", {{dimension("x")}, {}, {}, {}},
       "column 'x' is a variable; it cannot be declared a dimension"},
      {"other bins", {{}, {continuous("x", 20)}, {}, {}}, "variable 'x' already has 10 bins; declared 20"},
      {"other range", {{}, {continuous("x", 10, DeclaredVariable::RangeRule::Fixed, {0, 6})}, {}, {}},
       "variable 'x' already has range [0.0, 5.0]; declared [0.0, 6.0]"},
      {"continuous as categorical", {{}, {categorical("x", std::nullopt)}, {}, {}},
       "variable 'x' is continuous; declared categorical"},
      {"other categories", {{}, {categorical("c", std::vector<std::string>{"a"})}, {}, {}},
       "variable 'c' already has other categories or unknown handling"},
      {"other unknown handling", {{}, {categorical("c", std::vector<std::string>{"a", "b"}, false)}, {}, {}},
       "variable 'c' already has other categories or unknown handling"},
      {"other source column", {{dimension("region", "area")}, {}, {}, {}},
       "dimension 'region' already reads column 'region'; declared 'area'"},
      {"both ways at once", {{dimension("k")}, {categorical("k", std::nullopt)}, {}, {}},
       "column 'k' is declared both as a dimension and as a variable"},
      {"declared and ignored", {{}, {categorical("k", std::nullopt)}, {"k"}, {}},
       "column 'k' is both declared and ignored"},
      {"joint of a dimension", {{}, {}, {}, {{"x", "region"}}}, "joint (x, region): 'region' is not a variable"},
      {"empty range", {{}, {continuous("n", 3, DeclaredVariable::RangeRule::Fixed, {2, 2})}, {}, {}},
       "variable 'n': range [2.0, 2.0] must be finite with min < max"},
      {"a category twice", {{}, {categorical("n", std::vector<std::string>{"a", "b", "a"})}, {}, {}},
       "variable 'n' lists category 'a' twice"},
      {"no category", {{}, {categorical("n", std::vector<std::string>{})}, {}, {}},
       "variable 'n' must define at least one category"},
      {"same definitions again",
       {{dimension("region")},
        {continuous("x", 10, DeclaredVariable::RangeRule::Fixed, {0, 5}), continuous("x", std::nullopt),
         categorical("c", std::vector<std::string>{"a", "b"}), categorical("c", std::nullopt)},
        {},
        {}},
       ""},
  };
  const std::string before = schema();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A valid new variable rides along, to show nothing is added on failure.
    SchemaDeclaration d = c.declaration;
    d.variables.push_back(continuous("fresh", 2, DeclaredVariable::RangeRule::Fixed, {0, 1}));
    std::string error = error_of([&] { IngestionPipeline::declare(*db_, d); });
    if (*c.message) {
      EXPECT_EQ(error, c.message);
      EXPECT_EQ(schema(), before);
      // The repeated call is caught to check that the error carries the Schema code.
      try {
        IngestionPipeline::declare(*db_, d);
      } catch (const EngineError& e) {
        EXPECT_EQ(e.code(), ErrorCode::Schema);
      }
    } else {
      EXPECT_EQ(error, "<no error>");
      EXPECT_EQ(db_->schema().variables.size(), 3u) << schema();
    }
  }
}

// With no rows to infer from, a categorical variable must list its categories and a continuous one
// must give its range.
TEST_F(PipelineTest, DeclaringWithoutRowsNeedsCompleteVariables) {
  SchemaDeclaration d;
  d.variables = {categorical("c", std::nullopt)};
  EXPECT_EQ(error_of([&] { IngestionPipeline::declare(*db_, d); }),
            "variable 'c': no rows to take its categories from; give 'categories'");
  d.variables = {continuous("x", 10)};
  EXPECT_EQ(error_of([&] { IngestionPipeline::declare(*db_, d); }),
            "variable 'x': no rows to take its range from; give 'range'");
}

// The joint declared with this ingest counts its three rows.
TEST_F(PipelineTest, JointsCountTheRowsOfTheCallThatDeclaresThem) {
  IngestOptions options;
  options.schema.joints = {{"a", "b"}};
  ingest("j.csv", "a,b\nx,1\ny,2\nx,2\n", options);
  const auto* j = db_->get_joint_distribution("a", "b", {});
  ASSERT_NE(j, nullptr);
  EXPECT_EQ(j->sample_count, 3u);
  // Declaring the pair again (either order) adds nothing.
  options.schema.joints = {{"b", "a"}};
  // (b, a) names the same pair, so no second joint is made, and the one new row brings the count
  // to 3 + 1 = 4.
  ingest("j2.csv", "a,b\nx,1\n", options);
  EXPECT_EQ(db_->schema().joints.size(), 1u);
  EXPECT_EQ(db_->get_joint_distribution("a", "b", {})->sample_count, 4u);
}

// Schema work on a very wide input costs time linear in its columns:
// inference, defining, re-ingesting against the stored schema and mapping
// each look columns up by name. With a scan per column this input takes
// minutes; without, a fraction of a second.
TEST_F(PipelineTest, VeryWideInputsCostNoScanPerColumn) {
  constexpr int kColumns = 100000;
  // A single row of 100000 integer columns, each holding i % 7, is built directly in memory, so no
  // file parsing adds to the time.
  RowSetBuilder b;
  b.begin_row();
  for (int i = 0; i < kColumns; ++i) b.add("c" + std::to_string(i), Cell::int64(i % 7));
  b.end_row();
  RowSet rows = std::move(b).finish();
  for (int pass = 0; pass < 2; ++pass) {  // the second finds every column already decided
    // Both passes must leave exactly one variable per column.
    IngestionPipeline::prepare_schema(*db_, &rows, IngestOptions{}, true);
    ASSERT_EQ(db_->schema().variables.size(), size_t{kColumns});
  }
  MappedRows mapped = map_rows(rows, db_->schema(), identity_mapping(db_->schema()), NullValues());
  const auto& variables = db_->schema().variables;
  // The schema position of c99999 is looked up by name, not assumed to be the last.
  const size_t last = std::find_if(variables.begin(), variables.end(),
                                   [](const auto& v) { return v.name == "c99999"; }) - variables.begin();
  // 99999 % 7 is 4, so the mapped value must read back as 4.0.
  EXPECT_EQ(mapped.variable(0, last).number_as_double(), 99999 % 7);
}

}  // namespace
}  // namespace murv::ingest
