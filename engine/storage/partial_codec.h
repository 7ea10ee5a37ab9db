// Partial counts: the counts of some rows made against a known schema,
// carried between processes (the workers of a cluster and the process that
// owns the database) as bytes.
//
// Layout: "MURVPART", a u32 little-endian format version, the u64 digest of
// the schema the counts were made against, then one zstd stream holding
// the distributions (variable, dimension key, counts, unknown count) and
// the joints (both variables, dimension key, one row of counts per x
// position), with zstd's content checksum. Shapes are not stored: they come from the schema, which the
// digest pins. Decoding treats the bytes as hostile: every length is checked
// against the bytes that remain, and every table against its schema.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/distribution.h"
#include "engine/core/schema.h"
#include "engine/storage/database.h"

namespace murv::storage {

inline constexpr std::string_view kPartialMagic = "MURVPART";
inline constexpr uint32_t kPartialFormatVersion = 1;

// A stable hash (XXH3, 64 bits) of the schema's canonical JSON: variables,
// dimensions and joint pairs in name order, joint pairs with the smaller
// name first; category order is kept, since count positions depend on it.
// Schemas that differ only in the order of their definitions share it.
uint64_t schema_digest(const core::Schema& schema);

// Every distribution and joint of `counted` (typically an in-memory
// database) against the digest of its schema.
std::string encode_partial(const Database& counted);

struct PartialCounts {
  std::vector<core::DistributionObject> distributions;
  std::vector<core::JointDistributionObject> joints;
};

// Decodes a partial made against `schema`. Throws EngineError: code Schema
// when the partial was made against another schema, Corruption for bytes
// that are not a whole, well-formed partial.
PartialCounts decode_partial(std::string_view bytes, const core::Schema& schema);

}  // namespace murv::storage
