// Merging databases and applying partial counts: counts made in pieces and
// summed equal the counts made at once, schemas are checked before anything
// changes, and damaged or foreign partials are refused.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/core/error.h"
#include "engine/storage/database.h"
#include "engine/storage/merge.h"
#include "engine/storage/partial_codec.h"
#include "test_support.h"
#include "tests/engine/database_contents.h"

namespace murv::storage {
namespace {

namespace fs = std::filesystem;
using core::DimensionKey;

// Continuous variable with `bins` bins over `r`; the range defaults to {0, 10} when not given.
core::VariableDefinition cont(std::string name, uint32_t bins, core::Range r = {0, 10}) {
  return {std::move(name), core::VariableType{core::VariableType::Continuous{bins, r}}};
}
// Categorical variable; unknown values are allowed unless `allow_unknown` is passed as false.
core::VariableDefinition cat(std::string name, std::vector<std::string> cats, bool allow_unknown = true) {
  return {std::move(name), core::VariableType{core::VariableType::Categorical{std::move(cats), allow_unknown}}};
}

// The base schema: continuous x, y (so x-y is a grid), categorical c, k (c-k
// a contingency table), c-x conditional histograms; dimension "region".
core::Schema base_schema(std::vector<std::string> c_categories = {"a", "b", "c"}) {
  core::Schema s;
  s.define_variable(cont("x", 4));
  s.define_variable(cont("y", 3, {-1, 1}));
  s.define_variable(cat("c", std::move(c_categories)));
  s.define_variable(cat("k", {"p", "q"}));
  // Dimension "region" with no granularity (the third field is the one set to "daily" in later
  // tests).
  s.define_dimension({"region", "region", std::nullopt});
  // Joint pairs in declaration order; later tests rely on there being exactly three, with (x, y)
  // first.
  s.joints = {{"x", "y"}, {"c", "k"}, {"c", "x"}};
  return s;
}

// One observation: a key, values by position (category *names* for
// categorical variables, "?" meaning unknown, "" meaning absent).
struct Observation {
  std::string region;
  int x, y;  // bins, -1 = absent
  std::string c, k;
};

// Counts observations into `db` through the public counting operations,
// the way a batch does: per-distribution deltas, joints cell by cell.
void count_into(Database& db, const std::vector<Observation>& observations) {
  // Every distribution gets a one-hot delta per observation, while joints are edited in place;
  // positions are finalized once after all observations are counted.
  const core::Schema& schema = db.schema();
  // Collects each distribution position incremented, with repeats, so finalize_positions sees
  // every one of them.
  std::vector<size_t> touched;
  for (const auto& o : observations) {
    const DimensionKey key{{"region", o.region}};
    auto add_cont = [&](const char* name, int bin) {
      // A negative bin means the value is absent, so that variable counts nothing for this
      // observation.
      if (bin < 0) return;
      // One-hot delta sized to the variable's bin count, e.g. bin 2 of x gives {0, 0, 1, 0}.
      std::vector<uint64_t> counts(schema.find_variable(name)->var_type.continuous()->bins, 0);
      counts[bin] = 1;
      size_t pos = db.ensure_distribution_position(name, key);
      db.increment_at(pos, CountDelta::Kind::Histogram, counts, 0);
      touched.push_back(pos);
    };
    auto add_cat = [&](const char* name, const std::string& value) {
      // An empty value is absent; "?" or any name not in the list still counts, as unknown.
      if (value.empty()) return;
      const auto& cats = schema.find_variable(name)->var_type.categorical()->categories;
      std::vector<uint64_t> counts(cats.size(), 0);
      auto p = core::category_position(cats, value);
      if (p) counts[*p] = 1;
      size_t pos = db.ensure_distribution_position(name, key);
      // The last argument is the unknown-count delta: 1 when the name has no position, in which
      // case every cell of `counts` is zero.
      db.increment_at(pos, CountDelta::Kind::Categorical, counts, p ? 0 : 1);
      touched.push_back(pos);
    };
    add_cont("x", o.x);
    add_cont("y", o.y);
    add_cat("c", o.c);
    add_cat("k", o.k);
    const auto& c_cats = schema.find_variable("c")->var_type.categorical()->categories;
    const auto& k_cats = schema.find_variable("k")->var_type.categorical()->categories;
    // Both are nullopt for "?" and "", so unknown or absent categories never reach the c-k or c-x
    // joints.
    auto cp = core::category_position(c_cats, o.c);
    auto kp = core::category_position(k_cats, o.k);
    if (o.x >= 0 && o.y >= 0) {
      // Joints are edited through joint_at: the grid cell and its total are both bumped, so
      // total_count stays equal to the sum of cells.
      auto& g = std::get<core::JointRepr::HistogramGrid>(db.joint_at(db.ensure_joint_position("x", "y", key)).repr.value);
      ++g.counts[o.x][o.y];
      ++g.total_count;
    }
    if (cp && kp) {
      auto& t = std::get<core::JointRepr::ContingencyTable>(db.joint_at(db.ensure_joint_position("c", "k", key)).repr.value);
      ++t.counts[*cp][*kp];
      ++t.total_count;
    }
    if (cp && o.x >= 0) {
      auto& ch = std::get<core::JointRepr::ConditionalHistograms>(db.joint_at(db.ensure_joint_position("c", "x", key)).repr.value);
      // The histogram for condition category *cp gains bin o.x, and both that histogram's total
      // and the joint total rise by one.
      ++ch.histograms[*cp].histogram()->bin_counts[o.x];
      ++ch.histograms[*cp].histogram()->total_count;
      ++ch.total_count;
    }
  }
  // Called once after every increment, over all touched positions.
  db.finalize_positions(touched);
  // Joint sample counts are set to their totals so that the whole and merged databases agree on
  // them.
  for (size_t i = 0; i < db.joint_count(); ++i) db.joint_at(i).sample_count = db.joint(i).repr.total_count();
}

// Everything a merge must reproduce, keyed by names so that ids, creation
// order and category order do not matter.
struct Contents {
  // Cell names are bin indices, category names, "?", "total" or "a,b" pairs, so differing category
  // order still compares equal.
  std::map<std::string, std::map<std::string, uint64_t>> counts;  // "variable|key" -> cell -> count
  // Sample count and entropy per id; joints store 0.0 for entropy.
  std::map<std::string, std::pair<uint64_t, double>> samples_entropy;
  bool operator==(const Contents&) const = default;
};

Contents contents_of(const Database& db) {
  Contents out;
  for (const auto& d : test_support::all_distributions(db)) {
    // Distribution ids use "|" between variable and canonical key; joint ids add "*" between the
    // two variables.
    const std::string id = d.variable + "|" + core::canonical_dimension_key(d.dimension_key);
    auto& cells = out.counts[id];
    if (const auto* h = d.repr.histogram()) {
      for (size_t i = 0; i < h->bin_counts.size(); ++i) cells["bin" + std::to_string(i)] = h->bin_counts[i];
      cells["total"] = h->total_count;
    } else {
      const auto* c = d.repr.categorical();
      // The distribution's own category list must match the schema's, so a merge that extends the
      // schema must extend each stored distribution too.
      EXPECT_EQ(c->categories, db.schema().find_variable(d.variable)->var_type.categorical()->categories);
      for (size_t i = 0; i < c->counts.size(); ++i) cells[c->categories[i]] = c->counts[i];
      // Unknown count is kept under "?", apart from the named categories.
      cells["?"] = c->unknown_count;
      cells["total"] = c->total_count;
    }
    out.samples_entropy[id] = {d.sample_count, d.entropy};
  }
  for (const auto& j : test_support::all_joints(db)) {
    const std::string id = j.variables.first + "*" + j.variables.second + "|" + core::canonical_dimension_key(j.dimension_key);
    auto& cells = out.counts[id];
    if (const auto* g = std::get_if<core::JointRepr::HistogramGrid>(&j.repr.value)) {
      for (size_t a = 0; a < g->counts.size(); ++a)
        for (size_t b = 0; b < g->counts[a].size(); ++b) cells[std::to_string(a) + "," + std::to_string(b)] = g->counts[a][b];
    } else if (const auto* t = std::get_if<core::JointRepr::ContingencyTable>(&j.repr.value)) {
      for (size_t a = 0; a < t->counts.size(); ++a)
        for (size_t b = 0; b < t->counts[a].size(); ++b) cells[t->x_categories[a] + "," + t->y_categories[b]] = t->counts[a][b];
    } else {
      const auto& ch = std::get<core::JointRepr::ConditionalHistograms>(j.repr.value);
      for (size_t a = 0; a < ch.histograms.size(); ++a)
        for (size_t b = 0; b < ch.histograms[a].counts().size(); ++b)
          cells[ch.condition_categories[a] + "," + std::to_string(b)] = ch.histograms[a].counts()[b];
    }
    cells["total"] = j.repr.total_count();
    // Only the sample count is compared for joints.
    out.samples_entropy[id] = {j.sample_count, 0.0};
  }
  return out;
}

// x falls in -1..3 and y in -1..2, so -1 (absent) and every valid bin appear; c and k include "?"
// and "" for unknown and absent.
std::vector<Observation> random_observations(std::mt19937& rng, size_t n) {
  const std::vector<std::string> regions = {"EU", "US", "APAC"};
  const std::vector<std::string> cs = {"a", "b", "c", "?", ""};
  const std::vector<std::string> ks = {"p", "q", "?", ""};
  std::vector<Observation> out(n);
  for (auto& o : out) {
    o.region = regions[rng() % regions.size()];
    // rng() % 5 gives 0..4, shifted to -1..3 for the four bins of x.
    o.x = static_cast<int>(rng() % 5) - 1;
    o.y = static_cast<int>(rng() % 4) - 1;
    o.c = cs[rng() % cs.size()];
    o.k = ks[rng() % ks.size()];
  }
  return out;
}

// How the pieces reach the target.
enum class Route { MergeDatabase, ApplyPartial };

TEST(MergeProperty, PiecesMergedEqualTheWhole) {
  // 30 seeds times 2 routes gives 60 runs.
  for (uint32_t seed = 1; seed <= 30; ++seed) {
    for (Route route : {Route::MergeDatabase, Route::ApplyPartial}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + (route == Route::MergeDatabase ? " merge" : " apply"));
      // Reseeded inside the route loop, so both routes see the same observations and the same cut
      // points.
      std::mt19937 rng(seed);
      // Between 1 and 300 observations.
      auto observations = random_observations(rng, 1 + rng() % 300);
      auto whole = Database::create_in_memory(base_schema());
      count_into(*whole, observations);

      // Split at random cut points into 1 to 5 parts (some may be empty).
      const size_t parts = 1 + rng() % 5;
      // Both ends plus parts-1 random cuts in [0, size], sorted; e.g. size 10 with cuts 4 and 4
      // gives {0, 4, 4, 10} and pieces [0,4), [4,4), [4,10), one of them empty.
      std::vector<size_t> cuts = {0, observations.size()};
      for (size_t i = 1; i < parts; ++i) cuts.push_back(rng() % (observations.size() + 1));
      std::sort(cuts.begin(), cuts.end());

      // Starts empty, so the sum of all pieces must equal `whole`.
      auto target = Database::create_in_memory(base_schema());
      for (size_t p = 0; p + 1 < cuts.size(); ++p) {
        auto piece = Database::create_in_memory(base_schema());
        count_into(*piece, {observations.begin() + cuts[p], observations.begin() + cuts[p + 1]});
        if (route == Route::MergeDatabase) {
          merge_database(*target, *piece);
        } else {
          // The partial is round-tripped through its byte form, then decoded against the target's
          // schema, which is why the MergeSource also points at that schema.
          PartialCounts partial = decode_partial(encode_partial(*piece), target->schema());
          merge_into(*target, MergeSource{&target->schema(), partial.distributions, partial.joints});
        }
      }
      // Compared by name, so ids and creation order may differ between the two.
      EXPECT_EQ(contents_of(*target), contents_of(*whole));
    }
  }
}

TEST(MergeProperty, CategoriesAreMappedByNameAndExtendTheSchema) {
  // The target knows c as [b, a]; pieces know [a, b, c] and [c, d]: c and d
  // are appended in the order they are first met, and every count lands on
  // its name, in distributions and in both joint shapes.
  std::mt19937 rng(7);
  auto observations = random_observations(rng, 400);
  std::vector<Observation> first, second;
  for (const auto& o : observations) {
    // The first half holds only a and b; the rest (c, "?", "") goes to the second.
    if (o.c == "a" || o.c == "b") first.push_back(o);
    else second.push_back(o);
  }
  for (auto& o : second) {
    // About half of the c observations become d, a category neither the target nor piece1 knows.
    if (o.c == "c" && (rng() % 2)) o.c = "d";
  }
  // The expected whole is the concatenation of both halves.
  std::vector<Observation> all = first;
  all.insert(all.end(), second.begin(), second.end());

  auto target = Database::create_in_memory(base_schema({"b", "a"}));
  auto piece1 = Database::create_in_memory(base_schema({"a", "b", "c"}));
  auto piece2 = Database::create_in_memory(base_schema({"c", "d"}));
  count_into(*target, first);  // the target already holds counts before it grows
  // piece1 counts nothing but still declares c, so c is appended before piece2's d.
  count_into(*piece1, {});
  count_into(*piece2, second);
  merge_database(*target, *piece1);
  merge_database(*target, *piece2);

  // Existing categories keep their positions; new ones follow in the order they are first met.
  EXPECT_EQ(target->schema().find_variable("c")->var_type.categorical()->categories,
            (std::vector<std::string>{"b", "a", "c", "d"}));
  // Built with the final category order so the per-distribution category check in contents_of
  // holds for both databases.
  auto whole = Database::create_in_memory(base_schema({"b", "a", "c", "d"}));
  count_into(*whole, all);
  EXPECT_EQ(contents_of(*target), contents_of(*whole));
}

using test_support::error_of;

TEST(MergeSchema, IncompatibleSchemasFailNamingTheEntryAndChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(core::Schema&)> change;
    const char* names;  // in the message
  };
  // Indices follow base_schema: variables 0 = x, 1 = y, 3 = k; dimensions 0 = region.
  const std::vector<Case> cases = {
      {"other kind", [](core::Schema& s) { s.variables[0] = cat("x", {"a"}); }, "'x'"},
      {"other bins", [](core::Schema& s) { s.variables[0] = cont("x", 5); }, "'x'"},
      {"other range", [](core::Schema& s) { s.variables[1] = cont("y", 3, {-1, 2}); }, "'y'"},
      {"unknown policy", [](core::Schema& s) { s.variables[3] = cat("k", {"p", "q"}, false); }, "'k'"},
      {"dimension as variable", [](core::Schema& s) { s.define_variable(cont("region", 2)); }, "'region'"},
      {"variable as dimension", [](core::Schema& s) { s.define_dimension({"c", "c", std::nullopt}); }, "'c'"},
      {"other granularity", [](core::Schema& s) { s.dimensions[0].granularity = "daily"; }, "'region'"},
  };
  std::mt19937 rng(3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::Schema other = base_schema({"a", "z"});  // a new category too: nothing may be appended
    other.define_variable(cont("fresh", 2));       // nor a new variable defined
    c.change(other);
    auto source = Database::create_in_memory(other);
    auto target = Database::create_in_memory(base_schema());
    // The target holds counts, so a partial change would show in its data.
    count_into(*target, random_observations(rng, 50));
    // Snapshots of the schema and stored data, compared after the failed merge.
    const core::Schema schema_before = target->schema();
    const DistributionFile data_before = test_support::contents(*target);
    ErrorCode code{};
    // error_of returns the thrown message and stores its code.
    const std::string message = error_of([&] { merge_database(*target, *source); }, &code);
    EXPECT_EQ(code, ErrorCode::Schema) << message;
    // The failing entry must be named in quotes in the message.
    EXPECT_NE(message.find(c.names), std::string::npos) << message;
    EXPECT_EQ(target->schema(), schema_before);
    EXPECT_EQ(test_support::contents(*target), data_before);
  }
}

