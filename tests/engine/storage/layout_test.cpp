// The directory as a whole: generations committed by CURRENT, interrupted
// creates, leftovers of crashed writers, counters that must agree with the
// stored ids, and the raw log's committed length, torn lines and segments.
#include <gtest/gtest.h>

#include <functional>

#include "engine/storage/fault_file_system.h"
#include "storage/codec_fixtures.h"
#include "storage/storage_fixture.h"

namespace murv::storage {
namespace {

namespace fs = std::filesystem;
using testing::counting_call;
using testing::digest;
using testing::reopened_digest;
using testing::slurp;
using testing::spit;

class LayoutTest : public testing::TempDirTest {
 protected:
  static EngineError error_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const EngineError& e) {
      return e;
    }
    return EngineError("<no error>");
  }
  std::set<std::string> entries() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }
};

TEST_F(LayoutTest, EachFlushCommitsOneNewGenerationAndDropsThePrevious) {
  auto db = Database::create(dir_, {.raw_log = false, .open = {}});
  EXPECT_EQ(entries(), (std::set<std::string>{"CURRENT", "lock.edb", "meta-000001.edb", "distributions-000001.edb",
                                              "dist_index-000001.edb"}));
  counting_call(*db, 1);
  counting_call(*db, 2);
  EXPECT_EQ(db->generation(), 3u);
  EXPECT_EQ(entries(), (std::set<std::string>{"CURRENT", "lock.edb", "meta-000003.edb", "distributions-000003.edb",
                                              "dist_index-000003.edb"}));
  EXPECT_EQ(read_commit(dir_)->generation, 3u);
}

TEST_F(LayoutTest, InterruptedCreateIsReportedAndCompletedByCreate) {
  // A create killed before its first commit leaves a directory with some
  // files and no CURRENT.
  fs::create_directories(dir_ / "raw");
  spit(dir_ / "meta-000001.edb", "partial");
  for (bool read_write : {false, true}) {
    EngineError e = error_of([&] { Database::open(dir_, read_write ? OpenOptions{} : OpenOptions::read_only()); });
    EXPECT_EQ(e.full(), "open " + dir_.string() +
                            ": not a complete database (was create interrupted?); call create again");
    EXPECT_EQ(e.code(), ErrorCode::NotFound);
  }
  { Database::create(dir_); }
  EXPECT_EQ(Database::open(dir_, OpenOptions::read_only())->stats().distributions, 0u);
  EXPECT_TRUE(Database::open(dir_, OpenOptions::read_only())->raw_log_enabled());
}

TEST_F(LayoutTest, LeftoversOfCrashedWritersGoAtTheNextReadWriteOpen) {
  { counting_call(*Database::create(dir_, {.raw_log = false, .open = {}}), 1); }
  const std::set<std::string> clean = entries();
  const std::string state = reopened_digest(dir_);
  spit(dir_ / ".meta.edb.tmp-4242-7", "x");           // earlier layout's temporary file
  spit(dir_ / ".CURRENT.tmp-4242-3", "x");            // an uncommitted commit record
  spit(dir_ / "distributions-000009.edb", "x");       // a generation never committed
  spit(dir_ / "meta.edb", "x");                       // the earlier layout, already converted
  spit(dir_ / "notes.txt", "kept");                   // not ours
  { Database::open(dir_, OpenOptions::read_only()); }  // read-only: removes nothing
  EXPECT_EQ(entries().size(), clean.size() + 5);
  { Database::open(dir_, OpenOptions{}); }
  auto want = clean;
  want.insert("notes.txt");
  EXPECT_EQ(entries(), want);
  EXPECT_EQ(reopened_digest(dir_), state);
}

// Counters that do not lie above every stored id (a distributions file from
// another database, say) would hand out ids twice: such a database is
// refused with the reason.
TEST_F(LayoutTest, CountersMustLieAboveEveryStoredId) {
  auto repr = core::DistributionRepr::from_variable(
      core::VariableType{core::VariableType::Continuous{2, core::Range{0, 1}}});
  auto dist = [&](uint64_t id, std::string key) {
    return core::DistributionObject::make(id, "x", {{"k", std::move(key)}}, repr);
  };
  core::JointDistributionObject joint;
  joint.id = 4;
  joint.variables = {"x", "y"};
  struct Case {
    const char* what;
    uint64_t next_distribution_id, next_joint_id;
    std::vector<core::DistributionObject> distributions;
    std::string error;  // "" when the database opens
  } cases[] = {
      {"consistent", 4, 5, {dist(1, "a"), dist(3, "b")}, ""},
      {"distribution counter at the highest id", 3, 5, {dist(1, "a"), dist(3, "b")},
       "next_distribution_id 3 is not above the highest stored distribution id 3"},
      {"distribution counter below", 2, 5, {dist(1, "a"), dist(3, "b")},
       "next_distribution_id 2 is not above the highest stored distribution id 3"},
      {"joint counter below", 4, 4, {dist(1, "a")}, "next_joint_id 4 is not above the highest stored joint id 4"},
      {"repeated id", 9, 5, {dist(2, "a"), dist(1, "b"), dist(2, "c")}, "distribution id 2 is stored twice"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_);
    MetaFile meta;
    meta.raw_log_enabled = false;
    meta.next_distribution_id = c.next_distribution_id;
    meta.next_joint_id = c.next_joint_id;
    DistributionFile data;
    data.distributions = c.distributions;
    data.joints = {joint};
    testing::write_earlier_layout(dir_, meta, data);
    for (bool read_write : {false, true}) {
      EngineError e = error_of([&] { Database::open(dir_, read_write ? OpenOptions{} : OpenOptions::read_only()); });
      if (c.error.empty()) {
        EXPECT_EQ(e.full(), "<no error>") << c.what;
      } else {
        EXPECT_EQ(e.full(), "corrupt database " + dir_.string() + ": " + c.error) << c.what;
        EXPECT_EQ(e.code(), ErrorCode::Corruption) << c.what;
      }
    }
  }
}

