/*
 * Exercises the Database storage engine end to end in a temporary directory. It covers creating
 * and reopening a database, read-only refusals, distribution and joint bookkeeping, limits on bin
 * counts, validation of schema joints, conversion of an earlier on-disk layout, the raw record
 * log, and the writer lock across and within processes. Each test builds its own Database through
 * create or open and checks both the in-memory answers and the files on disk. The flush and reset
 * calls mark the points where state must already be on disk, or where the lock must be released,
 * before the next open.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include "engine/core/error.h"
#include "engine/storage/database.h"
#include "storage/codec_fixtures.h"
#include "tests/engine/database_contents.h"

namespace murv::storage {
namespace {

namespace fs = std::filesystem;
using core::DimensionKey;

using test_support::error_of;
using test_support::slurp;

// Uses dir_ from TempDirTest as the database directory. Adds two shorthand builders for variable
// definitions.
class DatabaseTest : public test_support::TempDirTest {
 protected:

  // Builds a continuous definition with the given bin count over range r, which defaults to 0..10.
  static core::VariableDefinition cont(std::string name, uint32_t bins, core::Range r = {0, 10}) {
    return {std::move(name), core::VariableType{core::VariableType::Continuous{bins, r}}};
  }
  static core::VariableDefinition cat(std::string name, std::vector<std::string> cats) {
    // The second Categorical field is the allow_unknown flag seen in the JSON form. It is set here
    // so that deltas can carry an unknown count.
    return {std::move(name), core::VariableType{core::VariableType::Categorical{std::move(cats), true}}};
  }
};

TEST_F(DatabaseTest, CreateOpenReopenKeepsIdsAndData) {
  {
    auto db = Database::create(dir_);
    // A fresh create starts an empty first raw log segment.
    EXPECT_TRUE(fs::exists(dir_ / "raw" / "log_000001.raw"));
    EXPECT_EQ(fs::file_size(dir_ / "raw" / "log_000001.raw"), 0u);
    auto s = db->stats();
    // The four counters are unsigned, so their sum is zero only if each one is zero.
    EXPECT_EQ(s.distributions + s.total_samples + s.variables + s.dimensions, 0u);
    db->define_variable(cont("x", 4));
    db->define_dimension({"region", "region", std::nullopt});
    // Ids start at 1. Asking again for an existing variable and key returns its id instead of
    // allocating a new one, as the EU repeat shows.
    EXPECT_EQ(db->ensure_distribution("x", {{"region", "EU"}}), 1u);
    EXPECT_EQ(db->ensure_distribution("x", {{"region", "US"}}), 2u);
    EXPECT_EQ(db->ensure_distribution("x", {{"region", "EU"}}), 1u);
    // This histogram delta adds 1 + 2 = 3 samples to the four bins of the EU distribution.
    db->increment_distribution("x", {{"region", "EU"}}, {CountDelta::Kind::Histogram, {1, 0, 2, 0}, 0});
    // Finalising sets sample_count from the counts and raises the version, so EU reads back with
    // version 2 after the reopen.
    db->finalize_distributions({{"x", {{"region", "EU"}}}});
    // Without this flush nothing reaches disk, as ReadOnlyRefusesChangesAndWritesNothing shows.
    db->flush();
  }
  {
    // Create over an existing database keeps its data.
    auto db = Database::create(dir_, {.raw_log = false, .open = {}});
    // The stored setting wins over the create option, so the log stays enabled even though raw_log
    // is false here.
    EXPECT_TRUE(db->raw_log_enabled());
    EXPECT_EQ(db->stats().distributions, 2u);
    // The total is 3, which is the 1 + 2 added to EU; the US distribution holds nothing.
    EXPECT_EQ(db->stats().total_samples, 3u);
    // An empty key is a distinct distribution, and its id 3 follows the two that were persisted.
    EXPECT_EQ(db->ensure_distribution("x", {}), 3u);
    const auto* eu = db->distribution_by_id(1);
    ASSERT_NE(eu, nullptr);
    EXPECT_EQ(eu->version, 2u);
    EXPECT_EQ(eu->repr.histogram()->bin_counts, (std::vector<uint64_t>{1, 0, 2, 0}));
  }
}

TEST_F(DatabaseTest, OpenOfMissingDirectoryCreatesNothing) {
  // Both modes refuse with the same message. The check below shows that neither one creates the
  // directory.
  EXPECT_EQ(error_of([&] { Database::open(dir_, OpenOptions{}); }), "database path does not exist: " + dir_.string());
  EXPECT_EQ(error_of([&] { Database::open(dir_, OpenOptions::read_only()); }), "database path does not exist: " + dir_.string());
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(DatabaseTest, ReadOnlyRefusesChangesAndWritesNothing) {
  { Database::create(dir_)->define_variable(cont("x", 2)); }
  // The definition above was never flushed: only the empty schema is stored.
  {
    // A create over a directory that holds only the empty schema defines x again, and this time
    // flushes it.
    auto db = Database::create(dir_);
    db->define_variable(cont("x", 2));
    db->flush();
  }
  // The committed file is kept so that a read-only flush can be shown to leave it byte-identical.
  auto before = slurp(dir_ / "CURRENT");
  auto db = Database::open(dir_, OpenOptions::read_only());
  const std::string ro = "database opened in read-only mode";
  EXPECT_EQ(error_of([&] { db->define_variable(cont("y", 2)); }), ro);
  EXPECT_EQ(error_of([&] { db->define_dimension({"d", "d", std::nullopt}); }), ro);
  EXPECT_EQ(error_of([&] { db->define_joint("x", "x"); }), ro);
  // The increment is refused before it can create the distribution it names.
  EXPECT_EQ(error_of([&] { db->increment_distribution("x", {}, {CountDelta::Kind::Histogram, {1}, 0}); }), ro);
  EXPECT_EQ(db->stats().distributions, 0u);  // refused before creating anything
  // On a read-only database, flush is allowed but writes nothing.
  db->flush();
  EXPECT_EQ(slurp(dir_ / "CURRENT"), before);
  // The read-only view still sees x from the flushed second session.
  EXPECT_EQ(db->schema().variables.size(), 1u);
}

TEST_F(DatabaseTest, DistributionManagementRules) {
  auto db = Database::create(dir_, {.raw_log = false, .open = {}});
  db->define_variable(cat("c", {"a", "b"}));
  db->define_variable(cont("x", 2));
  // A repeated name is rejected even when its definition differs.
  EXPECT_EQ(error_of([&] { db->define_variable(cont("x", 5)); }),
            "schema validation error: variable 'x' already exists");
  // A failed ensure allocates no id, so next_distribution_id stays at 1.
  EXPECT_EQ(error_of([&] { db->ensure_distribution("nope", {}); }), "unknown variable 'nope'");
  EXPECT_EQ(db->meta().next_distribution_id, 1u);

  DimensionKey k1 = core::dimension_key_from_pairs({{"month", "2024-01"}, {"region", "north"}});
  DimensionKey k2 = core::dimension_key_from_pairs({{"region", "north"}, {"month", "2024-01"}});
  // dimension_key_from_pairs gives the same key whatever the pair order, so both calls return one
  // id.
  EXPECT_EQ(db->ensure_distribution("c", k1), db->ensure_distribution("c", k2));

  // The categorical delta has counts {2, 0} and 1 unknown, for a total of 3.
  db->increment_distribution("c", k1, {CountDelta::Kind::Categorical, {2, 0}, 1});
  // A reference naming only region still finds the distribution whose key also holds month.
  const auto* d = db->find_distribution_by_reference("c", {{"region", "north"}});
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->repr.categorical()->counts[0], 2u);
  EXPECT_EQ(d->repr.categorical()->unknown_count, 1u);
  EXPECT_EQ(d->repr.total_count(), 3u);
  // sample_count stays 0 until finalize_distributions runs.
  EXPECT_EQ(d->sample_count, 0u);
  // k1 and k2 name the same distribution, and the nowhere key names none; it is passed over
  // without an error.
  db->finalize_distributions({{"c", k1}, {"c", k2}, {"c", {{"region", "nowhere"}}}});
  EXPECT_EQ(d->sample_count, 3u);
  EXPECT_EQ(d->version, 2u);  // duplicates in one call finalise once
  // A delta of the other kind changes nothing.
  db->increment_distribution("c", k1, {CountDelta::Kind::Histogram, {5}, 0});
  EXPECT_EQ(d->repr.total_count(), 3u);

  EXPECT_EQ(db->find_distribution_by_reference("c", {{"region", "south"}}), nullptr);
  db->ensure_distribution("x", {{"region", "b"}});
  db->ensure_distribution("x", {{"region", "a"}, {"zone", "1"}});
  db->ensure_distribution("x", {{"region", "a"}});
  // Values are collected across variables, deduplicated and sorted. The zone pair adds nothing to
  // region.
  EXPECT_EQ(db->dimension_values("region"), (std::vector<std::string>{"a", "b", "north"}));
  EXPECT_TRUE(db->dimension_values("unknown").empty());
}

TEST_F(DatabaseTest, JointsAreOrderedAndFoundEitherWay) {
  auto db = Database::create(dir_, {.raw_log = false, .open = {}});
  db->define_variable(cont("b", 2));
  db->define_variable(cat("a", {"p", "q"}));
  db->define_variable(cont("z", 3));
  DimensionKey key{{"r", "EU"}};
  // The two calls name the pair in opposite orders, yet one joint results, because the pair is
  // stored in sorted order (a, b).
  db->ensure_joint_distribution("b", "a", key);
  db->ensure_joint_distribution("a", "b", key);
  ASSERT_EQ(db->joint_count(), 1u);
  const auto* j = db->get_joint_distribution("b", "a", key);
  ASSERT_NE(j, nullptr);
  EXPECT_EQ(j->variables, (std::pair<std::string, std::string>{"a", "b"}));
  // A categorical variable paired with a continuous one gives the conditional-histograms form.
  EXPECT_TRUE(std::holds_alternative<core::JointRepr::ConditionalHistograms>(j->repr.value));
  // The key must match exactly; the empty key finds nothing.
  EXPECT_EQ(db->get_joint_distribution("a", "b", {}), nullptr);
  EXPECT_EQ(error_of([&] { db->ensure_joint_distribution("a", "nope", key); }),
            "joint variables not found in schema");
  // Keys whose canonical texts collide are still different joints.
  db->ensure_joint_distribution("b", "z", {{"a", "b/c:d"}});
  // A single value containing the separator characters does not match two separate pairs.
  EXPECT_EQ(db->get_joint_distribution("b", "z", {{"a", "b"}, {"c", "d"}}), nullptr);
}

TEST_F(DatabaseTest, DamagedSchemaWithHugeBinCountsIsRefusedNotAllocated) {
  auto db = Database::create(dir_, {.raw_log = false, .open = {}});
  // The definition itself is accepted, because 4000000000 fits in u32; only counting it is
  // refused.
  db->define_variable(cont("huge", 4000000000u));
  db->define_variable(cont("wide", 100000));
  // The refusal comes before any storage is allocated, so no distribution is added.
  EXPECT_EQ(error_of([&] { db->ensure_distribution("huge", {}); }),
            "variable 'huge' has too many bins to count (4000000000)");
  EXPECT_EQ(db->stats().distributions, 0u);
  // A joint of 100000 by 100000 cells is refused on size before any storage is allocated.
  EXPECT_EQ(error_of([&] { db->ensure_joint_distribution("wide", "wide", {}); }),
            "joint of 'wide' and 'wide' is too large to count");
  EXPECT_TRUE((db->joint_count() == 0));
}

TEST_F(DatabaseTest, DefineJointValidation) {
  auto db = Database::create(dir_, {.raw_log = false, .open = {}});
  db->define_variable(cont("x", 2));
  db->define_variable(cont("y", 2));
  // define_joint stores the pair as given, y then x, unlike joint distributions, which sort their
  // pair.
  db->define_joint("y", "x");
  struct Case {
    std::string a, b, message;
  } cases[] = {
      {"x", "nope", "schema validation error: joint variable 'nope' is not a variable"},
      {"x", "x", "schema validation error: joint needs two different variables, got 'x' twice"},
      {"x", "y", "schema validation error: joint of 'x' and 'y' already exists"},
      {"y", "x", "schema validation error: joint of 'y' and 'x' already exists"},
  };
  // Either order of an existing pair counts as a duplicate, and each failure leaves the schema
  // unchanged.
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { db->define_joint(c.a, c.b); }), c.message);
  EXPECT_EQ(db->schema().joints, (std::vector<std::pair<std::string, std::string>>{{"y", "x"}}));
  db->flush();
  // Resetting releases the write lock before the reopen. The reopen shows that the joint was
  // persisted by the flush.
  db.reset();
  EXPECT_EQ(Database::open(dir_, OpenOptions::read_only())->schema().joints.size(), 1u);
}

// Databases of the layout before generations open with a damaged or stale
// index and with or without a snapshot store; their next flush converts
// them to the current version, which keeps no snapshot store (nothing
// fills one).
TEST_F(DatabaseTest, EarlierLayoutOpensAndIsConvertedAtFlush) {
  MetaFile meta;
  meta.raw_log_enabled = false;
  meta.schema.variables.push_back(cont("x", 2));
  // Starting from 3 makes the new id asserted at the end follow the two stored distributions.
  meta.next_distribution_id = 3;
  DistributionFile data;
  auto repr = core::DistributionRepr::from_variable(cont("x", 2).var_type);
  data.distributions.push_back(core::DistributionObject::make(1, "x", {{"r", "a"}}, repr));
  data.distributions.push_back(core::DistributionObject::make(2, "x", {{"r", "b"}}, repr));
  SnapshotStore store;
  // This snapshot entry exists only in the earlier layout; after conversion no snapshot file
  // remains.
  store.entries["x|r:a"].push_back({3, 1700000000, data.distributions[0]});

  struct Case {
    const char* what;
    std::function<void()> damage;
  } cases[] = {
      {"intact", [] {}},
      {"garbage index", [&] { std::ofstream(dir_ / "dist_index.edb", std::ios::trunc) << "garbage"; }},
      {"stale index", [&] { testing::write_version3(dir_ / "dist_index.edb", DistIndex{}); }},
      {"no snapshot store", [&] { fs::remove(dir_ / "snapshots.edb"); }},
  };
  // Each case rebuilds the earlier layout from scratch, then applies its own damage.
  for (const auto& c : cases) {
    fs::remove_all(dir_);
    testing::write_earlier_layout(dir_, meta, data, store);
    c.damage();
    {
      // A read-only open reads the old layout without converting it.
      auto db = Database::open(dir_, OpenOptions::read_only());
      EXPECT_EQ(test_support::all_distributions(*db), data.distributions) << c.what;
    }
    {
      auto db = Database::open(dir_, OpenOptions{});
      // Whether the index is intact, garbage or stale, the existing distribution keeps id 2, so
      // lookups follow the stored distributions.
      EXPECT_EQ(db->ensure_distribution("x", {{"r", "b"}}), 2u) << c.what;
      EXPECT_EQ(db->position_of("x", {{"r", "a"}}), std::optional<size_t>(0)) << c.what;
      // The conversion to generation files happens here, at the flush.
      db->flush();
    }
    EXPECT_TRUE(fs::exists(dir_ / "CURRENT")) << c.what;
    // After conversion, none of the four old-layout files remain.
    for (const char* old : {"meta.edb", "distributions.edb", "dist_index.edb", "snapshots.edb"}) {
      EXPECT_FALSE(fs::exists(dir_ / old)) << c.what << " " << old;
    }
    auto db = Database::open(dir_, OpenOptions{});
    EXPECT_EQ(test_support::all_distributions(*db), data.distributions) << c.what;
    EXPECT_FALSE(fs::exists(dir_ / generation_file_name("snapshots", db->generation()))) << c.what;
    EXPECT_EQ(db->meta().format_version, kFormatVersion) << c.what;
    // The next id comes from the converted meta, so it is 3.
    EXPECT_EQ(db->ensure_distribution("x", {{"r", "c"}}), 3u) << c.what;
  }
}

TEST_F(DatabaseTest, DamagedEarlierSnapshotStoreIsRefusedNotEmptied) {
  MetaFile meta;
  meta.schema.variables.push_back(cont("x", 2));
  meta.next_distribution_id = 1;
  SnapshotStore store;
  testing::write_earlier_layout(dir_, meta, DistributionFile{}, store);
  std::ofstream(dir_ / "snapshots.edb", std::ios::trunc) << "garbage";
  for (bool read_write : {false, true}) {
    // Both modes throw instead of treating the unreadable store as empty.
    EXPECT_THROW(Database::open(dir_, read_write ? OpenOptions{} : OpenOptions::read_only()), EngineError) << read_write;
  }
  // Nothing was converted or replaced.
  EXPECT_TRUE(fs::exists(dir_ / "snapshots.edb"));
  // No CURRENT file means the conversion never began.
  EXPECT_FALSE(fs::exists(dir_ / "CURRENT"));
}

TEST_F(DatabaseTest, RawLogLines) {
  auto db = Database::create(dir_);
  RawLog* log = db->raw_log();
  ASSERT_NE(log, nullptr);
  // Each line is a JSON object with payload and record_id, in that member order, as the expected
  // text below shows.
  log->append(1, "{}");
  std::string batch;
  // append_line only builds the text into batch; append_lines then writes the whole batch in one
  // call.
  RawLog::append_line(batch, 2, R"({"a":null,"b":1.5})");
  RawLog::append_line(batch, 3, R"({"a":"x"})");
  log->append_lines(batch);
  const std::string expected =
      "{\"payload\":{},\"record_id\":1}\n{\"payload\":{\"a\":null,\"b\":1.5},\"record_id\":2}\n"
      "{\"payload\":{\"a\":\"x\"},\"record_id\":3}\n";
  EXPECT_EQ(slurp(log->segment_path()), expected);
  db->flush();
  db.reset();
  // Reopening keeps committed lines and continues the record ids; a
  // read-only open creates nothing, a read-write one recreates the log.
  EXPECT_EQ(Database::open(dir_, OpenOptions{})->meta().next_raw_record_id, 4u);
  EXPECT_EQ(slurp(dir_ / "raw" / "log_000001.raw"), expected);
  fs::remove_all(dir_ / "raw");
  // A read-only open leaves the removed raw directory absent; the read-write open after it
  // recreates the first segment.
  Database::open(dir_, OpenOptions::read_only());
  EXPECT_FALSE(fs::exists(dir_ / "raw"));
  Database::open(dir_, OpenOptions{});
  EXPECT_TRUE(fs::exists(dir_ / "raw" / "log_000001.raw"));
}

// A read-write open in another process waits for the lock; a read-only open
// does not. The child reports through a pipe; the parent waits with a bound.
TEST_F(DatabaseTest, SecondWriterBlocksUntilRelease) {
  auto db = Database::create(dir_, {.raw_log = false, .open = {}});
  // The pipe carries one character from the child for each open it completes.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // In the child, the read-only open must finish at once, while the read-write open waits on the
  // parent's lock.
  if (pid == 0) {
    ::close(fds[0]);
    Database::open(dir_, OpenOptions::read_only());  // read-only: no lock
    (void)!::write(fds[1], "r", 1);
    Database::open(dir_, OpenOptions{});  // blocks while the parent holds the lock
    (void)!::write(fds[1], "w", 1);
    ::_exit(0);
  }
  ::close(fds[1]);
  // Waits up to timeout_ms for one character. It returns -1 on a timeout, an error or a short
  // read.
  auto read_char = [&](int timeout_ms) -> int {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fds[0], &set);
    // For example, 300 ms becomes {0 s, 300000 us}.
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    if (::select(fds[0] + 1, &set, nullptr, nullptr, &tv) <= 0) return -1;
    char c;
    return ::read(fds[0], &c, 1) == 1 ? c : -1;
  };
  EXPECT_EQ(read_char(10000), 'r');
  EXPECT_EQ(read_char(300), -1);  // still waiting for the lock
  // Destroying the parent's database releases the lock, so the child's read-write open can finish.
  db.reset();
  EXPECT_EQ(read_char(10000), 'w');
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(fds[0]);
  // The child exits with 0 only after both of its opens return.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(DatabaseTest, SecondWriterInSameProcessFailsInsteadOfDeadlocking) {
  auto db = Database::create(dir_, {.raw_log = false, .open = {}});
  // A second writer in the same process fails with this message instead of blocking on its own
  // lock.
  EXPECT_EQ(error_of([&] { Database::open(dir_, OpenOptions{}); }),
            "acquire exclusive lock: database is already open for writing in this process");
  db.reset();
  // Once the first handle is gone, a writer can open again.
  EXPECT_NO_THROW(Database::open(dir_, OpenOptions{}));
}

}  // namespace
}  // namespace murv::storage
