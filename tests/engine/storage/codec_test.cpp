/*
 * Checks the record codec against byte layouts spelled out by hand. Every fixture record must
 * round-trip, and the schema, meta, distribution and joint encodings must match byte strings built
 * field by field. Map decoding and trailing bytes must follow fixed rules. Damaged input
 * (oversized counts, bad tags or flag bytes, invalid UTF-8, every truncation, random byte flips)
 * must end in an EngineError with a set message. The Bytes builder writes little-endian integers
 * and length-prefixed text without the Encoder, so one codec fault cannot show up on both sides of
 * a comparison.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "engine/storage/record_codec.h"
#include "storage/codec_fixtures.h"

namespace murv::storage {
namespace {

using namespace murv::storage::testing;

// Little-endian bytes written independently of the Encoder, as the reference
// for the layout.
struct Bytes {
  std::string s;
  Bytes& u8(uint8_t v) {
    s.push_back(static_cast<char>(v));
    return *this;
  }
  Bytes& u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) u8(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Bytes& u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) u8(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Bytes& f64(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    return u64(bits);
  }
  Bytes& text(std::string_view t) {
    u64(t.size());
    s.append(t);
    return *this;
  }
};

// Decoding reproduces the record, and re-encoding reproduces the bytes, which
// also compares every double bit for bit (-0.0 vs 0.0).
template <class Record>
void expect_round_trip(const Record& record) {
  std::string bytes = encode_record(record);
  Record back = decode_record<Record>(bytes);
  EXPECT_EQ(back, record);
  EXPECT_EQ(encode_record(back), bytes);
}

// Both a fully populated and a default-constructed record are checked for most types, which covers
// the empty-list and zero paths.
TEST(CodecTest, EveryRecordRoundTrips) {
  expect_round_trip(rich_schema());
  expect_round_trip(core::Schema{});
  expect_round_trip(rich_meta());
  expect_round_trip(MetaFile{});
  expect_round_trip(histogram_object());
  expect_round_trip(categorical_object());
  expect_round_trip(grid_joint());
  expect_round_trip(table_joint());
  expect_round_trip(conditional_joint());
  expect_round_trip(rich_distribution_file());
  expect_round_trip(DistributionFile{});
  expect_round_trip(SnapshotEntry{4, 5, categorical_object()});

  // Hash maps may be written in any order; compare the records.
  EXPECT_EQ(decode_record<DistIndex>(encode_record(rich_index())), rich_index());
  // SnapshotStore is a map too, so only the decoded records are compared; an empty store must come
  // back empty.
  EXPECT_EQ(decode_record<SnapshotStore>(encode_record(rich_snapshots())), rich_snapshots());
  EXPECT_EQ(decode_record<SnapshotStore>(encode_record(SnapshotStore{})), SnapshotStore{});

  // Bit-exact doubles survive, including negative zero and NaN payloads.
  auto h = histogram_object();
  std::get<0>(h.repr.value).min = -0.0;
  h.entropy = std::numeric_limits<double>::quiet_NaN();
  auto back = decode_record<core::DistributionObject>(encode_record(h));
  // signbit is needed because EXPECT_EQ treats -0.0 and 0.0 as equal.
  EXPECT_TRUE(std::signbit(std::get<0>(back.repr.value).min));
  // isnan is needed because NaN never compares equal, even to itself.
  EXPECT_TRUE(std::isnan(back.entropy));
}

TEST(CodecTest, SchemaLayoutIsFieldByField) {
  using core::VariableType;
  core::Schema s;
  // The range lower bound is above its upper bound, so the expected bytes show that the codec
  // writes bounds as given and does not check them.
  s.variables.push_back({"x", VariableType{VariableType::Continuous{2, core::Range{0.5, -1.0}}}});
  s.variables.push_back({"y", VariableType{VariableType::Continuous{7, std::nullopt}}});
  s.variables.push_back({"c", VariableType{VariableType::Categorical{{"p", "q"}, true}}});
  s.dimensions.push_back({"d", "col", std::string("daily")});
  s.dimensions.push_back({"e", "f", std::nullopt});
  s.joints.push_back({"x", "c"});

  Bytes want;
  want.u64(3);
  // A continuous variable is the name text, tag 0, a u32 count, an option byte of 1 and then two
  // f64 bounds; the y line shows option byte 0 with nothing after it.
  want.text("x").u32(0).u32(2).u8(1).f64(0.5).f64(-1.0);
  want.text("y").u32(0).u32(7).u8(0);
  // A categorical variable is tag 1, a u64 category count, each category as text, then one flag
  // byte.
  want.text("c").u32(1).u64(2).text("p").text("q").u8(1);
  want.u64(2);
  want.text("d").text("col").u8(1).text("daily");
  want.text("e").text("f").u8(0);
  want.u64(1).text("x").text("c");
  EXPECT_EQ(encode_record(s), want.s);

  MetaFile m;
  m.schema = {};
  m.next_distribution_id = 2;
  m.next_joint_id = 3;
  m.next_raw_record_id = 4;
  m.format_version = 3;
  m.raw_log_enabled = true;
  Bytes meta;
  // The empty schema is three zero counts, followed by the three counters, the u32 version, the
  // flag byte and a final zero word.
  meta.u64(0).u64(0).u64(0).u64(2).u64(3).u64(4).u32(3).u8(1).u64(0);
  EXPECT_EQ(encode_record(m), meta.s);
}

TEST(CodecTest, DistributionLayoutWritesKeysInAscendingOrder) {
  core::DistributionObject d;
  d.id = 5;
  d.variable = "v";
  core::DimensionKey key;
  // The keys are inserted b first but expected a first, so the encoding follows the map's sorted
  // order and not the insertion order.
  key.emplace("b", "2");
  key.emplace("a", "1");
  d.dimension_key = key;
  d.repr.value = core::DistributionRepr::Histogram{0.0, 1.0, {3}, 3};
  d.sample_count = 3;
  d.entropy = 0.5;
  d.last_updated = 7;
  d.version = 2;
  Bytes want;
  want.u64(5).text("v").u64(2).text("a").text("1").text("b").text("2");
  // The histogram is tag 0, min, max, a bin count of 1, the single bin 3, then the total 3.
  want.u32(0).f64(0.0).f64(1.0).u64(1).u64(3).u64(3);
  want.u64(3).f64(0.5).u64(7).u64(2).u64(0).u64(0);  // two reserved words
  EXPECT_EQ(encode_record(d), want.s);

  core::DistributionObject c = d;
  c.repr.value = core::DistributionRepr::Categorical{{"k"}, {1}, 2, 3};
  Bytes cat;
  cat.u32(1).u64(1).text("k").u64(1).u64(1).u64(2).u64(3);
  // Only the repr bytes are checked here, found with find, because the rest of the record is the
  // same as in d above.
  EXPECT_NE(encode_record(c).find(cat.s), std::string::npos);

  core::JointDistributionObject j = table_joint();
  Bytes joint;
  joint.u64(2).text("flag").text("Ünïcode ✓").u64(1).text("month").text("2024-02");
  joint.u32(1).u64(1).text("yes").u64(2).text("b").text("a").u64(1).u64(2).u64(4).u64(5).u64(9);
  joint.u64(9).u64(100).u64(2);
  EXPECT_EQ(encode_record(j), joint.s);

  // Tags of the joint variants: 0 grid, 1 table, 2 conditional.
  for (auto [joint_obj, tag] : {std::pair{grid_joint(), 0u}, std::pair{table_joint(), 1u}, std::pair{conditional_joint(), 2u}}) {
    Encoder e;
    encode(e, joint_obj.repr);
    uint32_t got;
    // The tag is read straight from the first four bytes of the Encoder's output.
    std::memcpy(&got, e.bytes().data(), 4);
    EXPECT_EQ(got, tag);
  }
}

TEST(CodecTest, MapsReadInFileOrderLaterDuplicateWins) {
  Bytes key;
  // The count is 3 but "m" appears twice, so the decoded map has two entries and the later "3"
  // replaces "1".
  key.u64(3).text("m").text("1").text("a").text("2").text("m").text("3");
  Decoder d(key.s);
  core::DimensionKey k;
  decode(d, k);
  EXPECT_EQ(k, (core::DimensionKey{{"a", "2"}, {"m", "3"}}));

  Bytes one, two;
  one.u64(2).text("a|").u64(1).text("b|").u64(2);
  // "a|" gets 7 and then 1, so the later 1 wins and the map equals `one`.
  two.u64(3).text("b|").u64(2).text("a|").u64(7).text("a|").u64(1);
  EXPECT_EQ(decode_record<DistIndex>(one.s), decode_record<DistIndex>(two.s));
}

TEST(CodecTest, TrailingBytesAreIgnored) {
  std::string bytes = encode_record(rich_meta()) + "trailing junk";
  // Decoding stops after the last field without requiring the input to end, so the extra text is
  // ignored.
  EXPECT_EQ(decode_record<MetaFile>(bytes), rich_meta());
}

TEST(CodecTest, EncoderRefusesTextThatCouldNotBeReadBack) {
  Encoder e;
  // The Encoder runs the same UTF-8 check as the decoder, so it refuses to write text that
  // decoding would later reject.
  EXPECT_EQ(error_of([&] { e.text("bad \xff byte"); }), "invalid utf-8 in text");
}

TEST(CodecTest, HostileInputsFailCleanly) {
  auto schema = [](const std::string& b) { decode_record<core::Schema>(b); };
  auto repr = [](const std::string& b) { decode_record<core::DistributionRepr>(b); };
  auto joint = [](const std::string& b) { decode_record<core::JointRepr>(b); };
  auto meta = [](const std::string& b) { decode_record<MetaFile>(b); };
  auto file = [](const std::string& b) { decode_record<DistributionFile>(b); };
  auto index = [](const std::string& b) { decode_record<DistIndex>(b); };
  auto with_var_text = [](std::string_view name) {
    // One continuous variable with option byte 0 followed by empty dimension and joint lists, so
    // only the name text can make decoding fail.
    return Bytes().u64(1).text(name).u32(0).u32(1).u8(0).u64(0).u64(0).s;
  };
  struct Case {
    const char* what;
    std::function<void(const std::string&)> decode;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"empty input", schema, "", "unexpected end of data"},
      {"huge list count", schema, Bytes().u64(uint64_t{1} << 62).u64(0).u64(0).s,
       "element count 4611686018427387904 exceeds the 16 remaining bytes"},
      {"count just past what fits", schema, Bytes().u64(2).text("x").u32(0).u32(1).u8(0).s,
       "element count 2 exceeds the 18 remaining bytes"},
      {"huge text length", schema, Bytes().u64(1).u64(~uint64_t{0}).u64(0).u64(0).u64(0).s,
       "unexpected end of data"},
      {"VariableType tag", schema, Bytes().u64(1).text("x").u32(2).u32(1).u8(0).u64(0).u64(0).s,
       "invalid VariableType tag 2"},
      {"DistributionRepr tag", repr, Bytes().u32(5).f64(0).f64(1).u64(0).u64(0).s, "invalid DistributionRepr tag 5"},
      {"JointRepr tag", joint, Bytes().u32(3).u64(0).u64(0).u64(0).s, "invalid JointRepr tag 3"},
      {"joint rows count", joint, Bytes().u32(1).u64(0).u64(0).u64(~uint64_t{0}).u64(0).s,
       "element count 18446744073709551615 exceeds the 8 remaining bytes"},
      {"bool byte 2", schema, Bytes().u64(1).text("c").u32(1).u64(1).text("a").u8(2).u64(0).u64(0).s,
       "invalid bool byte 2"},
      {"bool byte 7 in meta", meta, Bytes().u64(0).u64(0).u64(0).u64(1).u64(1).u64(1).u32(3).u8(7).u64(0).s,
       "invalid bool byte 7"},
      {"option byte 2", schema, Bytes().u64(1).text("x").u32(0).u32(1).u8(2).u64(0).u64(0).s,
       "invalid option byte 2"},
      {"invalid utf-8", schema, with_var_text("\xff\xfe"), "invalid utf-8 in text"},
      {"overlong utf-8", schema, with_var_text("\xc0\x80"), "invalid utf-8 in text"},
      {"utf-16 surrogate", schema, with_var_text("\xed\xa0\x80"), "invalid utf-8 in text"},
      {"huge distribution count", file, Bytes().u64(uint64_t{1} << 40).u64(0).s,
       "element count 1099511627776 exceeds the 8 remaining bytes"},
      {"huge index count", index, Bytes().u64(1000).text("a|").u64(1).s,
       "element count 1000 exceeds the 18 remaining bytes"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { c.decode(c.bytes); }), c.message) << c.what;
  }
}

// Every strict prefix of a valid encoding is incomplete and must fail with
// an EngineError, never crash or allocate wildly.
TEST(CodecTest, EveryTruncationFails) {
  auto check = [](const std::string& full, auto decode_fn, const char* what) {
    // n stops before the full size, so the empty prefix is tried and the complete encoding is not.
    for (size_t n = 0; n < full.size(); ++n) {
      std::string prefix = full.substr(0, n);
      EXPECT_THROW(decode_fn(prefix), EngineError) << what << " cut at " << n;
    }
  };
  check(encode_record(rich_distribution_file()), decode_record<DistributionFile>, "distributions");
  check(encode_record(rich_meta()), decode_record<MetaFile>, "meta");
  check(encode_record(rich_index()), decode_record<DistIndex>, "index");
  check(encode_record(rich_snapshots()), decode_record<SnapshotStore>, "snapshots");
}

// Random byte damage (fixed seed) either decodes or throws EngineError.
TEST(CodecTest, RandomByteFlipsNeverCrash) {
  const std::string files = encode_record(rich_distribution_file());
  const std::string meta = encode_record(rich_meta());
  const std::string snaps = encode_record(rich_snapshots());
  std::mt19937_64 rng(20240601);
  int failures = 0;
  for (int iter = 0; iter < 6000; ++iter) {
    const std::string& base = iter % 3 == 0 ? files : iter % 3 == 1 ? meta : snaps;
    std::string bytes = base;
    // Each damaged copy gets 1 to 4 overwritten bytes, and iter % 3 cycles through the three
    // record types, 2000 copies each.
    int flips = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < flips; ++i) {
      size_t at = rng() % bytes.size();
      // Favour the bytes that make counts and lengths huge.
      bytes[at] = static_cast<char>(rng() % 4 == 0 ? 0xff : rng() & 0xff);
    }
    try {
      if (iter % 3 == 0) decode_record<DistributionFile>(bytes);
      if (iter % 3 == 1) decode_record<MetaFile>(bytes);
      if (iter % 3 == 2) decode_record<SnapshotStore>(bytes);
    } catch (const EngineError&) {
      ++failures;
    } catch (const std::exception& e) {
      ADD_FAILURE() << "iteration " << iter << " threw " << e.what();
    }
  }
  // At least one copy must be rejected, which shows that the damage does reach the decoder's
  // checks.
  EXPECT_GT(failures, 0);
}

}  // namespace
}  // namespace murv::storage
