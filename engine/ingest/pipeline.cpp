#include "engine/ingest/pipeline.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <limits>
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

RowSet IngestionPipeline::read_rows(const std::string& path, std::optional<char> delimiter) {
  const std::string ext = lower_extension(path);
  if (ext == "csv") return read_csv_rows(path, delimiter);
  if (ext == "tsv") return read_csv_rows(path, delimiter ? delimiter : std::optional<char>('\t'));
  if (ext == "json") return read_json_rows(path);
  if (ext == "jsonl") return read_json_lines_rows(path);
  if (ext == "parquet") throw EngineError("parquet ingestion requires enabling the 'parquet' feature");
  throw EngineError("unsupported ingestion format '" + ext + "'; expected csv/tsv/json/jsonl/parquet");
}

void IngestionPipeline::prepare_schema(storage::Database& db, const RowSet* rows, const IngestOptions& options,
                                       bool infer) {
  const core::Schema& current = db.schema();
  InferConfig config = options.infer;
  config.nulls = options.nulls;
  SchemaAdditions added = resolve_declaration(current, options.schema, rows, config);
  core::Schema inferred;
  if (infer && rows) {
    config.skip_columns = decided_columns(current, options.schema);
    inferred = infer_schema(*rows, config);
  }
  // The schema as it will be, to check the joints against.
  core::Schema next = current;
  for (auto* list : {&added.variables, &inferred.variables}) {
    for (const auto& v : *list) next.variables.push_back(v);
  }
  for (auto* list : {&added.dimensions, &inferred.dimensions}) {
    for (const auto& d : *list) next.dimensions.push_back(d);
  }
  auto joints = new_joints(next, options.schema);
  for (auto* list : {&added.variables, &inferred.variables}) {
    for (auto& v : *list) db.define_variable(std::move(v));
  }
  for (auto* list : {&added.dimensions, &inferred.dimensions}) {
    for (auto& d : *list) db.define_dimension(std::move(d));
  }
  for (const auto& [a, b] : joints) db.define_joint(a, b);
}

void IngestionPipeline::declare(storage::Database& db, const SchemaDeclaration& declaration) {
  IngestOptions options;
  options.schema = declaration;
  storage::CallGuard call(db);
  prepare_schema(db, nullptr, options, false);
  call.commit();
}

namespace {

// Every schema entry fed from its column, except ignored variables.
IngestMapping mapping_for(const core::Schema& schema, const IngestOptions& options) {
  IngestMapping mapping = identity_mapping(schema);
  for (const auto& column : options.schema.ignore) mapping.variable_columns.erase(column);
  return mapping;
}

// A fixed schema leaves nothing to declare: a declaration given with one
// would be silently dropped.
void require_no_declaration(const IngestOptions& options) {
  if (!options.schema.empty()) {
    throw EngineError(ErrorCode::InvalidArgument, "a fixed schema cannot be combined with declared columns");
  }
}

}  // namespace

namespace {

// A CSV file as a source of parts; the sample is read again by next().
class CsvRowSource : public RowBatchSource {
 public:
  explicit CsvRowSource(CsvFileReader& reader) : reader_(reader) {}
  RowSet sample(size_t rows) override { return reader_.peek(rows); }
  RowSet next(size_t max_rows) override { return reader_.next(max_rows); }
  void recycle(RowSet rows) override { reader_.recycle(std::move(rows)); }

 private:
  CsvFileReader& reader_;
};

// A JSON-lines file as a source of parts (of whole lines, whatever the
// number of rows asked for); the sample is read again by next().
class JsonLinesRowSource : public RowBatchSource {
 public:
  explicit JsonLinesRowSource(JsonLinesFileReader& reader) : reader_(reader) {}
  RowSet sample(size_t rows) override { return reader_.peek(rows); }
  RowSet next(size_t) override { return reader_.next(); }

 private:
  JsonLinesFileReader& reader_;
};

// Whether `sample` has the column of every dimension the declaration adds
// to `schema`. A file without such a column is refused; rows that name
// their columns (JSON lines) may first name it past the sample, and only
// the whole file tells.
bool sample_feeds_new_dimensions(const RowSet& sample, const core::Schema& schema,
                                 const SchemaDeclaration& declaration) {
  for (const auto& d : declaration.dimensions) {
    if (schema.find_dimension(d.name)) continue;
    if (!sample.find_column(d.source_column.empty() ? d.name : d.source_column)) return false;
  }
  return true;
}

}  // namespace

IngestReport IngestionPipeline::ingest_file_parts(storage::Database& db, const std::string& path,
                                                  RowBatchSource& source, RowSet sample, const IngestOptions& options) {
  if (sample.empty()) throw EngineError(ErrorCode::InvalidArgument, "no rows in " + path);
  // All or nothing: schema changes, counts and raw-log lines of a call that
  // fails anywhere (a bad record past the sample, the flush) are undone.
  storage::CallGuard call(db);
  prepare_schema(db, &sample, options, true);
  { RowSet released = std::move(sample); }
  IngestReport report = count_parts_and_flush(db, source, options, BatchCut::kMappedRows);
  call.commit();
  return report;
}

