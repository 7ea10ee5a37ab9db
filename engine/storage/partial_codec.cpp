/*
 * Turns a database's distributions and joints into bytes and back. The bytes are the magic, an
 * uncompressed header (format version, schema digest) and a zstd body holding only counts.
 * Decoding checks the magic, the version and the digest before it decompresses anything. It then
 * builds each table's empty shape from the schema's variable definitions and fills it, so any
 * count whose length disagrees with the schema is treated as corruption. Sums are checked for
 * 64-bit overflow, trailing bytes are rejected, and errors raised while reading the body come out
 * as Corruption.
 */
#include "engine/storage/partial_codec.h"

#include <zstd.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "engine/core/error.h"
#include "engine/storage/binary_codec.h"
#include "engine/storage/record_codec.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace murv::storage {

namespace {

// 8 magic bytes, a u32 version and a u64 digest: 20 bytes.
constexpr size_t kHeaderSize = 8 + 4 + 8;
constexpr int kZstdLevel = 3;
// No zstd stream expands by more than this factor (a 128 KiB block can
// shrink to a few bytes); the output buffer grows only as bytes come.
constexpr size_t kMaxZstdExpansion = 32768;
// variable, empty key, empty counts, unknown
constexpr size_t kMinDistribution = 8 + 8 + 8 + 8;
// two variables, empty key, no rows
constexpr size_t kMinJoint = 8 + 8 + 8 + 8;

// Builds the error without throwing it; callers write `throw corrupt(...)`.
EngineError corrupt(const std::string& reason) {
  return EngineError(ErrorCode::Corruption, "corrupt partial counts: " + reason);
}

// With a content checksum: a flipped byte in the counts fails decoding
// instead of yielding other counts.
std::string compress(std::string_view raw) {
  // The unique_ptr frees the context on every path out, including the throw below.
  std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> ctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  if (!ctx) throw EngineError("cannot allocate a zstd compression context");
  ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_compressionLevel, kZstdLevel);
  ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_checksumFlag, 1);
  // The worst-case size lets one ZSTD_compress2 call never run short of room; the string is
  // trimmed to the real size afterwards.
  const size_t bound = ZSTD_compressBound(raw.size());
  std::string out(bound, '\0');
  const size_t n = ZSTD_compress2(ctx.get(), out.data(), bound, raw.data(), raw.size());
  if (ZSTD_isError(n)) throw EngineError(ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

std::string decompress(std::string_view body) {
  // The output cap. A 100-byte body may expand to 100 × 32768 + 65536 = 3,342,336 bytes; output
  // beyond that is taken as corruption.
  const size_t limit = body.size() * kMaxZstdExpansion + (64 << 10);
  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!ctx) throw EngineError("cannot allocate a zstd decompression context");
  // The starting buffer is four times the body but at least 64 KiB, never above the cap; a
  // 100-byte body starts at 65,536 bytes.
  std::string out(std::min<size_t>(std::max<size_t>(body.size() * 4, 64 << 10), limit), '\0');
  ZSTD_inBuffer in{body.data(), body.size(), 0};
  size_t produced = 0;
  size_t hint = 1;
  while (true) {
    // When the buffer is full it doubles, up to the cap; once it is full at the cap, decoding
    // stops with an error.
    if (produced == out.size()) {
      if (out.size() >= limit) throw corrupt("the counts expand beyond any real partial");
      out.resize(std::min(out.size() * 2, limit));
    }
    ZSTD_outBuffer ob{out.data(), out.size(), produced};
    hint = ZSTD_decompressStream(ctx.get(), &ob, &in);
    if (ZSTD_isError(hint)) throw corrupt(ZSTD_getErrorName(hint));
    produced = ob.pos;
    // A buffer that filled exactly may still leave output in zstd, so the loop ends only once
    // input is consumed and room remained.
    if (in.pos == in.size && produced < out.size()) break;
  }
  // zstd returns 0 only once a frame is fully decoded and flushed; anything else means the stream
  // ended early.
  if (hint != 0) throw corrupt("truncated zstd stream");
  out.resize(produced);
  return out;
}

// Length first, then the values, in the order decode_u64s_into reads them.
void encode_u64s(Encoder& e, const std::vector<uint64_t>& counts) {
  e.count(counts.size());
  for (uint64_t c : counts) e.u64(c);
}

void encode_rows(Encoder& e, const std::vector<std::vector<uint64_t>>& rows) {
  e.count(rows.size());
  for (const auto& row : rows) encode_u64s(e, row);
}

