#include "engine/ingest/pipeline.h"

#include <chrono>
#include <cstdio>
#include <optional>

#include "engine/core/error.h"
#include "engine/ingest/batch_updater.h"
#include "engine/ingest/csv_reader.h"
#include "engine/ingest/json_reader.h"

namespace murv::ingest {

namespace {

// The part after the last dot of the final path component, ASCII
// lower-cased; empty when there is none (a leading dot does not count).
std::string lower_extension(const std::string& path) {
  size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = name.find_last_of('.');
  if (dot == std::string::npos || dot == 0) return "";
  std::string ext = name.substr(dot + 1);
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (unsigned char c : ext) {
    if (c >= 0x80) return "";  // not shown unless plain ASCII
  }
  return ext;
}

uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point start) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace

RowSet IngestionPipeline::read_rows(const std::string& path) {
  const std::string ext = lower_extension(path);
  if (ext == "csv") return read_csv_rows(path);
  if (ext == "json" || ext == "jsonl") return read_json_lines_rows(path);
  if (ext == "parquet") throw EngineError("parquet ingestion requires enabling the 'parquet' feature");
  throw EngineError("unsupported ingestion format '" + ext + "'; expected csv/json/parquet");
}

IngestReport IngestionPipeline::ingest_file_auto(storage::Database& db, const std::string& path,
                                                 const InferConfig& config, size_t batch_size, bool verbose) {
  RowSet rows = read_rows(path);
  IngestMapping mapping = define_inferred(db, rows, config);
  return count_and_flush(db, std::move(rows), mapping, batch_size, verbose);
}

IngestMapping IngestionPipeline::define_inferred(storage::Database& db, const RowSet& sample,
                                                 const InferConfig& config) {
  core::Schema inferred = infer_schema(sample, config);
  for (auto& v : inferred.variables) {
    if (db.schema().find_variable(v.name) == nullptr) db.define_variable(std::move(v));
  }
  for (auto& d : inferred.dimensions) {
    if (db.schema().find_dimension(d.name) == nullptr) db.define_dimension(std::move(d));
  }
  return identity_mapping(db.schema());
}

IngestReport IngestionPipeline::ingest_stream_auto(storage::Database& db, RowBatchSource& source,
                                                   const InferConfig& config, size_t batch_size, bool verbose) {
  IngestMapping mapping;
  {
    RowSet sample = source.sample(config.sample_size);
    mapping = define_inferred(db, sample, config);
  }
  const core::Schema schema = db.schema();
  const size_t b = batch_size == 0 ? 1 : batch_size;
  IngestReport report;
  const auto start = std::chrono::steady_clock::now();
  // One updater for all parts keeps the positions of the distributions met;
  // it reads whichever part `mapped` holds.
  MappedRows mapped;
  std::optional<BatchUpdater> updater;
  for (;;) {
    RowSet rows;
    try {
      rows = source.next(b);
    } catch (EngineError& e) {
      // The parts before were counted and stay counted: say so.
      if (report.processed_rows > 0) {
        e.add_context("ingestion stopped after " + std::to_string(report.processed_rows) + " rows were counted");
      }
      throw;
    }
    if (rows.empty()) break;
    mapped = map_rows(rows, schema, mapping);
    if (updater) updater->rows_replaced();
    else updater.emplace(schema, mapped);
    report.total_rows += mapped.size();
    BatchResult r = updater->apply(db, 0, mapped.size());
    report.processed_rows += r.processed;
    report.skipped_rows += r.skipped;
    report.distributions_updated += r.distributions_updated;
    if (verbose) {
      std::printf("Ingesting: %llu rows \xE2\x80\x94 %llu distributions updated\n",
                  static_cast<unsigned long long>(report.processed_rows),
                  static_cast<unsigned long long>(report.distributions_updated));
      std::fflush(stdout);
    }
    source.recycle(std::move(rows));
  }
  db.flush();
  report.elapsed_ms = elapsed_ms_since(start);
  return report;
}

IngestReport IngestionPipeline::ingest_rows_internal(storage::Database& db, const RowSet& rows,
                                                     const IngestMapping& mapping, size_t batch_size,
                                                     bool verbose) {
  IngestReport report;
  const auto start = count_rows(db, rows, mapping, batch_size, verbose, report);
  db.flush();
  report.elapsed_ms = elapsed_ms_since(start);
  return report;
}

IngestReport IngestionPipeline::count_and_flush(storage::Database& db, RowSet rows, const IngestMapping& mapping,
                                                size_t batch_size, bool verbose) {
  IngestReport report;
  const auto start = count_rows(db, rows, mapping, batch_size, verbose, report);
  // The rows are not needed any more: free them before the flush needs
  // memory for the encoded files.
  { RowSet released = std::move(rows); }
  db.flush();
  report.elapsed_ms = elapsed_ms_since(start);
  return report;
}

std::chrono::steady_clock::time_point IngestionPipeline::count_rows(storage::Database& db, const RowSet& rows,
                                                                    const IngestMapping& mapping, size_t batch_size,
                                                                    bool verbose, IngestReport& report) {
  const core::Schema schema = db.schema();
  MappedRows mapped = map_rows(rows, schema, mapping);
  report.total_rows = mapped.size();
  const auto start = std::chrono::steady_clock::now();
  const size_t b = batch_size == 0 ? 1 : batch_size;
  BatchUpdater updater(schema, mapped);
  for (size_t begin = 0; begin < mapped.size(); begin += b) {
    BatchResult r = updater.apply(db, begin, begin + b);
    report.processed_rows += r.processed;
    report.skipped_rows += r.skipped;
    report.distributions_updated += r.distributions_updated;
    if (verbose) {
      const double pct = report.total_rows == 0
                             ? 0.0
                             : static_cast<double>(report.processed_rows) / static_cast<double>(report.total_rows) * 100.0;
      std::printf("Ingesting: %llu / %llu rows (%.1f%%) \xE2\x80\x94 %llu distributions updated\n",
                  static_cast<unsigned long long>(report.processed_rows),
                  static_cast<unsigned long long>(report.total_rows), pct,
                  static_cast<unsigned long long>(report.distributions_updated));
      std::fflush(stdout);
    }
  }
  return start;
}

}  // namespace murv::ingest
