// The engine's front door: one open database, everything a program (and the
// Python module) does with it, and nothing of how it is stored.
//
//   murv::Database db = murv::Database::create("sales.murv", {});
//   db.ingest("orders.csv", {});
//   murv::QueryResult r = db.query("COMPARE amount BETWEEN region:EU AND region:US");
//   db.close();
//
// Errors: every failure the engine foresees is a murv::EngineError whose
// code() says what went wrong (engine/core/error.h); a definition that
// conflicts with the schema is ErrorCode::Schema, an index out of range met
// in damaged data ErrorCode::Corruption. Anything else that escapes is
// std::bad_alloc, what a caller's own callback threw, or a broken
// invariant (a bug).
//
// All or nothing: a call that changes the database either completes (and,
// except define_joint and apply without flush, reaches disk) or leaves
// memory and files as they were.
//
// Threads: a Database is used by one thread at a time, and only in the
// process that opened it. Calls may run on any thread; none takes a lock of
// its own beyond the database directory's write lock.
//
// The query cache: finished comparisons are kept per handle and forgotten
// at every call that changes the database, whether it succeeds or not.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ingest/arrow_c_abi.h"
#include "engine/ingest/row_set.h"
#include "engine/murv/options.h"
#include "engine/murv/values.h"

namespace murv {

// Records given row by row (for example from Python dicts): see
// ingest::RowSetBuilder.
using Records = ingest::RowSet;
using RecordsBuilder = ingest::RowSetBuilder;
using Cell = ingest::Cell;

class Database {
 public:
  // Opens an existing database directory.
  static Database open(const std::filesystem::path& path, const OpenOptions& options);
  // Makes the directory and its files when missing (completing an
  // interrupted create), then opens it read-write.
  static Database create(const std::filesystem::path& path, const CreateOptions& options);
  // A writable database in memory only, with the schema given as the JSON
  // that schema_json() returns: for counting rows against a fixed schema
  // (see partial()). No directory, no lock, no raw log; flush writes nothing.
  static Database counter(std::string_view schema_json);

  // A closed handle; every call but close() throws "database is closed".
  Database();
  Database(Database&&) noexcept;
  Database& operator=(Database&&) noexcept;
  // Releases the lock without a flush: what was not flushed is lost.
  ~Database();

  bool is_open() const { return impl_ != nullptr; }
  // The directory (empty for a counter).
  const std::filesystem::path& path() const;

  // --- changes ---
  // A CSV, TSV, JSON or JSON-lines file (by its extension). With
  // options.fixed_schema the schema is taken as it is and columns it does
  // not name are ignored.
  IngestReport ingest(const std::filesystem::path& file, const IngestOptions& options);
  // Records: nothing is inferred, only what options.schema declares is added.
  IngestReport ingest(Records records, const IngestOptions& options);
  // An Arrow C stream of record batches, taken over (released before the
  // call returns), counted in parts of 8,192 rows.
  IngestReport ingest(ArrowArrayStream* stream, const IngestOptions& options);
  // Extends the schema by the declaration and flushes; every variable must
  // be complete (nothing is left to data).
  void declare(const SchemaDeclaration& declaration);
  // Declares a joint pair of two variables; counts only rows ingested later
  // and reaches disk with the next flush.
  void define_joint(const std::string& variable_a, const std::string& variable_b);
  // Adds another database's counts (its unflushed counts included), then
  // flushes. Merging a database into itself fails.
  MergeReport merge(const Database& source, const MergeOptions& options);
  // The same for a directory, opened read-only for the call.
  MergeReport merge(const std::filesystem::path& source, const MergeOptions& options);
  // Adds counts made by a counter with this database's schema (partial()).
  // Bytes made against another schema are ErrorCode::Schema, damaged ones
  // ErrorCode::Corruption.
  MergeReport apply(std::string_view partial, const ApplyOptions& options);
  // Writes what changed since the last flush; nothing when read-only.
  void flush();
  // Flushes and releases the handle; it is closed even when the flush
  // fails. Closing a closed handle does nothing.
  void close();

  // --- reading ---
  // Answers one statement of the statement language.
  QueryResult query(std::string_view statement) const;
  DatabaseStats stats() const;
  // The schema as JSON text (what counter() takes).
  std::string schema_json() const;
  // The distribution of `variable` in `slice`: the stored one whose key is
  // exactly the slice, else the sum of every stored one whose key holds all
  // of the slice's pairs. ErrorCode::NotFound when none matches.
  Distribution distribution(std::string_view variable, const Slice& slice) const;
  // The keys of the stored distributions (of `variable`, or of all), each
  // once, sorted. An unknown variable is ErrorCode::NotFound.
  std::vector<Slice> slices(std::optional<std::string_view> variable) const;
  // Every count of this database as bytes for apply() elsewhere.
  std::string partial() const;

 private:
  struct Impl;
  explicit Database(std::unique_ptr<Impl> impl);
  Impl& open_impl() const;

  std::unique_ptr<Impl> impl_;
};

}  // namespace murv
