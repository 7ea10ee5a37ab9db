// Reading on demand: a database read in part answers every lookup exactly
// as one read whole, through additions and rollbacks; a version-4 database
// opens and is converted at its next flush.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "storage/codec_fixtures.h"
#include "storage/storage_fixture.h"

namespace murv::storage {
namespace {

namespace fs = std::filesystem;
using test_support::all_distributions;
using test_support::error_of;

core::VariableDefinition continuous(std::string name) {
  return {std::move(name), core::VariableType{core::VariableType::Continuous{3, core::Range{0, 3}}}};
}

core::VariableDefinition categorical(std::string name) {
  return {std::move(name), core::VariableType{core::VariableType::Categorical{{"a", "b"}, true}}};
}

// Every lookup of `db` against a scan of everything it holds.
void expect_lookups_match_a_scan(const Database& db, std::mt19937& rng, const std::string& where) {
  SCOPED_TRACE(where);
  const std::vector<core::DistributionObject> all = all_distributions(db);
  std::map<std::string, std::set<std::string>> values;
  for (const auto& d : all) {
    for (const auto& [name, value] : d.dimension_key) values[name].insert(value);
  }
  for (const char* dimension : {"region", "day", "channel"}) {
    const auto& want = values[dimension];
    EXPECT_EQ(db.dimension_values(dimension), std::vector<std::string>(want.begin(), want.end())) << dimension;
  }
  for (const char* variable : {"x", "c", "absent"}) {
    std::vector<size_t> of_variable;
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i].variable == variable) of_variable.push_back(i);
    }
    const std::vector<uint32_t>& listed = db.positions_of_variable(variable);
    EXPECT_EQ(std::vector<size_t>(listed.begin(), listed.end()), of_variable) << variable;
    for (int probe = 0; probe < 40; ++probe) {
      std::map<std::string, std::string> filters;
      if (rng() % 2) filters["region"] = "r" + std::to_string(rng() % 40);
      if (rng() % 2) filters["day"] = "d" + std::to_string(rng() % 30);
      if (rng() % 4 == 0) filters["channel"] = "web";
      std::vector<size_t> matching;
      std::optional<size_t> exact;
      for (size_t pos : of_variable) {
        const core::DimensionKey& key = all[pos].dimension_key;
        bool holds = true;
        for (const auto& [name, value] : filters) {
          auto it = key.find(name);
          holds = holds && it != key.end() && it->second == value;
        }
        if (holds) matching.push_back(pos);
        if (!exact && key == filters) exact = pos;
      }
      EXPECT_EQ(db.positions_matching(variable, filters), matching) << variable << " " << filters.size();
      EXPECT_EQ(db.position_of(variable, filters), exact) << variable << " " << filters.size();
    }
  }
}

class LazyReadTest : public test_support::TempDirTest {
 protected:
  // `count` counting steps over a few thousand keys of one to three
  // dimensions (new distributions and existing ones), each finalised.
  void populate(Database& db, std::mt19937& rng, int count) {
    for (int i = 0; i < count; ++i) {
      core::DimensionKey key{{"region", "r" + std::to_string(rng() % 40)}, {"day", "d" + std::to_string(rng() % 30)}};
      if (rng() % 3 == 0) key["channel"] = rng() % 2 ? "web" : "shop" + std::to_string(rng() % 50);
      if (rng() % 7 == 0) key.erase("day");
      const bool hist = rng() % 2;
      const size_t pos = db.ensure_distribution_position(hist ? "x" : "c", key);
      db.increment_at(pos, hist ? CountDelta::Kind::Histogram : CountDelta::Kind::Categorical,
                      std::vector<uint64_t>{rng() % 5, rng() % 5, rng() % 5}, rng() % 2);
      db.finalize_at(pos, 1700000000);
    }
  }

