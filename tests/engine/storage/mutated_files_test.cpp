// Damaged and hostile directories: every mutation of a stored file is a
// clear error (Corruption or Io) at open or when the damaged part is first
// read, never a crash, a hang, a huge allocation or a database that gives
// different answers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zstd.h>

#include <functional>

#include "engine/storage/checksum.h"
#include "storage/codec_fixtures.h"
#include "storage/storage_fixture.h"

namespace murv::storage {
namespace {

namespace fs = std::filesystem;
using testing::counting_call;
using testing::reopened_digest;
using testing::slurp;
using testing::spit;
using test_support::error_of;

class MutatedFilesTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    a_ = dir_ / "a";
    b_ = dir_ / "b";
    // Two databases at the same generation with different contents.
    counting_call(*Database::create(a_), 1);
    counting_call(*Database::create(b_), 5, 5, 3);
    // Digest of `a` as it reopens; every harmless mutation must read back exactly this.
    original_ = reopened_digest(a_);
  }

  fs::path a_, b_, db_;
  std::string original_;
};

// Mutations target the generation-2 files of each base name.
std::string gen(const char* base) { return generation_file_name(base, 2); }

void flip(const fs::path& p, double where) {
  std::string bytes = slurp(p);
  // Byte at that fraction of the size, clamped so 1.0 hits the last byte; e.g. 0.5 of a 100-byte
  // file flips byte 50.
  size_t at = std::min(bytes.size() - 1, static_cast<size_t>(static_cast<double>(bytes.size()) * where));
  bytes[at] = static_cast<char>(bytes[at] ^ 0x5A);
  spit(p, bytes);
}

void truncate_to(const fs::path& p, double fraction) {
  std::string bytes = slurp(p);
  // Keeps the first size * fraction bytes; 0.0 leaves an empty file.
  spit(p, bytes.substr(0, static_cast<size_t>(static_cast<double>(bytes.size()) * fraction)));
}

// A chunk entry that declares a huge decoded length, with a header checksum
// recomputed so that only the declared size is wrong.
void declare_huge_chunk(const fs::path& p) {
  std::string bytes = slurp(p);
  Encoder huge;
  huge.u64(uint64_t{1} << 40);
  // Overwrites the seventh 8-byte field of the first 64-byte entry, which follows the 16-byte
  // prefix.
  bytes.replace(16 + 6 * 8, 8, huge.bytes());
  // Entry count is read from bytes 8 to 15.
  const uint64_t count = Decoder(std::string_view(bytes).substr(8, 8)).u64();
  // End of the entry table, e.g. 3 entries give 16 + 192 = 208.
  const size_t header_end = 16 + count * 64;
  Encoder sum;
  // Checksum over everything before header_end, written right after it, so the header still passes
  // its own check.
  sum.u64(checksum64(std::string_view(bytes).substr(0, header_end)));
  bytes.replace(header_end, 8, sum.bytes());
  spit(p, bytes);
}

// An earlier-layout meta.edb whose zstd frame claims 2^40 bytes.
void legacy_with_huge_declared_frame(const fs::path& dir) {
  fs::remove_all(dir);
  // Writes a valid earlier layout, whose meta.edb is then replaced.
  testing::write_earlier_layout(dir, MetaFile{}, DistributionFile{});
  std::string raw = encode_record(MetaFile{});
  std::string frame(ZSTD_compressBound(raw.size()), '\0');
  frame.resize(ZSTD_compress(frame.data(), frame.size(), raw.data(), raw.size(), 3));
  // Byte 4, after the 4-byte zstd magic, is the frame header descriptor.
  auto fhd = static_cast<uint8_t>(frame[4]);
  // Single-segment flag; when set, the frame header has no window descriptor.
  bool single_segment = fhd & 0x20;
  size_t fcs_sizes[] = {single_segment ? 1u : 0u, 2, 4, 8};
  // Old header length: magic and descriptor, an optional window descriptor, then a content-size
  // field whose width comes from the top two bits (1 byte when they are 0 in single-segment mode).
  size_t header = 5 + (single_segment ? 0 : 1) + fcs_sizes[fhd >> 6];
  std::string forged = frame.substr(0, 4);
  // New descriptor: 8-byte content size, single-segment off, checksum flag kept from the original.
  forged.push_back(static_cast<char>(0xC0 | (fhd & 0x04)));
  // A window descriptor is now needed because single-segment mode is off.
  forged.push_back(static_cast<char>(10 << 3));
  // 2^40 as a little-endian 8-byte content size.
  for (int i = 0; i < 8; ++i) forged.push_back(static_cast<char>((uint64_t{1} << 40) >> (8 * i)));
  // The original blocks follow the forged header unchanged.
  forged += frame.substr(header);
  // Written with a fixed 8-byte prefix ahead of the frame.
  spit(dir / "meta.edb", std::string("MURV\x03\x00\x00\x00", 8) + forged);
}

