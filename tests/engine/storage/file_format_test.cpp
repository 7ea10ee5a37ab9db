/*
 * Tests the data-file functions write_file, read_file, read_file_mmap, ensure_file and
 * ensure_snapshot_file in a temporary directory. It covers round trips of each record type, the
 * byte layout of the current chunked image, reading of older format versions and the JSON
 * fallback, and the exact failure messages. It also checks that failed writes leave the previous
 * file whole with no stray temporary files. The fixture helpers image and zstd3 build file bytes
 * by hand, so the reader can be fed images the writer never produces.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "engine/storage/file_format.h"
#include "engine/storage/record_codec.h"
#include "storage/codec_fixtures.h"

namespace murv::storage {
namespace {

namespace fs = std::filesystem;
using namespace murv::storage::testing;

using test_support::slurp;
using test_support::spit;

class FileFormatTest : public test_support::TempDirTest {
 protected:
  // The directory is created up front because write_file fails when the parent directory is
  // missing, as OsFailuresCarryTheirContext shows.
  void SetUp() override {
    TempDirTest::SetUp();
    fs::create_directories(dir_);
  }
  // Lists the names in the directory, which is used to prove that no temporary files are left
  // behind.
  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
    return names;
  }
  // "MURV", the version as u32 little-endian, then the body as given.
  static std::string image(uint32_t version, std::string_view body) {
    std::string out = "MURV";
    // Writes the version low byte first, so 3 becomes 03 00 00 00.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(version >> (8 * i)));
    out.append(body);
    return out;
  }
  // Compresses at level 3, the level the writer uses, which is what allows byte-exact comparison
  // with stored chunks.
  static std::string zstd3(std::string_view raw) {
    // The buffer is sized to zstd's worst-case bound and then shrunk to the real length n.
    std::string out(ZSTD_compressBound(raw.size()), '\0');
    size_t n = ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 3);
    EXPECT_FALSE(ZSTD_isError(n));
    out.resize(n);
    return out;
  }
};

TEST_F(FileFormatTest, EveryRecordRoundTripsThroughReadAndMmap) {
  // Writes a default record first so that the second write_file is shown to overwrite. The result
  // is then read back by both the plain and the mmap readers.
  auto check = [&](const auto& record, const char* name) {
    using Record = std::decay_t<decltype(record)>;
    fs::path p = dir_ / name;
    write_file(p, Record{});
    write_file(p, record);  // overwrites
    EXPECT_EQ(read_file<Record>(p), record) << name;
    EXPECT_EQ(read_file_mmap<Record>(p), record) << name;
  };
  check(rich_meta(), "meta.edb");
  check(rich_distribution_file(), "distributions.edb");
  check(rich_index(), "dist_index.edb");
  check(rich_snapshots(), "snapshots.edb");
  // Nothing but the targets is left in the directory.
  EXPECT_EQ(entries(), (std::set<std::string>{"meta.edb", "distributions.edb", "dist_index.edb", "snapshots.edb"}));
}

// The current image: header, chunk table, header checksum, then each chunk
// as its own level-3 zstd frame, which the zstd tool decodes on its own.
TEST_F(FileFormatTest, ImageIsHeaderChunkTableAndIndependentFrames) {
  DistributionFile f = rich_distribution_file();
  fs::path p = dir_ / "distributions.edb";
  write_file(p, f);
  std::string bytes = slurp(p);
  // The guard makes sure the header and chunk count can be read before decoding.
  ASSERT_GE(bytes.size(), 24u);
  // The first 8 bytes are the magic followed by version 5 as a little-endian u32.
  EXPECT_EQ(bytes.substr(0, 8), std::string("MURV\x05\x00\x00\x00", 8));
  // Decoding starts right after the 8-byte header.
  Decoder d(std::string_view(bytes).substr(8));
  const uint64_t chunks = d.u64();
  ASSERT_EQ(chunks, 2u);  // one chunk of distributions, one of joints
  std::string distributions_raw, joints_raw;
  {
    // Re-encodes each list on its own to get the exact uncompressed bytes each chunk should hold.
    Encoder e;
    for (const auto& x : f.distributions) encode(e, x);
    distributions_raw = e.take();
    Encoder j;
    for (const auto& x : f.joints) encode(j, x);
    joints_raw = j.take();
  }
  const std::string* raws[] = {&distributions_raw, &joints_raw};
  const uint64_t counts[] = {f.distributions.size(), f.joints.size()};
  // Each chunk table entry is eight u64 fields, read in the order shown.
  for (uint64_t i = 0; i < chunks; ++i) {
    const uint64_t kind = d.u64(), items = d.u64(), first = d.u64(), last = d.u64();
    const uint64_t offset = d.u64(), stored = d.u64(), decoded = d.u64();
    d.u64();  // checksum
    // Chunk kinds are numbered from 1: distributions first, then joints.
    EXPECT_EQ(kind, i + 1);
    EXPECT_EQ(items, counts[i]);
    EXPECT_LE(first, last);
    EXPECT_EQ(decoded, raws[i]->size());
    // The offset counts from the start of the file, and the stored bytes equal a standalone
    // level-3 frame of that chunk.
    EXPECT_EQ(bytes.substr(offset, stored), zstd3(*raws[i]));
  }
  EXPECT_EQ(read_file<DistributionFile>(p), f);

  // The rest of the test runs only when the zstd command-line tool is installed.
  if (std::system("command -v zstd >/dev/null 2>&1") != 0) GTEST_SKIP() << "zstd tool not installed";
  fs::path body = dir_ / "body.zst";
  spit(body, zstd3(*raws[0]));
  std::string cmd = "zstd -d -c -q '" + body.string() + "'";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  EXPECT_EQ(::pclose(pipe), 0);
  EXPECT_EQ(out, *raws[0]);
}

// Many distributions are split into chunks that each decode on their own.
TEST_F(FileFormatTest, ManyDistributionsSpanSeveralChunks) {
  DistributionFile f;
  auto d = histogram_object();
  // The count is 2 * kDistributionsPerChunk + 5, so the distributions alone fill two chunks and
  // spill five into a third.
  for (uint64_t i = 1; i <= kDistributionsPerChunk * 2 + 5; ++i) {
    d.id = i;
    f.distributions.push_back(d);
  }
  fs::path p = dir_ / "distributions.edb";
  write_file(p, f);
  // The chunk count is the u64 at bytes 8 to 16, right after the header.
  EXPECT_EQ(Decoder(slurp(p).substr(8, 8)).u64(), 3u);
  EXPECT_EQ(read_file<DistributionFile>(p), f);
}

TEST_F(FileFormatTest, ReadsEveryVersionBranchAndReportsEachFailure) {
  const std::string raw = encode_record(rich_meta());
  const std::string packed = zstd3(raw);
  // This is valid zstd of a truncated encoding, so decompression succeeds and the later decode
  // fails.
  const std::string cut_encoding = zstd3(raw.substr(0, raw.size() - 3));
  // Images of version 3 hold one zstd frame, and versions 0 and 2 hold the raw encoding, where
  // trailing bytes are tolerated. Versions 4 and 5 expect a chunk table, so a bare frame reads as
  // a truncated header.
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;  // "" when the file reads back as rich_meta()
  } cases[] = {
      {"version 3", image(3, packed), ""},
      {"version 2 uncompressed", image(2, raw), ""},
      {"version 0 uncompressed with trailing bytes", image(0, raw + "xyz"), ""},
      {"version 6", image(6, packed), "file {} has format version 6 but this build supports up to 5"},
      {"version u32 max", image(0xffffffffu, ""), "file {} has format version 4294967295 but this build supports up to 5"},
      {"version 4 without its chunk table", image(4, packed), "corrupt data file {}: truncated header"},
      {"version 5 without its chunk table", image(5, packed), "corrupt data file {}: truncated header"},
      {"version 4 cut inside the header", image(4, "abc"), "corrupt data file {}: truncated header"},
      {"damaged compressed body", image(3, "definitely not zstd"), "zstd decompress {}: Unknown frame descriptor"},
      {"compressed stream cut short", image(3, packed.substr(0, packed.size() / 2)),
       "zstd decompress {}: truncated zstd stream"},
      {"empty compressed body", image(3, ""), "zstd decompress {}: truncated zstd stream"},
      {"decompresses but encoding cut short", image(3, cut_encoding), "deserialize {}: unexpected end of data"},
      {"version 2 body cut short", image(2, raw.substr(0, raw.size() - 3)), "deserialize {}: unexpected end of data"},
      {"empty file", "", "parse {} (tried binary and JSON): Empty: no JSON found"},
      {"magic without version", "MURV\x03",
       "parse {} (tried binary and JSON): The JSON document has an improper structure: missing or superfluous "
       "commas, braces, missing keys, etc."},
  };
  for (const auto& c : cases) {
    fs::path p = dir_ / "meta.edb";
    spit(p, c.bytes);
    std::string want = c.error;
    // Puts the real path in place of the {} placeholder in the expected message.
    if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, p.string());
    if (want.empty()) {
      EXPECT_EQ(read_file<MetaFile>(p), rich_meta()) << c.what;
      EXPECT_EQ(read_file_mmap<MetaFile>(p), rich_meta()) << c.what;
    } else {
      EXPECT_EQ(error_of([&] { read_file<MetaFile>(p); }), want) << c.what;
      EXPECT_EQ(error_of([&] { read_file_mmap<MetaFile>(p); }), want) << c.what;
    }
  }
}

// A frame header may declare any content size; the reader must not allocate
// it up front. The header is rewritten to claim 1 TiB with a 1 MiB window.
TEST_F(FileFormatTest, DeclaredContentSizeIsNotTrusted) {
  std::string frame = zstd3(encode_record(rich_meta()));
  // Under the zstd frame format, byte 4, after the 4-byte magic, is the frame header descriptor.
  auto fhd = static_cast<uint8_t>(frame[4]);
  // With the single-segment bit set there is no window byte, and a content-size flag of 0 still
  // means a 1-byte size field.
  bool single_segment = fhd & 0x20;
  size_t fcs_sizes[] = {single_segment ? 1u : 0u, 2, 4, 8};
  // The header length is 4 bytes of magic, 1 descriptor byte, an optional window byte and the
  // content-size field.
  size_t header = 5 + (single_segment ? 0 : 1) + fcs_sizes[fhd >> 6];
  // A dictionary id would add bytes that this header arithmetic does not count.
  ASSERT_EQ(fhd & 0x03, 0) << "no dictionary id expected";
  std::string forged = frame.substr(0, 4);
  // Sets the content-size flag to 3 (an 8-byte field), clears single-segment and keeps the
  // checksum bit, 0x04.
  forged.push_back(static_cast<char>(0xC0 | (fhd & 0x04)));  // 8-byte size, windowed
  // A window exponent of 10 with mantissa 0 gives 2^(10+10) bytes, which is 1 MiB.
  forged.push_back(static_cast<char>(10 << 3));              // window 1 MiB
  uint64_t claimed = uint64_t{1} << 40;
  // The claimed size of 2^40 is written little-endian.
  for (int i = 0; i < 8; ++i) forged.push_back(static_cast<char>(claimed >> (8 * i)));
  forged += frame.substr(header);
  ASSERT_EQ(ZSTD_getFrameContentSize(forged.data(), forged.size()), claimed);

  fs::path p = dir_ / "meta.edb";
  spit(p, image(3, forged));
  // Only the message prefix is checked; the text after the colon comes from zstd.
  EXPECT_EQ(error_of([&] { read_file<MetaFile>(p); }).rfind("zstd decompress " + p.string() + ": ", 0), 0u);
}

// Mostly-zero histograms compress by thousands to one; such files must read.
TEST_F(FileFormatTest, HighlyCompressibleRecordsReadBack) {
  DistributionFile f;
  auto d = histogram_object();
  // Sparse counts among many empty bins compress about 5,000 to one, as
  // the emptiest real databases do.
  auto& bins = std::get<0>(d.repr.value).bin_counts;
  // There are 2^21 bins, and every 5000th bin holds its own index as a count, so bin 0 stays 0.
  bins.assign(1 << 21, 0);
  for (size_t i = 0; i < bins.size(); i += 5000) bins[i] = i;
  f.distributions.push_back(d);
  fs::path p = dir_ / "distributions.edb";
  write_file(p, f);
  // The file must be over 3000 times smaller than the raw encoding, and it still reads back equal.
  EXPECT_LT(fs::file_size(p) * 3000, encode_record(f).size());
  EXPECT_EQ(read_file<DistributionFile>(p), f);
}

TEST_F(FileFormatTest, JsonMetaWithoutRawLogFieldsGetsDefaults) {
  fs::path p = dir_ / "meta.edb";
  // Whitespace around the JSON object is accepted, and raw_log_enabled is absent, so it defaults
  // to true.
  spit(p, "\n {\"schema\":{\"variables\":[],\"dimensions\":[],\"joints\":[]},\"next_distribution_id\":5,"
          "\"next_joint_id\":2,\"next_raw_record_id\":9,\"format_version\":1} \n");
  MetaFile want;
  want.next_distribution_id = 5;
  want.next_joint_id = 2;
  want.next_raw_record_id = 9;
  want.format_version = 1;
  want.raw_log_enabled = true;
  EXPECT_EQ(read_file<MetaFile>(p), want);
  EXPECT_EQ(read_file_mmap<MetaFile>(p), want);
}

TEST_F(FileFormatTest, OsFailuresCarryTheirContext) {
  fs::path missing = dir_ / "missing.edb";
  // The plain reader reports "read file" and the mmap reader reports "open file", each followed by
  // the OS message and errno.
  EXPECT_EQ(error_of([&] { read_file<DistIndex>(missing); }),
            "read file " + missing.string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(error_of([&] { read_file_mmap<DistIndex>(missing); }),
            "open file " + missing.string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(error_of([&] { read_file<DistIndex>(dir_); }),
            "read file " + dir_.string() + ": Is a directory (os error 21)");
  EXPECT_EQ(error_of([&] { read_file_mmap<DistIndex>(dir_); }),
            "open file " + dir_.string() + ": Is a directory (os error 21)");
  fs::path no_parent = dir_ / "nope" / "meta.edb";
  EXPECT_EQ(error_of([&] { write_file(no_parent, MetaFile{}); }),
            "write file " + no_parent.string() + ": No such file or directory (os error 2)");
}

// A failed write leaves the previous file whole and no temporary file behind.
TEST_F(FileFormatTest, FailedWritesKeepTheOldFile) {
  fs::path p = dir_ / "meta.edb";
  write_file(p, rich_meta());
  const std::string old = slurp(p);

  // The encoding step refuses text that could not be read back.
  MetaFile bad;
  // The lone 0xc3 byte is not valid UTF-8, so encoding fails before any file is touched.
  bad.schema.dimensions.push_back({"d", "bad \xc3", std::nullopt});
  EXPECT_EQ(error_of([&] { write_file(p, bad); }), "serialize record: invalid utf-8 in text");

  // Writing the image fails part way (file size limit).
  {
    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // SIGXFSZ is ignored so that exceeding the limit gives an error from write instead of ending
    // the process.
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // A 16-byte limit lets the write start and then fail part way, with EFBIG.
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string err = error_of([&] { write_file(p, rich_meta()); });
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(err, "write file " + p.string() + ": File too large (os error 27)");
  }

  // The target is a directory: the rename fails.
  fs::path as_dir = dir_ / "snapshots.edb";
  // The child entry makes the directory non-empty, so a rename onto it fails, and the check after
  // the write shows it untouched.
  fs::create_directories(as_dir / "child");
  EXPECT_EQ(error_of([&] { write_file(as_dir, SnapshotStore{}); }),
            "write file " + as_dir.string() + ": Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(as_dir / "child"));

  EXPECT_EQ(slurp(p), old);
  EXPECT_EQ(read_file<MetaFile>(p), rich_meta());
  // Only the intact meta file and the directory remain, so the failed writes left no temporary
  // files.
  EXPECT_EQ(entries(), (std::set<std::string>{"meta.edb", "snapshots.edb"}));
}

TEST_F(FileFormatTest, ReadOnlyDirectoryKeepsTheOldFile) {
  fs::path p = dir_ / "meta.edb";
  write_file(p, rich_meta());
  const std::string old = slurp(p);
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
  // The test skips when the user can still write, as root can.
  if (::access(dir_.c_str(), W_OK) == 0) GTEST_SKIP() << "permissions are not enforced for this user";
  EXPECT_EQ(error_of([&] { write_file(p, MetaFile{}); }),
            "write file " + p.string() + ": Permission denied (os error 13)");
  EXPECT_EQ(slurp(p), old);
  EXPECT_EQ(entries(), (std::set<std::string>{"meta.edb"}));
}

TEST_F(FileFormatTest, EnsureFileWritesOnlyWhenNothingExists) {
  fs::path garbage = dir_ / "meta.edb";
  spit(garbage, "not a data file");
  // ensure_file leaves any existing file as it is, even unreadable content.
  ensure_file(garbage, rich_meta());
  EXPECT_EQ(slurp(garbage), "not a data file");

  fs::path dangling = dir_ / "dist_index.edb";
  // A dangling symlink counts as existing; it is neither followed nor replaced.
  fs::create_symlink(dir_ / "nowhere", dangling);
  ensure_file(dangling, DistIndex{});
  EXPECT_TRUE(fs::is_symlink(dangling));
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));

  fs::path fresh = dir_ / "distributions.edb";
  ensure_file(fresh, rich_distribution_file());
  EXPECT_EQ(read_file<DistributionFile>(fresh), rich_distribution_file());

  fs::path snaps = dir_ / "snapshots.edb";
  ensure_snapshot_file(snaps);
  EXPECT_EQ(read_file<SnapshotStore>(snaps), SnapshotStore{});
  // The empty snapshot store is written in the binary form, starting with the magic.
  EXPECT_EQ(slurp(snaps).substr(0, 4), "MURV");
}

}  // namespace
}  // namespace murv::storage