  // A database of variables x and c holding 6,000 counting steps (several
  // chunks), flushed.
  void create_populated(std::mt19937& rng) {
    auto db = Database::create(dir_, CreateOptions{false, {}});
    db->define_variable(continuous("x"));
    db->define_variable(categorical("c"));
    CallGuard call(*db);
    populate(*db, rng, 6000);
    db->flush();
    call.commit();
  }
};

// The same answers from a database read in part (a few chunks and index
// parts touched in a random order), read whole, and after additions and a
// rollback; a rollback leaves the lookups as they were.
TEST_F(LazyReadTest, PartlyReadDatabaseAnswersLikeOneReadWhole) {
  std::mt19937 rng(7);
  create_populated(rng);
  ASSERT_GT(Database::open(dir_, OpenOptions::read_only())->distribution_count(), 2048u);
  const std::vector<core::DistributionObject> whole = all_distributions(*Database::open(dir_, OpenOptions::read_only()));

  for (bool read_write : {false, true}) {
    auto db = Database::open(dir_, read_write ? OpenOptions{} : OpenOptions::read_only());
    // Touch one distribution in the middle first: only its chunk is read.
    EXPECT_EQ(db->distribution_at(1500), whole[1500]);
    expect_lookups_match_a_scan(*db, rng, read_write ? "read-write" : "read-only");
    EXPECT_EQ(all_distributions(*db), whole);
    if (!read_write) continue;

    const std::string before = testing::digest(*db);
    {
      CallGuard call(*db);
      populate(*db, rng, 500);  // new keys, values and existing distributions
      db->ensure_distribution_position("x", {{"region", "only-in-the-call"}});
      expect_lookups_match_a_scan(*db, rng, "inside the call");
    }
    EXPECT_EQ(testing::digest(*db), before);
    EXPECT_EQ(db->position_of("x", {{"region", "only-in-the-call"}}), std::nullopt);
    expect_lookups_match_a_scan(*db, rng, "after the rollback");

    CallGuard call(*db);
    populate(*db, rng, 300);
    db->flush();
    call.commit();
    const std::string grown = testing::digest(*db);
    EXPECT_EQ(testing::reopened_digest(dir_), grown);
    expect_lookups_match_a_scan(*Database::open(dir_, OpenOptions::read_only()), rng, "reopened after the flush");
  }
}

// A flush writes only the chunks that changed: the stored bytes of every
// other chunk are copied, read or not.
TEST_F(LazyReadTest, FlushCopiesUnchangedChunks) {
  std::mt19937 rng(3);
  create_populated(rng);
  auto chunk_frames = [&] {
    const uint64_t g = read_commit(dir_)->generation;
    auto file = StoredFile::open(dir_ / generation_file_name("distributions", g), std::nullopt);
    std::vector<std::string> frames;
    for (const auto& e : file->entries()) frames.emplace_back(file->frame(e));
    return frames;
  };
  const std::vector<std::string> before = chunk_frames();
  ASSERT_GE(before.size(), 3u);
  auto db = Database::open(dir_, OpenOptions{});
  db->distribution_at(10);  // read, not changed
  {
    CallGuard call(*db);
    db->finalize_at(1100, 1800000000);  // a new version
    db->flush();
    call.commit();
  }
  const std::vector<std::string> after = chunk_frames();
  ASSERT_EQ(after.size(), before.size());
  for (size_t c = 0; c < before.size(); ++c) EXPECT_EQ(after[c] == before[c], c != 1) << "chunk " << c;
}

