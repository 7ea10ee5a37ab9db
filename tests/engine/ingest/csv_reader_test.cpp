/*
 * Tests CSV parsing of in-memory buffers (parse_csv_rows), of files (read_csv_rows), delimiter
 * sniffing, and CsvFileReader, which reads a file in parts through a buffer of a given size. The
 * dialect and malformed-input tables are shared: one test checks them on whole buffers, and the
 * parts test rereads every one with several buffer sizes and part limits. The parts test must get
 * the same rows or the same error text as a whole read. Every cell is kept as a string, and
 * columns are listed by name.
 */
#include "engine/ingest/csv_reader.h"

#include <gtest/gtest.h>

#include "ingest/ingest_test_util.h"

namespace murv::ingest {
namespace {

using testing::error_of;
using testing::rows_json;
using testing::TempDir;

// An input, the sorted column names it must give and its rows as JSON lines.
struct DialectCase {
  const char* name;
  std::string input;
  std::vector<std::string> columns;
  std::string rows;
};

std::vector<DialectCase> dialect_cases() {
  return {
      {"columns visited by name", "b,a\n1,2\n", {"a", "b"}, "{\"a\":\"2\",\"b\":\"1\"}\n"},
      {"every cell is a string", "n,t,e\n42,true,\n", {"e", "n", "t"}, "{\"e\":\"\",\"n\":\"42\",\"t\":\"true\"}\n"},
      {"quoted comma, doubled quote and line break",
       "a,b\n\"x,\"\"y\"\"\nz\",2\n",
       {"a", "b"},
       "{\"a\":\"x,\\\"y\\\"\\nz\",\"b\":\"2\"}\n"},
      {"quoted fields shift the fields after them",
       "a,b,c\n\"p\"\"q\",plain,\"r\"\nnext,\"\",last\n",
       {"a", "b", "c"},
       "{\"a\":\"p\\\"q\",\"b\":\"plain\",\"c\":\"r\"}\n{\"a\":\"next\",\"b\":\"\",\"c\":\"last\"}\n"},
      {"byte-order mark skipped", "\xEF\xBB\xBFid,v\n1,2\n", {"id", "v"}, "{\"id\":\"1\",\"v\":\"2\"}\n"},
      {"CR line ends, no final line end", "a,b\r1,2\r3,4", {"a", "b"},
       "{\"a\":\"1\",\"b\":\"2\"}\n{\"a\":\"3\",\"b\":\"4\"}\n"},
      {"CR LF and empty lines", "\r\na\r\n\r\n1\r\n\n\r2\r\n", {"a"}, "{\"a\":\"1\"}\n{\"a\":\"2\"}\n"},
      {"header only", "a,b\n", {"a", "b"}, ""},
      {"empty file", "", {}, ""},
      {"only a byte-order mark and line ends", "\xEF\xBB\xBF\n\n", {}, ""},
      {"spaces kept", " a , b\n 1 ,2 \n", {" a ", " b"}, "{\" a \":\" 1 \",\" b\":\"2 \"}\n"},
      {"quote inside an unquoted field is literal", "a,b\nx\"y,\"q\"r\n", {"a", "b"},
       "{\"a\":\"x\\\"y\",\"b\":\"qr\"}\n"},
      {"quoted empty field and CR LF inside quotes", "a,b\n\"\",\"1\r\n2\"\n", {"a", "b"},
       "{\"a\":\"\",\"b\":\"1\\r\\n2\"}\n"},
      {"a quoted field open at the end runs to the end", "a,b\n1,\"2\n3\n", {"a", "b"},
       "{\"a\":\"1\",\"b\":\"2\\n3\\n\"}\n"},
      {"UTF-8 text", "名前,v\nÅsa,é\n", {"v", "名前"}, "{\"v\":\"é\",\"名前\":\"Åsa\"}\n"},
  };
}

struct MalformedCase {
  const char* name;
  std::string input;
  std::string error;
};

// An input and the exact error it must raise.
std::vector<MalformedCase> malformed_cases() {
  return {
      {"record with a field fewer", "a,b,c\n1,2,3\n4,5\n",
       "read csv record: record 2 (line 3) has 2 fields, but the header has 3"},
      {"record with a field more", "a\n1,2\n", "read csv record: record 1 (line 2) has 2 fields, but the header has 1"},
      {"line numbers count line breaks inside quotes", "a\n\"x\ny\"\r\n\r\n1,2\n",
       "read csv record: record 2 (line 5) has 2 fields, but the header has 1"},
      {"invalid UTF-8 in the header", "a\xff,b\n1,2\n", "read csv headers: invalid UTF-8 in header field 1"},
      {"invalid UTF-8 in a record", "a,b\n1,2\n3,\xc3\n",
       "read csv record: invalid UTF-8 in field 2 of record 2 (line 3)"},
      {"a multi-byte character cut by a delimiter", "a,b\n\xc3,\xa9\n",
       "read csv record: invalid UTF-8 in field 1 of record 1 (line 2)"},
      {"an earlier ragged record is reported first", "a,b\n1\n\xff,2\n",
       "read csv record: record 1 (line 2) has 1 fields, but the header has 2"},
      {"a column named twice", "a,b,a\n1,2,3\n", "read csv headers: the header names column 'a' twice"},
  };
}

TEST(CsvReaderTest, Dialect) {
  for (const auto& c : dialect_cases()) {
    SCOPED_TRACE(c.name);
    RowSet rows = parse_csv_rows(FileBuffer::from_text(c.input));
    EXPECT_EQ(rows.column_names(), c.columns);
    EXPECT_EQ(rows_json(rows), c.rows);
  }
}

TEST(CsvReaderTest, MalformedInputFailsWithContext) {
  for (const auto& c : malformed_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { parse_csv_rows(FileBuffer::from_text(c.input)); }), c.error);
  }
}

