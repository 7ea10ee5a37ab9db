// Counting an Arrow C stream of record batches into a database, batch by
// batch, through the same inference, mapping and counting as files.
#pragma once

#include <cstddef>
#include <deque>
#include <vector>

#include "engine/ingest/arrow_c_abi.h"
#include "engine/ingest/arrow_stream.h"
#include "engine/ingest/pipeline.h"

namespace murv::ingest {

// The rows of an Arrow stream, part by part. Batches are read only when
// needed: the sample keeps the batches that hold it until they are counted,
// and every other batch is released once its rows have been handed out.
class ArrowRowSource : public RowBatchSource {
 public:
  explicit ArrowRowSource(ArrowStreamReader& reader) : reader_(reader) {}

  RowSet sample(size_t rows) override;
  RowSet next(size_t max_rows) override;
  void recycle(RowSet rows) override { spare_cells_ = std::move(rows).take_cells(); }

 private:
  ArrowStreamReader& reader_;
  std::deque<ArrowBatch> pending_;  // front: the batch being handed out
  int64_t cursor_ = 0;              // rows of the front batch handed out
  std::vector<Cell> spare_cells_;   // memory of the last part, for the next
};

// Takes over `stream` (see ArrowStreamReader) and counts it as
// IngestionPipeline::ingest_stream does. With options.fixed_schema the
// stream's columns are first checked to fit the schema (see
// check_arrow_columns_fit).
IngestReport ingest_arrow_stream(storage::Database& db, ArrowArrayStream* stream, const IngestOptions& options);

}  // namespace murv::ingest