TEST_F(MutatedFilesTest, EveryMutationIsAClearErrorOrChangesNothing) {
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> mutate;
    bool harmless = false;  // the database reads back unchanged
  };
  std::vector<Case> cases;
  for (const char* base : {"meta", "distributions", "dist_index"}) {
    // No mutation of these three files is harmless except swapping identical bytes.
    const bool harmless = false;
    for (double f : {0.0, 0.01, 0.1, 0.5, 0.99}) {
      cases.push_back({std::string(base) + " truncated to " + std::to_string(f),
                       [=](const fs::path& d) { truncate_to(d / gen(base), f); }, harmless});
    }
    for (double f : {0.0, 0.02, 0.05, 0.1, 0.3, 0.6, 0.9, 1.0}) {
      cases.push_back({std::string(base) + " byte flipped at " + std::to_string(f),
                       [=](const fs::path& d) { flip(d / gen(base), f); }, harmless});
    }
    cases.push_back({std::string(base) + " swapped with the other database's",
                     [=, this](const fs::path& d) { fs::copy_file(b_ / gen(base), d / gen(base), fs::copy_options::overwrite_existing); },
                     // Identical bytes change nothing.
                     slurp(a_ / gen(base)) == slurp(b_ / gen(base))});
    cases.push_back({std::string(base) + " is a FIFO", [=](const fs::path& d) {
                       fs::remove(d / gen(base));
                       ASSERT_EQ(::mkfifo((d / gen(base)).c_str(), 0666), 0);
                     }, harmless});
    cases.push_back({std::string(base) + " is a symlink to /dev/zero", [=](const fs::path& d) {
                       fs::remove(d / gen(base));
                       fs::create_symlink("/dev/zero", d / gen(base));
                     }, harmless});
    cases.push_back({std::string(base) + " is a directory", [=](const fs::path& d) {
                       fs::remove(d / gen(base));
                       fs::create_directory(d / gen(base));
                     }, harmless});
    cases.push_back({std::string(base) + " declares a huge chunk",
                     [=](const fs::path& d) { declare_huge_chunk(d / gen(base)); }, false});
  }
  for (double f : {0.0, 0.1, 0.5, 0.95}) {
    cases.push_back({"CURRENT byte flipped at " + std::to_string(f),
                     [=](const fs::path& d) { flip(d / kCurrentFile, f); }});
  }
  cases.push_back({"CURRENT truncated", [](const fs::path& d) { truncate_to(d / kCurrentFile, 0.5); }});
  cases.push_back({"CURRENT empty", [](const fs::path& d) { truncate_to(d / kCurrentFile, 0.0); }});
  cases.push_back({"CURRENT swapped with the other database's", [this](const fs::path& d) {
                     fs::copy_file(b_ / kCurrentFile, d / kCurrentFile, fs::copy_options::overwrite_existing);
                   }});
  cases.push_back({"CURRENT names a missing generation", [](const fs::path& d) {
                     // CURRENT stays intact but every file of its generation is gone.
                     for (const char* base : kGenerationBases) fs::remove(d / gen(base));
                   }});
  cases.push_back({"CURRENT is a symlink to /dev/zero", [](const fs::path& d) {
                     fs::remove(d / kCurrentFile);
                     fs::create_symlink("/dev/zero", d / kCurrentFile);
                   }});
  cases.push_back({"CURRENT is a FIFO", [](const fs::path& d) {
                     fs::remove(d / kCurrentFile);
                     ASSERT_EQ(::mkfifo((d / kCurrentFile).c_str(), 0666), 0);
                   }});
  cases.push_back({"earlier layout with a huge declared zstd size", legacy_with_huge_declared_frame});
  cases.push_back({"earlier layout whose distributions come from another database", [](const fs::path& d) {
                     fs::remove_all(d);
                     MetaFile meta;
                     // The only distribution has id 7, not below this next_distribution_id of 2.
                     meta.next_distribution_id = 2;
                     DistributionFile other;
                     other.distributions.push_back(core::DistributionObject::make(
                         7, "x", {}, core::DistributionRepr::from_variable(core::VariableType{
                                         core::VariableType::Continuous{2, core::Range{0, 1}}})));
                     testing::write_earlier_layout(d, meta, other);
                   }});

  db_ = dir_ / "mutated";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(db_);
    // Each case starts from a fresh copy of `a`, so mutations never accumulate.
    fs::copy(a_, db_, fs::copy_options::recursive);
    c.mutate(db_);
    // Each mutation is checked in both read-only and read-write modes.
    for (bool read_write : {false, true}) {
      try {
        auto db = Database::open(db_, read_write ? OpenOptions{} : OpenOptions::read_only());
        const std::string read = testing::digest(*db);
        // Opening and reading without error is allowed only for harmless cases, and the contents
        // must match.
        EXPECT_TRUE(c.harmless) << "read back (read_write=" << read_write << ")";
        EXPECT_EQ(read, original_);
      } catch (const EngineError& e) {
        EXPECT_FALSE(c.harmless) << e.what();
        // A throwing case must be one not marked harmless, with code Corruption or Io and nothing
        // else.
        EXPECT_TRUE(e.code() == ErrorCode::Corruption || e.code() == ErrorCode::Io) << e.what();
      }
    }
  }
}

