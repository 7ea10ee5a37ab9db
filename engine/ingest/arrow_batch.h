// Arrow record batches as rows: a batch handed over through the Arrow C data
// interface is checked against its stream's schema once, then any range of
// its rows is turned into a columnar RowSet, one column at a time, without
// copying strings (cells view the batch's buffers).
//
// Values become cells as follows: a null (validity bit clear) or a NaN is a
// null cell and counts nowhere; integers are integer cells (unsigned values
// above the signed 64-bit range stay unsigned); floats and decimals are
// float cells; a boolean is the text "true" or "false", as a category; a
// string, or a dictionary entry, is its text; a date is "YYYY-MM-DD" and a
// timestamp "YYYY-MM-DDTHH:MM:SS" in its zone's local time (or as written,
// without a zone), so both read as dates to inference and bucketing.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/ingest/arrow_c_abi.h"
#include "engine/ingest/arrow_schema.h"
#include "engine/ingest/row_set.h"

namespace murv::ingest {

// One record batch, owned: released when destroyed.
class ArrowBatch {
 public:
  // Takes over `array` (its contents are moved here and the source is
  // marked released), then checks that it is a struct of one child per
  // column of `schema`, each long enough and with the buffers its type
  // needs. On error the array is released and EngineError (InvalidArgument)
  // names the column and the fault.
  ArrowBatch(ArrowArray* array, const ArrowRecordSchema& schema);
  ~ArrowBatch();
  ArrowBatch(ArrowBatch&& other) noexcept;
  ArrowBatch& operator=(ArrowBatch&& other) noexcept;
  ArrowBatch(const ArrowBatch&) = delete;
  ArrowBatch& operator=(const ArrowBatch&) = delete;

  int64_t rows() const { return array_.length; }
  const ArrowArray& array() const { return array_; }

 private:
  void release();
  ArrowArray array_{};
};

// Rows [begin, end) of one batch.
struct ArrowRowRange {
  const ArrowBatch* batch;
  int64_t begin;
  int64_t end;
};

// The rows of `ranges`, in order, as one columnar RowSet named by the
// schema's columns. The batches must outlive the row set. Throws
// EngineError (InvalidArgument) for a value the buffers cannot hold (string
// offsets out of order, a dictionary index out of range, a view beyond its
// buffer) and (Schema) for two columns of one name.
// `storage` may hand over cells to reuse (see ColumnarRowSetBuilder).
RowSet arrow_rows(const ArrowRecordSchema& schema, std::span<const ArrowRowRange> ranges,
                  std::vector<Cell> storage = {});

}  // namespace murv::ingest
