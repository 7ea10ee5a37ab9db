// What a caller can say about each call of the engine's façade (murv.h).
// Every choice is a named field with the common case as its default, so a
// call site reads as what it asks for and a new choice never changes an
// existing call.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "engine/ingest/ingest_options.h"

namespace murv {

// How long a read-write open waits for another process's write lock.
struct LockWait {
  // Seconds before giving up with ErrorCode::Lock; nothing waits for ever,
  // 0 fails at once.
  std::optional<double> timeout_seconds;
  // Called every few milliseconds while waiting, so that a caller can notice
  // an interrupt (Ctrl-C) and abandon the wait by throwing; the exception
  // reaches the caller of open unchanged.
  std::function<void()> on_wait;
};

struct OpenOptions {
  enum class Access {
    ReadWrite,  // takes the directory's write lock; other writers wait
    ReadOnly,   // takes no lock and writes nothing; every change is refused
  };
  Access access = Access::ReadWrite;
  LockWait lock;
  // The most single-variable distributions the database may hold (each costs
  // memory while open); a call that would create one more fails and is
  // undone. Nothing: no limit.
  std::optional<uint64_t> max_distributions;
};

struct CreateOptions {
  // Keep a log of every counted record beside the counts (an exact row
  // count and a record of what was counted, at the cost of disk space).
  bool raw_log = true;
  LockWait lock;
  std::optional<uint64_t> max_distributions;  // as for OpenOptions
};

// Declared schema, inference settings, missing-value texts, delimiter and
// batch size of one ingestion call (see engine/ingest/ingest_options.h).
using IngestOptions = ingest::IngestOptions;
using SchemaDeclaration = ingest::SchemaDeclaration;
using DeclaredDimension = ingest::DeclaredDimension;
using DeclaredVariable = ingest::DeclaredVariable;
using NullValues = ingest::NullValues;

struct MergeOptions {
  // Merge only the other database's definitions (variables, dimensions,
  // categories, joint pairs) and no count: a way to adopt its schema.
  bool schema_only = false;
};

struct ApplyOptions {
  // Flush after adding the counts. A caller applying many partials in a row
  // (one per worker) flushes once at the end instead.
  bool flush = true;
};

}  // namespace murv
