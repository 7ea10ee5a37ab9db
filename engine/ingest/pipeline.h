// Ingesting one input file into an open database: read all rows, infer a
// schema and define what the database lacks, map the rows, count them in
// batches and flush.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "engine/ingest/column_mapper.h"
#include "engine/ingest/row_set.h"
#include "engine/ingest/schema_inference.h"
#include "engine/storage/database.h"

namespace murv::ingest {

struct IngestReport {
  uint64_t total_rows = 0;             // rows that survived column mapping
  uint64_t processed_rows = 0;         // rows counted
  uint64_t skipped_rows = 0;           // mapped rows that did not resolve
  uint64_t distributions_updated = 0;  // summed over batches
  uint64_t elapsed_ms = 0;             // from the end of mapping to the end of the flush
};

// An input that arrives in parts, such as a stream of Arrow record batches,
// counted without holding all of it at once.
class RowBatchSource {
 public:
  virtual ~RowBatchSource() = default;
  // The first `rows` rows of the input (all of it when shorter), for schema
  // inference. Called once, before next(); the rows stay available to next().
  virtual RowSet sample(size_t rows) = 0;
  // The next at most `max_rows` rows (max_rows > 0), from the start of the
  // input; no rows at the end. The rows returned may view memory that the
  // following call releases: drop them before calling again.
  virtual RowSet next(size_t max_rows) = 0;
  // Hands back rows from next() once they are counted, so that the source
  // may reuse their memory for the next part.
  virtual void recycle(RowSet rows) { static_cast<void>(rows); }
};

class IngestionPipeline {
 public:
  // By extension, compared after ASCII lower-casing: csv, json / jsonl.
  static RowSet read_rows(const std::string& path);

  static IngestReport ingest_file_auto(storage::Database& db, const std::string& path, const InferConfig& config,
                                       size_t batch_size, bool verbose);

  // Like ingest_file_auto for an input read part by part: the schema is
  // inferred from the source's first config.sample_size rows, then each part
  // of at most `batch_size` rows (0 means 1) is mapped and counted before
  // the next is read, so memory holds one part besides the database. A part
  // that fails to arrive leaves the parts before it counted (unflushed); the
  // error then says how many rows were counted.
  static IngestReport ingest_stream_auto(storage::Database& db, RowBatchSource& source, const InferConfig& config,
                                         size_t batch_size, bool verbose);

  // Maps `rows` with `mapping` against the database's schema and counts
  // them in batches of `batch_size` (0 means 1), then flushes.
  static IngestReport ingest_rows_internal(storage::Database& db, const RowSet& rows, const IngestMapping& mapping,
                                           size_t batch_size, bool verbose);

 private:
  // Infers a schema from `sample`, defines the variables and dimensions the
  // database lacks, and returns the identity mapping of the database's schema.
  static IngestMapping define_inferred(storage::Database& db, const RowSet& sample, const InferConfig& config);
  // Like ingest_rows_internal, but owns the rows and frees them before the flush.
  static IngestReport count_and_flush(storage::Database& db, RowSet rows, const IngestMapping& mapping,
                                      size_t batch_size, bool verbose);
  // Maps and counts; returns when the clock started.
  static std::chrono::steady_clock::time_point count_rows(storage::Database& db, const RowSet& rows,
                                                          const IngestMapping& mapping, size_t batch_size,
                                                          bool verbose, IngestReport& report);
};

}  // namespace murv::ingest