TEST(MergeSchema, NewVariablesDimensionsAndJointsAreDeclared) {
  core::Schema other;
  other.define_variable(cont("x", 4));
  other.define_variable(cont("w", 2, {0, 1}));
  other.define_dimension({"day", "ts", std::string("daily")});
  other.joints = {{"w", "x"}};
  auto source = Database::create_in_memory(other);
  auto target = Database::create_in_memory(base_schema());
  // The source holds no counts, so only declarations are merged.
  MergeReport r = merge_database(*target, *source);
  EXPECT_EQ(r.distributions_created, 0u);
  ASSERT_NE(target->schema().find_variable("w"), nullptr);
  ASSERT_NE(target->schema().find_dimension("day"), nullptr);
  EXPECT_EQ(target->schema().find_dimension("day")->granularity, std::optional<std::string>("daily"));
  // The new joint is appended after base_schema's three.
  EXPECT_EQ(target->schema().joints.back(), (std::pair<std::string, std::string>{"w", "x"}));
  // Merging the same schema again declares nothing twice.
  merge_database(*target, *source);
  // Three from base_schema plus (w, x), with no duplicate after the second merge.
  EXPECT_EQ(target->schema().joints.size(), 4u);
}

TEST(MergeSchema, SchemaOnlyMergeCountsNothing) {
  std::mt19937 rng(5);
  auto source = Database::create_in_memory(base_schema({"a", "new"}));
  count_into(*source, random_observations(rng, 40));
  core::Schema empty;
  auto target = Database::create_in_memory(empty);
  // counts = false merges only the schema.
  merge_database(*target, *source, MergeOptions{.counts = false});
  // Equal digests mean the target now has the source's schema, including category "new".
  EXPECT_EQ(schema_digest(target->schema()), schema_digest(source->schema()));
  EXPECT_TRUE((target->distribution_count() == 0));
  EXPECT_TRUE((target->joint_count() == 0));
}

