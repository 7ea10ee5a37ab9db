// murv::Database: opening, changing and querying one database (murv.h).
#include "engine/murv.h"

#include <system_error>
#include <utility>

#include "engine/core/schema_json_reader.h"
#include "engine/ingest/arrow_ingest.h"
#include "engine/ingest/column_mapper.h"
#include "engine/ingest/pipeline.h"
#include "engine/murv/handle.h"
#include "engine/sql/executor.h"
#include "engine/storage/merge.h"
#include "engine/storage/partial_codec.h"

namespace murv {

namespace {

// Rows per counted part of an Arrow stream: a part's cells take 16 bytes
// per row and column.
constexpr size_t kArrowRowsPerPart = 8192;

// Copies only the wait timeout and its callback into the storage layer's lock options; nothing
// else of LockOptions is set here.
storage::LockOptions lock_options(const LockWait& wait) {
  storage::LockOptions lock;
  lock.timeout_seconds = wait.timeout_seconds;
  lock.on_wait = wait.on_wait;
  return lock;
}

// Fields are matched by position, so this order must follow the public IngestReport's field order;
// clipped is moved, not copied.
IngestReport report_of(ingest::IngestReport r) {
  return IngestReport{r.total_rows,          r.processed_rows, r.skipped_rows,
                      r.distributions_updated, r.elapsed_ms,   std::move(r.clipped)};
}

MergeReport report_of(const storage::MergeReport& r) {
  return MergeReport{r.distributions_created, r.distributions_updated, r.joints_created, r.joints_updated};
}

}  // namespace

Database::Database() = default;
Database::Database(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Database::Database(Database&&) noexcept = default;
Database& Database::operator=(Database&&) noexcept = default;
Database::~Database() = default;

// Every call that reads or changes the database goes through this, which is what makes a closed or
// moved-from handle throw.
Database::Impl& Database::open_impl() const {
  if (!impl_) throw EngineError(ErrorCode::InvalidArgument, "database is closed");
  return *impl_;
}

Database Database::open(const std::filesystem::path& path, const OpenOptions& options) {
  return engine_call([&] {
    storage::OpenOptions o;
    // Any access other than ReadWrite opens read-only.
    o.read_write = options.access == OpenOptions::Access::ReadWrite;
    o.lock = lock_options(options.lock);
    o.max_distributions = options.max_distributions;
    auto impl = std::make_unique<Impl>();
    impl->db = storage::Database::open(path, o);
    return Database(std::move(impl));
  });
}

Database Database::create(const std::filesystem::path& path, const CreateOptions& options) {
  return engine_call([&] {
    storage::CreateOptions o;
    o.raw_log = options.raw_log;
    o.open.lock = lock_options(options.lock);
    o.open.max_distributions = options.max_distributions;
    auto impl = std::make_unique<Impl>();
    impl->db = storage::Database::create(path, o);
    return Database(std::move(impl));
  });
}

Database Database::counter(std::string_view schema_json) {
  return engine_call([&] {
    // The schema JSON is parsed under the context "count: schema", and the counter's storage lives
    // in memory only.
    const core::Schema schema = with_context("count: schema", [&] { return core::schema_from_json(schema_json); });
    auto impl = std::make_unique<Impl>();
    impl->db = storage::Database::create_in_memory(schema);
    return Database(std::move(impl));
  });
}

const std::filesystem::path& Database::path() const { return open_impl().db->path(); }

IngestReport Database::ingest(const std::filesystem::path& file, const IngestOptions& options) {
  Impl& impl = open_impl();
  // The Changing guard is taken before engine_call and lives until the call returns or throws; the
  // other changing calls follow the same order.
  Impl::Changing changing(impl);
  return engine_call([&] {
    storage::Database& db = *impl.db;
    if (!options.fixed_schema) return report_of(ingest::IngestionPipeline::ingest_file(db, file.string(), options));
    // Against the schema as it is: every column it names, by its own name.
    ingest::RowSet rows = ingest::IngestionPipeline::read_rows(file.string(), options.delimiter);
    return report_of(ingest::IngestionPipeline::ingest_rows_internal(
        db, rows, ingest::identity_mapping(db.schema()), options.batch_size, options.verbose));
  });
}

IngestReport Database::ingest(Records records, const IngestOptions& options) {
  Impl& impl = open_impl();
  Impl::Changing changing(impl);
  return engine_call([&] {
    IngestReport report =
        report_of(ingest::IngestionPipeline::ingest_row_set(*impl.db, std::move(records), options, false));
    report.elapsed_ms = 0;  // records arrive counted in one batch: there is no reading to time
    return report;
  });
}

IngestReport Database::ingest(ArrowArrayStream* stream, const IngestOptions& options) {
  Impl& impl = open_impl();
  Impl::Changing changing(impl);
  return engine_call([&] {
    IngestOptions parts = options;
    // This works on a copy, so the caller's batch_size is left untouched.
    parts.batch_size = kArrowRowsPerPart;
    return report_of(ingest::ingest_arrow_stream(*impl.db, stream, parts));
  });
}

void Database::declare(const SchemaDeclaration& declaration) {
  Impl& impl = open_impl();
  Impl::Changing changing(impl);
  engine_call([&] {
    storage::Database& db = *impl.db;
    // The declaration reaches disk with this call, or not at all.
    storage::CallGuard call(db);
    // The flush runs inside the guard, so commit is reached only when both the declaration and the
    // flush have returned.
    ingest::IngestionPipeline::declare(db, declaration);
    db.flush();
    call.commit();
  });
}

void Database::define_joint(const std::string& variable_a, const std::string& variable_b) {
  Impl& impl = open_impl();
  Impl::Changing changing(impl);
  // No guard and no flush here: the joint pair stays in memory until the next flush.
  engine_call([&] { impl.db->define_joint(variable_a, variable_b); });
}

MergeReport Database::merge(const Database& source, const MergeOptions& options) {
  Impl& impl = open_impl();
  // This is compared before any guard or engine_call, so passing this same handle throws directly;
  // distinct handles never share an Impl because each owns it uniquely.
  if (source.impl_ == impl_) throw EngineError(ErrorCode::InvalidArgument, "cannot merge a database into itself");
  // A closed source throws here, before the Changing guard is taken.
  const storage::Database& from = *source.open_impl().db;
  Impl::Changing changing(impl);
  return engine_call([&] {
    storage::Database& db = *impl.db;
    storage::MergeOptions o;
    // schema_only turns off count copying in the storage merge.
    o.counts = !options.schema_only;
    // All or nothing: a failure while merging or flushing undoes the call.
    storage::CallGuard call(db);
    storage::MergeReport report = storage::merge_database(db, from, o);
    db.flush();
    call.commit();
    return report_of(report);
  });
}

MergeReport Database::merge(const std::filesystem::path& source, const MergeOptions& options) {
  Impl& impl = open_impl();
  std::error_code ec;
  // A counter has an empty path and skips this check. equivalent() reports a missing path through
  // ec and returns false, which leaves the failure to open().
  if (!impl.db->path().empty() && std::filesystem::equivalent(impl.db->path(), source, ec)) {
    throw EngineError(ErrorCode::InvalidArgument, "cannot merge a database into itself");
  }
  OpenOptions read_only;
  read_only.access = OpenOptions::Access::ReadOnly;
  // The source is opened read-only for this call and is released without writing when other goes
  // out of scope after the merge.
  const Database other = with_context("merge " + source.string(), [&] { return open(source, read_only); });
  // The Changing guard and the all-or-nothing guard are both taken in the handle overload.
  return merge(other, options);
}

MergeReport Database::apply(std::string_view partial, const ApplyOptions& options) {
  Impl& impl = open_impl();
  Impl::Changing changing(impl);
  return engine_call([&] {
    storage::Database& db = *impl.db;
    // Writability is checked and the bytes are decoded against this schema before the guard, so a
    // schema mismatch or damaged input changes nothing.
    db.require_writable();
    storage::PartialCounts counts = storage::decode_partial(partial, db.schema());
    // All or nothing: a failure while adding or flushing undoes the call.
    storage::CallGuard call(db);
    storage::MergeReport report =
        storage::merge_into(db, storage::MergeSource{&db.schema(), counts.distributions, counts.joints});
    // Without options.flush, the commit still keeps the added counts, but only in memory until a
    // later flush.
    if (options.flush) db.flush();
    call.commit();
    return report_of(report);
  });
}

void Database::flush() {
  Impl& impl = open_impl();
  // Unlike the changing calls, flush holds no Changing guard.
  engine_call([&] { impl.db->flush(); });
}

void Database::close() {
  // Closed from here on; the lock goes with `impl` also when the flush throws.
  std::unique_ptr<Impl> impl = std::move(impl_);
  // A second close finds impl_ empty and does nothing.
  if (impl) engine_call([&] { impl->db->flush(); });
}

QueryResult Database::query(std::string_view statement) const {
  const Impl& impl = open_impl();
  // Reads go through engine_call like changes do, but take no Changing guard.
  return engine_call([&] { return sql::query(*impl.db, impl.engine, statement); });
}

DatabaseStats Database::stats() const {
  const Impl& impl = open_impl();
  return engine_call([&] {
    const storage::DatabaseStats s = impl.db->stats();
    // These fields are again matched by position, as in report_of.
    return DatabaseStats{s.distributions, s.total_samples, s.variables, s.dimensions};
  });
}

std::string Database::schema_json() const {
  const Impl& impl = open_impl();
  return engine_call([&] { return impl.db->schema().to_json(); });
}

std::string Database::partial() const {
  const Impl& impl = open_impl();
  // The bytes are encoded from this handle's storage database, and apply() decodes them against
  // the receiving schema.
  return engine_call([&] { return storage::encode_partial(*impl.db); });
}

}  // namespace murv