// Reads `expected` counts into `out`; returns their sum.
uint64_t decode_u64s_into(Decoder& d, std::vector<uint64_t>& out, size_t expected, const std::string& what) {
  // The 8 is the encoded size of one count, passed so the claimed length can be checked against
  // the bytes that remain.
  const size_t n = d.count(8);
  // `out` is already sized by the schema, so matching `expected` keeps every write below in range.
  if (n != expected) throw corrupt(what + " has " + std::to_string(n) + " counts where its schema gives " + std::to_string(expected));
  uint64_t total = 0;
  for (size_t i = 0; i < n; ++i) {
    out[i] = d.u64();
    // Checked before adding, so the sum never wraps.
    if (total > UINT64_MAX - out[i]) throw corrupt(what + " counts more than 2^64 - 1");
    total += out[i];
  }
  return total;
}

// Each row was pre-sized from the schema; the row count must match, and each row must match its
// own size.
uint64_t decode_rows_into(Decoder& d, std::vector<std::vector<uint64_t>>& rows, const std::string& what) {
  const size_t n = d.count(8);
  if (n != rows.size()) throw corrupt(what + " has " + std::to_string(n) + " rows where its schema gives " + std::to_string(rows.size()));
  uint64_t total = 0;
  for (auto& row : rows) {
    const uint64_t s = decode_u64s_into(d, row, row.size(), what);
    if (total > UINT64_MAX - s) throw corrupt(what + " counts more than 2^64 - 1");
    total += s;
  }
  return total;
}

core::DistributionObject decode_distribution(Decoder& d, const core::Schema& schema) {
  core::DistributionObject out;
  out.variable = d.text();
  core::DimensionKey key;
  decode(d, key);
  out.dimension_key = std::move(key);
  const std::string what = "the distribution of '" + out.variable + "'";
  // The name is looked up before any counts are read, because the variable's type decides the
  // layout that follows.
  const core::VariableDefinition* def = schema.find_variable(out.variable);
  if (def == nullptr) throw corrupt(what + " names no variable of the schema");
  out.repr = core::DistributionRepr::from_variable(def->var_type);
  if (auto* h = out.repr.histogram()) {
    h->total_count = decode_u64s_into(d, h->bin_counts, h->bin_counts.size(), what);
    // The encoder writes 0 as the unknown slot of a histogram, so any other value is rejected.
    if (d.u64() != 0) throw corrupt(what + " has unknown values but is continuous");
  } else {
    auto* c = out.repr.categorical();
    const uint64_t known = decode_u64s_into(d, c->counts, c->counts.size(), what);
    c->unknown_count = d.u64();
    if (known > UINT64_MAX - c->unknown_count) throw corrupt(what + " counts more than 2^64 - 1");
    // The total covers the known counts plus the unknown ones.
    c->total_count = known + c->unknown_count;
  }
  out.sample_count = out.repr.total_count();
  return out;
}

core::JointDistributionObject decode_joint(Decoder& d, const core::Schema& schema) {
  core::JointDistributionObject out;
  out.variables.first = d.text();
  out.variables.second = d.text();
  decode(d, out.dimension_key);
  const auto& [x, y] = out.variables;
  const std::string what = "the joint of '" + x + "' and '" + y + "'";
  const core::VariableDefinition* vx = schema.find_variable(x);
  const core::VariableDefinition* vy = schema.find_variable(y);
  // Requires both variables to exist and the first name to sort strictly before the second; a pair
  // written in the other order is rejected.
  if (vx == nullptr || vy == nullptr || !(x < y)) throw corrupt(what + " names no joint of the schema");
  // The pair's definitions decide which of the three layouts is expected, and with it every row's
  // length.
  out.repr = core::JointRepr::empty_for(*vx, *vy);
  if (auto* g = std::get_if<core::JointRepr::HistogramGrid>(&out.repr.value)) {
    g->total_count = decode_rows_into(d, g->counts, what);
  } else if (auto* t = std::get_if<core::JointRepr::ContingencyTable>(&out.repr.value)) {
    t->total_count = decode_rows_into(d, t->counts, what);
  } else {
    // One histogram per x position; each one's total is summed into the joint's total, with an
    // overflow check.
    auto& ch = std::get<core::JointRepr::ConditionalHistograms>(out.repr.value);
    const size_t n = d.count(8);
    if (n != ch.histograms.size()) throw corrupt(what + " has " + std::to_string(n) + " rows where its schema gives " + std::to_string(ch.histograms.size()));
    for (auto& repr : ch.histograms) {
      auto& h = *repr.histogram();
      h.total_count = decode_u64s_into(d, h.bin_counts, h.bin_counts.size(), what);
      if (ch.total_count > UINT64_MAX - h.total_count) throw corrupt(what + " counts more than 2^64 - 1");
      ch.total_count += h.total_count;
    }
  }
  out.sample_count = out.repr.total_count();
  return out;
}

}  // namespace

