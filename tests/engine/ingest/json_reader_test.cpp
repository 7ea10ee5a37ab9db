/*
 * Tests the JSON Lines reader by parsing text into a RowSet and rendering it with rows_json, so
 * each whole result is compared as one string. Table-driven cases cover accepted lines and how
 * they render, the kind of each cell, and malformed lines whose errors must start with a
 * line-numbered prefix. Further tests cover reading from a file, many rows whose columns change,
 * and JsonLinesFileReader reading in parts. The parts test reuses both case tables, so every case
 * added to them is also checked at five block sizes.
 */
#include "engine/ingest/json_reader.h"

#include <gtest/gtest.h>

#include <cmath>

#include "ingest/ingest_test_util.h"

namespace murv::ingest {
namespace {

using testing::error_of;
using testing::rows_json;
using testing::TempDir;

// Wraps the text in a FileBuffer, so no file is needed; failures come out as exceptions, which
// error_of turns into their message (or "<no error>").
RowSet parse(const std::string& text) { return parse_json_lines_rows(FileBuffer::from_text(text)); }

// The expected rows list each row's members by name rather than in input order: {"b":1,"a":null}
// renders as {"a":null,"b":1}.
struct RowsCase {
  const char* name;
  std::string input;
  std::string rows;
};

// Lines that are not objects are dropped without error, and a repeated member keeps its last
// value. Integers that fit int64 stay exact, and larger ones up to the uint64 maximum are kept as
// unsigned. Anything beyond that becomes a double: -9223372036854775809 renders as
// -9.223372036854776e18. A double always renders with a fraction (2e0 gives 2.0), and an underflow
// such as 1e-400 is accepted as 0.0. In the wide-integer case the top-level number line is dropped
// as a non-object, so only the nested value appears.
std::vector<RowsCase> rows_cases() {
  return {
      {"values other than objects are dropped", "{\"a\":1}\n5\n[1,{\"x\":2}]\n\"s\"\ntrue\nnull\n", "{\"a\":1}\n"},
      {"CR LF line ends", "{\"a\":1}\r\n{\"b\":\"x\"}\r\n", "{\"a\":1}\n{\"b\":\"x\"}\n"},
      {"last line without line end", "{\"a\":1}\n{\"a\":2}", "{\"a\":1}\n{\"a\":2}\n"},
      {"spaces around the value", "  {\"a\" : 1 }\t\n", "{\"a\":1}\n"},
      {"empty file", "", ""},
      {"columns by name, differing between rows", "{\"b\":1,\"a\":null}\n{\"c\":true}\n{}\n",
       "{\"a\":null,\"b\":1}\n{\"c\":true}\n{}\n"},
      {"later duplicate member wins", "{\"a\":1,\"b\":2,\"a\":3}\n", "{\"a\":3,\"b\":2}\n"},
      {"nested values in canonical form",
       "{\"n\":{\"b\":1, \"a\":[1, 2.50, \"x\\u0041\", null, true, {}], \"b\":2e0}}\n",
       "{\"n\":{\"a\":[1,2.5,\"xA\",null,true,{}],\"b\":2.0}}\n"},
      {"strings with and without escapes", "{\"p\":\"plain é\",\"e\":\"q\\\"\\\\\\n\\u00e9\"}\n",
       "{\"e\":\"q\\\"\\\\\\né\",\"p\":\"plain é\"}\n"},
      {"number kinds",
       "{\"i\":-5,\"u\":18446744073709551615,\"d\":1.5,\"w\":123456789012345678901234,\"z\":-0,\"e\":1E2,"
       "\"m\":-9223372036854775808,\"n\":-9223372036854775809,\"t\":1e-400}\n",
       "{\"d\":1.5,\"e\":100.0,\"i\":-5,\"m\":-9223372036854775808,\"n\":-9.223372036854776e18,\"t\":0.0,"
       "\"u\":18446744073709551615,\"w\":1.2345678901234569e23,\"z\":-0.0}\n"},
      {"wide integers also parse at the top level and nested", "123456789012345678901234567890\n"
                                                                "{\"a\":[123456789012345678901234567890]}\n",
       "{\"a\":[1.2345678901234568e29]}\n"},
  };
}

TEST(JsonLinesReaderTest, Rows) {
  for (const auto& c : rows_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rows_json(parse(c.input)), c.rows);
  }
}

// -0 is read as a Double holding negative zero, not as Int 0, which signbit confirms. Asking a row
// for a name it lacks gives an absent cell instead of failing.
TEST(JsonLinesReaderTest, CellKinds) {
  RowSet rows = parse("{\"i\":7,\"u\":18446744073709551615,\"d\":2.5,\"s\":\"x\",\"j\":[1],\"b\":false,\"z\":-0}\n");
  ASSERT_EQ(rows.size(), 1u);
  auto row = rows[0];
  EXPECT_EQ(row.get("i").kind(), CellKind::Int);
  EXPECT_EQ(row.get("u").kind(), CellKind::UInt);
  EXPECT_EQ(row.get("d").kind(), CellKind::Double);
  EXPECT_EQ(row.get("s").kind(), CellKind::Text);
  EXPECT_EQ(row.get("j").kind(), CellKind::Json);
  EXPECT_EQ(row.get("b").kind(), CellKind::Bool);
  EXPECT_TRUE(std::signbit(row.get("z").double_value()));
  EXPECT_TRUE(row.get("missing").is_absent());
}

// Only the start of the message is compared: the error kind and the line number, counted from 1.
struct MalformedCase {
  std::string input;
  std::string error_start;
};

// Blank and whitespace-only lines are errors, including a blank line at the end, and they count
// toward the line number. Any text after a complete value on the same line fails. Overflow fails,
// both 1e400 and a 1 followed by 400 zeros, although underflow is accepted. Invalid UTF-8 gets its
// own "read json line" message, but when an earlier line already fails to parse, that parse error
// is the one reported.
std::vector<MalformedCase> malformed_cases() {
  return {
      {"{\"a\":1}\n\n{\"a\":2}\n", "parse json line: line 2: "},
      {"{\"a\":1}\n \t \r\n", "parse json line: line 2: "},
      {"{\"a\":1}\n\n", "parse json line: line 2: "},
      {"{\"a\":1} x\n", "parse json line: line 1: "},
      {"{} {}\n", "parse json line: line 1: "},
      {"[1] 2\n", "parse json line: line 1: "},
      {"5 6\n", "parse json line: line 1: "},
      {"{\"a\":1,}\n", "parse json line: line 1: "},
      {"{\"a\" 1}\n", "parse json line: line 1: "},
      {"{\"a\":1\n", "parse json line: line 1: "},
      {"{\"a\":tru}\n", "parse json line: line 1: "},
      {"{\"a\":nul}\n", "parse json line: line 1: "},
      {"{\"a\":01}\n", "parse json line: line 1: "},
      {"{\"a\":-}\n", "parse json line: line 1: "},
      {"{\"a\":1e400}\n", "parse json line: line 1: "},
      {"{\"a\":1" + std::string(400, '0') + "}\n", "parse json line: line 1: "},
      {"{\"a\":[1,]}\n", "parse json line: line 1: "},
      {"{\"a\":{\"b\":}}\n", "parse json line: line 1: "},
      {"{\"a\":\"x\ty\"}\n", "parse json line: line 1: "},
      {"{\"a\":\"\\q\"}\n", "parse json line: line 1: "},
      {"{'a':1}\n", "parse json line: line 1: "},
      {"nul\n", "parse json line: line 1: "},
      {"truex\n", "parse json line: line 1: "},
      {"1e400\n", "parse json line: line 1: "},
      {"\"open\n", "parse json line: line 1: "},
      {"{\"a\":1}\n{\"a\":\"\xff\"}\n", "read json line: line 2 is not valid UTF-8"},
      {"x\n\xff\n", "parse json line: line 1: "},
  };
}

// On a mismatch the full message is printed, so the detail after the prefix can be seen.
TEST(JsonLinesReaderTest, MalformedLinesFailWithContext) {
  for (const auto& c : malformed_cases()) {
    SCOPED_TRACE(c.input);
    std::string error = error_of([&] { parse(c.input); });
    EXPECT_EQ(error.substr(0, c.error_start.size()), c.error_start) << error;
  }
}

// The open error carries the path and the system error text with its number, here 2 for a file
// that does not exist.
TEST(JsonLinesReaderTest, ReadsFilesAndReportsOpenFailures) {
  TempDir dir;
  RowSet rows = read_json_lines_rows(dir.write("data.jsonl", "{\"a\":\"x\"}\n"));
  EXPECT_EQ(rows_json(rows), "{\"a\":\"x\"}\n");
  const std::string missing = dir.path("missing.json");
  EXPECT_EQ(error_of([&] { read_json_lines_rows(missing); }),
            "open json file " + missing + ": No such file or directory (os error 2)");
}

// Rows alternate between two sets of columns, so each row holds exactly two names and the set's
// column list is their union sorted by name: even, k, odd.
TEST(JsonLinesReaderTest, ManyRowsWithChangingColumns) {
  std::string text;
  for (int i = 0; i < 3000; ++i) {
    text += i % 2 ? "{\"k\":" + std::to_string(i) + ",\"odd\":\"o" + std::to_string(i) + "\"}\n"
                  : "{\"even\":" + std::to_string(i) + ".5,\"k\":" + std::to_string(i) + "}\n";
  }
  RowSet rows = parse(text);
  ASSERT_EQ(rows.size(), 3000u);
  EXPECT_EQ(rows.column_names(), (std::vector<std::string>{"even", "k", "odd"}));
  for (int i = 0; i < 3000; ++i) {
    ASSERT_EQ(rows[i].get("k").int_value(), i);
    ASSERT_EQ(rows[i].size(), 2u);
    if (i % 2) {
      ASSERT_EQ(rows[i].get("odd").text_value(), "o" + std::to_string(i));
    } else {
      // i + 0.5 is exact in a double for i below 3000, so strict equality holds.
      ASSERT_EQ(rows[i].get("even").double_value(), i + 0.5);
    }
  }
}

// Reading in parts cuts the file only after a line end, whatever the
// buffer size: rows and errors (with their line numbers) are those of the
// whole file.
TEST(JsonLinesReaderTest, PartsReadAsTheWholeFile) {
  TempDir dir;
  // 400 lines in which every line with i % 3 == 0 is an array and so is dropped. The others end in
  // CR LF and carry a two-byte UTF-8 character, so small blocks cut through both the line end and
  // the character.
  std::string many;
  for (int i = 0; i < 400; ++i) {
    many += i % 3 ? "{\"k\":" + std::to_string(i) + ",\"t\":\"é\"}\r\n" : "[" + std::to_string(i) + "]\n";
  }
  std::vector<std::string> inputs;
  for (const auto& c : rows_cases()) inputs.push_back(c.input);
  for (const auto& c : malformed_cases()) inputs.push_back(c.input);
  inputs.push_back(many);
  inputs.push_back(many + "{\"k\":}\n");
  for (const auto& input : inputs) {
    const std::string path = dir.write("in.jsonl", input);
    // The whole-file result is either the error message or the rendered rows, and every block size
    // must reproduce it exactly.
    std::string whole = error_of([&] { read_json_lines_rows(path); });
    if (whole == "<no error>") whole = rows_json(read_json_lines_rows(path));
    // Block sizes run from one byte up to 1 MiB, and 1 MiB is larger than any input here.
    for (size_t block : {size_t{1}, size_t{2}, size_t{7}, size_t{64}, size_t{1} << 20}) {
      SCOPED_TRACE(input.substr(0, 40) + " / block " + std::to_string(block));
      std::string parts;
      std::string error = error_of([&] {
        JsonLinesFileReader reader(path, JsonPartOptions{block});
        // peek(3) is called before the first next and must return at least as many rows as the
        // file yields, up to three, even when each part is one byte.
        const size_t peeked = reader.peek(3).size();
        // The loop stops at the first empty part, so the comparison below passes only if next
        // reads on past stretches of dropped lines such as "[0]" instead of returning an empty
        // part for them.
        for (RowSet part = reader.next(); !part.empty(); part = reader.next()) parts += rows_json(part);
        EXPECT_GE(peeked, std::min<size_t>(3, static_cast<size_t>(std::count(parts.begin(), parts.end(), '\n'))));
      });
      // If reading fails, the error and its line number must equal the whole-file error; otherwise
      // the parts joined together must equal the whole-file rows.
      EXPECT_EQ(error == "<no error>" ? parts : error, whole);
    }
  }
  // Whitespace and a line end before '[' still count as the file starting with an array, even with
  // one-byte blocks.
  JsonLinesFileReader array(dir.write("a.json", " \n [{\"a\":1}]"), JsonPartOptions{1});
  EXPECT_TRUE(array.starts_with_array());
}

}  // namespace
}  // namespace murv::ingest