class MergeOnDisk : public test_support::TempDirTest {};

TEST_F(MergeOnDisk, MergingADatabaseIntoItselfFails) {
  // Created on disk with the raw log off.
  auto db = Database::create(dir_, {.raw_log = false, .open = {}});
  db->define_variable(cont("x", 4));
  // Cells 1+2+3+4 give the sample count of 10 checked at the end.
  db->increment_at(db->ensure_distribution_position("x", {}), CountDelta::Kind::Histogram, std::vector<uint64_t>{1, 2, 3, 4}, 0);
  // Flushed so the read-only handle opened next sees the same data.
  db->flush();
  const DistributionFile before = test_support::contents(*db);
  auto same_dir = Database::open(dir_, OpenOptions::read_only());
  // Both the same object and a second handle on the same directory must be refused.
  for (const Database* source : std::vector<const Database*>{db.get(), same_dir.get()}) {
    ErrorCode code{};
    EXPECT_NE(error_of([&] { merge_database(*db, *source); }, &code).find("into itself"), std::string::npos);
    EXPECT_EQ(code, ErrorCode::InvalidArgument);
    EXPECT_EQ(test_support::contents(*db), before);
  }
  // A source opened read-only is left as it was.
  auto target = Database::create_in_memory(core::Schema{});
  // Merging from the read-only handle into a fresh target must leave the source files untouched.
  merge_database(*target, *same_dir);
  EXPECT_EQ(test_support::contents(*same_dir), before);
  // 10 = 1 + 2 + 3 + 4 from the single increment.
  EXPECT_EQ(target->distribution_at(0).sample_count, 10u);
}

