/*
 * Checks, before any batch is read, that each Arrow column the mapping sends to a continuous
 * variable holds numbers. Columns outside the mapping, variable names the schema does not find and
 * non-continuous variables are skipped. The first column that fails throws a Schema error.
 */
#include "engine/ingest/arrow_schema_fit.h"

#include <string>

#include "engine/core/error.h"

namespace murv::ingest {

namespace {

bool holds_numbers(const ArrowColumn& column) {
  // Dictionary columns always hold strings. An all-null column passes because nulls count nowhere.
  if (column.dictionary) return false;
  const ArrowKind k = column.value.kind;
  return k == ArrowKind::Null || k == ArrowKind::Float32 || k == ArrowKind::Float64 ||
         k == ArrowKind::Decimal128 || arrow_is_integer(k);
}

}  // namespace

void check_arrow_columns_fit(const ArrowRecordSchema& columns, const core::Schema& schema,
                             const IngestMapping& mapping) {
  for (const auto& column : columns.columns) {
    auto fed = mapping.variable_columns.find(column.name);
    if (fed == mapping.variable_columns.end()) continue;
    const core::VariableDefinition* variable = schema.find_variable(fed->second);
    if (variable == nullptr || variable->var_type.continuous() == nullptr) continue;
    if (holds_numbers(column)) continue;
    throw EngineError(ErrorCode::Schema, "column '" + column.name + "' holds Arrow type '" + column.format +
                                             "' but variable '" + variable->name +
                                             "' is continuous and needs numbers");
  }
}

}  // namespace murv::ingest
