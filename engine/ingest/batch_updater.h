// Counting mapped rows into a database, one batch at a time.
//
// Each row is first resolved on its own (in parallel on the process-wide
// worker pool): its dimension key (date values bucketed), a bin or category
// per variable and a cell per declared joint. The resolved rows are then
// merged on the calling thread, in input order, into per-distribution
// deltas; the raw record log receives one line per counted row; the deltas
// are added to the stored distributions and joints, and the touched
// distributions are finalised.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/core/dimension_key.h"
#include "engine/core/schema.h"
#include "engine/ingest/column_mapper.h"
#include "engine/storage/database.h"

namespace murv::ingest {

struct BatchResult {
  uint64_t processed = 0;               // rows that resolved and were counted
  uint64_t skipped = 0;                 // rows that did not resolve
  uint64_t distributions_updated = 0;   // distinct (variable, key) touched
  // Per schema variable position: values of counted rows that lay outside
  // the variable's range and were counted in an edge bin.
  std::vector<uint64_t> clipped;
};

// Holds what stays valid from one batch to the next of one ingestion:
// the schema copy, category lookups, interned dimension keys and the
// positions of their distributions. `rows` must outlive the updater.
class BatchUpdater {
 public:
  BatchUpdater(const core::Schema& schema, const MappedRows& rows);
  ~BatchUpdater();
  BatchUpdater(const BatchUpdater&) = delete;
  BatchUpdater& operator=(const BatchUpdater&) = delete;

  // Counts mapped rows [begin, end). Nothing is rolled back on error.
  BatchResult apply(storage::Database& db, size_t begin, size_t end);

  // To be called after the MappedRows the updater reads were assigned new
  // rows mapped with the same schema and mapping (an input counted part by
  // part): drops what viewed the previous rows and keeps the rest, such as
  // the positions of the distributions met so far.
  void rows_replaced();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One batch over all of `rows`.
BatchResult apply_batch(storage::Database& db, const core::Schema& schema, const MappedRows& rows);

}  // namespace murv::ingest