TEST_F(MergeOnDisk, InMemoryDatabasesValidateTheirSchemaAndWriteNothing) {
  core::Schema bad = base_schema();
  // Zero bins must be refused at creation with a message that names bins.
  bad.variables[0].var_type = core::VariableType{core::VariableType::Continuous{0, core::Range{0, 1}}};
  ErrorCode code{};
  EXPECT_NE(error_of([&] { Database::create_in_memory(bad); }, &code).find("bins"), std::string::npos);
  EXPECT_EQ(code, ErrorCode::Schema);

  fs::create_directories(dir_);
  const fs::path cwd = fs::current_path();
  // The working directory is switched to dir_ so that any write by a relative path would land
  // there.
  fs::current_path(dir_);
  auto db = Database::create_in_memory(base_schema());
  std::mt19937 rng(2);
  count_into(*db, random_observations(rng, 20));
  db->flush();
  // Restored before the check, so other tests keep their working directory.
  fs::current_path(cwd);
  // Nothing was written, not even on flush.
  EXPECT_TRUE(fs::is_empty(dir_));
  EXPECT_FALSE(db->raw_log_enabled());
}

TEST(PartialCodec, EveryTruncationAndByteFlipIsRefused) {
  std::mt19937 rng(11);
  auto counted = Database::create_in_memory(base_schema());
  count_into(*counted, random_observations(rng, 60));
  const std::string bytes = encode_partial(*counted);
  // Encoded partials begin with this 8-byte magic.
  ASSERT_EQ(bytes.substr(0, 8), "MURVPART");
  auto target = Database::create_in_memory(base_schema());
  // Target snapshot; no refused input may change it.
  const DistributionFile before = test_support::contents(*target);
  auto apply = [&](const std::string& b) {
    PartialCounts p = decode_partial(b, target->schema());
    merge_into(*target, MergeSource{&target->schema(), p.distributions, p.joints});
  };
  // Every proper prefix, from empty up to one byte short, must be refused as Corruption.
  for (size_t n = 0; n < bytes.size(); ++n) {
    ErrorCode code{};
    const std::string message = error_of([&] { apply(bytes.substr(0, n)); }, &code);
    ASSERT_EQ(code, ErrorCode::Corruption) << "cut at " << n << ": " << message;
  }
  // A flip either fails (in the digest it reads as another schema, anywhere
  // else as damage) or, where zstd ignores the bit, decodes to the very same
  // counts: never to other counts.
  const PartialCounts original = decode_partial(bytes, target->schema());
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::string flipped = bytes;
    // Flips bit i % 8 of byte i, so all eight bit positions are exercised across the file.
    flipped[i] = static_cast<char>(flipped[i] ^ (1 << (i % 8)));
    ErrorCode code{};
    PartialCounts decoded;
    const std::string message = error_of([&] { decoded = decode_partial(flipped, target->schema()); }, &code);
    // "<no error>" is what error_of returns when nothing was thrown.
    if (message == "<no error>") {
      ASSERT_EQ(decoded.distributions, original.distributions) << "flip at " << i;
      ASSERT_EQ(decoded.joints, original.joints) << "flip at " << i;
      continue;
    }
    // Bytes 12 to 19 are the digest region, where a flip reads as another schema.
    const bool in_digest = i >= 12 && i < 20;
    ASSERT_EQ(code, in_digest ? ErrorCode::Schema : ErrorCode::Corruption) << "flip at " << i << ": " << message;
  }
  // Decode failures happen before any merge, so the target is still as it was.
  EXPECT_EQ(test_support::contents(*target), before);
  apply(bytes + "");  // the untouched bytes still apply
  // Applying the intact bytes once reproduces the counted database exactly.
  EXPECT_EQ(contents_of(*target), contents_of(*counted));
}