TEST_F(LayoutTest, LinesOfACallThatNeverCommittedAfterCreateAreCut) {
  {
    auto db = Database::create(dir_);
    db->raw_log()->append(db->take_raw_record_id(), "{}");  // killed before its flush
  }
  auto db = Database::open(dir_, OpenOptions{});
  EXPECT_EQ(slurp(dir_ / "raw" / "log_000001.raw"), "");
  EXPECT_EQ(db->meta().next_raw_record_id, 1u);
}

TEST_F(LayoutTest, RawLogKeepsOnlyCommittedLines) {
  { counting_call(*Database::create(dir_), 1); }
  const fs::path segment = dir_ / "raw" / "log_000001.raw";
  const std::string committed = slurp(segment);
  ASSERT_FALSE(committed.empty());
  struct Case {
    const char* what;
    std::function<void()> damage;
  } cases[] = {
      // A process killed after writing a call's lines, before its commit.
      {"uncommitted lines", [&] { spit(segment, committed + "{\"payload\":{},\"record_id\":7}\n"); }},
      {"torn line", [&] { spit(segment, committed + "{\"payload\":{\"x\""); }},
      {"uncommitted segment", [&] { spit(dir_ / "raw" / "log_000002.raw", "{\"payload\":{},\"record_id\":8}\n"); }},
  };
  for (const auto& c : cases) {
    c.damage();
    { Database::open(dir_, OpenOptions::read_only()); }  // read-only leaves the log as it is
    auto db = Database::open(dir_, OpenOptions{});
    EXPECT_EQ(slurp(segment), committed) << c.what;
    EXPECT_FALSE(fs::exists(dir_ / "raw" / "log_000002.raw")) << c.what;
    EXPECT_EQ(db->meta().next_raw_record_id, 7u) << c.what;
  }
}

// In the earlier layout nothing records the committed length: a torn last
// line is cut, and ids continue after the highest id in the log even when
// the stored counter lags behind it.
TEST_F(LayoutTest, EarlierLayoutLogLosesItsTornLineAndIdsContinue) {
  MetaFile meta;
  meta.next_raw_record_id = 2;
  testing::write_earlier_layout(dir_, meta, DistributionFile{});
  fs::create_directories(dir_ / "raw");
  const std::string lines = "{\"payload\":{},\"record_id\":1}\n{\"payload\":{\"a\":\"}\"},\"record_id\":5}\n";
  spit(dir_ / "raw" / "log_000001.raw", lines + "{\"payload\":{\"a\":");
  auto db = Database::open(dir_, OpenOptions{});
  EXPECT_EQ(slurp(dir_ / "raw" / "log_000001.raw"), lines);
  EXPECT_EQ(db->meta().next_raw_record_id, 6u);
}

TEST_F(LayoutTest, RawLogRotatesPastTheSegmentLimitAndRollsBackAcrossSegments) {
  OpenOptions options;
  options.raw_log.segment_limit = 200;
  { counting_call(*Database::create(dir_, {.raw_log = true, .open = options}), 1, 6); }
  auto db = Database::open(dir_, options);
  EXPECT_TRUE(fs::exists(dir_ / "raw" / "log_000002.raw"));
  uint64_t lines = 0;
  for (uint64_t s = 1; fs::exists(dir_ / "raw" / RawLog::segment_name(s)); ++s) {
    const std::string text = slurp(dir_ / "raw" / RawLog::segment_name(s));
    lines += std::count(text.begin(), text.end(), '\n');
    if (fs::exists(dir_ / "raw" / RawLog::segment_name(s + 1))) {
      EXPECT_GE(text.size(), 200u);
    }
  }
  EXPECT_EQ(lines, 12u);
  const std::string before = digest(*db);
  const RawLogPosition position = db->raw_log()->position();
  // A call that writes several segments' worth of lines, then fails at its
  // flush, takes all of them back.
  FaultFileSystem files;
  db.reset();
  options.file_system = &files;
  db = Database::open(dir_, options);
  files.arm({FaultFileSystem::Op::Rename, 1, EIO, false});
  EXPECT_THROW(counting_call(*db, 2, 8), EngineError);
  EXPECT_EQ(db->raw_log()->position(), position);
  EXPECT_EQ(digest(*db), before);
  db.reset();
  EXPECT_EQ(reopened_digest(dir_), before);
}

}  // namespace
}  // namespace murv::storage

