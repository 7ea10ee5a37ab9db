/*
 * Tests parse_f64, which gives an empty optional when it rejects a text and the double otherwise.
 * Its grammar is looser than JSON's: it accepts a leading plus, leading zeros, and a dot with no
 * digits on one side. It also accepts inf, infinity and nan in any case, sends overflow to
 * infinity and sends underflow to zero.
 */
#include "engine/ingest/number_parse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace murv::ingest {
namespace {

TEST(ParseF64Test, AcceptedTexts) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    double value;
  } cases[] = {
      {"0", 0.0},         {"42", 42.0},        {"-2.5", -2.5},      {"+4", 4.0},         {"+.5", 0.5},
      {"1.", 1.0},        {".5", 0.5},         {"-.5e-3", -0.0005}, {"1e5", 1e5},        {"1E+05", 1e5},
      {"007", 7.0},       {"inf", inf},        {"-Infinity", -inf}, {"+INF", inf},       {"1e400", inf},
      {"-1e400", -inf},   {"1e-400", 0.0},     {"4.9e-324", 4.9e-324},
      {"18446744073709551616", 18446744073709551616.0},
      {"1e99999999999999999999", inf},         {"0e999999999999", 0.0},
      {"0.000000000000000000000000000000000000000000000000000001e-300", 0.0},
  };
  for (const auto& c : cases) {
    auto v = parse_f64(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(*v, c.value) << c.text;
  }
  // Underflow keeps the sign, so -1e-400 gives negative zero, like -0.
  EXPECT_TRUE(std::signbit(*parse_f64("-0")));
  EXPECT_TRUE(std::signbit(*parse_f64("-1e-400")));
  for (const char* nan : {"nan", "NaN", "-nan", "+NAN"}) {
    auto v = parse_f64(nan);
    ASSERT_TRUE(v.has_value()) << nan;
    EXPECT_TRUE(std::isnan(*v)) << nan;
  }
}

// The whole text must be the number: surrounding spaces, hex, digit separators, decimal commas,
// NaN payloads, trailing letters and non-ASCII digits all fail.
TEST(ParseF64Test, RejectedTexts) {
  for (const char* text : {"", " 1", "1 ", "+", "-", ".", "e5", "1e", "1e+", "1.5.2", "+-1", "-+1", "--1", "0x10",
                           "1_000", "1,5", "infin", "infinityy", "nan(1)", "inf inity", "abc", "1d", "٣"}) {
    EXPECT_FALSE(parse_f64(text).has_value()) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace murv::ingest
