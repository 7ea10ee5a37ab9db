/*
 * Checks the number formatters against fixed expected strings and, for random doubles, against the
 * C library's printf and strtod. Each case pins one rule: ties round to even on the double's exact
 * binary value, negative zero and tiny negatives keep their minus sign, and NaN prints without a
 * sign. Results are never in exponent form except in p_value(). The last test covers bits(),
 * p_value() and significant(), whose handling of zero and of exponents differs from fixed().
 */
#include "engine/sql/number_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace murv::sql {
namespace {

// Kept constexpr so they can sit in the aggregate case tables; -kNaN checks that a NaN's sign bit
// never reaches the output.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Lets long expected outputs such as -1e22 read as a prefix plus a count of zeros; n is expected
// to be non-negative.
std::string zeros(int n) { return std::string(static_cast<std::size_t>(n), '0'); }

// Each row is a value, a decimal count and the exact text. 0.125 and 0.375 are exact binary ties,
// so they go to the even digit: 0.12 and 0.38. A negative decimal count behaves as zero.
TEST(NumberFormat, Fixed) {
  const struct {
    double v;
    int decimals;
    std::string out;
  } cases[] = {
      {0.0450, 4, "0.0450"},
      {0.012345, 6, "0.012345"},
      {2.5, 0, "2"},  // ties go to even
      {3.5, 0, "4"},
      {0.125, 2, "0.12"},
      {0.375, 2, "0.38"},
      {0.1, 20, "0.10000000000000000555"},  // the double's exact value
      {-0.0, 6, "-0.000000"},
      {0.0, 6, "0.000000"},
      {-0.00001, 4, "-0.0000"},
      {1e21, 2, "1000000000000000000000.00"},
      {-1e22, 0, "-1" + zeros(22)},
      {123.456, -3, "123"},
      {kNaN, 4, "NaN"},
      {-kNaN, 4, "NaN"},
      {kInf, 4, "inf"},
      {-kInf, 4, "-inf"},
  };
  // The table has no row names, so the value is streamed to identify a failing row.
  for (const auto& c : cases) EXPECT_EQ(fixed(c.v, c.decimals), c.out) << c.v;
}

// A sign is always written, taken from the sign bit, so -0.0 and the rounded -0.00001 both print
// -0.0000 while 0.0 gets a plus; NaN stays unsigned.
TEST(NumberFormat, SignedFixed) {
  EXPECT_EQ(signed_fixed(0.0312, 4), "+0.0312");
  EXPECT_EQ(signed_fixed(-0.004, 4), "-0.0040");
  EXPECT_EQ(signed_fixed(0.0, 4), "+0.0000");
  EXPECT_EQ(signed_fixed(-0.0, 4), "-0.0000");
  EXPECT_EQ(signed_fixed(-0.00001, 4), "-0.0000");
  EXPECT_EQ(signed_fixed(kNaN, 4), "NaN");
  EXPECT_EQ(signed_fixed(-kNaN, 4), "NaN");
  EXPECT_EQ(signed_fixed(kInf, 4), "+inf");
  EXPECT_EQ(signed_fixed(-kInf, 4), "-inf");
}

// right_align pads to six columns by default and never truncates, so 1234567 and the largest
// uint64 come out whole; the second argument sets the width. percent scales by 100 and keeps one
// decimal, so 0.12345 becomes 12.3%.
TEST(NumberFormat, RightAlignAndPercent) {
  EXPECT_EQ(right_align(42), "    42");
  EXPECT_EQ(right_align(0), "     0");
  EXPECT_EQ(right_align(1234567), "1234567");
  EXPECT_EQ(right_align(18446744073709551615u), "18446744073709551615");
  EXPECT_EQ(right_align(5, 2), " 5");
  EXPECT_EQ(percent(0.25), "25.0%");
  EXPECT_EQ(percent(1.0), "100.0%");
  EXPECT_EQ(percent(0.12345), "12.3%");
  EXPECT_EQ(percent(-0.0), "-0.0%");
  EXPECT_EQ(percent(kNaN), "NaN%");
}

// The fewest digits that read back as the same double, written out positionally. 0.1 + 0.2 needs
// 17 significant digits. The smallest subnormal, 5e-324, becomes 323 zeros after the point and
// then a 5.
TEST(NumberFormat, Shortest) {
  const struct {
    double v;
    std::string out;
  } cases[] = {
      {100.0, "100"},
      {0.5, "0.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {5e-324, "0." + zeros(323) + "5"},
      {std::numeric_limits<double>::max(), "17976931348623157" + zeros(292)},
      {-2.5, "-2.5"},
      {0.0, "0"},
      {-0.0, "-0"},
      {kNaN, "NaN"},
      {kInf, "inf"},
      {-kInf, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(shortest(c.v), c.out) << c.v;
}

}  // namespace
}  // namespace murv::sql

namespace murv::sql {
namespace {

// Random doubles: fixed() agrees with the C library's
// exact "%.*f", and shortest() reads back as the same double.
TEST(NumberFormat, AgreesWithPrintfAndRoundTrips) {
  // Fixed seed so a failure can be replayed; the buffer fits %.*f of the largest finite double,
  // 309 integer digits, plus up to 11 decimals.
  std::mt19937_64 rng(99);
  char buf[1200];
  for (int n = 0; n < 20000; ++n) {
    // Odd rounds: any bit pattern; even rounds: short decimals, where exact
    // ties such as 0.125 occur.
    const std::uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    // Even rounds use a multiple of 0.001 in [-1000, 1000]: bits % 2000001 gives 0..2000000, less
    // 1000000, divided by 1000.
    if (n % 2 == 0) {
      v = static_cast<double>(static_cast<std::int64_t>(bits % 2000001) - 1000000) / 1000.0;
    }
    // Raw bit patterns can be NaN or infinity, where printf's spelling may differ from fixed(), so
    // those rounds are skipped.
    if (!std::isfinite(v)) continue;
    const int decimals = static_cast<int>(rng() % 12);
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    // The first mismatch stops the loop, and the raw bits are printed so the exact double can be
    // rebuilt.
    ASSERT_EQ(fixed(v, decimals), buf) << bits;

    const std::string s = shortest(v);
    // The text must carry no exponent, and strtod must give back the identical double.
    ASSERT_EQ(s.find_first_of("eE"), std::string::npos) << s;
    ASSERT_EQ(std::strtod(s.c_str(), nullptr), v) << s;
  }
}

// bits() prints four decimals; only negative zero loses its sign, while -0.25 keeps it.
TEST(NumberFormat, EntropyPValueAndSignificantDigits) {
  // An entropy of negative zero (only unknown values, or one category)
  // prints unsigned; other values as fixed().
  EXPECT_EQ(bits(-0.0), "0.0000");
  EXPECT_EQ(bits(1.5), "1.5000");
  EXPECT_EQ(bits(-0.25), "-0.2500");
  // As Python's "{:.3g}".
  const struct {
    double v;
    const char* text;
  } p_values[] = {{0.0123, "0.0123"}, {1.23e-05, "1.23e-05"}, {1.0, "1"}, {0.15729920705, "0.157"},
                  {2.669083424904495e-07, "2.67e-07"}, {0.0001, "0.0001"}, {0.99999, "1"}, {5e-300, "5e-300"}};
  // Three significant digits and trailing zeros dropped: 0.99999 rounds up to 1, and 0.0001 stays
  // positional while 1.23e-05 takes an exponent.
  for (const auto& c : p_values) EXPECT_EQ(p_value(c.v), c.text) << c.v;
  // NaN is spelled in lower case here, unlike fixed()'s NaN.
  EXPECT_EQ(p_value(std::nan("")), "nan");
  // At most ten significant digits, no exponent, no trailing zeros.
  const struct {
    double v;
    const char* text;
  } ranges[] = {{0.33733300000000005, "0.337333"}, {1001.0, "1001"}, {-1.5, "-1.5"},
                {1.2345678901234e20, "123456789000000000000"}, {1.23456789012e-7, "0.000000123456789"},
                {0.0, "0"}};
  // Rounds to ten significant digits and zero-fills the rest. 1.2345678901234e20 becomes
  // 1234567890 with eleven zeros after it, with trailing zeros of the rounding dropped.
  // 0.33733300000000005 loses its float noise to 0.337333.
  for (const auto& c : ranges) EXPECT_EQ(significant(c.v, 10), c.text) << c.v;
}

}  // namespace
}  // namespace murv::sql
