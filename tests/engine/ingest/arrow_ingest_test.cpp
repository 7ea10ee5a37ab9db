/*
 * Tests Arrow ingestion from single columns up to whole streams. It covers arrow_rows turning each
 * tested Arrow format into cells, batch and column offsets, batch-level nulls, time zone lookup,
 * and streams through ingest_arrow_stream. Helpers build TestColumn buffers by hand (validity,
 * offsets, views, dictionaries) and export them as Arrow C structures. One fixture is written both
 * as CSV and as 7-row Arrow batches, so the two paths can be compared count for count. Stream
 * tests also use g_arrow_releases to check that the stream, its schema and the handed-over batches
 * are released on success and on failure, and that a failure leaves no distribution.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <sstream>

#include "arrow_test_util.h"
#include "engine/core/error.h"
#include "engine/core/json_text.h"
#include "engine/ingest/arrow_batch.h"
#include "engine/ingest/arrow_ingest.h"
#include "engine/ingest/arrow_stream.h"
#include "engine/ingest/arrow_time_zone.h"
#include "engine/ingest/pipeline.h"
#include "ingest/ingest_test_util.h"
#include "tests/engine/database_contents.h"

namespace murv::ingest {
namespace {

// Inference as `config` says, parts of `rows` rows.
IngestOptions stream_options(const InferConfig& config, size_t rows) {
  IngestOptions options;
  options.infer = config;
  // batch_size is how many rows each counting part holds, independent of how the producer cuts its
  // Arrow batches.
  options.batch_size = rows;
  return options;
}


using testing::Bytes;
using testing::TestColumn;
using testing::bytes_of;
using testing::validity;

// Builds a 3-row column whose first buffer is a validity bitmap when `valid` is given, or an
// absent slot otherwise, and whose second buffer is `data`. null_count counts the zeros, so {1, 0,
// 1} gives one null.
TestColumn fixed(std::string name, std::string format, Bytes data, std::vector<int> valid = {}) {
  TestColumn c;
  c.name = std::move(name);
  c.format = std::move(format);
  c.length = 3;
  if (!valid.empty()) {
    c.null_count = static_cast<int64_t>(std::count(valid.begin(), valid.end(), 0));
    c.buffers.push_back(validity(valid));
  } else {
    c.buffers.push_back(std::nullopt);
  }
  c.buffers.push_back(std::move(data));
  return c;
}

// Starts from fixed() to get the validity slot. It then puts the offsets in slot 1 and appends the
// character data, following the utf8 layout (validity, offsets, data). The length comes from the
// number of texts, not the default 3.
TestColumn utf8(std::string name, const std::vector<std::string>& texts, std::vector<int> valid = {}) {
  TestColumn c = fixed(std::move(name), "u", {}, std::move(valid));
  auto buffers = testing::utf8_buffers(texts);
  c.length = static_cast<int64_t>(texts.size());
  c.buffers[1] = buffers[0];
  c.buffers.push_back(buffers[1]);
  return c;
}

// A utf8 view column: "abc" inline, then a text longer than 12 bytes kept
// in a data buffer, then a null.
TestColumn utf8_view(std::string name, int32_t long_offset = 0) {
  // This text is 31 bytes long, too long for the 12 inline bytes of a view, so it must be stored
  // in the data buffer.
  const std::string long_text = "a text longer than twelve bytes";
  // There are three 16-byte views. Each starts with a 4-byte length. A short view holds its bytes
  // inline, while a long one holds a 4-byte prefix, a buffer index and an offset. The third view
  // stays zeroed and is null through validity {1, 1, 0}.
  Bytes views(48, 0);
  int32_t size = 3;
  std::memcpy(views.data(), &size, 4);
  std::memcpy(views.data() + 4, "abc", 3);
  size = static_cast<int32_t>(long_text.size());
  int32_t index = 0;
  std::memcpy(views.data() + 16, &size, 4);
  std::memcpy(views.data() + 20, long_text.data(), 4);
  std::memcpy(views.data() + 24, &index, 4);
  // long_offset 5 places the 31-byte text at bytes 5..35 of a 31-byte buffer, which the
  // malformed-stream test expects to be refused.
  std::memcpy(views.data() + 28, &long_offset, 4);
  TestColumn c = fixed(std::move(name), "vu", views, {1, 1, 0});
  c.buffers.push_back(Bytes(long_text.begin(), long_text.end()));
  // The last buffer lists each data buffer's length as an int64, here the one 31-byte buffer.
  c.buffers.push_back(bytes_of(std::vector<int64_t>{static_cast<int64_t>(long_text.size())}));
  return c;
}

// The indices are int8 (format "c") into a utf8 dictionary of `values`, with no validity buffer.
TestColumn dictionary(std::string name, std::vector<int8_t> indices, std::vector<std::string> values) {
  TestColumn c = fixed(std::move(name), "c", bytes_of(indices));
  c.dictionary = std::make_shared<TestColumn>(utf8("", values));
  return c;
}

// Every cell of a column of `rows`, as JSON, comma-separated.
std::string column_json(const RowSet& rows, const std::string& column) {
  std::string out;
  for (size_t r = 0; r < rows.size(); ++r) {
    if (r > 0) out += ',';
    append_cell_json(out, rows[r].get(column));
  }
  return out;
}

// In this test, validity masks apply on top of the data: i8's 0 and f64's 1e300 are null. NaN of
// either float width is also null. Booleans are bit-packed, built with validity(), and print as
// strings. Decimal "d:10,2" scales 12345 to 123.45. Dates and timestamps floor toward minus
// infinity, so -1 day, -1 ms or -1 µs fall on 1969-12-31. Zoned timestamps print local time:
// 1709850600 s at +02:00 is 2024-03-08T00:30:00. The null type has no buffers, and every cell is
// null.
TEST(ArrowRowsTest, ValuesOfEachTypeBecomeCells) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<TestColumn> columns = {
      fixed("i8", "c", bytes_of(std::vector<int8_t>{-1, 0, 127}), {1, 0, 1}),
      fixed("i16", "s", bytes_of(std::vector<int16_t>{-300, 0, 300})),
      fixed("i32", "i", bytes_of(std::vector<int32_t>{-70000, 1, 70000})),
      fixed("i64", "l", bytes_of(std::vector<int64_t>{std::numeric_limits<int64_t>::min(), 0, 5})),
      fixed("u8", "C", bytes_of(std::vector<uint8_t>{0, 200, 255})),
      fixed("u16", "S", bytes_of(std::vector<uint16_t>{0, 60000, 1})),
      fixed("u32", "I", bytes_of(std::vector<uint32_t>{4000000000u, 0, 1})),
      fixed("u64", "L", bytes_of(std::vector<uint64_t>{0, 9223372036854775808ull, 7})),
      fixed("f32", "f", bytes_of(std::vector<float>{1.5f, std::numeric_limits<float>::quiet_NaN(), -0.25f})),
      fixed("f64", "g", bytes_of(std::vector<double>{nan, 2.5, 1e300}), {1, 1, 0}),
      fixed("flag", "b", validity({1, 0, 1})),
      fixed("dec", "d:10,2", bytes_of(std::vector<__int128>{12345, -5, 0})),
      utf8("text", {"x", "", "yz"}, {1, 1, 0}),
      utf8_view("view"),
      dictionary("region", {1, 0, 1}, {"EU", "US"}),
      fixed("day", "tdD", bytes_of(std::vector<int32_t>{0, 19789, -1})),
      fixed("day64", "tdm", bytes_of(std::vector<int64_t>{0, 19789LL * 86400000 + 5, -1})),
      fixed("ts_local", "tsu:", bytes_of(std::vector<int64_t>{1709800200000000, 0, -1})),
      fixed("ts_east", "tss:+02:00", bytes_of(std::vector<int64_t>{1709850600, 1709800200, 0})),
      fixed("ts_west", "tsn:-05:30", bytes_of(std::vector<int64_t>{1709800200000000000, 0, 1})),
      TestColumn{"nothing", "n", 3, 3, 0, {}, nullptr},
  };
  const struct {
    const char* column;
    const char* cells;
  } cases[] = {
      {"i8", "-1,null,127"},
      {"i16", "-300,0,300"},
      {"i32", "-70000,1,70000"},
      {"i64", "-9223372036854775808,0,5"},
      {"u8", "0,200,255"},
      {"u16", "0,60000,1"},
      {"u32", "4000000000,0,1"},
      {"u64", "0,9223372036854775808,7"},  // above the signed range: stays unsigned
      {"f32", "1.5,null,-0.25"},            // NaN is null
      {"f64", "null,2.5,null"},
      {"flag", "\"true\",\"false\",\"true\""},
      {"dec", "123.45,-0.05,0.0"},
      {"text", "\"x\",\"\",null"},
      {"view", "\"abc\",\"a text longer than twelve bytes\",null"},
      {"region", "\"US\",\"EU\",\"US\""},
      {"day", "\"1970-01-01\",\"2024-03-07\",\"1969-12-31\""},
      {"day64", "\"1970-01-01\",\"2024-03-07\",\"1969-12-31\""},
      {"ts_local", "\"2024-03-07T08:30:00\",\"1970-01-01T00:00:00\",\"1969-12-31T23:59:59\""},
      {"ts_east", "\"2024-03-08T00:30:00\",\"2024-03-07T10:30:00\",\"1970-01-01T02:00:00\""},
      {"ts_west", "\"2024-03-07T03:00:00\",\"1969-12-31T18:30:00\",\"1969-12-31T18:30:00\""},
      {"nothing", "null,null,null"},
  };
  ArrowRecordSchema schema;
  {
    ArrowSchema exported = testing::export_schema(columns);
    schema = parse_arrow_schema(exported);
    exported.release(&exported);
  }
  ArrowArray exported = testing::export_batch(columns, 3);
  ArrowBatch batch(&exported, schema);
  // ArrowBatch takes over the exported array and clears its release callback, so the test must not
  // release it again.
  EXPECT_EQ(exported.release, nullptr);  // taken over
  // Rows 0..1 and 1..3 as two ranges: a range may start inside a batch.
  const ArrowRowRange ranges[] = {{&batch, 0, 1}, {&batch, 1, 3}};
  RowSet rows = arrow_rows(schema, ranges);
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& c : cases) EXPECT_EQ(column_json(rows, c.column), c.cells) << c.column;
}

TEST(ArrowRowsTest, OffsetsOfBatchAndColumnBothApply) {
  // The batch starts at its row 1, the column at its element 1: row 0 of
  // the batch is element 2 of the column.
  std::vector<TestColumn> columns = {fixed("v", "i", bytes_of(std::vector<int32_t>{10, 11, 12, 13}))};
  columns[0].length = 4;
  columns[0].offset = 1;
  ArrowSchema s = testing::export_schema(columns);
  ArrowRecordSchema schema = parse_arrow_schema(s);
  s.release(&s);
  ArrowArray a = testing::export_batch(columns, 2);
  // The batch offset is set on the exported struct array, in addition to the column's own offset
  // of 1.
  a.offset = 1;
  ArrowBatch batch(&a, schema);
  const ArrowRowRange range{&batch, 0, 2};
  EXPECT_EQ(column_json(arrow_rows(schema, {&range, 1}), "v"), "12,13");
}

// A validity bitmap on the struct array itself marks row 1 null in every column, even though each
// child holds a value there.
TEST(ArrowRowsTest, ARowTheBatchMarksNullHasNoValues) {
  std::vector<TestColumn> columns = {fixed("v", "i", bytes_of(std::vector<int32_t>{10, 11, 12})),
                                     utf8("s", {"a", "b", "c"})};
  ArrowSchema s = testing::export_schema(columns);
  ArrowRecordSchema schema = parse_arrow_schema(s);
  s.release(&s);
  ArrowArray a = testing::export_batch(columns, 3);
  const Bytes rows_valid = validity({1, 0, 1});
  // rows_valid must outlive the batch, because buffers[0] points into it.
  a.buffers[0] = rows_valid.data();
  a.null_count = 1;
  ArrowBatch batch(&a, schema);
  const ArrowRowRange range{&batch, 0, 3};
  RowSet rows = arrow_rows(schema, {&range, 1});
  EXPECT_EQ(column_json(rows, "v"), "10,null,12");
  EXPECT_EQ(column_json(rows, "s"), "\"a\",null,\"c\"");
}

// Fixed offsets are accepted as "+05:30", "-0800" or "+01". Named zones use daylight rules: Paris
// is +1 h in January and +2 h in July.
TEST(ArrowTimeZoneTest, OffsetsOfFixedAndNamedZones) {
  const struct {
    const char* zone;
    int64_t utc;
    int64_t offset;
  } cases[] = {
      {"UTC", 0, 0},
      {"+05:30", 0, 19800},
      {"-0800", 0, -28800},
      {"+01", 0, 3600},
      {"Europe/Paris", 1704148200, 3600},  // January: standard time
      {"Europe/Paris", 1719873000, 7200},  // July: summer time
      {"America/New_York", 1719873000, -14400},
  };
  for (const auto& c : cases) {
    // Cases with a named zone are skipped when the machine has no zoneinfo file for them, so the
    // test does not depend on the host.
    if (std::string(c.zone).find('/') != std::string::npos &&
        !std::filesystem::exists(std::string("/usr/share/zoneinfo/") + c.zone)) {
      continue;  // no zone database on this machine
    }
    EXPECT_EQ(TimeZone::find(c.zone)->offset_at(c.utc), c.offset) << c.zone;
  }
  // Each bad name gives the same "unknown time zone" message. These are an unknown region name,
  // names containing "..", an offset past 24 hours and the empty string.
  for (const char* bad : {"Mars/Olympus", "../../etc/passwd", "+25:00", "", "Europe/../../x"}) {
    EXPECT_EQ(testing::error_of([&] { TimeZone::find(bad); }), "unknown time zone '" + std::string(bad) + "'");
  }
  // Bytes that begin like a TZif file but do not parse are reported as damaged, not as unknown.
  EXPECT_EQ(testing::error_of([] { TimeZone::from_tzif("X", "TZif2 but not really"); }),
            "time zone file of 'X' is damaged");
}

// --- whole streams ---

class ArrowStreamTest : public ::testing::Test {
 protected:
  // Each database gets its own directory under dir_, with the raw log off.
  std::unique_ptr<storage::Database> open_db(const std::string& name) {
    return storage::Database::create(std::filesystem::path(dir_.path(name)), {.raw_log = false, .open = {}});
  }
  testing::TempDir dir_;
};

// The rows of the fixture, as CSV and as Arrow columns.
struct Fixture {
  // Each vector holds one entry per row. day and day_number give the same date as text and as days
  // since the epoch.
  std::vector<std::string> day, channel;
  std::vector<int32_t> day_number, qty;
  std::vector<double> amount;
  std::vector<int> flag;
};

// Days cycle through 19789..19792 (2024-03-07..10). Channels follow (i * 7) % 3: web, shop, phone.
// qty is (i * 13) % 17, in 0..16. amount is a multiple of 0.25 in 0..25. flag is true on every
// third row.
Fixture make_fixture(size_t n) {
  Fixture f;
  const char* channels[] = {"web", "shop", "phone"};
  for (size_t i = 0; i < n; ++i) {
    const int32_t d = 19789 + static_cast<int32_t>(i % 4);
    f.day_number.push_back(d);
    const std::string dd = std::to_string(7 + i % 4);
    // The day of the month runs from 7 to 10, so single digits get a leading zero: "7" becomes
    // "2024-03-07".
    f.day.push_back("2024-03-" + std::string(dd.size() == 1 ? "0" : "") + dd);
    f.channel.push_back(channels[(i * 7) % 3]);
    f.qty.push_back(static_cast<int32_t>((i * 13) % 17));
    f.amount.push_back(static_cast<double>((i * 37) % 101) / 4.0);
    f.flag.push_back(i % 3 == 0);
  }
  return f;
}

// Builds the Arrow columns for rows [begin, end) of the fixture. begin == end gives empty columns,
// which serve as the stream's schema.
std::vector<TestColumn> fixture_columns(const Fixture& f, size_t begin, size_t end) {
  auto slice = [&](const auto& v) { return std::vector<typename std::decay_t<decltype(v)>::value_type>(
                                        v.begin() + static_cast<long>(begin), v.begin() + static_cast<long>(end)); };
  const auto n = static_cast<int64_t>(end - begin);
  std::vector<TestColumn> cols = {
      fixed("day", "tdD", bytes_of(slice(f.day_number))),
      utf8("channel", slice(f.channel)),
      fixed("qty", "i", bytes_of(slice(f.qty))),
      fixed("amount", "g", bytes_of(slice(f.amount))),
      fixed("flag", "b", validity(slice(f.flag))),
  };
  // A dictionary-encoded copy of the channel.
  std::vector<int8_t> codes;
  // The codes index the dictionary {"web", "shop", "phone"} in that order.
  for (const auto& c : slice(f.channel)) codes.push_back(c == "web" ? 0 : c == "shop" ? 1 : 2);
  cols.push_back(dictionary("channel_code", codes, {"web", "shop", "phone"}));
  // This overrides the default length of 3 that fixed() sets.
  for (auto& c : cols) c.length = n;
  return cols;
}

// The first n rows of the fixture as a stream of 7-row batches.
testing::StreamData batches_of_seven(const Fixture& f, size_t n) {
  testing::StreamData data;
  data.schema_columns = fixture_columns(f, 0, 0);
  // 40 rows give 6 batches: five of 7 rows and a last one of 5.
  for (size_t b = 0; b < n; b += 7) data.batches.push_back({fixture_columns(f, b, std::min(n, b + 7)), 0});
  // Each batch's row count is taken from its first column's length.
  for (auto& [cols, rows] : data.batches) rows = cols[0].length;
  return data;
}

std::string fixture_csv(const Fixture& f) {
  std::ostringstream out;
  out << "day,channel,qty,amount,flag,channel_code\n";
  for (size_t i = 0; i < f.day.size(); ++i) {
    std::string amount;
    // append_json_double writes the shortest text that reads back as the same double, so the CSV
    // path sees identical amounts.
    core::append_json_double(amount, f.amount[i]);
    out << f.day[i] << ',' << f.channel[i] << ',' << f.qty[i] << ',' << amount << ','
        << (f.flag[i] ? "true" : "false") << ',' << f.channel[i] << '\n';
  }
  return out.str();
}

// Variable, key and counts of every distribution, in a stable order.
std::map<std::string, core::DistributionRepr> counts_of(const storage::Database& db) {
  std::map<std::string, core::DistributionRepr> out;
  for (const auto& d : test_support::all_distributions(db)) {
    std::string key = d.variable;
    for (const auto& [dim, value] : d.dimension_key) key += "|" + dim + "=" + value;
    out.emplace(key, d.repr);
  }
  return out;
}

// Comparing schemas and counts shows that stream ingestion infers and counts exactly as CSV
// ingestion does for the same rows.
TEST_F(ArrowStreamTest, CountsTheSameAsTheSameRowsInCsv) {
  // Batches of 7 rows, inference over 10 rows (across two batches), counted
  // in parts of 3 rows: every boundary falls somewhere else.
  const size_t n = 40;
  Fixture f = make_fixture(n);
  testing::StreamData data = batches_of_seven(f, n);
  InferConfig config;
  config.sample_size = 10;

  auto from_csv = open_db("csv");
  IngestOptions csv_options;
  csv_options.infer = config;
  csv_options.batch_size = 3;
  IngestionPipeline::ingest_file(*from_csv, dir_.write("rows.csv", fixture_csv(f)), csv_options);
  auto from_arrow = open_db("arrow");
  const int releases = testing::g_arrow_releases;
  ArrowArrayStream stream = testing::export_stream(std::move(data));
  IngestReport report = ingest_arrow_stream(*from_arrow, &stream, stream_options(config, 3));

  EXPECT_EQ(stream.release, nullptr);
  // Eight releases are expected: the stream, its schema, and each of the 6 batches.
  EXPECT_EQ(testing::g_arrow_releases - releases, 2 + 6);  // stream, schema, every batch
  EXPECT_EQ(report.total_rows, n);
  EXPECT_EQ(report.processed_rows, n);
  EXPECT_EQ(from_arrow->schema(), from_csv->schema());
  ASSERT_NE(from_arrow->schema().find_dimension("day"), nullptr);
  ASSERT_NE(from_arrow->schema().find_variable("flag"), nullptr);
  EXPECT_EQ(counts_of(*from_arrow), counts_of(*from_csv));
  EXPECT_FALSE(counts_of(*from_arrow).empty());
}

// Every malformed stream must fail with its exact message, release the stream, and count nothing.
TEST_F(ArrowStreamTest, MalformedStreamsFailClearlyAndReleaseEverything) {
  auto one_batch = [](std::vector<TestColumn> cols, int64_t rows) {
    testing::StreamData d;
    d.schema_columns = cols;
    d.batches.push_back({std::move(cols), rows});
    return d;
  };
  auto ints = [] { return fixed("n", "i", bytes_of(std::vector<int32_t>{1, 2, 3})); };
  const struct {
    const char* what;
    std::function<testing::StreamData()> make;
    const char* error;
  } cases[] = {
      {"get_next fails",
       [&] {
         auto d = one_batch({ints()}, 3);
         d.batches.push_back(d.batches[0]);
         // fail_at 1 makes the second get_next call fail after the first batch has been handed
         // over.
         d.fail_at = 1;
         d.message = "disk on fire";
         return d;
       },
       "reading the next Arrow batch failed: disk on fire"},
      {"column shorter than the batch",
       [&] { return one_batch({ints()}, 4); },
       "Arrow column 'n': has 3 values, but the batch has 4 rows"},
      {"data buffer missing",
       [&] {
         auto c = ints();
         c.buffers[1] = std::nullopt;
         return one_batch({c}, 3);
       },
       "Arrow column 'n': a required buffer is missing"},
      {"nulls without a validity buffer",
       [&] {
         auto c = ints();
         c.null_count = 1;
         return one_batch({c}, 3);
       },
       "Arrow column 'n': has nulls but no validity buffer"},
      {"buffer count of another type",
       [&] {
         auto c = ints();
         c.buffers.pop_back();
         return one_batch({c}, 3);
       },
       "Arrow column 'n': expected 2 buffers, got 1"},
      {"string offsets going back",
       [&] {
         auto c = utf8("s", {"ab", "c", "d"});
         // The offsets go 0, 2, 1, so the second string would end before it starts.
         c.buffers[1] = bytes_of(std::vector<int32_t>{0, 2, 1, 4});
         return one_batch({c}, 3);
       },
       "Arrow column 's': string offsets are out of order"},
      {"dictionary index out of range",
       [&] { return one_batch({dictionary("r", {0, 2, 1}, {"EU", "US"})}, 3); },
       "Arrow column 'r': a dictionary index is out of range"},
      {"negative dictionary index",
       [&] { return one_batch({dictionary("r", {0, -1, 1}, {"EU", "US"})}, 3); },
       "Arrow column 'r': a dictionary index is out of range"},
      {"view beyond its buffer",
       [&] { return one_batch({utf8_view("v", 5)}, 3); },
       "Arrow column 'v': a utf8 view points outside its buffers"},
      {"batch with fewer columns than the schema",
       [&] {
         auto d = one_batch({ints()}, 3);
         d.schema_columns.push_back(utf8("s", {"a", "b", "c"}));
         return d;
       },
       "the Arrow batch has 1 columns, but its schema has 2"},
      {"unsupported column type",
       [&] {
         auto c = ints();
         c.name = "blob";
         c.format = "z";
         return one_batch({ints(), c}, 3);
       },
       "column 'blob' has unsupported Arrow type binary ('z')"},
      {"unknown time zone",
       [&] {
         auto c = fixed("t", "tsu:Mars/Olympus", bytes_of(std::vector<int64_t>{1, 2, 3}));
         return one_batch({c}, 3);
       },
       "column 't': unknown time zone 'Mars/Olympus'"},
      {"dictionary of numbers",
       [&] {
         auto c = dictionary("r", {0, 1, 0}, {"EU", "US"});
         c.dictionary = std::make_shared<TestColumn>(ints());
         return one_batch({c}, 3);
       },
       "column 'r' has unsupported Arrow type dictionary of 'i' (dictionaries must hold strings)"},
      {"two columns of one name",
       [&] {
         auto c = ints();
         return one_batch({c, c}, 3);
       },
       "duplicate column name 'n'"},
  };
  for (const auto& c : cases) {
    auto db = open_db(c.what);
    const int releases = testing::g_arrow_releases;
    testing::StreamData data = c.make();
    const size_t batches = data.batches.size();
    ArrowArrayStream stream = testing::export_stream(std::move(data));
    // Counting parts of 2 rows each.
    EXPECT_EQ(testing::error_of([&] { ingest_arrow_stream(*db, &stream, stream_options(InferConfig{}, 2)); }), c.error)
        << c.what;
    EXPECT_EQ(stream.release, nullptr) << c.what;
    // The stream and its schema are released once each, and so is every
    // batch the producer handed over.
    const int released = testing::g_arrow_releases - releases;
    // The stream and its schema account for at least 2 releases. The count stays at or below 2
    // plus the batches made, because a failure can stop before every batch is handed over.
    EXPECT_GE(released, 2) << c.what;
    EXPECT_LE(released, static_cast<int>(2 + batches)) << c.what;
    EXPECT_TRUE((db->distribution_count() == 0)) << c.what;
  }
}

TEST_F(ArrowStreamTest, ReleasedOrIncompleteStreamsAreRefused) {
  auto db = open_db("db");
  // A zeroed stream has a null release callback, which marks it as already released.
  ArrowArrayStream released{};
  EXPECT_EQ(testing::error_of([&] { ingest_arrow_stream(*db, &released, stream_options(InferConfig{}, 2)); }),
            "the Arrow stream was already released");
  testing::StreamData d;
  d.schema_columns = {fixed("n", "i", bytes_of(std::vector<int32_t>{1, 2, 3}))};
  ArrowArrayStream stream = testing::export_stream(std::move(d));
  // Returning 22 with no error message gives the system's text for that code.
  stream.get_schema = [](ArrowArrayStream*, ArrowSchema*) { return 22; };  // EINVAL, no message
  EXPECT_EQ(testing::error_of([&] { ingest_arrow_stream(*db, &stream, stream_options(InferConfig{}, 2)); }),
            "reading the Arrow stream's schema failed: Invalid argument");
  // The stream is released even though reading its schema failed.
  EXPECT_EQ(stream.release, nullptr);
}

// A schema of its own: amount and qty continuous, the channel a dimension;
// the stream's other columns (day, flag, channel_code) are not in it.
std::unique_ptr<storage::Database> with_fixed_schema(std::unique_ptr<storage::Database> db) {
  for (const char* name : {"amount", "qty"}) {
    // The range is [0, 30] with 4 bins. amount (0..25) and qty (0..16) both fit, so no value is
    // clipped.
    db->define_variable({name, core::VariableType{core::VariableType::Continuous{4, core::Range{0.0, 30.0}}}});
  }
  db->define_dimension({"channel", "channel", std::nullopt});
  return db;
}

// With fixed_schema, no variable or dimension is inferred. Columns outside the schema are ignored,
// and each amount value is still counted once across the channel distributions.
TEST_F(ArrowStreamTest, AFixedSchemaIgnoresOtherColumnsAndNeverGrows) {
  const size_t n = 40;
  Fixture f = make_fixture(n);
  testing::StreamData data = batches_of_seven(f, n);
  auto db = with_fixed_schema(open_db("fixed"));
  const core::Schema before = db->schema();
  IngestOptions options = stream_options(InferConfig{}, 3);
  options.fixed_schema = true;
  ArrowArrayStream stream = testing::export_stream(std::move(data));
  IngestReport report = ingest_arrow_stream(*db, &stream, options);

  EXPECT_EQ(report.processed_rows, n);
  EXPECT_EQ(db->schema(), before);
  uint64_t amounts = 0;
  for (const auto& [key, repr] : counts_of(*db)) {
    ASSERT_NE(repr.histogram(), nullptr) << key;
    // Only distributions of amount are summed. Each carries a channel key, so its key starts with
    // "amount|".
    if (key.rfind("amount|", 0) == 0) amounts += repr.histogram()->total_count;
  }
  EXPECT_EQ(amounts, n);
}

// Each case defines a continuous variable named after one non-numeric fixture column. The error
// must carry code Schema, the stream must still be released, and no distribution may exist.
TEST_F(ArrowStreamTest, AFixedSchemaRefusesColumnsThatCannotFeedAContinuousVariable) {
  // Each column of the fixture that is not a number, sent to a continuous
  // variable: refused before anything is counted.
  const struct {
    const char* column;
    const char* message;
  } cases[] = {
      {"day", "column 'day' holds Arrow type 'tdD' but variable 'day' is continuous and needs numbers"},
      {"channel", "column 'channel' holds Arrow type 'u' but variable 'channel' is continuous and needs numbers"},
      {"flag", "column 'flag' holds Arrow type 'b' but variable 'flag' is continuous and needs numbers"},
      {"channel_code", "variable 'channel_code' is continuous and needs numbers"},
  };
  Fixture f = make_fixture(6);
  for (const auto& c : cases) {
    auto db = open_db(c.column);
    db->define_variable({c.column, core::VariableType{core::VariableType::Continuous{4, core::Range{0.0, 30.0}}}});
    db->define_variable({"amount", core::VariableType{core::VariableType::Continuous{4, core::Range{0.0, 30.0}}}});
    testing::StreamData data;
    data.schema_columns = fixture_columns(f, 0, 0);
    data.batches.push_back({fixture_columns(f, 0, 6), 6});
    IngestOptions options = stream_options(InferConfig{}, 3);
    options.fixed_schema = true;
    ArrowArrayStream stream = testing::export_stream(std::move(data));
    try {
      ingest_arrow_stream(*db, &stream, options);
      ADD_FAILURE() << c.column << " was counted";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.code(), ErrorCode::Schema);
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    EXPECT_EQ(stream.release, nullptr);
    EXPECT_TRUE((db->distribution_count() == 0)) << c.column;
  }
}

}  // namespace
}  // namespace murv::ingest