// Version 4 (four files, a 72-byte CURRENT, a snapshot store) opens read
// whole; its next flush writes version 5 without a snapshot store, and the
// snapshot store is still checked while it is there.
TEST_F(LazyReadTest, Version4DatabaseOpensAndIsConvertedAtFlush) {
  MetaFile meta;
  meta.raw_log_enabled = false;
  meta.schema.variables.push_back(continuous("x"));
  meta.schema.variables.push_back(categorical("c"));
  meta.schema.dimensions.push_back({"region", "region", std::nullopt});
  meta.next_distribution_id = 10;
  DistributionFile data;
  data.distributions.push_back(core::DistributionObject::make(
      3, "x", {{"region", "EU"}}, core::DistributionRepr{core::DistributionRepr::Histogram{0, 3, {1, 2, 3}, 6}}));
  data.distributions.push_back(core::DistributionObject::make(
      7, "c", {{"region", "EU"}}, core::DistributionRepr{core::DistributionRepr::Categorical{{"a", "b"}, {4, 0}, 1, 5}}));
  SnapshotStore snapshots;
  snapshots.entries["x|region:EU"].push_back({1, 1700000000, data.distributions[0]});

  testing::write_version4_layout(dir_, meta, data, snapshots);
  EXPECT_EQ(all_distributions(*Database::open(dir_, OpenOptions::read_only())), data.distributions);
  {
    auto db = Database::open(dir_, OpenOptions{});
    EXPECT_EQ(db->position_of("c", {{"region", "EU"}}), std::optional<size_t>(1));
    EXPECT_EQ(db->dimension_values("region"), std::vector<std::string>{"EU"});
    db->flush();
  }
  EXPECT_EQ(read_commit(dir_)->version, 5u);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"CURRENT", "lock.edb", "meta-000004.edb", "distributions-000004.edb",
                                          "dist_index-000004.edb"}));
  auto db = Database::open(dir_, OpenOptions::read_only());
  EXPECT_EQ(all_distributions(*db), data.distributions);
  EXPECT_EQ(db->meta().format_version, kFormatVersion);
  EXPECT_EQ(db->meta().next_distribution_id, 10u);

  // A damaged snapshot store of version 4 is refused, not dropped.
  fs::remove_all(dir_);
  testing::write_version4_layout(dir_, meta, data, snapshots);
  const fs::path store = dir_ / generation_file_name("snapshots", 3);
  std::string bytes = testing::slurp(store);
  bytes.back() = static_cast<char>(bytes.back() ^ 1);
  testing::spit(store, bytes);
  ErrorCode code{};
  EXPECT_EQ(error_of([&] { Database::open(dir_, OpenOptions::read_only()); }, &code),
            "corrupt data file " + store.string() + ": checksum mismatch");
  EXPECT_EQ(code, ErrorCode::Corruption);
}

}  // namespace
}  // namespace murv::storage