// A damaged chunk is found when a lookup first reads it: the error names the
// file, every later read of it fails the same way, the chunks around it
// still read, and a writer's flush carries the damaged bytes unchanged
// rather than spreading the damage.
TEST_F(MutatedFilesTest, DamagedChunkIsRefusedAtFirstUseAndChangesNothing) {
  // Rebuilt with 3000 keys so the distributions file holds several chunks.
  fs::remove_all(a_);
  {
    // Raw log off, as in the merge tests.
    auto db = Database::create(a_, CreateOptions{false, {}});
    db->define_variable({"x", core::VariableType{core::VariableType::Continuous{2, core::Range{0, 1}}}});
    CallGuard guard(*db);
    for (int k = 0; k < 3000; ++k) {  // three chunks
      size_t pos = db->ensure_distribution_position("x", {{"k", std::to_string(k)}});
      db->increment_at(pos, CountDelta::Kind::Histogram, std::vector<uint64_t>{1, 0}, 0);
    }
    db->flush();
    guard.commit();
  }
  // The generation comes from the commit, not from a fixed number.
  const uint64_t generation = read_commit(a_)->generation;
  const fs::path file = a_ / generation_file_name("distributions", generation);
  // Flip a byte inside the second chunk's frame.
  {
    std::string bytes = slurp(file);
    // Reads the field 32 bytes into the second 64-byte entry, used as the chunk's frame offset.
    Decoder d(std::string_view(bytes).substr(16 + 64 + 32));
    const uint64_t offset = d.u64();
    // Ten bytes into that frame, so only the second chunk is damaged.
    bytes[offset + 10] = static_cast<char>(bytes[offset + 10] ^ 0x5A);
    spit(file, bytes);
  }
  // The exact message naming the file, expected on each attempt.
  const std::string want = "corrupt data file " + file.string() + ": checksum mismatch";
  for (bool read_write : {false, true}) {
    SCOPED_TRACE(read_write);
    auto db = Database::open(a_, read_write ? OpenOptions{} : OpenOptions::read_only());  // reads no chunk
    // The count comes without reading any chunk.
    EXPECT_EQ(db->distribution_count(), 3000u);
    // Key 1500 lies in the damaged second chunk.
    const auto second = db->position_of("x", {{"k", "1500"}});
    ASSERT_TRUE(second.has_value());
    // Two attempts, so a failure is not followed by a cached success.
    for (int attempt = 0; attempt < 2; ++attempt) {
      ErrorCode code{};
      EXPECT_EQ(error_of([&] { db->distribution_at(*second); }, &code), want);
      EXPECT_EQ(code, ErrorCode::Corruption);
    }
    // The first and last chunks still decode.
    EXPECT_EQ(db->distribution_at(0).sample_count, 0u);
    EXPECT_EQ(db->distribution_at(2999).dimension_key, (core::DimensionKey{{"k", "2999"}}));
    if (read_write) {
      // A change elsewhere makes the flush write a generation, which
      // carries the damaged chunk's bytes as they are.
      db->define_variable({"y", core::VariableType{core::VariableType::Continuous{2, core::Range{0, 1}}}});
      db->flush();
      // The error now names the new generation's file, so the damaged bytes were copied as they
      // are.
      EXPECT_EQ(error_of([&] { db->distribution_at(*second); }),
                "corrupt data file " + (a_ / generation_file_name("distributions", generation + 1)).string() +
                    ": checksum mismatch");
    }
  }
}

}  // namespace
}  // namespace murv::storage
