// The JSON form of the data-file records, accepted when a data file has no
// binary header. Records are objects with members named as their fields (any
// order, unknown members ignored, each member required unless noted), unions
// are {"Variant":{...}}, dimension keys and hash maps are JSON objects, pairs
// are two-element arrays. MetaFile's "raw_log_enabled" defaults to true;
// "high_water_mark" and a distribution's "raw_record_range" are checked and
// not kept (nothing reads them). Nothing writes these records as JSON.
#pragma once

#include <string_view>

#include "engine/core/distribution.h"
#include "engine/storage/file_format.h"
#include "engine/storage/snapshot_store.h"

namespace murv::storage {

// One JSON value holding the record, with optional white space around it.
// Throws EngineError on malformed text or a record that does not fit.
// Instantiated for MetaFile, DistributionFile, DistIndex, SnapshotStore,
// SnapshotEntry, core::DistributionObject, core::JointDistributionObject,
// core::DistributionRepr and core::JointRepr.
template <class Record>
Record record_from_json(std::string_view text);

}  // namespace murv::storage
