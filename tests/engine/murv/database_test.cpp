// The façade as a program uses it: each source of rows counts the same,
// handles open as their options say, merges and partials add up, and every
// failure is one EngineError whose code says what went wrong.
#include "engine/murv.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ingest/arrow_test_util.h"
#include "test_support.h"

namespace murv {
namespace {

using test_support::error_of;
using test_support::spit;

// One source row; every builder below writes these three columns under the same names.
struct Row {
  std::string region;
  std::string channel;
  double amount;
};

// Under declared() the amount bins have edges 0, 25, 50, 75, 100. So EU (5, 15, 55) counts 2 0 1 0
// and US (25, 95) counts 0 1 0 1, the numbers the first test expects.
const std::vector<Row> kFirst = {
    {"EU", "web", 5}, {"EU", "shop", 15}, {"US", "web", 25}, {"US", "web", 95}, {"EU", "web", 55},
};
// Three more rows over the same two regions, so adding them creates no new slice and touches all
// four distributions.
const std::vector<Row> kSecond = {{"EU", "shop", 75}, {"US", "shop", 35}, {"EU", "web", 45}};

// Everything declared, so every source yields the same schema whatever
// inference would make of its types.
IngestOptions declared() {
  // region is the one dimension. amount gets four bins over the fixed range 0 to 100, and channel
  // gets the category order web, shop, which is the count order in the expected output (channel
  // EU: web 2, shop 1).
  IngestOptions o;
  o.schema.dimensions.push_back(DeclaredDimension{"region", "", true, std::nullopt});
  DeclaredVariable amount;
  amount.name = "amount";
  amount.bins = 4;
  amount.range_rule = DeclaredVariable::RangeRule::Fixed;
  amount.range = {0.0, 100.0};
  DeclaredVariable channel;
  channel.name = "channel";
  channel.kind = DeclaredVariable::Kind::Categorical;
  channel.categories = std::vector<std::string>{"web", "shop"};
  o.schema.variables = {amount, channel};
  return o;
}

std::string csv_of(const std::vector<Row>& rows) {
  std::string text = "region,channel,amount\n";
  // std::to_string writes six decimals, so 5 becomes 5.000000; the expected counts show these
  // still land in the same bins.
  for (const Row& r : rows) text += r.region + "," + r.channel + "," + std::to_string(r.amount) + "\n";
  return text;
}

Records records_of(const std::vector<Row>& rows) {
  // Each row is opened, filled cell by cell and closed; finish is called on an rvalue, so the
  // builder is not used afterwards.
  RecordsBuilder b;
  for (const Row& r : rows) {
    b.begin_row();
    b.add("region", Cell::text(r.region));
    b.add("channel", Cell::text(r.channel));
    b.add("amount", Cell::float64(r.amount));
    b.end_row();
  }
  return std::move(b).finish();
}

ArrowArrayStream arrow_of(const std::vector<Row>& rows) {
  namespace t = ingest::testing;
  // Arrow stores columns, so the rows are first split into one vector per column.
  std::vector<std::string> regions, channels;
  std::vector<double> amounts;
  for (const Row& r : rows) {
    regions.push_back(r.region);
    channels.push_back(r.channel);
    amounts.push_back(r.amount);
  }
  const auto n = static_cast<int64_t>(rows.size());
  auto text = [&](std::string name, const std::vector<std::string>& values) {
    auto buffers = t::utf8_buffers(values);
    // In the Arrow C data interface "u" is a UTF-8 string column; the first buffer slot is left
    // empty and the string buffers fill the other two.
    return t::TestColumn{std::move(name), "u", n, 0, 0, {std::nullopt, buffers[0], buffers[1]}, nullptr};
  };
  // "g" is float64; all three columns have length n.
  std::vector<t::TestColumn> columns = {text("region", regions), text("channel", channels),
                                        {"amount", "g", n, 0, 0, {std::nullopt, t::bytes_of(amounts)}, nullptr}};
  t::StreamData data;
  data.schema_columns = columns;
  // The schema and the one batch use the same columns, so the stream yields all n rows in a single
  // batch.
  data.batches.push_back({columns, n});
  return t::export_stream(std::move(data));
}

// What a user sees of a database: every slice of both variables.
std::string contents(const Database& db) {
  // Lists amount slices, then channel slices, each labelled with the value of the slice's first
  // dimension only, e.g. "amount EU: 2 0 1 0 unknown 0 total 3".
  std::string out;
  for (const char* variable : {"amount", "channel"}) {
    for (const Slice& slice : db.slices(variable)) {
      const Distribution d = db.distribution(variable, slice);
      out += std::string(variable) + (slice.empty() ? "" : " " + slice.begin()->second) + ":";
      for (uint64_t c : d.counts) out += " " + std::to_string(c);
      out += " unknown " + std::to_string(d.unknown) + " total " + std::to_string(d.total) + "\n";
    }
  }
  return out;
}

class FacadeTest : public test_support::TempDirTest {
 protected:
  // Each database gets its own subdirectory of dir_, which later tests reach again by path for
  // open and merge.
  Database create(const std::string& name, CreateOptions options = {}) {
    return Database::create(dir_ / name, options);
  }
  std::filesystem::path csv(const std::string& name, const std::vector<Row>& rows) {
    // create_directories succeeds when dir_ already exists, so csv works whether or not a database
    // was created first.
    std::filesystem::create_directories(dir_);
    spit(dir_ / name, csv_of(rows));
    return dir_ / name;
  }
};

TEST_F(FacadeTest, FilesRecordsAndArrowStreamsCountAlike) {
  Database from_file = create("file");
  const IngestReport file_report = from_file.ingest(csv("rows.csv", kFirst), declared());
  Database from_records = create("records");
  const IngestReport records_report = from_records.ingest(records_of(kFirst), declared());
  Database from_arrow = create("arrow");
  ArrowArrayStream stream = arrow_of(kFirst);
  // The stream is passed by address so ingest can take it over; the release check below confirms
  // it did.
  const IngestReport arrow_report = from_arrow.ingest(&stream, declared());

  const std::string expected =
      "amount EU: 2 0 1 0 unknown 0 total 3\n"
      "amount US: 0 1 0 1 unknown 0 total 2\n"
      "channel EU: 2 1 unknown 0 total 3\n"
      "channel US: 2 0 unknown 0 total 2\n";
  EXPECT_EQ(contents(from_file), expected);
  EXPECT_EQ(contents(from_records), expected);
  EXPECT_EQ(contents(from_arrow), expected);
  for (const IngestReport* r : {&file_report, &records_report, &arrow_report}) {
    EXPECT_EQ(r->total_rows, 5u);
    EXPECT_EQ(r->processed_rows, 5u);
  }
  EXPECT_EQ(stream.release, nullptr);  // taken over and released
  // A fixed range of 0 to 100 in 4 bins gives width 25.
  EXPECT_EQ(from_file.distribution("amount", {}).edges, (std::vector<double>{0, 25, 50, 75, 100}));
}

TEST_F(FacadeTest, OpenAndCreateDoWhatTheirOptionsSay) {
  CreateOptions no_log;
  // With raw_log off, nothing is written under raw; this is checked once the handle is gone.
  no_log.raw_log = false;
  {
    Database db = create("db", no_log);
    db.ingest(records_of(kFirst), declared());
    db.close();
    EXPECT_FALSE(db.is_open());
    db.close();  // closing again does nothing
  }
  // Checked outside the block, after the database has been destroyed.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "db" / "raw"));

  OpenOptions read_only;
  read_only.access = OpenOptions::Access::ReadOnly;
  Database reader = Database::open(dir_ / "db", read_only);
  // Two variables times two regions (EU, US) make four distributions.
  EXPECT_EQ(reader.stats().distributions, 4u);
  ErrorCode code{};
  // error_of runs the call, returns the EngineError message and writes its code.
  error_of([&] { reader.ingest(records_of(kSecond), declared()); }, &code);
  EXPECT_EQ(code, ErrorCode::ReadOnly);

  // A writer of this process holds the lock: a second writer fails at once.
  Database writer = Database::open(dir_ / "db", {});
  OpenOptions no_wait;
  // With a zero timeout the lock attempt gives up at once instead of waiting for the other writer.
  no_wait.lock.timeout_seconds = 0.0;
  error_of([&] { Database::open(dir_ / "db", no_wait); }, &code);
  EXPECT_EQ(code, ErrorCode::Lock);
  // Closed here so the limited open below can take the write lock.
  writer.close();

  // A limit on distributions fails the call that passes it, and undoes it.
  OpenOptions limited;
  // The database holds 4 distributions; the APAC row would add amount and channel for APAC, making
  // 6, one past the limit.
  limited.max_distributions = 5;
  Database small = Database::open(dir_ / "db", limited);
  std::vector<Row> more = kSecond;
  more.push_back({"APAC", "web", 1});
  const std::string before = contents(small);
  error_of([&] { small.ingest(records_of(more), declared()); }, &code);
  EXPECT_EQ(code, ErrorCode::InvalidArgument);
  // The comparison covers EU and US too, so the kSecond rows from the same failed call were not
  // kept either.
  EXPECT_EQ(contents(small), before);

  error_of([&] { Database::open(dir_ / "missing", {}); }, &code);
  EXPECT_EQ(code, ErrorCode::NotFound);
}

TEST_F(FacadeTest, MergesAndPartialsAddUpToCountingEverythingOnce) {
  // whole counts every row in one pass; each route below must reach the same contents.
  std::vector<Row> all = kFirst;
  all.insert(all.end(), kSecond.begin(), kSecond.end());
  Database whole = create("whole");
  whole.ingest(records_of(all), declared());

  Database a = create("a");
  a.ingest(records_of(kFirst), declared());
  Database b = create("b");
  b.ingest(records_of(kSecond), declared());
  MergeOptions schema_only;
  // A schema-only merge must not move counts: total_samples stays at 5 rows times 2 variables.
  schema_only.schema_only = true;
  a.merge(b, schema_only);
  EXPECT_EQ(a.stats().total_samples, 10u);
  const MergeReport merged = a.merge(b, {});
  // kSecond touches EU and US of both variables, so all four distributions change; b's counts are
  // merged exactly once.
  EXPECT_EQ(merged.distributions_updated, 4u);
  EXPECT_EQ(contents(a), contents(whole));

  Database c = create("c");
  c.ingest(records_of(kFirst), declared());
  // A counter built from c's schema JSON; fixed_schema keeps the CSV from changing that schema, so
  // its partial fits c.
  Database counter = Database::counter(c.schema_json());
  counter.ingest(csv("second.csv", kSecond), [] {
    IngestOptions fixed;
    fixed.fixed_schema = true;
    return fixed;
  }());
  c.apply(counter.partial(), {});
  EXPECT_EQ(contents(c), contents(whole));

  // Merging a directory reads its flushed counts.
  Database d = create("d");
  d.ingest(records_of(kFirst), declared());
  d.merge(dir_ / "b", {});
  EXPECT_EQ(contents(d), contents(whole));
}

TEST_F(FacadeTest, QueriesSeeEveryChange) {
  Database db = create("db");
  db.ingest(records_of(kFirst), declared());
  // Equal results on repeated calls, and a different one after new rows, show that queries see the
  // current counts.
  const std::string statement = "COMPARE amount BETWEEN region:EU AND region:US";
  const std::string first = to_csv(db.query(statement));
  EXPECT_EQ(to_csv(db.query(statement)), first);
  db.ingest(records_of(kSecond), declared());
  EXPECT_NE(to_csv(db.query(statement)), first);
}

TEST_F(FacadeTest, EveryFailureIsAnEngineErrorOfItsKind) {
  Database db = create("db");
  db.ingest(records_of(kFirst), declared());
  // A counter with no variables, dimensions or joints, whose partial cannot fit db's schema.
  Database other_schema = Database::counter(R"({"variables":[],"dimensions":[],"joints":[]})");
  SchemaDeclaration wider;
  DeclaredVariable amount;
  amount.name = "amount";
  // 8 bins where db declared amount with 4, so redeclaring it fails.
  amount.bins = 8;
  amount.range_rule = DeclaredVariable::RangeRule::Fixed;
  amount.range = {0.0, 100.0};
  wider.variables = {amount};
  // Default-constructed and never opened, so every call on it fails as closed.
  Database closed;

  struct Case {
    const char* what;
    std::function<void()> call;
    ErrorCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"statement that does not parse", [&] { db.query("COMPARE"); }, ErrorCode::Parse, "parse error"},
      {"unknown variable", [&] { db.query("SHOW price AT region:EU"); }, ErrorCode::Parse,
       "unknown variable 'price'"},
      {"slice without data", [&] { db.distribution("amount", {{"region", "APAC"}}); }, ErrorCode::NotFound,
       "distribution not found"},
      {"slices of an unknown variable", [&] { db.slices("price"); }, ErrorCode::NotFound,
       "unknown variable 'price'"},
      {"joint of a dimension", [&] { db.define_joint("amount", "region"); }, ErrorCode::Schema, "region"},
      {"redeclared bins", [&] { db.declare(wider); }, ErrorCode::Schema, "amount"},
      {"partial of another schema", [&] { db.apply(other_schema.partial(), {}); }, ErrorCode::Schema, ""},
      {"damaged partial", [&] { db.apply("MURVPART garbage", {}); }, ErrorCode::Corruption, ""},
      {"merge into itself", [&] { db.merge(db, {}); }, ErrorCode::InvalidArgument, "itself"},
      {"merge its own directory", [&] { db.merge(dir_ / "db", {}); }, ErrorCode::InvalidArgument, "itself"},
      {"counter of a malformed schema", [&] { Database::counter("{"); }, ErrorCode::InvalidArgument, "count: schema"},
      {"closed handle", [&] { closed.stats(); }, ErrorCode::InvalidArgument, "database is closed"},
  };
  // Taken before the cases so the final check shows that no failing call changed any counts.
  const std::string before = contents(db);
  for (const Case& c : cases) {
    ErrorCode code{};
    const std::string message = error_of(c.call, &code);
    EXPECT_EQ(code, c.code) << c.what << ": " << message;
    // An empty expected message is found in any string, so those cases check only the code.
    EXPECT_NE(message.find(c.message), std::string::npos) << c.what << ": " << message;
  }
  EXPECT_EQ(contents(db), before);
}

}  // namespace
}  // namespace murv
