#include <gtest/gtest.h>

#include "engine/core/number_text.h"
#include "engine/query/time_bucket.h"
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
  TrackResult trk(const std::string& variable, const Slice& slice, std::optional<std::string> granularity = {}) {
    TrackOptions options;
    options.granularity = std::move(granularity);
    return execute_track(*db_, variable, slice, options);
  }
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

  const TrackResult r = trk("c", {{"region", "EU"}});
  EXPECT_EQ(r.times, (std::vector<std::string>{"2024-01", "2024-02", "2024-03", "2024-04", "2024-05", "2024-06"}));
  const double ha = 0.8112781244591328;
  ASSERT_EQ(r.entropies.size(), 6u);
  EXPECT_NEAR(r.entropies[0], ha, 1e-15);
  EXPECT_EQ(r.entropies[5], 0.0);
  EXPECT_EQ(r.samples, (std::vector<uint64_t>{4, 4, 4, 4, 4, 1}));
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

  // A constraint on the time dimension itself does not narrow the buckets.
  EXPECT_EQ(trk("c", {{"region", "EU"}, {"time", "2024-01"}}), r);
}

TEST_F(TrackTest, BucketsAreTheSummedSliceAndCountUnknownValues) {
  // Two regions per month: the slice without region sums them, so entropy
  // and samples are those of the sum, not of one stored distribution.
  add("c", {{"region", "EU"}, {"time", "2024-01"}}, {4, 0, 0});
  add("c", {{"region", "US"}, {"time", "2024-01"}}, {0, 4, 0});
  add("c", {{"region", "EU"}, {"time", "2024-02"}}, {4, 0, 0}, 4);  // and 4 unknown values
  const TrackResult r = trk("c", {});
  EXPECT_EQ(r.times, (std::vector<std::string>{"2024-01", "2024-02"}));
  EXPECT_EQ(r.samples, (std::vector<uint64_t>{8, 8}));
  EXPECT_DOUBLE_EQ(r.entropies[0], 1.0);
  // a 4 and unknown 4: one bit, as a comparison of that month reports.
  EXPECT_DOUBLE_EQ(r.entropies[1], 1.0);
  ASSERT_EQ(r.drifts.size(), 1u);
  EXPECT_DOUBLE_EQ(r.drifts[0], 0.5);  // b and unknown never overlap: jsd of {a 1/2, b 1/2} vs {a 1/2, ? 1/2}
}

TEST_F(TrackTest, GranularitySumsStoredBuckets) {
  const struct {
    const char* time;
    std::vector<uint64_t> counts;
  } days[] = {
      {"2024-01-31", {1, 0, 0}},  // Wednesday of ISO week 5
      {"2024-02-01", {0, 1, 0}},  // Thursday, same week
      {"2024-02-05", {0, 0, 2}},  // Monday of week 6
      {"2024-12-30", {1, 1, 0}},  // Monday of 2025-W01
  };
  for (const auto& d : days) add("c", {{"time", d.time}}, d.counts);
  const struct {
    const char* granularity;
    std::vector<std::string> times;
    std::vector<uint64_t> samples;
  } cases[] = {
      {"daily", {"2024-01-31", "2024-02-01", "2024-02-05", "2024-12-30"}, {1, 1, 2, 2}},
      {"weekly", {"2024-W05", "2024-W06", "2025-W01"}, {2, 2, 2}},
      {"monthly", {"2024-01", "2024-02", "2024-12"}, {1, 3, 2}},
      {"yearly", {"2024"}, {6}},
  };
  for (const auto& c : cases) {
    const TrackResult r = trk("c", {}, c.granularity);
    EXPECT_EQ(r.times, c.times) << c.granularity;
    EXPECT_EQ(r.samples, c.samples) << c.granularity;
  }
  // February as one bucket: b 1 and z 2.
  EXPECT_NEAR(trk("c", {}, "monthly").entropies[1], 0.9182958340544896, 1e-15);
  // A month cannot be split into days.
  add("c", {{"time", "2024-03"}}, {1, 0, 0});
  EXPECT_EQ(error_of([&] { trk("c", {}, "daily"); }), "cannot put time value '2024-03' into a daily bucket");
}

TEST_F(TrackTest, OneAndTwoBucketsAndByteOrder) {
  add("x", {{"time", "2024-9"}}, {4, 0});
  const TrackResult one = trk("x", {});
  EXPECT_EQ(one.times, std::vector<std::string>{"2024-9"});
  EXPECT_EQ(one.entropies.size(), 1u);
  EXPECT_TRUE(one.drifts.empty());
  EXPECT_TRUE(one.drift_events.empty());

  // "2024-10" sorts before "2024-9"; a single step is never its own outlier.
  add("x", {{"time", "2024-10"}}, {0, 4});
  const TrackResult two = trk("x", {});
  EXPECT_EQ(two.times, (std::vector<std::string>{"2024-10", "2024-9"}));
  ASSERT_EQ(two.drifts.size(), 1u);
  EXPECT_NEAR(two.drifts[0], 1.0, 1e-15);
  EXPECT_TRUE(two.drift_events.empty());
  // Without time buckets there is nothing to track.
  EXPECT_EQ(trk("c", {}), TrackResult{});
}

TEST(TimeDimension, NamedTimeOrTheOnlyDateDimension) {
  auto schema = [](std::vector<std::pair<std::string, std::optional<std::string>>> dims) {
    core::Schema s;
    for (auto& [name, granularity] : dims) s.dimensions.push_back({name, name, granularity});
    return s;
  };
  EXPECT_EQ(time_dimension(schema({{"day", "daily"}, {"time", std::nullopt}}), std::nullopt), "time");
  EXPECT_EQ(time_dimension(schema({{"region", std::nullopt}, {"day", "daily"}}), std::nullopt), "day");
  EXPECT_EQ(time_dimension(schema({{"region", std::nullopt}, {"day", "daily"}}), "region"), "region");
  EXPECT_EQ(error_of([&] { time_dimension(schema({{"a", "daily"}, {"b", "monthly"}}), std::nullopt); }),
            "more than one date dimension: name one with TRACK ... OVER dimension");
  EXPECT_EQ(error_of([&] { time_dimension(schema({{"region", std::nullopt}}), std::nullopt); }),
            "no time dimension: name one with TRACK ... OVER dimension");
  EXPECT_EQ(error_of([&] { time_dimension(schema({{"region", std::nullopt}}), "day"); }),
            "unknown dimension 'day'");
}

TEST(CoarsenBucket, DaysWeeksMonthsYears) {
  const struct {
    const char* value;
    const char* granularity;
    std::optional<std::string> expected;
  } cases[] = {
      {"2024-03-17", "monthly", "2024-03"},   {"2024-03-17", "yearly", "2024"},
      {"2021-01-03", "weekly", "2020-W53"},   // a Sunday still in 2020's last ISO week
      {"2024-12-30", "weekly", "2025-W01"},   {"2024-W07", "yearly", "2024"},
      {"2024-05", "monthly", "2024-05"},      {"2024-05", "weekly", std::nullopt},
      {"2024", "monthly", std::nullopt},      {"2024-13", "yearly", std::nullopt},
      {"EU", "yearly", std::nullopt},         {"2024-03-17", "hourly", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(coarsen_bucket(c.value, c.granularity), c.expected) << c.value << " " << c.granularity;
  }
}

}  // namespace
}  // namespace murv::query
