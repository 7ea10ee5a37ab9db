// Counting mapped rows into a database, one batch at a time.
//
// Each row is first resolved: its dimension key (date values bucketed, on
// the calling thread), then a bin or category per variable and a cell per
// declared joint (in chunks, on the process-wide worker pool). The resolved
// chunks are counted on the calling thread while later chunks are still
// being resolved, in input order, straight into the tables of the
// distributions met (each existing one gives its undo copy first; joints:
// per-batch deltas added at the end of the batch); the raw record log
// receives one line per counted row. At the end of the call, finish()
// finalises each distribution once, as if it had been finalised after every
// batch that counted into it (one version per such batch, the entropy of the
// final counts, the time of its last batch). No copy of the counts is made:
// the call's memory beyond the database is a 24-byte slot per distribution
// met.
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

  // Counts mapped rows [begin, end) as one batch. The distributions' counts
  // change at once, their sample counts, entropies, versions and times in
  // finish(). Nothing is rolled back on error (the caller's call is).
  BatchResult apply(storage::Database& db, size_t begin, size_t end);

  // apply() in two steps, for a batch whose rows arrive in several parts
  // (rows_replaced() between them): count() counts rows into the current
  // batch, end_batch() closes it (a batch's distributions each gain one
  // version). Only count() of a batch that touched nothing may be left
  // without end_batch().
  BatchResult count(storage::Database& db, size_t begin, size_t end);
  void end_batch();

  // Finalises the distributions the batches counted into. Call it once
  // after the last batch of a call, before the call commits (or flushes):
  // until then their sample counts, entropies and versions are behind.
  void finish(storage::Database& db);

  // Batches are numbered in 32 bits: once this many (2^32 - 2 unless
  // changed; tests lower it) have ended, the next batch first finalises
  // what was counted so far and numbering starts again (which ends alike).
  void set_restart_batches(uint64_t batches);

  // To be called after the MappedRows the updater reads were assigned new
  // rows mapped with the same schema and mapping (an input counted part by
  // part): drops what viewed the previous rows and keeps the rest, such as
  // the positions of the distributions met so far.
  void rows_replaced();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One batch over all of `rows`, finished.
BatchResult apply_batch(storage::Database& db, const core::Schema& schema, const MappedRows& rows);

}  // namespace murv::ingest