IngestReport IngestionPipeline::ingest_file(storage::Database& db, const std::string& path,
                                            const IngestOptions& options) {
  // Inference reads at most the leading sample_size rows, so those are all
  // it is given (at least one row, to tell an empty file).
  const size_t sample_rows = std::max<size_t>(options.infer.sample_size, 1);
  const std::string ext = lower_extension(path);
  if (ext == "csv" || ext == "tsv") {
    std::optional<char> delimiter = options.delimiter;
    if (ext == "tsv" && !delimiter) delimiter = '\t';
    CsvFileReader reader(path, delimiter, CsvPartOptions{options.part_bytes});
    CsvRowSource source(reader);
    RowSet sample = source.sample(sample_rows);
    return ingest_file_parts(db, path, source, std::move(sample), options);
  }
  std::error_code regular_error;
  if ((ext == "jsonl" || ext == "json") && std::filesystem::is_regular_file(path, regular_error)) {
    // (A pipe could not be read twice, for the sample and then whole.)
    JsonLinesFileReader reader(path, JsonPartOptions{options.part_bytes});
    if (ext == "jsonl" || !reader.starts_with_array()) {
      JsonLinesRowSource source(reader);
      RowSet sample = source.sample(sample_rows);
      if (sample.empty() || sample_feeds_new_dimensions(sample, db.schema(), options.schema)) {
        return ingest_file_parts(db, path, source, std::move(sample), options);
      }
    }
  }
  // A JSON array, a JSON file that is not a regular file, or a declared
  // dimension whose column the sample lacks: the whole file at once.
  RowSet rows = read_rows(path, options.delimiter);
  if (rows.empty()) throw EngineError(ErrorCode::InvalidArgument, "no rows in " + path);
  // All or nothing: schema changes, counts and raw-log lines of a call that
  // fails anywhere (the flush included) are undone.
  storage::CallGuard call(db);
  prepare_schema(db, &rows, options, true);
  IngestMapping mapping = mapping_for(db.schema(), options);
  IngestReport report = count_and_flush(db, std::move(rows), mapping, options);
  call.commit();
  return report;
}

IngestReport IngestionPipeline::ingest_row_set(storage::Database& db, RowSet rows, const IngestOptions& options,
                                               bool infer) {
  if (!rows.empty()) db.require_writable();
  storage::CallGuard call(db);
  if (options.fixed_schema) {
    require_no_declaration(options);
  } else {
    prepare_schema(db, &rows, options, infer);
  }
  if (!rows.empty() && db.schema().variables.empty()) {
    throw EngineError(ErrorCode::Schema,
                      "the database has no variables to count; ingest a file or declare variables first");
  }
  IngestMapping mapping = mapping_for(db.schema(), options);
  IngestReport report = count_and_flush(db, std::move(rows), mapping, options);
  call.commit();
  return report;
}

IngestReport IngestionPipeline::ingest_stream(storage::Database& db, RowBatchSource& source,
                                              const IngestOptions& options) {
  // All or nothing: schema changes, counts and raw-log lines of a call that
  // fails anywhere (a part that fails to arrive, the flush) are undone.
  storage::CallGuard call(db);
  if (options.fixed_schema) {
    require_no_declaration(options);
  } else {
    RowSet sample = source.sample(options.infer.sample_size);
    prepare_schema(db, &sample, options, true);
  }
  IngestReport report = count_parts_and_flush(db, source, options, BatchCut::kPerPart);
  call.commit();
  return report;
}

IngestReport IngestionPipeline::count_parts_and_flush(storage::Database& db, RowBatchSource& source,
                                                      const IngestOptions& options, BatchCut cut) {
  const IngestMapping mapping = mapping_for(db.schema(), options);
  const auto start = std::chrono::steady_clock::now();
  IngestReport report = count_parts(db, source, mapping, options, cut);
  db.flush();
  report.elapsed_ms = elapsed_ms_since(start);
  return report;
}

