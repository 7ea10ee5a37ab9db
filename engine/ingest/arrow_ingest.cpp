/*
 * Feeds an Arrow C stream into the ingestion pipeline. ArrowRowSource pulls batches from an
 * ArrowStreamReader only when it runs short and keeps them in a deque. sample views rows from the
 * cursor onward without moving it, so next later hands the same rows out again. next walks cursor_
 * through the front batch. ingest_arrow_stream joins the reader, the optional fit check and the
 * source.
 */
#include "engine/ingest/arrow_ingest.h"

#include <algorithm>
#include <vector>

#include "engine/ingest/arrow_schema_fit.h"
#include "engine/ingest/schema_inference.h"

namespace murv::ingest {

RowSet ArrowRowSource::sample(size_t rows) {
  size_t buffered = 0;
  for (const auto& b : pending_) buffered += static_cast<size_t>(b.rows());
  // Reads ahead until the buffered rows cover the request or the stream ends.
  while (buffered < rows) {
    auto batch = reader_.next();
    if (!batch) break;
    buffered += static_cast<size_t>(batch->rows());
    pending_.push_back(std::move(*batch));
  }
  std::vector<ArrowRowRange> ranges;
  size_t left = rows;
  int64_t begin = cursor_;
  for (const auto& b : pending_) {
    if (left == 0) break;
    const int64_t take = std::min<int64_t>(b.rows() - begin, static_cast<int64_t>(std::min<size_t>(left, INT64_MAX)));
    ranges.push_back({&b, begin, begin + take});
    left -= static_cast<size_t>(take);
    // Only the first batch starts at cursor_ and later ones start at row 0. cursor_ itself stays
    // put.
    begin = 0;
  }
  return arrow_rows(reader_.schema(), ranges);
}

RowSet ArrowRowSource::next(size_t max_rows) {
  if (!pending_.empty() && cursor_ >= pending_.front().rows()) {
    pending_.pop_front();
    cursor_ = 0;
  }
  if (pending_.empty()) {
    auto batch = reader_.next();
    if (!batch) return RowSet();
    pending_.push_back(std::move(*batch));
  }
  const ArrowBatch& b = pending_.front();
  // For example, a 500-row batch with cursor_ at 400 and max_rows 256 gives take 100, the range
  // [400, 500).
  const int64_t take = std::min<int64_t>(b.rows() - cursor_, static_cast<int64_t>(std::min<size_t>(max_rows, INT64_MAX)));
  const ArrowRowRange range{&b, cursor_, cursor_ + take};
  cursor_ += take;
  // Hands over the cells recycled from the previous part so their memory is reused.
  return arrow_rows(reader_.schema(), std::span<const ArrowRowRange>(&range, 1), std::move(spare_cells_));
}

IngestReport ingest_arrow_stream(storage::Database& db, ArrowArrayStream* stream, const IngestOptions& options) {
  ArrowStreamReader reader(stream);
  if (options.fixed_schema) check_arrow_columns_fit(reader.schema(), db.schema(), identity_mapping(db.schema()));
  ArrowRowSource source(reader);
  return IngestionPipeline::ingest_stream(db, source, options);
}

}  // namespace murv::ingest
