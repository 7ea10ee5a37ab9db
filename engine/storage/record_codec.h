// Binary encoding of every stored record, field by field in declaration
// order. Ordered maps (dimension keys) are written in ascending key order,
// hash maps in iteration order; on reading, map entries are inserted in file
// order, so a later duplicate key wins.
#pragma once

#include <string>
#include <string_view>

#include "engine/core/distribution.h"
#include "engine/core/schema.h"
#include "engine/storage/binary_codec.h"
#include "engine/storage/dist_index.h"
#include "engine/storage/file_format.h"
#include "engine/storage/snapshot_store.h"

namespace murv::storage {

void encode(Encoder& e, const core::Schema& v);
void encode(Encoder& e, const core::VariableDefinition& v);
void encode(Encoder& e, const core::VariableType& v);
void encode(Encoder& e, const core::DimensionDefinition& v);
void encode(Encoder& e, const core::DimensionKey& v);
void encode(Encoder& e, const core::DistributionRepr& v);
void encode(Encoder& e, const core::DistributionObject& v);
void encode(Encoder& e, const core::JointRepr& v);
void encode(Encoder& e, const core::JointDistributionObject& v);
void encode(Encoder& e, const MetaFile& v);
void encode(Encoder& e, const DistributionFile& v);
void encode(Encoder& e, const DistIndex& v);
void encode(Encoder& e, const SnapshotEntry& v);
void encode(Encoder& e, const SnapshotStore& v);

// Each overwrites `out` with the decoded record; throws EngineError on
// malformed input.
void decode(Decoder& d, core::Schema& out);
void decode(Decoder& d, core::VariableDefinition& out);
void decode(Decoder& d, core::VariableType& out);
void decode(Decoder& d, core::DimensionDefinition& out);
void decode(Decoder& d, core::DimensionKey& out);
void decode(Decoder& d, core::DistributionRepr& out);
void decode(Decoder& d, core::DistributionObject& out);
void decode(Decoder& d, core::JointRepr& out);
void decode(Decoder& d, core::JointDistributionObject& out);
void decode(Decoder& d, MetaFile& out);
void decode(Decoder& d, DistributionFile& out);
void decode(Decoder& d, DistIndex& out);
void decode(Decoder& d, SnapshotEntry& out);
void decode(Decoder& d, SnapshotStore& out);

template <class Record>
std::string encode_record(const Record& record) {
  Encoder e;
  encode(e, record);
  return e.take();
}

// Bytes left over after the record are ignored.
template <class Record>
Record decode_record(std::string_view bytes) {
  Decoder d(bytes);
  Record out;
  decode(d, out);
  return out;
}

}  // namespace murv::storage