// The guess counts candidate delimiters on the first line only, outside quotes. If no candidate
// appears, or the counts tie, the result is a comma.
TEST(CsvReaderTest, DelimiterGuessedFromTheHeaderLine) {
  struct Case {
    const char* header;
    char expected;
  } cases[] = {
      {"a;b;c\n1,5;2;3", ';'},    // only the first line counts
      {"a\tb\n", '\t'},
      {"a|b|c", '|'},
      {"\"x;y;z\",b\n", ','},   // delimiters inside quotes do not count
      {"single\n", ','},
      {"a;b,c\n", ','},          // a tie goes to the comma
  };
  for (const auto& c : cases) EXPECT_EQ(sniff_delimiter(c.header), c.expected) << c.header;
  // Passing std::nullopt makes the reader sniff ';' here, and the quoted "1;2" stays one field.
  RowSet rows = parse_csv_rows(FileBuffer::from_text("a;b\n\"1;2\";3\n"), std::nullopt);
  EXPECT_EQ(testing::rows_json(rows), "{\"a\":\"1;2\",\"b\":\"3\"}\n");
}

TEST(CsvReaderTest, ReadsFilesAndReportsOpenAndReadFailures) {
  TempDir dir;
  // TempDir::write returns the path of the file it wrote, which is passed straight to the reader.
  RowSet rows = read_csv_rows(dir.write("data.csv", "x,y\n1,2\n3,4\n"));
  EXPECT_EQ(rows_json(rows), "{\"x\":\"1\",\"y\":\"2\"}\n{\"x\":\"3\",\"y\":\"4\"}\n");

  const std::string missing = dir.path("missing.csv");
  EXPECT_EQ(error_of([&] { read_csv_rows(missing); }),
            "open csv file " + missing + ": No such file or directory (os error 2)");
  // A directory opens without error; the failure is reported when the headers are read.
  EXPECT_EQ(error_of([&] { read_csv_rows(dir.path("")); }), "read csv headers: Is a directory (os error 21)");
}

TEST(CsvReaderTest, ManyRowsKeepTheirFields) {
  // Enough rows to pass the point where the tables are reserved for the
  // whole file, with a quoted field every few rows.
  std::string text = "k,v\n";
  // Every 7th value is quoted with a doubled quote, and every 3rd line ends in CR LF.
  for (int i = 0; i < 5000; ++i) {
    text += std::to_string(i) + "," + (i % 7 == 0 ? "\"q\"\"" + std::to_string(i) + "\"" : std::to_string(i * 2)) +
            (i % 3 == 0 ? "\r\n" : "\n");
  }
  RowSet rows = parse_csv_rows(FileBuffer::from_text(text));
  ASSERT_EQ(rows.size(), 5000u);
  for (int i = 0; i < 5000; ++i) {
    ASSERT_EQ(rows[i].get("k").text_value(), std::to_string(i));
    ASSERT_EQ(rows[i].get("v").text_value(), i % 7 == 0 ? "q\"" + std::to_string(i) : std::to_string(i * 2));
  }
}

