/*
 * Owns an ArrowArrayStream. The constructor copies the struct and clears the caller's release
 * pointer so only the reader releases the stream, then reads and parses the schema. If anything
 * throws, the stream is released first. next pulls arrays through get_next, wraps each in an
 * ArrowBatch checked against the schema and skips empty ones. Once the end is seen, it returns
 * nothing without calling the producer again.
 */
#include "engine/ingest/arrow_stream.h"

#include <cstring>
#include <string>

#include "engine/core/error.h"

namespace murv::ingest {

ArrowStreamReader::ArrowStreamReader(ArrowArrayStream* stream) {
  stream_ = *stream;
  stream->release = nullptr;
  try {
    if (stream_.release == nullptr) throw EngineError(ErrorCode::InvalidArgument, "the Arrow stream was already released");
    if (stream_.get_schema == nullptr || stream_.get_next == nullptr) {
      throw EngineError(ErrorCode::InvalidArgument, "the Arrow stream lacks its callbacks");
    }
    ArrowSchema schema{};
    const int code = stream_.get_schema(&stream_, &schema);
    if (code != 0) throw EngineError(ErrorCode::Io, "reading the Arrow stream's schema failed: " + last_error(code));
    // Releases the exported schema on every path, after parse_arrow_schema has copied what it
    // needs into owned strings.
    struct SchemaGuard {
      ArrowSchema* s;
      ~SchemaGuard() {
        if (s->release != nullptr) s->release(s);
      }
    } guard{&schema};
    schema_ = parse_arrow_schema(schema);
  } catch (...) {
    release();
    throw;
  }
}

ArrowStreamReader::~ArrowStreamReader() { release(); }

void ArrowStreamReader::release() {
  if (stream_.release != nullptr) stream_.release(&stream_);
  stream_.release = nullptr;
}

std::string ArrowStreamReader::last_error(int code) {
  const char* message = stream_.get_last_error != nullptr ? stream_.get_last_error(&stream_) : nullptr;
  // A missing or empty producer message falls back to strerror of the code.
  if (message != nullptr && *message != '\0') return message;
  return std::strerror(code);
}

std::optional<ArrowBatch> ArrowStreamReader::next() {
  while (!ended_) {
    ArrowArray array{};
    const int code = stream_.get_next(&stream_, &array);
    if (code != 0) {
      // A failed call may have filled part of the array, so it is released before throwing.
      if (array.release != nullptr) array.release(&array);
      throw EngineError(ErrorCode::Io, "reading the next Arrow batch failed: " + last_error(code));
    }
    // A released array marks the end of the stream.
    if (array.release == nullptr) {
      ended_ = true;
      break;
    }
    ArrowBatch batch(&array, schema_);
    // Zero-row batches are destroyed here and the loop asks for the next one.
    if (batch.rows() > 0) return batch;
  }
  return std::nullopt;
}

}  // namespace murv::ingest