TEST(PartialCodec, APartialOfAnotherSchemaIsRefused) {
  auto counted = Database::create_in_memory(base_schema());
  // The schemas differ only by the extra category d, which is enough for a Schema error.
  auto other = Database::create_in_memory(base_schema({"a", "b", "c", "d"}));
  ErrorCode code{};
  const std::string message = error_of([&] { decode_partial(encode_partial(*counted), other->schema()); }, &code);
  EXPECT_EQ(code, ErrorCode::Schema);
  EXPECT_NE(message.find("another schema"), std::string::npos) << message;
}

TEST(PartialCodec, DigestIgnoresDefinitionOrderButNotCategoryOrder) {
  core::Schema a = base_schema();
  core::Schema b;
  // Variables are defined in reverse order and the joints are reversed pairwise and reordered, yet
  // the digest must not change.
  for (auto it = a.variables.rbegin(); it != a.variables.rend(); ++it) b.define_variable(*it);
  b.dimensions = a.dimensions;
  b.joints = {{"x", "c"}, {"y", "x"}, {"k", "c"}};
  EXPECT_EQ(schema_digest(a), schema_digest(b));
  // Only category order differs here ([b, a, c] against [a, b, c]), and the digest must differ.
  EXPECT_NE(schema_digest(a), schema_digest(base_schema({"b", "a", "c"})));
}

}  // namespace
}  // namespace murv::storage
