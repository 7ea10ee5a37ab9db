// Whether the columns of an Arrow stream fit a fixed schema: a continuous
// variable counts numbers, so the column feeding it must hold numbers.
// Without this check a text or date column would count every row as an
// unknown value of that variable, silently.
#pragma once

#include "engine/core/schema.h"
#include "engine/ingest/arrow_schema.h"
#include "engine/ingest/column_mapper.h"

namespace murv::ingest {

// Throws EngineError (Schema) naming the column, its Arrow type and the
// variable when a column that `mapping` sends to a continuous variable of
// `schema` holds anything but integers, floats, decimals or only nulls.
// Categorical variables and dimensions take any supported column: their
// values are compared as texts.
void check_arrow_columns_fit(const ArrowRecordSchema& columns, const core::Schema& schema,
                             const IngestMapping& mapping);

}  // namespace murv::ingest
