// Reading an Arrow C stream of record batches: the stream is taken over
// (and released when the reader is destroyed), its schema is read once and
// its batches one at a time.
//
// The producer's callbacks run on the thread that calls the reader; a
// producer backed by Python takes the interpreter lock itself.
#pragma once

#include <optional>

#include "engine/ingest/arrow_batch.h"
#include "engine/ingest/arrow_c_abi.h"
#include "engine/ingest/arrow_schema.h"

namespace murv::ingest {

class ArrowStreamReader {
 public:
  // Takes over `stream` (its contents are moved here and the source is
  // marked released) and reads its schema. Throws EngineError when the
  // stream is released already, its schema cannot be read (with the
  // producer's message) or holds a column the engine cannot count; the
  // stream is released then.
  explicit ArrowStreamReader(ArrowArrayStream* stream);
  ~ArrowStreamReader();
  ArrowStreamReader(const ArrowStreamReader&) = delete;
  ArrowStreamReader& operator=(const ArrowStreamReader&) = delete;

  const ArrowRecordSchema& schema() const { return schema_; }

  // The next batch with at least one row, checked against the schema;
  // nothing at the end of the stream. Throws EngineError (Io) with the
  // producer's message when it fails to give a batch, and (InvalidArgument)
  // for a malformed batch.
  std::optional<ArrowBatch> next();

 private:
  void release();
  std::string last_error(int code);

  ArrowArrayStream stream_{};
  ArrowRecordSchema schema_;
  bool ended_ = false;
};

}  // namespace murv::ingest
