/*
 * Tests rebin_histogram and align_categorical. rebin_histogram spreads each source bin's count
 * over k equal target bins on [a, b] by overlap, rounds each share, and recomputes the total.
 * align_categorical merges two category lists into one byte-ordered union and moves each side's
 * counts to match it. The table-driven cases cover rounding that loses or adds counts, ranges that
 * lie outside or collapse, saturation at the uint64 maximum, and refusal of zero bins or
 * categorical input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/math/rebin.h"

namespace murv::math {
namespace {

using Counts = std::vector<uint64_t>;
using Histogram = core::DistributionRepr::Histogram;
// Used to check that counts and totals saturate rather than wrap.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Wraps a histogram with its range, bin counts and total into the variant type that
// rebin_histogram takes.
core::DistributionRepr histogram(double min, double max, Counts bins, uint64_t total) {
  return core::DistributionRepr{Histogram{min, max, std::move(bins), total}};
}

TEST(RebinHistogramTest, SplitsByOverlap) {
  struct Case {
    const char* name;
    core::DistributionRepr source;
    uint64_t k;
    double a, b;
    Counts expected;
  } cases[] = {
      {"same bins", histogram(0, 1, {3, 0, 5, 2}, 10), 4, 0, 1, {3, 0, 5, 2}},
      {"merge pairs", histogram(0, 1, {3, 1, 5, 2}, 11), 2, 0, 1, {4, 7}},
      // 0.5 rounds away from zero on both halves: the total grows to 2.
      {"count 1 split in two", histogram(0, 1, {1}, 1), 2, 0, 1, {1, 1}},
      // 1/3 rounds to 0 in every part: the count is lost.
      {"count 1 split in three", histogram(0, 1, {1}, 1), 3, 0, 1, {0, 0, 0}},
      // Inside [2, 7], [0,5) keeps 3/5 of 10 and [5,10) keeps 2/5 of 20.
      {"bins straddling both ends", histogram(0, 10, {10, 20}, 30), 1, 2, 7, {14}},
      {"outer bins outside the range", histogram(0, 30, {7, 4, 5}, 16), 2, 10, 20, {2, 2}},
      {"all bins outside the range", histogram(0, 30, {7, 4, 5}, 16), 2, 100, 200, {0, 0}},
      {"range below the source", histogram(0, 30, {7, 4, 5}, 16), 3, -9, -6, {0, 0, 0}},
      // Zero source width: every fraction is 0/0 and rounds to 0.
      {"min equals max", histogram(5, 5, {3, 4}, 7), 2, 0, 10, {0, 0}},
      {"NaN source range", histogram(NAN, 1, {5}, 5), 2, 0, 1, {0, 0}},
      {"no source bins", histogram(0, 1, {}, 0), 2, 0, 1, {0, 0}},
      {"empty target range", histogram(0, 1, {5, 5}, 10), 2, 3, 3, {0, 0}},
      {"count saturates", histogram(0, 1, {kMax}, kMax), 1, 0, 1, {kMax}},
      {"sum saturates", histogram(0, 1, {kMax, kMax}, kMax), 1, 0, 1, {kMax}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<core::DistributionRepr> out = rebin_histogram(c.source, c.k, c.a, c.b);
    ASSERT_TRUE(out.has_value());
    const Histogram* h = out->histogram();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->min, c.a);
    EXPECT_EQ(h->max, c.b);
    EXPECT_EQ(h->bin_counts, c.expected);
    uint64_t sum = 0;
    // Sums the expected bins with saturating addition, so "sum saturates" expects kMax rather than
    // a wrapped value.
    for (uint64_t n : c.expected) sum = sum > kMax - n ? kMax : sum + n;
    EXPECT_EQ(h->total_count, sum);  // recomputed, not copied from the source
  }
}

TEST(RebinHistogramTest, NoneForZeroBinsOrCategoricalInput) {
  // Zero target bins give no result, just as categorical input does.
  EXPECT_FALSE(rebin_histogram(histogram(0, 1, {1, 2}, 3), 0, 0, 1).has_value());
  const core::DistributionRepr categorical{
      core::DistributionRepr::Categorical{{"a", "b"}, {1, 2}, 0, 3}};
  EXPECT_FALSE(rebin_histogram(categorical, 2, 0, 1).has_value());
}

// The union is sorted by byte value. Categories missing on one side get 0, short count lists are
// padded with zeros, surplus counts are dropped, and a later duplicate category replaces an
// earlier one's count.
TEST(AlignCategoricalTest, UnionInByteOrder) {
  using Names = std::vector<std::string>;
  struct Case {
    const char* name;
    Names cats_a;
    Counts counts_a;
    Names cats_b;
    Counts counts_b;
    Names union_;
    Counts expected_a;
    Counts expected_b;
  } cases[] = {
      {"union of (b, a) and (c, a)", {"b", "a"}, {1, 2}, {"c", "a"}, {3, 4},
       {"a", "b", "c"}, {2, 1, 0}, {4, 0, 3}},
      {"short count list", {"x", "y", "z"}, {5}, {"y"}, {6},
       {"x", "y", "z"}, {5, 0, 0}, {0, 6, 0}},
      {"surplus counts ignored", {"x"}, {1, 2, 3}, {"x"}, {4, 5},
       {"x"}, {1}, {4}},
      {"later duplicate wins", {"a", "b", "a"}, {1, 2, 3}, {"b", "b"}, {7, 8},
       {"a", "b"}, {3, 2}, {0, 8}},
      // Upper case before lower case, multi-byte UTF-8 after ASCII.
      {"byte order", {"\xC3\xA9", "a"}, {1, 2}, {"B"}, {3},
       {"B", "a", "\xC3\xA9"}, {0, 2, 1}, {3, 0, 0}},
      {"both empty", {}, {}, {}, {}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AlignedCategories out = align_categorical(c.cats_a, c.counts_a, c.cats_b, c.counts_b);
    EXPECT_EQ(out.categories, c.union_);
    EXPECT_EQ(out.counts_a, c.expected_a);
    EXPECT_EQ(out.counts_b, c.expected_b);
  }
}

}  // namespace
}  // namespace murv::math
