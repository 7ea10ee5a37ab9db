// Ingesting one input file into an open database: read the rows (CSV, TSV
// and JSON lines part by part, a JSON array whole), infer a schema from the
// leading rows and
// define what the database lacks, map the rows, count them in batches and
// flush.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/ingest/column_mapper.h"
#include "engine/ingest/ingest_options.h"
#include "engine/ingest/row_set.h"
#include "engine/ingest/schema_inference.h"
#include "engine/storage/database.h"

namespace murv::ingest {

struct IngestReport {
  uint64_t total_rows = 0;             // rows read
  uint64_t processed_rows = 0;         // rows counted
  // Rows not counted: a dimension value missing or null, or a row that did
  // not resolve. total_rows = processed_rows + skipped_rows.
  uint64_t skipped_rows = 0;
  uint64_t distributions_updated = 0;  // summed over batches
  uint64_t elapsed_ms = 0;             // from the end of mapping to the end of the flush
  // Per continuous variable that had any: values outside the stored range,
  // counted in an edge bin. Sorted by name.
  std::vector<std::pair<std::string, uint64_t>> clipped;
};

// An input that arrives in parts, such as a stream of Arrow record batches,
// counted without holding all of it at once.
class RowBatchSource {
 public:
  virtual ~RowBatchSource() = default;
  // The first `rows` rows of the input (all of it when shorter), for schema
  // inference. Called at most once, before next(); the rows stay available
  // to next().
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
  // By extension, compared after ASCII lower-casing: csv, tsv (a tab
  // unless a delimiter is given), json (one array of objects, or JSON lines)
  // and jsonl.
  static RowSet read_rows(const std::string& path, std::optional<char> delimiter = std::nullopt);

  // Reads the file, resolves the declaration, infers the columns left,
  // declares the joints, and counts. A file without rows fails with "no
  // rows in {path}" before the schema changes.
  static IngestReport ingest_file(storage::Database& db, const std::string& path, const IngestOptions& options);

  // The same for rows already read (records, batches); `infer` says whether
  // columns left undecided are inferred. Rows given to a database that
  // ends up without variables fail with a Schema error (nothing to count).
  static IngestReport ingest_row_set(storage::Database& db, RowSet rows, const IngestOptions& options,
                                     bool infer);

  // Adds what the declaration (and, when `infer`, inference over `rows`)
  // contributes to the schema, joints last. Every check runs before the
  // first definition, so a failing call leaves the schema as it was.
  static void prepare_schema(storage::Database& db, const RowSet* rows, const IngestOptions& options, bool infer);

  // The declaration alone, without rows: every variable must be complete.
  static void declare(storage::Database& db, const SchemaDeclaration& declaration);

  // Like ingest_file for an input read part by part: the declaration is
  // resolved and the columns left are inferred from the source's first
  // options.infer.sample_size rows (neither with options.fixed_schema, and
  // then sample() is not called), then each part of at most
  // options.batch_size rows (0 means 1) is mapped and counted before the
  // next is read, so memory holds one part besides the database. All or
  // nothing: a part that fails to arrive undoes the whole call.
  static IngestReport ingest_stream(storage::Database& db, RowBatchSource& source, const IngestOptions& options);

  // Maps `rows` with `mapping` against the database's schema and counts
  // them in batches of `batch_size` (0 means 1), then flushes.
  static IngestReport ingest_rows_internal(storage::Database& db, const RowSet& rows, const IngestMapping& mapping,
                                           size_t batch_size, bool verbose);

 private:
  // How the rows of an input read part by part are cut into batches (each
  // distribution a batch counts into gains one version).
  enum class BatchCut {
    kPerPart,     // the usable rows of each part of at most batch_size rows
    kMappedRows,  // every batch_size usable rows across parts, as for rows read at once
  };
  // Maps and counts every part of `source` against the database's settled
  // schema, finishes the counting and flushes (elapsed_ms covers counting
  // and flushing); the caller commits.
  static IngestReport count_parts_and_flush(storage::Database& db, RowBatchSource& source,
                                            const IngestOptions& options, BatchCut cut);
  // Maps and counts every part of `source`, then finishes the counting;
  // does not flush.
  static IngestReport count_parts(storage::Database& db, RowBatchSource& source, const IngestMapping& mapping,
                                  const IngestOptions& options, BatchCut cut);
  // ingest_file for a file read in parts from `source`, whose leading rows
  // `sample` holds (none: the file has no rows).
  static IngestReport ingest_file_parts(storage::Database& db, const std::string& path, RowBatchSource& source,
                                        RowSet sample, const IngestOptions& options);
  // Like ingest_rows_internal, but owns the rows and frees them before the flush.
  static IngestReport count_and_flush(storage::Database& db, RowSet rows, const IngestMapping& mapping,
                                      const IngestOptions& options);
  // Maps and counts; returns when the clock started.
  static std::chrono::steady_clock::time_point count_rows(storage::Database& db, const RowSet& rows,
                                                          const IngestMapping& mapping, const IngestOptions& options,
                                                          IngestReport& report);
};

}  // namespace murv::ingest