namespace murv::storage {
namespace {

// A flush recompresses only the chunks whose distributions changed; the
// others are copied byte for byte, and every count still reads back.
// A flush writes a generation only when the database differs from the
// committed one: closing a handle that read or changed nothing rewrites no
// file, and any change, however small, is written.
TEST_F(LayoutTest, FlushWritesAGenerationOnlyWhenSomethingChanged) {
  {
    auto db = Database::create(dir_);
    counting_call(*db, 1);
  }
  const struct {
    const char* name;
    std::function<void(Database&)> step;
    bool writes;
  } cases[] = {
      {"nothing", [](Database&) {}, false},
      {"reading every distribution and joint",
       [](Database& db) {
         for (size_t i = 0; i < db.distribution_count(); ++i) db.distribution_at(i);
         for (size_t i = 0; i < db.joint_count(); ++i) db.joint(i);
         db.position_of("x", {{"k", "1"}});
       },
       false},
      {"a committed call", [](Database& db) { counting_call(db, 2); }, true},
      {"a new variable", [](Database& db) { db.define_variable({"z", core::VariableType{core::VariableType::Continuous{2, core::Range{0, 1}}}}); }, true},
      {"counts of one distribution",
       [](Database& db) { db.increment_at(0, CountDelta::Kind::Histogram, std::vector<uint64_t>{1, 0, 0, 0}, 0); }, true},
      {"a raw record id", [](Database& db) { db.take_raw_record_id(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = Database::open(dir_, OpenOptions{});
    const uint64_t generation = read_commit(dir_)->generation;
    c.step(*db);
    const std::string expected = digest(*db);
    db->flush();
    EXPECT_EQ(read_commit(dir_)->generation, c.writes ? generation + 1 : generation);
    EXPECT_EQ(reopened_digest(dir_), expected);
    // Flushing again right away has nothing left to write.
    const uint64_t after = read_commit(dir_)->generation;
    db->flush();
    EXPECT_EQ(read_commit(dir_)->generation, after);
  }
}

TEST_F(LayoutTest, FlushReusesUnchangedChunksAndRollbackForgetsThem) {
  const size_t n = kDistributionsPerChunk * 3 - 10;
  FaultFileSystem files;
  OpenOptions options;
  options.file_system = &files;
  auto db = Database::create(dir_, {.raw_log = false, .open = options});
  db->define_variable({"x", core::VariableType{core::VariableType::Continuous{2, core::Range{0, 1}}}});
  for (size_t i = 0; i < n; ++i) {
    size_t pos = db->ensure_distribution_position("x", {{"k", std::to_string(i)}});
    db->increment_at(pos, CountDelta::Kind::Histogram, std::vector<uint64_t>{1, 0}, 0);
  }
  db->flush();
  auto chunk_frames = [&] {
    const std::string bytes = slurp(dir_ / generation_file_name("distributions", db->generation()));
    std::vector<std::string> frames;
    Decoder d(std::string_view(bytes).substr(8));
    const uint64_t count = d.u64();
    for (uint64_t i = 0; i < count; ++i) {
      for (int w = 0; w < 4; ++w) d.u64();
      const uint64_t offset = d.u64(), stored = d.u64();
      d.u64();
      d.u64();
      frames.push_back(bytes.substr(offset, stored));
    }
    return frames;
  };
  const auto before = chunk_frames();
  ASSERT_EQ(before.size(), 3u);

  // A change in the middle chunk.
  db->increment_at(kDistributionsPerChunk + 5, CountDelta::Kind::Histogram, std::vector<uint64_t>{0, 7}, 0);
  db->flush();
  auto after = chunk_frames();
  EXPECT_EQ(after[0], before[0]);
  EXPECT_NE(after[1], before[1]);
  EXPECT_EQ(after[2], before[2]);
  const std::string committed = digest(*db);
  EXPECT_EQ(reopened_digest(dir_), committed);

  // A failed call that changed the first chunk and added distributions:
  // after its rollback the next flush writes the committed state again.
  files.arm({FaultFileSystem::Op::Rename, 1, EIO, false});
  {
    CallGuard call(*db);
    db->increment_at(3, CountDelta::Kind::Histogram, std::vector<uint64_t>{5, 5}, 0);
    for (int i = 0; i < 20; ++i) db->ensure_distribution_position("x", {{"new", std::to_string(i)}});
    EXPECT_THROW(db->flush(), EngineError);
  }
  files.disarm();
  // As many as the rolled-back call added, so they take the same ids.
  for (int i = 0; i < 20; ++i) db->ensure_distribution_position("x", {{"other", std::to_string(i)}});
  db->flush();
  const std::string expected = digest(*db);
  EXPECT_EQ(reopened_digest(dir_), expected);
  EXPECT_NE(expected.find("other"), std::string::npos);
  EXPECT_EQ(expected.find("new:"), std::string::npos);
}

}  // namespace
}  // namespace murv::storage
