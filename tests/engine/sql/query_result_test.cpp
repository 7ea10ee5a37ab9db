/*
 * Checks how a QueryResult of header cells and rows of cells becomes text. render_text pads each
 * column to its widest cell in bytes and underlines the headers with a rule. to_csv quotes only
 * the cells that need it, and to_json writes one object per row keyed by header. The cases cover
 * rows shorter or longer than the header, empty tables, multibyte cells, very wide cells and
 * control characters.
 */
#include "engine/sql/query_result.h"

#include <gtest/gtest.h>

#include <string>

namespace murv::sql {
namespace {

// A three-byte UTF-8 character; rule(n) repeats it n times, so n is the column width in characters
// of rule.
const std::string kRule = "\u2500";

std::string rule(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += kRule;
  return out;
}

TEST(RenderText, AlignsColumnsByByteWidth) {
  const QueryResult r{{"Metric", "Value"}, {{"JSD", "0.012345"}, {"Samples", "10 vs 12"}}};
  EXPECT_EQ(render_text(r),
            "Metric   Value   \n" +
            rule(7) + "  " + rule(8) + "\n"
            "JSD      0.012345\n"
            "Samples  10 vs 12\n");
}

TEST(RenderText, MultiByteCellsArePaddedToTheByteWidthInCharacters) {
  // "0.1 → 0.2" is 9 characters and 11 bytes: the column is 11 wide.
  const QueryResult r{{"Change", "x"}, {{"0.1 \u2192 0.2", "1"}, {"a", "2"}}};
  EXPECT_EQ(render_text(r),
            "Change       x\n" +
            rule(11) + "  " + rule(1) + "\n"
            "0.1 \u2192 0.2    1\n"
            "a            2\n");
}

TEST(RenderText, RaggedRowsAndEmptyTables) {
  // With no header nothing is rendered, whatever the rows hold; a header with no rows still gets
  // its rule.
  EXPECT_EQ(render_text({{}, {{"a", "b"}}}), "");
  EXPECT_EQ(render_text({{"A", "B"}, {}}), "A  B\n" + rule(1) + "  " + rule(1) + "\n");
  // A longer row loses its extra cells (which do not widen anything); a
  // shorter row ends early; an empty row is an empty line.
  const QueryResult r{{"A", "B"}, {{"1", "2", "wide extra cell"}, {"333"}, {}}};
  // Widths come only from cells under a header: column A is 3 wide from "333", column B is 1.
  EXPECT_EQ(render_text(r),
            "A    B\n" + rule(3) + "  " + rule(1) + "\n"
            "1    2\n"
            "333\n"
            "\n");
}

// The 70000-byte cell is written whole, and this column is then not padded at all, so "a" is
// followed straight by the two-space separator.
TEST(RenderText, HugeColumnIsWrittenInFullWithoutPadding) {
  const std::string huge(70000, 'x');
  const QueryResult r{{"A", "B"}, {{huge, "1"}, {"a", "2"}}};
  const std::string text = render_text(r);
  EXPECT_NE(text.find(huge + "  1\n"), std::string::npos);
  EXPECT_NE(text.find("\na  2\n"), std::string::npos);
  EXPECT_EQ(text.substr(0, 5), "A  B\n");
}

// A cell is quoted only for a comma, a double quote or a line feed, with inner quotes doubled;
// carriage returns and edge spaces pass through.
TEST(Csv, QuotesCommaQuoteAndLineFeedOnly) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\ronly", "cr\ronly"},
      {" padded ", " padded "},
  };
  for (const auto& c : cases) EXPECT_EQ(csv_escape(c.in), c.out) << c.in;
}

// Every cell is written even past the header width, each row ends in a line feed, and an empty
// result is a single line feed.
TEST(Csv, WritesEveryCellOfEveryRow) {
  EXPECT_EQ(to_csv({{"A", "B"}, {{"1", "x,y"}, {"2", "3", "4"}, {}}}),
            "A,B\n1,\"x,y\"\n2,3,4\n\n");
  EXPECT_EQ(to_csv({{"A"}, {}}), "A\n");
  EXPECT_EQ(to_csv({}), "\n");
}

TEST(Json, EveryControlCharacterIsEscaped) {
  // A cell with a control character once made the export unreadable JSON.
  EXPECT_EQ(to_json({{"A"}, {{std::string("a\\nb\"\n\r\t\x01\x1f\b\f", 12)}}}),
            "[\n  {\"A\": \"a\\\\nb\\\"\\n\\r\\t\\u0001\\u001f\\b\\f\"}\n]");
  // Everything else, UTF-8 included, is copied.
  EXPECT_EQ(to_json({{"\xC3\xA9"}, {{"/\x7f"}}}), "[\n  {\"\xC3\xA9\": \"/\x7f\"}\n]");
}

// Extra cells past the headers are keyed by the empty string, a shorter row stops early, repeated
// headers give repeated keys, and no rows gives "[\n]".
TEST(Json, OneObjectPerRow) {
  EXPECT_EQ(to_json({{"A", "B"}, {}}), "[\n]");
  EXPECT_EQ(to_json({{"A", "B"}, {{"1", "x\"y"}, {"2", "3", "4"}, {"5"}}}),
            "[\n"
            "  {\"A\": \"1\", \"B\": \"x\\\"y\"},\n"
            "  {\"A\": \"2\", \"B\": \"3\", \"\": \"4\"},\n"
            "  {\"A\": \"5\"}\n"
            "]");
  EXPECT_EQ(to_json({{}, {{"a"}, {}}}), "[\n  {\"\": \"a\"},\n  {}\n]");
  EXPECT_EQ(to_json({{"k", "k"}, {{"1", "2"}}}), "[\n  {\"k\": \"1\", \"k\": \"2\"}\n]");
}

}  // namespace
}  // namespace murv::sql
