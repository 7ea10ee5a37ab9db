#include <gtest/gtest.h>

#include "engine/core/number_text.h"
#include "engine/query/track.h"
#include "query_fixture.h"

namespace murv::query {
namespace {

using testing::error_of;

TEST(DriftThreshold, IqrFenceOrThreeTimesTheMedian) {
  const struct {
    std::vector<double> drifts;
    double threshold;
  } cases[] = {
      {{}, 0.0},
      {{0.2}, 0.6000000000000001},                 // n = 1: 3 x the drift
      {{0.0, 0.0, 0.0, 0.0, 0.5}, 0.0},            // q1 = q3 = median = 0
      {{0.5, 0.02, 0.01, 0.03, 0.02}, 0.045},      // q1 0.02, q3 0.03 (any input order)
      {{0.0, 1.0}, 2.5},                           // q1 0, q3 1
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(drift_threshold(c.drifts), c.threshold, 1e-15) << ::testing::PrintToString(c.drifts);
  }
  EXPECT_EQ(drift_message(drift_threshold({0.01, 0.02, 0.02, 0.03, 0.5})),
            "drift exceeded threshold 0.0450 (IQR-based)");
}

TEST(FixedDecimals, ExactRounding) {
  EXPECT_EQ(core::fixed_decimals(0.045, 4), "0.0450");
  EXPECT_EQ(core::fixed_decimals(0.00005, 4), "0.0001");  // just above the half
  EXPECT_EQ(core::fixed_decimals(0.125, 2), "0.12");      // an exact tie goes to even
  EXPECT_EQ(core::fixed_decimals(-0.0, 4), "-0.0000");
  EXPECT_EQ(core::fixed_decimals(1e20, 1), "100000000000000000000.0");
  EXPECT_EQ(core::fixed_decimals(std::nan(""), 4), "NaN");
  EXPECT_EQ(core::fixed_decimals(-INFINITY, 4), "-inf");
}

class TrackTest : public testing::QueryDbTest {
 protected:
  void SetUp() override {
    QueryDbTest::SetUp();
    cat("c", {"a", "b", "z"});
    cont("x", 2);
  }
  QueryEngine engine_;
};

TEST_F(TrackTest, StepsThresholdAndEvent) {
  // A -> A -> B -> A -> B -> C, with jsd(A, B) = d ~ 0.1887 and jsd(B, C) = 1:
  // drifts [0, d, d, d, 1], q1 = q3 = d, threshold 3d, one event at the end.
  const std::vector<uint64_t> a{3, 1, 0}, b{1, 3, 0}, c{0, 0, 1};
  const std::vector<std::pair<std::string, std::vector<uint64_t>>> steps = {
      {"2024-01", a}, {"2024-02", a}, {"2024-03", b}, {"2024-04", a}, {"2024-05", b}, {"2024-06", c}};
  // Stored out of time order: the buckets are sorted anyway.
  for (size_t i = steps.size(); i-- > 0;) add("c", {{"region", "EU"}, {"time", steps[i].first}}, steps[i].second);
  // Excluded: another region, no region at all, no time.
  add("c", {{"region", "US"}, {"time", "2024-03"}}, {0, 0, 9});
  add("c", {{"time", "2024-07"}}, {0, 0, 9});
  add("c", {{"region", "EU"}}, {0, 0, 9});

  const TrackResult r = track(engine_, *db_, "variable:c/region:EU");
  EXPECT_EQ(r.times, (std::vector<std::string>{"2024-01", "2024-02", "2024-03", "2024-04", "2024-05", "2024-06"}));
  const double ha = 0.8112781244591328;
  ASSERT_EQ(r.entropies.size(), 6u);
  EXPECT_NEAR(r.entropies[0], ha, 1e-15);
  EXPECT_EQ(r.entropies[5], 0.0);
  const double d = 0.18872187554086717;
  ASSERT_EQ(r.drifts.size(), 5u);
  EXPECT_EQ(r.drifts[0], 0.0);
  for (int k : {1, 2, 3}) EXPECT_NEAR(r.drifts[k], d, 1e-15);
  EXPECT_NEAR(r.drifts[4], 1.0, 1e-15);
  ASSERT_EQ(r.drift_events.size(), 1u);
  EXPECT_EQ(r.drift_events[0].from_time, "2024-05");
  EXPECT_EQ(r.drift_events[0].to_time, "2024-06");
  EXPECT_EQ(r.drift_events[0].message, "drift exceeded threshold 0.5662 (IQR-based)");
  EXPECT_EQ(r.drift_events[0].jsd, r.drifts[4]);

  // The comparisons went through the cache: a second track only hits.
  const size_t cached = engine_.cache->size();
  EXPECT_EQ(track(engine_, *db_, "variable:c/region:EU"), r);
  EXPECT_EQ(engine_.cache->size(), cached);
  EXPECT_EQ(engine_.cache->hits(), 5u);

  // Inclusive bounds; a "time" constraint does not narrow the buckets.
  const TrackResult bounded = execute_track(*db_, *engine_.cache, "c", {{"region", "EU"}, {"time", "2024-01"}},
                                            "2024-02", "2024-04");
  EXPECT_EQ(bounded.times, (std::vector<std::string>{"2024-02", "2024-03", "2024-04"}));
  EXPECT_TRUE(bounded.drift_events.empty());
}

TEST_F(TrackTest, OneAndTwoBucketsAndByteOrder) {
  add("x", {{"time", "2024-9"}}, {4, 0});
  const TrackResult one = track(engine_, *db_, "variable:x");
  EXPECT_EQ(one.times, std::vector<std::string>{"2024-9"});
  EXPECT_EQ(one.entropies.size(), 1u);
  EXPECT_TRUE(one.drifts.empty());
  EXPECT_TRUE(one.drift_events.empty());

  // "2024-10" sorts before "2024-9"; a single step is never its own outlier.
  add("x", {{"time", "2024-10"}}, {0, 4});
  const TrackResult two = track(engine_, *db_, "variable:x");
  EXPECT_EQ(two.times, (std::vector<std::string>{"2024-10", "2024-9"}));
  ASSERT_EQ(two.drifts.size(), 1u);
  EXPECT_NEAR(two.drifts[0], 1.0, 1e-15);
  EXPECT_TRUE(two.drift_events.empty());
}

TEST_F(TrackTest, EmptyResultsAndErrors) {
  add("c", {{"region", "EU"}}, {1, 0, 0});
  // No variable segment: the schema's first variable (c), which has no time.
  EXPECT_EQ(track(engine_, *db_, "region:EU"), TrackResult{});
  EXPECT_EQ(track(engine_, *db_, "variable:unknown"), TrackResult{});
  EXPECT_EQ(error_of([&] { track(engine_, *db_, "region"); }), "invalid reference segment 'region'");
}

}  // namespace
}  // namespace murv::query