// Works on a copy. After sorting, a schema whose joint is ("b","a") and one whose joint is
// ("a","b") hash the same; category order is not touched.
uint64_t schema_digest(const core::Schema& schema) {
  core::Schema canonical = schema;
  auto by_name = [](const auto& a, const auto& b) { return a.name < b.name; };
  std::sort(canonical.variables.begin(), canonical.variables.end(), by_name);
  std::sort(canonical.dimensions.begin(), canonical.dimensions.end(), by_name);
  for (auto& [a, b] : canonical.joints) {
    if (b < a) std::swap(a, b);
  }
  std::sort(canonical.joints.begin(), canonical.joints.end());
  const std::string json = canonical.to_json();
  return XXH3_64bits(json.data(), json.size());
}

std::string encode_partial(const Database& counted) {
  Encoder body;
  body.count(counted.distribution_count());
  for (size_t pos = 0; pos < counted.distribution_count(); ++pos) {
    const core::DistributionObject& d = counted.distribution_at(pos);
    body.text(d.variable);
    encode(body, d.dimension_key);
    if (const auto* h = d.repr.histogram()) {
      encode_u64s(body, h->bin_counts);
      // Histograms have no unknown count; the 0 keeps every distribution's layout alike.
      body.u64(0);
    } else {
      const auto* c = d.repr.categorical();
      encode_u64s(body, c->counts);
      body.u64(c->unknown_count);
    }
  }
  body.count(counted.joint_count());
  for (size_t pos = 0; pos < counted.joint_count(); ++pos) {
    const core::JointDistributionObject& j = counted.joint(pos);
    body.text(j.variables.first);
    body.text(j.variables.second);
    encode(body, j.dimension_key);
    if (const auto* g = std::get_if<core::JointRepr::HistogramGrid>(&j.repr.value)) {
      encode_rows(body, g->counts);
    } else if (const auto* t = std::get_if<core::JointRepr::ContingencyTable>(&j.repr.value)) {
      encode_rows(body, t->counts);
    } else {
      const auto& ch = std::get<core::JointRepr::ConditionalHistograms>(j.repr.value);
      body.count(ch.histograms.size());
      // Writes each conditional histogram's bins in the same form as a distribution's counts.
      for (const auto& h : ch.histograms) encode_u64s(body, h.counts());
    }
  }
  Encoder header;
  header.u32(kPartialFormatVersion);
  header.u64(schema_digest(counted.schema()));
  // The header stays uncompressed so the decoder can refuse a wrong version or schema without
  // decompressing.
  std::string out(kPartialMagic);
  out += header.bytes();
  out += compress(body.bytes());
  return out;
}

PartialCounts decode_partial(std::string_view bytes, const core::Schema& schema) {
  // Requiring kHeaderSize bytes also ensures the header substring below is complete.
  if (bytes.size() < kHeaderSize || bytes.substr(0, kPartialMagic.size()) != kPartialMagic) {
    throw corrupt("not a partial count (no MURVPART header)");
  }
  Decoder header(bytes.substr(kPartialMagic.size(), kHeaderSize - kPartialMagic.size()));
  const uint32_t version = header.u32();
  if (version != kPartialFormatVersion) {
    throw corrupt("format version " + std::to_string(version) + " is not supported (this build reads " +
                  std::to_string(kPartialFormatVersion) + ")");
  }
  // This mismatch is a schema error, not corruption; it is thrown outside the try, so it is not
  // rewrapped.
  if (header.u64() != schema_digest(schema)) {
    throw EngineError(core::MurvError(core::ErrorKind::SchemaValidation,
                                      "the partial counts were made against another schema than this database's"));
  }
  // Errors from decompress are already Corruption, so it can run outside the try.
  const std::string raw = decompress(bytes.substr(kHeaderSize));
  PartialCounts out;
  try {
    Decoder d(raw);
    // 32 bytes is the smallest encoded entry, so the claimed count is bounded by the remaining
    // bytes before the reserve.
    const size_t n = d.count(kMinDistribution);
    out.distributions.reserve(n);
    for (size_t i = 0; i < n; ++i) out.distributions.push_back(decode_distribution(d, schema));
    const size_t m = d.count(kMinJoint);
    out.joints.reserve(m);
    for (size_t i = 0; i < m; ++i) out.joints.push_back(decode_joint(d, schema));
    if (d.remaining() != 0) throw corrupt(std::to_string(d.remaining()) + " bytes after the counts");
  } catch (const EngineError& e) {
    // Corruption passes through unchanged; other engine errors met while reading become Corruption
    // that carries their full message.
    if (e.code() == ErrorCode::Corruption) throw;
    throw corrupt(e.full());
  }
  return out;
}

}  // namespace murv::storage