// Every row of a file read in parts, one per line, or the error.
std::string read_in_parts(const std::string& path, size_t block_bytes, size_t part_rows) {
  // Reads parts until an empty one. Each part must carry the header's names and hold at most
  // part_rows rows. error_of returns "<no error>" when nothing is thrown.
  std::string out;
  std::string error = error_of([&] {
    CsvFileReader reader(path, ',', CsvPartOptions{block_bytes});
    for (;;) {
      RowSet part = reader.next(part_rows);
      if (part.empty()) break;
      EXPECT_EQ(part.column_names(), reader.header().names);
      EXPECT_LE(part.size(), part_rows);
      out += rows_json(part);
    }
  });
  return error == "<no error>" ? out : error;
}

// Reading in parts cuts records only between them, whatever the buffer
// size: quoted line breaks, CR LF pairs, a byte-order mark and multi-byte
// characters across a buffer's end read as from the whole file, and errors
// name the same record and line.
TEST(CsvReaderTest, PartsReadAsTheWholeFile) {
  TempDir dir;
  std::string many = "k,v\n";
  for (int i = 0; i < 300; ++i) {
    many += std::to_string(i) + "," + (i % 7 == 0 ? "\"q\"\"\n" + std::to_string(i) + "\"" : "é" + std::to_string(i)) +
            (i % 3 == 0 ? "\r\n" : "\n");
  }
  std::vector<std::pair<std::string, std::string>> inputs;  // (name, bytes)
  for (const auto& c : dialect_cases()) inputs.emplace_back(c.name, c.input);
  for (const auto& c : malformed_cases()) inputs.emplace_back(c.name, c.input);
  inputs.emplace_back("many rows", many);
  inputs.emplace_back("a bad record far in", many + "1,2,3\n");
  for (const auto& [name, input] : inputs) {
    const std::string path = dir.write("in.csv", input);
    // The whole-file result is computed once: the error text, or else the rows as JSON.
    std::string whole = error_of([&] { read_csv_rows(path, ','); });
    if (whole == "<no error>") whole = rows_json(read_csv_rows(path, ','));
    // Buffers as small as 2 bytes split every multi-byte sequence and line end; 1 MiB holds each
    // input whole.
    for (size_t block : {size_t{2}, size_t{3}, size_t{7}, size_t{64}, size_t{1} << 20}) {
      for (size_t part_rows : {size_t{1}, size_t{5}, size_t{100000}}) {
        SCOPED_TRACE(name + " / block " + std::to_string(block) + " / rows " + std::to_string(part_rows));
        EXPECT_EQ(read_in_parts(path, block, part_rows), whole);
      }
    }
  }
}

TEST(CsvReaderTest, PeekLeavesThePositionAndReportsEmptyFiles) {
  TempDir dir;
  // The delimiter is sniffed as a tab, and the 4-byte buffer holds one record at a time.
  CsvFileReader reader(dir.write("p.tsv", "a\tb\n1\t2\n3\t4\n5\t6\n"), std::nullopt, CsvPartOptions{4});
  EXPECT_EQ(reader.header().names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(rows_json(reader.peek(2)), "{\"a\":\"1\",\"b\":\"2\"}\n{\"a\":\"3\",\"b\":\"4\"}\n");
  EXPECT_EQ(rows_json(reader.next(1)), "{\"a\":\"1\",\"b\":\"2\"}\n");
  // After one record has been consumed, peek(10) returns both remaining rows, reading past one
  // buffer, while next(10) below stops at one buffer's worth.
  EXPECT_EQ(reader.peek(10).size(), 2u);
  // A part holds what one buffer holds (4 bytes here: one record).
  EXPECT_EQ(rows_json(reader.next(10)), "{\"a\":\"3\",\"b\":\"4\"}\n");
  EXPECT_EQ(rows_json(reader.next(10)), "{\"a\":\"5\",\"b\":\"6\"}\n");
  EXPECT_TRUE(reader.next(10).empty());

  // A file of only line ends has no header, and reading it yields no rows rather than an error.
  CsvFileReader empty(dir.write("e.csv", "\n\n"), ',');
  EXPECT_TRUE(empty.header().names.empty());
  EXPECT_TRUE(empty.peek(5).empty());
  EXPECT_EQ(error_of([&] { CsvFileReader r(dir.path(""), ','); }), "read csv headers: Is a directory (os error 21)");
  const std::string missing = dir.path("missing.csv");
  EXPECT_EQ(error_of([&] { CsvFileReader r(missing, ','); }),
            "open csv file " + missing + ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace murv::ingest