namespace murv::storage {
namespace {

// Rewrites field `word` of chunk entry `chunk` of a current-version file and
// recomputes the header checksum in the file and in CURRENT, so that only
// the field is wrong.
void patch_entry(const fs::path& dir, const char* base, size_t chunk, size_t word, uint64_t value) {
  CommitRecord commit = *read_commit(dir);
  const size_t index = base == std::string("meta") ? 0 : base == std::string("distributions") ? 1 : 2;
  const fs::path file = dir / generation_file_name(base, commit.generation);
  std::string bytes = testing::slurp(file);
  Encoder v;
  v.u64(value);
  bytes.replace(16 + chunk * 64 + word * 8, 8, v.bytes());
  const size_t header_end = 16 + static_cast<size_t>(Decoder(std::string_view(bytes).substr(8, 8)).u64()) * 64;
  Encoder sum;
  sum.u64(checksum64(std::string_view(bytes).substr(0, header_end)));
  bytes.replace(header_end, 8, sum.bytes());
  testing::spit(file, bytes);
  commit.checksums[index] = image_checksum(bytes, file);
  testing::spit(dir / kCurrentFile, encode_commit(commit));
}

// Ids are checked from the chunk table at open (ascending, non-overlapping
// ranges, counters above the last), and each chunk's decoded ids against
// its entry when it is read: Corruption either way, never a database that
// hands out an id twice.
TEST_F(LazyReadTest, IdRangesAreCheckedAtOpenAndEachChunkWhenRead) {
  std::mt19937 rng(5);
  create_populated(rng);
  // Ids with gaps (every id doubled), so that an entry can disagree with
  // its chunk and still pass the checks at open.
  const uint64_t g = read_commit(dir_)->generation;
  {
    DistributionFile gapped{all_distributions(*Database::open(dir_, OpenOptions::read_only())), {}};
    for (auto& d : gapped.distributions) d.id *= 2;
    MetaFile meta = read_file<MetaFile>(dir_ / generation_file_name("meta", g));
    meta.next_distribution_id = gapped.distributions.back().id + 1;
    CommitRecord commit = *read_commit(dir_);
    write_file(dir_ / generation_file_name("meta", g), meta);
    write_file(dir_ / generation_file_name("distributions", g), gapped);
    for (size_t i : {0, 1}) {
      commit.checksums[i] = image_checksum(testing::slurp(dir_ / generation_file_name(kGenerationBases[i], g)), dir_);
    }
    testing::spit(dir_ / kCurrentFile, encode_commit(commit));
    ASSERT_EQ(testing::reopened_digest(dir_).empty(), false);
  }
  const fs::path pristine = dir_.string() + "_pristine";
  fs::copy(dir_, pristine, fs::copy_options::recursive);
  const std::string dist_file = (dir_ / generation_file_name("distributions", g)).string();
  auto stored = StoredFile::open(pristine / generation_file_name("distributions", g), std::nullopt);
  const size_t last = stored->entries().size() - 1;
  ASSERT_GE(last, 2u);
  auto first_id = [&](size_t chunk) { return stored->entries()[chunk].first_id; };
  auto last_id = [&](size_t chunk) { return stored->entries()[chunk].last_id; };
  struct Case {
    const char* what;
    size_t chunk, word;
    uint64_t value;
    std::string at_open;  // "" when the open succeeds
    std::string at_read;  // reading chunk `chunk` then
  } cases[] = {
      {"chunk 1 starts inside chunk 0", 1, 2, last_id(0),
       "corrupt database {dir}: distribution ids of chunk 1 are not above those of the chunk before", ""},
      {"last id at the counter", last, 3, last_id(last) + 1,
       "corrupt database {dir}: next_distribution_id " + std::to_string(last_id(last) + 1) +
           " is not above the highest stored distribution id " + std::to_string(last_id(last) + 1),
       ""},
      {"range narrower than its items", 0, 3, first_id(0) + 5,
       "corrupt database {dir}: distribution ids of chunk 0 cannot hold its items", ""},
      {"entry ids disagree with the chunk", 1, 3, last_id(1) - 1, "",
       "corrupt data file {file}: chunk ids disagree with its table entry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::copy(pristine, dir_, fs::copy_options::recursive);
    patch_entry(dir_, "distributions", c.chunk, c.word, c.value);
    auto expand = [&](std::string s) {
      if (auto at = s.find("{dir}"); at != std::string::npos) s.replace(at, 5, dir_.string());
      if (auto at = s.find("{file}"); at != std::string::npos) s.replace(at, 6, dist_file);
      return s;
    };
    ErrorCode code{};
    const std::string opened = error_of([&] { Database::open(dir_, OpenOptions::read_only()); }, &code);
    if (!c.at_open.empty()) {
      EXPECT_EQ(opened, expand(c.at_open));
      EXPECT_EQ(code, ErrorCode::Corruption);
      continue;
    }
    ASSERT_EQ(opened, "<no error>");
    auto db = Database::open(dir_, OpenOptions::read_only());
    EXPECT_EQ(error_of([&] { db->distribution_at(c.chunk * kDistributionsPerChunk); }, &code), expand(c.at_read));
    EXPECT_EQ(code, ErrorCode::Corruption);
  }
  fs::remove_all(pristine);
}

}  // namespace
}  // namespace murv::storage
