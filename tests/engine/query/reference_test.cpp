/*
 * Table-driven tests of parse_reference and debug_map. Going by the cases, a reference is split on
 * '/' into segments, and each segment is split at its first ':' into key and value. The exact key
 * "variable" sets the variable, other keys become dimensions, and a later duplicate replaces an
 * earlier one. White space is kept as written. Empty segments, segments without a colon and blank
 * text are errors. debug_map prints a map sorted by key, with quoted, escaped text.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "engine/core/error.h"
#include "engine/query/reference.h"

namespace murv::query {
namespace {

using Dims = std::map<std::string, std::string>;

// A non-empty error means the text must fail with exactly that message. variable and dimensions
// are then not checked.
struct ParseCase {
  std::string text;
  std::optional<std::string> variable;
  Dims dimensions;
  std::string error;  // empty when parsing succeeds
};

TEST(ParseReference, Cases) {
  const std::vector<ParseCase> cases = {
      {"variable:price/region:EU", "price", {{"region", "EU"}}, ""},
      {"region:EU/variable:price", "price", {{"region", "EU"}}, ""},
      {"region:EU", std::nullopt, {{"region", "EU"}}, ""},
      {"variable:price", "price", {}, ""},
      {"variable:a/variable:b", "b", {}, ""},
      {"Variable:x", std::nullopt, {{"Variable", "x"}}, ""},
      {"time:12:30", std::nullopt, {{"time", "12:30"}}, ""},
      {"region:EU/region:US", std::nullopt, {{"region", "US"}}, ""},
      {" region:EU", std::nullopt, {{" region", "EU"}}, ""},
      {"region: EU ", std::nullopt, {{"region", " EU "}}, ""},
      {"region:", std::nullopt, {{"region", ""}}, ""},
      {":x", std::nullopt, {{"", "x"}}, ""},
      // A no-break space is white space, but the text is not blank.
      {"\xC2\xA0region:EU", std::nullopt, {{"\xC2\xA0region", "EU"}}, ""},
      {"region:EU/", {}, {}, "invalid reference segment ''"},
      {"region:EU//channel:web", {}, {}, "invalid reference segment ''"},
      {"/region:EU", {}, {}, "invalid reference segment ''"},
      {"region:EU/ channel", {}, {}, "invalid reference segment ' channel'"},
      {"region", {}, {}, "invalid reference segment 'region'"},
      {"", {}, {}, "reference cannot be empty"},
      {"   ", {}, {}, "reference cannot be empty"},
      // Tab, line feed, no-break space, ideographic space.
      {"\t\n\xC2\xA0\xE3\x80\x80", {}, {}, "reference cannot be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("text: '" + c.text + "'");
    // A parse that succeeds where an error is expected is recorded as a failure. An exception of
    // another type escapes and fails the test.
    if (!c.error.empty()) {
      try {
        parse_reference(c.text);
        ADD_FAILURE() << "expected an error";
      } catch (const EngineError& e) {
        // full() is compared as the whole message, not a prefix.
        EXPECT_EQ(e.full(), c.error);
      }
      continue;
    }
    const QueryReference r = parse_reference(c.text);
    EXPECT_EQ(r.variable, c.variable);
    EXPECT_EQ(r.dimensions, c.dimensions);
  }
}

TEST(DebugMap, QuotesAndEscapesInKeyOrder) {
  EXPECT_EQ(debug_map({}), "{}");
  EXPECT_EQ(debug_map({{"region", "EU"}, {"channel", "web"}}), R"({"channel": "web", "region": "EU"})");
  EXPECT_EQ(debug_map({{"q\"k", std::string("a\\b\n\r\t\0\x01\x1f\x7f", 10)}}),
            R"({"q\"k": "a\\b\n\r\t\0\u{1}\u{1f}\u{7f}"})");
  // C1 controls are escaped; other non-ASCII text and single quotes stay.
  EXPECT_EQ(debug_map({{"x", "\xC2\x85\xC3\xA9'"}}), "{\"x\": \"\\u{85}\xC3\xA9'\"}");
}

}  // namespace
}  // namespace murv::query
