// Everything a caller can say about one ingestion call, for every entry
// point that counts rows (files, records, columnar batches). The defaults
// give plain inference over the first 1,000 rows with the default null
// texts.
#pragma once

#include <cstddef>
#include <optional>

#include "engine/ingest/null_values.h"
#include "engine/ingest/schema_declaration.h"
#include "engine/ingest/schema_inference.h"

namespace murv::ingest {

struct IngestOptions {
  // Declared dimensions, variables, ignored columns and joints; resolved
  // before inference, which then only looks at the columns left.
  SchemaDeclaration schema;
  // Inference settings (date columns and granularity, sample size, most
  // categories). Its null list and skip columns are set by the pipeline
  // from `nulls` and `schema`.
  InferConfig infer;
  // Texts that are missing values, for inference and counting alike.
  NullValues nulls;
  // CSV field delimiter; nothing means a tab for ".tsv" files and a guess
  // from the header line otherwise.
  std::optional<char> delimiter;
  // True: the database's schema is taken as it is. Nothing is declared or
  // inferred (`schema` must be empty), input columns the schema does not
  // name are ignored, and columnar input is checked to fit the variables
  // its columns feed before any row is counted. Used to count parts of a
  // data set against one agreed schema, so every part sums with the others.
  bool fixed_schema = false;
  size_t batch_size = 10000;  // rows counted per batch (0 means 1)
  // A CSV, TSV or JSON-lines file is read in parts of about this many bytes
  // (a longer record or line makes its part longer), so memory holds one
  // part at a time.
  size_t part_bytes = size_t{2} << 20;
  bool verbose = false;       // print progress per batch
};

}  // namespace murv::ingest