IngestReport IngestionPipeline::count_parts(storage::Database& db, RowBatchSource& source,
                                            const IngestMapping& mapping, const IngestOptions& options,
                                            BatchCut cut) {
  const core::Schema schema = db.schema();
  const size_t b = options.batch_size == 0 ? 1 : options.batch_size;
  // Parts of a CSV file are bounded by the reader's buffer; others by the batch.
  const size_t part_rows = cut == BatchCut::kPerPart ? b : std::numeric_limits<size_t>::max();
  IngestReport report;
  std::vector<uint64_t> clipped(schema.variables.size(), 0);
  // One updater for all parts keeps the positions of the distributions met;
  // it reads whichever part `mapped` holds.
  MappedRows mapped;
  std::optional<BatchUpdater> updater;
  size_t in_batch = 0;  // usable rows counted into the open batch
  auto add = [&](const BatchResult& r) {
    report.processed_rows += r.processed;
    report.skipped_rows += r.skipped;
    report.distributions_updated += r.distributions_updated;
    for (size_t v = 0; v < r.clipped.size() && v < clipped.size(); ++v) clipped[v] += r.clipped[v];
  };
  auto close_batch = [&] {
    updater->end_batch();
    in_batch = 0;
    if (options.verbose) {
      std::printf("Ingesting: %llu rows \xE2\x80\x94 %llu distributions updated\n",
                  static_cast<unsigned long long>(report.processed_rows),
                  static_cast<unsigned long long>(report.distributions_updated));
      std::fflush(stdout);
    }
  };
  // A part read and mapped; on the heap, so that its mapped rows, which
  // point at its rows, stay valid when the part is handed over.
  struct Part {
    RowSet rows;
    MappedRows mapped;
  };
  uint64_t rows_read = 0;
  auto read_part = [&]() {
    auto part = std::make_unique<Part>();
    part->rows = source.next(part_rows);
    if (!part->rows.empty()) part->mapped = map_rows(part->rows, schema, mapping, options.nulls, rows_read);
    rows_read += part->rows.size();
    return part;
  };
  // Reading ahead, the next part is read and mapped on another thread while
  // this one is counted. The source is used by one thread at a time: a part
  // is handed back only once the read after it has finished.
  const bool read_ahead = cut == BatchCut::kMappedRows;
  std::future<std::unique_ptr<Part>> ahead;
  std::unique_ptr<Part> previous;
  for (;;) {
    std::unique_ptr<Part> part = read_ahead && ahead.valid() ? ahead.get() : read_part();
    if (previous) source.recycle(std::move(previous->rows));
    previous.reset();
    if (part->rows.empty()) break;
    if (read_ahead) ahead = std::async(std::launch::async, read_part);
    const RowSet& rows = part->rows;
    mapped = std::move(part->mapped);
    report.total_rows += rows.size();
    // Rows dropped by mapping lacked a dimension value or had a missing one.
    report.skipped_rows += rows.size() - mapped.size();
    if (updater) {
      updater->rows_replaced();
    } else {
      updater.emplace(schema, mapped);
    }
    if (cut == BatchCut::kPerPart) {
      add(updater->count(db, 0, mapped.size()));
      if (!mapped.empty()) close_batch();
    } else {
      for (size_t begin = 0; begin < mapped.size();) {
        const size_t take = std::min(b - in_batch, mapped.size() - begin);
        add(updater->count(db, begin, begin + take));
        begin += take;
        in_batch += take;
        if (in_batch == b) close_batch();
      }
    }
    previous = std::move(part);
  }
  if (in_batch > 0) close_batch();
  if (updater) updater->finish(db);
  for (size_t v = 0; v < clipped.size(); ++v) {
    if (clipped[v] > 0) report.clipped.emplace_back(schema.variables[v].name, clipped[v]);
  }
  std::sort(report.clipped.begin(), report.clipped.end());
  return report;
}

IngestReport IngestionPipeline::ingest_rows_internal(storage::Database& db, const RowSet& rows,
                                                     const IngestMapping& mapping, size_t batch_size,
                                                     bool verbose) {
  IngestOptions options;
  options.batch_size = batch_size;
  options.verbose = verbose;
  IngestReport report;
  storage::CallGuard call(db);
  const auto start = count_rows(db, rows, mapping, options, report);
  db.flush();
  call.commit();
  report.elapsed_ms = elapsed_ms_since(start);
  return report;
}

IngestReport IngestionPipeline::count_and_flush(storage::Database& db, RowSet rows, const IngestMapping& mapping,
                                                const IngestOptions& options) {
  IngestReport report;
  const auto start = count_rows(db, rows, mapping, options, report);
  // The rows are not needed any more: free them before the flush needs
  // memory for the encoded files.
  { RowSet released = std::move(rows); }
  db.flush();
  report.elapsed_ms = elapsed_ms_since(start);
  return report;
}

std::chrono::steady_clock::time_point IngestionPipeline::count_rows(storage::Database& db, const RowSet& rows,
                                                                    const IngestMapping& mapping,
                                                                    const IngestOptions& options,
                                                                    IngestReport& report) {
  const core::Schema schema = db.schema();
  MappedRows mapped = map_rows(rows, schema, mapping, options.nulls);
  report.total_rows = rows.size();
  // Rows dropped by mapping lacked a dimension value or had a missing one.
  report.skipped_rows = rows.size() - mapped.size();
  const auto start = std::chrono::steady_clock::now();
  const size_t b = options.batch_size == 0 ? 1 : options.batch_size;
  std::vector<uint64_t> clipped(schema.variables.size(), 0);
  BatchUpdater updater(schema, mapped);
  for (size_t begin = 0; begin < mapped.size(); begin += b) {
    BatchResult r = updater.apply(db, begin, begin + b);
    report.processed_rows += r.processed;
    report.skipped_rows += r.skipped;
    report.distributions_updated += r.distributions_updated;
    for (size_t v = 0; v < r.clipped.size() && v < clipped.size(); ++v) clipped[v] += r.clipped[v];
    if (options.verbose) {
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
  updater.finish(db);
  for (size_t v = 0; v < clipped.size(); ++v) {
    if (clipped[v] > 0) report.clipped.emplace_back(schema.variables[v].name, clipped[v]);
  }
  std::sort(report.clipped.begin(), report.clipped.end());
  return start;
}

}  // namespace murv::ingest
