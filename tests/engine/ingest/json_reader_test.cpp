#include "engine/ingest/json_reader.h"

#include <gtest/gtest.h>

#include <cmath>

#include "ingest/ingest_test_util.h"

namespace murv::ingest {
namespace {

using testing::error_of;
using testing::rows_json;
using testing::TempDir;

RowSet parse(const std::string& text) { return parse_json_lines_rows(FileBuffer::from_text(text)); }

TEST(JsonLinesReaderTest, Rows) {
  struct Case {
    const char* name;
    std::string input;
    std::string rows;
  } cases[] = {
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rows_json(parse(c.input)), c.rows);
  }
}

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

TEST(JsonLinesReaderTest, MalformedLinesFailWithContext) {
  struct Case {
    std::string input;
    std::string error_start;
  } cases[] = {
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    std::string error = error_of([&] { parse(c.input); });
    EXPECT_EQ(error.substr(0, c.error_start.size()), c.error_start) << error;
  }
}

TEST(JsonLinesReaderTest, ReadsFilesAndReportsOpenFailures) {
  TempDir dir;
  RowSet rows = read_json_lines_rows(dir.write("data.jsonl", "{\"a\":\"x\"}\n"));
  EXPECT_EQ(rows_json(rows), "{\"a\":\"x\"}\n");
  const std::string missing = dir.path("missing.json");
  EXPECT_EQ(error_of([&] { read_json_lines_rows(missing); }),
            "open json file " + missing + ": No such file or directory (os error 2)");
}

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
      ASSERT_EQ(rows[i].get("even").double_value(), i + 0.5);
    }
  }
}

}  // namespace
}  // namespace murv::ingest
